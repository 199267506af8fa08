#include "internal/httpclient/client.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/handle.h"

namespace orvane::httpclient {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Owners of libcurl handles.
using CurlPtr = base::CHandle<CURL, curl_easy_cleanup>;
using MultiPtr = base::CHandle<CURLM, curl_multi_cleanup>;
using SlistPtr = base::CHandle<curl_slist, curl_slist_free_all>;

// curl_global_init is not thread-safe in the libcurl of Debian 12 unless it was built so;
// run it once for the process.
CURLcode GlobalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

bool IsTokenChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

bool CleanValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// What one exchange collects from libcurl's callbacks.
struct Exchange {
  const Request& request;
  const ClientOptions& options;
  CURL* curl = nullptr;
  Response response;
  std::vector<Headers::Item> fields;  // of the response being received
  bool inHeaderBlock = false;
  bool headersDelivered = false;
  uint64_t received = 0;
  bool tooLarge = false;
  bool stoppedAtCap = false;
  bool cancelled = false;
  std::stop_token scoped;  // the calling thread's CancelScope
  bool headerTimedOut = false;
  std::string framingError;  // why a response's head was refused (FramingError)
  // The body's rate floor (ClientOptions::minBodyBytesPerSecond): the window under way began
  // at rateSince, with rateFrom bytes received.
  std::optional<SteadyClock::time_point> rateSince;
  uint64_t rateFrom = 0;
  bool tooSlow = false;
  uint64_t slowBytes = 0;  // what the window that ended it brought
  std::optional<Error> callbackError;

