#include "internal/updater/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/manifest/signing.h"
#include "internal/updater/hash.h"
#include "internal/updater/journal.h"
#include "testing/file_faults.h"
#include "testing/loopback_server.h"
#include "testing/manifest_keys.h"
#include "testing/temp_dir.h"
#include "testing/zip_archive.h"

namespace orvane::updater {
namespace {

using manifest::EncodeManifest;
using manifest::SignManifest;
namespace testkeys = orvane::testing::keys;

using namespace std::chrono_literals;
using orvane::testing::MakeZip;
using orvane::testing::ReadTestFile;
using orvane::testing::TempDir;
using orvane::testing::WriteTestFile;
using orvane::testing::ZipEntry;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// One event as the tests compare it: the state, the file text, the percentage.
std::string Describe(const UpdateProgress& p) {
  std::string s(StateName(p.state));
  if (!p.currentFile.empty()) s += " [" + p.currentFile + "]";
  if (p.percentage != 0) s += " " + std::to_string(static_cast<int>(p.percentage)) + "%";
  return s;
}

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() : keys_(testkeys::Generate()), clock_(base::TimePoint(1'778'669'012s)) {
    fs::create_directories(ExeDir());
    config_.manifestURL = server_.URL("/manifest");
    config_.machineID = "host-1";
    config_.executableDir = ExeDir();
    config_.checkTimeout = 10s;
    config_.downloadTimeout = 10s;
    config_.maxManifestAgeHours = 8760;
  }

  fs::path ExeDir() const { return tmp_ / "exe"; }
  fs::path App(const std::string& name) const { return ExeDir() / name; }
  fs::path VersionFile() const { return ExeDir() / "version.json"; }
  fs::path CrashFile() const { return ExeDir() / "update" / "crash_info.json"; }

  std::unique_ptr<Updater> Make() { return NewUpdater(config_, keys_.publicKey, clock_); }

  void InstallOld(const std::vector<std::string>& failed = {"0.9.0"}) {
    WriteTestFile(App("Orvane.Core"), "old program");
    ASSERT_EQ(::chmod(App("Orvane.Core").c_str(), 0755), 0);
    LocalVersionInfo v{.version = "1.0.0",
                       .build = 1,
                       .installedAt = clock_.Now() - 24h,
                       .configSchemaVersion = 1,
                       .lastUpdateCheck = std::nullopt,
                       .failedVersions = failed};
    WriteTestFile(VersionFile(), EncodeLocalVersion(v));
  }

  // Serves the bytes as a release file and lists it in the manifest.
  void AddFile(Manifest& m, const std::string& name, const std::string& bytes) {
    server_.Put("/releases/" + name, ToBytes(bytes));
    if (!m.files) m.files.emplace();
    (*m.files)[name] = FileInfo{server_.URL("/releases/" + name), HashBytes(bytes),
                                static_cast<int64_t>(bytes.size())};
  }

  Manifest Release(std::string version, int64_t build) {
    Manifest m;
    m.version = std::move(version);
    m.build = build;
    m.releaseDate = "2026-05-13T13:43:32+03:00";
    m.minLauncherVersion = "1.0.0";
    m.rolloutPercentage = 100;
    m.changelog = Changelog{{"en", "fixes"}};
    return m;
  }

  // A release whose archive installs a new, executable main program.
  Manifest GoodRelease(std::string version = "1.1.0", int64_t build = 2) {
    Manifest m = Release(std::move(version), build);
    AddFile(m, "release.zip",
            MakeZip(tmp_ / "release.zip",
                    {{"Orvane.Core", "new program", 0755}, {"share/readme.txt", "hello", 0644}}));
    return m;
  }

  void ServeManifest(Manifest m) {
    ASSERT_TRUE(SignManifest(m, keys_.privateKey, clock_));
    server_.Put("/manifest", ToBytes(EncodeManifest(m)), "application/json");
  }

  std::vector<UpdateProgress> Drain(Updater& u) {
    std::vector<UpdateProgress> out;
    while (auto e = u.Progress().Receive(0ms)) out.push_back(std::move(*e));
    return out;
  }
  std::vector<std::string> Events(Updater& u) {
    std::vector<std::string> out;
    for (const auto& e : Drain(u)) out.push_back(Describe(e));
    return out;
  }

  // Runs the update with standard output captured.
  std::pair<Result<void>, std::string> Perform(Updater& u, const Manifest& m) {
    ::testing::internal::CaptureStdout();
    auto r = u.PerformUpdate(Context::WithTimeout(20s), m);
    return {r, ::testing::internal::GetCapturedStdout()};
  }

  // version.json naming release 1.1.0+2, installed now, with the failed list of InstallOld.
  void RecordRelease() {
    WriteTestFile(VersionFile(), EncodeLocalVersion({.version = "1.1.0",
                                                     .build = 2,
                                                     .installedAt = clock_.Now(),
                                                     .configSchemaVersion = 2,
                                                     .lastUpdateCheck = std::nullopt,
                                                     .failedVersions = {"0.9.0"}}));
  }

  // 1.0.0 installed and backed up, then the program of a release in place and the journal
  // written, as a kill after installing the release leaves them; the journal's path.
  fs::path InterruptedUpdate(const std::string& journalText) {
    InstallOld();
    EXPECT_TRUE(RollbackManager(std::make_shared<const UpdateConfig>(config_), clock_)
                    .Backup(*Make()->GetCurrentVersion()));
    WriteTestFile(App("Orvane.Core"), "new program");
    const fs::path journal = ExeDir() / "update" / "journal.json";
    WriteTestFile(journal, journalText);
    return journal;
  }

  LocalVersionInfo ReadVersion() {
    auto v = ParseLocalVersion(ReadTestFile(VersionFile()));
    EXPECT_TRUE(v) << (v ? "" : v.error().Message());
    return v ? *v : LocalVersionInfo{};
  }

  TempDir tmp_;
  testkeys::KeyPair keys_;
  base::ManualClock clock_;
  orvane::testing::LoopbackServer server_;
  UpdateConfig config_;
};

TEST_F(UpdaterTest, QueueHoldsTwentyEvents) {
  auto u = Make();
  EXPECT_EQ(u->Progress().Capacity(), 20u);
  for (int i = 0; i < 25; ++i) u->Progress().TrySend(UpdateProgress{});
  EXPECT_EQ(u->Progress().Size(), 20u);
}

TEST_F(UpdaterTest, CheckReportsCheckingThenIdle) {
  InstallOld();
  ServeManifest(GoodRelease());
  auto u = Make();
  auto r = u->CheckForUpdate(Context::WithTimeout(10s));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->updateAvailable);
  EXPECT_TRUE(r->eligible);
  EXPECT_EQ(r->newVersion, (Version{1, 1, 0, 2}));
  EXPECT_EQ(r->currentVersion, (Version{1, 0, 0, 1}));
  ASSERT_TRUE(r->manifest);
  EXPECT_EQ(Events(*u), (std::vector<std::string>{"checking", "idle"}));
}

TEST_F(UpdaterTest, CheckFailureReportsFailedWithTheText) {
  // Nothing is served at /manifest: 404.
  auto u = Make();
  auto r = u->CheckForUpdate(Context::WithTimeout(10s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to fetch manifest: server returned status 404");
  auto events = Drain(*u);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].state, UpdateState::kChecking);
  EXPECT_EQ(events[1].state, UpdateState::kFailed);
  EXPECT_EQ(events[1].error, r.error().Message());
}

TEST_F(UpdaterTest, CurrentVersionIsTheStoredRecord) {
  auto u = Make();
  EXPECT_FALSE(u->GetCurrentVersion());
  InstallOld();
  auto v = u->GetCurrentVersion();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->version, "1.0.0");
  EXPECT_EQ(v->build, 1);
}

