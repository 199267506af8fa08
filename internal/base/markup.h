#pragma once
// Text written into XML or HTML markup: the one escaper of the tree. What must become a
// reference differs with where the text goes, so the caller names the kind of markup; the
// table in markup.cpp states every kind side by side.
//
// Pure functions; thread-safe.
#include <string>
#include <string_view>

namespace orvane::base {

enum class Markup {
  // Character data as Canonical XML 1.0 writes a text node: "&" "&amp;", "<" "&lt;",
  // ">" "&gt;", CR "&#xD;" (a CR written as it stands would come out of a parser's line-end
  // normalisation as LF). Everything else as it stands: the caller checks that the text is
  // XML 1.0 characters.
  kCanonicalXmlText,
  // Character data, or an attribute value in either quotes, of an XML document we write (SOAP
  // requests): & < > " ' as entity references; tab, line feed and carriage return as
  // character references (so an attribute value keeps them); the other C0 controls, which
  // XML 1.0 cannot carry at all, as U+FFFD.
  kXml,
  // HTML text or a quoted attribute value: & < > " ' as "&amp;" "&lt;" "&gt;" "&#34;" "&#39;"
  // (the numeric forms, which every HTML version reads); controls as they stand.
  kHtml,
};

// The text with each character that the markup gives a meaning to written as a reference.
// Byte-wise: every such character is ASCII, so UTF-8 passes through unchanged.
std::string EscapeMarkup(std::string_view text, Markup markup);

}  // namespace orvane::base
