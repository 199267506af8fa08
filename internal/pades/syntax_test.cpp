/*
 * Table-driven tests of the PDF syntax helpers. Each case gives an input and the exact entries,
 * items, reference numbers, decoded bytes or error message expected, and SCOPED_TRACE labels any
 * failure with the case. The parse tests compare whole results, so they also pin entry order and
 * the verbatim value text. The Dictionary test chains edits on one parsed object and then parses
 * its Text again.
 */
#include "internal/pades/syntax.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace orvane::pades {
namespace {

using namespace std::string_literals;

using Entries = std::vector<std::pair<std::string, std::string>>;

// Turns entries into pairs so that a whole dictionary can be compared with a literal list in one
// EXPECT_EQ.
Entries Flat(const Dictionary& d) {
  Entries out;
  for (const auto& e : d.Entries) out.emplace_back(e.Key, e.Value);
  return out;
}

struct DictCase {
  const char* name;
  std::string text;
  Entries entries;
};

TEST(ParseDictionary, CutsEntriesKeepingEachValueAsWritten) {
  // Values keep their inner bytes: the "s" literals keep a NUL, which the lexer skips as white
  // space, inside the reference text "12\r\n\t0\f\0R". The trailing "stream\nxx" is ignored
  // because parsing stops at ">>".
  const std::vector<DictCase> cases = {
      {"plain", "<< /Type /Catalog /Pages 2 0 R >>", {{"/Type", "/Catalog"}, {"/Pages", "2 0 R"}}},
      {"no blanks",
       "<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]>>",
       {{"/Type", "/Page"}, {"/Parent", "2 0 R"}, {"/MediaBox", "[0 0 595 842]"}}},
      {"nested dictionaries",
       "<< /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R>> >>",
       {{"/Resources", "<< /Font << /F1 4 0 R >> >>"}, {"/Contents", "5 0 R"}}},
      {"string holding >>", "<< /T (a >> b) /V 1 >>", {{"/T", "(a >> b)"}, {"/V", "1"}}},
      {"escaped parentheses",
       "<< /T (x \\) y \\( z) /U (a (b) c) >>",
       {{"/T", "(x \\) y \\( z)"}, {"/U", "(a (b) c)"}}},
      {"backslash before the close", "<< /T (a\\\\) /U 2 >>", {{"/T", "(a\\\\)"}, {"/U", "2"}}},
      {"comments",
       "<< % a comment >> here\n/A 1 % another\r/B /X%c\n>>",
       {{"/A", "1"}, {"/B", "/X"}}},
      {"reference with odd white space",
       "<< /Root 12\r\n\t0\f\0R /Size 3 >>"s,
       {{"/Root", "12\r\n\t0\f\0R"s}, {"/Size", "3"}}},
      {"hex strings",
       "<< /ID [<AB12> <cd 34>] /K <> >>",
       {{"/ID", "[<AB12> <cd 34>]"}, {"/K", "<>"}}},
      {"numbers and keywords",
       "<< /A -1.5 /B +3 /C true /D null /E .5 >>",
       {{"/A", "-1.5"}, {"/B", "+3"}, {"/C", "true"}, {"/D", "null"}, {"/E", ".5"}}},
      {"empty", "<<>>", {}},
      {"leading white space and trailing bytes", " \n<< /A 1 >> stream\nxx", {{"/A", "1"}}},
      {"array of dictionaries",
       "<< /Kids [<< /A 1 >> 3 0 R [ ] ] >>",
       {{"/Kids", "[<< /A 1 >> 3 0 R [ ] ]"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs with the default depth bound of 64.
    auto d = ParseDictionary(c.text);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(Flat(*d), c.entries);
  }
}

struct BadCase {
  const char* name;
  std::string text;
  const char* error;
};

TEST(ParseDictionary, RefusesBrokenInput) {
  // In "<< /N 3 0 >>", 3 is read as the value because ">>" follows the 0, not "R"; the 0 is then
  // taken as a key and is no name.
  const std::vector<BadCase> cases = {
      {"no dictionary", "[1 2]", "expected a dictionary"},
      {"empty input", "", "expected a dictionary"},
      {"unclosed", "<< /A 1", "unbalanced dictionary"},
      {"unclosed nested", "<< /A << /B 1 >>", "unbalanced dictionary"},
      {"key without value", "<< /A >>", "unbalanced dictionary"},
      {"two integers are no reference", "<< /N 3 0 >>", "unbalanced dictionary"},
      {"array closes dictionary", "<< /A 1 ] >>", "unbalanced dictionary"},
      {"unclosed array inside", "<< /A [1 2 >>", "unbalanced array"},
      {"unterminated string", "<< /A (abc >>", "unterminated string"},
      {"escaped close only", "<< /A (abc\\) >>", "unterminated string"},
      {"unterminated hex string", "<< /A <abc", "unterminated hex string"},
      {"stray close", "<< /A ) >>", "unbalanced dictionary"},
      {"too deep", "<< /A << /B << /C 1 >> >> >>", "values nested deeper than 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only "too deep" uses a bound of 2. The outer dictionary is level 1, /A's is level 2, and
    // /B's is level 3, which exceeds it.
    auto d = ParseDictionary(c.text, std::string(c.name) == "too deep" ? 2 : 64);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message(), c.error);
  }
}

// Both chains start inside one dictionary and open 100000 more levels without closing any. The
// expected error is the depth failure at level 65, not an unbalanced end.
TEST(ParseDictionary, DepthBombFailsAtTheBound) {
  for (const char* open : {"<< /A ", "[ "}) {
    SCOPED_TRACE(open);
    std::string bomb = "<< /A ";
    for (int i = 0; i < 100000; ++i) bomb += open;
    auto d = ParseDictionary(bomb);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message(), "values nested deeper than 64");
  }
  // The outer "<<" plus 63 nested ones make exactly 64 levels, closed by 64 ">>". This equals the
  // default bound, and the check fails only above it, so this input must parse.
  std::string exact = "<<";
  for (int i = 1; i < 64; ++i) exact += " /A <<";
  for (int i = 0; i < 64; ++i) exact += " >>";
  EXPECT_TRUE(ParseDictionary(exact));
}

TEST(ParseArray, CutsItems) {
  // In "[ 1 2 3 0 R ]", the lookahead after 1 sees 2 and then 3, not R, so 1 stays alone; only "3
  // 0 R" fuses into one item.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"[3 0 R 4 0 R]", {"3 0 R", "4 0 R"}},
      {"[ 1 2 3 0 R ]", {"1", "2", "3 0 R"}},
      {"[<< /A [1] >> (a]b) /N [ [ ] ] -2]", {"<< /A [1] >>", "(a]b)", "/N", "[ [ ] ]", "-2"}},
      {"[]", {}},
      {"[1 0 R%c\n2 0 R]", {"1 0 R", "2 0 R"}},
  };
  for (const auto& [text, items] : cases) {
    SCOPED_TRACE(text);
    auto a = ParseArray(text);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(*a, items);
  }
  // "[1 >>" fails because ">>" cannot start a value.
  const std::vector<BadCase> bad = {
      {"no array", "<< >>", "expected an array"},
      {"unclosed", "[1 2", "unbalanced array"},
      {"dict close", "[1 >>", "unbalanced array"},
      {"unterminated string", "[(a]", "unterminated string"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto a = ParseArray(c.text);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message(), c.error);
  }
}

TEST(ParseReference, AcceptsOnlyAWholeReference) {
  struct Case {
    std::string text;
    std::optional<std::pair<int64_t, int64_t>> ref;
  };
  // Signed numbers fail the leading-digit check, "1.0" lexes as a real, and the 20-digit number
  // overflows int64_t. "Rx" and " /Info" leave something other than the end after the reference. A
  // comment after "R" counts as white space.
  const std::vector<Case> cases = {
      {"12 0 R", std::pair<int64_t, int64_t>{12, 0}},
      {" 7\r\n3\tR\n", std::pair<int64_t, int64_t>{7, 3}},
      {"1\f0\0R"s, std::pair<int64_t, int64_t>{1, 0}},
      {"5 0 R%comment", std::pair<int64_t, int64_t>{5, 0}},
      {"12 0 Rx", std::nullopt},
      {"12 0 R /Info", std::nullopt},
      {"12 0", std::nullopt},
      {"-1 0 R", std::nullopt},
      {"+1 0 R", std::nullopt},
      {"1.0 0 R", std::nullopt},
      {"99999999999999999999 0 R", std::nullopt},
      {"/Name", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseReference(c.text);
    ASSERT_EQ(r.has_value(), c.ref.has_value());
    if (r) {
      EXPECT_EQ(r->Num, c.ref->first);
      EXPECT_EQ(r->Gen, c.ref->second);
    }
  }
}

TEST(DecodeString, DecodesLiteralAndHexStrings) {
  // The string "\0618" decodes "\061" to '1' and keeps the '8', giving "A018", written as two
  // literals. "<414>" pads the odd last digit to 0x40 '@'. The nullopt cases cover a bad hex
  // digit, a second token, a non-string value and an unterminated string.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"(abc)", "abc"},
      {"(a\\(b\\)c)", "a(b)c"},
      {"(a (nested) b)", "a (nested) b"},
      {"(\\n\\r\\t\\b\\f\\\\)", "\n\r\t\b\f\\"},
      {"(\\101\\60\\0618)",
       "A0"
       "18"},
      {"(\\q)", "q"},
      {"(line\\\r\nnext\\\nend)", "linenextend"},
      {"(a\r\nb\rc)", "a\nb\nc"},
      {"<48 65 6c6C6f>", "Hello"},
      {"<414>", "A@"},
      {"<>", ""},
      {" (x) ", "x"},
      {"<4G>", std::nullopt},
      {"(a) (b)", std::nullopt},
      {"/Name", std::nullopt},
      {"<< >>", std::nullopt},
      {"(open", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = DecodeString(text);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (got) {
      EXPECT_EQ(std::string(got->begin(), got->end()), *want);
    }
  }
}

TEST(Dictionary, SetRemoveAndText) {
  // /Pages appears twice in this input; Get returns the first.
  auto d = ParseDictionary("<< /Type /Catalog /Pages 2 0 R /A 1 /Pages 9 0 R >>");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d->Get("/Pages"), "2 0 R");
  EXPECT_EQ(d->Get("/Missing"), nullptr);
  EXPECT_EQ(d->Get("Pages"), nullptr);

  d->Set("/Pages", "3 0 R");  // the later duplicate goes
  EXPECT_EQ(d->Text(), "<< /Type /Catalog /Pages 3 0 R /A 1 >>");
  // A key that is not present is appended at the end.
  d->Set("/AcroForm", "<< /Fields [7 0 R] >>");
  EXPECT_EQ(d->Text(), "<< /Type /Catalog /Pages 3 0 R /A 1 /AcroForm << /Fields [7 0 R] >> >>");
  d->Remove("/A");
  d->Remove("/Nothing");
  EXPECT_EQ(d->Text(), "<< /Type /Catalog /Pages 3 0 R /AcroForm << /Fields [7 0 R] >> >>");

  // What Text writes reads back to the same entries.
  auto again = ParseDictionary(d->Text());
  ASSERT_TRUE(again);
  EXPECT_EQ(Flat(*again), Flat(*d));
  // An empty dictionary still writes the spaces between its delimiters.
  EXPECT_EQ(Dictionary{}.Text(), "<< >>");
}

}  // namespace
}  // namespace orvane::pades
