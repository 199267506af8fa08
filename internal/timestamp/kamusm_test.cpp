/*
 * Tests the KAMUSM header pieces against fixed tables and a test-server helper. pkcs7Pad and
 * CustomerNumberFromUserName run over parameter tables, and EncodeESYAReqEx is matched byte by
 * byte for one record and refused for each broken field. CreateKAMUSMAuth is checked end to end:
 * its output, together with a freshly encoded TimeStampReq over the same digest, goes to
 * orvane::testing::CheckIdentityHeader with a customer number and password, which reports whether
 * they match and which salt, IV, iteration count and encrypted block it found. ProgressCapture
 * collects the progress lines so they can be compared or searched for secrets.
 */
#include "internal/timestamp/kamusm.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/asn1/digest.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/openssl.h"
#include "internal/base/progress.h"
#include "internal/timestamp/records.h"
#include "national_settings.h"
#include "testing/tsa_server.h"

namespace orvane::timestamp {
namespace {

// Each row gives an input length, a block size and the pad length expected. {17, 16, 15} pads 17
// bytes to 32, and a length that is already a multiple, such as {32, 16, 16} or {0, 16, 16}, gets
// a whole extra block, so the pad is never empty.
struct PadCase {
  size_t length;
  size_t block;
  uint8_t fill;  // the value and count of the bytes added
};

class PadTest : public ::testing::TestWithParam<PadCase> {};

// The data bytes are 0xEE, a value no row uses as its fill, so copied input cannot pass the tail
// check.
TEST_P(PadTest, AppendsNCopiesOfN) {
  const PadCase& c = GetParam();
  const Bytes data(c.length, 0xEE);
  auto out = pkcs7Pad(data, c.block);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), c.length + c.fill);
  EXPECT_EQ(out->size() % c.block, 0u);
  // The input must come through unchanged at the front; only bytes from c.length on are padding.
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out->begin()));
  for (size_t i = c.length; i < out->size(); ++i) EXPECT_EQ((*out)[i], c.fill);
}

// {0, 255, 255} is the largest block size allowed; its pad byte still fits in one octet.
INSTANTIATE_TEST_SUITE_P(Table, PadTest,
                         ::testing::Values(PadCase{32, 16, 16}, PadCase{0, 16, 16},
                                           PadCase{31, 16, 1}, PadCase{17, 16, 15},
                                           PadCase{1, 16, 15}, PadCase{5, 8, 3}, PadCase{3, 1, 1},
                                           PadCase{0, 255, 255}));

// Writing n copies of the byte n needs 1 ≤ n ≤ 255, so block sizes 0 and 256 are refused.
TEST(PadTest, RefusesBlockSizesThatCannotBeWritten) {
  EXPECT_FALSE(pkcs7Pad(Bytes(3), 0).has_value());
  EXPECT_FALSE(pkcs7Pad(Bytes(3), 256).has_value());
}

// The lambda in the table turns a row's name into the test name. A number of -1 marks a user name
// whose digits overflow int64_t, and the call must then fail with the exact message.
struct CustomerCase {
  const char* name;
  const char* user;
  int64_t number;  // -1: refused
};

class CustomerNumberTest : public ::testing::TestWithParam<CustomerCase> {};

TEST_P(CustomerNumberTest, TakesTheAsciiDigitsInOrder) {
  const CustomerCase& c = GetParam();
  auto got = CustomerNumberFromUserName(c.user);
  if (c.number < 0) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "customer number too large (at most 9223372036854775807)");
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, c.number);
}

// "leading_zeros" shows that zeros ahead of the number do not count toward the limit, even across
// 27 digits. "spread_out" shows that the limit applies to the digits collected across separators,
// 9223372036854775808 being one past INT64_MAX.
INSTANTIATE_TEST_SUITE_P(
    Table, CustomerNumberTest,
    ::testing::Values(CustomerCase{"digits", "12345", 12345},
                      CustomerCase{"mixed", "ab1c2-3 x45", 12345},
                      CustomerCase{"letters_only", "operator", 0}, CustomerCase{"empty", "", 0},
                      CustomerCase{"zeros", "0000", 0},
                      CustomerCase{"leading_zeros", "000000000000000000000000042", 42},
                      // Arabic-Indic, Devanagari and full-width digits are not digits here.
                      CustomerCase{"arabic_indic", "\u0661\u0662\u0663", 0},
                      CustomerCase{"devanagari", "\u0967\u0968", 0},
                      CustomerCase{"fullwidth", "\uff11\uff12\uff13", 0},
                      CustomerCase{"mixed_scripts",
                                   "\u0661"
                                   "7\uff18"
                                   "9",
                                   79},
                      CustomerCase{"largest", "9223372036854775807", INT64_MAX},
                      CustomerCase{"one_beyond", "9223372036854775808", -1},
                      CustomerCase{"many_digits", "99999999999999999999999999", -1},
                      CustomerCase{"spread_out", "id: 922-337-203-685-477-5808", -1}),
    [](const auto& info) { return std::string(info.param.name); });

