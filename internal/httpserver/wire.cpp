#include "internal/httpserver/wire.h"

#include "internal/httpserver/beast_parser.h"

namespace orvane::httpserver {

bool SplitTarget(std::string_view target, Request& req) {
  if (target == "*") {
    req.path = req.rawPath = "*";
    return true;
  }
  if (target.empty()) return false;
  if (target[0] != '/') {
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    std::string_view s = target.substr(0, scheme);
    if (!base::EqualFoldAscii(s, "http") && !base::EqualFoldAscii(s, "https")) return false;
    std::string_view rest = target.substr(scheme + 3);
    size_t start = rest.find_first_of("/?");
    target = start == std::string_view::npos ? std::string_view("/") : rest.substr(start);
    if (!target.empty() && target[0] == '?') {
      req.rawPath = "/";
      req.path = "/";
      req.rawQuery.assign(target.substr(1));
      return true;
    }
  }
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  // Assigned in place: moved from a temporary, a short query (one holding a PIN) would leave
  // its bytes in this frame.
  if (q != std::string_view::npos) req.rawQuery.assign(target.substr(q + 1));
  auto path = base::PathUnescape(rawPath);
  if (!path) return false;
  req.rawPath = std::string(rawPath);
  req.path = std::move(*path);
  return true;
}

Result<Request> ParseRequest(std::string_view bytes, const Limits& limits) {
  detail::InParser p;
  p.Limit(limits);
  detail::ErrorCode ec;
  while (!p.is_done()) {
    size_t used = p.Feed(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
    if (ec == detail::http::error::need_more) {
      // The whole input was offered; at its end the message may still end with it. Beast
      // asks for some input before an end of input (an empty one is simply incomplete).
      if (!p.got_some()) return Fail("parse request: incomplete request");
      p.put_eof(ec);
      if (ec) return Fail("parse request: incomplete request");
      break;
    }
    if (ec) return Fail("parse request: " + ec.message());
    if (used == 0) return Fail("parse request: incomplete request");
    bytes.remove_prefix(used);
  }
  Request req = detail::TakeRequest(p);
  if (!SplitTarget(req.target, req)) return Fail("parse request: bad target");
  return req;
}

}  // namespace orvane::httpserver
