#pragma once
// HTTP client over libcurl. Every exchange has a whole-exchange time-out and every reply body
// a size cap; only http and https are spoken, redirects included; proxies are used only when
// set explicitly (the http_proxy/https_proxy/no_proxy environment is ignored).
//
// A URL is sent only when it names http or https and a host (libcurl would guess a scheme
// for one without, and read "http:x" as a request to the host x): "unsupported protocol
// scheme \"ftp\"", "no host in request URL".
//
// Requests go out with exactly the header fields given, besides Host, Content-Length (when
// there is a body) and Authorization (basic authentication): libcurl's own "Accept: */*",
// "Expect: 100-continue" and form Content-Type are suppressed, and no User-Agent is sent
// unless one is set. Every request uses a connection of its own.
//
// A response whose body length is ambiguous (RFC 9112 section 6.3: Content-Length beside
// Transfer-Encoding, Content-Length values that differ or are no number) is refused once its
// head is in, before any of its body is read: "ambiguous response framing: Content-Length
// with Transfer-Encoding", "ambiguous response framing: Content-Length \"1\" and \"9\"",
// "invalid response framing: Content-Length \"x\"".
//
// Thread-safety: a Client is immutable; Do may be called from many threads at once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/httputil.h"

namespace orvane::httpclient {

using Headers = base::HttpHeaders;

// One point in time that several requests share: each request's time-out is cut to what is
// left of it, and once it has passed a request fails before connecting. A plain value; copy
// it into each request.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(Clock::time_point at) : at_(at) {}
  static Deadline After(std::chrono::milliseconds d) { return Deadline(Clock::now() + d); }

  Clock::time_point At() const { return at_; }
  // What is left, never negative.
  std::chrono::milliseconds Remaining() const;
  bool Expired() const { return Remaining().count() <= 0; }

 private:
  Clock::time_point at_;
};

