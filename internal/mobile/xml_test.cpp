#include "internal/mobile/xml.h"

#include <gtest/gtest.h>

namespace orvane::mobile {
namespace {

TEST(Xml, Escape) {
  struct Case {
    std::string text, escaped;
  } cases[] = {
      {"plain text", "plain text"},
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
      {"\"/><AP_Info AP_ID=\"x", "&quot;/&gt;&lt;AP_Info AP_ID=&quot;x"},
      {"tab\tline\ncr\r", "tab&#9;line&#10;cr&#13;"},
      {std::string("nul\0bell\a", 9),
       "nul\xEF\xBF\xBD"
       "bell\xEF\xBF\xBD"},
      {"Türkçe ğüşiöç", "Türkçe ğüşiöç"},
      {"&amp;", "&amp;amp;"},
      {"&<>\"'\r\n\tŞ", "&amp;&lt;&gt;&quot;&apos;&#13;&#10;&#9;Ş"},
  };
  for (const Case& c : cases) EXPECT_EQ(XmlEscape(c.text), c.escaped) << c.text;
}

TEST(Xml, ParseXMLValue) {
  struct Case {
    std::string reply, name;
    std::optional<std::string> value;  // nullopt: the error below
    std::string error;
  } cases[] = {
      {"<a><b> text \n</b></a>", "b", "text", ""},
      {"<ns2:Sig>abc</ns2:Sig>", "ns2:Sig", "abc", ""},
      {"<ns2:Sig>abc</ns2:Sig>", "Sig", std::nullopt, "tag Sig not found"},
      {"<x></x>", "x", "", ""},
      // An end tag before the start tag: the text runs to the first end tag after the start.
      {"</v><v>one</v><v>two</v>", "v", "one", ""},
      // A start tag with attributes, or an empty element, is not the element's start tag.
      {"<v Id=\"1\">one</v>", "v", std::nullopt, "tag v not found"},
      {"<v/>", "v", std::nullopt, "tag v not found"},
      {"<v Id=\"1\">one</v><v>two</v>", "v", "two", ""},
      {"<v>open", "v", std::nullopt, "closing tag v not found"},
      {"", "v", std::nullopt, "tag v not found"},
      {"<v>\t x y \r\n</v>", "v", "x y", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    auto got = parseXMLValue(c.reply, c.name);
    if (c.value) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(Xml, ElementText) {
  struct Case {
    std::string xml;
    std::optional<std::string> text;
  } cases[] = {
      {"<s><v> abc </v></s>", "abc"},
      {"<v Id=\"sv-1\">abc</v>", "abc"},
      {"<ds:v>abc</ds:v>", "abc"},
      {"<ns-5.x:v\n  xmlns:ns-5.x=\"urn:x\" Id='a>b'>abc</ns-5.x:v>", "abc"},
      // The end tag of the same qualified name.
      {"<a:v>abc</v></a:v>", "abc</v>"},
      // Other names that end or begin alike, and empty elements, are passed over.
      {"<xv>no</xv><vx>no</vx><v/><v Id=\"e\" /><v>yes</v>", "yes"},
      {"<a:b:v>no</a:b:v>", std::nullopt},
      {"v>no</v>", std::nullopt},
      {"<v>open", std::nullopt},
      {"<v Id=\"open>", std::nullopt},
      {"", std::nullopt},
      // A prefix longer than a name is no prefix.
      {"<" + std::string(100, 'p') + ":v>no</" + std::string(100, 'p') + ":v>", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    EXPECT_EQ(ElementText(c.xml, "v"), c.text);
  }
  // A megabyte of near misses costs a pass, and the element after them is found.
  std::string hostile;
  while (hostile.size() < 1024 * 1024) hostile += "<x:SignatureValueX";
  EXPECT_EQ(ElementText(hostile + "<SignatureValue>v</SignatureValue>", "SignatureValue"), "v");
}

TEST(Xml, IsXmlText) {
  EXPECT_TRUE(IsXmlText("<Signature/>"));
  EXPECT_TRUE(IsXmlText(" \r\n\t<?xml version=\"1.0\"?>\n<Signature>\tx</Signature>"));
  EXPECT_FALSE(IsXmlText(""));
  EXPECT_FALSE(IsXmlText("AQID"));
  // A binary value that happens to begin with "<".
  EXPECT_FALSE(IsXmlText(std::string("<\x01\x9F\0abc", 7)));
}

TEST(Xml, CheckForError) {
  struct Case {
    std::string reply;
    std::string error;  // empty: passes
  } cases[] = {
      {"<StatusCode>true</StatusCode><HataMsj>İşlem iptal edildi</HataMsj>",
       "ZENTUErrorBegin İşlem iptal edildi ZENTUErrorEnd"},
      {"<StatusCode> true </StatusCode><HataMsj> Zaman aşımı </HataMsj>",
       "ZENTUErrorBegin Zaman aşımı ZENTUErrorEnd"},
      {"<StatusCode>true</StatusCode>",
       "ZENTUErrorBegin Unknown error from mobile signature service ZENTUErrorEnd"},
      {"<StatusCode>true</StatusCode><HataMsj></HataMsj>",
       "ZENTUErrorBegin Unknown error from mobile signature service ZENTUErrorEnd"},
      {"<StatusCode>false</StatusCode><HataMsj>ignored</HataMsj>", ""},
      {"<StatusCode>TRUE</StatusCode>", ""},
      {"<StatusCode Value=\"500\"/><StatusCode Value=\"true\"/>", ""},
      {"<ns2:StatusCode>true</ns2:StatusCode>", ""},
      {"no status at all", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    auto got = checkForError(c.reply);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(Xml, FindText) {
  EXPECT_EQ(FindText("abcabc", "ca"), 2u);
  EXPECT_EQ(FindText("abcabc", "abc", 1), 3u);
  EXPECT_EQ(FindText("abc", "abcd"), std::string::npos);
  EXPECT_EQ(FindText("abc", "", 2), 2u);
  EXPECT_EQ(FindText("abc", "a", 4), std::string::npos);
  EXPECT_EQ(FindText(std::string(1000, '<') + "<x>", "<x>"), 1000u);
}

TEST(Xml, RedactPassword) {
  EXPECT_EQ(RedactPassword("<AP_Info AP_PWD=\"p&lt;1\"/> p<1 p<1", "p<1"),
            "<AP_Info AP_PWD=\"********\"/> ******** ********");
  EXPECT_EQ(RedactPassword("nothing to hide", ""), "nothing to hide");
  EXPECT_EQ(RedactPassword("abcabc", "abc"), "****************");
  // At one position the escaped form is cut whole, not its plain beginning.
  EXPECT_EQ(RedactPassword("x a&amp; a& y", "a&"), "x ******** ******** y");
}

TEST(Xml, RedactPasswordOverAHostileReply) {
  // A megabyte that repeats a short password, as it stands and escaped, end to end.
  const std::string password = "v&<f9";
  const std::string unit = password + "v&amp;&lt;f9";
  std::string body;
  std::string want;
  while (body.size() < 1024 * 1024) {
    body += unit;
    want += "****************";
  }
  body += "<tail/>";
  want += "<tail/>";
  EXPECT_EQ(RedactPassword(body, password), want);
}

}  // namespace
}  // namespace orvane::mobile
