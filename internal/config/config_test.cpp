#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/base/json_read.h"
#include "orvane/build_settings.h"
#include "testing/file_faults.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace orvane::config {
namespace {

using orvane::testing::ReadTestFile;
using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;
using orvane::testing::WriteTestFile;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.Set("XDG_CONFIG_HOME", dir_.path().string()); }
  std::filesystem::path File() const { return dir_.path() / "Orvane" / "config.json"; }

  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(ConfigTest, MissingFileIsCreatedWithTheDefaultBytes) {
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(*cfg, DefaultConfig());
  const std::string expected = std::string("{\n") +
                               "  \"relay_url\": \"\",\n"
                               "  \"timestamp_server\": \"" +
                               settings::kNationalTimestampURL +
                               "\",\n"
                               "  \"signature_level\": \"p4\",\n"
                               "  \"auto_connect\": true,\n"
                               "  \"default_driver\": \"auto\",\n"
                               "  \"language\": \"tr\",\n"
                               "  \"selected_certificate\": \"\",\n"
                               "  \"allowed_remote_ips\": null\n"
                               "}";
  EXPECT_EQ(ReadTestFile(File()), expected);
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(File().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(ConfigTest, EmptyObjectLoadsAsAllEmpty) {
  WriteTestFile(File(), "{}");
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(*cfg, AppConfig{});
  EXPECT_FALSE(cfg->AutoConnect);
  EXPECT_EQ(cfg->Language, "");
  EXPECT_FALSE(cfg->AllowedRemoteIPs.has_value());
}

TEST_F(ConfigTest, UnreadableContentFailsToParse) {
  struct Case {
    const char* content;
    const char* cause;
  };
  for (const Case& c :
       {Case{"", "unexpected end of JSON input"}, Case{"  \n", "unexpected end of JSON input"},
        Case{"{\"language\": ", "parse error"}, Case{"{\"auto_connect\": \"yes\"}", "auto_connect"},
        Case{"{\"allowed_remote_ips\": \"10.0.0.1\"}", "allowed_remote_ips"},
        Case{"[1,2]", "expected a JSON object, got array"}}) {
    WriteTestFile(File(), c.content);
    auto cfg = LoadConfig();
    ASSERT_FALSE(cfg) << c.content;
    EXPECT_TRUE(cfg.error().Message().starts_with("failed to parse config: "))
        << cfg.error().Message();
    EXPECT_TRUE(cfg.error().Contains(c.cause)) << cfg.error().Message();
    // A broken file is left for the user; it is never replaced by the defaults.
    EXPECT_EQ(ReadTestFile(File()), c.content);
  }
}

TEST_F(ConfigTest, SaveAndLoadRoundTrip) {
  AppConfig cfg = DefaultConfig();
  cfg.Language = "en";
  cfg.SelectedCertificate = "123456789012345678901234567890";
  cfg.DefaultDriver = "akisp11.so";
  cfg.RelayURL = "https://relay.example/<a&b>";
  for (auto ips : {std::optional<std::vector<std::string>>{},
                   std::optional<std::vector<std::string>>{std::vector<std::string>{}},
                   std::optional<std::vector<std::string>>{{"192.168.1.5", "10.0.0.7"}}}) {
    cfg.AllowedRemoteIPs = ips;
    ASSERT_TRUE(SaveConfig(cfg));
    auto back = LoadConfig();
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, cfg);
  }
  EXPECT_NE(ReadTestFile(File()).find(
                "\"allowed_remote_ips\": [\n    \"192.168.1.5\",\n    \"10.0.0.7\"\n  ]"),
            std::string::npos);
  cfg.AllowedRemoteIPs = std::vector<std::string>{};
  ASSERT_TRUE(SaveConfig(cfg));
  EXPECT_NE(ReadTestFile(File()).find("\"allowed_remote_ips\": []"), std::string::npos);
}

TEST_F(ConfigTest, UnknownKeysAreIgnoredAndNullsLeaveFieldsEmpty) {
  WriteTestFile(File(),
                R"({"language":"en","extra":{"a":1},"relay_url":null,"auto_connect":true})");
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Language, "en");
  EXPECT_EQ(cfg->RelayURL, "");
  EXPECT_TRUE(cfg->AutoConnect);
}

