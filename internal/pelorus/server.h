#pragma once
// The update server: its settings, its routes and the HTTP listener that carries them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/httpserver/http.h"
#include "internal/httpserver/server.h"
#include "internal/pelorus/api.h"
#include "internal/pelorus/manifest_manager.h"

namespace orvane::pelorus {

// The settings, from the command line (and the admin token from the environment).
struct Config {
  int64_t port = 8080;  // TCP port on every interface
  std::string tlsCert;  // HTTPS when both files are given
  std::string tlsKey;
  std::string releasesDir = "./releases";  // manifest.json and the release files
  std::string privateKeyPath = "./private_key.pem";
  std::string adminToken;  // PELORUS_ADMIN_TOKEN; empty: /admin/ refused
  // Connections served at once (at least 1), lowered to fit the open-file limit
  // (ListenerOptions).
  int64_t maxConnections = 4096;
};

// Deadlines of the listener: a request must arrive within 30 s (a new connection that sends
// nothing is closed then), a reply whose client takes nothing of it for 30 s is ended, and an
// idle kept-alive connection is closed after 120 s.
inline constexpr std::chrono::seconds kReadTimeout{30};
inline constexpr std::chrono::seconds kWriteTimeout{30};
inline constexpr std::chrono::seconds kIdleTimeout{120};
// Request bodies are small JSON objects (/admin/rollout); anything larger is refused.
inline constexpr uint64_t kMaxRequestBody = 64 * 1024;
// Descriptors kept, under the open-file limit, for the rest of the process: the I/O threads'
// event descriptors, the standard streams, the manifest and key files.
inline constexpr uint64_t kDescriptorReserve = 64;

// TLS when both the certificate and the key file are given.
inline bool UsesTls(const Config& config) {
  return !config.tlsCert.empty() && !config.tlsKey.empty();
}

// The listener's options: the deadlines and body limit above, TLS when both files are given, and
// the bound on connections, which faces the internet: config.maxConnections, lowered so that
// every connection fits under openFileLimit (base::OpenFileLimit) with two descriptors (its
// socket and the release file it streams) beside kDescriptorReserve. Past the bound the
// connection that has waited longest for a request makes room; three quarters of the places may
// wait in blocking handlers (the release files, administration), so /manifest and /health
// always have room.
httpserver::ServerOptions ListenerOptions(const Config& config, uint64_t openFileLimit);

class Server {
 public:
  // Builds the manifest store ("failed to initialize manifest manager: %w") and the routes.
  static Result<std::unique_ptr<Server>> New(Config config,
                                             const base::Clock& clock = base::SystemClock());

  // Routes one request (for tests without sockets; the listener uses the same routes).
  Response Handle(const Request& request) const { return router_.Serve(request); }
  bool UsesTls() const { return pelorus::UsesTls(config_); }
  ManifestManager& Manifests() { return *manager_; }

  // Opens the listening socket on every interface at the configured port (and loads the TLS
  // certificate and key when TLS is used).
  Result<void> Listen();
  // Serves until Shutdown; an error when serving ended for another reason.
  Result<void> Serve();
  // Stops listening, closes idle connections and waits for requests in progress up to the
  // limit, then closes what is left (reported as an error).
  Result<void> Shutdown(std::chrono::milliseconds limit);

 private:
  Server(Config config, std::shared_ptr<ManifestManager> manager, const base::Clock& clock);
  void SetupRoutes();

  Config config_;
  httpserver::Router router_;
  std::shared_ptr<ManifestManager> manager_;
  Api api_;
  std::unique_ptr<httpserver::Server> http_;
};

}  // namespace orvane::pelorus
