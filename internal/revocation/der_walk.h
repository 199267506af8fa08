#pragma once
// Shared pieces of the OCSP and CRL code: bounded length headers for the hand walks of DER,
// progress lines on standard output, and small OpenSSL helpers.
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/asn1/progress.h"
#include "internal/base/bytes.h"
#include "internal/base/format.h"

namespace orvane::revocation::detail {

// tag, the minimal DER length of contents, and contents.
Bytes WrapTLV(uint8_t tag, BytesView contents);

// A progress line on standard output only; control characters inside the values (a URL
// from a certificate) are escaped so that they cannot forge a line.
template <class... A>
void Print(std::string_view pattern, const A&... values) {
  if constexpr (sizeof...(A) == 0) {
    asn1::PrintStdout(base::FormatArgs(pattern, {}, {.escapeControls = true}));
  } else {
    const base::FormatArg list[] = {base::FormatArg(values)...};
    asn1::PrintStdout(base::FormatArgs(pattern, list, {.escapeControls = true}));
  }
}

// "YYYY-MM-DD" of an ASN.1 time; "0001-01-01" for none or an unreadable one.
std::string DateOf(const ASN1_TIME* time);

// The last common name of the certificate's subject, as UTF-8; empty when there is none.
std::string SubjectCommonName(const X509* cert);

}  // namespace orvane::revocation::detail
