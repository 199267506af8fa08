/*
 * Serves files and directory listings from one root directory as HTTP responses. FileServer
 * returns a handler that checks the method, refuses ".." segments and NUL bytes, cleans the path,
 * and resolves it with canonical() against the resolved root, answering 404 for any result outside
 * that root. OpenResolved then opens and stats the real path. A directory gets a trailing-slash
 * redirect, its index.html, or a ListDirectory listing, while a regular file goes to ServeFile.
 * ServeFile sets the type and date headers, applies the date preconditions and one byte range from
 * ParseRange, and hands the open descriptor to the response as a FileBody instead of reading it.
 */
#include "internal/httpserver/fileserver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/markup.h"

namespace orvane::httpserver {
namespace {

namespace fs = std::filesystem;
using base::TimePoint;

// Pairs a lowercase extension, dot included, with the Content-Type sent for it.
struct ExtensionType {
  std::string_view ext;
  std::string_view type;
};

// Entries must be lowercase, because LookupExtension lowers the name's extension before comparing.
constexpr ExtensionType kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".xml", "text/xml; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
    {".webp", "image/webp"},
    {".wasm", "application/wasm"},
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
    {".tar", "application/x-tar"},
    {".deb", "application/vnd.debian.binary-package"},
    {".pem", "application/x-pem-file"},
    {".crt", "application/pkix-cert"},
    {".cer", "application/pkix-cert"},
    {".crl", "application/pkix-crl"},
    {".p7s", "application/pkcs7-signature"},
    {".p7m", "application/pkcs7-mime"},
};

// Cuts the name after its last '/' and then from its last '.', lowers ASCII capitals and scans
// kTypes, so "a/B.PDF" gives ".pdf" and "application/pdf". A dot in a directory part alone, as in
// "v1.2/notes", finds nothing.
std::optional<std::string_view> LookupExtension(std::string_view name) {
  size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext(name.substr(dot));
  // Adding 32 maps 'A'..'Z' onto 'a'..'z'; every other byte, UTF-8 included, stays as it is.
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  for (const auto& t : kTypes) {
    if (t.ext == ext) return t.type;
  }
  return std::nullopt;
}

// No extension to go by: text when the first bytes hold no control characters but blanks
// (a crude form of the WHATWG sniffing rules, enough for notes and checksum files).
std::string SniffType(int fd) {
  char buf[512];
  // pread at offset 0 leaves the descriptor's file position where it was for the body read later.
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  // An empty file, or a failed read, counts as text.
  if (n <= 0) return "text/plain; charset=utf-8";
  for (ssize_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(buf[i]);
    bool blank = c == '\t' || c == '\n' || c == '\r' || c == '\f';
    // Tab, LF, CR, FF and ESC pass, as do bytes 0x80 and above, so UTF-8 text stays text; any
    // other control byte or DEL makes the file binary.
    if ((c < 0x20 && !blank && c != 0x1B) || c == 0x7F) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// Keeps whole seconds only, so the value can equal an HTTP date parsed from a header; If-Range
// needs exact equality.
TimePoint ModTime(const struct stat& st) {
  return std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
}

// A time at or before the epoch counts as unknown: no Last-Modified is sent and the date
// conditions are skipped.
bool UnsetTime(TimePoint t) { return t.time_since_epoch().count() <= 0; }

// Maps errno from canonical() or open(): a missing path or a link loop gives 404, a permission
// error 403, and anything else 500.
Response StatusError(int err) {
  if (err == ENOENT || err == ENOTDIR || err == ELOOP) return Response::NotFound();
  if (err == EACCES || err == EPERM) return Response::Error(403, "403 Forbidden");
  return Response::Error(500, "500 Internal Server Error");
}

// Compares whole path elements, not characters: root "/srv/rel" holds "/srv/rel/a" but not
// "/srv/release". Both paths must already be canonical.
bool Inside(const fs::path& real, const fs::path& root) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  return r == root.end();
}

// Trailing slashes go first, so "/a/sub/" gives "sub" and "/" gives "".
std::string BaseName(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.find_last_of('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// The location is relative to the request URL, and the query string is kept on it.
Response LocalRedirect(std::string location, const Request& r) {
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  return Response::Redirect(301, std::move(location));
}

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

// kNone serves the whole file and kOne means out holds one range; ServeFile answers both kInvalid
// and kUnsatisfiable with 416.
enum class RangeOutcome { kNone, kOne, kInvalid, kUnsatisfiable };

// Sets ok only for a non-empty run of ASCII digits that fits in uint64_t; from_chars fails on an
// overlong number, so ok turns false.
uint64_t ParseDigits(std::string_view s, bool& ok) {
  uint64_t v = 0;
  ok = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!ok) return 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  ok = res.ec == std::errc() && res.ptr == s.data() + s.size();
  return v;
}

// Only spaces and tabs are trimmed.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// RFC 9110 section 14.1.2. Several ranges are not served as multipart: they are ignored and
// the whole file is sent, which a server may always do.
RangeOutcome ParseRange(std::string_view header, uint64_t size, ByteRange& out) {
  constexpr std::string_view kUnit = "bytes=";
  // Any other unit, e.g. "items=0-1", is invalid.
  if (header.substr(0, kUnit.size()) != kUnit) return RangeOutcome::kInvalid;
  std::string_view spec = Trim(header.substr(kUnit.size()));
  if (spec.find(',') != std::string_view::npos) {
    // Still refuse junk among the specs rather than silently serving everything.
    for (std::string_view rest = spec; !rest.empty();) {
      size_t comma = rest.find(',');
      std::string_view one = Trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      // Empty elements, as in "0-1,,4-5", are skipped.
      if (one.empty()) continue;
      // Only the presence of '-' is checked, so "0-1,abc" is invalid.
      if (one.find('-') == std::string_view::npos) return RangeOutcome::kInvalid;
    }
    return RangeOutcome::kNone;
  }
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeOutcome::kInvalid;
  std::string_view first = Trim(spec.substr(0, dash));
  std::string_view last = Trim(spec.substr(dash + 1));
  bool ok = false;
  if (first.empty()) {  // suffix: the last N bytes
    uint64_t n = ParseDigits(last, ok);
    if (!ok) return RangeOutcome::kInvalid;
    // "bytes=-0" asks for nothing, and no suffix of an empty file can be served.
    if (n == 0 || size == 0) return RangeOutcome::kUnsatisfiable;
    // For 20 bytes, "-3" gives {17, 3}, and "-50" is clamped to {0, 20}.
    n = std::min(n, size);
    out = {size - n, n};
    return RangeOutcome::kOne;
  }
  uint64_t start = ParseDigits(first, ok);
  if (!ok) return RangeOutcome::kInvalid;
  // The last byte index: 19 for a 20-byte file.
  uint64_t end = size == 0 ? 0 : size - 1;
  if (!last.empty()) {
    uint64_t e = ParseDigits(last, ok);
    // An end below the start is invalid, while an end past the file is clamped, so "18-1000" on 20
    // bytes becomes 18-19.
    if (!ok || e < start) return RangeOutcome::kInvalid;
    end = std::min(e, end);
  }
  // For an empty file every start fails here, so the length below never wraps.
  if (start >= size) return RangeOutcome::kUnsatisfiable;
  // "15-" on 20 bytes: end 19, so length 19 - 15 + 1 = 5.
  out = {start, end - start + 1};
  return RangeOutcome::kOne;
}

// The 412, 304 and 416 returns never give fd to the response. Only the final return attaches it.
Response ServeFile(base::UniqueFd fd, const struct stat& st, const std::string& name,
                   const Request& r) {
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const TimePoint mtime = ModTime(st);
  Response resp;
  auto type = LookupExtension(name);
  // The file is sniffed only when its extension is unknown.
  resp.headers.Set("Content-Type", type ? std::string(*type) : SniffType(fd.get()));
  if (!UnsetTime(mtime)) resp.headers.Set("Last-Modified", base::FormatHttpDate(mtime));
  resp.headers.Set("Accept-Ranges", "bytes");

  // Preconditions, RFC 9110 section 13.2.2 (no entity tags are issued, so only the dates).
  if (!UnsetTime(mtime)) {
    // The check is skipped when If-Match is present. A file changed after the given date gets 412,
    // and an equal date passes.
    if (auto ius = r.headers.Get("If-Unmodified-Since"); ius && !r.headers.Has("If-Match")) {
      if (auto t = base::ParseHttpDate(*ius); t && mtime > *t) {
        return Response::Error(412, "412 Precondition Failed");
      }
    }
    if (auto ims = r.headers.Get("If-Modified-Since"); ims && !r.headers.Has("If-None-Match")) {
      // A date equal to or after the file's time gives 304 with Last-Modified and no body. An
      // unparsable date is ignored.
      if (auto t = base::ParseHttpDate(*ims); t && mtime <= *t) {
        Response nm;
        nm.status = 304;
        nm.headers.Set("Last-Modified", base::FormatHttpDate(mtime));
        return nm;
      }
    }
  }

  // The whole file, unless a range below narrows it.
  auto body = std::make_shared<FileBody>();
  body->offset = 0;
  body->length = size;
  if (auto range = r.headers.Get("Range")) {
    bool rangeApplies = true;
    if (auto ifRange = r.headers.Get("If-Range")) {
      // Only a date can match: the range is honoured when the file has not changed since.
      auto t = base::ParseHttpDate(*ifRange);
      // Any mismatch, including an unparsable date, skips the Range check, so even a malformed
      // Range then gets the full file with 200.
      rangeApplies = t && !UnsetTime(mtime) && *t == mtime;
    }
    if (rangeApplies) {
      ByteRange br;
      switch (ParseRange(*range, size, br)) {
        case RangeOutcome::kNone:
          break;
        case RangeOutcome::kInvalid:
        case RangeOutcome::kUnsatisfiable: {
          Response bad = Response::Error(416, "invalid range");
          bad.headers.Set("Content-Range", "bytes */" + std::to_string(size));
          return bad;
        }
        case RangeOutcome::kOne:
          resp.status = 206;
          // "bytes=0-4" on 20 bytes gives "bytes 0-4/20", offset 0 and length 5.
          resp.headers.Set("Content-Range", base::Sprintf("bytes %d-%d/%d", br.start,
                                                          br.start + br.length - 1, size));
          body->offset = br.start;
          body->length = br.length;
          break;
      }
    }
  }
  // fd moves only after the headers are set, because SniffType above reads it.
  body->fd = std::move(fd);
  resp.file = std::move(body);
  return resp;
}

// Sorts the names and marks each directory with a trailing '/'. An error while iterating gives 500
// rather than a partial list.
Response ListDirectory(const fs::path& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code typeEc;
    // If the type check fails, the name just gets no '/'.
    if (it->is_directory(typeEc)) name += '/';
    names.push_back(std::move(name));
  }
  if (ec) return Response::Error(500, "Error reading directory");
  // std::string comparison is bytewise, so uppercase names sort before lowercase ones.
  std::sort(names.begin(), names.end());
  std::string html = "<pre>\n";
  for (const auto& name : names) {
    std::string href = base::PathEscape(name);
    // A name like "c:x" would read as a URL scheme.
    if (name.find(':') != std::string::npos) href.insert(0, "./");
    // The path-escaped link has no "<", ">" or '"' left; its "&" and "'" need references.
    html += "<a href=\"" + base::EscapeMarkup(href, base::Markup::kHtml) + "\">" +
            base::EscapeMarkup(name, base::Markup::kHtml) + "</a>\n";
  }
  html += "</pre>\n";
  return Response::Text(200, std::move(html), "text/html; charset=utf-8");
}

// Opens a path that canonical() already resolved, refusing anything but regular files and
// directories (a FIFO would block the open; O_NONBLOCK keeps it from doing so).
Result<base::UniqueFd> OpenResolved(const fs::path& real, struct stat& st, int& err) {
  // O_NOFOLLOW refuses a symbolic link as the last element, so a link that appears after
  // canonical() ran fails the open.
  base::UniqueFd fd(::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    err = errno;
    return Fail("open");
  }
  // FIFOs, sockets and devices are reported as ENOENT and so get 404.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    err = ENOENT;
    return Fail("not a regular file");
  }
  // Back to blocking reads for the body.
  int flags = ::fcntl(fd.get(), F_GETFL);
  // If F_GETFL fails, the descriptor stays non-blocking.
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

// Uses no sniffing, so a name with an unknown or missing extension gets application/octet-stream.
std::string ContentTypeForName(std::string_view name) {
  auto t = LookupExtension(name);
  return t ? std::string(*t) : "application/octet-stream";
}

// The root is resolved again on every request. A root that cannot be resolved answers 404.
Handler FileServer(fs::path root, FileServerOptions options) {
  return [root = std::move(root), options](const Request& r) -> Response {
    if (r.method != "GET" && r.method != "HEAD") {
      Response resp = Response::Error(405, "405 method not allowed");
      resp.headers.Set("Allow", "GET, HEAD");
      return resp;
    }
    std::string path = r.path;
    if (path.find('\0') != std::string::npos) return Response::Error(400, "invalid URL path");
    // A path without a leading slash is taken as relative to the root.
    if (path.empty() || path[0] != '/') path.insert(0, "/");
    // The loop runs to i == path.size() so that the last segment is checked too, which refuses
    // "/sub/.." and "/..".
    for (size_t i = 0; i <= path.size();) {
      size_t j = path.find('/', i);
      if (j == std::string::npos) j = path.size();
      if (std::string_view(path).substr(i, j - i) == "..") {
        return Response::Error(400, "invalid URL path");
      }
      i = j + 1;
    }
    std::string clean = CleanPath(path);

    std::error_code ec;
    fs::path realRoot = fs::canonical(root, ec);
    if (ec) return Response::NotFound();
    // The leading '/' is dropped because appending an absolute path would replace realRoot.
    fs::path wanted = clean == "/" ? realRoot : realRoot / fs::path(clean.substr(1));
    fs::path real = fs::canonical(wanted, ec);
    if (ec) return StatusError(ec.value());
    // A symbolic link inside the folder may point anywhere; what it leads to must stay inside.
    if (!Inside(real, realRoot)) return Response::NotFound();

    struct stat st {};
    int err = 0;
    auto fd = OpenResolved(real, st, err);
    if (!fd) return StatusError(err);

    if (S_ISDIR(st.st_mode)) {
      // "/sub" redirects to "sub/", which resolves against the request's own URL.
      if (path.back() != '/') return LocalRedirect(BaseName(path) + "/", r);
      fs::path index = real / "index.html";
      fs::path realIndex = fs::canonical(index, ec);
      // The index must stay inside the root too. An index.html linked outside falls through to the
      // listing or 404.
      if (!ec && Inside(realIndex, realRoot)) {
        struct stat ist {};
        // A directory named index.html is not served as the index.
        if (auto ifd = OpenResolved(realIndex, ist, err); ifd && S_ISREG(ist.st_mode)) {
          return ServeFile(std::move(*ifd), ist, "index.html", r);
        }
      }
      if (!options.listDirectories) return Response::NotFound();
      Response listing = ListDirectory(real);
      return listing;
    }
    // A file asked for as "/notes/" is redirected to "../notes".
    if (path.back() == '/') return LocalRedirect("../" + BaseName(path), r);
    // The resolved name is passed, so a link is typed by its target's extension.
    return ServeFile(std::move(*fd), st, real.filename().string(), r);
  };
}

}  // namespace orvane::httpserver
