/*
 * Tests VerifyManifest on manifests signed by SignManifest, with a fresh random key pair per test
 * and ManualClock times in whole seconds. The fixture fills many members, including files and a
 * changelog, so that they are part of the signed bytes; SignedAt signs a copy at a chosen second
 * and Verify checks it at kNow against a 8760-hour limit. The cases pin the order of the checks,
 * the exact freshness boundaries, and that received JSON text is judged by the record
 * ParseManifest builds rather than by its layout.
 */
#include "internal/manifest/verify.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/manifest/signing.h"
#include "testing/manifest_keys.h"

namespace orvane::manifest {
namespace {

namespace testkeys = orvane::testing::keys;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr int64_t kNow = 1778669012;
// 8760 hours is 365 days, an age limit of 31,536,000 seconds.
constexpr int64_t kMaxAgeHours = 8760;

base::TimePoint At(int64_t unixSeconds) { return base::TimePoint(seconds(unixSeconds)); }

class VerifyManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = testkeys::Generate();
    manifest_.version = "1.4.0";
    manifest_.build = 140;
    manifest_.releaseDate = "2026-05-13T13:43:32+03:00";
    manifest_.minLauncherVersion = "1.0.0";
    manifest_.rolloutPercentage = 50;
    manifest_.files = FileMap{{"b.zip", {"https://u/b.zip", std::string(64, 'b'), 2}},
                              {"a.exe", {"https://u/a.exe", std::string(64, 'a'), 1}}};
    // Non-ASCII letters, markup characters, quotes and a newline exercise escaping in the
    // serialized signed bytes.
    manifest_.changelog = Changelog{{"tr", "Yeni <sürüm> & \"daha\"\n"}};
    manifest_.configSchemaVersion = 3;
  }

  // The manifest signed at the given moment.
  Manifest SignedAt(int64_t when) {
    base::ManualClock clock(At(when));
    Manifest m = manifest_;
    auto ok = SignManifest(m, keys_.privateKey, clock);
    EXPECT_TRUE(ok) << ok.error().Message();
    return m;
  }

  Result<void> Verify(const Manifest& m, int64_t now = kNow) {
    base::ManualClock clock(At(now));
    return VerifyManifest(m, keys_.publicKey, kMaxAgeHours, clock);
  }

  testkeys::KeyPair keys_;
  Manifest manifest_;
};

TEST_F(VerifyManifestTest, AcceptsAFreshSignedManifest) {
  Manifest m = SignedAt(kNow);
  EXPECT_TRUE(Verify(m));
}

