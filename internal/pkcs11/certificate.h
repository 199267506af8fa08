#pragma once
// Certificates read from tokens: DER parsing with OpenSSL and the record the listings give.
#include <openssl/types.h>

#include <memory>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/openssl.h"

namespace orvane::pkcs11 {

// One certificate read from a token.
struct CertificateInfo {
  std::shared_ptr<X509> Certificate;  // the parsed certificate, shared with whoever holds it
  Bytes Der;                          // the token's CKA_VALUE, exactly as read
  std::string Subject;                // the subject's common name
  std::string Issuer;                 // the issuer's common name
  std::string Serial;                 // the serial number in decimal; "<nil>" without one
  std::string TCKimlikNo;             // the subject's serialNumber (2.5.4.5); empty without
  base::TimePoint ValidFrom;
  base::TimePoint ValidTo;
  // now strictly after ValidFrom and strictly before ValidTo, judged when the record was made.
  bool IsValid = false;
};

// Parses one DER X.509 certificate; bytes after it are an error. The error's text carries
// OpenSSL's reasons.
Result<std::shared_ptr<X509>> ParseCertificateDer(BytesView der);

// The record of a parsed certificate, judged at now.
CertificateInfo MakeCertificateInfo(std::shared_ptr<X509> cert, Bytes der, base::TimePoint now);

// Pieces of a certificate as the debug records and error texts show them.
std::string SubjectCommonName(const X509* cert);
std::string IssuerCommonName(const X509* cert);
std::string SubjectSerialNumber(const X509* cert);
std::string SerialDecimal(const X509* cert);
base::TimePoint NotBefore(const X509* cert);
base::TimePoint NotAfter(const X509* cert);
// OpenSSL's names: "RSA", "EC", "ED25519"; "sha256WithRSAEncryption", "ecdsa-with-SHA256".
std::string KeyAlgorithmName(const X509* cert);
std::string SignatureAlgorithmName(const X509* cert);

// 2006-01-02 of t in UTC.
std::string FormatDateUTC(base::TimePoint t);
// 2006-01-02 15:04:05 of t in UTC.
std::string FormatDateTimeUTC(base::TimePoint t);

// The texts of OpenSSL's error queue, emptied, joined by "; " (fallback when it is empty).
using base::DrainOpenSslErrors;

}  // namespace orvane::pkcs11
