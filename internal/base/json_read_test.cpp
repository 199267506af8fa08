/*
 * Exercises the JSON readers with table-driven cases: size and depth limits checked before
 * parsing, the optional reading of ill-formed UTF-8 and lone surrogate escapes as U+FFFD, reading
 * only the first value, the object requirement, each member reader against each kind of value,
 * date-times read through a caller's parser, and the two scanners that work on raw text. Errors
 * are matched by substring or by whole text, so changing a message's wording breaks these tests.
 */
#include "internal/base/json_read.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace orvane::base {
namespace {

using nlohmann::json;

// Small limits let short texts reach them: at depth 4 "[[[[1]]]]" passes and five brackets fail,
// and the 301-byte case exceeds 256.
constexpr JsonLimits kLimits{.maxBytes = 256, .maxDepth = 4};

TEST(JsonRead, LimitsAreCheckedBeforeParsing) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
  // Error texts are matched as substrings; "{} {}" fails because ParseJson wants exactly one
  // value, and the cut-off object fails in the parser, not in CheckLimits.
  const Case cases[] = {
      {"{}", ""},
      {" [1, [2, [3]]] ", ""},
      {"[[[[1]]]]", ""},
      {"[[[[[1]]]]]", "JSON nesting deeper than 4 levels"},
      // Brackets inside texts do not count.
      {R"(["[[[[[[", "\"]]]"])", ""},
      {std::string(300, ' ') + "1", "JSON text of 301 bytes exceeds the limit of 256 bytes"},
      {"", "unexpected end of JSON input"},
      {" \r\n\t", "unexpected end of JSON input"},
      {"{} {}", "parse error"},
      {"{\"a\":", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseJson(c.text, kLimits);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Contains(c.error)) << r.error().Message();
      // nlohmann's "[json.exception....]" bracket is not part of the text.
      EXPECT_FALSE(r.error().Contains("[json.exception")) << r.error().Message();
    }
  }
}

TEST(JsonRead, IllFormedUtf8IsRefusedOrReadAsReplacementCharacter) {
  // "\xC3" opens a two-byte UTF-8 sequence that the closing quote cannot continue, so the text is
  // ill-formed: strict limits refuse it, lenient ones read U+FFFD.
  const std::string text = "{\"name\":\"caf\xC3\"}";
  EXPECT_FALSE(ParseJson(text, kLimits));
  JsonLimits lenient = kLimits;
  lenient.replaceInvalidUtf8 = true;
  auto r = ParseJson(text, lenient);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->at("name").get<std::string>(), "caf\xEF\xBF\xBD");
  // The trailing text shows that ParseFirstJsonValue also rewrites the text before handing it to
  // the stream.
  auto first = ParseFirstJsonValue(text + " trailing", lenient);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->at("name").get<std::string>(), "caf\xEF\xBF\xBD");
}

// \u escapes that encode no character (a surrogate without its partner) are read as U+FFFD
// under the same option; pairs, other escapes and the text around them are kept.
TEST(JsonRead, LoneSurrogateEscapesAreRefusedOrReadAsReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600, escaped as the pair \ud83d\ude00
  struct Case {
    std::string value;  // the JSON text of a string
    std::string read;
  };
  const Case cases[] = {
      {R"("\ud800")", fffd},
      {R"("\udc00")", fffd},
      {R"("a\uDBFFb")", "a" + fffd + "b"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\ud800")", fffd + fffd},
      {R"("\udc00\ud800")", fffd + fffd},
      {R"("\ud800\ud83d\ude00")", fffd + grin},
      {R"("\ud83d\ude00\udc00")", grin + fffd},
      {R"("\ud800\n")", fffd + "\n"},
      {R"("\ud800")" + std::string(" "), fffd},
  };
  JsonLimits lenient = kLimits;
  lenient.replaceInvalidUtf8 = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Each case serves as both key and value, and the following "n" member checks that the rewrite
    // left the text after the escape intact.
    const std::string text = "{" + c.value + ": " + c.value + ", \"n\": 1}";
    EXPECT_FALSE(ParseJson(text, kLimits));
    auto r = ParseJson(text, lenient);
    ASSERT_TRUE(r) << r.error().Message();
    // Looking the key up by its decoded text shows that keys are rewritten as well as values.
    EXPECT_EQ(r->at(c.read).get<std::string>(), c.read);  // in keys and values alike
    EXPECT_EQ(r->at("n").get<int>(), 1);
    auto first = ParseFirstJsonValue(text + " trailing", lenient);
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(first->at(c.read).get<std::string>(), c.read);
  }
  // What only looks like such an escape is left as it is: an escaped backslash, a pair, text
  // outside strings (which stays an error of its own).
  for (const auto& [text, read] : std::vector<std::pair<std::string, std::string>>{
           {R"(["\\ud800"])", "\\ud800"}, {R"(["\ud83d\ude00"])", grin}}) {
    SCOPED_TRACE(text);
    auto r = ParseJson(text, lenient);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->at(0).get<std::string>(), read);
  }
  EXPECT_FALSE(ParseJson(R"([\ud800])", lenient));
  EXPECT_FALSE(ParseJson(R"(["\ud80"])", lenient));
}

