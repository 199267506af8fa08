#pragma once
// Test-only certificates for the CMS tests, on the shared test PKI (testing/pki.h): a root CA,
// an intermediate CA and signers with RSA-2048, P-256 and P-384 keys, plus a P-521 signer (a
// curve the engine refuses), and small helpers around them.
#include <openssl/x509.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/asn1/digest.h"
#include "internal/asn1/records.h"
#include "internal/base/bytes.h"
#include "testing/pki.h"
#include "testing/process.h"
#include "testing/signature_check.h"

namespace orvane::asn1::testpki {

struct Issued {
  orvane::testing::pki::Certificate cert{nullptr};  // cert.get(): X509*
  std::shared_ptr<EVP_PKEY> key;                    // key.get(): EVP_PKEY*
  Bytes der;
};

struct Pki {
  Issued root;
  Issued intermediate;
  Issued rsa;  // serial with the top bit set (its INTEGER needs a leading 00)
  Issued p256;
  Issued p384;
  Issued p521;
  Issued rsa2;           // a second RSA signer
  std::string chainPEM;  // root and intermediate
};

// Made once per test process.
const Pki& SharedPki();

// A CRL of the issuer with the given revoked serial, signed with its key.
Bytes MakeCRL(const Issued& issuer, long revokedSerial);

std::string CertPEM(const X509* cert);

// The signed attributes a CAdES-BES signer carries: content-type, signing-time,
// message-digest and signing-certificate-v2.
std::vector<Attribute> BaseSignedAttrs(const Issued& signer, BytesView content, HashFunc hash,
                                       base::TimePoint signingTime);

// A complete SignerInfo signed with OpenSSL over the DER SET of the attributes (RSA
// PKCS#1 v1.5 with SHA-256; ECDSA with the curve's hash, its signature passed through
// ConvertECDSARawToDER as a token's raw r||s would be).
SignerInfo SignWithOpenSsl(const Issued& signer, const std::vector<Attribute>& attrs);

// A program's status and output (standard output and error together).
using CommandResult = orvane::testing::ProgramOutput;

// `openssl cms -verify -cades` of a DER signature against the shared chain. For a detached
// signature the content is given (and read as it is, -binary); for an enveloping one the
// extracted content is the verdict's `content`.
orvane::testing::CmsVerdict OpensslVerify(BytesView signature,
                                          const Bytes* detachedContent = nullptr);

// Debian's python3 with asn1crypto describing a ContentInfo as JSON (see
// testdata/cms_structure.py).
CommandResult DescribeWithPython(const std::filesystem::path& dir, BytesView signature);

void WriteBytes(const std::filesystem::path& path, BytesView data);
Bytes ReadBytes(const std::filesystem::path& path);

}  // namespace orvane::asn1::testpki
