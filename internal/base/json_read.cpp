#include "internal/base/json_read.h"

#include <limits>
#include <sstream>

#include "internal/base/format.h"
#include "internal/base/utf8.h"

namespace orvane::base {
namespace {

using nlohmann::json;

// nlohmann's texts start with "[json.exception.parse_error.101] "; the bracket adds nothing
// for a reader of the error.
std::string ParserMessage(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

bool Blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == text.npos; }

Result<void> CheckLimits(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.maxBytes) {
    return Fail(Sprintf("JSON text of %d bytes exceeds the limit of %d bytes", text.size(),
                        limits.maxBytes));
  }
  if (JsonNestingDepth(text) > limits.maxDepth) {
    return Fail(Sprintf("JSON nesting deeper than %d levels", limits.maxDepth));
  }
  if (Blank(text)) return Fail("unexpected end of JSON input");
  return {};
}

// The member, or nullptr when it is missing or null.
const json* Member(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at text[at], or -1 when none stands there.
int EscapedUnit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    int digit = HexValue(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool HighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool LowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The text with each \u escape of a lone surrogate (a high one that no low one follows, a low
// one that no high one precedes) written as \ufffd: UTF-16 escapes that encode no character
// are then read as U+FFFD, as ill-formed UTF-8 is, where nlohmann would refuse the whole text.
// Nothing when the text has none. Only escapes inside strings are looked at; what is not JSON
// is left for the parser to report.
std::optional<std::string> ReplaceLoneSurrogateEscapes(std::string_view text) {
  std::optional<std::string> out;
  size_t copied = 0;  // text before this has been handled
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    const int unit = EscapedUnit(text, i);
    if (unit < 0) {
      ++i;  // another escape: its second character cannot end the string
      continue;
    }
    if (HighSurrogate(unit) && LowSurrogate(EscapedUnit(text, i + 6))) {
      i += 11;  // a pair: one character
      continue;
    }
    if (HighSurrogate(unit) || LowSurrogate(unit)) {
      if (!out) out.emplace().reserve(text.size());
      out->append(text.substr(copied, i - copied));
      out->append("\\ufffd");
      copied = i + 6;
    }
    i += 5;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

// The text as the parser is to read it: with replaceInvalidUtf8, ill-formed UTF-8 and lone
// surrogate escapes become U+FFFD. `storage` holds a rewritten text.
std::string_view Lenient(std::string_view text, const JsonLimits& limits, std::string& storage) {
  if (!limits.replaceInvalidUtf8) return text;
  if (!ValidUtf8(text)) {
    storage = SanitizeUtf8(text);
    text = storage;
  }
  if (auto replaced = ReplaceLoneSurrogateEscapes(text)) {
    storage = std::move(*replaced);
    text = storage;
  }
  return text;
}

}  // namespace

namespace {

constexpr std::string_view kJsonSpace = " \t\r\n";

// The end of the string that starts at text[at] (its opening quote): the index after its
// closing quote, or npos when it is not closed.
size_t StringEnd(std::string_view text, size_t at) {
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;  // the escaped character cannot end the string
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the value that starts at text[at]: after its closing quote or bracket, or, for a
// number or literal, at the first character that cannot continue one; npos when it is cut off.
size_t ValueEnd(std::string_view text, size_t at) {
  if (text[at] == '"') return StringEnd(text, at);
  if (text[at] != '{' && text[at] != '[') {
    size_t end = text.find_first_of(",}] \t\r\n", at);
    return end == std::string_view::npos ? text.size() : end;
  }
  size_t depth = 0;
  for (size_t i = at; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':
        i = StringEnd(text, i);
        if (i == std::string_view::npos) return i;
        --i;
        break;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        if (--depth == 0) return i + 1;
        break;
      default:
        break;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::vector<JsonMemberText> JsonObjectMembers(std::string_view text) {
  std::vector<JsonMemberText> members;
  size_t at = text.find_first_not_of(kJsonSpace);
  if (at == std::string_view::npos || text[at] != '{') return members;
  for (;;) {
    at = text.find_first_not_of(kJsonSpace, at + 1);  // after '{' or ','
    if (at == std::string_view::npos || text[at] != '"') return members;
    const size_t keyEnd = StringEnd(text, at);
    if (keyEnd == std::string_view::npos) return members;
    const std::string_view key = text.substr(at, keyEnd - at);
    at = text.find_first_not_of(kJsonSpace, keyEnd);
    if (at == std::string_view::npos || text[at] != ':') return members;
    at = text.find_first_not_of(kJsonSpace, at + 1);
    if (at == std::string_view::npos) return members;
    const size_t valueEnd = ValueEnd(text, at);
    if (valueEnd == std::string_view::npos) return members;
    members.push_back({key, text.substr(at, valueEnd - at)});
    at = text.find_first_not_of(kJsonSpace, valueEnd);
    if (at == std::string_view::npos || text[at] != ',') return members;
  }
}

size_t JsonNestingDepth(std::string_view text) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return 0;
  if (text[start] != '{' && text[start] != '[') return 0;  // a scalar first value
  text.remove_prefix(start);
  size_t depth = 0;
  size_t deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '{':
      case '[':
        if (++depth > deepest) deepest = depth;
        break;
      case '}':
      case ']':
        if (depth == 0) return deepest;
        if (--depth == 0) return deepest;  // the first value ends here
        break;
      default:
        break;
    }
  }
  return deepest;
}

Result<json> ParseJson(std::string_view text, const JsonLimits& limits) {
  if (auto ok = CheckLimits(text, limits); !ok) return std::unexpected(ok.error());
  std::string storage;
  text = Lenient(text, limits, storage);
  try {
    return json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(ParserMessage(e));
  }
}

Result<json> ParseJsonObject(std::string_view text, const JsonLimits& limits) {
  auto parsed = ParseJson(text, limits);
  if (!parsed) return parsed;
  if (!parsed->is_object())
    return Fail(Sprintf("expected a JSON object, got %s", parsed->type_name()));
  return parsed;
}

Result<json> ParseFirstJsonValue(std::string_view text, const JsonLimits& limits) {
  if (auto ok = CheckLimits(text, limits); !ok) return std::unexpected(ok.error());
  try {
    // operator>> parses one value and leaves the rest of the stream unread.
    std::string storage;
    std::istringstream in{std::string(Lenient(text, limits, storage))};
    json value;
    in >> value;
    return value;
  } catch (const std::exception& e) {
    return Fail(ParserMessage(e));
  }
}

Error MemberError(std::string_view key, std::string_view what) {
  return Error(Sprintf("member %q: %s", key, what));
}

Result<void> ReadText(const json& object, std::string_view key, std::string& out) {
  const json* v = Member(object, key);
  if (!v) return {};
  if (!v->is_string()) return std::unexpected(MemberError(key, "expected a text"));
  out = v->get<std::string>();
  return {};
}

Result<void> ReadInt(const json& object, std::string_view key, int64_t& out) {
  const json* v = Member(object, key);
  if (!v) return {};
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::unexpected(MemberError(key, "integer out of range"));
    }
    out = static_cast<int64_t>(u);
    return {};
  }
  // nlohmann reads 1.0 and 1e2 as floating-point numbers, and so do these records' writers:
  // not integers.
  if (!v->is_number_integer()) return std::unexpected(MemberError(key, "expected an integer"));
  out = v->get<int64_t>();
  return {};
}

Result<void> ReadBool(const json& object, std::string_view key, bool& out) {
  const json* v = Member(object, key);
  if (!v) return {};
  if (!v->is_boolean()) return std::unexpected(MemberError(key, "expected a boolean"));
  out = v->get<bool>();
  return {};
}

Result<void> ReadNumber(const json& object, std::string_view key, double& out) {
  const json* v = Member(object, key);
  if (!v) return {};
  if (!v->is_number()) return std::unexpected(MemberError(key, "expected a number"));
  out = v->get<double>();
  return {};
}

Result<void> ReadTextList(const json& object, std::string_view key,
                          std::optional<std::vector<std::string>>& out) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  if (it->is_null()) {
    out.reset();
    return {};
  }
  if (!it->is_array()) return std::unexpected(MemberError(key, "expected a list of texts"));
  std::vector<std::string> list;
  list.reserve(it->size());
  for (const auto& element : *it) {
    if (element.is_null()) {
      list.emplace_back();
    } else if (element.is_string()) {
      list.push_back(element.get<std::string>());
    } else {
      return std::unexpected(MemberError(key, "expected a list of texts"));
    }
  }
  out = std::move(list);
  return {};
}

Result<const json*> ReadObject(const json& object, std::string_view key) {
  const json* v = Member(object, key);
  if (v && !v->is_object()) return std::unexpected(MemberError(key, "expected an object"));
  return v;
}

Result<void> ReadTime(const json& object, std::string_view key, std::optional<TimePoint>& out,
                      TimeParser parse, std::string* text) {
  std::string raw;
  bool present = Member(object, key) != nullptr;
  if (auto r = ReadText(object, key, raw); !r) return r;
  if (text) *text = raw;
  if (!present) return {};
  auto t = parse(raw);
  if (!t) return Wrap(Sprintf("member %q", key), t.error());
  out = *t;
  return {};
}

}  // namespace orvane::base
