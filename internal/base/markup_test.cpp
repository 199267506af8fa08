/*
 * Tests EscapeMarkup against a table of cases, each giving a kind of markup, an input and the
 * exact expected output, compared one by one so that a failure names its markup and text.
 */
#include "internal/base/markup.h"

#include <gtest/gtest.h>

namespace orvane::base {
namespace {

TEST(EscapeMarkup, EachKindOfMarkupWritesItsOwnReferences) {
  struct Case {
    Markup markup;
    std::string text, escaped;
  };
  // Holds every character that some kind of markup rewrites, then a two-byte UTF-8 letter that
  // every kind must leave as it stands.
  const std::string every = "&<>\"'\r\n\tŞ";
  // The explicit length of 9 keeps the NUL and bell bytes; built from the literal alone, the
  // string would end at the NUL.
  const std::string controls("nul\0bell\a", 9);
  const Case cases[] = {
      {Markup::kCanonicalXmlText, every, "&amp;&lt;&gt;\"'&#xD;\n\tŞ"},
      {Markup::kXml, every, "&amp;&lt;&gt;&quot;&apos;&#13;&#10;&#9;Ş"},
      {Markup::kHtml, every, "&amp;&lt;&gt;&#34;&#39;\r\n\tŞ"},
      // Only XML replaces the controls it cannot carry; Canonical XML's callers refuse them.
      {Markup::kCanonicalXmlText, controls, controls},
      {Markup::kXml, controls,
       "nul\xEF\xBF\xBD"
       "bell\xEF\xBF\xBD"},
      {Markup::kHtml, controls, controls},
      {Markup::kXml, "\x1F\x20\x7F", "\xEF\xBF\xBD \x7F"},
      // References are not recognised: their "&" is escaped again.
      {Markup::kCanonicalXmlText, "&amp;", "&amp;amp;"},
      {Markup::kXml, "&amp;", "&amp;amp;"},
      {Markup::kHtml, "&#39;", "&amp;#39;"},
      {Markup::kCanonicalXmlText, "]]>", "]]&gt;"},
      {Markup::kXml, "\"/><AP_Info AP_ID=\"x", "&quot;/&gt;&lt;AP_Info AP_ID=&quot;x"},
      {Markup::kHtml, "Türkçe ğüşiöç €𝄞", "Türkçe ğüşiöç €𝄞"},
      {Markup::kXml, "", ""},
      {Markup::kHtml, "plain", "plain"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeMarkup(c.text, c.markup), c.escaped)
        << static_cast<int>(c.markup) << ": " << c.text;
  }
}

}  // namespace
}  // namespace orvane::base
