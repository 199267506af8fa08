/*
 * Builds JSON text whose bytes depend only on the calls made. AppendJsonQuoted escapes a text byte
 * by byte, using Utf8SequenceLength to tell valid UTF-8 from stray bytes. JsonWriter appends each
 * value to out_ in call order. A stack with one level per open object or array records whether a
 * comma is due. Each value method first calls BeforeValue, so commas and indentation are placed in
 * one spot, and afterKey_ lets a member's value follow its key directly.
 */
#include "internal/base/json_writer.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace orvane::base {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there starts none.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  // True only for a continuation byte (10xxxxxx) that lies inside s.
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // C0 and C1 could only encode ASCII in two bytes, so two-byte leads start at C2; bytes 80 to C1
  // fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

void AppendJsonQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u00{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t len = Utf8SequenceLength(s, i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9; they are valid UTF-8 but are escaped
    // like the line breaks above.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

std::string JsonQuote(std::string_view text) {
  std::string out;
  // Room for the quotes and an unescaped text; escapes only make the result longer.
  out.reserve(text.size() + 2);
  AppendJsonQuoted(out, text);
  return out;
}

void JsonWriter::Newline(size_t depth) {
  out_ += '\n';
  // Two spaces per level of depth.
  out_.append(depth * 2, ' ');
}

void JsonWriter::BeforeValue() {
  // A member's value follows its key directly: Key already placed the comma and line break.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // A top-level value needs no separator.
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  // Depth is the stack size, so an item of a top-level object is indented by two spaces.
  if (indented_) Newline(stack_.size());
}

void JsonWriter::Open(char c, bool object) {
  // The container is itself a value of its parent, so the parent's comma and line break come
  // before its bracket.
  BeforeValue();
  out_ += c;
  stack_.push_back(Level{object});
}

void JsonWriter::Close(char c) {
  // An End with nothing open writes nothing.
  if (stack_.empty()) return;
  bool empty = stack_.back().empty;
  stack_.pop_back();
  // The level is popped first so that the closing bracket lines up with its parent's items. An
  // empty level gets no line break, giving {} and [] in both layouts.
  if (indented_ && !empty) Newline(stack_.size());
  out_ += c;
}

JsonWriter& JsonWriter::BeginObject() {
  Open('{', true);
  return *this;
}
JsonWriter& JsonWriter::EndObject() {
  Close('}');
  return *this;
}
JsonWriter& JsonWriter::BeginArray() {
  Open('[', false);
  return *this;
}
JsonWriter& JsonWriter::EndArray() {
  Close(']');
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  // The key takes the separator; afterKey_ then keeps the value's BeforeValue from adding another.
  BeforeValue();
  AppendJsonQuoted(out_, key);
  out_ += indented_ ? ": " : ":";
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  // Copied without checks or reindentation, so its own spacing stays even in compact layout.
  out_ += json;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  BeforeValue();
  AppendJsonQuoted(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  BeforeValue();
  out_ += fmt::format("{}", value);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t value) {
  BeforeValue();
  out_ += fmt::format("{}", value);
  return *this;
}

JsonWriter& JsonWriter::Double(double value) {
  BeforeValue();
  if (!std::isfinite(value)) {
    out_ += "null";  // JSON has no NaN or infinity
    return *this;
  }
  // to_chars in fixed form with no precision gives the shortest text that reads back, so 5.0 gives
  // 5 and 1e20 gives 100000000000000000000.
  if (value == std::trunc(value) && std::fabs(value) < 1e21) {
    // Whole values without a fraction or exponent, as JSON encoders in the field write them.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    out_.append(buf, r.ptr);
    return *this;
  }
  char buf[32];
  double a = std::fabs(value);
  // Non-whole values below 1e-6 use exponent form. So does every value from 1e21 up, since such
  // doubles are all whole and missed the branch above only through its bound, e.g. 1e21 gives
  // 1e+21. Others stay fixed, e.g. 0.1.
  const bool scientific = a < 1e-6 || a >= 1e21;
  auto r = scientific ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific)
                      : std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  // A small exponent without its leading zero: 1e-7, not 1e-07 (as Go's encoding/json).
  if (size_t e = text.find("e-0");
      scientific && e != std::string_view::npos && text.size() == e + 4) {
    out_.append(text.substr(0, e + 2));
    out_.push_back(text.back());
    return *this;
  }
  out_.append(text);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

}  // namespace orvane::base
