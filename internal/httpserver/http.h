#pragma once
// The plain values that HTTP handlers work on. Handlers are functions from a Request to a
// Response, so they are tested without sockets; the server (server.h) carries them over TCP.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/httputil.h"

namespace orvane::httpserver {

// Header names compare without regard to ASCII case; order and repeats are kept.
using Headers = base::HttpHeaders;

struct Request {
  std::string method;    // as received ("GET", "get", "BREW", ...)
  std::string target;    // the request target as received: path and query
  std::string path;      // the path with its percent-escapes resolved ("/a b" for "/a%20b")
  std::string rawPath;   // the path as received, escapes kept
  std::string rawQuery;  // after "?", without it; empty when absent
  int versionMajor = 1;
  int versionMinor = 1;
  Headers headers;
  std::string body;
  // The peer's address as text (IPv4-mapped IPv6 shown as IPv4) and port.
  std::string remoteAddress;
  uint16_t remotePort = 0;
  bool tls = false;
  // Requested when the request's client has gone while its blocking handler runs (the
  // connection was reset, or the client ended its sending side with nothing more unread; seen
  // within a tick of 100 ms), when the server is told to stop its handlers (StopHandlers), and
  // when it stops waiting for them: Shutdown's limit has passed or the server is being
  // destroyed. A handler that waits (for a token, a PIN, a remote service) watches it and
  // returns. Its response is still sent after StopHandlers; not once its client has gone or
  // the server stopped waiting (its onWriteError is told). Callbacks registered on it run
  // where it is requested, an I/O thread among others: keep them short. Never requested for a
  // request built by hand (tests without sockets).
  std::stop_token stop;

  // The query, form-decoded (base::ParseQuery: undecodable pairs skipped).
  base::QueryValues Query() const { return base::ParseQuery(rawQuery); }
  // "192.0.2.1:5000", "[::1]:5000".
  std::string RemoteHostPort() const;
};

// A body streamed from an open file instead of Response::body, so that a large file is not
// held in memory. The server sends `length` bytes from `offset` (pread: the descriptor's
// position is not used, so one open file can serve several responses).
struct FileBody {
  base::UniqueFd fd;
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body comes from the file and `body` is ignored.
  std::shared_ptr<const FileBody> file;
  // Optional reason phrase; the standard one for the status when empty.
  std::string reason;
  // Called once when sending this response fails (the peer went away, the write deadline
  // passed, the server stopped before it could be sent); the status line may have gone out
  // already. Runs on one of the server's I/O threads, or, when the server stopped before the
  // response reached one, where it was dropped: on the handler's pool thread, or on the
  // thread that stops or destroys the server. Keep it short; what it throws is logged and
  // goes no further.
  std::function<void(const orvane::Error&)> onWriteError;

  // Length of the body that will be sent (the file's range, else body).
  uint64_t BodySize() const { return file ? file->length : body.size(); }
  // The body as bytes, reading the file range when there is one (tests, small files).
  Result<std::string> ReadBody() const;

  static Response Text(int status, std::string body,
                       std::string contentType = "text/plain; charset=utf-8");
  // The plain error reply: Content-Type "text/plain; charset=utf-8", X-Content-Type-Options
  // "nosniff", the text and a line feed.
  static Response Error(int status, std::string_view text);
  // "404 page not found\n" as a plain error reply.
  static Response NotFound();
  // A redirect with the Location header and a short HTML note for GET requests.
  static Response Redirect(int status, std::string location);
};

using Handler = std::function<Response(const Request&)>;

// What a handler does with its thread, declared where it is routed (Router) so that the
// server runs it where it does no harm:
//   kBlocking  it may wait: for a token and its PIN, a remote service, a lock held for disk
//              work, a condition. It runs on the server's handler pool, a thread of its own
//              for as long as it takes (the pool grows; see ServerOptions::maxBlockingHandlers).
//   kQuick     it computes its answer from memory and returns, in well under a millisecond
//              (no waiting on anything another thread may hold for long). It runs on the I/O
//              thread of its connection, with no hand-over between threads.
// A quick handler that does block holds up every connection of its I/O thread (new and kept
// alive ones alike; the other I/O threads carry on), and Shutdown and the server's destructor
// wait for it; the server logs "http: quick handler held its I/O thread" when one runs over
// ServerOptions::quickHandlerWarning. When in doubt, declare kBlocking: it costs two thread
// hand-overs per request, never another request's time.
enum class Work { kBlocking, kQuick };

// Routes requests by path. Exact routes win; otherwise the longest matching prefix route;
// otherwise 404 "404 page not found\n" (or the handler given to SetNotFound). Paths are
// cleaned first: a path holding "." or ".." segments or repeated slashes is answered with
// 301 to its clean form (query kept), so prefix routes never see such paths. A request for
// a prefix route's path without its final "/" (say "/releases" for "/releases/") is
// redirected with 301 to that prefix when no exact route takes it.
//
// Each route declares its Work (blocking unless said otherwise); the redirects and the plain
// 404 that the router answers itself are quick.
//
// Fill it before serving; after that it is only read and may be used from many threads.
class Router {
 public:
  void Handle(std::string path, Handler handler, Work work = Work::kBlocking);
  void HandlePrefix(std::string prefix, Handler handler, Work work = Work::kBlocking);
  void SetNotFound(Handler handler, Work work = Work::kBlocking);

  Response Serve(const Request& request) const;
  // The Work of what Serve would run for request.
  Work WorkFor(const Request& request) const;
  // A handler that serves through a copy of this router. A Server given it runs each request
  // as its route declared (wrapping it in another handler loses that: all of it is blocking).
  Handler AsHandler() const;

 private:
  struct Route {
    std::string path;
    Handler handler;
    Work work;
  };
  // The route for request, or nullptr when none takes it; redirect is set instead when the
  // router answers with a redirect to that location.
  const Route* Find(const Request& request, std::string& redirect) const;

  std::vector<Route> exact_;
  std::vector<Route> prefixes_;
  std::optional<Route> notFound_;
};

namespace detail {
// The handler Router::AsHandler makes; the server recognises it to read the routes' Work.
struct RoutedHandler {
  std::shared_ptr<const Router> router;
  Response operator()(const Request& request) const { return router->Serve(request); }
};
}  // namespace detail

// Passes requests whose path starts with prefix on with the prefix removed from path and
// rawPath (the rest gets a leading "/" when it has none); others get 404.
Handler StripPrefix(std::string prefix, Handler handler);

// Cleans a URL path lexically, with a leading "/": resolves "." and ".." (never above the
// root), drops repeated slashes, keeps one trailing slash.
std::string CleanPath(std::string_view path);

}  // namespace orvane::httpserver
