#pragma once
// Private to the httpserver package (Asio inside): what the server and its connections share,
// and the connection (session) as the server sees it. The sessions themselves, plain and TLS,
// with their reading, handler calls and writing, are in session.cpp.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/httpserver/admission.h"
#include "internal/httpserver/deadlines.h"
#include "internal/httpserver/handler_pool.h"
#include "internal/httpserver/http.h"
#include "internal/httpserver/server.h"

namespace orvane::httpserver::detail {

// One I/O thread's context. Other threads hand it work through Post, which refuses once the
// thread has left run() for good: what was posted then would wait, unrun, until the context
// is destroyed with the server, keeping its connection (and socket) alive till then. A lane
// can end while another thread still holds one of its connections: Shutdown's sweep may take
// hold of a connection just as its last callback ends and its thread runs out of work.
struct IoLane {
  boost::asio::io_context ctx{1};
  // The deadlines of the lane's connections and the writing out of its batched log lines.
  DeadlineTicker deadlines{ctx};
  std::mutex mu;
  bool stopped = false;  // guarded by mu

  // Posts fn, or drops it once the lane has stopped: fn (and what it holds) is then destroyed
  // on the caller's thread, without the lock held.
  template <class F>
  void Post(F fn) {
    std::unique_lock lock(mu);
    if (stopped) return;
    boost::asio::post(ctx, std::move(fn));
  }
};

// What the server and its connections share. Everything but the admission's records and the
// flags is set before serving and then only read.
struct Core {
  // resumeAccept: Admission's, called when accepting paused at the bound may go on.
  Core(Handler h, const ServerOptions& options, HandlerPool& handlerPool,
       std::function<void()> resumeAccept);

  Handler handler;
  // The routes' Work when the handler is a Router's; else workOf's, when set; else every
  // request is blocking.
  std::shared_ptr<const Router> router;
  std::function<Work(const Request&)> workOf;
  Limits limits;
  Timeouts timeouts;
  std::chrono::milliseconds quickHandlerWarning{0};
  // ServerOptions::ownReplyHeaders and onAcceptFailed.
  Headers ownReplyHeaders;
  std::function<void(const Error&)> onAcceptFailed;
  // The server's pool; it is joined before the server goes, and sessions that outlive it
  // (held by a stopped I/O context until it is destroyed) no longer dispatch.
  HandlerPool* pool = nullptr;
  // Requested when the server stops its handlers or stops waiting for them; each request in a
  // blocking handler has a stop of its own that follows it (Request::stop).
  std::stop_source stop;
  // Set at the same moment: every response not yet written is dropped (with onWriteError),
  // whichever comes first on its I/O thread, the closing of its connection or the response.
  std::atomic<bool> dropping{false};
  // Shutdown (or a listener that failed for good) has begun: responses carry
  // "Connection: close" and new connections are closed at once.
  std::atomic<bool> shuttingDown{false};
  // The connections served, their records, the bound on them and the limit on requests in
  // blocking handlers.
  Admission admission;

  // A response the server makes itself, with ServerOptions::ownReplyHeaders on it.
  Response Own(Response r) const;
};

// A connection as the server sees it, bound to one I/O lane for its whole life: Run,
// CloseIfIdle and ForceClose run on that lane's thread (post them there). From Run until it
// closes, the lane's DeadlineTicker watches its deadline (Timeouts). Its record in
// core->admission is made with it and removed when it is destroyed, wherever its last
// reference goes: on its lane's thread, on a pool thread (a blocking handler's job lets go of
// it after handing the response back), or on the thread that destroys the server (a context
// destroyed with work still queued for the connection).
class Session : public Admission::Connection {
 public:
  virtual ~Session() = default;
  // Starts the exchange: the TLS handshake, or the wait for the first request.
  virtual void Run() = 0;
  // Shutdown's end of a connection that waits for its next request (or, new, has not sent
  // one); a busy one ends after its response, which carries "Connection: close"; one lingering
  // at its close, once its client has acknowledged every byte.
  virtual void CloseIfIdle() = 0;
  virtual void ForceClose() = 0;
  virtual IoLane& Lane() = 0;
  virtual uint64_t Id() const = 0;
};

// A session for an accepted socket on lane, TLS when tls is given; registered with
// core->admission.
std::shared_ptr<Session> MakeSession(std::shared_ptr<Core> core, IoLane& lane,
                                     boost::asio::ip::tcp::socket socket,
                                     boost::asio::ssl::context* tls, std::string remoteAddress,
                                     uint16_t remotePort);

// An address as the logs and Request::remoteAddress show it (IPv4-mapped IPv6 as IPv4).
std::string AddressText(const boost::asio::ip::address& a);
// "192.0.2.1:5000", "[::1]:5000".
std::string HostPort(std::string_view host, uint16_t port);

}  // namespace orvane::httpserver::detail