// 87 bytes = 2 header + 4 customer number + 10 salt (04 08 and 8 bytes) + 3 iteration count 100
// (02 01 64) + 18 IV + 50 encrypted data (04 30 and 48 bytes). The outer length, 0x55, is 85.
TEST(ESYAReqExTest, RecordWithATwoOctetCustomerNumberIs87Bytes) {
  ESYAReqEx r;
  r.CustomerID = 300;  // 02 02 01 2C
  r.Salt = Bytes(8, 0x11);
  r.IV = Bytes(16, 0x22);
  r.EncryptedData = Bytes(48, 0x33);
  auto der = EncodeESYAReqEx(r);
  ASSERT_TRUE(der.has_value());
  ASSERT_EQ(der->size(), 87u);
  EXPECT_EQ(base::HexEncode(*der),
            "3055"
            "0202012c"
            "0408" +
                std::string(16, '1') +
                "020164"
                "0410" +
                std::string(32, '2') + "0430" + std::string(96, '3'));

  // Each bad record starts from the good one and breaks a single field, so a refusal can only come
  // from that field: a 7-byte salt, a 17-byte IV, 47 bytes of encrypted data (not whole AES
  // blocks) and a customer number of 0.
  ESYAReqEx bad = r;
  bad.Salt.pop_back();
  EXPECT_FALSE(EncodeESYAReqEx(bad).has_value());
  bad = r;
  bad.IV.push_back(0);
  EXPECT_FALSE(EncodeESYAReqEx(bad).has_value());
  bad = r;
  bad.EncryptedData.pop_back();
  EXPECT_FALSE(EncodeESYAReqEx(bad).has_value());
  bad = r;
  bad.CustomerID = 0;
  EXPECT_FALSE(EncodeESYAReqEx(bad).has_value());
}

// A DER TimeStampReq over the digest, as the national stand-in reads it.
std::string RequestBody(BytesView digest) {
  // Each call draws a new nonce in NewTimeStampReq, so two bodies over one digest differ in their
  // nonce but carry the same imprint.
  auto req = NewTimeStampReq(digest);
  auto der = EncodeTimeStampReq(*req);
  return std::string(AsText(*der));
}

// 174 hex characters are twice the 87-byte record, since customer number 300 takes two content
// octets; the leading "30" is the SEQUENCE tag of that record.
TEST(CreateKAMUSMAuthTest, TheServiceCanCheckTheHeader) {
  const Bytes digest = asn1::Sha256(AsBytes("data"));
  base::ProgressCapture progress;
  auto value = CreateKAMUSMAuth(digest, 300, "pw", progress);
  const std::string printed = progress.Text();
  ASSERT_TRUE(value.has_value()) << value.error().Message();
  EXPECT_EQ(value->size(), 174u);
  EXPECT_TRUE(value->starts_with("30"));
  EXPECT_EQ(value->find_first_not_of("0123456789abcdef"), std::string::npos);

  auto check = orvane::testing::CheckIdentityHeader(*value, RequestBody(digest), 300, "pw");
  EXPECT_TRUE(check.ok) << check.reason;
  EXPECT_EQ(check.iterations, 100);
  EXPECT_EQ(check.encrypted.size(), 48u);
  // A password that is not the one used does not decrypt to the digest.
  EXPECT_FALSE(orvane::testing::CheckIdentityHeader(*value, RequestBody(digest), 300, "pW").ok);
  // Nor does the header match another digest.
  EXPECT_FALSE(orvane::testing::CheckIdentityHeader(
                   *value, RequestBody(asn1::Sha256(AsBytes("other"))), 300, "pw")
                   .ok);

  // Salt and IV change with every call, so the expected progress text takes them from what the
  // checker found in the header. They are the only values printed in full; the encrypted block and
  // the header appear only by length.
  const std::string salt = base::HexEncode(check.salt);
  const std::string iv = base::HexEncode(check.iv);
  EXPECT_EQ(printed,
            ">>> Creating KAMUSM Auth...\n"
            "Using CustomerID: 300\n"
            "Salt: " +
                salt +
                "\n"
                "IV: " +
                iv +
                "\n"
                "Key derived (PBE)\n"
                "Hash encrypted: 48 bytes (not shown)\n"
                "Auth ASN.1 size: 87 bytes\n"
                "Auth hex length: 174 chars\n"
                "Auth hex (raw): 174 chars (not shown)\n"
                "Auth hex (BigInt): 174 chars (not shown)\n"
                "\n");
}

