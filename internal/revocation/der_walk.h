#pragma once
// Shared pieces of the OCSP and CRL code: the DER writer of the request rewrites
// and small OpenSSL helpers.
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/format.h"

namespace orvane::revocation::detail {

// tag, the minimal DER length of contents, and contents.
Bytes WrapTLV(uint8_t tag, BytesView contents);

// "YYYY-MM-DD" of an ASN.1 time; "0001-01-01" for none or an unreadable one.
std::string DateOf(const ASN1_TIME* time);

// The last common name of the certificate's subject, as UTF-8; empty when there is none.
std::string SubjectCommonName(const X509* cert);

}  // namespace orvane::revocation::detail