  // The request being made: the first, then one more after each redirect, each on a new
  // connection or on one kept from an earlier request. The limits of the connection phase and
  // of the wait for the reply count per request (see ConnectionOverdue and SyncRequest).
  long redirects = 0;  // CURLINFO_REDIRECT_COUNT of the request being made
  // libcurl's timings add up over the requests of an exchange and only grow: a request is on
  // its way once CURLINFO_PRETRANSFER_TIME_T has moved past its value at the status line of
  // the request before (0 for the first).
  curl_off_t pretransferAtStatus = 0;
  curl_off_t pretransferBefore = 0;
  bool requestSent = false;
  bool sawStatusLine = false;
  std::optional<SteadyClock::time_point> requestSentAt;
  struct Socket {
    curl_socket_t fd;
    std::optional<SteadyClock::time_point> connectedAt;  // first seen connected
    // CURLINFO_APPCONNECT_TIME_T when the socket was opened: its handshake cannot have begun
    // before, and the value moves on when a handshake ends.
    curl_off_t appConnectBefore = 0;
    bool handshakeDone = false;
  };
  std::vector<Socket> sockets;  // the connections opened for the request being made
  SteadyClock::time_point startedAt = SteadyClock::now();
  bool everConnected = false;
  bool connectTimedOut = false;
  bool tlsTimedOut = false;
};

curl_off_t TimeInfo(CURL* curl, CURLINFO what) {
  curl_off_t value = 0;
  curl_easy_getinfo(curl, what, &value);
  return value;
}

// Starts the watch of a new request when libcurl has followed a redirect since the last
// callback. Every callback that looks at the request's state calls this first, since which of
// them libcurl calls first for the new request depends on whether it opens a connection.
void SyncRequest(Exchange& ex) {
  long count = 0;
  curl_easy_getinfo(ex.curl, CURLINFO_REDIRECT_COUNT, &count);
  if (count == ex.redirects) return;
  ex.redirects = count;
  ex.pretransferBefore = ex.pretransferAtStatus;
  ex.requestSent = false;
  ex.sawStatusLine = false;
  ex.requestSentAt.reset();
  ex.sockets.clear();  // an earlier request's connections are up, or closed
  ex.startedAt = SteadyClock::now();
  ex.everConnected = false;
}

// Why the body length of a response with these header fields cannot be told for certain, or
// empty (RFC 9112 section 6.3). Content-Length beside Transfer-Encoding is a known way to
// smuggle or split responses, and a Content-Length with two values or none that is a number
// leaves the length to guess: libcurl would follow one reading while a caller that counts
// what it holds (by the announced length) follows another. Repeated equal values, as fields
// or as a list, are one length (RFC 9110 section 8.6).
std::string FramingError(const std::vector<Headers::Item>& fields) {
  bool transferEncoding = false;
  std::optional<std::string> length;
  for (const auto& [name, value] : fields) {
    if (base::EqualFoldAscii(name, "Transfer-Encoding")) transferEncoding = true;
    if (!base::EqualFoldAscii(name, "Content-Length")) continue;
    std::string_view rest = value;
    while (true) {
      const size_t comma = rest.find(',');
      const std::string one(TrimBlanks(rest.substr(0, comma)));
      const bool digits =
          !one.empty() && one.size() <= 19 &&
          std::all_of(one.begin(), one.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!digits) return base::Sprintf("invalid response framing: Content-Length %q", one);
      if (length && *length != one) {
        return base::Sprintf("ambiguous response framing: Content-Length %q and %q", *length, one);
      }
      length = one;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (length && transferEncoding) {
    return "ambiguous response framing: Content-Length with Transfer-Encoding";
  }
  return {};
}

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (!ex.inHeaderBlock && line.substr(0, 5) == "HTTP/") {
    // A new response begins (an interim 1xx, a redirect, or the final one).
    SyncRequest(ex);
    ex.sawStatusLine = true;
    ex.pretransferAtStatus = TimeInfo(ex.curl, CURLINFO_PRETRANSFER_TIME_T);
    ex.inHeaderBlock = true;
    ex.fields.clear();
    ex.response.reason.clear();
    size_t sp1 = line.find(' ');
    if (sp1 != std::string_view::npos) {
      std::string_view rest = line.substr(sp1 + 1);
      size_t sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos)
        ex.response.reason = std::string(TrimBlanks(rest.substr(sp2 + 1)));
    }
    return n;
  }
  if (line.empty()) {
    if (ex.inHeaderBlock) {
      // The head is whole: its framing decides how the body is read, before any byte of it.
      ex.framingError = FramingError(ex.fields);
      if (!ex.framingError.empty()) return 0;
      ex.rateSince = SteadyClock::now();
      ex.rateFrom = ex.received;
    }
    ex.inHeaderBlock = false;
    return n;
  }
  if (!ex.inHeaderBlock) return n;  // trailer fields after a chunked body
  if ((line[0] == ' ' || line[0] == '\t') && !ex.fields.empty()) {
    // Obsolete line folding (RFC 9112 section 5.2): joins the previous field's value.
    ex.fields.back().second += " " + std::string(TrimBlanks(line));
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  ex.fields.emplace_back(std::string(TrimBlanks(line.substr(0, colon))),
                         std::string(TrimBlanks(line.substr(colon + 1))));
  return n;
}

void FillHead(Exchange& ex) {
  long status = 0;
  curl_easy_getinfo(ex.curl, CURLINFO_RESPONSE_CODE, &status);
  ex.response.status = static_cast<int>(status);
  if (ex.response.reason.empty()) {
    ex.response.reason = std::string(base::StatusText(ex.response.status));
  }
  Headers h;
  for (const auto& [name, value] : ex.fields) h.Add(name, value);
  ex.response.headers = std::move(h);
}

// Calls one of the request's callbacks; the time it takes is no time the server was slow in.
template <class F>
Result<void> CallOut(Exchange& ex, const F& call) {
  const auto began = SteadyClock::now();
  Result<void> r = call();
  if (ex.rateSince) *ex.rateSince += SteadyClock::now() - began;
  return r;
}

// Whether the body has come slower than the floor over the window that has just ended; a
// window that met it begins the next.
bool BodyTooSlow(Exchange& ex) {
  const uint64_t rate = ex.options.minBodyBytesPerSecond;
  const milliseconds window = ex.options.minBodyRateWindow;
  if (rate == 0 || window.count() <= 0 || !ex.rateSince) return false;
  const auto now = SteadyClock::now();
  if (now - *ex.rateSince < window) return false;
  const uint64_t got = ex.received - ex.rateFrom;
  if (got * 1000 < rate * static_cast<uint64_t>(window.count())) {
    ex.tooSlow = true;
    ex.slowBytes = got;
    return true;
  }
  ex.rateSince = now;
  ex.rateFrom = ex.received;
  return false;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (!ex.headersDelivered) {
    ex.headersDelivered = true;
    if (ex.request.onHeaders) {
      FillHead(ex);
      if (auto r = CallOut(ex, [&] { return ex.request.onHeaders(ex.response); }); !r) {
        ex.callbackError = r.error();
        return 0;
      }
    }
  }
  const uint64_t room = ex.options.maxBodyBytes - std::min(ex.received, ex.options.maxBodyBytes);
  std::string_view piece(data, n);
  bool over = n > room;
  if (over) {
    if (!ex.options.truncateLongBodies) {
      ex.tooLarge = true;
      return 0;
    }
    piece = piece.substr(0, static_cast<size_t>(room));
  }
  ex.received += piece.size();
  if (ex.request.onBodyChunk) {
    if (!piece.empty()) {
      if (auto r = CallOut(ex, [&] { return ex.request.onBodyChunk(piece); }); !r) {
        ex.callbackError = r.error();
        return 0;
      }
    }
  } else {
    ex.response.body.append(piece);
  }
  if (over) {
    // The cap is reached: what lies beyond is not read.
    ex.response.truncated = true;
    ex.stoppedAtCap = true;
    return 0;
  }
  return n;
}

bool HttpsUrl(std::string_view url) {
  return url.size() >= 8 && base::EqualFoldAscii(url.substr(0, 8), "https://");
}

// The sockets of the request's connections, so that OnProgress can tell when TCP is up and
// when the TLS handshake is over.
int OnSocketOpened(void* user, curl_socket_t fd, curlsocktype purpose) {
  auto& ex = *static_cast<Exchange*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    SyncRequest(ex);
    ex.sockets.push_back({.fd = fd,
                          .connectedAt = std::nullopt,
                          .appConnectBefore = TimeInfo(ex.curl, CURLINFO_APPCONNECT_TIME_T)});
  }
  return CURL_SOCKOPT_OK;
}

int OnSocketClose(void* user, curl_socket_t fd) {
  auto& sockets = static_cast<Exchange*>(user)->sockets;
  std::erase_if(sockets, [fd](const Exchange::Socket& s) { return s.fd == fd; });
  return ::close(fd);
}

// libcurl limits the connection phase as a whole (lookup, TCP connect, TLS handshake), so a
// server that accepts and never answers the ClientHello would hold an https request for both
// limits together. The two are kept apart here, for each request of the exchange (the first
// and each redirect's) until it is on its way: a TCP connection must be up within
// connectTimeout of the request's start, and for https each connection's handshake must end
// within tlsHandshakeTimeout of its TCP connect (libcurl's APPCONNECT time moving on marks
// the end). A request sent on a connection kept from the request before has nothing to wait
// for. libcurl calls the progress function about once a second while a connection stalls,
// which is the resolution of both limits; its own limit, the sum of the two, stays as the
// outer bound.
bool ConnectionOverdue(Exchange& ex) {
  char* effective = nullptr;
  curl_easy_getinfo(ex.curl, CURLINFO_EFFECTIVE_URL, &effective);
  const bool https = effective && HttpsUrl(effective);
  const auto now = SteadyClock::now();
  const curl_off_t appConnect = TimeInfo(ex.curl, CURLINFO_APPCONNECT_TIME_T);
  const milliseconds tls = ex.options.tlsHandshakeTimeout;
  for (auto& s : ex.sockets) {
    if (!s.connectedAt) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      // A socket whose connect is still in progress has no peer yet (ENOTCONN).
      if (::getpeername(s.fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
      s.connectedAt = now;
      ex.everConnected = true;
    }
    if (!https || tls.count() <= 0 || s.handshakeDone) continue;
    if (appConnect != s.appConnectBefore) {
      s.handshakeDone = true;
    } else if (now - *s.connectedAt > tls) {
      ex.tlsTimedOut = true;
      return true;
    }
  }
  const milliseconds tcp = ex.options.connectTimeout;
  if (!ex.everConnected && tcp.count() > 0 && now - ex.startedAt > tcp) {
    ex.connectTimedOut = true;
    return true;
  }
  return false;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t ulTotal, curl_off_t ulNow) {
  auto& ex = *static_cast<Exchange*>(user);
  if (ex.request.cancel.stop_requested() || ex.scoped.stop_requested()) {
    ex.cancelled = true;
    return 1;
  }
  SyncRequest(ex);
  if (BodyTooSlow(ex)) return 1;
  if (!ex.requestSent) {
    ex.requestSent = TimeInfo(ex.curl, CURLINFO_PRETRANSFER_TIME_T) != ex.pretransferBefore;
  }
  if (!ex.requestSent && !ex.sawStatusLine && ConnectionOverdue(ex)) return 1;
  const milliseconds limit = ex.options.responseHeaderTimeout;
  if (limit.count() > 0 && !ex.sawStatusLine) {
    auto now = SteadyClock::now();
    if (!ex.requestSentAt) {
      if (ex.requestSent && ulNow >= ulTotal) ex.requestSentAt = now;
    } else if (now - *ex.requestSentAt > limit) {
      ex.headerTimedOut = true;
      return 1;
    }
  }
  return 0;
}

void ReplaceAll(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The first malformed %-escape in s ("%zz", "%4", "%"), or empty.
std::string_view BadEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 < s.size() && IsHexDigit(s[i + 1]) && IsHexDigit(s[i + 2])) {
      i += 2;
      continue;
    }
    return s.substr(i, std::min<size_t>(3, s.size() - i));
  }
  return {};
}

