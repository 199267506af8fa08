#include "internal/httpserver/server.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/openssl.h"
#include "internal/httpserver/admission.h"
#include "internal/httpserver/handler_pool.h"
#include "internal/httpserver/session.h"

namespace orvane::httpserver {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;
using detail::AddressText;
using detail::Core;
using detail::HostPort;
using detail::IoLane;
using detail::Session;
using std::chrono::milliseconds;

bool TransientAcceptError(const ErrorCode& ec) {
  return ec == net::error::connection_aborted || ec == net::error::no_descriptors ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == net::error::interrupted || ec == net::error::try_again || ec.value() == ENFILE ||
         ec.value() == EPROTO || ec.value() == EPERM;
}

unsigned IoThreadCount(unsigned wanted) {
  if (wanted > 0) return wanted;
  return std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
}

// The server whose I/O thread this is, if any (Shutdown there would wait for itself).
thread_local const void* tIoThreadOf = nullptr;
// The server whose serving thread this is, if any: the one in Serve or Start's background
// thread, where onAcceptFailed runs (Shutdown and Wait there would wait for themselves).
thread_local const void* tServingThreadOf = nullptr;

}  // namespace

struct Server::Impl {
  enum class State { kNew, kBound, kServing, kDone };

  Impl(Handler h, ServerOptions o)
      : options(std::move(o)),
        pool({.maxThreads = options.maxBlockingHandlers}),
        core(std::make_shared<Core>(std::move(h), options, pool, [this] { ResumeAccept(); })) {
    for (unsigned i = IoThreadCount(options.ioThreads); i > 0; --i) {
      lanes.push_back(std::make_unique<IoLane>());
      guards.push_back(net::make_work_guard(lanes.back()->ctx));
    }
    acceptGuard.emplace(acceptContext.get_executor());
  }

  ServerOptions options;
  HandlerPool pool;
  std::shared_ptr<Core> core;
  // Declared before the I/O contexts: connections that a context still holds when it is
  // destroyed refer to it.
  std::optional<ssl::context> sslContext;
  // The accepting context, run by the serving thread, and one context per I/O thread. The
  // acceptor has a context of its own so that accepting and Shutdown go on while an I/O
  // thread is busy in a quick handler.
  net::io_context acceptContext{1};
  std::vector<std::unique_ptr<IoLane>> lanes;
  // Keep the I/O threads running while they carry no connection, until serving ends.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  // Keeps the accepting context running until accepting ends, also when no accept is pending
  // (a callback threw before it could start the next one).
  std::optional<net::executor_work_guard<net::io_context::executor_type>> acceptGuard;
  tcp::acceptor acceptor{acceptContext};
  net::steady_timer retryTimer{acceptContext};
  net::steady_timer graceTimer{acceptContext};
  milliseconds retryDelay{0};        // accept thread
  bool acceptPending = false;        // accept thread
  size_t usable = 0;                 // I/O contexts with a running thread (accept thread)
  size_t nextIo = 0;                 // accept thread
  std::optional<Error> acceptError;  // accept thread, read after it has ended

  mutable std::mutex stateMu;
  std::condition_variable stateCv;
  State state = State::kNew;
  bool shutdownRequested = false;
  Result<void> serveResult;
  std::thread background;
  uint16_t port = 0;
  std::string address;

