#pragma once
// Certificates read from tokens: the record the listings give. Parsing and the pieces of a
// certificate (names, serial, validity, algorithms) come from internal/x509.
#include <openssl/types.h>

#include <string>

#include "internal/base/bytes.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/openssl.h"
#include "internal/x509/x509.h"

namespace orvane::pkcs11 {

// One certificate read from a token.
struct CertificateInfo {
  x509::CertificatePtr Certificate;  // the parsed certificate, shared with whoever holds it
  Bytes Der;                         // the token's CKA_VALUE, exactly as read
  std::string Subject;               // the subject's common name (its last CN)
  std::string Issuer;                // the issuer's common name (its last CN)
  std::string Serial;                // the serial number in decimal; "<nil>" without one
  std::string TCKimlikNo;            // the subject's last serialNumber (2.5.4.5); empty without
  base::TimePoint ValidFrom;
  base::TimePoint ValidTo;
  // now strictly after ValidFrom and strictly before ValidTo, judged when the record was made.
  bool IsValid = false;
};

// The record of a parsed certificate, judged at now.
CertificateInfo MakeCertificateInfo(x509::CertificatePtr cert, Bytes der, base::TimePoint now);

// 2006-01-02 of t in UTC.
std::string FormatDateUTC(base::TimePoint t);
// 2006-01-02 15:04:05 of t in UTC.
std::string FormatDateTimeUTC(base::TimePoint t);

// The texts of OpenSSL's error queue, emptied, joined by "; " (fallback when it is empty).
using base::DrainOpenSslErrors;

}  // namespace orvane::pkcs11
