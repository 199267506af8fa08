#pragma once
// Private to the httpserver package: include from its .cpp files only, since Beast compiles
// slowly and must not leak into the headers others include.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/httputil.h"
#include "internal/base/memory.h"
#include "internal/httpserver/http.h"
#include "internal/httpserver/server.h"

namespace orvane::httpserver::detail {

namespace beast = boost::beast;
namespace http = beast::http;
using ErrorCode = boost::system::error_code;

// Beast's parser with our own storage: request_parser would put the fields into
// basic_fields, which groups repeated names together; here they stay in arrival order.
//
// Beyond Beast's own checks it refuses the framing RFC 9112 calls faulty, and holds what a
// request says besides its body (its head, its chunk extensions, its trailer section) to one
// running budget, the head limit: Beast bounds only the head, and keeps a chunk line or a
// trailer section in its caller's buffer until it ends, however long it grows. Feed it with
// Feed, not put.
class InParser final : public http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  unsigned version = 11;
  std::vector<Headers::Item> fields;
  std::string body;

  void Limit(const Limits& limits) {
    header_limit(static_cast<std::uint32_t>(std::min<uint64_t>(limits.maxHeaderBytes, UINT32_MAX)));
    body_limit(limits.maxBodyBytes);
    budget_ = limits.maxHeaderBytes;
  }

  // put, under the budget. Past the head, what put leaves of bytes while it asks for more is
  // a chunk line or trailer section not yet ended, held by the caller until it is: refused
  // (header_limit) once it cannot fit in what the budget has left.
  size_t Feed(boost::asio::const_buffer bytes, ErrorCode& ec) {
    const bool inHead = !is_header_done();
    const size_t used = put(bytes, ec);
    if (ec && ec != http::error::need_more) return used;
    if (inHead && !Spend(used, ec)) return used;
    if (ec == http::error::need_more && is_header_done() && bytes.size() - used > budget_) {
      ec = http::error::header_limit;
    }
    return used;
  }

 private:
  bool Spend(uint64_t n, ErrorCode& ec) {
    if (n > budget_) {
      ec = http::error::header_limit;
      return false;
    }
    budget_ -= n;
    return true;
  }

  void on_request_impl(http::verb, beast::string_view methodText, beast::string_view targetText,
                       int v, ErrorCode&) override {
    method.assign(methodText.data(), methodText.size());
    target.assign(targetText.data(), targetText.size());
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int, beast::string_view, int, ErrorCode& ec) override {
    ec = http::error::bad_version;  // never called for requests
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     ErrorCode& ec) override {
    if (is_header_done()) {
      // A trailer field: counted, and dropped, as RFC 9110 section 6.5.1 allows; merged into
      // the header section it could pass for what the head did not say.
      Spend(name.size() + value.size() + 4, ec);  // ": " and CRLF
      return;
    }
    fields.emplace_back(std::string(name.data(), name.size()),
                        std::string(value.data(), value.size()));
  }
  void on_header_impl(ErrorCode& ec) override {
    size_t hosts = 0;
    bool emptyHost = false;
    bool transferEncoding = false;
    size_t codings = 0;
    bool chunkedNamed = false;
    for (const auto& [name, value] : fields) {
      if (base::EqualFoldAscii(name, "Host")) {
        ++hosts;
        emptyHost = emptyHost || value.empty();
      } else if (base::EqualFoldAscii(name, "Transfer-Encoding")) {
        transferEncoding = true;
        http::opt_token_list list{value};
        if (!http::validate_list(list)) {
          ec = http::error::bad_transfer_encoding;
          return;
        }
        for (auto coding : list) {
          ++codings;
          chunkedNamed = beast::iequals(coding, "chunked");
        }
      }
    }
    // RFC 9112 section 3.2: one Host, and in HTTP/1.1 always one. An empty one would do for a
    // target without an authority, but is refused as nginx refuses it.
    if (hosts > 1 || emptyHost || (hosts == 0 && version >= 11)) {
      ec = http::error::bad_value;
      return;
    }
    // RFC 9112 section 6.1: Transfer-Encoding in HTTP/1.0 is faulty framing. Section 6.3: unless
    // chunked is the final coding the body's length cannot be known. Chunked, named once and
    // alone, is the one coding read here (one before it could not be undone), and Beast must
    // have framed the body by it, so that the two readings of the field cannot differ.
    if (transferEncoding && (version < 11 || codings != 1 || !chunkedNamed || !chunked())) {
      ec = http::error::bad_transfer_encoding;
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, ErrorCode&) override {
    // basic_parser has already refused a length over the body limit. The announced length is
    // only a claim: reserve a modest start, so that a header alone cannot make the server
    // allocate the whole limit (the body grows as its bytes arrive).
    if (length) body.reserve(static_cast<size_t>(std::min<uint64_t>(*length, 64 << 10)));
  }
  size_t on_body_impl(beast::string_view data, ErrorCode&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view extensions, ErrorCode& ec) override {
    Spend(extensions.size(), ec);
  }
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, ErrorCode&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(ErrorCode&) override {}

  // What the head, chunk extensions and trailer fields have left of the head limit.
  uint64_t budget_ = 0;
};

// Moves a parsed message into a Request: method, target, version, fields in arrival order and
// body. Path and query (SplitTarget) and the peer are the caller's to fill.
inline Request TakeRequest(InParser& p) {
  Request req;
  req.method = std::move(p.method);
  req.target = std::move(p.target);
  req.versionMajor = static_cast<int>(p.version / 10);
  req.versionMinor = static_cast<int>(p.version % 10);
  for (auto& [name, value] : p.fields) req.headers.Add(std::move(name), std::move(value));
  req.body = std::move(p.body);
  // A short text moved from keeps its bytes in place: the parser's copy of a target carrying
  // a PIN would outlive the request.
  base::Wipe(p.target);
  base::Wipe(p.body);
  return req;
}

inline std::optional<std::string_view> FindField(const std::vector<Headers::Item>& fields,
                                                 std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (base::EqualFoldAscii(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

}  // namespace orvane::httpserver::detail
