#pragma once
// printf-style placeholder filling that never trusts its pattern: patterns may come from
// translation files, so nothing here reads past the given arguments or interprets memory.
//
// Verbs: %s %v %q %d %i %x %X %c %f %g %%, with optional flags (- 0 + space), width and
// precision. A missing argument is written as "%!d(MISSING)", an unknown verb is copied as it
// stands, surplus arguments are ignored.
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "internal/base/error.h"

namespace orvane::base {

class FormatArg {
 public:
  using Value = std::variant<std::string_view, int64_t, uint64_t, double, bool>;

  FormatArg(std::string_view s) : v_(s) {}
  FormatArg(const std::string& s) : v_(std::string_view(s)) {}
  FormatArg(const char* s) : v_(std::string_view(s ? s : "<nil>")) {}
  FormatArg(const Error& e) : v_(std::string_view(e.Message())) {}
  FormatArg(bool b) : v_(b) {}
  FormatArg(double d) : v_(d) {}
  FormatArg(float d) : v_(static_cast<double>(d)) {}
  template <std::signed_integral T>
  FormatArg(T i) : v_(static_cast<int64_t>(i)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FormatArg(T i) : v_(static_cast<uint64_t>(i)) {}

  const Value& value() const { return v_; }

 private:
  Value v_;
};

struct FormatOptions {
  // Escape control characters inside text arguments (\n, \r, \t, \xNN), so that a value
  // cannot forge a line of a log.
  bool escapeControls = false;
  // Show the passwords of URLs inside text arguments as "***" (HideURLPasswords).
  bool hideURLPasswords = false;
  // Cut text arguments longer than this many bytes (CutText); 0: no limit.
  size_t maxTextBytes = 0;
};

// The longest value a log line keeps of one argument or attribute. Values come from outside
// (URLs and paths of web pages, card labels, error texts quoting replies); cut there, a page
// that sends a megabyte of URL per request adds a few KiB per line to the logs, not megabytes.
inline constexpr size_t kLogValueMaxBytes = 2048;
// How every log writer formats its arguments: controls escaped, URL passwords hidden, each
// value cut at kLogValueMaxBytes.
inline constexpr FormatOptions kLogValueFormat{
    .escapeControls = true, .hideURLPasswords = true, .maxTextBytes = kLogValueMaxBytes};

std::string FormatArgs(std::string_view pattern, std::span<const FormatArg> args,
                       FormatOptions options = {});

template <class... A>
std::string Sprintf(std::string_view pattern, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return FormatArgs(pattern, {});
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return FormatArgs(pattern, list);
  }
}

// s in double quotes with escapes: \" \\ \n \r \t, \xNN for other ASCII control bytes and for
// each byte of an ill-formed UTF-8 sequence, \uNNNN for C1 controls and U+2028/U+2029; other
// text as it stands.
std::string QuoteString(std::string_view s);

// s as it stands when it holds at most maxBytes bytes; else its first maxBytes bytes (fewer,
// so as not to split a UTF-8 sequence) followed by "...[cut: N bytes]", N being the length
// of s.
std::string CutText(std::string_view s, size_t maxBytes);

// s with the password of every URL's user information in it replaced by mask
// ("https://user:password@host/" becomes "https://user:***@host/", and so does the network-path
// reference "//user:password@host/"); the user name is kept. A URL's authority is what follows
// "//" (after a scheme or none) up to the next "/", "?" or "#" (or the end), its user
// information what stands before the last "@" in it, and the password what follows the first
// ":" there. Text after a URL without a path may be hidden with it, never less than the
// password.
std::string HideURLPasswords(std::string_view s, std::string_view mask = "***");

// s with everything that could break or take over a line escaped: ASCII controls (\n \r \t
// \xNN), C1 controls and U+2028/U+2029 (\uNNNN), ill-formed UTF-8 (\xNN a byte); other text,
// Turkish letters included, unchanged.
std::string EscapeControls(std::string_view s);

}  // namespace orvane::base
