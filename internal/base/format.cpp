#include "internal/base/format.h"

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
          if (spec.verb == 'x' || spec.verb == 'X') {
            for (unsigned char c : s)
              body += spec.verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
            return;
          }
          if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < s.size()) {
            s = s.substr(0, static_cast<size_t>(spec.precision));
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

std::string QuoteString(std::string_view s) {
  std::string q = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        q += "\\\"";
        break;
      case '\\':
        q += "\\\\";
        break;
      case '\n':
        q += "\\n";
        break;
      case '\r':
        q += "\\r";
        break;
      case '\t':
        q += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          q += fmt::format("\\x{:02x}", c);
        } else if (c >= 0x80) {
          size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
          bool ok = len > 0 && i + len <= s.size();
          for (size_t k = 1; ok && k < len; ++k) {
            ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
          }
          bool special = ok && ((c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) ||
                                (c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                                 (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8));
          if (!ok) {
            q += fmt::format("\\x{:02x}", c);
          } else if (special) {
            uint32_t cp = len == 2
                              ? ((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F)
                              : 0x2028u + (static_cast<unsigned char>(s[i + 2]) - 0xA8);
            q += fmt::format("\\u{:04x}", cp);
            i += len - 1;
          } else {
            q.append(s.substr(i, len));
            i += len - 1;
          }
        } else {
          q += static_cast<char>(c);
        }
    }
  }
  q += '"';
  return q;
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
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
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

}  // namespace orvane::base
