#include "internal/base/format.h"
#include "internal/base/utf8.h"

#include <fmt/format.h>

#include <cmath>

namespace orvane::base {
namespace {

struct Spec {
  bool left = false, zero = false, plus = false, space = false;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

void Pad(std::string& out, std::string_view body, const Spec& spec, bool numeric) {
  const int len = static_cast<int>(body.size());
  if (spec.width <= len) {
    out.append(body);
    return;
  }
  const size_t fill = static_cast<size_t>(spec.width - len);
  if (spec.left) {
    out.append(body);
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out.append(body.substr(0, sign));
    out.append(fill, '0');
    out.append(body.substr(sign));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

std::string Signed(int64_t v, const Spec& spec) {
  std::string digits;
  uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  switch (spec.verb) {
    case 'x':
      digits = fmt::format("{:x}", mag);
      break;
    case 'X':
      digits = fmt::format("{:X}", mag);
      break;
    default:
      digits = fmt::format("{}", mag);
  }
  if (spec.precision >= 0 && static_cast<int>(digits.size()) < spec.precision) {
    digits.insert(0, static_cast<size_t>(spec.precision) - digits.size(), '0');
  }
  if (v < 0) return "-" + digits;
  if (spec.plus) return "+" + digits;
  if (spec.space) return " " + digits;
  return digits;
}

std::string Unsigned(uint64_t v, const Spec& spec) {
  std::string digits;
  switch (spec.verb) {
    case 'x':
      digits = fmt::format("{:x}", v);
      break;
    case 'X':
      digits = fmt::format("{:X}", v);
      break;
    default:
      digits = fmt::format("{}", v);
  }
  if (spec.precision >= 0 && static_cast<int>(digits.size()) < spec.precision) {
    digits.insert(0, static_cast<size_t>(spec.precision) - digits.size(), '0');
  }
  if (spec.plus) return "+" + digits;
  return digits;
}

std::string Floating(double d, const Spec& spec) {
  if (spec.verb == 'f') {
    return fmt::format("{:.{}f}", d, spec.precision >= 0 ? std::min(spec.precision, 60) : 6);
  }
  if (spec.verb == 'g' && spec.precision >= 0) {
    return fmt::format("{:.{}g}", d, std::min(spec.precision, 60));
  }
  return fmt::format("{}", d);
}

void Render(std::string& out, const FormatArg& arg, const Spec& spec, const FormatOptions& opts) {
  std::string body;
  bool numeric = false;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          std::string_view s = v;
          // Hidden before any cut, so that no cut leaves the first half of a password.
          std::string hidden;
          if (opts.hideURLPasswords && s.find("//") != std::string_view::npos) {
            hidden = HideURLPasswords(s);
            s = hidden;
          }
          if (spec.verb == 'x' || spec.verb == 'X') {
            for (unsigned char c : s)
              body += spec.verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
            return;
          }
          if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < s.size()) {
            s = s.substr(0, static_cast<size_t>(spec.precision));
          }
          std::string cut;
          if (opts.maxTextBytes > 0 && s.size() > opts.maxTextBytes) {
            cut = CutText(s, opts.maxTextBytes);
            s = cut;
          }
          if (spec.verb == 'q') {
            body = QuoteString(s);
          } else {
            body = opts.escapeControls ? EscapeControls(s) : std::string(s);
          }
        } else if constexpr (std::is_same_v<T, bool>) {
          body = v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          numeric = true;
          if (spec.verb == 'c') {
            numeric = false;
            if (v >= 0 && v < 0x80) body = std::string(1, static_cast<char>(v));
          } else if (spec.verb == 'f' || spec.verb == 'g') {
            body = Floating(static_cast<double>(v), spec);
          } else {
            body = Signed(v, spec);
          }
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          numeric = true;
          if (spec.verb == 'f' || spec.verb == 'g') {
            body = Floating(static_cast<double>(v), spec);
          } else {
            body = Unsigned(v, spec);
          }
        } else {
          numeric = true;
          if (spec.verb == 'd' || spec.verb == 'i') {
            body = std::isfinite(v) ? Signed(static_cast<int64_t>(v), spec) : fmt::format("{}", v);
          } else {
            body = Floating(v, spec);
          }
        }
      },
      arg.value());
  Pad(out, body, spec, numeric);
}

bool IsVerb(char c) {
  switch (c) {
    case 's':
    case 'v':
    case 'q':
    case 'd':
    case 'i':
    case 'x':
    case 'X':
    case 'c':
    case 'f':
    case 'g':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string FormatArgs(std::string_view pattern, std::span<const FormatArg> args,
                       FormatOptions options) {
  std::string out;
  out.reserve(pattern.size() + 16 * args.size());
  size_t next = 0;
  size_t i = 0;
  while (i < pattern.size()) {
    char c = pattern[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    size_t start = i++;
    if (i < pattern.size() && pattern[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Spec spec;
    for (; i < pattern.size(); ++i) {
      char f = pattern[i];
      if (f == '-')
        spec.left = true;
      else if (f == '0')
        spec.zero = true;
      else if (f == '+')
        spec.plus = true;
      else if (f == ' ')
        spec.space = true;
      else
        break;
    }
    auto number = [&](int& into) {
      int v = 0;
      bool any = false;
      while (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9') {
        if (v < 10000) v = v * 10 + (pattern[i] - '0');
        any = true;
        ++i;
      }
      if (any) into = std::min(v, 1000);
      return any;
    };
    number(spec.width);
    if (i < pattern.size() && pattern[i] == '.') {
      ++i;
      if (!number(spec.precision)) spec.precision = 0;
    }
    if (i >= pattern.size() || !IsVerb(pattern[i])) {
      // Not a placeholder we know: keep the text as it stands.
      size_t end = i < pattern.size() ? i + 1 : i;
      out.append(pattern.substr(start, end - start));
      i = end;
      continue;
    }
    spec.verb = pattern[i++];
    if (next >= args.size()) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    Render(out, args[next++], spec, options);
  }
  return out;
}

namespace {

// The non-ASCII sequence at s[i], or its escape, appended to out; returns the bytes it took.
// Escaped are what can break or take over a line although it is no ASCII control: C1 controls
// (NEL, CSI, ...) and U+2028/U+2029 as \uNNNN, and each byte of an ill-formed sequence as
// \xNN. Other characters are copied as they stand.
size_t AppendNonAscii(std::string& out, std::string_view s, size_t i) {
  size_t bad = 0;
  const size_t len = Utf8SequenceAt(s, i, &bad);
  if (len == 0) {
    for (size_t k = 0; k < bad; ++k) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i + k]));
    }
    return bad;
  }
  uint32_t cp = static_cast<unsigned char>(s[i]) & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
    out += fmt::format("\\u{:04x}", cp);
  } else {
    out.append(s.substr(i, len));
  }
  return len;
}

// The escape of an ASCII control character: \n \r \t, else \xNN.
void AppendAsciiControl(std::string& out, unsigned char c) {
  switch (c) {
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      out += fmt::format("\\x{:02x}", c);
  }
}

bool AsciiControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::string CutText(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  size_t keep = maxBytes;
  // Back to the start of the sequence the cut would split (continuation bytes are 10xxxxxx).
  while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
  std::string out(s.substr(0, keep));
  out += fmt::format("...[cut: {} bytes]", s.size());
  return out;
}

std::string HideURLPasswords(std::string_view s, std::string_view mask) {
  std::string out;
  size_t copied = 0;  // s[0, copied) is in out
  // Every "//" may begin an authority: after a scheme ("https://"), or with none at all in a
  // network-path reference ("//user:password@host/", RFC 3986 section 4.2). A "//" inside a
  // path is read as one too, which may hide more than a password, never less.
  for (size_t slashes = s.find("//"); slashes != std::string_view::npos;
       slashes = s.find("//", slashes + 2)) {
    const size_t start = slashes + 2;
    if (start < copied) continue;  // inside a password already hidden
    size_t end = s.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view authority = s.substr(start, end - start);
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    const size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) continue;
    out.append(s.substr(copied, start + colon + 1 - copied));
    out.append(mask);
    copied = start + at;
  }
  if (copied == 0) return std::string(s);
  out.append(s.substr(copied));
  return out;
}

std::string QuoteString(std::string_view s) {
  std::string q = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      i += AppendNonAscii(q, s, i);
      continue;
    }
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (AsciiControl(c)) {
      AppendAsciiControl(q, c);
    } else {
      q += static_cast<char>(c);
    }
    ++i;
  }
  q += '"';
  return q;
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      i += AppendNonAscii(out, s, i);
      continue;
    }
    if (AsciiControl(c)) {
      AppendAsciiControl(out, c);
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out;
}

}  // namespace orvane::base
