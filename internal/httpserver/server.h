#pragma once
// An HTTP/1.1 server (optionally over TLS) that carries Requests to a Handler.
//
// The caller binds first (Bind), so that a port in use or an address that is not available
// is reported before anything is served, then serves on its own thread (Serve) or on a
// background thread (Start). Connections are kept alive between requests unless the client or
// the handler says otherwise ("Connection: close").
//
// Threads. The thread that serves only accepts connections and hands each to one of a few
// I/O threads (ServerOptions::ioThreads), which reads its requests and writes its responses
// for as long as it lives. Where a handler runs is what its route declares (Work, http.h):
//   - a blocking handler (the default, and every request of a plain Handler) runs on the
//     handler pool: an idle pool thread or a new one, never a queue behind other handlers,
//     so a slow or blocking handler never holds up other connections nor the server's other
//     routes, however many are waiting;
//   - a quick handler (a Router route declared Work::kQuick, served through
//     Router::AsHandler) runs on its connection's I/O thread, between reading the request and
//     writing the response. It must not wait on anything: while it runs, that I/O thread's
//     other connections wait (see Work for what a mis-declared handler costs).
// What is logged on an I/O thread (a quick handler's lines, the server's own) is kept in a
// batch of that thread (base::LogBatch) and written out at its next tick, at most 100 ms later,
// and when the thread ends, before Shutdown returns: no line is lost to a graceful stop, but
// lines of different I/O threads may come out of the order they were logged in.
// A handler is called from many threads at once and must be safe for that. A handler that
// throws is answered 500 "Internal Server Error" (and logged, "http handler threw"); the
// connection stays usable. A callback of the server's own that throws (out of memory) is
// logged ("http: I/O callback threw") and costs its connection only; so does an onWriteError
// that throws ("http: onWriteError threw").
//
// Every method reaches the handler as received (lower-case and unknown methods included);
// "OPTIONS *" is answered 200 by the server itself. Malformed requests are answered 400
// (framing RFC 9112 calls faulty among them: Transfer-Encoding other than chunked alone, or in
// HTTP/1.0; no Host in HTTP/1.1, an empty Host, two Host fields), oversized heads 431 (with
// their chunk extensions and trailer fields, which count against the head limit) and
// oversized bodies 413, and the connection is closed. Trailer fields are not handed on. When
// maxBlockingHandlers requests are already in blocking handlers, a request for one is answered
// 503 at once, "too many requests are in progress at once; try again later", and its
// connection closed (when no thread can be started for one: 503 "Service Unavailable").
//
// Stopping. Shutdown ends serving gracefully within a limit; past it, connections are
// closed and Request::stop is requested for handlers still running, whose responses are then
// dropped (each one's onWriteError hears of it). StopHandlers requests it earlier, with the
// responses still written. A blocking handler whose client goes away meanwhile (the connection
// closed or reset) is told through its Request::stop as well, and its connection closed; its
// place among maxBlockingHandlers comes back when it returns. The destructor does the same with no
// grace, then waits for running handlers to return: a blocking handler that ignores Request::stop
// and never returns keeps the destructor waiting (so does a quick handler that never
// returns, for Shutdown as well). A TLS connection that Shutdown ends gets close_notify.
//
// Thread-safety: Bind, Serve/Start and Shutdown may be called from different threads.
// Shutdown on one of the server's I/O threads (from a quick handler or an onWriteError)
// fails at once, since it would wait for that very thread; so do Shutdown and Wait on its
// serving thread (from onAcceptFailed). From a blocking handler Shutdown waits for that very
// request until its limit, then closes it and returns (the handler's response is dropped).
// Never destroy the server from a handler, an onWriteError or onAcceptFailed: the destructor
// waits for every handler and for serving to end, that one too.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/httpserver/http.h"

