#pragma once
// The update server's HTTP handlers, as functions from a request to a response:
//   /health          any method: {"status":"ok","time":"<RFC 3339 local time>"}
//   /manifest        any method: the manifest signed afresh, with no-cache headers
//   /releases/       any method: the release files, behind LogMiddleware and CorsMiddleware
//                    (OPTIONS answered by CorsMiddleware, HEAD without a body, every other
//                    method as GET)
//   /admin/rollout   POST {"percentage":N}, 0..100
//   /admin/reload    POST: re-read manifest.json
// The /admin/ handlers are meant to be wrapped by RequireAdmin.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/format.h"
#include "internal/base/json_read.h"
#include "internal/httpserver/http.h"
#include "internal/pelorus/manifest_manager.h"

namespace orvane::pelorus {

using httpserver::Handler;
using httpserver::Request;
using httpserver::Response;

struct ApiOptions {
  // The administrators' bearer token; when empty every /admin/ request is refused with 403.
  std::string adminToken;
  // The time of /health replies.
  const base::Clock* clock = &base::SystemClock();
  // Limits on the body of /admin/rollout.
  base::JsonLimits rolloutBody{.maxBytes = 4096, .maxDepth = 8};
};

// Thread-safety: the handlers may run on many threads at once; they meet only in the
// manifest store, which locks for itself.
class Api {
 public:
  Api(std::shared_ptr<ManifestManager> manager, ApiOptions options);

  Response HandleHealth(const Request& request) const;
  Response HandleManifest(const Request& request) const;
  Response HandleRolloutUpdate(const Request& request) const;
  Response HandleReloadManifest(const Request& request) const;

  // Admits only requests with "Authorization: Bearer <token>" (the scheme in any case), the
  // token compared in constant time; refused requests never reach the handler, whatever their
  // method: 403 "Forbidden" while no token is configured, else 401 "Unauthorized". The token
  // is never logged.
  Handler RequireAdmin(Handler handler) const;

 private:
  std::shared_ptr<ManifestManager> manager_;
  const base::Clock* clock_;
  base::JsonLimits rolloutBody_;
  std::optional<std::string> tokenDigest_;  // SHA-256 of the admin token, when one is set
};

// The /manifest reply body: the signed manifest as compact JSON and a line feed.
std::string EncodeManifestReply(const manifest::Manifest& signedManifest);

// Logs "<method> <path> <client address> <duration>" after each request.
Handler LogMiddleware(Handler next);
// The release files answer every method: GET and HEAD as they are, any other (POST, PUT,
// BREW, ...) as a GET.
Handler AnyMethodAsGet(Handler next);
// Adds the CORS headers of the release files to every reply and answers OPTIONS itself
// (200, empty body).
Handler CorsMiddleware(Handler next);

namespace detail {
void ServerLogArgs(std::string_view pattern, std::span<const base::FormatArg> args);
}  // namespace detail

// A plain log line of the server ("2006/01/02 15:04:05 text" on standard error), with control
// characters in the values escaped so that no value from a request can forge a line.
template <class... A>
void ServerLog(std::string_view pattern, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    detail::ServerLogArgs(pattern, {});
  } else {
    const base::FormatArg list[] = {base::FormatArg(args)...};
    detail::ServerLogArgs(pattern, list);
  }
}

}  // namespace orvane::pelorus