TEST_F(ConfigTest, DirectoryThatCannotBeMadeIsReported) {
  // Tests run as root, so make the folder impossible structurally: a file stands in its place.
  WriteTestFile(dir_.path() / "Orvane", "not a folder");
  auto cfg = LoadConfig();
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().Message().starts_with("failed to create config directory: "))
      << cfg.error().Message();
  EXPECT_FALSE(SaveConfig(DefaultConfig()));
}

TEST_F(ConfigTest, AFolderInPlaceOfTheFileIsAReadFailure) {
  // A folder named config.json: the stat finds it, so this is a read failure, not a missing file.
  std::filesystem::create_directories(File());
  auto cfg = LoadConfig();
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().Message().starts_with("failed to read config file: "))
      << cfg.error().Message();
  EXPECT_FALSE(SaveConfig(DefaultConfig()));
}

TEST_F(ConfigTest, UnwritableFileGivesDefaultsWithWarning) {
  // The folder exists and holds no config.json, but no file can be made in it: tests run as
  // root, so it is a folder of the proc file system, where not even root creates files.
  std::filesystem::create_directory_symlink("/proc/self", dir_.path() / "Orvane");
  ASSERT_FALSE(std::filesystem::exists(File()));
  ::testing::internal::CaptureStdout();
  auto cfg = LoadConfig();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(*cfg, DefaultConfig());
  EXPECT_TRUE(
      out.starts_with("Warning: Could not save default config: failed to write config "
                      "file: open " +
                      (dir_.path() / "Orvane").string() + "/.config.json.tmp"))
      << out;
  EXPECT_TRUE(out.ends_with("\n")) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_FALSE(std::filesystem::exists(File()));
}

// One ill-formed byte, as an editor may leave it, or a lone surrogate escape, as a program
// that writes UTF-16 may leave one, costs neither the file nor the user's other settings: it
// is read as U+FFFD, and a save keeps everything else.
TEST_F(ConfigTest, IllFormedTextIsReadAsReplacementCharacter) {
  struct Case {
    const char* name;
    std::string content;
    AppConfig want;
  };
  const Case cases[] = {
      {"UTF-8",
       "{\n  \"relay_url\": \"caf\xC3\",\n  \"language\": \"en\",\n"
       "  \"default_driver\": \"akis\xFFp11.so\",\n"
       "  \"allowed_remote_ips\": [\"10.0.0.\x80\"]\n}",
       {.RelayURL = "caf\uFFFD",
        .DefaultDriver = "akis\uFFFDp11.so",
        .Language = "en",
        .AllowedRemoteIPs = std::vector<std::string>{"10.0.0.\uFFFD"}}},
      {"surrogate escapes",
       R"({"relay_url": "a\ud800b", "language": "en", "default_driver": "\udc00",)"
       R"( "selected_certificate": "\ud83d\ude00"})",
       {.RelayURL = "a\uFFFDb",
        .DefaultDriver = "\uFFFD",
        .Language = "en",
        .SelectedCertificate = "\U0001F600"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteTestFile(File(), c.content);
    auto cfg = LoadConfig();
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(*cfg, c.want);
    EXPECT_EQ(ReadTestFile(File()), c.content);  // loading never rewrites the file

    cfg->SelectedCertificate = "1234";
    ASSERT_TRUE(SaveConfig(*cfg));
    auto back = LoadConfig();
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, *cfg);
  }
}

// Files that loaded before the reader had limits still load: a long one (here 20 MiB, most of
// it in a member the record does not know) and a deeply nested one (5,000 levels).
TEST_F(ConfigTest, LargeAndDeeplyNestedFilesStillLoad) {
  struct Case {
    const char* name;
    std::string extra;
  };
  const Case cases[] = {
      {"20 MiB", "\"" + std::string(20 << 20, 'x') + "\""},
      {"5000 levels", std::string(5000, '[') + std::string(5000, ']')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteTestFile(File(), R"({"language": "en", "extra": )" + c.extra + "}");
    auto cfg = LoadConfig();
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->Language, "en");
  }
}

TEST_F(ConfigTest, ConcurrentSavesAndLoadsNeverSeeHalfAFile) {
  ASSERT_TRUE(SaveConfig(DefaultConfig()));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      AppConfig cfg = DefaultConfig();
      for (int i = 0; i < 200; ++i) {
        cfg.SelectedCertificate = std::string(static_cast<size_t>(1 + (i * 37 + t) % 3000), '7');
        if (!SaveConfig(cfg)) failures++;
      }
    });
  }
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        auto cfg = LoadConfig();
        if (!cfg) failures++;
      }
    });
  }
  for (int t = 0; t < 3; ++t) threads[static_cast<size_t>(t)].join();
  stop = true;
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(ConfigTest, ConcurrentFirstLoadsAgreeOnOneFile) {
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      if (!LoadConfig()) failures++;
    });
  }
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(*cfg, DefaultConfig());
}

