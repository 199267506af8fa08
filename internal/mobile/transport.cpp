#include "internal/mobile/transport.h"

#include "internal/base/format.h"
#include "internal/mobile/xml.h"

namespace orvane::mobile {
namespace {

bool Has(std::string_view address, std::string_view word) {
  return address.find(word) != std::string_view::npos;
}

Result<std::string> Post(std::string_view address, std::string_view body,
                         httpclient::Headers headers, std::chrono::milliseconds timeout,
                         std::string_view password, const Options& options) {
  if (auto ok = httpclient::CheckURL(address); !ok) {
    return Wrap("failed to create request", ok.error());
  }
  httpclient::ClientOptions clientOptions;
  clientOptions.timeout = timeout;
  clientOptions.maxBodyBytes = options.limits.maxReplyBytes;
  // Cut at the limit rather than refused on the announced length, so that a failure while
  // the body is read is told from one before the reply's head arrived.
  clientOptions.truncateLongBodies = true;
  // The body carries the account's password (AP_PWD): a redirect is never followed, since a
  // 307 or 308 would have it sent again to wherever the Location points, plain http included.
  // The redirect's status is then an HTTP error like any other but 200.
  clientOptions.followRedirects = false;
  const httpclient::Client client(clientOptions);

  httpclient::Request request;
  request.method = "POST";
  request.url = std::string(address);
  request.headers = std::move(headers);
  request.body = std::string(body);
  bool headSeen = false;
  request.onHeaders = [&headSeen](const httpclient::Response&) -> Result<void> {
    headSeen = true;
    return {};
  };
  auto reply = client.Do(request);
  if (!reply) {
    return Wrap(headSeen ? "failed to read response" : "failed to send request", reply.error());
  }
  if (reply->truncated) {
    return Fail(base::Sprintf("failed to read response: response body too large (limit %d bytes)",
                              options.limits.maxReplyBytes));
  }
  if (reply->status != 200) {
    return Fail(base::Sprintf("HTTP error: %d, body: %s", reply->status,
                              RedactPassword(std::move(reply->body), password)));
  }
  return std::move(reply->body);
}

}  // namespace

httpclient::Headers SoapHeaders(std::string_view address, const ServiceNamespaces& namespaces,
                                SoapOperation operation) {
  const bool signature = operation == SoapOperation::kSignature;
  httpclient::Headers h;
  h.Add("User-Agent", std::string(kUserAgent));
  if (Has(address, "turkcell")) {
    h.Add("Content-Type", "application/soap+xml; charset=utf-8");
  } else if (Has(address, "vodafone")) {
    h.Add("Content-Type", "text/xml; charset=utf-8");
    h.Add("SOAPAction", namespaces.vodafone + (signature ? "/MSS_Signature" : "/MSS_Registration"));
  } else if (Has(address, "turktelekom")) {
    h.Add("Content-Type", "text/xml; charset=utf-8");
    h.Add("SOAPAction",
          namespaces.turkTelekom + (signature ? "/MSS_Signature" : "/MSS_ProfileQuery"));
  } else {
    h.Add("Content-Type", "text/xml; charset=utf-8");
    h.Add("SOAPAction", "");
  }
  return h;
}

Result<std::string> callWebService(std::string_view address, std::string_view body,
                                   const ServiceNamespaces& namespaces, std::string_view password,
                                   const Options& options) {
  return Post(address, body, SoapHeaders(address, namespaces, SoapOperation::kDetection),
              options.queryTimeout, password, options);
}

Result<std::string> callSignatureService(std::string_view address, std::string_view body,
                                         std::chrono::milliseconds timeout,
                                         const ServiceNamespaces& namespaces,
                                         std::string_view password, const Options& options) {
  return Post(address, body, SoapHeaders(address, namespaces, SoapOperation::kSignature), timeout,
              password, options);
}

}  // namespace orvane::mobile
