/*
 * Checks the writer's exact output bytes: the escaping of each kind of character, the compact and
 * indented layouts of one document, raw values kept as given, and the text of doubles and integer
 * extremes.
 */
#include "internal/base/json_writer.h"

#include <gtest/gtest.h>

namespace orvane::base {
namespace {

TEST(JsonWriter, EscapesExactly) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x01\x1f\x00", 3), "\"\\u0001\\u001f\\u0000\""},
      {"<a>&", "\"\\u003ca\\u003e\\u0026\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\"\\u2028|\\u2029\""},
      {"T\xc3\xbcrk\xc3\xa7\x65 \xe2\x9c\x93 \xf0\x9f\x94\x91",
       "\"T\xc3\xbcrk\xc3\xa7\x65 \xe2\x9c\x93 \xf0\x9f\x94\x91\""},
      {"bad\xff|\xc3|\xe2\x80|\xed\xa0\x80|\xc0\xaf",
       "\"bad\\ufffd|\\ufffd|\\ufffd\\ufffd|\\ufffd\\ufffd\\ufffd|\\ufffd\\ufffd\""},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(JsonQuote(in), want);
}

TEST(JsonWriter, CompactAndIndentedLayouts) {
  // The same calls feed both layouts, so only separators and indentation differ; members stay in
  // written order, b before a.
  auto build = [](JsonWriter& w) {
    w.BeginObject();
    w.Member("b", "x");
    w.MemberInt("a", -7);
    w.Key("empty").BeginObject().EndObject();
    w.Key("list").BeginArray().Int(1).Bool(false).Null().EndArray();
    w.Key("none").BeginArray().EndArray();
    w.Key("nested").BeginObject().Member("k", "v").EndObject();
    w.EndObject();
  };
  JsonWriter compact;
  build(compact);
  EXPECT_EQ(compact.str(),
            R"({"b":"x","a":-7,"empty":{},"list":[1,false,null],"none":[],"nested":{"k":"v"}})");
  JsonWriter indented(JsonWriter::Layout::kIndented);
  build(indented);
  // Empty containers stay {} and [] even when indented.
  EXPECT_EQ(
      indented.str(),
      "{\n  \"b\": \"x\",\n  \"a\": -7,\n  \"empty\": {},\n  \"list\": [\n    1,\n    false,\n"
      "    null\n  ],\n  \"none\": [],\n  \"nested\": {\n    \"k\": \"v\"\n  }\n}");
}

// A value kept as a file wrote it goes in as it stands, in either layout.
TEST(JsonWriter, RawValuesGoInAsTheyStand) {
  for (auto layout : {JsonWriter::Layout::kCompact, JsonWriter::Layout::kIndented}) {
    JsonWriter w(layout);
    // Raw keeps its spaces and 2.50 even in compact layout, while String still escapes the '<'.
    w.BeginObject().Key("kept").Raw("{\"a\": [1, 2.50]}").Member("b", "<").EndObject();
    EXPECT_EQ(w.Take(), layout == JsonWriter::Layout::kCompact
                            ? "{\"kept\":{\"a\": [1, 2.50]},\"b\":\"\\u003c\"}"
                            : "{\n  \"kept\": {\"a\": [1, 2.50]},\n  \"b\": \"\\u003c\"\n}");
  }
}

TEST(JsonWriter, NumbersInShortestForm) {
  // 1e20 is still written whole, 1e21 switches to exponent form with a plus sign, and 2.5e-7 loses
  // the leading zero of its exponent.
  const std::pair<double, const char*> doubles[] = {
      {0.0, "0"},
      {5.0, "5"},
      {-3.0, "-3"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {2.5e-7, "2.5e-7"},
      {-1e-10, "-1e-10"},
      {1e21, "1e+21"},
      {1.0 / 3.0, "0.3333333333333333"},
  };
  for (const auto& [d, want] : doubles) {
    JsonWriter w;
    w.Double(d);
    EXPECT_EQ(w.str(), want) << d;
  }
  JsonWriter w;
  // Integer extremes go through fmt in full, never through a double.
  w.BeginArray().Int(INT64_MIN).Int(INT64_MAX).Uint(UINT64_MAX).EndArray();
  EXPECT_EQ(w.str(), "[-9223372036854775808,9223372036854775807,18446744073709551615]");
}

}  // namespace
}  // namespace orvane::base
