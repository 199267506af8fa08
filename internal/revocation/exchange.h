#pragma once
// Private to the revocation package: what the CRL and OCSP clients share. The one HTTP
// exchange, with its failures told apart by where they happen, so that each client can name
// them its own way; and the date text of their progress lines.
#include <openssl/asn1.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/httpclient/client.h"

namespace orvane::revocation::detail {

// The texts that a client wraps around the failures of its exchange.
struct ExchangeTexts {
  std::string_view request;  // before the reply's head arrived: "CRL HTTP request"
  std::string_view read;     // while its body was read: "read CRL response"
};

// Runs request on a client of its own, the whole exchange limited to 30 seconds and the body
// read whole, at most maxBodyBytes (a longer one is a read failure). request.onHeaders, when
// set, sees the reply's head before any of the body is read; an error it returns stops the
// transfer and is returned as it stands, so a client can refuse a status without reading the
// body that comes with it.
Result<httpclient::Response> Exchange(httpclient::Request request, uint64_t maxBodyBytes,
                                      const ExchangeTexts& texts);

// "YYYY-MM-DD" of an ASN.1 time; "0001-01-01" for none or an unreadable one.
std::string DateOf(const ASN1_TIME* time);

}  // namespace orvane::revocation::detail