TEST(JsonRead, FirstValueIgnoresWhatFollows) {
  // operator>> stops after the object, and JsonNestingDepth stops where the first value closes, so
  // the "{" in the trailing garbage neither parses nor counts toward depth.
  auto r = ParseFirstJsonValue(R"({"percentage": 5} garbage {)", kLimits);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->at("percentage").get<int>(), 5);
  // The empty text fails in CheckLimits before any stream is built; "nope" fails in the parser.
  EXPECT_FALSE(ParseFirstJsonValue("", kLimits));
  EXPECT_FALSE(ParseFirstJsonValue("nope", kLimits));
}

TEST(JsonRead, ObjectIsRequiredWhereOneIsExpected) {
  // "null" parses as a value and is refused only by the object check.
  for (const char* text : {"[]", "1", "\"x\"", "null"}) {
    auto r = ParseJsonObject(text, kLimits);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().Message().starts_with("expected a JSON object, got ")) << text;
  }
  EXPECT_TRUE(ParseJsonObject("{}", kLimits));
}

// Every reader with every kind of value: what it reads, or the one error text.
TEST(JsonRead, MemberReadersShareOneSetOfTexts) {
  // "big" is the largest int64; "huge" is one more, which nlohmann keeps as unsigned and ReadInt
  // refuses; "float" and "exp" are floating-point values although they are whole numbers.
  const json doc = json::parse(R"({
    "text": "abc", "int": -7, "big": 9223372036854775807, "huge": 9223372036854775808,
    "float": 1.0, "exp": 1e2, "bool": true, "null": null, "list": ["a", null, "b"],
    "object": {"k": 1}, "badlist": ["a", 1]
  })");

  struct Case {
    std::string reader;
    std::string key;
    std::string want;  // the value read as text, or "error: <text>"
  };
  // "<kept>" means the reader left its starting value; "<absent>" means the optional list or the
  // object pointer is empty.
  const Case cases[] = {
      {"text", "text", "abc"},
      {"text", "int", R"(error: member "int": expected a text)"},
      {"text", "null", "<kept>"},
      {"text", "missing", "<kept>"},
      {"int", "int", "-7"},
      {"int", "big", "9223372036854775807"},
      {"int", "huge", R"(error: member "huge": integer out of range)"},
      {"int", "float", R"(error: member "float": expected an integer)"},
      {"int", "exp", R"(error: member "exp": expected an integer)"},
      {"int", "text", R"(error: member "text": expected an integer)"},
      {"int", "null", "<kept>"},
      {"bool", "bool", "true"},
      {"bool", "int", R"(error: member "int": expected a boolean)"},
      {"number", "float", "1.000000"},
      {"number", "int", "-7.000000"},
      {"number", "text", R"(error: member "text": expected a number)"},
      {"list", "list", "a,,b"},
      {"list", "null", "<absent>"},
      {"list", "text", R"(error: member "text": expected a list of texts)"},
      {"list", "badlist", R"(error: member "badlist": expected a list of texts)"},
      {"object", "object", "{\"k\":1}"},
      {"object", "null", "<absent>"},
      {"object", "list", R"(error: member "list": expected an object)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reader + " " + c.key);
    std::string got;
    Result<void> r;
    if (c.reader == "text") {
      std::string v = "<kept>";
      r = ReadText(doc, c.key, v);
      got = v;
    } else if (c.reader == "int") {
      // 42 is a value no case reads, so an unchanged 42 shows the member was left alone.
      int64_t v = 42;
      r = ReadInt(doc, c.key, v);
      got = v == 42 ? "<kept>" : std::to_string(v);
    } else if (c.reader == "bool") {
      bool v = false;
      r = ReadBool(doc, c.key, v);
      got = v ? "true" : "false";
    } else if (c.reader == "number") {
      double v = 0;
      r = ReadNumber(doc, c.key, v);
      got = std::to_string(v);
    } else if (c.reader == "list") {
      // The list starts as {"old"}, so a null member visibly resets it and a read list visibly
      // replaces it.
      std::optional<std::vector<std::string>> v = std::vector<std::string>{"old"};
      r = ReadTextList(doc, c.key, v);
      if (!v) {
        got = "<absent>";
      } else {
        for (size_t i = 0; i < v->size(); ++i) got += (i ? "," : "") + (*v)[i];
      }
    } else {
      auto o = ReadObject(doc, c.key);
      // ReadObject returns a pointer rather than Result<void>, so its error is copied into r to
      // share the check below.
      r = o ? Result<void>() : std::unexpected(o.error());
      if (o) got = *o ? (*o)->dump() : "<absent>";
    }
    if (!r) got = "error: " + r.error().Message();
    EXPECT_EQ(got, c.want);
  }
}

