/*
 * Turns a handler's Response into a Beast response and sends its body either from memory or from a
 * range of a file. BuildResponse checks the status, reason and header fields, drops the framing
 * fields, adds a Date, then moves the text or the file into OutBody's value_type. Beast's
 * serializer then calls writer::get until it returns none. Each call hands over the text once, or
 * the next piece of the file read at offset + done_.
 */
#include "internal/httpserver/response_body.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/clock.h"
#include "internal/base/format.h"
#include "internal/base/httputil.h"
#include "internal/base/log.h"

namespace orvane::httpserver::detail {
namespace {

bool IsTokenChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool ValidFieldName(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// No CR, LF or NUL: a handler's value must not be able to split the response.
bool ValidFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

boost::optional<std::pair<OutBody::writer::const_buffers_type, bool>> OutBody::writer::get(
    ErrorCode& ec) {
  ec = {};
  if (v_.skip) return boost::none;
  if (!v_.file) {
    // sent_ makes the text go out as a single piece; an empty text yields no piece at all.
    if (sent_ || v_.text.empty()) return boost::none;
    sent_ = true;
    return std::make_pair(boost::asio::const_buffer(v_.text.data(), v_.text.size()), false);
  }
  const FileBody& f = *v_.file;
  if (done_ >= f.length) return boost::none;
  if (buf_.empty()) buf_.resize(64 * 1024);
  // With length 100000 and done_ 65536, want is min(34464, 65536) = 34464, so no read goes past
  // the range.
  size_t want = static_cast<size_t>(std::min<uint64_t>(f.length - done_, buf_.size()));
  ssize_t n;
  // The read is retried when a signal interrupts it before any byte is read.
  do {
    n = ::pread(f.fd.get(), buf_.data(), want, static_cast<off_t>(f.offset + done_));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    ec = ErrorCode(errno, boost::system::system_category());
    return boost::none;
  }
  if (n == 0) {  // the file shrank under us: the promised length cannot be sent
    ec = ErrorCode(EIO, boost::system::system_category());
    return boost::none;
  }
  done_ += static_cast<uint64_t>(n);
  // The bool tells the serializer that more follows; after a short read it stays true and the next
  // call reads on.
  return std::make_pair(boost::asio::const_buffer(buf_.data(), static_cast<size_t>(n)),
                        done_ < f.length);
}

bool ContainsToken(std::string_view list, std::string_view token) {
  size_t i = 0;
  // The <= lets the item after the last comma, or an empty list, be checked; i = j + 1 past the
  // end stops the loop.
  while (i <= list.size()) {
    size_t j = list.find(',', i);
    if (j == std::string_view::npos) j = list.size();
    std::string_view t = list.substr(i, j - i);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (base::EqualFoldAscii(t, token)) return true;
    i = j + 1;
  }
  return false;
}

std::shared_ptr<OutResponse> BuildResponse(Response&& r, const ResponseFor& to, bool& close) {
  auto res = std::make_shared<OutResponse>();
  res->version(to.version == 10 ? 10 : 11);
  // A status of 42 or 1000 becomes 500.
  int status = (r.status >= 100 && r.status <= 999) ? r.status : 500;
  res->result(static_cast<unsigned>(status));
  std::string_view reason = r.reason;
  if (reason.empty() || !ValidFieldValue(reason)) reason = base::StatusText(status);
  std::string fallback = base::Sprintf("status code %d", status);
  // The fallback is used only when StatusText returns empty, e.g. "status code 599".
  std::string_view shown = reason.empty() ? std::string_view(fallback) : reason;
  res->reason(beast::string_view(shown.data(), shown.size()));
  bool handlerClose = false;
  for (const auto& [name, value] : r.headers.items()) {
    if (!ValidFieldName(name) || !ValidFieldValue(value)) {
      base::LogWarn("http: dropped invalid response header", {{"name", name}});
      continue;
    }
    if (base::EqualFoldAscii(name, "Connection")) {
      // Connection fields are never copied; keep_alive below writes the one sent.
      handlerClose = handlerClose || ContainsToken(value, "close");
      continue;
    }
    if (base::EqualFoldAscii(name, "Content-Length") ||
        base::EqualFoldAscii(name, "Transfer-Encoding")) {
      continue;  // the body decides these
    }
    res->insert(beast::string_view(name.data(), name.size()),
                beast::string_view(value.data(), value.size()));
  }
  // A handler's own Date is kept.
  if (res->find(http::field::date) == res->end()) {
    res->set(http::field::date, base::FormatHttpDate(base::SystemClock().Now()));
  }
  auto& body = res->body();
  bool bodyless = status < 200 || status == 204 || status == 304;
  if (bodyless) {
    body.skip = true;
  } else {
    // Set before the body leaves r. For HEAD it is still the full size, while skip sends no body.
    res->content_length(r.BodySize());
    body.text = std::move(r.body);
    body.file = std::move(r.file);
    body.skip = to.head;
  }
  // close is only ever set here, never cleared, so an earlier decision by the caller stands.
  close = close || !to.keepAlive || handlerClose;
  res->keep_alive(!close);
  return res;
}

}  // namespace orvane::httpserver::detail
