/*
 * Unit tests for manifest parsing, encoding, signed bytes, version parsing and comparison, and the
 * validity and release-date helpers. HostileManifest supplies a record full of escapes and
 * edge-case integers. It serves as the input for the golden signed bytes and as the seed for the
 * round trip. The golden strings fix the exact signed byte layout, so any change to member order,
 * escaping or number form must show up here.
 */
#include "internal/manifest/manifest.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvane::manifest {
namespace {

// Every member carries an edge case: a negative rollout, sizes at the int64 maximum, -1 and 0,
// keys and a URL that need escaping, an absent changelog, a nonce the writer must escape or
// replace, and a signature that SignedBytes must blank.
Manifest HostileManifest() {
  Manifest m;
  m.version = "2.0.0";
  m.build = 42;
  m.releaseDate = "2026-05-13T13:43:32+03:00";
  m.minLauncherVersion = "1.0.0";
  m.rolloutPercentage = -5;
  // Inserted out of order: the encoder sorts by bytes (é, 0xC3, after ASCII).
  m.files = FileMap{
      {"\xc3\xa9", FileInfo{"", "", std::numeric_limits<int64_t>::max()}},
      {"b<&>.zip", FileInfo{"https://h/r?a=1&b=2", "ab", -1}},
      {"a\"q", FileInfo{"x\ny", "", 0}},
  };
  m.changelog = std::nullopt;
  m.configSchemaVersion = 0;
  m.timestamp = 1778669012;
  m.nonce = "n\xe2\x80\xa8\xff";
  m.signature = "SIG";
  return m;
}

TEST(SignedBytes, GoldenWithEscapesSortedKeysAndNull) {
  auto bytes = SignedBytes(HostileManifest());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(
      *bytes,
      R"({"version":"2.0.0","build":42,"release_date":"2026-05-13T13:43:32+03:00",)"
      R"("min_launcher_version":"1.0.0","rollout_percentage":-5,"files":{)"
      R"("a\"q":{"url":"x\ny","sha256":"","size":0},)"
      R"("b\u003c\u0026\u003e.zip":{"url":"https://h/r?a=1\u0026b=2","sha256":"ab","size":-1},)"
      "\"\xc3\xa9\":{\"url\":\"\",\"sha256\":\"\",\"size\":9223372036854775807}},"
      R"("changelog":null,"config_schema_version":0,"timestamp":1778669012,)"
      R"("nonce":"n\u2028\ufffd","signature":""})");
}

// A default Manifest also shows every other member written at its zero value.
TEST(SignedBytes, AbsentAndEmptyMapsDiffer) {
  Manifest m;
  m.changelog = Changelog{};
  auto empty = SignedBytes(m);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty,
            R"({"version":"","build":0,"release_date":"","min_launcher_version":"",)"
            R"("rollout_percentage":0,"files":null,"changelog":{},"config_schema_version":0,)"
            R"("timestamp":0,"nonce":"","signature":""})");
  // reset() makes the same manifest the absent case, so the changelog is the only difference
  // between the two encodings.
  m.changelog.reset();
  auto absent = SignedBytes(m);
  ASSERT_TRUE(absent);
  EXPECT_NE(*empty, *absent);
  EXPECT_NE(absent->find(R"("changelog":null)"), std::string::npos);
}

// Compact output keeps the real signature, unlike SignedBytes. The indented form expects en before
// tr because the map sorts its keys, whatever order the initializer uses.
TEST(EncodeManifest, CompactKeepsSignatureAndIndentedIsTheFileForm) {
  Manifest m;
  m.version = "1.0.0";
  m.build = 1;
  m.files = FileMap{{"app.zip", FileInfo{"http://h/releases/app.zip", "00", 10}}};
  m.changelog = Changelog{{"tr", "Düzeltmeler"}, {"en", "Fixes"}};
  m.signature = "c2ln";
  EXPECT_NE(EncodeManifest(m).find(R"("signature":"c2ln"})"), std::string::npos);
  EXPECT_EQ(EncodeManifest(m, base::JsonWriter::Layout::kIndented),
            "{\n"
            "  \"version\": \"1.0.0\",\n"
            "  \"build\": 1,\n"
            "  \"release_date\": \"\",\n"
            "  \"min_launcher_version\": \"\",\n"
            "  \"rollout_percentage\": 0,\n"
            "  \"files\": {\n"
            "    \"app.zip\": {\n"
            "      \"url\": \"http://h/releases/app.zip\",\n"
            "      \"sha256\": \"00\",\n"
            "      \"size\": 10\n"
            "    }\n"
            "  },\n"
            "  \"changelog\": {\n"
            "    \"en\": \"Fixes\",\n"
            "    \"tr\": \"Düzeltmeler\"\n"
            "  },\n"
            "  \"config_schema_version\": 0,\n"
            "  \"timestamp\": 0,\n"
            "  \"nonce\": \"\",\n"
            "  \"signature\": \"c2ln\"\n"
            "}");
}

