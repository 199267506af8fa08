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

namespace orvane::httpserver::detail {

namespace beast = boost::beast;
namespace http = beast::http;
using ErrorCode = boost::system::error_code;

// Beast's parser with our own storage: request_parser would put the fields into
// basic_fields, which groups repeated names together; here they stay in arrival order.
class InParser final : public http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  unsigned version = 11;
  std::vector<Headers::Item> fields;
  std::string body;

 private:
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
                     ErrorCode&) override {
    fields.emplace_back(std::string(name.data(), name.size()),
                        std::string(value.data(), value.size()));
  }
  void on_header_impl(ErrorCode&) override {}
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
  void on_chunk_header_impl(std::uint64_t, beast::string_view, ErrorCode&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, ErrorCode&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(ErrorCode&) override {}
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
