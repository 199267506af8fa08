/*
 * Tests the server's signing path: SigningKey built from 64-byte keys made by the test key
 * helpers, key files read by LoadPrivateKey from a temporary folder, and SignManifest, whose
 * output is handed to VerifyManifest under a ManualClock so every time is fixed. Each test uses
 * fresh random key pairs, except the known-answer test, which derives its pair from a fixed seed.
 */
#include "internal/manifest/signing.h"

#include <gtest/gtest.h>

#include <regex>

#include "internal/base/encoding.h"
#include "internal/manifest/verify.h"
#include "testing/manifest_keys.h"
#include "testing/temp_dir.h"

namespace orvane::manifest {
namespace {

namespace testkeys = orvane::testing::keys;
using testing::TempDir;
using testing::WriteTestFile;

// Dereferences the result unchecked, so only well-formed hex literals may be passed; the tests
// pass only constants.
Bytes Hex(std::string_view text) { return *base::HexDecode(text); }

// A fixed seed must give the expected public key and, for the one-byte message, exactly the
// expected signature, which can hold only because pure Ed25519 signing is deterministic.
TEST(SigningKey, MatchesTheRfc8032TestVector) {
  // RFC 8032, section 7.1, TEST 2 (one-byte message 0x72).
  auto pair =
      testkeys::FromSeed(Hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"));
  EXPECT_EQ(base::HexEncode(pair.publicKey),
            "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  auto key = SigningKey::FromBytes(pair.privateKey);
  ASSERT_TRUE(key) << key.error().Message();
  auto sig = key->Sign(Hex("72"));
  ASSERT_TRUE(sig);
  EXPECT_EQ(base::HexEncode(*sig),
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
            "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  EXPECT_EQ(key->PublicKey(), pair.publicKey);
}

TEST(SigningKey, RefusesWrongLengthAndMismatchedPublicHalf) {
  auto pair = testkeys::Generate();
  Bytes mismatched = pair.privateKey;
  // Byte 40 lies in the public half (bytes 32 to 63), so the length stays 64 and only the
  // seed-to-public-key match can reject it.
  mismatched[40] ^= 1;
  const Bytes cases[] = {Bytes(32, 1), Bytes(63, 1), Bytes(65, 1), Bytes{}, mismatched};
  for (const auto& key : cases) {
    auto k = SigningKey::FromBytes(key);
    ASSERT_FALSE(k) << key.size();
    EXPECT_EQ(k.error().Message(), "invalid private key");
    Manifest m;
    // The byte-form overload must report the same error as FromBytes for each bad key.
    auto r = SignManifest(m, key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid private key");
  }
}

TEST(LoadPrivateKey, ReadsTheFirstPemBlockOfAnyType) {
  TempDir dir;
  auto pair = testkeys::Generate();
  auto other = testkeys::Generate();
  // All three must yield the first pair: a bare block, a block after leading text followed by a
  // second key's block, and a block with an arbitrary type and a header line.
  const std::string files[] = {
      testkeys::Pem(pair.privateKey),
      "leading text\n" + testkeys::Pem(pair.privateKey, "PRIVATE KEY") +
          testkeys::Pem(other.privateKey),
      testkeys::Pem(pair.privateKey, "X", "Comment: made for a test\n"),
  };
  for (const auto& text : files) {
    WriteTestFile(dir / "key.pem", text);
    auto key = LoadPrivateKey(dir / "key.pem");
    ASSERT_TRUE(key) << text;
    EXPECT_EQ(*key, pair.privateKey);
  }
}

TEST(LoadPrivateKey, RefusesWhatIsNotAKey) {
  TempDir dir;
  auto pair = testkeys::Generate();
  Bytes mismatched = pair.privateKey;
  mismatched[0] ^= 1;  // the seed no longer gives the stored public key
  // All must fail with the same message: empty and non-PEM text, a 32-byte seed alone, 65 bytes, a
  // public half that no longer matches, and BEGIN and END lines naming different types.
  const std::string files[] = {
      "",
      "no pem here",
      testkeys::Pem(Bytes(pair.privateKey.begin(), pair.privateKey.begin() + 32)),
      testkeys::Pem(Bytes(65, 7)),
      testkeys::Pem(mismatched),
      "-----BEGIN A-----\n" + base::Base64Encode(pair.privateKey) + "\n-----END B-----\n",
  };
  for (const auto& text : files) {
    WriteTestFile(dir / "key.pem", text);
    auto key = LoadPrivateKey(dir / "key.pem");
    ASSERT_FALSE(key) << text;
    EXPECT_EQ(key.error().Message(), "invalid private key") << text;
  }
  auto missing = LoadPrivateKey(dir / "missing.pem");
  ASSERT_FALSE(missing);
  // Unlike the cases above, a missing file comes out as a read error whose text includes the path
  // and the lower-case system message.
  EXPECT_EQ(missing.error().Message(), "failed to read private key file: open " +
                                           (dir / "missing.pem").string() +
                                           ": no such file or directory");
}

TEST(SignManifest, FillsTimestampNonceAndSignature) {
  auto pair = testkeys::Generate();
  auto key = SigningKey::FromBytes(pair.privateKey);
  ASSERT_TRUE(key);
  // 1778669012999 ms truncates to 1778669012 whole seconds, as checked below.
  base::ManualClock clock(base::TimePoint(std::chrono::milliseconds(1778669012999)));
  Manifest a;
  a.version = "1.0.0";
  ASSERT_TRUE(SignManifest(a, *key, clock));
  EXPECT_EQ(a.timestamp, 1778669012);
  EXPECT_TRUE(std::regex_match(a.nonce, std::regex("[0-9a-f]{32}"))) << a.nonce;
  // 64 signature bytes in padded Base64 take 4 * ceil(64 / 3) = 88 characters.
  EXPECT_EQ(a.signature.size(), 88u);
  EXPECT_TRUE(VerifyManifest(a, pair.publicKey, 1, clock));

  // A second copy of the same content within the same second: new nonce, new signature.
  Manifest b;
  b.version = "1.0.0";
  ASSERT_TRUE(SignManifest(b, *key, clock));
  EXPECT_EQ(b.timestamp, a.timestamp);
  EXPECT_NE(b.nonce, a.nonce);
  EXPECT_NE(b.signature, a.signature);
  EXPECT_TRUE(VerifyManifest(b, pair.publicKey, 1, clock));

  // Values already present are kept; an old signature is replaced.
  Manifest c;
  c.timestamp = 1778669000;
  c.nonce = "fixed-nonce-of-some-length";
  c.signature = "stale";
  ASSERT_TRUE(SignManifest(c, *key, clock));
  EXPECT_EQ(c.timestamp, 1778669000);
  EXPECT_EQ(c.nonce, "fixed-nonce-of-some-length");
  EXPECT_NE(c.signature, "stale");
  EXPECT_TRUE(VerifyManifest(c, pair.publicKey, 1, clock));
  // Signing is deterministic for the same bytes (Ed25519).
  Manifest d = c;
  d.signature.clear();
  ASSERT_TRUE(SignManifest(d, pair.privateKey, clock));
  EXPECT_EQ(d.signature, c.signature);
}

}  // namespace
}  // namespace orvane::manifest
