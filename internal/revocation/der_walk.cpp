/*
 * Three independent helpers: WrapTLV builds one DER tag-length-value element, DateOf turns an
 * ASN.1 time into a date, and SubjectCommonName copies a subject common name out as UTF-8. On an
 * OpenSSL failure they clear the error queue and return a fallback value.
 */
#include "internal/revocation/der_walk.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <ctime>

#include "internal/asn1/der.h"

namespace orvane::revocation::detail {

Bytes WrapTLV(uint8_t tag, BytesView contents) {
  Bytes out;
  // Exact size: one tag byte, the length octets, then the contents.
  out.reserve(1 + asn1::LengthSize(contents.size()) + contents.size());
  out.push_back(tag);
  asn1::AppendLength(out, contents.size());
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

std::string DateOf(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
    ERR_clear_error();
    return "0001-01-01";
  }
  // tm_year counts from 1900 and tm_mon from 0, so tm_year 124, tm_mon 0 and tm_mday 5 give
  // "2024-01-05".
  return base::Sprintf("%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string SubjectCommonName(const X509* cert) {
  const X509_NAME* name = X509_get_subject_name(cert);
  if (name == nullptr) return {};
  int last = -1;
  // Each search starts after index i, so the loop ends on the last match; common names at entries
  // 1 and 4 leave last at 4.
  for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
    last = i;
  }
  if (last < 0) return {};
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, value);
  if (len < 0) {
    ERR_clear_error();
    return {};
  }
  std::string text(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
  // ASN1_STRING_to_UTF8 allocated this buffer, so it is freed once the text has been copied.
  OPENSSL_free(utf8);
  return text;
}

}  // namespace orvane::revocation::detail