// The scheme of a URL: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) before the first ":"
// (section 3.1); empty when the URL has none.
std::string_view SchemeOf(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(url[0]))) {
    return {};
  }
  for (size_t i = 1; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (!IsAlnum(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return url.substr(0, colon);
}

// How much of a URL a check asks for.
enum class Rules {
  // A URL a request can be made for (CheckURL).
  kRequest,
  // Relative references pass; what a request line cannot carry does not (CheckURLSyntax).
  kSyntax,
  // Whatever parses as a URI reference at all (CheckURLReference).
  kReference,
};

// Characters of a host as RFC 3986 section 3.2.2 writes one (reg-name: unreserved, sub-delims
// and %-escapes; IP literals in brackets), and non-ASCII bytes of an internationalised name.
// A mere reference may also hold < > and ", the only other printable characters that could
// not be %-escaped in a host; no request is made for it as it stands.
bool HostChar(unsigned char c, Rules rules) {
  if (c >= 0x80 || IsAlnum(c)) return true;
  if (std::string_view("-._~!$&'()*+,;=:[]%").find(static_cast<char>(c)) !=
      std::string_view::npos) {
    return true;
  }
  return rules == Rules::kReference && (c == '<' || c == '>' || c == '"');
}

// Characters of user information (section 3.2.1).
bool UserinfoChar(unsigned char c) {
  return IsAlnum(c) || std::string_view("-._~!$&'()*+,;=:%@").find(static_cast<char>(c)) !=
                           std::string_view::npos;
}

// The URL with the password of its user information written as "xxxxx" (the user name kept),
// for error texts.
std::string WithoutPassword(std::string_view url) { return base::HideURLPasswords(url, "xxxxx"); }

// The %-escapes of a fragment ("#..."), which no rule leaves unchecked.
template <class Bad>
Result<void> CheckFragment(std::string_view fragment, const Bad& bad) {
  if (auto e = BadEscape(fragment); !e.empty()) {
    return bad(base::Sprintf("invalid URL escape %q", e));
  }
  return {};
}

// Path, query and fragment. A request sends them as they stand, so a blank cannot be part of
// them; a mere reference may hold one (it would be escaped before it is sent).
template <class Bad>
Result<void> CheckTail(std::string_view tail, Rules rules, const Bad& bad) {
  if (rules != Rules::kReference && tail.find(' ') != std::string_view::npos) {
    return bad("invalid character \" \" in URL");
  }
  const size_t queryAt = tail.find('?');
  const size_t fragmentAt = tail.find('#');
  std::string_view path = tail.substr(0, std::min(queryAt, fragmentAt));
  std::string_view fragment =
      fragmentAt == std::string_view::npos ? std::string_view() : tail.substr(fragmentAt + 1);
  if (auto e = BadEscape(path); !e.empty()) return bad(base::Sprintf("invalid URL escape %q", e));
  return CheckFragment(fragment, bad);
}

Result<void> CheckURLWith(std::string_view url, Rules rules) {
  auto bad = [&](std::string_view why) {
    return Fail(base::Sprintf("parse %q: %s", WithoutPassword(url), why));
  };
  const bool reference = rules == Rules::kReference;
  if (url.empty()) {
    if (reference) return {};  // the empty reference: "this document"
    return bad("empty URL");
  }
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return bad("net/url: invalid control character in URL");
  }
  const size_t colon = url.find(':');
  const bool schemeOk = !SchemeOf(url).empty();
  std::string_view rest = url;
  if (schemeOk) {
    rest = url.substr(colon + 1);
  } else {
    if (rules == Rules::kRequest) return bad("missing protocol scheme");
    if (rules == Rules::kSyntax) return CheckTail(url, rules, bad);
    if (colon == 0) return bad("missing protocol scheme");
    // A relative-path reference: a colon in its first segment would read as a scheme's end
    // (section 4.2).
    std::string_view path = url.substr(0, url.find_first_of("?#"));
    if (!path.starts_with("/") && path.substr(0, path.find('/')).find(':') != path.npos) {
      return bad("first path segment in URL cannot contain colon");
    }
  }
  if (!rest.starts_with("//")) {
    if (rules == Rules::kRequest) return bad("missing host");
    if (reference && schemeOk) {
      // An opaque URL ("mailto:someone", "http:x"): nothing but its fragment to read.
      const size_t fragmentAt = rest.find('#');
      if (fragmentAt == std::string_view::npos) return {};
      return CheckFragment(rest.substr(fragmentAt + 1), bad);
    }
    return CheckTail(rest, rules, bad);
  }
  rest.remove_prefix(2);
  const size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view tail = authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd);

  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    for (unsigned char c : userinfo) {
      if (!UserinfoChar(c)) return bad("net/url: invalid userinfo");
    }
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) {
      return bad(base::Sprintf("invalid port %q after host", after));
    }
    port = after;
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c);
  }
  for (size_t i = 1; i < port.size(); ++i) {
    if (port[i] < '0' || port[i] > '9')
      return bad(base::Sprintf("invalid port %q after host", port));
  }
  // A reference may leave the host out ("file:///x", "http:///x"); Do then refuses it.
  if (host.empty() && !reference) return bad("missing host");
  for (unsigned char c : host) {
    if (!HostChar(c, rules))
      return bad(
          base::Sprintf("invalid character %q in host name", std::string(1, static_cast<char>(c))));
  }
  if (auto e = BadEscape(host); !e.empty()) return bad(base::Sprintf("invalid URL escape %q", e));
  return CheckTail(tail, rules, bad);
}

