#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "debug_unlock_key.h"
#include "internal/base/log.h"
#include "internal/debug/debug.h"

namespace orvane::debug {
namespace {

using namespace std::chrono;
using base::TimePoint;

// "12345678901234567890", the SHA-1 seed of RFC 6238 appendix B, in base32.
constexpr const char* kRFCKey = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

struct Vector {
  int64_t time;
  const char* code;  // the appendix's 8-digit value cut to its last 6 digits
};

class RFC6238 : public ::testing::TestWithParam<Vector> {};

TEST_P(RFC6238, SHA1VectorsCutToSixDigits) {
  EXPECT_EQ(detail::GenerateTOTP(kRFCKey, GetParam().time), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(AppendixB, RFC6238,
                         ::testing::Values(Vector{59, "287082"}, Vector{1111111109, "081804"},
                                           Vector{1111111111, "050471"},
                                           Vector{1234567890, "005924"},
                                           Vector{2000000000, "279037"},
                                           Vector{20000000000, "353130"}));

TEST(TOTP, KeyIsReadInAnyCase) {
  EXPECT_EQ(detail::GenerateTOTP("gezdgnbvgy3tqojqgezdgnbvgy3tqojq", 59), "287082");
  EXPECT_EQ(detail::GenerateTOTP("GEZDGNBVgy3tqojqGEZDGNBVGY3TQOJQ", 59), "287082");
}

TEST(TOTP, KeyThatDoesNotDecodeGivesNoCodeAndValidatesNothing) {
  base::ManualClock clock(TimePoint(seconds(59)));
  for (const char* key : {"GEZDGNBV1Y3TQOJQ", "GEZDGNBVGY3TQOJ!", "GEZDGNBVGY3TQOJQGA======", "A",
                          "GEZ DGNBVGY3TQOJQ"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(detail::GenerateTOTP(key, 59), "");
    EXPECT_FALSE(detail::ValidateTOTP("287082", key, clock));
    EXPECT_FALSE(detail::ValidateTOTP("000000", key, clock));
  }
}

TEST(TOTP, WindowReachesTwentyStepsEitherSide) {
  const int64_t now = 1709634037;  // not on a step boundary
  base::ManualClock clock(TimePoint(seconds(now) + milliseconds(900)));
  struct Case {
    int64_t offset;
    bool valid;
  };
  for (Case c : {Case{0, true}, Case{-600, true}, Case{600, true}, Case{-599, true},
                 Case{-630, false}, Case{630, false}, Case{-3600, false}}) {
    SCOPED_TRACE(c.offset);
    std::string code = detail::GenerateTOTP(kRFCKey, now + c.offset);
    ASSERT_EQ(code.size(), 6u);
    EXPECT_EQ(detail::ValidateTOTP(code, kRFCKey, clock), c.valid);
  }
}

TEST(TOTP, CodesOfOtherLengthsAreRefused) {
  const int64_t now = 1709634037;
  base::ManualClock clock{TimePoint(seconds(now))};
  std::string code = detail::GenerateTOTP(kRFCKey, now);
  ASSERT_TRUE(detail::ValidateTOTP(code, kRFCKey, clock));
  for (const std::string& typed :
       {code.substr(0, 5), code + "0", code + " ", " " + code, std::string(), code.substr(1)}) {
    SCOPED_TRACE(typed);
    EXPECT_FALSE(detail::ValidateTOTP(typed, kRFCKey, clock));
    EXPECT_FALSE(ValidateTOTP(typed));
  }
}

TEST(UnlockKey, HeldAsMaskedPiecesInAnotherOrder) {
  const std::string key(build::UnlockKeyText());
  const auto mask = static_cast<uint8_t>(build::UnlockMask());
  auto pieces = detail::GetSecretParts();

  std::string heldOrder;
  std::string rawPieces;
  for (const auto& piece : pieces) {
    for (uint8_t b : piece) {
      heldOrder += static_cast<char>(b ^ mask);
      rawPieces += static_cast<char>(b);
    }
  }
  EXPECT_NE(heldOrder, key);  // joined as held, the pieces do not give the key
  std::string sortedHeld = heldOrder, sortedKey = key;
  std::sort(sortedHeld.begin(), sortedHeld.end());
  std::sort(sortedKey.begin(), sortedKey.end());
  EXPECT_EQ(sortedHeld, sortedKey);
  for (size_t q = 0; q < 4; ++q) EXPECT_EQ(rawPieces.find(key.substr(q * 4, 4)), std::string::npos);

  std::string assembled = detail::AssembleSecret();
  EXPECT_EQ(assembled, key);
}

TEST(UnlockKey, ValidateTOTPUsesTheBuildKeyAndTheInstalledClock) {
  const int64_t now = 1709634037;
  base::ManualClock clock{TimePoint(seconds(now))};
  Init(clock);
  const std::string key(build::UnlockKeyText());
  EXPECT_TRUE(ValidateTOTP(detail::GenerateTOTP(key, now)));
  EXPECT_TRUE(ValidateTOTP(detail::GenerateTOTP(key, now - 600)));
  EXPECT_FALSE(ValidateTOTP(detail::GenerateTOTP(key, now - 630)));
  EXPECT_FALSE(ValidateTOTP(detail::GenerateTOTP(kRFCKey, now)));
  Init(base::SystemClock());
  base::UninstallStructuredLogger();
}

TEST(UnlockKey, LibraryDoesNotHoldTheKeyAsText) {
  std::ifstream in(ORVANE_DEBUG_ARCHIVE, std::ios::binary);
  ASSERT_TRUE(in.good()) << ORVANE_DEBUG_ARCHIVE;
  std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(archive.size(), 0u);
  std::string key(build::UnlockKeyText());
  EXPECT_EQ(archive.find(key), std::string::npos);
  std::string lower = key;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(archive.find(lower), std::string::npos);
}

}  // namespace
}  // namespace orvane::debug