TEST_F(ConfigTest, DefaultsAreWrittenOnlyForAMissingFile) {
  AppConfig mine = DefaultConfig();
  mine.Language = "en";
  ASSERT_TRUE(SaveConfig(mine));
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Language, "en");
}

// A writer changes its own keys on the file as it is when it writes: what another writer, or
// the user's editor, saved since this writer last read the file is kept.
TEST_F(ConfigTest, UpdateChangesOnlyItsKeysOnTheFileAsItIsNow) {
  AppConfig onDisk = DefaultConfig();
  onDisk.SelectedCertificate = "4242";
  onDisk.AllowedRemoteIPs = std::vector<std::string>{"192.168.1.20"};
  WriteTestFile(File(), EncodeConfig(onDisk));

  std::optional<Error> loadError;
  auto written = UpdateConfig([](AppConfig& c) { c.SignatureLevel = "xades"; }, &loadError);
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_FALSE(loadError.has_value());
  AppConfig want = onDisk;
  want.SignatureLevel = "xades";
  EXPECT_EQ(*written, want);
  EXPECT_EQ(ReadTestFile(File()), EncodeConfig(want));
  auto read = ReadSavedConfig();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, want);
}

// A file that cannot be loaded is replaced by the defaults with the change; a missing one is
// created so. Either way the caller learns why only for the unreadable one.
TEST_F(ConfigTest, UpdateOverAMissingOrBrokenFileWritesTheDefaultsWithTheChange) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool loadFails;
  } cases[] = {{"missing", std::nullopt, false}, {"broken", "{\"language\": ", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(File());
    if (c.content) WriteTestFile(File(), *c.content);
    EXPECT_EQ(ReadSavedConfig().has_value(), false);  // nothing made by the look
    EXPECT_EQ(std::filesystem::exists(File()), c.content.has_value());
    std::optional<Error> loadError;
    auto written = UpdateConfig([](AppConfig& cfg) { cfg.SelectedCertificate = "77"; }, &loadError);
    ASSERT_TRUE(written) << written.error().Message();
    EXPECT_EQ(loadError.has_value(), c.loadFails);
    if (loadError) {
      EXPECT_EQ(loadError->Message().rfind("failed to parse config: ", 0), 0u);
    }
    AppConfig want = DefaultConfig();
    want.SelectedCertificate = "77";
    EXPECT_EQ(*written, want);
    EXPECT_EQ(ReadTestFile(File()), EncodeConfig(want));
  }
}

TEST_F(ConfigTest, AFailedUpdateLeavesTheFileAndCallsNoListener) {
  int calls = 0;
  auto watch = OnConfigSaved([&] { ++calls; });
  ASSERT_TRUE(UpdateConfig([](AppConfig& c) { c.Language = "en"; }));
  EXPECT_EQ(calls, 1);
  // The settings folder turned into a regular file: nothing can be written under it.
  std::filesystem::remove_all(dir_.path() / "Orvane");
  WriteTestFile(dir_.path() / "Orvane", "not a folder");
  auto failed = UpdateConfig([](AppConfig& c) { c.Language = "tr"; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message().rfind("failed to create config directory: ", 0), 0u)
      << failed.error().Message();
  EXPECT_EQ(calls, 1);
  watch.reset();
  std::filesystem::remove(dir_.path() / "Orvane");
  ASSERT_TRUE(UpdateConfig([](AppConfig& c) { c.Language = "tr"; }));
  EXPECT_EQ(calls, 1);  // no call once the handle is gone
}

// Writers on many tasks at once, each changing its own key over and over: no change is lost
// to another writer's stale record.
TEST_F(ConfigTest, ConcurrentUpdatesKeepEveryWritersLastChange) {
  constexpr int kRounds = 50;
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  threads.emplace_back([&] {
    for (int i = 0; i <= kRounds; ++i) {
      if (!UpdateConfig([i](AppConfig& c) { c.SelectedCertificate = std::to_string(i); }))
        failures++;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i <= kRounds; ++i) {
      if (!UpdateConfig([i](AppConfig& c) { c.RelayURL = "relay-" + std::to_string(i); }))
        failures++;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i <= kRounds; ++i) {
      if (!UpdateConfig([i](AppConfig& c) { c.SignatureLevel = i % 2 ? "xlong" : "pades"; }))
        failures++;
    }
  });
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->SelectedCertificate, std::to_string(kRounds));
  EXPECT_EQ(cfg->RelayURL, "relay-" + std::to_string(kRounds));
  EXPECT_EQ(cfg->SignatureLevel, "pades");
}