  Result<void> LoadTls() {
    try {
      ssl::context ctx(ssl::context::tls_server);
      ErrorCode ec;
      ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                          ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                          ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                      ec);
      ctx.use_certificate_chain_file(options.tlsCertFile, ec);
      if (ec) {
        return std::unexpected(base::OpenSslError(
            base::Sprintf("load TLS certificate %s", options.tlsCertFile), ec.message()));
      }
      ctx.use_private_key_file(options.tlsKeyFile, ssl::context::pem, ec);
      if (ec) {
        return std::unexpected(
            base::OpenSslError(base::Sprintf("load TLS key %s", options.tlsKeyFile), ec.message()));
      }
      if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
        return std::unexpected(base::OpenSslError(base::Sprintf(
            "TLS key %s does not match certificate %s", options.tlsKeyFile, options.tlsCertFile)));
      }
      sslContext.emplace(std::move(ctx));
      return {};
    } catch (const std::exception& e) {
      base::DrainOpenSslErrors();
      return Fail(base::Sprintf("TLS setup: %s", std::string_view(e.what())));
    }
  }

  // Accept thread. Connections go to the I/O contexts in turn.
  void DoAccept() {
    IoLane& target = *lanes[nextIo++ % usable];
    acceptor.async_accept(target.ctx, [this, &target](ErrorCode ec, tcp::socket socket) {
      acceptPending = false;
      OnAccept(ec, std::move(socket), target);
    });
    acceptPending = true;
  }

  // Accept thread: accepts again after a pause, 5 ms doubling to 1 s while the trouble
  // lasts; returns the pause.
  milliseconds AcceptLater() {
    retryDelay =
        retryDelay.count() == 0 ? milliseconds(5) : std::min(retryDelay * 2, milliseconds(1000));
    retryTimer.expires_after(retryDelay);
    retryTimer.async_wait([this](ErrorCode tec) {
      if (!tec && acceptor.is_open() && !acceptPending) DoAccept();
    });
    return retryDelay;
  }

  void OnAccept(ErrorCode ec, tcp::socket socket, IoLane& target) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      if (TransientAcceptError(ec)) {  // out of descriptors and the like
        milliseconds delay = AcceptLater();
        base::LogWarn("http: accept error; retrying",
                      {{"error", ec.message()}, {"delay", base::FormatDuration(delay)}});
        return;
      }
      // The connections already taken are still served.
      EndAccepting(Error(base::Sprintf("accept on %s: %s", address, ec.message())));
      return;
    }
    retryDelay = milliseconds(0);
    std::shared_ptr<Session> session = MakeSession(std::move(socket), target);
    if (session) target.Post([session] { session->Run(); });
    // The next accept, unless the bound on connections is reached with every connection's
    // handler running: then the connection that ends first, or first may be closed for room,
    // resumes accepting. Asked after registering, so that this connection counts.
    auto after = core->admission.MakeRoom(session ? std::optional(session->Id()) : std::nullopt);
    if (!after.acceptMore) {
      // A connection spared only because it is new goes back to the rule when its time is
      // up: the next client is then taken, and may close it if it is still silent.
      if (after.retryAt) {
        graceTimer.expires_at(*after.retryAt);
        graceTimer.async_wait([this](ErrorCode tec) {
          if (!tec) core->admission.ResumeAccept();
        });
      }
      return;
    }
    DoAccept();
  }

  // Accept thread: the session of an accepted socket, registered; nullptr while shutting down
  // or when the peer is already gone (the socket then closes here).
  std::shared_ptr<Session> MakeSession(tcp::socket socket, IoLane& target) {
    if (core->shuttingDown) return nullptr;
    ErrorCode rec;
    tcp::endpoint remote = socket.remote_endpoint(rec);
    if (rec) return nullptr;
    ErrorCode ignored;
    socket.set_option(tcp::socket::keep_alive(true), ignored);
    // A response is written in one piece; no reason to wait for the peer's ACK of the last.
    socket.set_option(tcp::no_delay(true), ignored);
    return detail::MakeSession(core, target, std::move(socket), sslContext ? &*sslContext : nullptr,
                               AddressText(remote.address()), remote.port());
  }

  // Any thread (under the admission's lock: only posts): accepting goes on after a pause at
  // the bound on connections.
  void ResumeAccept() {
    net::post(acceptContext, [this] {
      if (acceptor.is_open() && !acceptPending && !core->shuttingDown) DoAccept();
    });
  }

  // Accept thread: the I/O threads end once their connections have; one whose connections
  // have all ended already need not wait for its next tick to see it.
  void ReleaseIo() {
    for (auto& g : guards) g.reset();
    for (auto& lane : lanes) {
      lane->Post([l = lane.get()] { l->deadlines.PruneSoon(); });
    }
  }

  // Accept thread: accepting ends for good. From here on the session list only shrinks.
  void CloseAccepting() {
    ErrorCode ignored;
    acceptor.close(ignored);
    retryTimer.cancel();
    graceTimer.cancel();
    ReleaseIo();
    acceptGuard.reset();
    core->admission.CloseAccepting();
  }

  // Accept thread: accepting failed for good. The connections already taken are wound down as
  // Shutdown does, without its limit: idle ones are closed now, busy ones once their response
  // is written, and serving ends with the error when the last has ended. onAcceptFailed hears
  // of it at once, so that its owner need not wait for long handlers to learn it.
  void EndAccepting(Error error) {
    const bool first = !acceptError;
    if (first) acceptError = std::move(error);
    core->shuttingDown = true;
    CloseAccepting();
    EndIdleSessions();
    if (first && core->onAcceptFailed) core->onAcceptFailed(*acceptError);
  }

  // Runs step until it returns. What a callback throws (out of memory making a connection or
  // building a response, a parser's allocation) is logged as msg and goes no further; then
  // repair runs, to take up what the callback left undone, and step runs again. A connection
  // whose callback threw loses its pending work, and so ends; the others go on.
  template <class Step, class Repair>
  void RunLogged(std::string_view msg, Step step, Repair repair) {
    while (true) {
      std::string what;
      try {
        step();
        return;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "unknown exception";
      }
      try {
        base::LogError(msg, {{"address", address}, {"error", what}});
      } catch (...) {
      }
      repair();
    }
  }

  // Runs the accepting context until accepting has ended; accepting goes on after a callback
  // threw.
  void RunAccept() {
    RunLogged(
        "http: accept callback threw", [&] { acceptContext.run(); },
        [&] {
          try {
            if (!acceptPending && acceptor.is_open() && !core->shuttingDown) AcceptLater();
          } catch (const std::exception& e) {  // cannot even try again
            EndAccepting(
                Error(base::Sprintf("http server on %s: %s", address, std::string_view(e.what()))));
          }
        });
  }

  // The connections not yet ended; every one the admission knows is a session.
  std::vector<std::shared_ptr<Session>> LiveSessions() {
    std::vector<std::shared_ptr<Session>> live;
    for (auto& c : core->admission.Connections()) {
      live.push_back(std::static_pointer_cast<Session>(std::move(c)));
    }
    return live;
  }

  // Any thread, once accepting has ended (the list is final): ends the idle connections;
  // busy ones end after their response because shuttingDown is set.
  void EndIdleSessions() {
    for (auto& s : LiveSessions()) {
      s->Lane().Post([s] { s->CloseIfIdle(); });
    }
  }

  // Any thread, once accepting has ended: closes every connection on its own thread, and
  // stops the handlers and the I/O threads. Responses not yet written are dropped from now
  // on (Core::dropping), whether they reach their I/O thread before the closing or after.
  void ForceCloseAll() {
    core->dropping = true;
    for (auto& s : LiveSessions()) {
      s->Lane().Post([s] { s->ForceClose(); });
    }
    core->stop.request_stop();
    for (auto& lane : lanes) {
      lane->Post([c = &lane->ctx] { c->stop(); });
    }
  }

  void RunIo(IoLane& lane) {
    tIoThreadOf = this;
    // What the handlers on this thread log (the update server's line for every manifest
    // request) is written in batches: the lane's tick writes them out, and the batch's end
    // whatever is left when the thread ends, after its last connection.
    base::LogBatch batch([&lane] { lane.deadlines.LinePending(); });
    RunLogged(
        "http: I/O callback threw", [&] { lane.ctx.run(); }, [] {});
    {
      std::lock_guard lock(lane.mu);
      lane.stopped = true;
    }
    // What was posted after run() returned and before the lane refused new work: blocking
    // handlers' responses (their connections are closed, so running them now tells each
    // sender through onWriteError, rather than when the server is destroyed) and closings.
    lane.ctx.restart();
    RunLogged(
        "http: I/O callback threw", [&] { lane.ctx.poll(); }, [] {});
    tIoThreadOf = nullptr;
  }

  // Joins the background thread, if there is one. Never called on it: Shutdown and Wait
  // refuse to run there, and the server is never destroyed from its own callbacks.
  void JoinBackground() {
    std::thread t;
    {
      std::lock_guard lock(stateMu);
      if (!background.joinable()) return;
      t = std::move(background);
    }
    t.join();
  }

  // The serving thread: starts the I/O threads, accepts until shutdown, then waits for the
  // I/O threads to end.
  Result<void> RunLoop() {
    tServingThreadOf = this;
    std::vector<std::thread> threads;
    std::optional<Error> startError;
    for (auto& lane : lanes) {
      try {
        threads.emplace_back([this, l = lane.get()] { RunIo(*l); });
      } catch (const std::exception& e) {
        startError = Error(
            base::Sprintf("http server: cannot start I/O thread: %s", std::string_view(e.what())));
        break;
      }
    }
    usable = threads.size();
    for (size_t i = usable; i < guards.size(); ++i) guards[i].reset();
    if (usable == 0) {
      EndAccepting(*startError);
    } else {
      try {
        DoAccept();
      } catch (const std::exception& e) {
        EndAccepting(
            Error(base::Sprintf("http server on %s: %s", address, std::string_view(e.what()))));
      }
      RunAccept();
      for (auto& t : threads) t.join();
    }
    Result<void> result;
    if (acceptError) result = std::unexpected(*acceptError);
    {
      std::lock_guard lock(stateMu);
      state = State::kDone;
      serveResult = result;
    }
    stateCv.notify_all();
    tServingThreadOf = nullptr;
    return result;
  }
};

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() {
  Impl& d = *impl_;
  // No grace: handlers are asked to return at once, and what they answer is dropped (each
  // sender hears of it through onWriteError). Requested before Shutdown counts what is left,
  // so that a handler that starts meanwhile is stopped too.
  d.core->dropping = true;
  d.core->stop.request_stop();
  (void)Shutdown(milliseconds(0));
  d.JoinBackground();
  // Blocking handlers still running hand their responses to the stopped I/O contexts; wait
  // for them before the contexts go.
  d.pool.Join();
}

