/*
 * Builds the signing service's request path: a table matched on exact path text, the probe and
 * signing-route handlers, and the address filter and CORS layer that wrap the table. A request
 * enters the CORS layer, which answers OPTIONS itself and passes anything else to the address
 * filter. The filter admits loopback, the machine's interface addresses or listed hosts, and
 * RouteTable::Serve then picks the handler by path. SigningRoute wraps each signing flow with the
 * GET check, the required-key check and the wiping of the PIN value. BuildRoutes fills the table
 * once, and it is only searched afterwards.
 */
#include "internal/restapi/routes.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <span>
#include <utility>

#include "internal/base/handle.h"
#include "internal/restapi/certificates.h"
#include "internal/restapi/pin.h"
#include "internal/restapi/reply.h"
#include "internal/restapi/timestamp_settings.h"

namespace orvane::restapi {
namespace {

using httpserver::Handler;
using httpserver::Work;

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Owns the interface list of getifaddrs.
using IfAddrsPtr = base::CHandle<ifaddrs, freeifaddrs>;

}  // namespace

// No duplicate check: Find returns the first route with a path, so a later Add of the same path is
// never reached.
void RouteTable::Add(std::string path, Handler handler, Work work) {
  routes_.push_back({std::move(path), std::move(handler), work});
}

// Linear scan comparing path text byte for byte, with no case folding and no slash or dot-segment
// handling, so "/a/" and "/a" differ. The returned pointer points into routes_ and stays valid
// only while the vector is not changed.
const RouteTable::Route* RouteTable::Find(std::string_view path) const {
  for (const Route& r : routes_) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

httpserver::Response RouteTable::Serve(const httpserver::Request& request) const {
  const Route* r = Find(request.path);
  // An unmatched path gets the plain 404 reply without any handler running.
  return r != nullptr ? r->handler(request) : httpserver::Response::NotFound();
}

Work RouteTable::WorkFor(const httpserver::Request& request) const {
  const Route* r = Find(request.path);
  // Uses the same lookup as Serve, so the Work always belongs to the handler Serve would run; an
  // unmatched path is quick.
  return r != nullptr ? r->work : Work::kQuick;
}

Handler SigningRoute(std::vector<std::string_view> requiredKeys, std::string_view pinKey,
                     FlowHandler flow) {
  // The keys and the flow are moved into the closure. pinKey is kept as a view, so its characters
  // must outlive the handler.
  return [keys = std::move(requiredKeys), pinKey, flow = std::move(flow)](const Request& request) {
    // Parsed before the wipes below, so the decoded query still holds the PIN that the flow needs
    // while the raw text no longer does.
    base::QueryValues query = request.Query();
    // The PIN's bytes in the request are overwritten in place once the query holds them. The
    // server gives each handler a request object of its own, reads nothing of its query after
    // routing, and the sizes stay as they are: nothing another reader relies on changes.
    auto& own = const_cast<Request&>(request);
    WipeRawQueryValues(own.rawQuery, pinKey);
    // The target repeats the query after '?', so its copy is wiped as well, starting just past the
    // '?'. A target without '?' is left alone.
    if (size_t q = own.target.find('?'); q != std::string::npos) {
      WipeRawQueryValues(std::span(own.target).subspan(q + 1), pinKey);
    }
    // The destructor wipes the decoded PIN on every way out, including the early 405, 400 and 501
    // returns and an exception from flow.
    struct WipeOnReturn {
      base::QueryValues& query;
      std::string_view key;
      ~WipeOnReturn() { WipeQueryValues(query, key); }
    } wipe{query, pinKey};
    // Checked after the wipes, so a refused method still clears the PIN. Because it is tested
    // before the keys, a POST with missing keys gets 405, not 400.
    if (!IsGet(request)) return MethodNotAllowed();
    if (auto missing = FirstMissingKey(query, keys)) return MissingKey(*missing);
    // An empty FlowHandler ends the route here with 501 once all keys are present.
    if (!flow) return Text(501, "not in this build");
    return flow(request, query);
  };
}

httpserver::Response handleIAmAlive(const httpserver::Request& request) {
  // The method is compared exactly, so "get" or "HEAD" is refused.
  if (!IsGet(request)) return MethodNotAllowed();
  return Text(200, "OK");
}

// The same reply as the probe; the route does nothing else.
httpserver::Response handleLogCurrentDYS(const httpserver::Request& request) {
  return handleIAmAlive(request);
}

RouteTable BuildRoutes(const ServiceEnv& env, const SigningFlows& flows, Handler showWindow) {
  // The InitiliazeCert closure keeps this view, so the characters it refers to must stay alive as
  // long as the returned table.
  const std::string_view key = env.settingsKey;
  // Copied by value into the two certificate closures, so those routes do not refer to env after
  // BuildRoutes returns.
  const pkcs11::Options tokens = env.tokens;
  RouteTable t;
  // The Add order is the order of Routes(). Only the first three routes are quick; all others use
  // Add's default kBlocking.
  t.Add("/ravix/signer/IAmAlive", handleIAmAlive, Work::kQuick);
  t.Add("/ravix/signer/LogCurrentDYS", handleLogCurrentDYS, Work::kQuick);
  t.Add(
      "/ravix/signer/InitiliazeCert",
      [key](const Request& r) { return handleInitializeCert(r, key); }, Work::kQuick);
  t.Add("/ravix/signer/SignDocument",
        SigningRoute({"documentPath", "pin", "Posturl"}, "pin", flows.SignDocument));
  t.Add("/ravix/signer/SignDocumentP4",
        SigningRoute({"documentPathP4", "pinP4", "PosturlP4"}, "pinP4", flows.SignDocumentP4));
  t.Add("/ravix/signer/BESSinger",
        SigningRoute({"besdocumentPaths", "BESpin", "PosturlBES"}, "BESpin", flows.BESSigner));
  t.Add("/ravix/signer/MultiDocumentSignP4",
        SigningRoute({"mdocumentPathsP4", "mpinP4", "PosturlP4"}, "mpinP4",
                     flows.MultiDocumentSignP4));
  t.Add("/ravix/signer/MultiDocumentSign",
        SigningRoute({"mdocumentPaths", "mpin", "Posturl"}, "mpin", flows.MultiDocumentSign));
  t.Add("/ravix/signer/GetCertificates",
        [tokens](const Request& r) { return handleGetCertificates(r, tokens); });
  t.Add("/ravix/signer/SetCertificateByTC",
        [tokens](const Request& r) { return handleSetCertificateByTC(r, tokens); });
  t.Add("/ravix/signer/SignDocumentPADES",
        SigningRoute({"documentPath", "pin", "Posturl"}, "pin", flows.SignDocumentPADES));
  t.Add("/ravix/signer/SignDocumentPADESESA",
        SigningRoute({"documentPath", "pin", "Posturl"}, "pin", flows.SignDocumentPADESESA));
  t.Add("/ravix/signer/SignDocumentXAdES",
        SigningRoute({"documentPath", "pin", "Posturl"}, "pin", flows.SignDocumentXAdES));
  t.Add("/ravix/signer/SignDocumentByTC",
        SigningRoute({"tc", "pin", "documentPath", "Posturl"}, "pin", flows.SignDocumentByTC));
  t.Add("/ravix/signer/SignDocumentP4ByTC",
        SigningRoute({"tcP4", "pinP4", "documentPathP4", "PosturlP4"}, "pinP4",
                     flows.SignDocumentP4ByTC));
  t.Add("/ravix/signer/SignDocumentESA",
        SigningRoute({"documentPathP4", "pinP4", "PosturlP4"}, "pinP4", flows.SignDocumentESA));
  // Moved in; with the default work it runs on a thread of its own.
  t.Add("/show-window", std::move(showWindow));
  return t;
}

Handler ipFilterMiddleware(std::vector<std::string> allowedRemoteIPs, Handler next) {
  return [allowed = std::move(allowedRemoteIPs), next = std::move(next)](const Request& request) {
    // The server gives the peer's host apart from its port; without one it cannot be judged.
    const std::string& host = request.remoteAddress;
    if (host.empty()) return httpserver::Response::Error(403, "Forbidden");
    // Tested before the list. For any host other than the two loopback literals, this lists the
    // interfaces on each request.
    if (isLocalIP(host)) return next(request);
    for (const std::string& entry : allowed) {
      if (TrimSpace(entry) == host) return next(request);
    }
    LogLine("[WARN] REST API: blocked request from %s", host);
    return httpserver::Response::Error(403, "Forbidden");
  };
}

Handler CorsLayer(Handler next) {
  return [next = std::move(next)](const Request& request) {
    LogLine("[DEBUG] %s %s from %s", request.method, request.path, request.RemoteHostPort());
    httpserver::Response response;
    // A preflight never reaches next: the address filter and routes are skipped, and the reply is
    // a 200 with an empty body.
    if (request.method == "OPTIONS") {
      LogLine("[DEBUG] CORS preflight request handled");
      response.status = 200;
    } else {
      response = next(request);
      LogLine("[DEBUG] %s %s completed", request.method, request.path);
    }
    // Applied after next returns, so 403, 404 and 405 replies carry the CORS headers too.
    SetCorsHeaders(response.headers);
    return response;
  };
}

void SetCorsHeaders(httpserver::Headers& headers) {
  headers.Set("Access-Control-Allow-Origin", "*");
  headers.Set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  headers.Set("Access-Control-Allow-Headers", "Content-Type, Authorization");
  headers.Set("Access-Control-Max-Age", "3600");
}

bool isLocalIP(std::string_view host) {
  // Other 127.x addresses count only if an interface carries them.
  if (host == "127.0.0.1" || host == "::1") return true;
  ifaddrs* list = nullptr;
  // When listing fails, only the two literals above are local.
  if (getifaddrs(&list) != 0) return false;
  // Frees the list on every return, including the early true inside the loop.
  const IfAddrsPtr addrs(list);
  for (const ifaddrs* a = addrs.get(); a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    // INET6_ADDRSTRLEN is large enough for both the IPv4 and IPv6 text forms.
    char text[INET6_ADDRSTRLEN] = {};
    const char* got = nullptr;
    if (a->ifa_addr->sa_family == AF_INET) {
      got = inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                      sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      got = inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr,
                      text, sizeof text);
    }
    // Other address families leave got null and are skipped. The comparison is against inet_ntop's
    // text, so a host written in another form does not match.
    if (got != nullptr && host == got) return true;
  }
  return false;
}

std::string clientIP(const httpserver::Request& request) {
  if (auto xff = request.headers.Get("X-Forwarded-For"); xff && !xff->empty()) {
    std::string_view v = *xff;
    return std::string(TrimSpace(v.substr(0, v.find(','))));
  }
  // With no host, the host-and-port text is returned instead of an empty string.
  return request.remoteAddress.empty() ? request.RemoteHostPort() : request.remoteAddress;
}

}  // namespace orvane::restapi
