/*
 * Checks the shared signer steps against keys of the test PKI. It covers how GetSignerProfile
 * follows RSA, P-256 and P-384 keys and refuses P-521, and compares the signing-certificate-v2
 * attribute with the one the test PKI builds on its own. It also checks what the token is given to
 * sign, how the token's output becomes the signature value, and that a raw attribute keeps its
 * element unchanged. All tests read SharedPki, so the certificates are made once for the whole
 * process.
 */
#include "internal/asn1/signer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/asn1/ec.h"
#include "internal/asn1/test_pki.h"

namespace orvane::asn1 {
namespace {

using testpki::Issued;
using testpki::SharedPki;

// The RSA signature algorithm takes NULL parameters while the EC ones take none, and P-521 must
// fail with the curve message.
TEST(SignerProfile, FollowsTheKey) {
  struct Case {
    const char* name;
    const Issued& signer;
    bool ec;
    int curveBits;
    HashFunc hash;
    ObjectIdentifier digest;
    AlgorithmIdentifier signature;
  };
  const Case cases[] = {
      {"rsa", SharedPki().rsa, false, 0, HashFunc::kSHA256, kOIDSHA256,
       AlgorithmIdentifier{kOIDSHA256WithRSA, Bytes{0x05, 0x00}}},
      {"p256", SharedPki().p256, true, 256, HashFunc::kSHA256, kOIDSHA256,
       AlgorithmIdentifier{kOIDECDSAWithSHA256, {}}},
      {"p384", SharedPki().p384, true, 384, HashFunc::kSHA384, kOIDSHA384,
       AlgorithmIdentifier{kOIDECDSAWithSHA384, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = GetSignerProfile(c.signer.cert.get());
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->EC, c.ec);
    EXPECT_EQ(p->CurveBits, c.curveBits);
    EXPECT_EQ(p->HashFunc, c.hash);
    EXPECT_EQ(p->DigestOID, c.digest);
    EXPECT_EQ(p->SignatureAlgorithm, c.signature);
  }
  auto p521 = GetSignerProfile(SharedPki().p521.cert.get());
  ASSERT_FALSE(p521);
  EXPECT_EQ(p521.error().Message(), "unsupported EC curve: P-521");
}

TEST(SignerProfile, SigningCertificateAttributeIsTheOneOfACAdESSigner) {
  for (const Issued* signer : {&SharedPki().rsa, &SharedPki().p384}) {
    // The P-384 signer is checked with SHA-384 and the RSA signer with SHA-256, so both the
    // written and the omitted hash algorithm are covered.
    const HashFunc hash = signer == &SharedPki().p384 ? HashFunc::kSHA384 : HashFunc::kSHA256;
    SCOPED_TRACE(hash == HashFunc::kSHA384 ? "SHA-384" : "SHA-256");
    auto id = MakeESSCertIDv2(signer->cert.get(), signer->der, hash);
    ASSERT_TRUE(id) << id.error().Message();
    // The hash algorithm is written only where it is not the default (RFC 5035 4).
    EXPECT_EQ(id->HashAlgorithm.has_value(), hash == HashFunc::kSHA384);
    if (id->HashAlgorithm) {
      EXPECT_EQ(*id->HashAlgorithm, AlgorithmWithoutParams(kOIDSHA384));
    }
    EXPECT_EQ(id->CertHash, Digest(hash, signer->der));
    // Built independently by the test PKI's reference signer.
    const std::vector<Attribute> reference =
        testpki::BaseSignedAttrs(*signer, AsBytes("x"), hash, base::TimePoint{});
    const Attribute attr = MakeAttrSigningCertificateV2(*id);
    EXPECT_EQ(attr.Type, kOIDSigningCertificateV2);
    // Only the last reference attribute, signing-certificate-v2, is compared, so the content "x"
    // and the zero signing time given to the reference don't matter.
    EXPECT_EQ(attr.Value, reference.back().Value);
  }
}

TEST(SignerProfile, TokenInputAndSignatureValue) {
  const Bytes digest(32, 0xab);
  const Bytes info = DigestInfoSHA256(digest);
  // 51 bytes are the 19 fixed bytes checked next plus the 32-byte digest, which therefore starts
  // at offset 19.
  ASSERT_EQ(info.size(), 51u);
  const Bytes prefix = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                        0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), info.begin()));
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), info.begin() + 19));

  auto rsa = GetSignerProfile(SharedPki().rsa.cert.get());
  auto p256 = GetSignerProfile(SharedPki().p256.cert.get());
  ASSERT_TRUE(rsa && p256);
  // RSA gets the DigestInfo because CKM_RSA_PKCS hashes nothing, while P-256 gets the bare digest.
  EXPECT_EQ(SignatureInput(*rsa, digest), info);
  EXPECT_EQ(SignatureInput(*p256, digest), digest);

  // 64 bytes split into a 32-byte r and a 32-byte s for P-256, and the same bytes pass through
  // unchanged for RSA.
  Bytes raw(64, 0x11);
  auto value = SignatureValue(*rsa, raw);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, raw);
  value = SignatureValue(*p256, raw);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, ConvertECDSARawToDER(raw, 256).value());
  // 63 bytes cannot be split into two 32-byte halves, so the conversion fails.
  EXPECT_FALSE(SignatureValue(*p256, Bytes(63, 0x11)));
}

TEST(SignerProfile, RawAttributeHoldsTheElementAsItStands) {
  const Bytes token = {0x30, 0x03, 0x02, 0x01, 0x07};
  const Attribute a = MakeAttrRaw(kOIDSignatureTimeStamp, token);
  EXPECT_EQ(a.Type, kOIDSignatureTimeStamp);
  // The token's bytes are kept unchanged after the SET's two header bytes.
  EXPECT_EQ(a.Value, (Bytes{0x31, 0x05, 0x30, 0x03, 0x02, 0x01, 0x07}));
}

}  // namespace
}  // namespace orvane::asn1
