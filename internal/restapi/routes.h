#pragma once
// The local signing service's route table and the two layers every request passes.
//
//   CORS layer (outermost): logs "[DEBUG] <method> <path> from <remote>", answers every
//     "OPTIONS" itself (200, empty body) without asking the address filter, and puts its four
//     Access-Control headers on every reply, error replies included.
//   Address filter: admits the machine's own addresses (isLocalIP) and the listed remote ones
//     (each entry trimmed, compared as text); others get 403 "Forbidden" and a warning line.
//     X-Forwarded-For plays no part in it.
//   Route table: exact paths only (a trailing slash, another case, a "." or ".." segment: 404
//     "404 page not found"), every method reaching the handler, which accepts only GET.
//
// No layer writes the query string (it carries PINs and the pushed timestamp credentials);
// every logged value is escaped (reply.h LogLine).
//
// Adding or replacing a route: BuildRoutes lists the 17 routes in their registered order; a
// signing route is one SigningRoute line (required keys, in the order they are tested) whose
// work comes from SigningFlows (signing.h).
//
// Thread-safety: a RouteTable is filled before serving and only read afterwards; the layers
// and handlers are called from many threads at once.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpserver/http.h"
#include "internal/restapi/service.h"

namespace orvane::restapi {

// The exact-path multiplexer.
class RouteTable {
 public:
  struct Route {
    std::string path;
    httpserver::Handler handler;
    // kQuick: answered from memory on the connection's I/O thread (the probe, the settings
    // push); kBlocking: scans, tokens, the GUI, on a thread of its own.
    httpserver::Work work;
  };

  void Add(std::string path, httpserver::Handler handler,
           httpserver::Work work = httpserver::Work::kBlocking);
  // The route's handler, or 404 "404 page not found" (the plain error reply).
  httpserver::Response Serve(const httpserver::Request& request) const;
  // The Work of what Serve runs; the 404 is quick.
  httpserver::Work WorkFor(const httpserver::Request& request) const;
  const std::vector<Route>& Routes() const { return routes_; }

 private:
  const Route* Find(std::string_view path) const;
  std::vector<Route> routes_;
};

// A signing route's handler: the method (rule 1), the required keys in their order (rule 3,
// the first missing one named), then flow. A flow that is not set answers 501 "not in this
// build". The value of pinKey is wiped in the request's raw query and target as soon as the
// query is parsed, and in the decoded query when the handler returns, whatever the way out
// (pin.h). The keys are texts of static storage (literals).
httpserver::Handler SigningRoute(std::vector<std::string_view> requiredKeys,
                                 std::string_view pinKey, FlowHandler flow);

// The 17 routes, in the order the service registers them. showWindow serves /show-window.
RouteTable BuildRoutes(const ServiceEnv& env, const SigningFlows& flows,
                       httpserver::Handler showWindow);

httpserver::Response handleIAmAlive(const httpserver::Request& request);
httpserver::Response handleLogCurrentDYS(const httpserver::Request& request);

// The layers, innermost first in the chain: CorsLayer(ipFilterMiddleware(allowed, routes)).
httpserver::Handler ipFilterMiddleware(std::vector<std::string> allowedRemoteIPs,
                                       httpserver::Handler next);
httpserver::Handler CorsLayer(httpserver::Handler next);
// The CORS layer's four Access-Control fields, set on headers: for the replies that the HTTP
// layer makes itself (httpserver::ServerOptions::ownReplyHeaders).
void SetCorsHeaders(httpserver::Headers& headers);

// Whether host (an address as text) is "127.0.0.1", "::1" or an address of one of the
// machine's network interfaces (compared in canonical text form). False when the interfaces
// cannot be listed.
bool isLocalIP(std::string_view host);
// The client's address for log lines only (never for admission): the X-Forwarded-For text
// before its first comma, trimmed, when the header is non-empty; else the peer's address.
std::string clientIP(const httpserver::Request& request);

}  // namespace orvane::restapi