TEST_F(UpdaterTest, UpdateInstallsMigratesAndRecords) {
  InstallOld();
  WriteTestFile(App("config.json"), R"({"theme": "light"})");
  WriteTestFile(App("config.default.json"), R"({"theme": "dark", "port": 2152})");
  // A second name for version.json: it must be replaced by rename, not rewritten in place.
  ASSERT_EQ(::link(VersionFile().c_str(), (tmp_ / "old-version").c_str()), 0);
  Manifest m = GoodRelease();
  m.configSchemaVersion = 3;

  auto u = Make();
  auto [r, out] = Perform(*u, m);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(out, "Update complete: 1.0.0 -> 1.1.0\n");
  // The downloader's and the applier's progress comes between the updater's own events.
  EXPECT_EQ(Events(*u),
            (std::vector<std::string>{"applying [Creating backup...]", "downloading",
                                      "downloading [release.zip]", "downloading [release.zip] 100%",
                                      "verifying [release.zip]", "applying [Installing update...]",
                                      "applying", "complete 100%"}));

  EXPECT_EQ(ReadTestFile(App("Orvane.Core")), "new program");
  EXPECT_EQ(ModeOf(App("Orvane.Core")), 0755u);
  EXPECT_EQ(ReadTestFile(App("share/readme.txt")), "hello");
  EXPECT_EQ(ReadTestFile(ExeDir() / "update" / "backup" / "Orvane.Core"), "old program");

  LocalVersionInfo v = ReadVersion();
  EXPECT_EQ(v.version, "1.1.0");
  EXPECT_EQ(v.build, 2);
  EXPECT_EQ(v.installedAt, clock_.Now());
  EXPECT_EQ(v.lastUpdateCheck, clock_.Now());
  EXPECT_EQ(v.configSchemaVersion, 3);
  EXPECT_EQ(v.failedVersions, std::vector<std::string>{"0.9.0"});  // kept across the update
  EXPECT_EQ(ModeOf(VersionFile()), 0644u);
  EXPECT_EQ(ParseLocalVersion(ReadTestFile(tmp_ / "old-version"))->version, "1.0.0");

  EXPECT_EQ(ReadTestFile(App("config.json")),
            "{\n  \"config_version\": 3,\n  \"port\": 2152,\n  \"theme\": \"light\"\n}");
  // The pending folder is emptied after the installation.
  EXPECT_TRUE(fs::is_empty(ExeDir() / "update" / "pending"));
}

// The launcher's progress monitor reads the updater's queue while the update runs: it sees
// the updater's events and, between them, the download's and the installation's progress, in
// the order they happened, and the run's outcome last.
TEST_F(UpdaterTest, MonitorSeesComponentProgressInOrder) {
  InstallOld();
  Manifest m = Release("1.1.0", 2);
  const std::string big = std::string(5 * 32 * 1024 + 100, 'x');
  AddFile(m, "data.bin", big);
  auto u = Make();
  std::vector<UpdateProgress> seen;
  std::jthread monitor([&] {
    while (auto e = u->Progress().Receive(10s)) {
      seen.push_back(*e);
      if (e->state == UpdateState::kComplete || e->state == UpdateState::kFailed) break;
    }
  });
  auto [r, out] = Perform(*u, m);
  ASSERT_TRUE(r) << r.error().Message();
  monitor.join();

  std::vector<std::string> described;
  for (const auto& e : seen) described.push_back(Describe(e));
  ASSERT_GE(described.size(), 6u);
  EXPECT_EQ(described.front(), "applying [Creating backup...]");
  EXPECT_EQ(described[1], "downloading");
  EXPECT_EQ(described.back(), "complete 100%");
  // The download's events, in order: bytes and percentage only grow, the hash check follows.
  auto install = std::find(described.begin(), described.end(), "applying [Installing update...]");
  ASSERT_NE(install, described.end());
  auto verifying = std::find(described.begin(), described.end(), "verifying [data.bin]");
  ASSERT_NE(verifying, described.end());
  EXPECT_LT(verifying, install);
  int64_t lastBytes = -1;
  for (auto it = described.begin() + 2; it != verifying; ++it) {
    const UpdateProgress& e = seen[static_cast<size_t>(it - described.begin())];
    EXPECT_EQ(e.state, UpdateState::kDownloading) << *it;
    EXPECT_EQ(e.currentFile, "data.bin");
    EXPECT_EQ(e.totalBytes, static_cast<int64_t>(big.size()));
    EXPECT_GT(e.bytesDownloaded, lastBytes);
    lastBytes = e.bytesDownloaded;
  }
  EXPECT_EQ(lastBytes, static_cast<int64_t>(big.size()));
  // The installation's progress, then the outcome.
  EXPECT_EQ(
      std::vector<std::string>(install, described.end()),
      (std::vector<std::string>{"applying [Installing update...]", "applying", "complete 100%"}));
}

// The queue as nobody reads it, after a download of many chunks of `file`: the updater's first
// two events, then the download's until only the four places kept for the updater's own
// events are left (14 of them: the rest, the hash check's included, are dropped, as is the
// installation's start), then the events that end the run.
std::vector<std::string> FullQueue(const std::string& file, std::vector<std::string> ending) {
  std::vector<std::string> events = {"applying [Creating backup...]", "downloading"};
  for (int i = 0; i < 14; ++i) events.push_back("downloading [" + file + "]");
  events.insert(events.end(), ending.begin(), ending.end());
  return events;
}