// A file that a newer release wrote holds members this one does not know; a launcher rollback
// runs this release over it. Every writer keeps the members it does not own as they stand, in
// their order, unknown ones included (nested values, numbers beyond a double, lists); reading
// still ignores them. UpdateConfig owns only what its change changes, so even a known member
// keeps the way the file wrote it; SaveConfig owns every known member.
TEST_F(ConfigTest, WritersKeepTheMembersTheyDoNotOwnInTheirOrder) {
  const std::string onDisk =
      "{\n"
      "  \"future_setting\": {\"nested\": [1, 2.50, \"x\"], \"deep\": {\"a\": null}},\n"
      "  \"relay_url\": \"\",\n"
      "  \"timestamp_server\": \"http:\\/\\/ts.example.test\",\n"
      "  \"signature_level\": \"bes\",\n"
      "  \"newer_list\": [ \"a\", \"b\" ],\n"
      "  \"auto_connect\": true,\n"
      "  \"default_driver\": \"auto\",\n"
      "  \"language\": \"en\",\n"
      "  \"selected_certificate\": \"\",\n"
      "  \"allowed_remote_ips\": null,\n"
      "  \"future_number\": 12345678901234567890123\n"
      "}";
  const std::vector<std::string> unknown = {
      "\"future_setting\": {\"nested\": [1, 2.50, \"x\"], \"deep\": {\"a\": null}}",
      "\"newer_list\": [ \"a\", \"b\" ]", "\"future_number\": 12345678901234567890123"};
  struct Case {
    const char* writer;
    std::function<Result<void>()> write;
    std::function<void(AppConfig&)> expect;  // the record read back, from the file's
    std::vector<std::string> alsoKept;       // known members kept as the file wrote them
  } cases[] = {
      {"UpdateConfig",
       [] {
         auto r = UpdateConfig([](AppConfig& c) { c.SelectedCertificate = "99"; });
         return r ? Result<void>() : std::unexpected(r.error());
       },
       [](AppConfig& c) { c.SelectedCertificate = "99"; },
       {"\"timestamp_server\": \"http:\\/\\/ts.example.test\""}},
      {"SaveConfig",
       [] {
         auto c = DecodeConfig(
             "{\"timestamp_server\":\"http://ts.example.test\",\"signature_level\":\"bes\","
             "\"auto_connect\":true,\"default_driver\":\"auto\",\"language\":\"tr\"}");
         return SaveConfig(*c);
       },
       [](AppConfig& c) { c.Language = "tr"; },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer);
    WriteTestFile(File(), onDisk);
    auto before = DecodeConfig(onDisk);
    ASSERT_TRUE(before) << before.error().Message();
    ASSERT_TRUE(c.write());
    const std::string after = ReadTestFile(File());
    size_t last = 0;
    for (const std::string& member : unknown) {
      size_t at = after.find(member);
      ASSERT_NE(at, std::string::npos) << member << " lost:\n" << after;
      EXPECT_GT(at, last) << member << " moved:\n" << after;
      last = at;
    }
    for (const std::string& member : c.alsoKept) {
      EXPECT_NE(after.find(member), std::string::npos) << member << " rewritten:\n" << after;
    }
    // The members keep their places among the known ones.
    EXPECT_LT(after.find("\"future_setting\""), after.find("\"relay_url\""));
    EXPECT_LT(after.find("\"signature_level\""), after.find("\"newer_list\""));
    EXPECT_LT(after.find("\"newer_list\""), after.find("\"auto_connect\""));
    EXPECT_LT(after.find("\"allowed_remote_ips\""), after.find("\"future_number\""));
    AppConfig want = *before;
    c.expect(want);
    auto read = LoadConfig();
    ASSERT_TRUE(read) << read.error().Message() << "\n" << after;
    EXPECT_EQ(*read, want);
    EXPECT_TRUE(base::ParseJsonObject(after, {.maxBytes = 1 << 20}).has_value()) << after;
  }
}