// The search covers the password itself, the whole header value and each aligned 8-character piece
// of the encrypted block's hex.
TEST(CreateKAMUSMAuthTest, NothingDerivedFromThePasswordIsPrinted) {
  const Bytes digest = asn1::Sha256(AsBytes("data"));
  const std::string password = "Tr0ub4dor&3";
  base::ProgressCapture progress;
  auto value = CreateKAMUSMAuth(digest, 42, password, progress);
  const std::string printed = progress.Text();
  ASSERT_TRUE(value.has_value());
  auto check = orvane::testing::CheckIdentityHeader(*value, RequestBody(digest), 42, password);
  ASSERT_TRUE(check.ok) << check.reason;
  EXPECT_EQ(printed.find(password), std::string::npos);
  EXPECT_EQ(printed.find(*value), std::string::npos);
  // Not even the start of the encrypted block.
  const std::string encrypted = base::HexEncode(check.encrypted);
  // Steps of 8 hex characters test each 4-byte slice starting at a multiple of 4; the 96-character
  // hex of 48 bytes gives 12 slices.
  for (size_t i = 0; i + 8 <= encrypted.size(); i += 8) {
    EXPECT_EQ(printed.find(encrypted.substr(i, 8)), std::string::npos) << i;
  }
}

TEST(CreateKAMUSMAuthTest, DefaultsStandInForZeroAndTheEmptyPassword) {
  // The test relies on a positive default customer number, so that 0 can stand for it, and on a
  // default password of 8 bytes.
  ASSERT_GT(build::kDefaultCustomerID, 0);
  ASSERT_EQ(build::kDefaultPassword.size(), 8u);
  EXPECT_EQ(DefaultCustomerID(), build::kDefaultCustomerID);
  const Bytes digest = asn1::Sha256(AsBytes("data"));
  base::ProgressCapture progress;
  // Customer 0 and an empty password take both defaults. The header must then check out under the
  // build's values, and the progress shows the default number but never the default password.
  auto value = CreateKAMUSMAuth(digest, 0, "", progress);
  const std::string printed = progress.Text();
  ASSERT_TRUE(value.has_value());
  auto check = orvane::testing::CheckIdentityHeader(
      *value, RequestBody(digest), build::kDefaultCustomerID, std::string(build::kDefaultPassword));
  EXPECT_TRUE(check.ok) << check.reason;
  EXPECT_NE(printed.find(base::Sprintf("Using CustomerID: %d\n", build::kDefaultCustomerID)),
            std::string::npos);
  EXPECT_EQ(printed.find(std::string(build::kDefaultPassword)), std::string::npos);

  // Any other password, however short, is used as given.
  auto shortOne = CreateKAMUSMAuth(digest, 0, "x", progress);
  ASSERT_TRUE(shortOne.has_value());
  EXPECT_TRUE(orvane::testing::CheckIdentityHeader(*shortOne, RequestBody(digest),
                                                   build::kDefaultCustomerID, "x")
                  .ok);
  EXPECT_FALSE(orvane::testing::CheckIdentityHeader(*shortOne, RequestBody(digest),
                                                    build::kDefaultCustomerID,
                                                    std::string(build::kDefaultPassword))
                   .ok);
}

// Salts, IVs and encrypted blocks go into sets; a size of 2 for each means the two calls produced
// different values for all three.
TEST(CreateKAMUSMAuthTest, TwoHeadersForTheSameInputsDifferInSaltIvAndEncryptedData) {
  const Bytes digest = asn1::Sha256(AsBytes("data"));
  std::set<Bytes> salts, ivs, encrypted;
  for (int i = 0; i < 2; ++i) {
    base::ProgressCapture progress;
    auto value = CreateKAMUSMAuth(digest, 7, "pw", progress);
    ASSERT_TRUE(value.has_value());
    auto check = orvane::testing::CheckIdentityHeader(*value, RequestBody(digest), 7, "pw");
    ASSERT_TRUE(check.ok) << check.reason;
    salts.insert(check.salt);
    ivs.insert(check.iv);
    encrypted.insert(check.encrypted);
  }
  EXPECT_EQ(salts.size(), 2u);
  EXPECT_EQ(ivs.size(), 2u);
  EXPECT_EQ(encrypted.size(), 2u);
}

// INT64_MAX needs 8 content octets instead of the 2 for 300, so the record grows by 6 bytes to 93
// and its hex to 186 characters. A negative customer number is refused.
TEST(CreateKAMUSMAuthTest, LargeCustomerNumbersMakeLongerRecords) {
  const Bytes digest(32, 0x01);
  base::ProgressCapture progress;
  auto value = CreateKAMUSMAuth(digest, INT64_MAX, "pw", progress);
  auto negative = CreateKAMUSMAuth(digest, -5, "pw", progress);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->size(), 2 * (87u + 6u));
  EXPECT_TRUE(
      orvane::testing::CheckIdentityHeader(*value, RequestBody(digest), INT64_MAX, "pw").ok);
  EXPECT_FALSE(negative.has_value());
}

}  // namespace
}  // namespace orvane::timestamp