// The events' texts without the download's percentages.
std::vector<std::string> WithoutPercentages(const std::vector<UpdateProgress>& events) {
  std::vector<std::string> out;
  for (UpdateProgress e : events) {
    e.percentage = 0;
    out.push_back(Describe(e));
  }
  return out;
}

// Nobody reads the queue: the download's many events fill it up to the places kept for the
// updater's own, so the run's outcome still arrives.
TEST_F(UpdaterTest, DownloadEventsNeverCrowdOutTheOutcome) {
  InstallOld();
  Manifest m = Release("1.1.0", 2);
  AddFile(m, "data.bin", std::string(64 * 32 * 1024, 'y'));
  auto u = Make();
  ASSERT_EQ(u->Progress().Capacity(), 20u);
  auto [r, out] = Perform(*u, m);
  ASSERT_TRUE(r) << r.error().Message();
  auto events = Drain(*u);
  EXPECT_EQ(WithoutPercentages(events),
            FullQueue("data.bin", {"applying [Installing update...]", "complete"}));
  // The download's events that got in are its first ones, in order; the run's end is 100%.
  ASSERT_EQ(events.size(), 18u);
  EXPECT_EQ(Describe(events[3]), "downloading [data.bin] 1%");
  EXPECT_EQ(Describe(events[15]), "downloading [data.bin] 20%");
  EXPECT_EQ(Describe(events.back()), "complete 100%");
}

// The same with an installation that fails: "rollback" and "failed" still find their places,
// the latter with the installation's error.
TEST_F(UpdaterTest, AFailedInstallationIsReportedThroughAFullQueue) {
  InstallOld();
  Manifest m = Release("1.1.0", 2);
  // A plain file gets the downloaded file's bits, never executable: the installation fails.
  AddFile(m, "Orvane.Core", std::string(64 * 32 * 1024, 'y'));
  auto u = Make();
  auto [r, out] = Perform(*u, m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "update failed, rolled back: Orvane.Core is not executable after the update");
  auto events = Drain(*u);
  EXPECT_EQ(WithoutPercentages(events),
            FullQueue("Orvane.Core", {"applying [Installing update...]", "rollback", "failed"}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().error,
            "Update failed, rolled back: Orvane.Core is not executable after the update");
  EXPECT_EQ(ReadTestFile(App("Orvane.Core")), "old program");
  EXPECT_EQ(ModeOf(App("Orvane.Core")), 0755u);
}

TEST_F(UpdaterTest, UpdateWithoutVersionFileStartsFromZero) {
  Manifest m = GoodRelease("2.0.0", 5);
  auto u = Make();
  auto [r, out] = Perform(*u, m);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(out, "Update complete: 0.0.0 -> 2.0.0\n");
  auto backup = RollbackManager(std::make_shared<const UpdateConfig>(config_)).GetBackupInfo();
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->version, "0.0.0");
  EXPECT_FALSE(backup->files.has_value());
  LocalVersionInfo v = ReadVersion();
  EXPECT_EQ(v.version, "2.0.0");
  EXPECT_EQ(v.configSchemaVersion, 0);
  EXPECT_TRUE(v.failedVersions.empty());
  EXPECT_FALSE(fs::exists(App("config.json")));  // no schema version: no migration
}

TEST_F(UpdaterTest, WarningsDoNotChangeTheOutcome) {
  InstallOld();
  WriteTestFile(App("config.json"), "{not json");
  Manifest m = GoodRelease();
  m.configSchemaVersion = 2;
  auto u = Make();
  auto [r, out] = Perform(*u, m);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(
      out.starts_with("Warning: config migration failed: failed to load config: "
                      "failed to parse config: "))
      << out;
  EXPECT_TRUE(out.ends_with("\nUpdate complete: 1.0.0 -> 1.1.0\n")) << out;
  EXPECT_EQ(ReadTestFile(App("config.json")), "{not json");
}

// version.json is the update's commit: when it cannot be written, the release installed
// under the old version's name would be backed up as the old version by the next run. The
// update fails and the backup comes back.
TEST_F(UpdaterTest, AFailedVersionRecordUndoesTheUpdate) {
  InstallOld();
  const std::string before = ReadTestFile(VersionFile());
  const std::string config = R"({"config_version": 1, "theme": "light"})";
  WriteTestFile(App("config.json"), config);
  WriteTestFile(App("config.default.json"), R"({"theme": "dark", "port": 2152})");
  auto faults = std::make_shared<orvane::testing::FileFaults>();
  config_.fileOps = faults;
  auto u = Make();
  Manifest m = GoodRelease();
  m.configSchemaVersion = 2;
  // The rename that puts the new version.json in place.
  faults->Arm({.at = 1, .error = EIO, .matching = " -> " + VersionFile().string()});
  auto [r, out] = Perform(*u, m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(
      "update failed, rolled back: failed to save version info: rename " + VersionFile().string() +
      ": input/output error"))
      << r.error().Message();
  EXPECT_EQ(out, "");
  auto events = Events(*u);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], "rollback");
  EXPECT_EQ(events.back(), "failed");
  EXPECT_EQ(ReadTestFile(App("Orvane.Core")), "old program");
  EXPECT_EQ(ReadTestFile(VersionFile()), before);
  // The old program reads the configuration it had: the release's migration never ran.
  EXPECT_EQ(ReadTestFile(App("config.json")), config);
  EXPECT_FALSE(fs::exists(ExeDir() / "update" / "journal.json"));
  EXPECT_TRUE(fs::is_empty(ExeDir() / "update" / "pending"));
}

TEST_F(UpdaterTest, BackupFailureChangesNothing) {
  InstallOld();
  WriteTestFile(tmp_ / "blocker", "x");
  config_.backupPath = tmp_ / "blocker" / "backup";
  auto u = Make();
  auto [r, out] = Perform(*u, GoodRelease());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("backup failed: ")) << r.error().Message();
  auto events = Drain(*u);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Describe(events[0]), "applying [Creating backup...]");
  EXPECT_EQ(events[1].state, UpdateState::kFailed);
  EXPECT_EQ(events[1].error, "Backup failed: " + r.error().Message().substr(15));
  EXPECT_EQ(ReadTestFile(App("Orvane.Core")), "old program");
  EXPECT_EQ(out, "");
}

