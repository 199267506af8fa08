#include "internal/mobile/xml.h"

#include <algorithm>
#include <functional>

#include "internal/base/format.h"
#include "internal/base/markup.h"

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

// One needle's Boyer-Moore-Horspool table, built once for any number of searches.
class Needle {
 public:
  explicit Needle(std::string_view text) : text_(text), searcher_(text.begin(), text.end()) {}
  size_t In(std::string_view text, size_t from) const {
    if (from > text.size()) return std::string_view::npos;
    if (text_.empty()) return from;
    const auto rest = text.substr(from);
    const auto at = std::search(rest.begin(), rest.end(), searcher_);
    if (at == rest.end()) return std::string_view::npos;
    return from + static_cast<size_t>(at - rest.begin());
  }
  size_t size() const { return text_.size(); }

 private:
  std::string_view text_;
  std::boyer_moore_horspool_searcher<std::string_view::const_iterator> searcher_;
};

}  // namespace

size_t FindText(std::string_view text, std::string_view needle, size_t from) {
  return Needle(needle).In(text, from);
}

std::string XmlEscape(std::string_view text) {
  return base::EscapeMarkup(text, base::Markup::kXml);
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

std::optional<std::string> ElementText(std::string_view xml, std::string_view localName) {
  constexpr size_t kNone = std::string_view::npos;
  // Prefixes are short names; a longer run of name characters before the colon is no prefix
  // (and bounds the look back at each match).
  constexpr size_t kMaxPrefix = 64;
  auto nameChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
  };
  const Needle name(localName);
  size_t at = 0;
  while ((at = name.In(xml, at)) != kNone) {
    const size_t nameEnd = at + localName.size();
    size_t open = kNone;  // the "<" of the start tag
    if (at > 0 && xml[at - 1] == '<') {
      open = at - 1;
    } else if (at > 1 && xml[at - 1] == ':') {
      size_t i = at - 1;
      while (i > 0 && at - 1 - i < kMaxPrefix && nameChar(xml[i - 1])) --i;
      if (i > 0 && i < at - 1 && xml[i - 1] == '<') open = i - 1;
    }
    const char after = nameEnd < xml.size() ? xml[nameEnd] : '\0';
    if (open == kNone || !(after == '>' || after == '/' || IsSpace(after))) {
      at += 1;
      continue;
    }
    // The end of the start tag: the first ">" outside a quoted attribute value.
    size_t close = nameEnd;
    char quote = 0;
    for (; close < xml.size(); ++close) {
      const char c = xml[close];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (close == xml.size()) return std::nullopt;
    if (xml[close - 1] == '/') {  // an empty element
      at = close + 1;
      continue;
    }
    const std::string endTag = "</" + std::string(xml.substr(open + 1, nameEnd - open - 1)) + ">";
    const size_t end = FindText(xml, endTag, close + 1);
    if (end == kNone) return std::nullopt;
    return std::string(TrimSpace(xml.substr(close + 1, end - close - 1)));
  }
  return std::nullopt;
}

bool IsXmlText(std::string_view bytes) {
  const std::string_view text = TrimSpace(bytes);
  if (!text.starts_with('<')) return false;
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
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

std::string RedactPassword(std::string_view text, std::string_view password) {
  constexpr size_t kNone = std::string_view::npos;
  if (password.empty()) return std::string(text);
  const std::string escaped = XmlEscape(password);
  const Needle plain(password);
  const Needle xml(escaped);
  // One pass over the text, appending the pieces between matches: replacing in place would
  // move the rest of a megabyte reply at every match. Each form's next match is looked for
  // again only once the cut has passed it; at one position the escaped form, the longer, is
  // cut ("a&" and "a&amp;" begin alike).
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  size_t nextPlain = plain.In(text, 0);
  size_t nextXml = escaped != password ? xml.In(text, 0) : kNone;
  while (nextPlain != kNone || nextXml != kNone) {
    const bool cutXml = nextXml != kNone && (nextPlain == kNone || nextXml <= nextPlain);
    const size_t pos = cutXml ? nextXml : nextPlain;
    out.append(text.substr(at, pos - at));
    out += "********";
    at = pos + (cutXml ? xml.size() : plain.size());
    if (nextPlain != kNone && nextPlain < at) nextPlain = plain.In(text, at);
    if (nextXml != kNone && nextXml < at) nextXml = xml.In(text, at);
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace orvane::mobile