struct ClientOptions {
  // Whole exchange: connecting, sending, waiting and reading the body. Must be positive.
  std::chrono::milliseconds timeout{30'000};
  // The connection phase: name lookup and TCP connect (0: bounded by `timeout` only).
  std::chrono::milliseconds connectTimeout{30'000};
  // For https: from the TCP connection to the end of the TLS handshake, on its own, so that
  // a server that accepts and never completes the handshake is left after this long
  // ("TLS handshake timeout (10s)") whatever connectTimeout is (0: no limit of its own). Both
  // limits are kept to about a second, and apply afresh to the request after each redirect.
  std::chrono::milliseconds tlsHandshakeTimeout{10'000};
  // From the end of sending the request to the status line of the reply (0: none); after a
  // redirect, from the end of sending the redirected request.
  std::chrono::milliseconds responseHeaderTimeout{0};
  // A reply body that comes slower than minBodyBytesPerSecond, over each window of
  // minBodyRateWindow from the end of the final head on (the first window is its grace), is
  // ended: "reply body too slow: 12 bytes in 10s, less than 4096 bytes a second". Time spent in
  // the request's own callbacks (onHeaders, onBodyChunk) does not count. 0: no floor.
  uint64_t minBodyBytesPerSecond = 0;
  std::chrono::milliseconds minBodyRateWindow{0};
  // Reply bodies longer than this fail with "response body too large" ...
  uint64_t maxBodyBytes = 16 * 1024 * 1024;
  // ... or, when set, are cut at maxBodyBytes (Response::truncated) and the rest not read.
  bool truncateLongBodies = false;
  bool followRedirects = true;
  int maxRedirects = 10;
  // An explicit proxy ("http://host:3128"); empty for none.
  std::string proxy;
  // Sent as User-Agent when not empty (a User-Agent header in the request wins).
  std::string userAgent;
  // PEM file of the certification authorities to trust for https, instead of the system's.
  std::string caFile;
  // Refuse TLS below 1.2.
  bool minTls12 = false;
};

struct Response {
  int status = 0;
  // From the status line ("Not Found"); the standard phrase when the line has none (HTTP/2).
  std::string reason;
  Headers headers;         // of the final response, in the order received
  std::string body;        // exactly as received (no content decoding)
  bool truncated = false;  // cut at the cap (ClientOptions::truncateLongBodies)
  std::string finalUrl;    // after redirects, without user name and password

  // "404 Not Found": the status and reason as a status line shows them.
  std::string StatusLine() const;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent when not empty, or always for POST and PUT
  // When set, sent in place of body, from bytes the caller owns and keeps unchanged until Do
  // returns (also when a redirect has the body sent again): a large upload is not copied.
  std::optional<BytesView> bodyView;
  // Basic authentication when user is set. The password never appears in an error text.
  std::string user;
  std::string password;
  std::optional<Deadline> deadline;
  // Overrides ClientOptions::timeout for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // Stops the exchange when requested ("request cancelled").
  std::stop_token cancel;

  // Streaming: when onBodyChunk is set the body is handed over in pieces instead of being
  // kept in Response::body. onHeaders runs once the final status line and header fields are
  // in (before the first piece, or after the exchange when the body is empty). An error
  // returned by either stops the exchange and is Do's error, unchanged. The body cap still
  // applies to the total.
  std::function<Result<void>(const Response& head)> onHeaders;
  std::function<Result<void>(std::string_view piece)> onBodyChunk;
};

// While it lives, the requests this thread makes stop as well when stop is requested ("request
// cancelled", as for Request::cancel): how a task ends the requests of code that makes them
// without a token of its own (the signature engines' fetches). Scopes nest, the innermost one
// counting; a scope ends on the thread that made it.
class CancelScope {
 public:
  explicit CancelScope(std::stop_token stop);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  std::stop_token outer_;
};

class Client {
 public:
  explicit Client(ClientOptions options = {}) : options_(std::move(options)) {}

  // Errors read "<METHOD> <url>: <reason>", the URL without user information, for example
  // "GET http://127.0.0.1:8080/x: Timeout was reached (Operation timed out after 1000
  // milliseconds with 0 bytes received)". Any status is a response, not an error.
  Result<Response> Do(const Request& request) const;

  Result<Response> Get(std::string_view url) const;
  Result<Response> Post(std::string_view url, std::string body, std::string_view contentType) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

// The URL with any "user:password@" removed from its authority (also of a network-path
// reference, "//user:password@host/").
std::string RedactUrl(std::string_view url);

// Whether a request can be made for the URL as it stands: an absolute URL with a scheme and
// a host (RFC 3986 section 3), no control characters or blanks, user information and host
// of the characters the RFC allows, a closed IPv6 bracket, a decimal port, and well-formed
// %-escapes outside the query (which is sent as it stands). Which schemes are spoken is
// Do's to say. Errors read `parse "<url>": <reason>` with the URL's password left out, for
// example `parse "http://h:x/": invalid port ":x" after host`.
Result<void> CheckURL(std::string_view url);
// The same syntax rules, but a URL without a scheme or without an authority passes (a
// relative reference, which Do then refuses as an unsupported scheme). For clients whose
// callers tell a URL that cannot be written from one that names no HTTP server.
Result<void> CheckURLSyntax(std::string_view url);
// Whether the text parses as a URI reference at all (RFC 3986 section 4.1), the most lenient
// of the three: besides what CheckURLSyntax takes, the empty text, a URL without a host
// ("http:///x"), an opaque one ("http:x", not read beyond its scheme and fragment), blanks
// outside the host and the characters < > " in a host pass. Refused: control characters, a
// text that begins with ":" ("missing protocol scheme") or a relative one whose first segment
// holds a colon, user information or host characters outside those, a port that is not
// decimal, an open IPv6 bracket, and malformed %-escapes in host, path or fragment. For
// callers that tell a text that is no URL at all from one that names no server Do can ask
// (Do refuses the latter, "unsupported protocol scheme" or "no host in request URL").
Result<void> CheckURLReference(std::string_view url);

}  // namespace orvane::httpclient