Result<void> Server::Bind(std::string_view address, uint16_t port) {
  Impl& d = *impl_;
  std::lock_guard lock(d.stateMu);
  std::string where = HostPort(address, port);
  if (d.state != Impl::State::kNew) return Fail("listen tcp " + where + ": server already bound");
  if (!d.sslContext && !d.options.tlsCertFile.empty() && !d.options.tlsKeyFile.empty()) {
    if (auto r = d.LoadTls(); !r) return r;
  }
  auto fail = [&](std::string_view step, const ErrorCode& ec) -> Result<void> {
    ErrorCode ignored;
    d.acceptor.close(ignored);
    return Fail(base::Sprintf("listen tcp %s: %s: %s", where, step, ec.message()));
  };

  ErrorCode ec;
  tcp::endpoint endpoint;
  bool anyAddress = address.empty() || address == "::";
  if (address.empty()) {
    endpoint = tcp::endpoint(net::ip::address_v6::any(), port);
  } else {
    auto ip = net::ip::make_address(std::string(address), ec);
    if (!ec) {
      endpoint = tcp::endpoint(ip, port);
    } else {
      tcp::resolver resolver(d.acceptContext);
      auto results = resolver.resolve(std::string(address), std::to_string(port), ec);
      if (ec || results.empty()) {
        return Fail(base::Sprintf("listen tcp %s: lookup %s: %s", where, address,
                                  ec ? ec.message() : std::string("no addresses")));
      }
      endpoint = results.begin()->endpoint();
    }
  }
  d.acceptor.open(endpoint.protocol(), ec);
  if (ec && address.empty()) {  // no IPv6 on this machine: every IPv4 interface
    endpoint = tcp::endpoint(net::ip::address_v4::any(), port);
    anyAddress = false;
    d.acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  // SO_REUSEADDR lets a restarted server take a port whose old connections linger in
  // TIME_WAIT; on Linux it does not let two sockets listen on one port (that would take
  // SO_REUSEPORT, which is never set).
  d.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  if (anyAddress && endpoint.protocol() == tcp::v6()) {
    d.acceptor.set_option(net::ip::v6_only(false), ec);  // dual-stack, as ":port" means
    ec = {};
  }
  d.acceptor.bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  d.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  auto local = d.acceptor.local_endpoint(ec);
  if (ec) return fail("getsockname", ec);
  d.port = local.port();
  d.address = HostPort(AddressText(local.address()), d.port);
  d.state = Impl::State::kBound;
  return {};
}

uint16_t Server::Port() const {
  std::lock_guard lock(impl_->stateMu);
  return impl_->port;
}

std::string Server::Address() const {
  std::lock_guard lock(impl_->stateMu);
  return impl_->address;
}

bool Server::Tls() const {
  std::lock_guard lock(impl_->stateMu);
  return impl_->sslContext.has_value();
}

Result<void> Server::Serve() {
  Impl& d = *impl_;
  {
    std::lock_guard lock(d.stateMu);
    if (d.state == Impl::State::kNew) return Fail("http server: not bound");
    if (d.state == Impl::State::kDone && d.shutdownRequested) return {};
    if (d.state != Impl::State::kBound) return Fail("http server: already serving");
    d.state = Impl::State::kServing;
  }
  return d.RunLoop();
}

Result<void> Server::Start() {
  Impl& d = *impl_;
  std::lock_guard lock(d.stateMu);
  if (d.state == Impl::State::kNew) return Fail("http server: not bound");
  if (d.state != Impl::State::kBound) return Fail("http server: already serving");
  d.state = Impl::State::kServing;
  try {
    d.background = std::thread([&d] { (void)d.RunLoop(); });
  } catch (const std::exception& e) {
    d.state = Impl::State::kBound;
    return Fail(base::Sprintf("http server: cannot start thread: %s", std::string_view(e.what())));
  }
  return {};
}

Result<void> Server::Wait() {
  Impl& d = *impl_;
  if (tServingThreadOf == &d) {
    return Fail("http server wait: called on the server's serving thread");
  }
  std::unique_lock lock(d.stateMu);
  if (!d.background.joinable() && d.state != Impl::State::kDone) {
    return Fail("http server: not started");
  }
  d.stateCv.wait(lock, [&] { return d.state == Impl::State::kDone; });
  lock.unlock();
  d.JoinBackground();
  lock.lock();
  return d.serveResult;
}

void Server::StopHandlers() { impl_->core->stop.request_stop(); }

Result<void> Server::Shutdown(milliseconds timeout) {
  Impl& d = *impl_;
  if (tIoThreadOf == &d) {
    // It would wait for the very thread it runs on.
    return Fail("http server shutdown: called on one of the server's I/O threads");
  }
  if (tServingThreadOf == &d) {
    return Fail("http server shutdown: called on the server's serving thread");
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  {
    std::unique_lock lock(d.stateMu);
    if (d.state == Impl::State::kNew || d.state == Impl::State::kBound) {
      ErrorCode ec;
      d.acceptor.close(ec);
      d.shutdownRequested = true;
      d.state = Impl::State::kDone;
      d.stateCv.notify_all();
      return {};
    }
    if (d.shutdownRequested || d.state == Impl::State::kDone) {
      d.shutdownRequested = true;
      d.stateCv.wait(lock, [&] { return d.state == Impl::State::kDone; });
      return {};
    }
    d.shutdownRequested = true;
  }
  Core& core = *d.core;
  // Responses built from here on carry "Connection: close"; connections accepted meanwhile
  // are closed at once.
  core.shuttingDown = true;
  net::post(d.acceptContext, [&d] { d.CloseAccepting(); });
  // Quick: the accept thread runs nothing that waits. From then on no connection is added,
  // so what is counted below is all there is.
  core.admission.WaitAcceptClosed();
  d.EndIdleSessions();
  const size_t forced = core.admission.WaitEnded(deadline);
  if (forced > 0) d.ForceCloseAll();

  {
    std::unique_lock lock(d.stateMu);
    d.stateCv.wait(lock, [&] { return d.state == Impl::State::kDone; });
  }
  d.JoinBackground();
  if (forced > 0) {
    return Fail(base::Sprintf("http server shutdown: %d connections still open after %s; closed",
                              forced, base::FormatDuration(timeout)));
  }
  return {};
}

}  // namespace orvane::httpserver