TEST_F(UpdaterTest, DownloadFailureChangesNothing) {
  InstallOld();
  const std::string before = ReadTestFile(VersionFile());
  Manifest m = GoodRelease();
  (*m.files)["release.zip"].sha256 = std::string(64, '0');
  auto u = Make();
  auto [r, out] = Perform(*u, m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(
      "download failed: failed to download release.zip: hash verification failed: "))
      << r.error().Message();
  auto events = Drain(*u);
  std::vector<std::string> described;
  for (const auto& e : events) described.push_back(Describe(e));
  // The downloader's own "failed" stays in its queue: the run's outcome is the updater's.
  EXPECT_EQ(described,
            (std::vector<std::string>{"applying [Creating backup...]", "downloading",
                                      "downloading [release.zip]", "downloading [release.zip] 100%",
                                      "verifying [release.zip]", "failed"}));
  EXPECT_EQ(
      events.back().error,
      "Download failed: " + r.error().Message().substr(std::string("download failed: ").size()));
  EXPECT_EQ(ReadTestFile(App("Orvane.Core")), "old program");
  EXPECT_EQ(ReadTestFile(VersionFile()), before);
}

// Installations that fail after files were written: the main program comes back from the
// backup.
struct BrokenRelease {
  std::string name;
  std::vector<std::pair<std::string, std::vector<ZipEntry>>> zips;  // archive name, entries
  std::vector<std::pair<std::string, std::string>> plain;           // plain files
  std::string wantApplyError;  // the installation's error (after the restore prefix)
};

class InstallFailure : public UpdaterTest, public ::testing::WithParamInterface<BrokenRelease> {};

TEST_P(InstallFailure, RestoresTheBackup) {
  const BrokenRelease& c = GetParam();
  InstallOld();
  const std::string before = ReadTestFile(VersionFile());
  // A regular file where an archive entry needs a folder.
  WriteTestFile(App("blocked"), "a file");
  Manifest m = Release("1.1.0", 2);
  for (const auto& [name, entries] : c.zips) AddFile(m, name, MakeZip(tmp_ / name, entries));
  for (const auto& [name, bytes] : c.plain) AddFile(m, name, bytes);

  auto u = Make();
  auto [r, out] = Perform(*u, m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("update failed, rolled back: " + c.wantApplyError))
      << r.error().Message();
  auto events = Drain(*u);
  std::vector<std::string> described;
  for (const auto& e : events) described.push_back(Describe(e));
  const std::string file = c.zips.empty() ? c.plain.front().first : c.zips.front().first;
  EXPECT_EQ(described,
            (std::vector<std::string>{
                "applying [Creating backup...]", "downloading", "downloading [" + file + "]",
                "downloading [" + file + "] 100%", "verifying [" + file + "]",
                "applying [Installing update...]", "applying", "rollback", "failed"}));
  EXPECT_EQ(events.back().error,
            "Update failed, rolled back: " +
                r.error().Message().substr(std::string("update failed, rolled back: ").size()));

  EXPECT_EQ(ReadTestFile(App("Orvane.Core")), "old program");
  EXPECT_EQ(ModeOf(App("Orvane.Core")), 0755u);
  EXPECT_EQ(ReadTestFile(VersionFile()), before);
  EXPECT_EQ(out, "");
  // Nothing of the failed installation stays: neither its downloads nor its journal.
  EXPECT_TRUE(fs::is_empty(ExeDir() / "update" / "pending"));
  EXPECT_FALSE(fs::exists(ExeDir() / "update" / "journal.json"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallFailure,
    ::testing::Values(
        BrokenRelease{
            "ArchiveEntryBlocked",
            {{"release.zip", {{"Orvane.Core", "new program", 0755}, {"blocked/x", "x", 0644}}}},
            {},
            "failed to extract release.zip: failed to create parent directory: "},
        BrokenRelease{
            "ArchiveEntryOutside",
            {{"release.zip", {{"Orvane.Core", "new program", 0755}, {"../evil", "x", 0644}}}},
            {},
            "failed to extract release.zip: illegal file path: ../evil"},
        // A plain file is installed with the downloaded file's bits, never executable.
        BrokenRelease{"MainProgramNotExecutable",
                      {},
                      {{"Orvane.Core", "new program"}},
                      "Orvane.Core is not executable after the update"},
        // The release leaves a folder under the name "Orvane.Core.tmp": the restore's
        // temporary copy has a name of its own.
        BrokenRelease{"FolderNamedLikeATemporaryFile",
                      {{"release.zip",
                        {{"Orvane.Core", "new program", 0755},
                         {"Orvane.Core.tmp/x", "x", 0644},
                         {"blocked/x", "x", 0644}}}},
                      {},
                      "failed to extract release.zip: failed to create parent directory: "}),
    [](const auto& info) { return info.param.name; });

// When the restore fails too, the error names both failures, and the journal stays for the
// next run, which undoes the update.
TEST_F(UpdaterTest, RestoreFailingTooNamesBothErrors) {
  InstallOld();
  const std::string before = ReadTestFile(VersionFile());
  WriteTestFile(App("blocked"), "a file");
  Manifest m = Release("1.1.0", 2);
  AddFile(m, "release.zip",
          MakeZip(tmp_ / "release.zip",
                  {{"Orvane.Core", "new program", 0755}, {"blocked/x", "x", 0644}}));
  // Every call on the restore's temporary copy (in the application folder; the backup's copy
  // is made under such a name in the backup folder) fails.
  const UpdateConfig good = config_;
  auto faults = std::make_shared<orvane::testing::FileFaults>();
  config_.fileOps = faults;
  faults->Arm(
      {.at = 1, .error = EIO, .sticky = true, .matching = App(".Orvane.Core.tmp").string()});
  auto u = Make();
  auto [r, out] = Perform(*u, m);
  ASSERT_FALSE(r);
  const std::string& text = r.error().Message();
  EXPECT_TRUE(
      text.starts_with("update failed and rollback failed: failed to extract "
                       "release.zip: failed to create parent directory: "))
      << text;
  EXPECT_NE(text.find(", rollback: failed to restore Orvane.Core: "), std::string::npos) << text;
  auto events = Events(*u);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "rollback");
  EXPECT_EQ(ReadTestFile(App("Orvane.Core")), "new program");
  EXPECT_TRUE(fs::exists(ExeDir() / "update" / "journal.json"));

  config_ = good;
  ::testing::internal::CaptureStdout();
  auto recovered = Make()->Recover();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(recovered) << recovered.error().Message();
  EXPECT_EQ(recovered->journal, RecoveryReport::Journal::kUpdateUndone);
  EXPECT_EQ(ReadTestFile(App("Orvane.Core")), "old program");
  EXPECT_EQ(ReadTestFile(VersionFile()), before);
  EXPECT_FALSE(fs::exists(ExeDir() / "update" / "journal.json"));
}

// A release may leave a folder under the name "Orvane.Core.tmp" (an archive entry below it):
// a later crash rollback still restores, and the run after it finds nothing unfinished.
TEST_F(UpdaterTest, AFolderLeftByAReleaseDoesNotStopTheCrashRollback) {
  InstallOld();
  Manifest m = Release("1.1.0", 2);
  AddFile(m, "release.zip",
          MakeZip(tmp_ / "release.zip",
                  {{"Orvane.Core", "new program", 0755}, {"Orvane.Core.tmp/x", "x", 0644}}));
  auto u = Make();
  {
    auto [r, out] = Perform(*u, m);
    ASSERT_TRUE(r) << r.error().Message();
  }
  ASSERT_TRUE(fs::is_directory(App("Orvane.Core.tmp")));
  ASSERT_TRUE(u->crashDetector().MarkStarting("1.1.0"));
  clock_.Advance(1s);
  ASSERT_TRUE(u->crashDetector().MarkFailed(3));

  auto rolled = Make()->CheckAndRollbackIfNeeded();
  ASSERT_TRUE(rolled) << rolled.error().Message();
  EXPECT_TRUE(*rolled);
  EXPECT_EQ(ReadTestFile(App("Orvane.Core")), "old program");
  EXPECT_EQ(ReadVersion().version, "1.0.0");
  EXPECT_FALSE(fs::exists(ExeDir() / "update" / "journal.json"));

  auto next = Make();
  auto recovered = next->Recover();
  ASSERT_TRUE(recovered) << recovered.error().Message();
  EXPECT_EQ(recovered->journal, RecoveryReport::Journal::kNone);
  EXPECT_FALSE(recovered->programRestored);
  auto again = next->CheckAndRollbackIfNeeded();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(*again);
  EXPECT_EQ(ReadTestFile(App("Orvane.Core")), "old program");
}

// The crash rollback.
TEST_F(UpdaterTest, NoCrashRecordNoRollback) {
  auto u = Make();
  auto r = u->CheckAndRollbackIfNeeded();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(Events(*u).empty());
}

TEST_F(UpdaterTest, CrashWithoutBackupKeepsTheRecord) {
  auto u = Make();
  ASSERT_TRUE(u->crashDetector().MarkStarting("1.1.0"));
  clock_.Advance(1s);
  ASSERT_TRUE(u->crashDetector().MarkFailed(1));
  auto r = u->CheckAndRollbackIfNeeded();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "rollback needed but no backup available");
  EXPECT_TRUE(fs::exists(CrashFile()));
  EXPECT_TRUE(Events(*u).empty());
}