// One known member of the wrong type (a hand edit, another program's idea of the key) costs
// only itself: the file still fails to load (its readers run on the defaults), but a writer
// keeps every other member as the file wrote it, unknown ones included, and replaces only what
// its change touches; the member not understood stays as it stands unless the change is its,
// even a change to the value the defaults hold. The load error names the member.
TEST_F(ConfigTest, AWrongTypedMemberCostsOnlyItself) {
  const std::string onDisk =
      "{\n"
      "  \"future_setting\": {\"nested\": [1, \"x\"]},\n"
      "  \"timestamp_server\": \"http://ts.example.test\",\n"
      "  \"signature_level\": \"bes\",\n"
      "  \"auto_connect\": false,\n"
      "  \"default_driver\": \"akis.so\",\n"
      "  \"language\": 5,\n"
      "  \"selected_certificate\": \"4242\",\n"
      "  \"allowed_remote_ips\": [\"192.168.1.20\"]\n"
      "}";
  const std::vector<std::string> members = {"\"future_setting\": {\"nested\": [1, \"x\"]}",
                                            "\"timestamp_server\": \"http://ts.example.test\"",
                                            "\"signature_level\": \"bes\"",
                                            "\"auto_connect\": false",
                                            "\"default_driver\": \"akis.so\"",
                                            "\"language\": 5",
                                            "\"selected_certificate\": \"4242\"",
                                            "\"allowed_remote_ips\": [\"192.168.1.20\"]"};
  struct Case {
    const char* name;
    std::function<void(AppConfig&)> change;
    std::string replaced;  // the member the change writes anew ("" for none)
    std::string written;   // and what it writes
  } cases[] = {
      {"another member", [](AppConfig& c) { c.SelectedCertificate = "99"; },
       "\"selected_certificate\": \"4242\"", "\"selected_certificate\": \"99\""},
      {"the member itself", [](AppConfig& c) { c.Language = "en"; }, "\"language\": 5",
       "\"language\": \"en\""},
      {"the member, to its default", [](AppConfig& c) { c.Language = "tr"; }, "\"language\": 5",
       "\"language\": \"tr\""},
      {"nothing", [](AppConfig&) {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvane::testing::LogCapture log;
    WriteTestFile(File(), onDisk);
    auto load = LoadConfig();
    ASSERT_FALSE(load);
    EXPECT_EQ(load.error().Message(),
              "failed to parse config: member \"language\": expected a text");

    std::optional<Error> loadError;
    auto written = UpdateConfig(c.change, &loadError);
    ASSERT_TRUE(written) << written.error().Message();
    ASSERT_TRUE(loadError.has_value());
    EXPECT_EQ(loadError->Message(), "failed to parse config: member \"language\": expected a text");
    const auto logged = log.Records("config member not understood");
    EXPECT_EQ(logged.size(), 1u) << log.Text();
    if (!logged.empty()) {
      EXPECT_NE(logged[0].find(" member=language "), std::string::npos) << logged[0];
    }
    const std::string after = ReadTestFile(File());
    size_t last = 0;
    for (const std::string& member : members) {
      const std::string& want = member == c.replaced ? c.written : member;
      const size_t at = after.find(want);
      ASSERT_NE(at, std::string::npos) << want << " lost:\n" << after;
      EXPECT_GE(at, last) << want << " moved:\n" << after;
      last = at;
      if (member == c.replaced) {
        EXPECT_EQ(after.find(member), std::string::npos) << member << " kept:\n" << after;
      }
    }
    EXPECT_NE(after.find("\"relay_url\": \"\""), std::string::npos) << after;  // the one missing
    EXPECT_TRUE(base::ParseJsonObject(after, {.maxBytes = 1 << 20}).has_value()) << after;
    // What the writer hands back: the file's members, the defaults for the one not understood.
    AppConfig want;
    want.TimestampServer = "http://ts.example.test";
    want.SignatureLevel = "bes";
    want.DefaultDriver = "akis.so";
    want.Language = DefaultConfig().Language;
    want.SelectedCertificate = "4242";
    want.AllowedRemoteIPs = std::vector<std::string>{"192.168.1.20"};
    c.change(want);
    EXPECT_EQ(*written, want);
  }
  // SaveConfig owns every known member: the whole record is written, the unknown members kept.
  WriteTestFile(File(), onDisk);
  ASSERT_TRUE(SaveConfig(DefaultConfig()));
  const std::string after = ReadTestFile(File());
  EXPECT_NE(after.find(members[0]), std::string::npos) << after;
  auto read = LoadConfig();
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, DefaultConfig());
}

// Known keys that a file lacks are written after its own members, in the record's order.
TEST_F(ConfigTest, AnUpdateAddsTheKeysTheFileLacksAfterItsOwn) {
  WriteTestFile(File(), R"({"future": 1, "language": "en"})");
  auto written = UpdateConfig([](AppConfig& c) { c.SelectedCertificate = "5"; });
  ASSERT_TRUE(written) << written.error().Message();
  AppConfig want;
  want.Language = "en";
  want.SelectedCertificate = "5";
  EXPECT_EQ(*written, want);
  const std::string after = ReadTestFile(File());
  EXPECT_EQ(after.find("\"future\": 1"), after.find('"'));
  EXPECT_LT(after.find("\"language\": \"en\""), after.find("\"relay_url\""));
  EXPECT_LT(after.find("\"relay_url\""), after.find("\"selected_certificate\": \"5\""));
  auto read = LoadConfig();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, want);
}

