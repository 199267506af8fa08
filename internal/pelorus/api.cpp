/*
 * Builds the update server's HTTP handlers and the wrappers around them, each a function from a
 * Request to a Response. Api holds the manifest store, the clock, the rollout body limits and only
 * a SHA-256 digest of the admin token. RequireAdmin checks a request's bearer token against that
 * digest before handing the request on. The JSON replies go through Json, which sets status, type
 * and a closing line feed. AnyMethodAsGet, LogMiddleware and CorsMiddleware each wrap a handler
 * and may change the request on the way in or the response on the way out.
 */
#include "internal/pelorus/api.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <chrono>

#include "internal/base/json_writer.h"
#include "internal/base/log.h"

namespace orvane::pelorus {
namespace {

// Returns the 32 raw digest bytes, not hex, so the result is compared with CRYPTO_memcmp rather
// than printed.
std::string Sha256(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

Response Json(std::string body) {
  Response r;
  r.status = 200;
  r.headers.Set("Content-Type", "application/json");
  r.body = std::move(body);
  r.body += '\n';
  return r;
}

// The token of "Bearer <token>" (RFC 6750 section 2.1; the scheme is case-insensitive, RFC
// 9110 section 11.1), or nullopt.
std::optional<std::string> BearerToken(const Request& request) {
  auto header = request.headers.Get("Authorization");
  if (!header) return std::nullopt;
  std::string_view v = *header;
  constexpr std::string_view kScheme = "bearer";
  // The header must be longer than the scheme and have a space right after it: "Bearer" alone and
  // "Bearertok" give nullopt, while "bearer tok" and "BEARER tok" pass.
  if (v.size() <= kScheme.size() || !base::EqualFoldAscii(v.substr(0, kScheme.size()), kScheme) ||
      v[kScheme.size()] != ' ') {
    return std::nullopt;
  }
  // Leading spaces and trailing spaces or tabs are dropped, so "BEARER   tok " yields "tok";
  // "Bearer " leaves nothing and is refused below.
  v.remove_prefix(kScheme.size());
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string EncodeManifestReply(const manifest::Manifest& signedManifest) {
  std::string body = manifest::EncodeManifest(signedManifest);
  body += '\n';
  return body;
}

Handler AnyMethodAsGet(Handler next) {
  return [next = std::move(next)](const Request& request) {
    // The comparison is case-sensitive, so "get" and "BREW" are both rewritten to GET.
    if (request.method == "GET" || request.method == "HEAD") return next(request);
    // A copy is changed, so the caller's request keeps the method it came with.
    Request asGet = request;
    asGet.method = "GET";
    // RFC 9110 section 13.1.3: If-Modified-Since is ignored for methods other than GET and
    // HEAD, so such a request never gets 304.
    asGet.headers.Remove("If-Modified-Since");
    return next(asGet);
  };
}

namespace detail {
void ServerLogArgs(std::string_view pattern, std::span<const base::FormatArg> args) {
  // kLogValueFormat escapes control characters in the values, so a line feed from a query is
  // logged as a backslash and an n.
  base::LogLine(base::FormatArgs(pattern, args, base::kLogValueFormat));
}
}  // namespace detail

Api::Api(std::shared_ptr<ManifestManager> manager, ApiOptions options)
    : manager_(std::move(manager)), clock_(options.clock), rolloutBody_(options.rolloutBody) {
  // With an empty token tokenDigest_ stays nullopt and RequireAdmin answers every request with
  // 403.
  if (!options.adminToken.empty()) tokenDigest_ = Sha256(options.adminToken);
  // options is a by-value parameter, so this wipes the plaintext token in this copy once it is
  // hashed.
  OPENSSL_cleanse(options.adminToken.data(), options.adminToken.size());
}

Response Api::HandleHealth(const Request&) const {
  base::JsonWriter w;
  // The time comes from clock_, so a fixed clock makes the reply fixed.
  w.BeginObject().Member("status", "ok").Member("time", base::FormatRFC3339(clock_->Now()));
  w.EndObject();
  return Json(w.Take());
}

Response Api::HandleManifest(const Request& request) const {
  // A missing machine_id logs as an empty value; the value is used only in the log line.
  std::string machineId = request.Query().Get("machine_id").value_or("");
  ServerLog("Manifest request from %s, machine_id_hash=%s", request.RemoteHostPort(), machineId);
  // There is no method check, and each call yields a manifest with its own timestamp and nonce, as
  // the tests check.
  auto signedManifest = manager_->GetSignedManifest();
  if (!signedManifest) {
    ServerLog("Error getting manifest: %v", signedManifest.error());
    return Response::Error(500, "Internal server error");
  }
  Response r;
  r.status = 200;
  r.headers.Set("Content-Type", "application/json");
  r.headers.Set("Cache-Control", "no-cache, no-store, must-revalidate");
  r.headers.Set("Pragma", "no-cache");
  r.headers.Set("Expires", "0");
  r.body = EncodeManifestReply(*signedManifest);
  // The status is sent by then; all that is left to do is to say so.
  r.onWriteError = [](const Error& e) { ServerLog("Error encoding manifest: %v", e); };
  return r;
}

Response Api::HandleRolloutUpdate(const Request& request) const {
  // Checked before the body is parsed; the comparison is case-sensitive.
  if (request.method != "POST") return Response::Error(405, "Method not allowed");
  // One JSON value is read; what follows it is not looked at.
  auto body = base::ParseFirstJsonValue(request.body, rolloutBody_);
  // Bodies past rolloutBody_'s byte or depth limits, bad JSON, arrays and null all get this same
  // 400.
  if (!body || !body->is_object()) return Response::Error(400, "Invalid request body");
  int64_t percentage = 0;  // a missing (or null) member counts as 0
  if (!base::ReadInt(*body, "percentage", percentage)) {
    return Response::Error(400, "Invalid request body");  // 50.5, "50", true, ...
  }
  // The range check follows the type check, so 101 gets its own message while 1e2 was already
  // refused as an invalid body.
  if (percentage < 0 || percentage > 100) {
    return Response::Error(400, "Percentage must be between 0 and 100");
  }
  if (auto r = manager_->UpdateRollout(percentage); !r) {
    ServerLog("Error updating rollout: %v", r.error());
    return Response::Error(500, "Failed to update rollout");
  }
  ServerLog("Rollout updated to %d%%", percentage);
  base::JsonWriter w;
  w.BeginObject().MemberInt("percentage", percentage).MemberBool("success", true).EndObject();
  return Json(w.Take());
}

Response Api::HandleReloadManifest(const Request& request) const {
  if (request.method != "POST") return Response::Error(405, "Method not allowed");
  // On failure the cause goes only to the log; the tests show the manifest in service is kept
  // then.
  if (auto r = manager_->Reload(); !r) {
    ServerLog("Error reloading manifest: %v", r.error());
    return Response::Error(500, "Failed to reload manifest");
  }
  ServerLog("Manifest reloaded");
  base::JsonWriter w;
  w.BeginObject().MemberBool("success", true).EndObject();
  return Json(w.Take());
}

Handler Api::RequireAdmin(Handler handler) const {
  // The digest is copied into the closure when the handler is wrapped, so the wrapper keeps no
  // reference to this Api.
  return [digest = tokenDigest_, handler = std::move(handler)](const Request& request) {
    // With no token configured the Authorization header is never read, so every request gets the
    // same 403.
    if (!digest) {
      ServerLog("Refused admin request %s %s from %s: no admin token configured", request.method,
                request.path, request.RemoteHostPort());
      return Response::Error(403, "Forbidden");
    }
    auto token = BearerToken(request);
    // Both sides hashed first: equal lengths, so the comparison time tells nothing.
    if (!token || CRYPTO_memcmp(Sha256(*token).data(), digest->data(), digest->size()) != 0) {
      ServerLog("Refused admin request %s %s from %s: missing or wrong credentials", request.method,
                request.path, request.RemoteHostPort());
      Response r = Response::Error(401, "Unauthorized");
      // The challenge names the scheme; neither this log line nor the one above holds the token.
      r.headers.Set("WWW-Authenticate", "Bearer realm=\"pelorus\"");
      return r;
    }
    // Only an admitted request reaches handler, so a GET with a wrong token gets 401, not the
    // handler's 405.
    return handler(request);
  };
}

Handler LogMiddleware(Handler next) {
  return [next = std::move(next)](const Request& request) {
    // steady_clock times only how long next takes to build the response, whatever the wall clock
    // does meanwhile.
    auto start = std::chrono::steady_clock::now();
    Response r = next(request);
    auto took = std::chrono::steady_clock::now() - start;
    // The line holds the method and the unescaped path as this wrapper received them.
    ServerLog("%s %s %s %v", request.method, request.path, request.RemoteHostPort(),
              base::FormatDuration(took));
    return r;
  };
}

Handler CorsMiddleware(Handler next) {
  return [next = std::move(next)](const Request& request) {
    Response r;
    // OPTIONS gets a default Response with status 200 and an empty body; next is never called.
    if (request.method == "OPTIONS") {
      r.status = 200;
    } else {
      r = next(request);
    }
    // Set after next returns, so error replies such as 404 carry the CORS headers too, and these
    // values replace any next set.
    r.headers.Set("Access-Control-Allow-Origin", "*");
    r.headers.Set("Access-Control-Allow-Methods", "GET, OPTIONS");
    r.headers.Set("Access-Control-Allow-Headers", "Accept, Content-Type");
    return r;
  };
}

}  // namespace orvane::pelorus
