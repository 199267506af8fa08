/*
 * Implements the request and response helpers, path cleaning, the router and prefix stripping.
 * Router::Find is the one lookup behind both Serve and WorkFor, so the Work reported for a request
 * always belongs to what Serve runs for it. Find either returns a route or fills in a redirect
 * location, and never does both. When it does neither, the answer is the plain 404. AsHandler
 * freezes the router's current routes into a shared copy.
 */
#include "internal/httpserver/http.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/markup.h"

namespace orvane::httpserver {

std::string Request::RemoteHostPort() const {
  // An address holding a colon is IPv6 and is bracketed, so its colons are not taken for the port
  // separator: "::1" with 5000 gives "[::1]:5000".
  if (remoteAddress.find(':') != std::string::npos) {
    return "[" + remoteAddress + "]:" + std::to_string(remotePort);
  }
  return remoteAddress + ":" + std::to_string(remotePort);
}

Result<std::string> Response::ReadBody() const {
  if (!file) return body;
  std::string out(file->length, '\0');
  uint64_t done = 0;
  // pread may return fewer bytes than asked, so it loops at offset plus what has been read; EINTR
  // retries, a zero read before length means the file is shorter than the range, and the
  // descriptor's position is never moved.
  while (done < file->length) {
    ssize_t n = ::pread(file->fd.get(), out.data() + done, file->length - done,
                        static_cast<off_t>(file->offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(base::Sprintf("read file body: %s", std::strerror(errno)));
    if (n == 0) return Fail("read file body: file shorter than expected");
    done += static_cast<uint64_t>(n);
  }
  return out;
}

Response Response::Text(int status, std::string body, std::string contentType) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", std::move(contentType));
  r.body = std::move(body);
  return r;
}

Response Response::Error(int status, std::string_view text) {
  Response r = Text(status, std::string(text) + "\n");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  return r;
}

Response Response::NotFound() { return Error(404, "404 page not found"); }

namespace {

// substr clamps to the length of s, so a prefix longer than s compares unequal instead of
// throwing.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string WithQuery(std::string location, const std::string& rawQuery) {
  if (!rawQuery.empty()) location += "?" + rawQuery;
  return location;
}

}  // namespace

Response Response::Redirect(int status, std::string location) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "text/html; charset=utf-8");
  std::string text(base::StatusText(status));
  // The location is escaped for HTML in the body but set raw in the header; it is moved into the
  // header only after the body has used it.
  r.body =
      "<a href=\"" + base::EscapeMarkup(location, base::Markup::kHtml) + "\">" + text + "</a>.\n\n";
  r.headers.Set("Location", std::move(location));
  return r;
}

std::string CleanPath(std::string_view p) {
  // A request path is rooted; a trailing slash is kept, since it names a folder.
  std::string out = base::CleanPath(p.empty() || p.front() != '/' ? "/" + std::string(p) : p);
  // One trailing slash is put back when the input ended in "/", unless the result is the root
  // alone: "/a/b/../" gives "/a/", while "/a/b/.." gives "/a".
  if (out != "/" && !p.empty() && p.back() == '/') out += '/';
  return out;
}

void Router::Handle(std::string path, Handler handler, Work work) {
  exact_.push_back({std::move(path), std::move(handler), work});
}

void Router::HandlePrefix(std::string prefix, Handler handler, Work work) {
  // stable_sort keeps registration order among prefixes of equal length, so of two identical
  // prefixes the first registered wins.
  prefixes_.push_back({std::move(prefix), std::move(handler), work});
  // Longest first, so the first match is the most specific one.
  std::stable_sort(prefixes_.begin(), prefixes_.end(),
                   [](const Route& a, const Route& b) { return a.path.size() > b.path.size(); });
}

void Router::SetNotFound(Handler handler, Work work) {
  // Its empty path is never matched; it is only returned as the fallback.
  notFound_ = Route{"", std::move(handler), work};
}

const Router::Route* Router::Find(const Request& request, std::string& redirect) const {
  const std::string& path = request.path;
  // A path not starting with "/" (say "relative") skips cleaning and matching and goes straight to
  // the not-found route, if there is one.
  if (!HasPrefix(path, "/")) return notFound_ ? &*notFound_ : nullptr;
  std::string clean = CleanPath(path);
  // Any difference from the clean form is answered with a redirect, escaped and with the query
  // kept, so every later step sees only clean paths.
  if (clean != path) {
    redirect = WithQuery(base::PathEscape(clean), request.rawQuery);
    return nullptr;
  }
  for (const Route& r : exact_) {
    if (r.path == path) return &r;
  }
  // Exact routes were tried first, so "/releases" goes to "/releases/" only when no exact route
  // takes it; path is not empty here, since it starts with "/".
  if (path.back() != '/') {
    std::string withSlash = path + "/";
    for (const Route& r : prefixes_) {
      if (r.path == withSlash) {
        redirect = WithQuery(base::PathEscape(withSlash), request.rawQuery);
        return nullptr;
      }
    }
  }
  for (const Route& r : prefixes_) {
    if (HasPrefix(path, r.path)) return &r;
  }
  return notFound_ ? &*notFound_ : nullptr;
}

Response Router::Serve(const Request& request) const {
  std::string redirect;
  const Route* route = Find(request, redirect);
  if (route) return route->handler(request);
  if (!redirect.empty()) return Response::Redirect(301, std::move(redirect));
  return Response::NotFound();
}

Work Router::WorkFor(const Request& request) const {
  std::string redirect;
  const Route* route = Find(request, redirect);
  // A null route covers both the redirect and the plain 404, which the router answers itself and
  // which are quick.
  return route ? route->work : Work::kQuick;
}

Handler Router::AsHandler() const {
  return detail::RoutedHandler{std::make_shared<const Router>(*this)};
}

Handler StripPrefix(std::string prefix, Handler handler) {
  return [prefix = std::move(prefix), handler = std::move(handler)](const Request& r) {
    // Paths without the prefix get the 404 here, and the inner handler is not called.
    if (!HasPrefix(r.path, prefix)) return Response::NotFound();
    Request inner = r;
    inner.path = r.path.substr(prefix.size());
    if (inner.path.empty() || inner.path[0] != '/') inner.path.insert(0, "/");
    std::string escapedPrefix = base::PathEscape(prefix);
    // rawPath is cut by the prefix as given, then by its escaped form, else rebuilt by escaping
    // the decoded rest: "/releases/a%20b.zip" gives "/a%20b.zip".
    if (HasPrefix(r.rawPath, prefix)) {
      inner.rawPath = r.rawPath.substr(prefix.size());
    } else if (HasPrefix(r.rawPath, escapedPrefix)) {
      inner.rawPath = r.rawPath.substr(escapedPrefix.size());
    } else {
      inner.rawPath = base::PathEscape(inner.path);
    }
    if (inner.rawPath.empty() || inner.rawPath[0] != '/') inner.rawPath.insert(0, "/");
    return handler(inner);
  };
}

}  // namespace orvane::httpserver
