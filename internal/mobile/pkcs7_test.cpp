/*
 * Checks ReadPKCS7Signer and extractCertificateFromPKCS7 on SignedData built by test helpers from
 * the shared PKI. The signer's certificate must be picked out from behind CA and sibling
 * certificates. A signer named by subject key identifier must be found, with its signed attributes
 * reported. Each malformed input must fail with its own error prefix, identically from both
 * functions.
 */
#include "internal/mobile/pkcs7.h"

#include <gtest/gtest.h>

#include "internal/mobile/test_fixtures.h"

namespace orvane::mobile {
namespace {

using namespace test;
using testing::VodafoneSignedData;

Bytes Der(const pki::Certificate& c) { return c.Der(); }

TEST(PKCS7, TheCertificateTheSignerInfoNames) {
  const Pki& p = SharedPki();
  // Any fixed value will do, since the signature bytes must come back exactly as they were placed
  // in the SignerInfo.
  const Bytes value(256, 0x5A);
  struct Case {
    const char* name;
    std::vector<pki::Certificate> cas;
  } cases[] = {
      // CA certificates first: the first certificate that parses is not the signer's.
      {"root and intermediate first", {p.root.cert, p.intermediate.cert}},
      {"signer alone", {}},
      // Another person's certificate by the same issuer before the signer's.
      {"a sibling first", {p.anonymous.cert}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes der = VodafoneSignedData(p.rsa, c.cas, value);
    auto signer = ReadPKCS7Signer(der);
    ASSERT_TRUE(signer) << signer.error().Message();
    // Compared by DER, the returned certificate must be the signer's in every case, never one of
    // the certificates listed before it.
    EXPECT_EQ(*x509::Der(signer->certificate.get()), Der(p.rsa.cert));
    EXPECT_EQ(signer->signature, value);
    EXPECT_FALSE(signer->signedAttributes);
    auto cert = extractCertificateFromPKCS7(der);
    ASSERT_TRUE(cert);
    EXPECT_EQ(*x509::Der(cert->get()), Der(p.rsa.cert));
  }
}

TEST(PKCS7, TheSignerNamedByItsKeyIdentifier) {
  const Pki& p = SharedPki();
  testing::SignedDataParts parts;
  // The signer's certificate comes last, behind two others.
  parts.certificates = {Der(p.intermediate.cert), Der(p.renewed.cert), Der(p.rsa.cert)};
  parts.bySubjectKeyId = true;
  parts.signedAttributes = true;
  auto signer = ReadPKCS7Signer(testing::OperatorSignedData(p.rsa, Bytes(4, 7), parts));
  ASSERT_TRUE(signer) << signer.error().Message();
  EXPECT_EQ(*x509::Der(signer->certificate.get()), Der(p.rsa.cert));
  // At this level signed attributes are reported, not refused.
  EXPECT_TRUE(signer->signedAttributes);
}

TEST(PKCS7, Refusals) {
  const Pki& p = SharedPki();
  // Builds the parts for the refusal cases; withSignerInfo set to false leaves the SignerInfo out.
  auto parts = [](std::vector<Bytes> certificates, bool withSignerInfo = true) {
    testing::SignedDataParts out;
    out.certificates = std::move(certificates);
    out.withSignerInfo = withSignerInfo;
    return out;
  };
  // A DER element that is no certificate (an OCTET STRING).
  const Bytes notACertificate = {0x04, 0x03, 0x01, 0x02, 0x03};
  // Each case gives only the start of the expected message, because wrapped parser errors follow
  // it.
  struct Case {
    const char* name;
    Bytes data;
    std::string error;  // the start of the error text
  } cases[] = {
      {"not DER", ToBytes("not a PKCS#7 structure"),
       "certificate not found in PKCS7 data: parse ContentInfo: "},
      {"empty", {}, "certificate not found in PKCS7 data: parse ContentInfo: "},
      {"no SignerInfo", testing::OperatorSignedData(p.rsa, {}, parts({Der(p.rsa.cert)}, false)),
       "certificate not found in PKCS7 data: no SignerInfo"},
      // Only the CA certificates: none is the one the SignerInfo names.
      {"the signer's certificate missing",
       testing::OperatorSignedData(p.rsa, {}, parts({Der(p.root.cert), Der(p.intermediate.cert)})),
       "certificate not found in PKCS7 data: no certificate matches the SignerInfo"},
      {"no certificates", testing::OperatorSignedData(p.rsa, {}, parts({})),
       "certificate not found in PKCS7 data: no certificate matches the SignerInfo"},
      {"nothing that parses", testing::OperatorSignedData(p.rsa, {}, parts({notACertificate})),
       "could not parse certificate from PKCS7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto signer = ReadPKCS7Signer(c.data);
    ASSERT_FALSE(signer);
    EXPECT_EQ(signer.error().Message().rfind(c.error, 0), 0u) << signer.error().Message();
    auto cert = extractCertificateFromPKCS7(c.data);
    ASSERT_FALSE(cert);
    // Both functions must fail with the very same message.
    EXPECT_EQ(cert.error().Message(), signer.error().Message());
  }
}

}  // namespace
}  // namespace orvane::mobile
