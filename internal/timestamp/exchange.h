#pragma once
// Private to the timestamp package: the HTTP exchange that the standard and the national roads
// share.
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/progress.h"
#include "internal/httpclient/client.h"
#include "internal/timestamp/timestamp.h"

namespace orvane::timestamp::detail {

// The progress lines of one call: its options' sink, the lines never marked for the debug log.
inline base::Progress ProgressOf(const Options& options) {
  return base::Progress::Plain(options.progress.get());
}

// The two HTTP roads over a SHA-256 digest already taken.
Result<Bytes> StandardTokenForDigest(std::string_view url, BytesView digest, std::string_view user,
                                     std::string_view password, const Options& options);
Result<Bytes> NationalTokenForDigest(BytesView sha256, std::string_view user,
                                     std::string_view password, const Options& options);

struct Post {
  std::string url;
  httpclient::Headers headers;
  std::string body;
  // Basic authentication when user is not empty.
  std::string user;
  std::string password;
  // Called once the status line has arrived, before the body is read.
  std::function<void(int status)> onStatus;
};

struct Reply {
  int status = 0;
  std::string statusLine;  // "500 Internal Server Error"
  std::string body;
};

// "create request: %v" for a URL that cannot be sent at all, "HTTP POST: %v" for a scheme
// other than http and https.
Result<void> CheckRequestUrl(std::string_view url);

// One POST on a client of its own, the whole exchange bounded by options.timeout and the body
// read whole, at most options.maxReplyBytes. Errors: "create request: %v" (a URL that cannot
// be sent), "HTTP POST: %v" (scheme, connection, time-out before the reply's head),
// "read response: %v" (a failure or time-out while reading the body, a body over the cap).
Result<Reply> PostQuery(const Post& post, const Options& options);

// The reply's token: decoded as a TimeStampResp ("parse TSResp: %v"), status 0 required
// ("TSA error: status %d"), cut out ("extract timestamp token: %v") and checked against the
// request ("check timestamp token: %v").
Result<Bytes> TokenFromReply(std::string_view body, const TimeStampReq& req);

}  // namespace orvane::timestamp::detail
