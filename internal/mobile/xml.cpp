#include "internal/mobile/xml.h"

#include <algorithm>
#include <functional>

#include "internal/base/format.h"

namespace orvane::mobile {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  size_t at = 0;
  while ((at = FindText(text, what, at)) != std::string::npos) {
    text.replace(at, what.size(), with);
    at += with.size();
  }
}

}  // namespace

size_t FindText(std::string_view text, std::string_view needle, size_t from) {
  if (from > text.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  const auto rest = text.substr(from);
  const auto at = std::search(rest.begin(), rest.end(),
                              std::boyer_moore_horspool_searcher(needle.begin(), needle.end()));
  if (at == rest.end()) return std::string_view::npos;
  return from + static_cast<size_t>(at - rest.begin());
}

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\xEF\xBF\xBD";
        } else {
          out += c;
        }
    }
  }
  return out;
}

Result<std::string> parseXMLValue(std::string_view reply, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  const size_t start = FindText(reply, open);
  if (start == std::string_view::npos) return Fail(base::Sprintf("tag %s not found", name));
  const size_t from = start + open.size();
  const size_t end = FindText(reply, close, from);
  if (end == std::string_view::npos) {
    return Fail(base::Sprintf("closing tag %s not found", name));
  }
  return std::string(TrimSpace(reply.substr(from, end - from)));
}

Result<void> checkForError(std::string_view reply) {
  auto status = parseXMLValue(reply, "StatusCode");
  if (!status || *status != "true") return {};
  auto message = parseXMLValue(reply, "HataMsj");
  const std::string text = message && !message->empty()
                               ? *message
                               : std::string("Unknown error from mobile signature service");
  return Fail(base::Sprintf("ZENTUErrorBegin %s ZENTUErrorEnd", text));
}

std::string RedactPassword(std::string text, std::string_view password) {
  if (password.empty()) return text;
  ReplaceAll(text, password, "********");
  const std::string escaped = XmlEscape(password);
  if (escaped != password) ReplaceAll(text, escaped, "********");
  return text;
}

}  // namespace orvane::mobile
