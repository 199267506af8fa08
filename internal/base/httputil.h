#pragma once
// Small HTTP values shared by the client (httpclient) and the server (httpserver) layers:
// a header list, the standard reason phrases, HTTP dates (RFC 9110 section 5.6.7), and the
// percent-encoding and query-string rules of URLs (RFC 3986, and the form encoding that
// browsers use for query strings).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"

namespace orvane::base {

// True when a and b are equal ignoring ASCII case.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Header fields in the order given. Names compare without regard to ASCII case; repeats are
// kept. Not thread-safe (a plain value).
class HttpHeaders {
 public:
  using Item = std::pair<std::string, std::string>;

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Item> items) : items_(items) {}

  void Add(std::string name, std::string value) {
    items_.emplace_back(std::move(name), std::move(value));
  }
  // Replaces every field of that name with one (placed where the first one stood, else at
  // the end).
  void Set(std::string_view name, std::string value);
  void Remove(std::string_view name);
  // The first value, or nullopt.
  std::optional<std::string> Get(std::string_view name) const;
  std::vector<std::string> GetAll(std::string_view name) const;
  bool Has(std::string_view name) const;
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  const std::vector<Item>& items() const { return items_; }

  friend bool operator==(const HttpHeaders&, const HttpHeaders&) = default;

 private:
  std::vector<Item> items_;
};

// The standard reason phrase of a status ("OK", "Not Found"); empty for unknown codes.
std::string_view StatusText(int status);

// IMF-fixdate, always in GMT: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(TimePoint t);
// Reads IMF-fixdate and the two obsolete forms a recipient must accept (RFC 850:
// "Sunday, 06-Nov-94 08:49:37 GMT"; asctime: "Sun Nov  6 08:49:37 1994"). Locale-independent.
std::optional<TimePoint> ParseHttpDate(std::string_view text);

// Percent-encoding. QueryEscape is the form encoding (blank as "+", everything but
// unreserved characters escaped); PathEscape escapes what may not stand in a path (keeps
// "/" and the sub-delimiters).
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
// nullopt on a malformed escape ("%", "%4", "%zz"). QueryUnescape turns "+" into a blank,
// PathUnescape leaves it.
std::optional<std::string> QueryUnescape(std::string_view s);
std::optional<std::string> PathUnescape(std::string_view s);

// Query keys and values in the order given; a key may repeat.
class QueryValues {
 public:
  using Item = std::pair<std::string, std::string>;

  void Add(std::string key, std::string value) {
    items_.emplace_back(std::move(key), std::move(value));
  }
  // Replaces every value of the key with one.
  void Set(std::string_view key, std::string value);
  void Remove(std::string_view key);
  // The first value of the key (exact case), or nullopt.
  std::optional<std::string> Get(std::string_view key) const;
  // The same where it lies, or nullptr: read without a copy, or changed in place (a secret
  // wiped once it has been taken).
  const std::string* Find(std::string_view key) const;
  std::string* Find(std::string_view key);
  std::vector<std::string> GetAll(std::string_view key) const;
  bool Has(std::string_view key) const;
  const std::vector<Item>& items() const { return items_; }
  std::vector<Item>& items() { return items_; }
  // "a=1&b=x+y": keys in ascending byte order, the values of one key in their order,
  // both form-encoded.
  std::string Encode() const;

 private:
  std::vector<Item> items_;
};

// Splits a raw query at "&" and each pair at its first "=", then form-decodes both sides.
// Lenient in the way browsers' peers are: an empty piece is skipped, and so is a pair
// holding ";" or an escape that cannot be decoded.
QueryValues ParseQuery(std::string_view rawQuery);

}  // namespace orvane::base
