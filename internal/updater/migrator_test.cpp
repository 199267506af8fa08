/*
 * Table-driven tests run ConfigMigrator end to end in a temporary folder. Each MigrateCase writes
 * or omits config.json and config.default.json, runs Migrate through NewConfigMigrator with stdout
 * captured, and checks the result, any printed warning, the final file text and its mode, and that
 * the defaults file is unchanged. Separate tests cover the built-in step, which steps a version
 * range selects, replacement by rename, write failures, and direct calls to mergeWithDefaults and
 * loadConfig.
 */
#include "internal/updater/migrator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "testing/temp_dir.h"

namespace orvane::updater {
namespace {

using orvane::testing::ReadTestFile;
using orvane::testing::TempDir;
using orvane::testing::WriteTestFile;
namespace fs = std::filesystem;

// wantError and wantStdout are only prefixes, because the messages end with the parser's or the
// system's own text.
struct MigrateCase {
  std::string name;
  std::optional<std::string> config;    // config.json before; nullopt: no file
  std::optional<std::string> defaults;  // config.default.json; nullopt: no file
  int64_t target;
  std::optional<std::string> want;  // config.json after; nullopt: as it was before
  std::string wantError;            // empty: success
  std::string wantStdout;
};

// The nested object shows that merging is shallow. In NullKeptAndNestedNotMerged the config's
// {"c": 3} is kept whole and gains neither "a" nor "b".
const std::string kDefaults = R"({"theme": "dark", "port": 2152, "nested": {"a": 1, "b": 2}})";

// The expected texts show the output format: two-space indent, keys sorted by bytes ("B" before
// "a" before "config_version"), 1e2 written as 100, and <, & and > escaped. A version at or above
// the target leaves the file as it was. 2.9 is cut off to 2 and so equals target 2. A string "2"
// counts as version 1, so the step runs and a numeric 2 is written.
const MigrateCase kCases[] = {
    {"NoConfigWritesDefaultsWithVersion", std::nullopt, kDefaults, 3,
     "{\n  \"config_version\": 3,\n  \"nested\": {\n    \"a\": 1,\n    \"b\": 2\n  },\n"
     "  \"port\": 2152,\n  \"theme\": \"dark\"\n}",
     "", ""},
    {"NoConfigNoDefaults", std::nullopt, std::nullopt, 3, "{\n  \"config_version\": 3\n}", "", ""},
    {"NoDowngrade", R"({"config_version": 3, "x": 1})", kDefaults, 2, std::nullopt, "", ""},
    {"AlreadyAtTarget", R"({"config_version": 2})", kDefaults, 2, std::nullopt, "", ""},
    {"FractionCutOff", R"({"config_version": 2.9})", kDefaults, 2, std::nullopt, "", ""},
    {"NoVersionRunsStepsAndMerges", R"({"theme": "light", "extra": [1, 2.5, true, null]})",
     kDefaults, 5,
     "{\n  \"config_version\": 5,\n  \"extra\": [\n    1,\n    2.5,\n    true,\n    null\n  ],\n"
     "  \"nested\": {\n    \"a\": 1,\n    \"b\": 2\n  },\n  \"port\": 2152,\n"
     "  \"theme\": \"light\"\n}",
     "", ""},
    {"StringVersionCountsAsOne", R"({"config_version": "2"})", "{}", 2,
     "{\n  \"config_version\": 2\n}", "", ""},
    {"NullKeptAndNestedNotMerged", R"({"theme": null, "nested": {"c": 3}, "config_version": 1})",
     kDefaults, 2,
     "{\n  \"config_version\": 2,\n  \"nested\": {\n    \"c\": 3\n  },\n  \"port\": 2152,\n"
     "  \"theme\": null\n}",
     "", ""},
    {"KeysSortedByBytesAndTextsEscaped",
     "{\"z\": \"<a&b>\\u2028\", \"B\": 1e2, \"a\": {\"y\": 1, \"X\": \"\\u00e7\"}}", "{}", 2,
     "{\n  \"B\": 100,\n  \"a\": {\n    \"X\": \"\xc3\xa7\",\n    \"y\": 1\n  },\n"
     "  \"config_version\": 2,\n  \"z\": \"\\u003ca\\u0026b\\u003e\\u2028\"\n}",
     "", ""},
    {"IllFormedUtf8ReadAsReplacement", "{\"name\": \"Ay\xfe\"}", "{}", 2,
     "{\n  \"config_version\": 2,\n  \"name\": \"Ay\xef\xbf\xbd\"\n}", "", ""},
    {"InvalidConfigUntouched", "{not json", kDefaults, 2, std::nullopt,
     "failed to load config: failed to parse config: ", ""},
    {"ConfigNotAnObject", "[1, 2]", kDefaults, 2, std::nullopt,
     "failed to load config: failed to parse config: ", ""},
    {"MissingDefaultsWarnsAndStillWrites", R"({"theme": "light"})", std::nullopt, 4,
     "{\n  \"config_version\": 4,\n  \"theme\": \"light\"\n}", "",
     "Warning: couldn't merge with defaults: "},
    {"BrokenDefaultsWarnsAndStillWrites", R"({"theme": "light"})", "{broken", 4,
     "{\n  \"config_version\": 4,\n  \"theme\": \"light\"\n}", "",
     "Warning: couldn't merge with defaults: failed to parse defaults: "},
    {"BrokenDefaultsWithoutConfig", std::nullopt, "{broken", 2, "{\n  \"config_version\": 2\n}", "",
     ""},
};

class MigrateTable : public ::testing::TestWithParam<MigrateCase> {};

TEST_P(MigrateTable, Migrates) {
  const MigrateCase& c = GetParam();
  TempDir tmp;
  const fs::path configPath = tmp / "config.json";
  // An absent optional means that file is simply not created.
  if (c.config) WriteTestFile(configPath, *c.config);
  if (c.defaults) WriteTestFile(tmp / "config.default.json", *c.defaults);

  ConfigMigrator m = NewConfigMigrator(tmp.path());
  EXPECT_EQ(m.configPath(), configPath);
  ::testing::internal::CaptureStdout();
  auto r = m.Migrate(c.target);
  const std::string out = ::testing::internal::GetCapturedStdout();

  if (c.wantError.empty()) {
    // gtest evaluates the streamed message only on failure, so error() is read only from a failed
    // result.
    EXPECT_TRUE(r) << r.error().Message();
  } else {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(c.wantError)) << r.error().Message();
  }
  if (c.wantStdout.empty()) {
    EXPECT_EQ(out, "");
  } else {
    EXPECT_TRUE(out.starts_with(c.wantStdout)) << out;
    EXPECT_TRUE(out.ends_with("\n")) << out;
  }
  // A rewritten config.json must carry permission bits 0644.
  if (c.want) {
    ASSERT_TRUE(fs::exists(configPath));
    EXPECT_EQ(ReadTestFile(configPath), *c.want);
    struct stat st {};
    ASSERT_EQ(::stat(configPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  } else if (c.config) {
    EXPECT_EQ(ReadTestFile(configPath), *c.config);
  } else {
    EXPECT_FALSE(fs::exists(configPath));
  }
  // The defaults are read only.
  if (c.defaults) {
    EXPECT_EQ(ReadTestFile(tmp / "config.default.json"), *c.defaults);
  }
}

// Each case name becomes the test name, so names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, MigrateTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// The built-in step fills in a missing config_version. An existing value, even the non-numeric
// "x", is left as it is.
TEST(ConfigMigrator, DefaultStepSetsVersionTwoOnlyWhenAbsent) {
  auto steps = getDefaultMigrations();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].fromVersion, 1);
  EXPECT_EQ(steps[0].toVersion, 2);
  ConfigMap none;
  EXPECT_EQ(steps[0].migrate(none).at("config_version"), 2);
  ConfigMap text{{"config_version", "x"}};
  EXPECT_EQ(steps[0].migrate(text).at("config_version"), "x");
}

TEST(ConfigMigrator, StepsApplyByTheirRange) {
  TempDir tmp;
  WriteTestFile(tmp / "config.json", R"({"config_version": 2})");
  std::vector<std::string> ran;
  auto step = [&ran](int64_t from, int64_t to) {
    return ConfigMigration{
        .fromVersion = from, .toVersion = to, .migrate = [&ran, from, to](ConfigMap c) {
          ran.push_back(std::to_string(from) + "->" + std::to_string(to));
          c["step" + std::to_string(from)] = true;
          return c;
        }};
  };
  ConfigMigrator m({step(1, 2), step(2, 3), step(3, 4), step(4, 5)}, tmp / "config.json",
                   tmp / "config.default.json");
  ::testing::internal::CaptureStdout();
  // With four steps covering 1 to 5 and the file at version 2, target 4 selects only 2->3 and
  // 3->4. Each step adds "step<from>", and the final config_version 4 comes from the migrator,
  // because these steps never set it.
  ASSERT_TRUE(m.Migrate(4));
  ::testing::internal::GetCapturedStdout();
  // From the current version (2) up to the target (4).
  EXPECT_EQ(ran, (std::vector<std::string>{"2->3", "3->4"}));
  EXPECT_EQ(ReadTestFile(tmp / "config.json"),
            "{\n  \"config_version\": 4,\n  \"step2\": true,\n  \"step3\": true\n}");
}

TEST(ConfigMigrator, ReplacesTheFileByRename) {
  TempDir tmp;
  WriteTestFile(tmp / "config.json", R"({"a": 1})");
  // The hard link shares the file's inode. An in-place write would also change "old", but
  // replacement by rename gives config.json a new inode and leaves "old" with {"a": 1}.
  ASSERT_EQ(::link((tmp / "config.json").c_str(), (tmp / "old").c_str()), 0);
  WriteTestFile(tmp / "config.default.json", "{}");
  ASSERT_TRUE(NewConfigMigrator(tmp.path()).Migrate(2));
  EXPECT_EQ(ReadTestFile(tmp / "old"), R"({"a": 1})");
  EXPECT_EQ(ReadTestFile(tmp / "config.json"), "{\n  \"a\": 1,\n  \"config_version\": 2\n}");
}

TEST(ConfigMigrator, WriteFailureIsReturned) {
  TempDir tmp;
  // config.json's folder is a regular file: nothing can be written there.
  WriteTestFile(tmp / "dir", "a file");
  // The folder is a regular file, so both Migrate and a direct saveConfig must report failure.
  ConfigMigrator m(getDefaultMigrations(), tmp / "dir" / "config.json",
                   tmp / "dir" / "config.default.json");
  EXPECT_FALSE(m.Migrate(2));
  EXPECT_FALSE(m.saveConfig({}));
}

TEST(ConfigMigrator, MergeAndLoadDefaultsDirectly) {
  TempDir tmp;
  WriteTestFile(tmp / "config.default.json", R"({"a": 1, "b": {"c": 2}})");
  ConfigMigrator m = NewConfigMigrator(tmp.path());
  // An explicit null is kept rather than replaced by the default object, missing "a" is added, and
  // config_version becomes the target.
  ConfigMap config{{"b", nullptr}};
  ASSERT_TRUE(m.mergeWithDefaults(config, 7));
  EXPECT_EQ(config.at("a"), 1);
  EXPECT_TRUE(config.at("b").is_null());
  EXPECT_EQ(config.at("config_version"), 7);

  // With neither file present, mergeWithDefaults fails for lack of defaults. loadConfig fails too,
  // because unlike Migrate it does not fall back to creating the file.
  auto noDefaults = NewConfigMigrator(tmp / "nowhere");
  ConfigMap other;
  EXPECT_FALSE(noDefaults.mergeWithDefaults(other, 2));
  EXPECT_FALSE(noDefaults.loadConfig());
}

}  // namespace
}  // namespace orvane::updater
