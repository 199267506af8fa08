#pragma once
// Private to the httpserver package (Beast inside): the body of the responses the server writes
// and the builder that turns a handler's Response into one.
//
// The body is either text held in memory or a range of an open file read in pieces, so that
// release files are streamed; `skip` sends the header alone (HEAD, 204, 304).
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/httpserver/http.h"

namespace orvane::httpserver::detail {

namespace beast = boost::beast;
namespace http = beast::http;
using ErrorCode = boost::system::error_code;

struct OutBody {
  struct value_type {
    std::string text;
    std::shared_ptr<const FileBody> file;
    bool skip = false;
  };

  static std::uint64_t size(const value_type& v) {
    if (v.skip) return 0;
    return v.file ? v.file->length : v.text.size();
  }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& v) : v_(v) {}

    void init(ErrorCode& ec) { ec = {}; }
    // The next piece: the text whole, or up to 64 KiB of the file range (pread, so the file's
    // position is not used). A file that shrank under us fails with EIO: the promised length
    // cannot be sent.
    boost::optional<std::pair<const_buffers_type, bool>> get(ErrorCode& ec);

   private:
    const value_type& v_;
    bool sent_ = false;
    uint64_t done_ = 0;
    std::vector<char> buf_;
  };
};

using OutResponse = http::response<OutBody>;

// What a response is built for: the request's HTTP version (10 or 11), whether it was HEAD,
// whether the connection may stay open after it (the request asked for that and the server is
// not shutting down).
struct ResponseFor {
  unsigned version = 11;
  bool head = false;
  bool keepAlive = true;
};

// The response to write for r: its status (500 outside 100-999) and reason (the standard one
// when empty or unsafe), its header fields but those that would split it or that the body
// decides (Content-Length, Transfer-Encoding), a Date when it has none, and its body (none for
// 1xx, 204, 304; the header alone for HEAD). close is set when the connection ends after it:
// the request or the handler ("Connection: close") said so.
std::shared_ptr<OutResponse> BuildResponse(Response&& r, const ResponseFor& to, bool& close);

// Whether the comma-separated list holds token (ASCII case ignored, blanks around items
// trimmed), as in a Connection or Expect field.
bool ContainsToken(std::string_view list, std::string_view token);

}  // namespace orvane::httpserver::detail