TEST_F(UpdaterTest, CrashAfterUpdateRollsBackAndBlocksTheVersion) {
  InstallOld();
  auto u = Make();
  {
    auto [r, out] = Perform(*u, GoodRelease());
    ASSERT_TRUE(r) << r.error().Message();
  }
  ASSERT_EQ(ReadTestFile(App("Orvane.Core")), "new program");
  Drain(*u);

  // The new program ends badly after a second.
  ASSERT_TRUE(u->crashDetector().MarkStarting(ReadVersion().version));
  clock_.Advance(1s);
  ASSERT_TRUE(u->crashDetector().MarkFailed(2));

  // The next launcher run.
  clock_.Advance(1min);
  auto next = Make();
  ::testing::internal::CaptureStdout();
  auto r = next->CheckAndRollbackIfNeeded();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(Events(*next), (std::vector<std::string>{"rollback", "complete"}));
  EXPECT_EQ(ReadTestFile(App("Orvane.Core")), "old program");
  EXPECT_FALSE(fs::exists(CrashFile()));

  LocalVersionInfo v = ReadVersion();
  EXPECT_EQ(v.version, "1.0.0");
  EXPECT_EQ(v.build, 1);
  EXPECT_EQ(v.configSchemaVersion, 0);
  EXPECT_EQ(v.installedAt, clock_.Now());
  EXPECT_FALSE(v.lastUpdateCheck.has_value());
  EXPECT_EQ(v.failedVersions, (std::vector<std::string>{"0.9.0", "1.1.0"}));
  EXPECT_NE(ReadTestFile(VersionFile()).find("\"last_update_check\": \"0001-01-01T00:00:00Z\""),
            std::string::npos);

  // The same release is offered again: never taken here.
  ServeManifest(GoodRelease());
  auto check = next->CheckForUpdate(Context::WithTimeout(10s));
  ASSERT_TRUE(check) << check.error().Message();
  EXPECT_TRUE(check->updateAvailable);
  EXPECT_FALSE(check->eligible);
}

TEST_F(UpdaterTest, RollbackRestoreFailureKeepsTheRecord) {
  InstallOld();
  auto u = Make();
  ASSERT_TRUE(RollbackManager(std::make_shared<const UpdateConfig>(config_), clock_)
                  .Backup(*u->GetCurrentVersion()));
  ASSERT_TRUE(u->crashDetector().MarkStarting("1.1.0"));
  clock_.Advance(3s);
  ASSERT_TRUE(u->crashDetector().MarkFailed(-1));
  // The restore's copy cannot be written.
  auto faults = std::make_shared<orvane::testing::FileFaults>();
  config_.fileOps = faults;
  faults->Arm({.at = 1, .error = ENOSPC, .sticky = true, .matching = "/.Orvane.Core.tmp"});
  u = Make();
  auto r = u->CheckAndRollbackIfNeeded();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("rollback failed: failed to restore Orvane.Core: "))
      << r.error().Message();
  EXPECT_EQ(Events(*u), std::vector<std::string>{"rollback"});
  EXPECT_TRUE(fs::exists(CrashFile()));
  EXPECT_EQ(ReadVersion().failedVersions, std::vector<std::string>{"0.9.0"});
}