// Both layouts must parse back to a record equal member for member, including the int64 maximum
// and negative values.
TEST(ParseManifest, RoundTripsEveryMember) {
  Manifest m = HostileManifest();
  m.nonce = "n\xe2\x80\xa8";  // what was read is valid UTF-8; the writer's \ufffd would not return
  m.changelog = Changelog{{"k", "v\x01"}};
  for (auto layout : {base::JsonWriter::Layout::kCompact, base::JsonWriter::Layout::kIndented}) {
    auto back = ParseManifest(EncodeManifest(m, layout));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, m);
  }
}

// The second files object replaces the first one whole, so "a" is gone, and inside it the later
// "b" replaces null. Unknown members at any level are ignored, and null members come back as zero,
// empty or absent.
TEST(ParseManifest, LastDuplicateWinsUnknownIgnoredNullIsAbsent) {
  auto m = ParseManifest(R"({"version":"1.0.0","extra":[1,{"x":null}],"version":"2.0.0",
      "files":{"a":{"size":1}},"files":{"b":null,"b":{"url":"u","size":2,"more":true}},
      "changelog":null,"build":null,"nonce":"x","signature":null})");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->version, "2.0.0");
  ASSERT_TRUE(m->files);
  EXPECT_EQ(*m->files, (FileMap{{"b", FileInfo{"u", "", 2}}}));
  EXPECT_FALSE(m->changelog);
  EXPECT_EQ(m->build, 0);
  EXPECT_EQ(m->signature, "");
}

// Each case pairs an input with a substring that the error must contain: non-object roots,
// trailing text, wrong types, non-integral numbers, overflow, bad entries, ill-formed UTF-8 and
// nesting deeper than 8.
TEST(ParseManifest, RefusesBadInputWithAClearError) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of JSON input"},
      {"[1]", "expected a JSON object, got array"},
      {"null", "expected a JSON object, got null"},
      {R"({"version":"1"} {})", "syntax error"},
      {R"({"version":1})", R"(member "version": expected a text)"},
      {R"({"build":"1"})", R"(member "build": expected an integer)"},
      {R"({"build":1.0})", R"(member "build": expected an integer)"},
      {R"({"build":1e2})", R"(member "build": expected an integer)"},
      {R"({"timestamp":9223372036854775808})", R"(member "timestamp": integer out of range)"},
      {R"({"files":[]})", R"(member "files": expected an object)"},
      {R"({"files":{"a":1}})", R"(files["a"]: expected an object)"},
      {R"({"files":{"a":{"size":"1"}}})", R"(files["a"]: member "size": expected an integer)"},
      {R"({"changelog":{"a":1}})", R"(changelog["a"]: expected a text)"},
      {"{\"version\":\"\xff\"}", "ill-formed UTF-8"},
      {R"({"a":[[[[[[[[[]]]]]]]]]})", "JSON nesting deeper than 8 levels"},
  };
  for (const auto& [text, want] : cases) {
    auto m = ParseManifest(text);
    ASSERT_FALSE(m) << text;
    EXPECT_TRUE(m.error().Contains(want)) << text << " -> " << m.error().Message();
  }
  // The text is 102 bytes against a 64-byte limit: leading blanks count toward the size.
  auto tooLong = ParseManifest(std::string(100, ' ') + "{}", ManifestLimits{{.maxBytes = 64}});
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(tooLong.error().Contains("exceeds the limit of 64 bytes"));
}

// Both int64 bounds are accepted exactly, and -0 reads as 0.
TEST(ParseManifest, IntegerLimits) {
  auto m = ParseManifest(R"({"build":-9223372036854775808,"timestamp":9223372036854775807,
                             "rollout_percentage":-0})");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->build, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(m->timestamp, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(m->rolloutPercentage, 0);
}

struct VersionCase {
  const char* text;
  bool ok;
  Version want;
};

