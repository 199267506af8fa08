#include "internal/timestamp/exchange.h"

#include <openssl/crypto.h>

#include <limits>

#include "internal/base/httputil.h"

namespace orvane::timestamp::detail {

// What a URL must look like before it is handed to the HTTP client: libcurl would guess a
// scheme for a URL without one (and look the name up), so that is refused here too.
Result<void> CheckRequestUrl(std::string_view url) {
  if (auto sendable = httpclient::CheckURLSyntax(url); !sendable) {
    return Wrap("create request", sendable.error());
  }
  size_t sep = url.find("://");
  std::string_view scheme = sep == std::string_view::npos ? std::string_view() : url.substr(0, sep);
  if (!base::EqualFoldAscii(scheme, "http") && !base::EqualFoldAscii(scheme, "https")) {
    return Fail(base::Sprintf("HTTP POST: POST %s: unsupported protocol scheme %q",
                              httpclient::RedactUrl(url), scheme));
  }
  return {};
}

Result<Reply> PostQuery(const Post& post, const Options& options) {
  if (auto ok = CheckRequestUrl(post.url); !ok) return std::unexpected(ok.error());

  httpclient::ClientOptions clientOptions;
  clientOptions.timeout = options.timeout;
  clientOptions.connectTimeout = options.timeout;
  // The cap is enforced below, while the body arrives, so that a body over it is a failure
  // of reading the reply rather than of sending the request.
  clientOptions.maxBodyBytes = std::numeric_limits<uint64_t>::max();
  httpclient::Client client(clientOptions);

  Reply reply;
  bool headSeen = false;
  httpclient::Request request;
  request.method = "POST";
  request.url = post.url;
  request.headers = post.headers;
  request.body = post.body;
  request.user = post.user;
  request.password = post.password;
  request.onHeaders = [&](const httpclient::Response& head) -> Result<void> {
    headSeen = true;
    reply.status = head.status;
    reply.statusLine = head.StatusLine();
    if (post.onStatus) post.onStatus(head.status);
    return {};
  };
  request.onBodyChunk = [&](std::string_view piece) -> Result<void> {
    if (piece.size() > options.maxReplyBytes - reply.body.size()) {
      return Fail(base::Sprintf("reply body larger than %d bytes", options.maxReplyBytes));
    }
    reply.body.append(piece);
    return {};
  };
  auto done = client.Do(request);
  OPENSSL_cleanse(request.password.data(), request.password.size());
  if (!done) return Wrap(headSeen ? "read response" : "HTTP POST", done.error());
  return reply;
}

Result<Bytes> TokenFromReply(std::string_view body, const TimeStampReq& req) {
  auto resp = ParseTimeStampResp(AsBytes(body));
  if (!resp) return Wrap("parse TSResp", resp.error());
  if (resp->Status.Status != 0) {
    return Fail(base::Sprintf("TSA error: status %d", resp->Status.Status));
  }
  auto token = extractTimeStampTokenFromResponse(AsBytes(body));
  if (!token) return Wrap("extract timestamp token", token.error());
  if (auto ok = CheckTokenMatchesRequest(*token, req); !ok) {
    return Wrap("check timestamp token", ok.error());
  }
  return token;
}

}  // namespace orvane::timestamp::detail
