#pragma once
// The signer of a PKCS#7 (CMS, RFC 5652) SignedData as an operator returns it: the
// certificate that its SignerInfo names and that SignerInfo's signature value. Read with the
// shared bounded DER reader: the SignedData's structure is followed, never guessed at by
// scanning for bytes that look like a certificate, so a CA certificate in front of the
// signer's is never taken for it.
//
// Pure functions; thread-safe.
#include "internal/asn1/reader.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/x509/x509.h"

namespace orvane::mobile {

struct PKCS7Signer {
  x509::CertificatePtr certificate;  // the certificate the first SignerInfo names
  Bytes signature;                   // its signature value, as it stands
  bool signedAttributes = false;     // the SignerInfo carries signed attributes
};

// The first SignerInfo's certificate, found by its issuer and serial number (or subject key
// identifier) among the SignedData's certificates, and its signature. Errors:
// "certificate not found in PKCS7 data: <why>" (no SignedData, no SignerInfo, an unreadable
// SignerInfo, no certificate matching it), "could not parse certificate from PKCS7" (none of
// the certificates present parses).
Result<PKCS7Signer> ReadPKCS7Signer(BytesView data, const asn1::Limits& limits = {});

// ReadPKCS7Signer's certificate.
Result<x509::CertificatePtr> extractCertificateFromPKCS7(BytesView data);

}  // namespace orvane::mobile
