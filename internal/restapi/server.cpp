#include "internal/restapi/server.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/config/config.h"
#include "internal/httpserver/admission.h"
#include "internal/httpserver/server.h"
#include "internal/restapi/reply.h"
#include "internal/restapi/routes.h"
#include "internal/restapi/signing.h"

namespace orvane::restapi {
namespace {

// A list as the log lines show it: "[a b]", the items as they are, one blank between them.
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out + "]";
}

}  // namespace

bool ReadyChannel::Offer(Result<void> value) {
  {
    std::lock_guard lock(mu_);
    if (values_.size() >= capacity_) return false;
    values_.push_back(std::move(value));
  }
  cv_.notify_one();
  return true;
}

std::optional<Result<void>> ReadyChannel::Receive(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [&] { return !values_.empty(); })) return std::nullopt;
  Result<void> v = std::move(values_.front());
  values_.pop_front();
  return v;
}

size_t ReadyChannel::Size() const {
  std::lock_guard lock(mu_);
  return values_.size();
}

size_t ConnectionBound(const ServiceLimits& limits, uint64_t openFileLimit) {
  return httpserver::ConnectionBound(limits.maxConnections, openFileLimit,
                                     limits.descriptorReserve);
}

Result<void> Server::Start(const std::function<void(const Result<void>&)>& onBound) {
  uint64_t thisRun = 0;
  {
    std::lock_guard lock(mu);
    if (running || starting) return {};
    starting = true;
    thisRun = ++run_;
  }
  // Every way out: stopped again, so that a later Start can try.
  struct Stopped {
    Server& s;
    uint64_t run;
    ~Stopped() { s.EndRun(run); }
  } stopped{*this, thisRun};
  auto offer = [this, &onBound](const Result<void>& r) {
    if (ReadyCh) ReadyCh->Offer(r);
    if (onBound) onBound(r);
  };

  SigningFlows flows = env.signingFlows ? env.signingFlows(env) : MakeSigningFlows(env);
  auto routes = std::make_shared<const RouteTable>(BuildRoutes(
      env, flows, [this](const httpserver::Request& r) { return handleShowWindow(r); }));
  std::vector<std::string> allowed;
  if (auto cfg = config::LoadConfig(); cfg && cfg->AllowedRemoteIPs) {
    allowed = *cfg->AllowedRemoteIPs;
  }
  const std::string host = allowed.empty() ? "127.0.0.1" : "0.0.0.0";
  const std::string address = base::Sprintf("%s:%d", host, port);
  const std::string allowedText = ListText(allowed);
  httpserver::Handler chain = CorsLayer(ipFilterMiddleware(
      std::move(allowed), [routes](const httpserver::Request& r) { return routes->Serve(r); }));

  httpserver::ServerOptions options;
  options.timeouts.read = env.limits.headTimeout;
  options.timeouts.idle = env.limits.idleTimeout;
  options.timeouts.write = env.limits.writeTimeout;
  options.limits.maxHeaderBytes = env.limits.maxHeadBytes;
  options.limits.maxBodyBytes = env.limits.maxBodyBytes;
  options.maxConnections = ConnectionBound(env.limits, base::OpenFileLimit());
  options.maxBlockingHandlers = BlockingHandlerBound(options.maxConnections);
  // The refusals and failures that the HTTP layer answers itself carry the CORS headers too,
  // so that a page sees their status rather than an opaque network error.
  SetCorsHeaders(options.ownReplyHeaders);
  // Preflights, the probe and refusals are answered on the I/O thread; scans, tokens and the
  // GUI on threads of their own.
  options.workOf = [routes](const httpserver::Request& r) {
    return r.method == "OPTIONS" ? httpserver::Work::kQuick : routes->WorkFor(r);
  };
  // A listener that fails for good ends serving at once: the service is stopped and may be
  // started again while the requests under way are still answered.
  options.onAcceptFailed = [this, thisRun](const Error&) { EndRun(thisRun); };
  auto server = std::make_shared<httpserver::Server>(std::move(chain), std::move(options));

  Result<void> bound = port < 0 || port > 65535
                           ? Fail(base::Sprintf("listen tcp: address %d: invalid port", port))
                           : server->Bind(host, static_cast<uint16_t>(port));
  if (!bound) {
    LogLine("REST API: TCP bind failed on %s: %v", address, bound.error());
    offer(bound);
    return bound;
  }
  {
    std::lock_guard lock(mu);
    http_ = server;  // from here Close reaches it, and BoundPort tells the port
  }
  LogLine("REST API: Listening on http://%s (allowed remote IPs: %v)", address, allowedText);
  offer({});
  {
    std::lock_guard lock(mu);
    running = true;
    starting = false;
  }
  return server->Serve();
}

void Server::EndRun(uint64_t run) {
  std::lock_guard lock(mu);
  if (run != run_) return;
  running = false;
  starting = false;
  http_.reset();
}

bool Server::IsRunning() const {
  std::lock_guard lock(mu);
  return running;
}

int Server::BoundPort() const {
  std::lock_guard lock(mu);
  return http_ ? http_->Port() : 0;
}

void Server::Close() {
  std::shared_ptr<httpserver::Server> server;
  {
    std::lock_guard lock(mu);
    server = http_;
  }
  if (!server) return;
  server->StopHandlers();
  (void)server->Shutdown(std::chrono::seconds(1));
}

void Server::StoreWindow(std::shared_ptr<const void> object, WindowShower* shower) {
  std::lock_guard lock(guiMu_);
  appGUI = Window{std::move(object), shower};
}

httpserver::Response Server::handleShowWindow(const httpserver::Request& request) const {
  if (!IsGet(request)) return MethodNotAllowed();
  Window gui;
  {
    std::lock_guard lock(guiMu_);
    gui = appGUI;
  }
  if (!gui.object) {
    LogLine("show-window called but GUI is nil");
    return Text(500, "GUI not initialized");
  }
  if (gui.shower == nullptr) {
    LogLine("show-window: GUI does not implement WindowShower interface");
    return Text(500, "GUI does not support ShowWindowSafely");
  }
  LogLine("show-window: Calling ShowWindowSafely()");
  gui.shower->ShowWindowSafely();  // gui.object keeps it alive meanwhile
  return Text(200, "OK");
}

}  // namespace orvane::restapi
