#include "internal/pelorus/server.h"

#include <algorithm>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/httpserver/admission.h"
#include "internal/httpserver/fileserver.h"

namespace orvane::pelorus {

httpserver::ServerOptions ListenerOptions(const Config& config, uint64_t openFileLimit) {
  httpserver::ServerOptions options;
  options.limits.maxBodyBytes = kMaxRequestBody;
  options.timeouts.read = kReadTimeout;
  options.timeouts.write = kWriteTimeout;
  options.timeouts.idle = kIdleTimeout;
  if (UsesTls(config)) {
    options.tlsCertFile = config.tlsCert;
    options.tlsKeyFile = config.tlsKey;
  }
  const auto wanted = static_cast<size_t>(std::max<int64_t>(config.maxConnections, 1));
  options.maxConnections =
      httpserver::ConnectionBound(wanted, openFileLimit, kDescriptorReserve, 2);
  options.maxBlockingHandlers = httpserver::BlockingHandlerBound(options.maxConnections);
  return options;
}

Result<std::unique_ptr<Server>> Server::New(Config config, const base::Clock& clock) {
  auto manager = ManifestManager::New(config.releasesDir, config.privateKeyPath, clock);
  if (!manager) return Wrap("failed to initialize manifest manager", manager.error());
  std::unique_ptr<Server> server(
      new Server(std::move(config), std::shared_ptr<ManifestManager>(std::move(*manager)), clock));
  return server;
}

Server::Server(Config config, std::shared_ptr<ManifestManager> manager, const base::Clock& clock)
    : config_(std::move(config)),
      manager_(manager),
      api_(std::move(manager), ApiOptions{.adminToken = config_.adminToken, .clock = &clock}) {
  // The Api keeps only a digest of the token.
  std::fill(config_.adminToken.begin(), config_.adminToken.end(), '\0');
  config_.adminToken.clear();
  SetupRoutes();
  http_ = std::make_unique<httpserver::Server>(router_.AsHandler(),
                                               ListenerOptions(config_, base::OpenFileLimit()));
}

void Server::SetupRoutes() {
  const Api* api = &api_;
  // Answered from memory: on the I/O threads. The manifest store hands out its manifest
  // without waiting for a reload or rollout change that writes the file.
  router_.Handle(
      "/health", [api](const Request& r) { return api->HandleHealth(r); },
      httpserver::Work::kQuick);
  router_.Handle(
      "/manifest", [api](const Request& r) { return api->HandleManifest(r); },
      httpserver::Work::kQuick);
  // The release files: logged, with CORS headers, and never a path outside the folder
  // (the file server refuses ".." and anything whose real location lies outside).
  router_.HandlePrefix("/releases/",
                       LogMiddleware(CorsMiddleware(AnyMethodAsGet(httpserver::StripPrefix(
                           "/releases/", httpserver::FileServer(manager_->ReleasesDir()))))));
  router_.Handle("/admin/rollout", api->RequireAdmin([api](const Request& r) {
    return api->HandleRolloutUpdate(r);
  }));
  router_.Handle("/admin/reload", api->RequireAdmin([api](const Request& r) {
    return api->HandleReloadManifest(r);
  }));
}

Result<void> Server::Listen() {
  if (config_.port < 0 || config_.port > 65535) {
    return Fail(base::Sprintf("listen tcp: address %d: invalid port", config_.port));
  }
  return http_->Bind("", static_cast<uint16_t>(config_.port));
}

Result<void> Server::Serve() { return http_->Serve(); }

Result<void> Server::Shutdown(std::chrono::milliseconds limit) { return http_->Shutdown(limit); }

}  // namespace orvane::pelorus
