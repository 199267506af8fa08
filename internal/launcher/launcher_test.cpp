// The launcher's own pieces without a process: the plain-text reading of
// launcher_config.json, the log line, the tray argument, the updater settings, and the steps
// under the update lock with the updater's file operations faulted.
#include "internal/launcher/launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <regex>

#include "internal/launcher/test_log.h"
#include "internal/launcher/test_release.h"
#include "internal/manifest/signing.h"
#include "internal/updater/hash.h"
#include "internal/updater/journal.h"
#include "internal/updater/rollback.h"
#include "internal/updater/version_info.h"
#include "testing/file_faults.h"
#include "testing/loopback_server.h"
#include "testing/manifest_keys.h"
#include "testing/temp_dir.h"
#include "testing/zip_archive.h"

namespace orvane::launcher {
namespace {

using namespace std::chrono_literals;
using testing::ReadTestFile;
using testing::TempDir;
using testing::WriteTestFile;

TEST(LauncherConfigText, ExtractJSONBool) {
  const struct {
    std::string bytes;
    bool want;
  } cases[] = {
      {R"({"disable_auto_update": true})", true},
      {R"({"disable_auto_update":true})", true},
      {"{\"disable_auto_update\"\n  :\r\n\t true\n}", true},
      {R"({"disable_auto_update" :: true})", true},   // colons are skipped like blanks
      {R"({"disable_auto_update": trueish})", true},  // what follows "true" is not looked at
      {R"("disable_auto_update"true)", true},
      {R"({"disable_auto_update": True})", false},
      {R"({"disable_auto_update": 1})", false},
      {R"({"disable_auto_update": false})", false},
      {R"({"disable_auto_update": "true"})", false},  // a quotation mark is not skipped
      {R"({"disable_auto_update": tru)", false},      // fewer than four bytes remain
      {R"({"disable_auto_update": false, "disable_auto_update": true})", false},  // first wins
      {R"({"x_disable_auto_update": true})", false},
      {R"({"other": true})", false},
      {R"("disable_auto_update")", false},  // an occurrence ending at the end is not found
      {R"(x"disable_auto_update")", false},
      {"", false},
      {"\"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractJSONBool(c.bytes, "disable_auto_update"), c.want) << c.bytes;
  }
}

TEST(LauncherConfigText, ExtractJSONValue) {
  const struct {
    std::string bytes;
    std::string want;
  } cases[] = {
      {R"({"manifest_url": "http://127.0.0.1:8080/manifest"})", "http://127.0.0.1:8080/manifest"},
      {"{\n  \"manifest_url\"\n  :\n  \"https://u.example/m\"\n}", "https://u.example/m"},
      {R"({"manifest_url":"http://a/\"q\"/b"})", "http://a/\\"},  // cut at the escaped mark
      {R"({"manifest_url": "a\nb"})", "a\\nb"},                   // no unescaping
      {R"({"manifest_url": ""})", ""},
      {R"({"manifest_url": 5, "next": "v"})", "next"},  // the next two quotation marks
      {R"({"manifest_url": "unterminated)", ""},
      {R"({"manifest_url": 5})", ""},
      {R"({"manifest_url")", ""},
      {R"({"url": "x"})", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractJSONValue(c.bytes, "manifest_url"), c.want) << c.bytes;
  }
}

TEST(LauncherConfigFile, ReadBesideTheLauncher) {
  const std::string def(DefaultManifestURL());
  EXPECT_TRUE(def.starts_with("https://")) << def;
  EXPECT_TRUE(def.ends_with("/update/manifest.json")) << def;

  const struct {
    std::optional<std::string> file;  // nullopt: no launcher_config.json
    std::string url;
    bool disabled;
  } cases[] = {
      {std::nullopt, def, false},
      {"", def, false},
      {R"({"manifest_url": ""})", def, false},
      {R"({"manifest_url": "http://127.0.0.1:9/manifest", "disable_auto_update": true})",
       "http://127.0.0.1:9/manifest", true},
      {"{\"disable_auto_update\":\n true}", def, true},
      {R"({"disable_auto_update": True, "manifest_url": "http://h/m?x=1"})", "http://h/m?x=1",
       false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.file) WriteTestFile(dir / "launcher_config.json", *c.file);
    EXPECT_EQ(getManifestURL(dir.path()), c.url) << c.file.value_or("<none>");
    EXPECT_EQ(isAutoUpdateDisabled(dir.path()), c.disabled) << c.file.value_or("<none>");
  }

  // A folder where the file should be cannot be read: defaults.
  TempDir dir;
  std::filesystem::create_directories(dir / "launcher_config.json");
  EXPECT_EQ(getManifestURL(dir.path()), def);
  EXPECT_FALSE(isAutoUpdateDisabled(dir.path()));
}

TEST(LauncherLog, LineFormatAndModes) {
  TempDir dir;
  writeLog(dir.path(), "INFO", "Update completed successfully");
  writeLog(dir.path(), "ERROR", "Update failed: download failed: x");
  const auto text = ReadTestFile(dir / "logs" / "launcher.log");
  const std::regex line(
      R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] INFO: Update completed successfully\n)"
      R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] ERROR: Update failed: download failed: x\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;

  struct stat st {};
  ASSERT_EQ(::stat((dir / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dir / "logs" / "launcher.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(LauncherLog, MessageCannotForgeALine) {
  TempDir dir;
  writeLog(dir.path(), "ERROR", "Update check failed: a\n[2026-01-01 00:00:00] INFO: forged");
  const auto text = ReadTestFile(dir / "logs" / "launcher.log");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("a\\n[2026-01-01"), std::string::npos) << text;
}

TEST(LauncherLog, UnwritableLogIsSilent) {
  TempDir dir;
  WriteTestFile(dir / "logs", "a regular file where the folder belongs");
  writeLog(dir.path(), "INFO", "nobody reads this");
  EXPECT_EQ(ReadTestFile(dir / "logs"), "a regular file where the folder belongs");

  ::testing::internal::CaptureStderr();
  showError(dir.path(), "Application not found: /x/Orvane.Core");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error: Application not found: /x/Orvane.Core\n");
}

TEST(LauncherLog, ShowErrorLogsAndPrints) {
  TempDir dir;
  ::testing::internal::CaptureStderr();
  showError(dir.path(), "Failed to start application: Exec format error");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error: Failed to start application: Exec format error\n");
  const auto text = ReadTestFile(dir / "logs" / "launcher.log");
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex(R"(\[[0-9: -]{19}\] ERROR: Failed to start application: Exec format error\n)")))
      << text;
}

TEST(LauncherArgs, TrayFlag) {
  const struct {
    std::vector<std::string_view> args;
    bool tray;
  } cases[] = {
      {{"Orvane e-Imza"}, false},
      {{"Orvane e-Imza", "--tray"}, true},
      {{"Orvane e-Imza", "-tray"}, true},
      {{"Orvane e-Imza", "x", "--verbose", "-tray", "y"}, true},
      {{"Orvane e-Imza", "--Tray"}, false},
      {{"Orvane e-Imza", "-TRAY"}, false},
      {{"Orvane e-Imza", "tray"}, false},
      {{"Orvane e-Imza", "---tray"}, false},
      {{"Orvane e-Imza", "--tray=1"}, false},
      {{"--tray"}, false},  // the program's own name is not an argument
      {{}, false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (auto a : c.args) joined += std::string(a) + " ";
    EXPECT_EQ(WantsTray(c.args), c.tray) << joined;
  }
}

TEST(LauncherSettings, UpdaterConfig) {
  const std::filesystem::path app = "/opt/orvane";
  auto c = LauncherUpdateConfig(app, "http://127.0.0.1:1/manifest", "host-0123");
  EXPECT_EQ(c.manifestURL, "http://127.0.0.1:1/manifest");
  EXPECT_EQ(c.machineID, "host-0123");
  EXPECT_EQ(c.appPath, app);
  EXPECT_EQ(c.backupPath, app / "update" / "backup");
  EXPECT_EQ(c.pendingPath, app / "update" / "pending");
  EXPECT_EQ(c.versionFile, app / "version.json");
  EXPECT_EQ(c.checkTimeout, std::chrono::seconds(30));
  EXPECT_EQ(c.downloadTimeout, std::chrono::seconds(600));
  EXPECT_EQ(c.maxManifestAgeHours, 8760);
  EXPECT_EQ(c.executableDir, app);
}

// An installation in app (the old program, executable) and a loopback update server that
// offers release 1.1.0 with a new program, signed with a test key; counts its downloads.
struct OfferedRelease {
  OfferedRelease() {
    std::filesystem::create_directories(app);
    WriteTestFile(app / "Orvane.Core", "old program");
    EXPECT_EQ(::chmod((app / "Orvane.Core").c_str(), 0755), 0);
    const std::string zip =
        testing::MakeZip(dir / "app.zip", {{"Orvane.Core", "new program", 0755}});
    server.SetHandler("/releases/app.zip", [this, zip](const httpserver::Request&) {
      ++downloads;
      return httpserver::Response::Text(200, zip, "application/zip");
    });
    manifest::Manifest m = testrelease::OneZip(server.URL("/releases/app.zip"), zip);
    m.changelog = manifest::Changelog{{"en", "fixes"}};
    EXPECT_TRUE(manifest::SignManifest(m, keys.privateKey));
    server.Put("/manifest", ToBytes(manifest::EncodeManifest(m)), "application/json");
  }
  updater::UpdateConfig Config() const {
    return LauncherUpdateConfig(app, server.URL("/manifest"), "test-machine");
  }
  std::vector<std::string> LogLines() const { return testlog::Lines(app); }

  TempDir dir;
  const std::filesystem::path app = std::filesystem::canonical(dir.path()) / "app";
  const std::filesystem::path versionFile = app / "version.json";
  const orvane::testing::keys::KeyPair keys = orvane::testing::keys::Generate();
  testing::LoopbackServer server;
  std::atomic<int> downloads = 0;
};

// A version.json that is there but cannot be read when the update check opens it (the
// device fails every opening of it in this run) stops the check as it stops the update's backup: no
// line names 0.0.0 or any other version that is not installed, nothing is downloaded or installed,
// and the next start, which reads the file, checks and updates.
TEST(LauncherUnderLock, AnUnreadableVersionRecordStopsTheCheck) {
  OfferedRelease r;
  const auto& app = r.app;
  const auto& versionFile = r.versionFile;
  WriteTestFile(versionFile, updater::EncodeLocalVersion({.version = "1.0.0",
                                                          .build = 1,
                                                          .installedAt = std::nullopt,
                                                          .configSchemaVersion = 0,
                                                          .lastUpdateCheck = std::nullopt,
                                                          .failedVersions = {}}));
  const std::string record = ReadTestFile(versionFile);

  auto logLines = [&] { return r.LogLines(); };
  auto config = r.Config();

  auto faults = std::make_shared<testing::FileFaults>();
  faults->Arm({.at = 1, .error = EIO, .sticky = true, .matching = "open " + versionFile.string()});
  config.fileOps = faults;
  RecoverAndUpdate(app, *updater::NewUpdater(config, r.keys.publicKey));
  EXPECT_TRUE(faults->Fired());
  const std::vector<std::string> stopped = {
      "ERROR: Update check failed: failed to read version info: " +
      base::ErrnoError("open", versionFile, EIO).Message()};
  EXPECT_EQ(logLines(), stopped);
  for (const auto& l : logLines()) EXPECT_EQ(l.find("0.0.0 ->"), std::string::npos) << l;
  EXPECT_EQ(r.downloads.load(), 0);
  EXPECT_EQ(ReadTestFile(app / "Orvane.Core"), "old program");
  EXPECT_EQ(ReadTestFile(versionFile), record);
  EXPECT_FALSE(std::filesystem::exists(app / "update" / "backup"));

  // The next start reads the record and updates from the version that is installed.
  config.fileOps = nullptr;
  ::testing::internal::CaptureStdout();
  RecoverAndUpdate(app, *updater::NewUpdater(config, r.keys.publicKey));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Update complete: 1.0.0 -> 1.1.0\n");
  auto lines = logLines();
  lines.erase(lines.begin(), lines.begin() + std::min(lines.size(), stopped.size()));
  EXPECT_EQ(lines, (std::vector<std::string>{"INFO: Update available: 1.0.0 -> 1.1.0",
                                             "INFO: Update completed successfully",
                                             "INFO: Progress monitoring completed"}));
  EXPECT_EQ(r.downloads.load(), 1);
  EXPECT_EQ(ReadTestFile(app / "Orvane.Core"), "new program");
}

// A version.json that holds no record is neither a version nor "nothing installed". The
// recovery rewrites it naming the version that another record tells (here the crash record of
// the last start, the program unchanged since), keeping the failed versions that it still
// holds, and says so; the update then starts from that version. When no record tells the
// version, the file is left as it is, the log says why, and nothing is downloaded.
TEST(LauncherUnderLock, ADamagedVersionRecordIsRebuiltFromTheOtherRecordsOrLeftAlone) {
  {
    SCOPED_TRACE("the crash record tells the version");
    OfferedRelease r;
    WriteTestFile(r.versionFile, R"({"version": 5, "build": 1, "failed_versions": ["0.9.0"]})");
    auto config = r.Config();
    updater::CrashDetector crash(std::make_shared<const updater::UpdateConfig>(config));
    ASSERT_TRUE(crash.MarkStarting("1.0.0"));
    ASSERT_TRUE(crash.MarkSuccessful());
    ::testing::internal::CaptureStdout();
    RecoverAndUpdate(r.app, *updater::NewUpdater(config, r.keys.publicKey));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Update complete: 1.0.0 -> 1.1.0\n");
    EXPECT_EQ(
        r.LogLines(),
        (std::vector<std::string>{
            "ERROR: Version record damaged: " + r.versionFile.string() +
                " is damaged: member \"version\": expected a text; rewritten naming version 1.0.0 "
                "from the crash record of the program's last start, keeping the failed versions "
                "it still held: 0.9.0",
            "INFO: Update available: 1.0.0 -> 1.1.0", "INFO: Update completed successfully",
            "INFO: Progress monitoring completed"}));
    auto v = updater::ParseLocalVersion(ReadTestFile(r.versionFile));
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->version, "1.1.0");
    EXPECT_EQ(v->failedVersions, std::vector<std::string>{"0.9.0"});
    auto backup = updater::RollbackManager(std::make_shared<const updater::UpdateConfig>(config))
                      .GetBackupInfo();
    ASSERT_TRUE(backup);
    EXPECT_EQ(backup->version, "1.0.0");
    EXPECT_EQ(backup->build, 1);
  }
  {
    SCOPED_TRACE("no record tells the version");
    OfferedRelease r;
    const std::string damaged = "{\n  \"version\": \"1.0";
    WriteTestFile(r.versionFile, damaged);
    RecoverAndUpdate(r.app, *updater::NewUpdater(r.Config(), r.keys.publicKey));
    const auto lines = r.LogLines();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    const std::string prefix = r.versionFile.string() + " is damaged: ";
    EXPECT_TRUE(lines[0].starts_with("ERROR: Version record damaged: " + prefix)) << lines[0];
    EXPECT_TRUE(
        lines[0].ends_with("; no other record tells the installed version, so it is left "
                           "as it is and no update runs until it is repaired"))
        << lines[0];
    EXPECT_TRUE(
        lines[1].starts_with("ERROR: Update check failed: failed to read version info: " + prefix))
        << lines[1];
    EXPECT_EQ(ReadTestFile(r.versionFile), damaged);
    EXPECT_EQ(r.downloads.load(), 0);
    EXPECT_EQ(ReadTestFile(r.app / "Orvane.Core"), "old program");
  }
}

// Where the file system has no file locks (flock fails with ENOLCK), the run takes the lock
// file instead, says so, and recovers as it does with a file lock: an interrupted update is
// undone, and a release that crashed is rolled back. The lock file goes with the run.
TEST(LauncherUnderLock, WithoutFileLocksALockFileServesAndTheRunRecovers) {
  OfferedRelease r;
  WriteTestFile(r.app / "launcher_config.json", R"({"disable_auto_update": true})");
  WriteTestFile(r.versionFile, updater::EncodeLocalVersion({.version = "1.0.0", .build = 1}));
  auto config = r.Config();
  auto faults = std::make_shared<testing::FileFaults>();
  faults->Arm({.at = 1, .error = ENOLCK, .sticky = true, .matching = "flock"});
  config.fileOps = faults;
  const auto shared = std::make_shared<const updater::UpdateConfig>(config);
  ASSERT_TRUE(updater::RollbackManager(shared).Backup(
      *updater::ParseLocalVersion(ReadTestFile(r.versionFile))));
  const std::filesystem::path lock = r.app / "update" / "update.lock";
  const std::string lockLine = "INFO: File locks are not available here (" +
                               base::ErrnoError("flock", lock, ENOLCK).Message() +
                               "), using the lock file " + lock.string() + ".pid";
  const std::string disabled = "INFO: Auto update disabled via config, skipping update check";

  // An update to 1.1.0 interrupted once the new program was in place.
  WriteTestFile(r.app / "Orvane.Core", "new program");
  ASSERT_TRUE(
      updater::WriteJournal(config, {.operation = updater::UpdateJournal::Operation::kUpdate,
                                     .version = "1.1.0",
                                     .build = 2,
                                     .backupVersion = "1.0.0",
                                     .backupBuild = 1,
                                     .startedAt = std::chrono::system_clock::now()}));
  UpdateUnderLock(r.app, *updater::NewUpdater(config, r.keys.publicKey), 1s);
  EXPECT_TRUE(faults->Fired());
  EXPECT_EQ(
      r.LogLines(),
      (std::vector<std::string>{
          lockLine, "INFO: Interrupted update to 1.1.0 found, restored previous version 1.0.0",
          disabled}));
  EXPECT_EQ(ReadTestFile(r.app / "Orvane.Core"), "old program");
  EXPECT_FALSE(updater::JournalPresent(config));
  EXPECT_FALSE(std::filesystem::exists(lock.string() + ".pid"));

  // Release 1.1.0 in place, whose start crashed after a second.
  WriteTestFile(r.app / "Orvane.Core", "new program");
  WriteTestFile(r.versionFile, updater::EncodeLocalVersion({.version = "1.1.0", .build = 2}));
  updater::CrashDetector crash(shared);
  ASSERT_TRUE(crash.MarkStarting("1.1.0"));
  auto record = crash.GetCrashInfo();
  record->startTime = *record->startTime - 1s;
  record->runTimeSeconds = 1;
  record->exitCode = 3;
  WriteTestFile(r.app / "update" / "crash_info.json", updater::EncodeCrashInfo(*record));
  ::testing::internal::CaptureStdout();
  UpdateUnderLock(r.app, *updater::NewUpdater(config, r.keys.publicKey), 1s);
  ::testing::internal::GetCapturedStdout();
  auto lines = r.LogLines();
  lines.erase(lines.begin(), lines.begin() + std::min<size_t>(lines.size(), 3));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       lockLine, "INFO: Rolled back to previous version due to crash", disabled}));
  EXPECT_EQ(ReadTestFile(r.app / "Orvane.Core"), "old program");
  auto v = updater::ParseLocalVersion(ReadTestFile(r.versionFile));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->version, "1.0.0");
  EXPECT_EQ(v->failedVersions, std::vector<std::string>{"1.1.0"});
  EXPECT_FALSE(std::filesystem::exists(lock.string() + ".pid"));
}

}  // namespace
}  // namespace orvane::launcher