// The cases cover falling back to three parts when the build is bad or missing, ignoring trailing
// text, and reading signs and blanks before numbers. Leading zeros read as decimal. They also
// cover the failures: a prefix letter, two parts, empty input, a blank before a dot, a leading
// line feed, a sign with no digits, and an overflowing major.
TEST(ParseVersion, Table) {
  const VersionCase cases[] = {
      {"1.2.3", true, {1, 2, 3, 0}},
      {"1.2.3+7", true, {1, 2, 3, 7}},
      {"1.2.3-beta", true, {1, 2, 3, 0}},
      {"1.2.3.4", true, {1, 2, 3, 0}},
      {"1.2.3+x", true, {1, 2, 3, 0}},
      {"1.2.3+", true, {1, 2, 3, 0}},
      {"1.2.3+4 trailing", true, {1, 2, 3, 4}},
      {"-1.+2.-3+-4", true, {-1, 2, -3, -4}},
      {" 1. 2.\t3+ 4", true, {1, 2, 3, 4}},
      {"\xc2\xa0"
       "1.2.3",
       true,
       {1, 2, 3, 0}},  // U+00A0 counts as a blank
      {"010.2.3", true, {10, 2, 3, 0}},
      {"9223372036854775807.0.0", true, {std::numeric_limits<int64_t>::max(), 0, 0, 0}},
      {"v1.2.3", false, {}},
      {"1.2", false, {}},
      {"", false, {}},
      {"1 .2.3", false, {}},
      {"\n1.2.3", false, {}},
      {"1.2.+3x", true, {1, 2, 3, 0}},
      {"1.2.-", false, {}},
      {"9223372036854775808.0.0", false, {}},
      {"1.2.3+9223372036854775808", true, {1, 2, 3, 0}},
  };
  for (const auto& c : cases) {
    auto v = ParseVersion(c.text);
    if (c.ok) {
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(*v, c.want) << c.text;
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().Message(), std::string("invalid version format: ") + c.text);
    }
  }
}

TEST(Version, CompareAndTexts) {
  const struct {
    Version a, b;
    int want;
  } cases[] = {
      {{1, 2, 10, 0}, {1, 2, 9, 0}, 1},  {{1, 2, 3, 2}, {1, 2, 3, 1}, 1},
      {{1, 2, 3, 1}, {1, 2, 3, 1}, 0},   {{0, 9, 9, 9}, {1, 0, 0, 0}, -1},
      {{1, -1, 0, 0}, {1, 0, 0, 0}, -1}, {{2, 0, 0, 0}, {1, 99, 99, 99}, 1},
      {{1, 2, 3, 0}, {1, 2, 4, 0}, -1},
  };
  // Swapping the operands must negate the result, so each row is checked in both directions.
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.Compare(c.b), c.want) << c.a.FullString() << " vs " << c.b.FullString();
    EXPECT_EQ(c.b.Compare(c.a), -c.want);
  }
  Version v{1, 2, 3, 4};
  EXPECT_EQ(v.String(), "1.2.3");
  EXPECT_EQ(v.FullString(), "1.2.3+4");
}

// The build member 9 replaces the 7 in the text. A bad version text is reported with the text as
// given.
TEST(Manifest, GetVersionTakesTheBuildMember) {
  Manifest m;
  m.version = "1.2.3+7";
  m.build = 9;
  auto v = m.GetVersion();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (Version{1, 2, 3, 9}));
  m.version = "x";
  ASSERT_FALSE(m.GetVersion());
  EXPECT_EQ(m.GetVersion().error().Message(), "invalid version format: x");
}

TEST(Manifest, IsValidNeedsEveryRequiredMember) {
  Manifest good;
  good.version = "1.0.0";
  good.build = 1;
  good.files = FileMap{{"a", {}}};
  good.timestamp = 1;
  good.nonce = "n";
  good.signature = "s";
  EXPECT_TRUE(good.IsValid());
  // Each breaker removes one required member from a valid manifest, covering both an absent and an
  // empty files map.
  std::vector<std::function<void(Manifest&)>> breakers = {
      [](Manifest& m) { m.version.clear(); },   [](Manifest& m) { m.build = 0; },
      [](Manifest& m) { m.files.reset(); },     [](Manifest& m) { m.files->clear(); },
      [](Manifest& m) { m.timestamp = 0; },     [](Manifest& m) { m.nonce.clear(); },
      [](Manifest& m) { m.signature.clear(); },
  };
  for (size_t i = 0; i < breakers.size(); ++i) {
    Manifest m = good;
    breakers[i](m);
    EXPECT_FALSE(m.IsValid()) << i;
  }
  // Only a zero build counts as missing; a negative build still passes.
  Manifest negativeBuild = good;
  negativeBuild.build = -1;
  EXPECT_TRUE(negativeBuild.IsValid());
}

// The expected count equals HostileManifest's timestamp. Text that is not RFC 3339 must fail.
TEST(Manifest, GetReleaseDate) {
  Manifest m;
  m.releaseDate = "2026-05-13T10:43:32Z";
  auto t = m.GetReleaseDate();
  ASSERT_TRUE(t);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count(),
            1778669012);
  m.releaseDate = "yesterday";
  EXPECT_FALSE(m.GetReleaseDate());
}

}  // namespace
}  // namespace orvane::manifest