// ReadTime's parser for these tests: "unset" gives an empty optional, which ReadTime stores,
// clearing the field; any other text goes to ParseRFC3339.
Result<std::optional<TimePoint>> ParseOrUnset(std::string_view text) {
  if (text == "unset") return std::optional<TimePoint>();
  auto t = ParseRFC3339(text);
  if (!t) return std::unexpected(t.error());
  return std::optional<TimePoint>(*t);
}

TEST(JsonRead, TimesAreReadByTheRecordsParser) {
  const json doc = json::parse(
      R"({"at": "2026-05-13T13:43:32+03:00", "unset": "unset", "bad": "yesterday", "n": 5})");
  std::optional<TimePoint> t;
  std::string text;
  ASSERT_TRUE(ReadTime(doc, "at", t, ParseOrUnset, &text));
  // The +03:00 offset is applied, so the instant equals 10:43:32Z, while text keeps the member as
  // written.
  EXPECT_EQ(t, *ParseRFC3339("2026-05-13T10:43:32Z"));
  EXPECT_EQ(text, "2026-05-13T13:43:32+03:00");
  ASSERT_TRUE(ReadTime(doc, "unset", t, ParseOrUnset));
  EXPECT_FALSE(t);
  // Giving t a value before reading "missing" shows the field is left alone, while text is still
  // overwritten with the empty string.
  t = TimePoint{};
  ASSERT_TRUE(ReadTime(doc, "missing", t, ParseOrUnset, &text));
  EXPECT_TRUE(t);  // left as it was
  EXPECT_EQ(text, "");
  auto bad = ReadTime(doc, "bad", t, ParseOrUnset);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("member \"bad\": ")) << bad.error().Message();
  // A number where a text is expected fails in ReadText before the parser is called, so the
  // message has no parser part.
  auto notText = ReadTime(doc, "n", t, ParseOrUnset);
  ASSERT_FALSE(notText);
  EXPECT_EQ(notText.error().Message(), "member \"n\": expected a text");
}

TEST(JsonNestingDepth, CountsOnlyTheFirstValueAndSkipsStrings) {
  EXPECT_EQ(JsonNestingDepth("1"), 0u);
  // The first value 5 is a scalar, so the depth is 0 and the brackets after it are never scanned.
  EXPECT_EQ(JsonNestingDepth("5 [[["), 0u);
  EXPECT_EQ(JsonNestingDepth(R"({"a":"[[[[","b":[{}]})"), 3u);
  // The escaped quote does not end the string, so "[[" stays text; the object closes back at depth
  // 0 and the "[[[[" after it is ignored.
  EXPECT_EQ(JsonNestingDepth(R"({"a":"\"[["} [[[[)"), 1u);
  EXPECT_EQ(JsonNestingDepth("  [[]] {"), 2u);
  // "[]" ends the first value at depth 1; the deeper array after it is not counted.
  EXPECT_EQ(JsonNestingDepth("[] [[[[]]]]"), 1u);
}

// The members as the text writes them, for texts the parser accepted: strings with brackets,
// quotes and backslashes in them, nested values, numbers and literals, white space anywhere.
TEST(JsonObjectMembers, FindsEachMemberAsWritten) {
  using Members = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* text;
    Members want;
  } cases[] = {
      {"{}", {}},
      {" \n{ \t} ", {}},
      {R"({"a":1})", {{R"("a")", "1"}}},
      {"{\n  \"a\" :\t-1.5e3 ,\r\n \"b\": true,\"c\":null }",
       {{R"("a")", "-1.5e3"}, {R"("b")", "true"}, {R"("c")", "null"}}},
      {R"({"s":"x}\"],{","t":"\\"})", {{R"("s")", R"("x}\"],{")"}, {R"("t")", R"("\\")"}}},
      {R"({"o":{"p":[1,{"q":"]}"}],"r":{}},"l":[ [ ], "[" ]})",
       {{R"("o")", R"({"p":[1,{"q":"]}"}],"r":{}})"}, {R"("l")", R"([ [ ], "[" ])"}}},
      {R"({"k\u00e7":"v","k\u00e7":"w"})",
       {{R"("k\u00e7")", R"("v")"}, {R"("k\u00e7")", R"("w")"}}},
      {"[1,2]", {}},
      {"null", {}},
  };
  // Texts whose top value is not an object, such as "[1,2]" and "null", give no members.
  for (const Case& c : cases) {
    Members got;
    for (const JsonMemberText& m : JsonObjectMembers(c.text)) got.emplace_back(m.key, m.value);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

}  // namespace
}  // namespace orvane::base
