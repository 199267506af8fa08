/*
 * Parses outside JSON with nlohmann/json after two checks: a byte limit and a nesting depth found
 * by a quick scan, so oversized or deeply nested text is refused before the parser builds
 * anything. Ill-formed UTF-8 can optionally be replaced first. Parser exceptions become Result
 * errors whose text has the library's bracketed prefix removed.
 */
#include "internal/updater/json_read.h"

#include <sstream>

#include "internal/base/format.h"
#include "internal/base/utf8.h"

namespace orvane::updater {
namespace {

// nlohmann's texts start with "[json.exception.parse_error.101] "; the bracket adds nothing
// for a reader of the error.
std::string ParserMessage(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    size_t close = what.find("] ");
    // A text with no "] " after the prefix is returned whole.
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

Result<void> CheckLimits(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.maxBytes) {
    return Fail(base::Sprintf("JSON text of %d bytes exceeds the limit of %d bytes", text.size(),
                              limits.maxBytes));
  }
  // This measures only the first value, so ParseJson can pass here and still fail in the parser on
  // trailing text.
  if (JsonNestingDepth(text) > limits.maxDepth) {
    return Fail(base::Sprintf("JSON nesting deeper than %d levels", limits.maxDepth));
  }
  return {};
}

}  // namespace

size_t JsonNestingDepth(std::string_view text) {
  size_t start = text.find_first_not_of(" \t\r\n");
  // Empty or all-blank text gives depth 0 and is left for the parser to reject.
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
        // Skipping the escaped character keeps \" from closing the string; a final backslash steps
        // past the end and ends the loop.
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
        // For "{"a":[1]} [[[[" this returns 2; text after the first value is not scanned.
        if (--depth == 0) return deepest;  // the first value ends here
        break;
      default:
        break;
    }
  }
  return deepest;
}

Result<nlohmann::json> ParseJson(std::string_view text, const JsonLimits& limits) {
  if (auto ok = CheckLimits(text, limits); !ok) return std::unexpected(ok.error());
  std::string sanitized;
  // The text is copied only when it is ill-formed; text then views sanitized, which must outlive
  // the parse.
  if (limits.replaceInvalidUtf8 && !base::ValidUtf8(text)) {
    sanitized = base::SanitizeUtf8(text);
    text = sanitized;
  }
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(ParserMessage(e));
  }
}

Result<nlohmann::json> ParseFirstJsonValue(std::string_view text, const JsonLimits& limits) {
  if (auto ok = CheckLimits(text, limits); !ok) return std::unexpected(ok.error());
  try {
    // operator>> parses one value and leaves the rest of the stream unread.
    std::istringstream in{limits.replaceInvalidUtf8 ? base::SanitizeUtf8(text) : std::string(text)};
    nlohmann::json value;
    in >> value;
    return value;
  } catch (const std::exception& e) {
    return Fail(ParserMessage(e));
  }
}

}  // namespace orvane::updater