// What Do checks before handing a URL to libcurl, which reads more into a URL than it says: it
// guesses a scheme for a URL without one (and looks the name up), and takes "http:x" and
// "http:///x" for a request to the host x. Only a URL that names http or https and a host is
// sent. Empty when it is; else the reason.
std::string UnsendableReason(std::string_view url) {
  std::string scheme(SchemeOf(url));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") {
    return base::Sprintf("unsupported protocol scheme %q", scheme);
  }
  std::string_view rest = url.substr(scheme.size() + 1);
  if (!rest.starts_with("//")) return "no host in request URL";
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (!authority.starts_with("[")) authority = authority.substr(0, authority.rfind(':'));
  if (authority.empty()) return "no host in request URL";
  return {};
}

thread_local std::stop_token tScopedCancel;

// The transfer of ex's handle, as curl_easy_perform runs it, but on a multi handle of its own
// whose wait a stop wakes: a cancelled exchange ends at once, not at libcurl's next progress
// call (up to a second away while nothing moves on the connection). The multi handle goes
// with its cached connection before the caller's easy handle, their callbacks still reaching
// ex.
CURLcode Perform(Exchange& ex) {
  MultiPtr owned(curl_multi_init());
  if (!owned) return CURLE_OUT_OF_MEMORY;
  CURLM* multi = owned.get();
  if (curl_multi_add_handle(multi, ex.curl) != CURLM_OK) return CURLE_FAILED_INIT;
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi, ex.curl};
  auto wake = [multi] { curl_multi_wakeup(multi); };
  std::stop_callback onCancel(ex.request.cancel, wake);
  std::stop_callback onScopedCancel(ex.scoped, wake);
  auto failed = [](CURLMcode mc) {
    return mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
  };
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) return failed(mc);
    if (running == 0) break;
    if (ex.request.cancel.stop_requested() || ex.scoped.stop_requested()) {
      ex.cancelled = true;
      return CURLE_ABORTED_BY_CALLBACK;
    }
    // Bounded by libcurl's own timers (the time-outs) as well.
    if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
      return failed(mc);
    }
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == ex.curl) return msg->data.result;
  }
  return CURLE_FAILED_INIT;
}

}  // namespace

