#pragma once
// The SOAP transport of the detection queries and the signature requests: one POST on a
// client of its own, with the header rule that gives each operator's service the headers it
// expects, the whole reply body read (at most ReplyLimits::maxReplyBytes), and status 200
// required.
//
// The header rule looks for the operator's word in the address, case-sensitively, in this
// order:
//   "turkcell"     Content-Type "application/soap+xml; charset=utf-8" (SOAP 1.2), no
//                  SOAPAction
//   "vodafone"     Content-Type "text/xml; charset=utf-8", SOAPAction = the Vodafone service
//                  namespace + "/MSS_Registration" (detection) or "/MSS_Signature"
//   "turktelekom"  Content-Type "text/xml; charset=utf-8", SOAPAction = the Turk Telekom
//                  service namespace + "/MSS_ProfileQuery" (detection) or "/MSS_Signature"
//   otherwise      Content-Type "text/xml; charset=utf-8" and an empty SOAPAction
// Every request also carries a browser's User-Agent (kUserAgent).
//
// Errors: "failed to create request: %w" (an address that cannot be sent), "failed to send
// request: %w" (connection, TLS, the time-out before the reply's head arrived),
// "failed to read response: %w" (a failure or the time-out while the body was read, a body
// over the limit), "HTTP error: %d, body: %s" (any status but 200, with the reply's text; the
// request's password, should the service echo it, shown as "********"). Redirects are not
// followed: the body holds the password, so a 3xx is such an error, naming its status.
//
// Blocking; no state between calls; thread-safe.
#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/httpclient/client.h"
#include "internal/mobile/options.h"

namespace orvane::mobile {

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/91.0.4472.124 Safari/537.36";

// The two service namespaces that the header rule puts into SOAPAction.
struct ServiceNamespaces {
  std::string vodafone;
  std::string turkTelekom;
};

enum class SoapOperation {
  kDetection,  // MSS_Registration (Vodafone), MSS_ProfileQuery (Turk Telekom)
  kSignature,  // MSS_Signature
};

// The request headers of the rule above, User-Agent first.
httpclient::Headers SoapHeaders(std::string_view address, const ServiceNamespaces& namespaces,
                                SoapOperation operation);

// A detection query: the rule's detection headers, options.queryTimeout. password is the
// AP_PWD the body carries (kept out of the error texts).
Result<std::string> callWebService(std::string_view address, std::string_view body,
                                   const ServiceNamespaces& namespaces, std::string_view password,
                                   const Options& options);

// A signature request: the rule's signature headers and the given time-out on the whole
// exchange.
Result<std::string> callSignatureService(std::string_view address, std::string_view body,
                                         std::chrono::milliseconds timeout,
                                         const ServiceNamespaces& namespaces,
                                         std::string_view password, const Options& options);

}  // namespace orvane::mobile