// The rollback's record writes belong to its transaction: when version.json cannot be written
// the rollback fails with the reason (for the launcher's log) and the next run finishes it.
TEST_F(UpdaterTest, RollbackWhoseVersionRecordFailsIsFinishedByTheNextRun) {
  WriteTestFile(App("Orvane.Core"), "old program");
  ASSERT_EQ(::chmod(App("Orvane.Core").c_str(), 0755), 0);
  ASSERT_TRUE(RollbackManager(std::make_shared<const UpdateConfig>(config_), clock_)
                  .Backup(LocalVersionInfo{.version = "1.0.0", .build = 1}));
  WriteTestFile(App("Orvane.Core"), "crashing program");
  const UpdateConfig good = config_;
  WriteTestFile(tmp_ / "blocker", "x");
  config_.versionFile = tmp_ / "blocker" / "version.json";
  auto u = Make();
  ASSERT_TRUE(u->crashDetector().MarkStarting("1.1.0"));
  clock_.Advance(2s);
  ASSERT_TRUE(u->crashDetector().MarkFailed(1));
  ::testing::internal::CaptureStdout();
  auto r = u->CheckAndRollbackIfNeeded();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("rollback failed: failed to save version info: "))
      << r.error().Message();
  EXPECT_TRUE(out.starts_with("Warning: failed to mark version as failed: ")) << out;
  EXPECT_TRUE(fs::exists(CrashFile()));
  EXPECT_TRUE(fs::exists(ExeDir() / "update" / "journal.json"));
  EXPECT_EQ(ReadTestFile(App("Orvane.Core")), "old program");

  // The next run, with version.json writable again.
  config_ = good;
  auto next = Make();
  ::testing::internal::CaptureStdout();
  auto recovered = next->Recover();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(recovered) << recovered.error().Message();
  EXPECT_EQ(recovered->journal, RecoveryReport::Journal::kRollbackFinished);
  EXPECT_EQ(recovered->interruptedVersion, "1.1.0");
  EXPECT_EQ(recovered->version, "1.0.0");
  LocalVersionInfo v = ReadVersion();
  EXPECT_EQ(v.version, "1.0.0");
  EXPECT_EQ(v.build, 1);
  EXPECT_EQ(v.failedVersions, std::vector<std::string>{"1.1.0"});
  EXPECT_FALSE(fs::exists(CrashFile()));
  EXPECT_FALSE(fs::exists(ExeDir() / "update" / "journal.json"));
  EXPECT_FALSE(*next->CheckAndRollbackIfNeeded());
}

TEST_F(UpdaterTest, SuccessfulEndOrLongRunNeverRollsBack) {
  InstallOld();
  auto u = Make();
  ASSERT_TRUE(RollbackManager(std::make_shared<const UpdateConfig>(config_), clock_)
                  .Backup(*u->GetCurrentVersion()));
  ASSERT_TRUE(u->crashDetector().MarkStarting("1.0.0"));
  clock_.Advance(1s);
  ASSERT_TRUE(u->crashDetector().MarkSuccessful());
  EXPECT_FALSE(*u->CheckAndRollbackIfNeeded());

  ASSERT_TRUE(u->crashDetector().MarkStarting("1.0.0"));
  clock_.Advance(30s);
  ASSERT_TRUE(u->crashDetector().MarkFailed(1));
  EXPECT_FALSE(*u->CheckAndRollbackIfNeeded());
  EXPECT_TRUE(fs::exists(CrashFile()));
}

// ---- recovery at the start of a launcher run

// What an interrupted transaction leaves, and what the next run's Recover makes of it.
struct Interrupted {
  std::string name;
  std::string journal;      // update/journal.json as found
  std::string versionJson;  // "1.0.0" or "1.1.0": which record version.json holds
  RecoveryReport::Journal want;
  std::string wantProgram;
  std::string wantVersion;
};

void PrintTo(const Interrupted& c, std::ostream* os) { *os << c.name; }

class RecoverJournal : public UpdaterTest, public ::testing::WithParamInterface<Interrupted> {};

TEST_P(RecoverJournal, FinishesOrUndoesWhatItRecords) {
  const Interrupted& c = GetParam();
  InstallOld();
  ASSERT_TRUE(RollbackManager(std::make_shared<const UpdateConfig>(config_), clock_)
                  .Backup(*Make()->GetCurrentVersion()));
  // The release is in place, the crash record of its start says it crashed.
  WriteTestFile(App("Orvane.Core"), "new program");
  if (c.versionJson == "1.1.0") {
    WriteTestFile(VersionFile(), EncodeLocalVersion({.version = "1.1.0",
                                                     .build = 2,
                                                     .installedAt = clock_.Now(),
                                                     .configSchemaVersion = 2,
                                                     .lastUpdateCheck = clock_.Now(),
                                                     .failedVersions = {"0.9.0"}}));
  }
  {
    auto u = Make();
    ASSERT_TRUE(u->crashDetector().MarkStarting(c.versionJson));
    clock_.Advance(1s);
    ASSERT_TRUE(u->crashDetector().MarkFailed(3));
  }
  WriteTestFile(ExeDir() / "update" / "journal.json", c.journal);
  WriteTestFile(ExeDir() / "update" / "pending" / "release.zip.tmp", "half a download");

  auto u = Make();
  ::testing::internal::CaptureStdout();
  auto r = u->Recover();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->journal, c.want);
  EXPECT_EQ(r->version, c.wantVersion);
  EXPECT_FALSE(r->programRestored);
  EXPECT_EQ(ReadTestFile(App("Orvane.Core")), c.wantProgram);
  EXPECT_EQ(ModeOf(App("Orvane.Core")), 0755u);
  EXPECT_EQ(ReadVersion().version, c.wantVersion);
  EXPECT_FALSE(fs::exists(ExeDir() / "update" / "journal.json"));
  EXPECT_TRUE(fs::is_empty(ExeDir() / "update" / "pending"));
  if (c.want == RecoveryReport::Journal::kRollbackFinished) {
    EXPECT_EQ(r->interruptedVersion, "1.1.0");
    EXPECT_EQ(ReadVersion().failedVersions, (std::vector<std::string>{"0.9.0", "1.1.0"}));
    EXPECT_FALSE(fs::exists(CrashFile()));
  }
}

const std::string kUpdateJournal = EncodeJournal({.operation = UpdateJournal::Operation::kUpdate,
                                                  .version = "1.1.0",
                                                  .build = 2,
                                                  .backupVersion = "1.0.0",
                                                  .backupBuild = 1,
                                                  .startedAt = std::nullopt});
const std::string kRollbackJournal =
    EncodeJournal({.operation = UpdateJournal::Operation::kRollback,
                   .version = "1.1.0",
                   .build = 0,
                   .backupVersion = "1.0.0",
                   .backupBuild = 1,
                   .startedAt = std::nullopt});

