#include "internal/base/httputil.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "internal/base/memory.h"

namespace orvane::base {
namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the date text; every step fails softly.
class DateReader {
 public:
  explicit DateReader(std::string_view s) : s_(s) {}
  bool Literal(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }
  // Exactly n digits (n > 0); with padBlank a leading blank stands for a zero (asctime's day).
  bool Digits(size_t n, int& out, bool padBlank = false) {
    if (pos_ + n > s_.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (padBlank && i == 0 && c == ' ') continue;
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }
  template <size_t N>
  bool Name(const std::array<std::string_view, N>& names, int& out) {
    for (size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) {
        out = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool AtEnd() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

bool ReadClock(DateReader& r, std::tm& tm) {
  return r.Digits(2, tm.tm_hour) && r.Literal(":") && r.Digits(2, tm.tm_min) && r.Literal(":") &&
         r.Digits(2, tm.tm_sec);
}

std::optional<TimePoint> FromUtc(std::tm tm) {
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  std::time_t t = timegm(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  // The clock counts nanoseconds in 64 bits (about 1678 to 2262): a date outside that range
  // is refused rather than wrapped round to some other instant.
  constexpr auto kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max())
          .count();
  if (t >= kLimit || t <= -kLimit) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Characters that may stand unescaped in a path segment besides the unreserved ones
// (RFC 3986 section 3.3: sub-delims, ":" and "@"), plus "/" between segments.
bool PathSafe(unsigned char c) {
  return Unreserved(c) ||
         std::string_view("/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string Escape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (query && c == ' ') {
      out += '+';
    } else if (query ? Unreserved(c) : PathSafe(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s, bool plusAsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) {
        Wipe(out);
        return std::nullopt;
      }
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) {
        Wipe(out);  // what was decoded so far may be part of a secret
        return std::nullopt;
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusAsBlank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  // Moved into the result, a short text would leave its bytes in this frame.
  std::optional<std::string> result(std::move(out));
  Wipe(out);
  return result;
}

}  // namespace

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

void HttpHeaders::Set(std::string_view name, std::string value) {
  auto first = std::find_if(items_.begin(), items_.end(),
                            [&](const Item& i) { return EqualFoldAscii(i.first, name); });
  if (first == items_.end()) {
    items_.emplace_back(std::string(name), std::move(value));
    return;
  }
  first->second = std::move(value);
  auto keep = first - items_.begin();
  items_.erase(std::remove_if(items_.begin() + keep + 1, items_.end(),
                              [&](const Item& i) { return EqualFoldAscii(i.first, name); }),
               items_.end());
}

void HttpHeaders::Remove(std::string_view name) {
  std::erase_if(items_, [&](const Item& i) { return EqualFoldAscii(i.first, name); });
}

std::optional<std::string> HttpHeaders::Get(std::string_view name) const {
  for (const auto& [n, v] : items_) {
    if (EqualFoldAscii(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HttpHeaders::GetAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : items_) {
    if (EqualFoldAscii(n, name)) out.push_back(v);
  }
  return out;
}

bool HttpHeaders::Has(std::string_view name) const { return Get(name).has_value(); }

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

std::string FormatHttpDate(TimePoint t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<TimePoint> ParseHttpDate(std::string_view text) {
  int wday = 0;
  int year = 0;
  {  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    std::tm tm{};
    DateReader r(text);
    if (r.Name(kDays, wday) && r.Literal(", ") && r.Digits(2, tm.tm_mday) && r.Literal(" ") &&
        r.Name(kMonths, tm.tm_mon) && r.Literal(" ") && r.Digits(4, year) && r.Literal(" ") &&
        ReadClock(r, tm) && r.Literal(" GMT") && r.AtEnd()) {
      tm.tm_year = year - 1900;
      return FromUtc(tm);
    }
  }
  {  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT (a two-digit year within 50 years of 2000)
    std::tm tm{};
    DateReader r(text);
    if (r.Name(kLongDays, wday) && r.Literal(", ") && r.Digits(2, tm.tm_mday) && r.Literal("-") &&
        r.Name(kMonths, tm.tm_mon) && r.Literal("-") && r.Digits(2, year) && r.Literal(" ") &&
        ReadClock(r, tm) && r.Literal(" GMT") && r.AtEnd()) {
      tm.tm_year = (year < 50 ? 2000 + year : 1900 + year) - 1900;
      return FromUtc(tm);
    }
  }
  {  // asctime: Sun Nov  6 08:49:37 1994
    std::tm tm{};
    DateReader r(text);
    if (r.Name(kDays, wday) && r.Literal(" ") && r.Name(kMonths, tm.tm_mon) && r.Literal(" ") &&
        r.Digits(2, tm.tm_mday, true) && r.Literal(" ") && ReadClock(r, tm) && r.Literal(" ") &&
        r.Digits(4, year) && r.AtEnd()) {
      tm.tm_year = year - 1900;
      return FromUtc(tm);
    }
  }
  return std::nullopt;
}

std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }
std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

void QueryValues::Set(std::string_view key, std::string value) {
  Remove(key);
  items_.emplace_back(std::string(key), std::move(value));
}

void QueryValues::Remove(std::string_view key) {
  std::erase_if(items_, [&](const Item& i) { return i.first == key; });
}

std::optional<std::string> QueryValues::Get(std::string_view key) const {
  if (const std::string* v = Find(key)) return *v;
  return std::nullopt;
}

const std::string* QueryValues::Find(std::string_view key) const {
  for (const auto& [k, v] : items_) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string* QueryValues::Find(std::string_view key) {
  return const_cast<std::string*>(std::as_const(*this).Find(key));
}

std::vector<std::string> QueryValues::GetAll(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool QueryValues::Has(std::string_view key) const { return Find(key) != nullptr; }

std::string QueryValues::Encode() const {
  std::vector<const Item*> sorted;
  sorted.reserve(items_.size());
  for (const auto& i : items_) sorted.push_back(&i);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Item* a, const Item* b) { return a->first < b->first; });
  std::string out;
  for (const Item* i : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(i->first);
    out += '=';
    out += QueryEscape(i->second);
  }
  return out;
}

QueryValues ParseQuery(std::string_view rawQuery) {
  QueryValues out;
  // Room for every pair at once: a growing vector moves its items, and a value short enough
  // to live inside its string (a PIN) would leave its bytes in the storage it frees.
  size_t pairs = 0;
  for (std::string_view rest = rawQuery; !rest.empty();) {
    size_t amp = rest.find('&');
    if (amp != 0) ++pairs;
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  out.items().reserve(pairs);
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view piece = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    size_t eq = piece.find('=');
    auto key = QueryUnescape(piece.substr(0, eq));
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    // Emplaced, not passed through Add's parameters, which would keep copies on the stack.
    if (key && value) out.items().emplace_back(std::move(*key), std::move(*value));
    // Moved from or refused, they may still hold decoded bytes of their own.
    if (key) Wipe(*key);
    if (value) Wipe(*value);
  }
  return out;
}

}  // namespace orvane::base
