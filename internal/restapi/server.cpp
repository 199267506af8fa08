#include "internal/restapi/server.h"

#include <string>
#include <utility>
#include <vector>

#include "internal/base/format.h"
#include "internal/config/config.h"
#include "internal/httpserver/server.h"
#include "internal/restapi/reply.h"
#include "internal/restapi/routes.h"
#include "internal/restapi/signing.h"

namespace orvane::restapi {
namespace {

// A list as Go's %v writes it: "[a b]".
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

Result<void> Server::Start() {
  {
    std::lock_guard lock(mu_);
    if (running_ || starting_) return {};
    starting_ = true;
  }
  // Every way out: stopped again, so that a later Start can try.
  struct Stopped {
    Server& s;
    ~Stopped() {
      std::lock_guard lock(s.mu_);
      s.running_ = false;
      s.starting_ = false;
      s.http_.reset();
    }
  } stopped{*this};
  auto offer = [this](const Result<void>& r) {
    if (ReadyCh) ReadyCh->Offer(r);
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
  httpserver::Handler chain = CorsLayer(IpFilter(
      std::move(allowed), [routes](const httpserver::Request& r) { return routes->Serve(r); }));

  httpserver::ServerOptions options;
  options.timeouts.read = env.limits.headTimeout;
  options.timeouts.idle = env.limits.idleTimeout;
  options.timeouts.write = env.limits.writeTimeout;
  options.maxConnections = env.limits.maxConnections;
  // Preflights, the probe and refusals are answered on the I/O thread; scans, tokens and the
  // GUI on threads of their own.
  options.workOf = [routes](const httpserver::Request& r) {
    return r.method == "OPTIONS" ? httpserver::Work::kQuick : routes->WorkFor(r);
  };
  auto http = std::make_shared<httpserver::Server>(std::move(chain), std::move(options));

  Result<void> bound = port < 0 || port > 65535
                           ? Fail(base::Sprintf("listen tcp: address %d: invalid port", port))
                           : http->Bind(host, static_cast<uint16_t>(port));
  if (!bound) {
    LogLine("REST API: TCP bind failed on %s: %v", address, bound.error());
    offer(bound);
    return bound;
  }
  {
    std::lock_guard lock(mu_);
    http_ = http;  // from here Close reaches it, and BoundPort tells the port
  }
  LogLine("REST API: Listening on http://%s (allowed remote IPs: %v)", address, allowedText);
  offer({});
  {
    std::lock_guard lock(mu_);
    running_ = true;
    starting_ = false;
  }
  return http->Serve();
}

bool Server::IsRunning() const {
  std::lock_guard lock(mu_);
  return running_;
}

int Server::BoundPort() const {
  std::lock_guard lock(mu_);
  return http_ ? http_->Port() : 0;
}

void Server::Close() {
  std::shared_ptr<httpserver::Server> http;
  {
    std::lock_guard lock(mu_);
    http = http_;
  }
  if (http) (void)http->Shutdown(std::chrono::seconds(1));
}

void Server::StoreWindow(std::shared_ptr<const void> object, WindowShower* shower) {
  std::lock_guard lock(guiMu_);
  appGUI_ = Window{std::move(object), shower};
}

httpserver::Response Server::handleShowWindow(const httpserver::Request& request) const {
  if (!IsGet(request)) return MethodNotAllowed();
  Window gui;
  {
    std::lock_guard lock(guiMu_);
    gui = appGUI_;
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
