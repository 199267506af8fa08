#pragma once
// An HTTP/1.1 server (optionally over TLS) that carries Requests to a Handler.
//
// The caller binds first (Bind), so that a port in use or an address that is not available
// is reported before anything is served, then serves on its own thread (Serve) or on a
// background thread (Start). Connection I/O runs on one internal I/O thread; every request's
// handler runs on a thread of its own, so a slow handler never holds up other connections.
// Connections are kept alive between requests unless the client or the handler says
// otherwise ("Connection: close").
//
// Every method reaches the handler as received (lower-case and unknown methods included);
// "OPTIONS *" is answered 200 by the server itself. Malformed requests are answered 400,
// oversized headers 431 and oversized bodies 413, and the connection is closed.
//
// Thread-safety: Bind, Serve/Start and Shutdown may be called from different threads, but
// each at most once at a time. Do not call Shutdown from inside a handler: it waits for that
// very request.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/httpserver/http.h"

namespace orvane::httpserver {

// Limits on what a client may send; requests over them are refused before the handler.
struct Limits {
  uint64_t maxHeaderBytes = 64 * 1024;       // request line and header fields
  uint64_t maxBodyBytes = 32 * 1024 * 1024;  // request body (after de-chunking)
};

// Deadlines on a connection; zero means none.
struct Timeouts {
  // Reading one request, from its first byte to the end of its body.
  std::chrono::milliseconds read{0};
  // Writing one response.
  std::chrono::milliseconds write{0};
  // Waiting for the first byte of the next request on a connection (the first request
  // included). When zero, `read` stands in for it.
  std::chrono::milliseconds idle{0};
  // The TLS handshake of a new connection.
  std::chrono::milliseconds tlsHandshake{10'000};
};

struct ServerOptions {
  Limits limits;
  Timeouts timeouts;
  // TLS when both are non-empty: a PEM certificate (chain) file and a PEM private-key file,
  // loaded by Bind.
  std::string tlsCertFile;
  std::string tlsKeyFile;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Stops serving (forcibly, as Shutdown with no grace) if that has not happened, and waits
  // for running handlers to return.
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
  // error that ended accepting connections. Fails at once when not bound or already served.
  Result<void> Serve();
  // Serves on a background thread; Wait() gives that run's result.
  Result<void> Start();
  // Waits for serving started by Start() to end and returns its result.
  Result<void> Wait();

  // Graceful stop: closes the listener, ends idle connections (kept alive or not yet sent a
  // request), lets requests in progress finish (their responses carry "Connection: close"),
  // and after `timeout` closes what is left. Returns once serving has ended; an error says
  // how many connections had to be closed. Later calls return success at once.
  Result<void> Shutdown(std::chrono::milliseconds timeout);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::httpserver