INSTANTIATE_TEST_SUITE_P(
    Cases, RecoverJournal,
    ::testing::Values(
        // Killed between installing the program and writing version.json.
        Interrupted{"UpdateBeforeItsRecord", kUpdateJournal, "1.0.0",
                    RecoveryReport::Journal::kUpdateUndone, "old program", "1.0.0"},
        // Killed after version.json named the release, before the journal went.
        Interrupted{"UpdateAfterItsRecord", kUpdateJournal, "1.1.0",
                    RecoveryReport::Journal::kUpdateFinished, "new program", "1.1.0"},
        Interrupted{"Rollback", kRollbackJournal, "1.1.0",
                    RecoveryReport::Journal::kRollbackFinished, "old program", "1.0.0"},
        // A journal this program did not write: version.json decides.
        Interrupted{"UnreadableBeforeTheRecord", "{not json", "1.0.0",
                    RecoveryReport::Journal::kUpdateUndone, "old program", "1.0.0"},
        Interrupted{"UnreadableAfterTheRecord", R"({"operation": "upgrade"})", "1.1.0",
                    RecoveryReport::Journal::kUpdateFinished, "new program", "1.1.0"}),
    [](const auto& info) { return info.param.name; });

TEST_F(UpdaterTest, JournalEncodingRoundTrips) {
  UpdateJournal j{.operation = UpdateJournal::Operation::kRollback,
                  .version = "1.1.0",
                  .build = 0,
                  .backupVersion = "1.0.0",
                  .backupBuild = 1,
                  .startedAt = clock_.Now()};
  const std::string text = EncodeJournal(j);
  EXPECT_EQ(text,
            "{\n  \"operation\": \"rollback\",\n  \"version\": \"1.1.0\",\n  \"build\": 0,\n"
            "  \"backup_version\": \"1.0.0\",\n  \"backup_build\": 1,\n  \"started_at\": \"" +
                FormatRecordTime(clock_.Now()) + "\"\n}");
  auto back = ParseJournal(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->operation, j.operation);
  EXPECT_EQ(back->version, j.version);
  EXPECT_EQ(back->backupVersion, j.backupVersion);
  EXPECT_EQ(back->backupBuild, j.backupBuild);
  EXPECT_EQ(back->startedAt, j.startedAt);
  for (const char* bad :
       {"", "[]", R"({"operation": "update", "build": "2"})", R"({"version": "1"})"}) {
    EXPECT_FALSE(ParseJournal(bad)) << bad;
  }
}

// An interrupted update whose backup record cannot be read this time (read(2) of a folder
// fails with EISDIR, as a failing device's read does with EIO): the journal stays for a next
// run that reads the record, which then undoes the update.
TEST_F(UpdaterTest, AnUnreadableBackupRecordKeepsTheJournalForTheNextRun) {
  const fs::path journal = InterruptedUpdate(kUpdateJournal);
  const fs::path record = ExeDir() / "update" / "backup" / "backup_info.json";
  const std::string saved = ReadTestFile(record);
  fs::remove(record);
  fs::create_directory(record);

  auto u = Make();
  auto r = u->Recover();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(
      "failed to undo interrupted update to 1.1.0: no backup available: "))
      << r.error().Message();
  EXPECT_TRUE(fs::exists(journal));
  // The release's program is the one in place: its start is recorded under its version.
  EXPECT_EQ(u->InstalledVersion(), "1.1.0");

  fs::remove_all(record);
  WriteTestFile(record, saved);
  auto next = Make()->Recover();
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->journal, RecoveryReport::Journal::kUpdateUndone);
  EXPECT_EQ(ReadTestFile(App("Orvane.Core")), "old program");
  EXPECT_FALSE(fs::exists(journal));
}

// A journal whose backup does not hold what the journal names is not undone (nor its rollback
// finished): the installed program stays, version.json names it, the journal goes and the
// report says why.
struct UnusableBackup {
  std::string name;
  std::function<void(const fs::path& backupDir)> apply;
  std::string reason;
};

void PrintTo(const UnusableBackup& c, std::ostream* os) { *os << c.name; }

class UnusableBackupUnderJournal
    : public UpdaterTest,
      public ::testing::WithParamInterface<std::tuple<UnusableBackup, bool>> {};

TEST_P(UnusableBackupUnderJournal, KeepsTheInstalledProgramAndNamesIt) {
  const auto& [c, rollback] = GetParam();
  InstallOld();
  ASSERT_TRUE(RollbackManager(std::make_shared<const UpdateConfig>(config_), clock_)
                  .Backup(*Make()->GetCurrentVersion()));
  WriteTestFile(App("Orvane.Core"), "new program");  // the release's program is in place
  if (rollback) {
    // The release had been recorded and crashed; the rollback was killed before its restore.
    RecordRelease();
    auto u = Make();
    ASSERT_TRUE(u->crashDetector().MarkStarting("1.1.0"));
    clock_.Advance(1s);
    ASSERT_TRUE(u->crashDetector().MarkFailed(3));
  }
  const fs::path journal = ExeDir() / "update" / "journal.json";
  WriteTestFile(journal, rollback ? kRollbackJournal : kUpdateJournal);
  c.apply(ExeDir() / "update" / "backup");

  ::testing::internal::CaptureStdout();
  auto r = Make()->Recover();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->journal, rollback ? RecoveryReport::Journal::kRollbackKept
                                 : RecoveryReport::Journal::kUpdateKept);
  EXPECT_EQ(r->interruptedVersion, "1.1.0");
  EXPECT_EQ(r->version, "1.1.0");
  EXPECT_EQ(r->reason, c.reason);
  EXPECT_EQ(ReadTestFile(App("Orvane.Core")), "new program");
  EXPECT_FALSE(fs::exists(journal));
  LocalVersionInfo v = ReadVersion();
  EXPECT_EQ(v.version, "1.1.0");
  EXPECT_EQ(v.build, 2);
  EXPECT_EQ(v.failedVersions, rollback ? (std::vector<std::string>{"0.9.0", "1.1.0"})
                                       : (std::vector<std::string>{"0.9.0"}));
  // No rollback with a backup that is not the one meant follows.
  EXPECT_FALSE(fs::exists(CrashFile()));
  ::testing::internal::CaptureStdout();
  auto rolled = Make()->CheckAndRollbackIfNeeded();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(rolled);
  EXPECT_FALSE(*rolled);
  EXPECT_EQ(ReadTestFile(App("Orvane.Core")), "new program");
}