TEST_F(VerifyManifestTest, EveryFailureInItsOrder) {
  // Each case breaks one check and every check after it, so only the order of the checks
  // decides which error comes out.
  std::string sig63 = base::Base64Encode(Bytes(63, 1));
  struct Case {
    const char* name;
    size_t keySize;
    std::function<void(Manifest&)> breakIt;
    std::string want;
  };
  // Each case also breaks every later check, with a cleared signature, a one-character nonce or
  // the non-Base64 text "!!", so moving a check earlier would change the reported message; the
  // unpadded case cuts the 88-character signature to 86, removing its "==" padding.
  const Case cases[] = {
      {"short key", 31,
       [](Manifest& m) {
         m.signature.clear();
         m.nonce = "x";
       },
       "invalid public key"},
      {"long key", 33, [](Manifest& m) { m.signature.clear(); }, "invalid public key"},
      {"no signature", 32,
       [](Manifest& m) {
         m.signature.clear();
         m.timestamp = 1;
         m.nonce = "x";
       },
       "missing signature"},
      {"too old", 32,
       [&](Manifest& m) {
         // One second past the 31,536,000-second limit; the exact limit passes in
         // FreshnessBoundaries.
         m.timestamp = kNow - kMaxAgeHours * 3600 - 1;
         m.nonce = "x";
         m.signature = "!!";
       },
       "manifest timestamp expired"},
      {"too far ahead", 32,
       [&](Manifest& m) {
         // 301 seconds ahead is one past the 300-second lead; the changed timestamp also spoils
         // the signature.
         m.timestamp = kNow + 301;
         m.nonce = "x";
       },
       "manifest timestamp expired"},
      {"short nonce", 32,
       [](Manifest& m) {
         // 15 bytes is one short of the 16-byte minimum; the "!!" signature would fail decoding if
         // the nonce check came later.
         m.nonce = std::string(15, 'n');
         m.signature = "!!";
       },
       "invalid nonce"},
      {"unpadded base64", 32, [](Manifest& m) { m.signature = m.signature.substr(0, 86); },
       "failed to decode signature: illegal base64 data at input byte 84"},
      {"63-byte signature", 32, [&](Manifest& m) { m.signature = sig63; }, "invalid signature"},
      {"changed member", 32, [](Manifest& m) { m.rolloutPercentage = 100; }, "invalid signature"},
      {"changed file", 32, [](Manifest& m) { (*m.files)["a.exe"].size = 5; }, "invalid signature"},
      {"changelog dropped", 32, [](Manifest& m) { m.changelog.reset(); }, "invalid signature"},
  };
  for (const auto& c : cases) {
    Manifest m = SignedAt(kNow);
    c.breakIt(m);
    Bytes key = keys_.publicKey;
    // resize truncates the 32-byte key to 31 or pads it with one zero byte to 33; at 32 it stays
    // the real key.
    key.resize(c.keySize, 0);
    base::ManualClock clock(At(kNow));
    auto r = VerifyManifest(m, key, kMaxAgeHours, clock);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
}

TEST_F(VerifyManifestTest, WrongKeyFails) {
  Manifest m = SignedAt(kNow);
  base::ManualClock clock(At(kNow));
  auto r = VerifyManifest(m, testkeys::Generate().publicKey, kMaxAgeHours, clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid signature");
}

TEST_F(VerifyManifestTest, FreshnessBoundaries) {
  // Each stamp is signed as given, since SignManifest keeps a nonzero timestamp, then verified at
  // kNow; the int64 extremes check that the 128-bit arithmetic does not wrap.
  const struct {
    int64_t stamp;
    bool ok;
  } cases[] = {
      {kNow + 300, true},
      {kNow + 301, false},
      {kNow - kMaxAgeHours * 3600, true},
      {kNow - kMaxAgeHours * 3600 - 1, false},
      {std::numeric_limits<int64_t>::max(), false},
      {std::numeric_limits<int64_t>::min(), false},
  };
  for (const auto& c : cases) {
    Manifest m = manifest_;
    m.timestamp = c.stamp;
    base::ManualClock signClock(At(kNow));
    ASSERT_TRUE(SignManifest(m, keys_.privateKey, signClock));
    auto r = Verify(m);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.stamp;
    if (!c.ok) {
      EXPECT_EQ(r.error().Message(), "manifest timestamp expired");
    }
  }
  // A nonce of exactly 16 bytes passes that check.
  Manifest m = manifest_;
  m.nonce = std::string(16, 'n');
  base::ManualClock signClock(At(kNow));
  ASSERT_TRUE(SignManifest(m, keys_.privateKey, signClock));
  EXPECT_TRUE(Verify(m));
  // A huge age limit does not wrap around.
  base::ManualClock clock(At(kNow));
  // With an int64-maximum limit, maxAgeHours * 3600 * 10^9 is about 3.3e31 nanoseconds, far past
  // int64 yet inside __int128.
  EXPECT_TRUE(VerifyManifest(m, keys_.publicKey, std::numeric_limits<int64_t>::max(), clock));
}

TEST_F(VerifyManifestTest, ReceivedTextIsJudgedByTheRecordItBuilds) {
  Manifest signedManifest = SignedAt(kNow);
  nlohmann::json doc = nlohmann::json::parse(EncodeManifest(signedManifest));

  auto verifyText = [&](const std::string& text) -> Result<void> {
    // Parse errors are passed through as they are, so only VerifyManifest's own errors reach the
    // checks below.
    auto m = ParseManifest(text);
    if (!m) return std::unexpected(m.error());
    return Verify(*m);
  };
  // Re-indented, keys of files in the other order, unknown members added: still genuine.
  nlohmann::json extended = doc;
  // Neither the top-level member nor the file's extra member is part of the rebuilt signed bytes,
  // so adding them leaves the signature valid.
  extended["unknown"] = {{"x", 1}};
  extended["files"]["a.exe"]["mirror"] = "https://elsewhere/";
  EXPECT_TRUE(verifyText(extended.dump(4)));
  // The slicing assumes compact encoding with "a.exe" first and "b.zip" last in files: entryA
  // stops before the comma, and end points just past b.zip's closing brace, the first of the "}},"
  // that closes files.
  std::string reordered = EncodeManifest(signedManifest);
  size_t a = reordered.find(R"("a.exe":)");
  size_t b = reordered.find(R"("b.zip":)");
  size_t end = reordered.find("}},", b) + 1;
  std::string entryA = reordered.substr(a, b - a - 1);
  std::string entryB = reordered.substr(b, end - b);
  std::string swapped = reordered.substr(0, a) + entryB + "," + entryA + reordered.substr(end);
  ASSERT_NE(swapped, reordered);
  EXPECT_TRUE(verifyText(swapped)) << swapped;
  // A changed value fails.
  nlohmann::json changed = doc;
  changed["files"]["b.zip"]["url"] = "https://evil/b.zip";
  auto r = verifyText(changed.dump());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid signature");
  // A duplicate member counts with its last value.
  std::string text = EncodeManifest(signedManifest);
  // Drops the final brace and appends a second rollout_percentage; the record keeps the last
  // value, so 100 breaks the signature while 50 matches what was signed.
  std::string dup = text.substr(0, text.size() - 1) + R"(,"rollout_percentage":100})";
  EXPECT_FALSE(verifyText(dup));
  std::string dupSame = text.substr(0, text.size() - 1) + R"(,"rollout_percentage":50})";
  EXPECT_TRUE(verifyText(dupSame));
}

}  // namespace
}  // namespace orvane::manifest