CancelScope::CancelScope(std::stop_token stop) : outer_(std::move(tScopedCancel)) {
  tScopedCancel = std::move(stop);
}

CancelScope::~CancelScope() { tScopedCancel = std::move(outer_); }

Result<void> CheckURL(std::string_view url) { return CheckURLWith(url, Rules::kRequest); }
Result<void> CheckURLSyntax(std::string_view url) { return CheckURLWith(url, Rules::kSyntax); }
Result<void> CheckURLReference(std::string_view url) {
  return CheckURLWith(url, Rules::kReference);
}

milliseconds Deadline::Remaining() const {
  auto left = std::chrono::duration_cast<milliseconds>(at_ - Clock::now());
  return left.count() > 0 ? left : milliseconds(0);
}

std::string Response::StatusLine() const {
  std::string line = std::to_string(status);
  if (!reason.empty()) line += " " + reason;
  return line;
}

std::string RedactUrl(std::string_view url) {
  // The authority follows "//": after the scheme, or at the start of a network-path reference
  // ("//user:password@host/x", RFC 3986 section 4.2).
  size_t start = 2;
  if (!url.starts_with("//")) {
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    start = scheme + 3;
  }
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out.append(url.substr(start + at + 1));
  return out;
}

Result<Response> Client::Do(const Request& request) const {
  const ClientOptions& o = options_;
  const std::string shown = request.method + " " + RedactUrl(request.url);
  auto fail = [&](std::string reason) -> Result<Response> {
    std::string text = shown + ": " + reason;
    // Credentials never reach an error text, whatever libcurl put into its message.
    // (Very short passwords are left alone: replacing every "a" would garble the text, and
    // neither libcurl's messages nor the redacted URL carry them.)
    if (request.password.size() >= 4) ReplaceAll(text, request.password, "***");
    return Fail(std::move(text));
  };

  if (!IsToken(request.method)) return fail("invalid method");
  if (request.url.empty()) return fail("empty URL");
  if (!CleanValue(request.url) || request.url.find(' ') != std::string::npos) {
    return fail("invalid URL");
  }
  if (std::string why = UnsendableReason(request.url); !why.empty()) return fail(why);
  for (const auto& [name, value] : request.headers.items()) {
    if (!IsToken(name) || !CleanValue(value)) {
      return fail(base::Sprintf("invalid header field %q", name));
    }
  }
  milliseconds timeout = request.timeout.value_or(o.timeout);
  if (timeout.count() <= 0) return fail("no time-out set");
  // A request already cancelled sends nothing (a loopback upload may be sent whole by the
  // transfer's first step).
  if (request.cancel.stop_requested() || tScopedCancel.stop_requested()) {
    return fail("request cancelled");
  }
  // Whether the deadline, not the client's own limit, bounds this exchange: curl's time-out
  // then is the deadline's, even when it fires a fraction of a millisecond before the clock
  // says the deadline has passed (the remaining time is rounded down to milliseconds).
  bool deadlineBound = false;
  if (request.deadline) {
    if (request.deadline->Expired()) return fail("deadline exceeded");
    if (request.deadline->Remaining() <= timeout) {
      timeout = request.deadline->Remaining();
      deadlineBound = true;
    }
  }
  if (CURLcode rc = GlobalInit(); rc != CURLE_OK) {
    return fail(base::Sprintf("curl_global_init: %s", curl_easy_strerror(rc)));
  }
  // Everything libcurl holds a pointer to is declared before the handle, so it outlives the
  // handle's cleanup, which may still call back (closing a cached connection) and write the
  // error buffer.
  Exchange ex{request, o};
  ex.scoped = tScopedCancel;
  char errorText[CURL_ERROR_SIZE] = {};
  SlistPtr headerList;
  CurlPtr curl(curl_easy_init());
  if (!curl) return fail("curl_easy_init failed");
  CURL* c = curl.get();
  ex.curl = c;
  auto addHeader = [&](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(headerList.get(), line.c_str());
    if (!next) return false;
    (void)headerList.release();
    headerList.reset(next);
    return true;
  };

  bool ok = true;
  auto set = [&](CURLoption opt, auto value) {
    if (curl_easy_setopt(c, opt, value) != CURLE_OK) ok = false;
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_ERRORBUFFER, errorText);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, o.followRedirects ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, static_cast<long>(std::max(0, o.maxRedirects)));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, timeout.count())));
  // For https libcurl's limit covers the handshake as well: the sum of both limits is the
  // outer bound, and ConnectionOverdue holds each part to its own. A redirect may lead from
  // http to https, so the sum applies whenever redirects are followed.
  milliseconds connect = o.connectTimeout;
  if (connect.count() > 0 && (HttpsUrl(request.url) || o.followRedirects)) {
    connect += std::max(milliseconds(0), o.tlsHandshakeTimeout);
  }
  if (connect.count() > 0) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  // An empty CURLOPT_PROXY turns proxies off, http_proxy and friends included; NOPROXY "*"
  // also makes libcurl skip the no_proxy variable.
  set(CURLOPT_PROXY, o.proxy.c_str());
  set(CURLOPT_NOPROXY, o.proxy.empty() ? "*" : "");
  if (!o.userAgent.empty() && !request.headers.Has("User-Agent")) {
    set(CURLOPT_USERAGENT, o.userAgent.c_str());
  }
  if (!o.caFile.empty()) set(CURLOPT_CAINFO, o.caFile.c_str());
  if (o.minTls12) set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!o.truncateLongBodies && o.maxBodyBytes < static_cast<uint64_t>(INT64_MAX)) {
    // Fails early on a Content-Length over the cap; the write callback covers the rest.
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(o.maxBodyBytes));
  }
  if (!request.user.empty()) {
    set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    set(CURLOPT_USERNAME, request.user.c_str());
    set(CURLOPT_PASSWORD, request.password.c_str());
  }
  set(CURLOPT_HEADERFUNCTION, &OnHeaderLine);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&ex));
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&ex));
  set(CURLOPT_XFERINFOFUNCTION, &OnProgress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&ex));
  set(CURLOPT_SOCKOPTFUNCTION, &OnSocketOpened);
  set(CURLOPT_SOCKOPTDATA, static_cast<void*>(&ex));
  set(CURLOPT_CLOSESOCKETFUNCTION, &OnSocketClose);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(&ex));
  set(CURLOPT_NOPROGRESS, 0L);

  const std::string& m = request.method;
  std::string_view body = request.body;
  if (request.bodyView) body = AsText(*request.bodyView);
  // Never a null pointer: libcurl would read the body from its read callback (stdin) instead.
  if (body.empty()) body = "";
  bool sendsBody = !body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && !sendsBody) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    if (m != "POST") set(CURLOPT_CUSTOMREQUEST, m.c_str());
    if (sendsBody) {
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDS, body.data());
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
  }

  for (const auto& [name, value] : request.headers.items()) {
    // "Name;" is libcurl's way of sending a field with an empty value ("Name:" removes it).
    ok = ok && addHeader(value.empty() ? name + ";" : name + ": " + value);
  }
  // Turn off what libcurl would add on its own.
  if (!request.headers.Has("Accept")) ok = ok && addHeader("Accept:");
  if (!request.headers.Has("Expect")) ok = ok && addHeader("Expect:");
  if (sendsBody && !request.headers.Has("Content-Type")) ok = ok && addHeader("Content-Type:");
  set(CURLOPT_HTTPHEADER, headerList.get());
  if (!ok) return fail("cannot set up the request");

  CURLcode rc = Perform(ex);
  if (ex.callbackError) return std::unexpected(*ex.callbackError);
  if (!ex.framingError.empty()) return fail(ex.framingError);
  if (ex.tooSlow) {
    return fail(base::Sprintf("reply body too slow: %d bytes in %s, less than %d bytes a second",
                              ex.slowBytes, base::FormatDuration(o.minBodyRateWindow),
                              o.minBodyBytesPerSecond));
  }
  if (ex.cancelled) return fail("request cancelled");
  if (ex.tlsTimedOut) {
    return fail(
        base::Sprintf("TLS handshake timeout (%s)", base::FormatDuration(o.tlsHandshakeTimeout)));
  }
  if (ex.connectTimedOut) {
    return fail(base::Sprintf("TCP connect timeout (%s)", base::FormatDuration(o.connectTimeout)));
  }
  if (ex.headerTimedOut) {
    return fail(base::Sprintf("timeout awaiting response headers (%s)",
                              base::FormatDuration(o.responseHeaderTimeout)));
  }
  if (ex.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    return fail(base::Sprintf("response body too large (limit %d bytes)", o.maxBodyBytes));
  }
  if (rc != CURLE_OK && !(ex.stoppedAtCap && rc == CURLE_WRITE_ERROR)) {
    std::string reason = curl_easy_strerror(rc);
    std::string detail = std::string(TrimBlanks(errorText));
    if (detail.size() >= reason.size() &&
        detail.compare(detail.size() - reason.size(), reason.size(), reason) == 0) {
      reason = detail;  // "Failed to connect to ... port 1 after 0 ms: Couldn't connect to server"
    } else if (!detail.empty()) {
      reason += " (" + detail + ")";
    }
    if (rc == CURLE_OPERATION_TIMEDOUT && request.deadline &&
        (deadlineBound || request.deadline->Expired())) {
      // libcurl's timers fire to the millisecond and may fire just before the deadline the
      // time-out was cut to: what is left of it is waited out, so that a caller asking its
      // deadline after this failure finds it passed.
      if (deadlineBound) std::this_thread::sleep_until(request.deadline->At());
      reason = "deadline exceeded: " + reason;
    }
    return fail(reason);
  }

  FillHead(ex);
  char* effective = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    ex.response.finalUrl = RedactUrl(effective);
  }
  if (!ex.headersDelivered && request.onHeaders) {
    ex.headersDelivered = true;
    if (auto r = request.onHeaders(ex.response); !r) return std::unexpected(r.error());
  }
  return std::move(ex.response);
}

Result<Response> Client::Get(std::string_view url) const {
  Request r;
  r.url = std::string(url);
  return Do(r);
}

Result<Response> Client::Post(std::string_view url, std::string body,
                              std::string_view contentType) const {
  Request r;
  r.method = "POST";
  r.url = std::string(url);
  r.body = std::move(body);
  if (!contentType.empty()) r.headers.Add("Content-Type", std::string(contentType));
  return Do(r);
}

}  // namespace orvane::httpclient