INSTANTIATE_TEST_SUITE_P(Cases, UnusableBackupUnderJournal,
                         ::testing::Combine(
                             ::testing::Values(UnusableBackup{"RecordMissing",
                                                              [](const fs::path& b) {
                                                                fs::remove(b / "backup_info.json");
                                                              },
                                                              "no backup record"},
                                               UnusableBackup{"RecordGarbled",
                                                              [](const fs::path& b) {
                                                                WriteTestFile(
                                                                    b / "backup_info.json",
                                                                    "{not json");
                                                              },
                                                              "no backup record"},
                                               UnusableBackup{
                                                   "RecordOfAnotherVersion",
                                                   [](const fs::path& b) {
                                                     auto info = ParseBackupInfo(
                                                         ReadTestFile(b / "backup_info.json"));
                                                     info->version = "0.0.0";
                                                     info->build = 0;
                                                     WriteTestFile(b / "backup_info.json",
                                                                   EncodeBackupInfo(*info));
                                                   },
                                                   "the backup holds version 0.0.0+0, not 1.0.0+1"},
                                               UnusableBackup{"ProgramMissing",
                                                              [](const fs::path& b) {
                                                                fs::remove(b / "Orvane.Core");
                                                              },
                                                              "the backup holds no Orvane.Core"},
                                               UnusableBackup{"ProgramNotListed",
                                                              [](const fs::path& b) {
                                                                auto info =
                                                                    ParseBackupInfo(ReadTestFile(
                                                                        b / "backup_info.json"));
                                                                info->files = std::nullopt;
                                                                WriteTestFile(
                                                                    b / "backup_info.json",
                                                                    EncodeBackupInfo(*info));
                                                              },
                                                              "the backup holds no Orvane.Core"}),
                             ::testing::Bool()),
                         [](const auto& info) {
                           return std::get<0>(info.param).name +
                                  (std::get<1>(info.param) ? "Rollback" : "Update");
                         });

// A recovery that cannot finish (a full disk from its first write on) leaves the journal, no
// rollback or update starts over it, and the start is recorded under the version whose program
// is in place; the next run finishes the recovery and the records name what ran.
TEST_F(UpdaterTest, AFailedRecoveryRecordsTheStartUnderTheInstalledVersion) {
  const fs::path journal = InterruptedUpdate(kUpdateJournal);

  {
    UpdateConfig full = config_;
    auto faults = std::make_shared<orvane::testing::FileFaults>();
    full.fileOps = faults;
    auto u = NewUpdater(full, keys_.publicKey, clock_);
    faults->Arm({.at = 1, .error = orvane::testing::FileFaults::kTypical, .sticky = true});
    auto r = u->Recover();
    ASSERT_FALSE(r);
    EXPECT_TRUE(faults->Fired());
    EXPECT_TRUE(fs::exists(journal));
    EXPECT_EQ(ReadVersion().version, "1.0.0");  // the undo's record was not written either
    EXPECT_EQ(u->InstalledVersion(), "1.1.0");
  }
  EXPECT_EQ(ReadTestFile(App("Orvane.Core")), "new program");

  // The release's start, recorded under its own name, crashed at once.
  auto u = Make();
  ASSERT_TRUE(u->crashDetector().MarkStarting(u->InstalledVersion()));
  clock_.Advance(1s);
  ASSERT_TRUE(u->crashDetector().MarkFailed(3));
  EXPECT_EQ(u->crashDetector().GetCrashInfo()->version, "1.1.0");

  // The next run: the update is undone, and the crash is blamed on the release.
  auto next = Make();
  ::testing::internal::CaptureStdout();
  auto r = next->Recover();
  auto rolled = next->CheckAndRollbackIfNeeded();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->journal, RecoveryReport::Journal::kUpdateUndone);
  ASSERT_TRUE(rolled) << rolled.error().Message();
  EXPECT_TRUE(*rolled);
  EXPECT_EQ(ReadTestFile(App("Orvane.Core")), "old program");
  LocalVersionInfo v = ReadVersion();
  EXPECT_EQ(v.version, "1.0.0");
  EXPECT_EQ(v.failedVersions, (std::vector<std::string>{"0.9.0", "1.1.0"}));
  EXPECT_EQ(next->InstalledVersion(), "1.0.0");
}

// A main program that the launcher cannot start (gone, or not executable) while the backup
// holds one it can: restored before anything else, and version.json names what came back.
TEST_F(UpdaterTest, RecoverRestoresAProgramThatCannotStart) {
  for (const bool missing : {true, false}) {
    SCOPED_TRACE(missing ? "missing" : "not executable");
    InstallOld();
    ASSERT_TRUE(RollbackManager(std::make_shared<const UpdateConfig>(config_), clock_)
                    .Backup(*Make()->GetCurrentVersion()));
    RecordRelease();
    if (missing) {
      fs::remove(App("Orvane.Core"));
    } else {
      WriteTestFile(App("Orvane.Core"), "new program");
      ASSERT_EQ(::chmod(App("Orvane.Core").c_str(), 0644), 0);
    }
    auto r = Make()->Recover();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->programRestored);
    EXPECT_EQ(r->version, "1.0.0");
    EXPECT_EQ(r->journal, RecoveryReport::Journal::kNone);
    EXPECT_EQ(ReadTestFile(App("Orvane.Core")), "old program");
    EXPECT_EQ(ModeOf(App("Orvane.Core")), 0755u);
    LocalVersionInfo v = ReadVersion();
    EXPECT_EQ(v.version, "1.0.0");
    EXPECT_EQ(v.build, 1);
    EXPECT_EQ(v.failedVersions, std::vector<std::string>{"0.9.0"});
    EXPECT_FALSE(fs::exists(ExeDir() / "update" / "journal.json"));
  }

  // Without a backup that holds a program nothing changes: the launcher reports the missing
  // program as before.
  fs::remove_all(ExeDir() / "update" / "backup");
  fs::remove(App("Orvane.Core"));
  auto r = Make()->Recover();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->programRestored);
  EXPECT_FALSE(fs::exists(App("Orvane.Core")));
}

TEST_F(UpdaterTest, NoUpdateWhileAJournalIsThere) {
  InstallOld();
  WriteTestFile(ExeDir() / "update" / "journal.json", kUpdateJournal);
  auto u = Make();
  auto [r, out] = Perform(*u, GoodRelease());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "backup failed: an interrupted update or rollback is not finished yet");
  EXPECT_EQ(ReadTestFile(App("Orvane.Core")), "old program");
  EXPECT_FALSE(fs::exists(ExeDir() / "update" / "backup"));

  // Nor a crash rollback, which would write its journal over this one.
  ASSERT_TRUE(u->crashDetector().MarkStarting("1.0.0"));
  clock_.Advance(1s);
  ASSERT_TRUE(u->crashDetector().MarkFailed(3));
  auto rolled = u->CheckAndRollbackIfNeeded();
  ASSERT_FALSE(rolled);
  EXPECT_EQ(rolled.error().Message(),
            "rollback failed: an interrupted update or rollback is not finished yet");
  EXPECT_EQ(ReadTestFile(ExeDir() / "update" / "journal.json"), kUpdateJournal);
}

}  // namespace
}  // namespace orvane::updater
