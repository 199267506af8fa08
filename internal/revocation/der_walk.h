#pragma once
// Shared pieces of the OCSP and CRL code: bounded length headers for the hand walks of DER,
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

// The header of the element at data[pos]: its first identifier octet and its length, read in
// short form or long form (0x80 | n, then n big-endian octets).
struct Header {
  uint8_t tag = 0;
  size_t headerLen = 0;
  size_t contentLen = 0;
  size_t Total() const { return headerLen + contentLen; }
};

enum class HeaderStatus {
  kOk,
  kBadLength,  // fewer than two octets, length octets missing, indefinite or over 8 octets
  kOverrun,    // the contents run past data
};

HeaderStatus ParseHeader(BytesView data, size_t pos, Header* header);

// tag, the minimal DER length of contents, and contents.
Bytes WrapTLV(uint8_t tag, BytesView contents);

// "YYYY-MM-DD" of an ASN.1 time; "0001-01-01" for none or an unreadable one.
std::string DateOf(const ASN1_TIME* time);

// The last common name of the certificate's subject, as UTF-8; empty when there is none.
std::string SubjectCommonName(const X509* cert);

}  // namespace orvane::revocation::detail