namespace orvane::httpserver {

// Limits on what a client may send; requests over them are refused before the handler.
struct Limits {
  // Request line and header fields, and with them a chunked body's extensions and trailer.
  uint64_t maxHeaderBytes = 64 * 1024;
  uint64_t maxBodyBytes = 32 * 1024 * 1024;  // request body (after de-chunking)
  // What a connection reads and drops while it lingers at its close (Timeouts::linger), counted
  // afresh whenever its client has taken more of the replies. A pipelining client has at most
  // what its socket and ours buffer on the way when it learns of the close (a few hundred KiB on
  // loopback, 10,000 small requests), so those are read and the replies before them delivered;
  // a client that only streams bytes at the server without reading is cut off after this.
  uint64_t maxLingerBytes = 1024 * 1024;
};

// Deadlines on a connection; zero means none. Only the TLS handshake and the lingering close
// have one by default: callers set those their clients call for (the update server sets them all).
// A deadline is a time point that its I/O thread's tick (every 100 ms) compares, not a timer of its
// own: a connection is closed at most one tick after its deadline has passed, never before.
struct Timeouts {
  // Reading one request, from its first byte to the end of its body.
  std::chrono::milliseconds read{0};
  // Writing a response, between two writes that the socket took: a response that keeps moving
  // is never cut, however long it takes as a whole; one whose client stops reading is.
  std::chrono::milliseconds write{0};
  // Waiting for the first byte of the next request on a kept-alive connection. A new connection
  // waits for its first request under `read` (when set): a client that connects and sends
  // nothing is not kept as long as one between requests may wait. When zero, `read` stands in
  // for it.
  std::chrono::milliseconds idle{0};
  // The TLS handshake of a new connection.
  std::chrono::milliseconds tlsHandshake{10'000};
  // Lingering at a connection's close, as nginx's lingering close: after its last response the
  // server shuts its sending side (after close_notify on TLS) and reads and drops what the
  // client still sends (pipelined requests it will not answer, the rest of a refused body) until
  // the client closes, since closing with the client's bytes unread makes the kernel reset the
  // connection and destroy the replies still on their way. It ends when the client has taken
  // none of the replies for this long (nor closed), counted afresh whenever it takes more, or
  // past Limits::maxLingerBytes. Five seconds, as nginx's lingering_timeout: a client that
  // reads at all acknowledges more often than that, and one that has everything closes at once.
  std::chrono::milliseconds linger{5'000};
};

struct ServerOptions {
  Limits limits;
  Timeouts timeouts;
  // TLS when both are non-empty: a PEM certificate (chain) file and a PEM private-key file,
  // loaded by Bind.
  std::string tlsCertFile;
  std::string tlsKeyFile;
  // Threads that carry connections; 0 picks one per processor, at least 2 (so that one
  // quick handler cannot hold up every connection) and at most 8. Quick handlers that compute
  // (the update server signs every manifest reply) use them all under load.
  unsigned ioThreads = 0;
  // Requests that may be in blocking handlers at once, each counted from its dispatch until
  // its response is back on its connection (each holds a pool thread meanwhile); requests
  // beyond are refused with 503 rather than queued behind them. 0 serves quick routes only:
  // every request for a blocking handler is refused. With maxConnections set, keep this below
  // it: connections whose handlers run are never closed for room, so handlers that wait could
  // otherwise hold every place.
  size_t maxBlockingHandlers = 1024;
  // A quick handler that runs longer than this is logged as a warning ("http: quick handler
  // held its I/O thread", with method, path and duration): it should be declared blocking.
  std::chrono::milliseconds quickHandlerWarning{100};
  // Connections served at once; 0: no bound. A connection past the bound makes room: the one
  // that has waited longest without a complete request is closed, first among those waiting
  // for their next request (kept alive, or new and silent), then among those that have sent
  // part of one (a half-sent head, a head whose body is still due, a TLS handshake). A new
  // connection that has sent nothing yet is spared for its first quarter of a second, while
  // its request may still be on its way in, and one whose client has sent bytes not read yet
  // (a request, the rest of a body) is kept. So clients that hold many connections open cannot
  // keep a new request from being read. A connection whose handler is running is never closed
  // for this (see maxBlockingHandlers); one whose response is being written counts as waiting
  // for its next request, but is closed only once that response is out (or by the write
  // deadline, when its client reads nothing).
  // When every connection has its handler running, one connection past the bound is served,
  // and further clients wait in the kernel's listen queue until a connection ends or its
  // response is on its way. Pair it with Timeouts all the same. (admission.h has the policy.)
  size_t maxConnections = 0;
  // The Work of each request for a handler that is not a Router's (a Router's routes declare
  // their own and this is not asked): lets a handler that wraps its own routing in layers
  // (CORS, address filters) still have its quick routes run on the I/O thread. Called on the
  // I/O thread for every request, so it must be quick itself and safe from many threads. Not
  // set: every request is blocking.
  std::function<Work(const Request&)> workOf;
  // Header fields set (replacing any of the same name) on every response the server makes
  // itself rather than a handler: the 400, 413, 431 and 503 refusals, the 500 of a handler
  // that threw, the 200 of "OPTIONS *". A service whose handler layers put fields on every
  // reply (CORS) gives them here, so that its clients see them on these too.
  Headers ownReplyHeaders;
  // Called once, on the serving thread, when accepting fails for good (not after Shutdown):
  // the listener is closed by then, so the port may be bound again. The connections already
  // taken wind down as under Shutdown (idle ones closed at once, busy ones after their
  // response) and Serve returns the error once they have ended, which a long handler can put
  // off. Must not wait.
  std::function<void(const Error&)> onAcceptFailed;
};

class Server {
 public:
  // A handler made by Router::AsHandler runs each request as its route declared; any other
  // handler runs every request as blocking.
  explicit Server(Handler handler, ServerOptions options = {});
  // Stops serving (forcibly, as Shutdown with no grace) if that has not happened, requests
  // Request::stop, and waits for running handlers to return.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket. address is an IP literal ("127.0.0.1", "::1"), a host name,
  // or "" / "0.0.0.0" / "::" for every interface; port 0 picks a free port (see Port()).
  // The port is not shared (no SO_REUSEPORT): binding a port that a live socket listens on
  // fails. Errors read "listen tcp 127.0.0.1:2152: bind: Address already in use". May be
  // retried after a failure; once it succeeded it may not be called again.
  Result<void> Bind(std::string_view address, uint16_t port);
  // The bound port (0 before Bind).
  uint16_t Port() const;
  // The bound address and port, "127.0.0.1:41234" or "[::]:8080".
  std::string Address() const;
  bool Tls() const;

  // Serves on the caller's thread until Shutdown; returns success after a shutdown, or the
  // error that ended accepting connections (see onAcceptFailed). Fails at once when not bound
  // or already served.
  Result<void> Serve();
  // Serves on a background thread; Wait() gives that run's result.
  Result<void> Start();
  // Waits for serving started by Start() to end and returns its result.
  Result<void> Wait();

  // Graceful stop: closes the listener, ends idle connections (kept alive or not yet sent a
  // request), lets requests in progress finish (their responses carry "Connection: close"),
  // ends each connection lingering at its close once its client has acknowledged every byte,
  // and after `timeout` closes what is left and requests Request::stop. Returns once serving
  // has ended, without waiting for handlers still running past the limit; an error says how
  // many connections had to be closed. A second call, later or while the first is still
  // in progress, waits until serving has ended and returns success.
  Result<void> Shutdown(std::chrono::milliseconds timeout);
  // Requests Request::stop of every request in a blocking handler, and of every one that
  // reaches a handler from now on, while their responses are still written: for a server
  // about to shut down, whose handlers' waits should end and whose replies should go out
  // before its Shutdown's limit. Any thread; does not wait.
  void StopHandlers();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::httpserver