// Only a missing file means the defaults. A file that is there but cannot be read (refused,
// a failing disk, no descriptor left, a folder in its place) fails every writer with the read's
// error, and the file stays as it is, with the user's settings in it.
TEST_F(ConfigTest, AnUnreadableFileFailsTheWriteAndIsKept) {
  const std::string onDisk = R"({"signature_level": "bes", "future": [1]})";
  struct Case {
    const char* name;
    std::string matching;  // the call that fails ("" for the folder in place)
    int error;
    const char* cause;
  } cases[] = {
      {"open refused", "open " + File().string(), EACCES, "permission denied"},
      {"open EIO", "open " + File().string(), EIO, "input/output error"},
      {"no descriptor", "open " + File().string(), EMFILE, "too many open files"},
      {"read EIO", "read " + File().string(), EIO, "input/output error"},
      {"folder in place", "", 0, "is a directory"},
  };
  orvane::testing::FileFaults faults;
  SetFileOpsForTesting(&faults);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(File());
    if (c.matching.empty()) {
      std::filesystem::create_directories(File());
      WriteTestFile(File() / "inside", onDisk);
    } else {
      WriteTestFile(File(), onDisk);
    }
    int saves = 0;
    auto watch = OnConfigSaved([&] { ++saves; });
    struct Writer {
      const char* name;
      std::function<Result<void>()> write;
    } writers[] = {
        {"UpdateConfig",
         [] {
           std::optional<Error> loadError;
           auto r = UpdateConfig([](AppConfig& cfg) { cfg.SelectedCertificate = "1"; }, &loadError);
           return r ? Result<void>() : std::unexpected(r.error());
         }},
        {"SaveConfig", [] { return SaveConfig(DefaultConfig()); }},
    };
    for (const Writer& w : writers) {
      SCOPED_TRACE(w.name);
      if (!c.matching.empty()) faults.Arm({.at = 1, .error = c.error, .matching = c.matching});
      auto r = w.write();
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Message().starts_with("failed to read config file: "))
          << r.error().Message();
      EXPECT_TRUE(r.error().Contains(c.cause)) << r.error().Message();
      if (!c.matching.empty()) {
        EXPECT_TRUE(faults.Fired());
        EXPECT_EQ(ReadTestFile(File()), onDisk);
      } else {
        EXPECT_TRUE(std::filesystem::is_directory(File()));
        EXPECT_EQ(ReadTestFile(File() / "inside"), onDisk);
      }
    }
    EXPECT_EQ(saves, 0);
    faults.Arm({});
  }
  SetFileOpsForTesting(nullptr);
  // The same file, readable again, is changed in place.
  std::filesystem::remove_all(File());
  WriteTestFile(File(), onDisk);
  ASSERT_TRUE(UpdateConfig([](AppConfig& cfg) { cfg.SelectedCertificate = "1"; }));
  EXPECT_NE(ReadTestFile(File()).find("\"future\": [1]"), std::string::npos);
}

}  // namespace
}  // namespace orvane::config
