#include "internal/base/markup.h"

#include <array>
#include <cstddef>

namespace orvane::base {
namespace {

// What each character is written as, by kind of markup; empty: as it stands.
struct Rule {
  char c;
  std::string_view canonicalXmlText, xml, html;
};
constexpr Rule kRules[] = {
    // char  Canonical XML text  XML         HTML
    {'&', "&amp;", "&amp;", "&amp;"}, {'<', "&lt;", "&lt;", "&lt;"}, {'>', "&gt;", "&gt;", "&gt;"},
    {'"', "", "&quot;", "&#34;"},     {'\'', "", "&apos;", "&#39;"}, {'\t', "", "&#9;", ""},
    {'\n', "", "&#10;", ""},          {'\r', "&#xD;", "&#13;", ""},
};
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

using Table = std::array<std::string_view, 256>;

constexpr Table MakeTable(Markup markup) {
  Table table{};
  // XML 1.0 allows no C0 control but tab, line feed and carriage return (section 2.2).
  if (markup == Markup::kXml) {
    for (size_t c = 0; c < 0x20; ++c) table[c] = kReplacement;
  }
  for (const Rule& r : kRules) {
    table[static_cast<unsigned char>(r.c)] = markup == Markup::kCanonicalXmlText
                                                 ? r.canonicalXmlText
                                             : markup == Markup::kXml ? r.xml
                                                                      : r.html;
  }
  return table;
}

constexpr Table kTables[] = {MakeTable(Markup::kCanonicalXmlText), MakeTable(Markup::kXml),
                             MakeTable(Markup::kHtml)};

}  // namespace

std::string EscapeMarkup(std::string_view text, Markup markup) {
  const Table& table = kTables[static_cast<size_t>(markup)];
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const std::string_view reference = table[static_cast<unsigned char>(c)];
    if (reference.empty()) {
      out += c;
    } else {
      out += reference;
    }
  }
  return out;
}

}  // namespace orvane::base
