/*
 * Tests the ECDSA helpers: parameterized vectors push raw r||s through ConvertECDSARawToDER, check
 * the DER header bytes, and read the result back to confirm minimal INTEGERs equal to the input
 * halves. Other tests check the exact error messages for bad lengths and curve sizes, the hash
 * profile chosen for P-256, P-384, RSA and P-521 certificates, and agreement with OpenSSL's own
 * signatures.
 */
#include "internal/asn1/ec.h"

#include <gtest/gtest.h>

#include "internal/asn1/oids.h"
#include "internal/asn1/reader.h"
#include "internal/asn1/test_pki.h"
#include "internal/base/encoding.h"

namespace orvane::asn1 {
namespace {

std::string Hex(BytesView b) { return base::HexEncode(b); }

// Every byte is 0x11 except r's first two and s's first, which are the bytes that decide how
// FromUnsigned trims or pads each half.
Bytes Raw(size_t n, uint8_t rFirst, uint8_t rSecond, uint8_t sFirst) {
  Bytes raw(2 * n, 0x11);
  raw[0] = rFirst;
  raw[1] = rSecond;
  raw[n] = sFirst;
  return raw;
}

struct RawCase {
  const char* name;
  Bytes raw;
  int bits;
  // Example for "r two leading zeros": r loses two zero octets (30 bytes, 02 1e), s stays 32 bytes
  // (02 20), so the SEQUENCE length is 2 + 30 + 2 + 32 = 66, written 0x42.
  const char* derPrefix;  // SEQUENCE header, r's INTEGER header and its first content bytes
  size_t rLength;
  size_t sLength;
};

class ECDSARawToDER : public ::testing::TestWithParam<RawCase> {};

TEST_P(ECDSARawToDER, WritesMinimalIntegers) {
  const RawCase& c = GetParam();
  auto der = ConvertECDSARawToDER(c.raw, c.bits);
  ASSERT_TRUE(der) << der.error().Message();
  // Only the leading hex of the encoding is compared; the rest is checked by reading it back.
  EXPECT_EQ(Hex(*der).substr(0, std::string_view(c.derPrefix).size()), c.derPrefix) << c.name;
  // Walk it back: SEQUENCE { INTEGER r, INTEGER s } with the expected content lengths.
  Reader r(*der);
  auto seq = r.Read(tags::kSequence);
  ASSERT_TRUE(seq);
  EXPECT_TRUE(r.AtEnd());
  auto in = r.Enter(*seq);
  auto ri = in->Read(tags::kInteger);
  auto si = in->Read(tags::kInteger);
  ASSERT_TRUE(ri && si);
  EXPECT_TRUE(in->AtEnd());
  EXPECT_EQ(ri->contents.size(), c.rLength) << c.name;
  EXPECT_EQ(si->contents.size(), c.sLength) << c.name;
  EXPECT_TRUE(DecodeInteger(*ri)) << c.name;  // minimal
  EXPECT_TRUE(DecodeInteger(*si)) << c.name;
  const size_t n = c.raw.size() / 2;
  // The decoded INTEGERs must equal FromUnsigned of each half, so trimming and padding keep the
  // value.
  EXPECT_EQ(Integer::FromUnsigned(BytesView(c.raw).subspan(0, n)), *DecodeInteger(*ri));
  EXPECT_EQ(Integer::FromUnsigned(BytesView(c.raw).subspan(n)), *DecodeInteger(*si));
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, ECDSARawToDER,
    ::testing::Values(RawCase{"r high bit", Raw(32, 0x80, 0x01, 0x11), 256,
                              "3045022100"
                              "8001",
                              33, 32},
                      RawCase{"r two leading zeros", Raw(32, 0x00, 0x00, 0x11), 256,
                              "3042021e"
                              "1111",
                              30, 32},
                      RawCase{"r zero then high bit", Raw(32, 0x00, 0x90, 0x11), 256,
                              "3044022000"
                              "90",
                              32, 32},
                      RawCase{"s high bit", Raw(32, 0x11, 0x11, 0xFF), 256,
                              "30450220"
                              "1111",
                              32, 33},
                      RawCase{"both plain", Raw(32, 0x7F, 0x11, 0x7F), 256,
                              "30440220"
                              "7f11",
                              32, 32},
                      RawCase{"p384 high bits", Raw(48, 0xC0, 0x00, 0x80), 384,
                              "3066023100"
                              "c000",
                              49, 49},
                      RawCase{"all zero r", Bytes(64, 0x00), 256, "3006020100020100", 1, 1}),
    [](const auto& info) {
      // gtest accepts only letters, digits and underscores in parameter names, so "r high bit"
      // becomes "r_high_bit".
      std::string n = info.param.name;
      for (char& c : n) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return n;
    });

TEST(ECDSARawToDERErrors, NameTheSizes) {
  // 96 bytes suit P-384 but not 256 bits, so the length message names 64 as expected.
  auto wrongLength = ConvertECDSARawToDER(Bytes(96, 1), 256);
  ASSERT_FALSE(wrongLength);
  EXPECT_EQ(wrongLength.error().Message(),
            "raw ECDSA signature length 96, expected 64 for 256-bit curve");
  auto odd = ConvertECDSARawToDER(Bytes(63, 1), 256);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Message(), "raw ECDSA signature length 63, expected 64 for 256-bit curve");
  // 521 is rejected on the bit size, before any length check.
  auto p521 = ConvertECDSARawToDER(Bytes(132, 1), 521);
  ASSERT_FALSE(p521);
  EXPECT_EQ(p521.error().Message(), "unsupported curve bit size: 521");
}

TEST(ECHashInfoProfile, FollowsTheCurve) {
  const auto& pki = testpki::SharedPki();
  auto p256 = GetECHashInfo(pki.p256.cert.get());
  ASSERT_TRUE(p256) << p256.error().Message();
  EXPECT_EQ(p256->DigestOID, kOIDSHA256);
  EXPECT_EQ(p256->SigAlgOID, kOIDECDSAWithSHA256);
  EXPECT_EQ(p256->HashFunc, HashFunc::kSHA256);
  EXPECT_EQ(p256->CurveBits, 256);
  EXPECT_EQ(p256->ComputeHash(AsBytes("abc")).size(), 32u);
  // The known SHA-256 digest of "abc", which confirms that ComputeHash uses the profile's hash.
  EXPECT_EQ(Hex(p256->ComputeHash(AsBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  auto p384 = GetECHashInfo(pki.p384.cert.get());
  ASSERT_TRUE(p384) << p384.error().Message();
  EXPECT_EQ(p384->DigestOID, kOIDSHA384);
  EXPECT_EQ(p384->SigAlgOID, kOIDECDSAWithSHA384);
  EXPECT_EQ(p384->HashFunc, HashFunc::kSHA384);
  EXPECT_EQ(p384->CurveBits, 384);
  EXPECT_EQ(Hex(p384->ComputeHash(AsBytes("abc"))),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
            "8086072ba1e7cc2358baeca134c825a7");

  auto rsa = GetECHashInfo(pki.rsa.cert.get());
  ASSERT_FALSE(rsa);
  EXPECT_EQ(rsa.error().Message(), "certificate does not contain an EC public key");
  // P-521 passes the EC key check but fails by name, which comes from EC_curve_nid2nist.
  auto p521 = GetECHashInfo(pki.p521.cert.get());
  ASSERT_FALSE(p521);
  EXPECT_EQ(p521.error().Message(), "unsupported EC curve: P-521");
}

TEST(ECDSARawToDER, MatchesOpenSslSignatures) {
  // SignWithOpenSsl turns OpenSSL's own DER signature into r||s and back through the
  // converter, and insists on identical bytes; over many signatures the leading-zero and
  // top-bit cases all occur.
  const auto& pki = testpki::SharedPki();
  // Each pass changes the messageDigest attribute, so all 40 pairs sign different content.
  for (int i = 0; i < 40; ++i) {
    std::vector<Attribute> attrs = {
        MakeAttrBytes(kOIDMessageDigest, Bytes(32, static_cast<uint8_t>(i)))};
    SignerInfo a = testpki::SignWithOpenSsl(pki.p256, attrs);
    SignerInfo b = testpki::SignWithOpenSsl(pki.p384, attrs);
    EXPECT_FALSE(a.EncryptedDigest.empty());
    EXPECT_FALSE(b.EncryptedDigest.empty());
  }
}

}  // namespace
}  // namespace orvane::asn1
