// The launcher's test build run as a program in an installation folder of its own, against
// the real update server Pelorus on 127.0.0.1 (or a loopback server for manifests and bodies
// that Pelorus would never send), with a fake Orvane.Core that records how it was started.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/json_writer.h"
#include "internal/launcher/launcher.h"
#include "internal/launcher/test_log.h"
#include "internal/launcher/test_release.h"
#include "internal/manifest/manifest.h"
#include "internal/manifest/signing.h"
#include "internal/updater/hash.h"
#include "internal/updater/journal.h"
#include "internal/updater/lock_holder.h"
#include "internal/updater/machine_id.h"
#include "internal/updater/rollback.h"
#include "internal/updater/updater.h"
#include "internal/updater/version_info.h"
#include "testing/file_faults.h"
#include "testing/loopback_server.h"
#include "testing/manifest_keys.h"
#include "testing/process.h"
#include "testing/raw_http_peer.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "testing/zip_archive.h"

namespace orvane::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::MakeZip;
using testing::ReadTestFile;
using testing::TempDir;
using testing::WriteTestFile;
using testing::ZipEntry;

const fs::path kKeyDir = LAUNCHER_TEST_KEY_DIR;

// ---- processes ---------------------------------------------------------------------------

// A program under test, its output in files beside its installation.
struct Process : testing::Process {
  using testing::Process::Process;

  // Waits up to the limit; a process still running then is killed, so that a fault fails the
  // test instead of hanging it.
  int Wait(std::chrono::milliseconds limit = 90s) {
    if (auto status = testing::Process::Wait(limit)) return *status;
    ADD_FAILURE() << "process did not end in time; stderr:\n" << Stderr();
    return Kill(SIGKILL);
  }

  void Terminate() {
    if (Status()) return;
    Signal(SIGTERM);
    Wait(40s);
  }
};

std::unique_ptr<Process> Spawn(const fs::path& binary, const std::vector<std::string>& args,
                               const fs::path& workDir, const fs::path& outputBase,
                               const std::map<std::string, std::string>& env = {}) {
  testing::SpawnOptions options{.binary = binary,
                                .args = args,
                                .workDir = workDir,
                                .stdoutPath = outputBase.string() + ".stdout",
                                .stderrPath = outputBase.string() + ".stderr"};
  for (const auto& [name, value] : env) options.env[name] = value;
  auto p = std::make_unique<Process>(std::move(options));
  EXPECT_TRUE(p->Started()) << p->StartError();
  return p;
}

int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when GET path answers 200.
bool Answers200(uint16_t port, const std::string& path) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[64] = {};
  ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  return n > 12 && std::string_view(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 200");
}

// ---- release files -----------------------------------------------------------------------

bool IsExecutable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

// ---- the update server -------------------------------------------------------------------

// Pelorus on 127.0.0.1 with the key pair made when the build was configured, serving the
// releases folder that the test prepared.
class Pelorus {
 public:
  Pelorus(const fs::path& work, uint16_t port) : port_(port) {
    proc_ = Spawn(PELORUS_BINARY,
                  {"-port", std::to_string(port), "-releases", (work / "releases").string(),
                   "-private-key", (kKeyDir / "private_key.pem").string()},
                  work, work / "pelorus");
    bool up = false;
    testing::WaitFor([&] { return proc_->Ended() || (up = Answers200(port, "/health")); }, 20s,
                     20ms);
    if (up) return;
    ADD_FAILURE() << "Pelorus did not come up; stderr:\n" << proc_->Stderr();
  }
  ~Pelorus() { proc_->Terminate(); }

  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The server's log: one line per manifest request and per request under /releases/.
  std::string Log() const { return proc_->Stderr(); }
  size_t Count(const std::string& phrase) const {
    const auto log = Log();
    size_t n = 0;
    for (size_t p = log.find(phrase); p != std::string::npos; p = log.find(phrase, p + 1)) ++n;
    return n;
  }

 private:
  uint16_t port_;
  std::unique_ptr<Process> proc_;
};

// ---- the installation --------------------------------------------------------------------

struct RunResult {
  int exit = -1;
  std::string out, err;
};

class LauncherE2E : public ::testing::Test {
 protected:
  LauncherE2E() {
    root_ = fs::canonical(tmp_.path());
    app_ = root_ / "app";
    releases_ = root_ / "releases";
    fs::create_directories(app_);
    fs::create_directories(releases_);
    fs::create_directories(root_ / "xdg");
    fs::create_directories(root_ / "home");
    oldCore_ = ReadTestFile(FAKE_CORE_BINARY);
    // The new main program of a release: the fake core with a marker after its image, so that
    // it runs the same and is told apart by its bytes.
    newCore_ = oldCore_ + "\nrelease 1.1.0\n";
    Install(app_);
    WriteMachineID("e2e-test-machine");
  }

  // The launcher's test build, the old main program and version.json 1.0.0+1 in app (app_,
  // or another installation beside it).
  void Install(const fs::path& app) {
    fs::create_directories(app);
    fs::copy_file(LAUNCHER_TEST_BINARY, app / "Orvane e-Imza");
    fs::permissions(app / "Orvane e-Imza", fs::perms(0755));
    WriteTestFile(app / "Orvane.Core", oldCore_);
    fs::permissions(app / "Orvane.Core", fs::perms(0755));
    WriteVersion("1.0.0", 1, app);
  }
  // The helpers below work on app_ unless given another installation.
  const fs::path& In(const fs::path& app) const { return app.empty() ? app_ : app; }

  void WriteVersion(const std::string& version, int64_t build, const fs::path& app = {}) {
    updater::LocalVersionInfo v;
    v.version = version;
    v.build = build;
    v.installedAt = std::chrono::system_clock::now() - 24h;
    WriteTestFile(In(app) / "version.json", updater::EncodeLocalVersion(v));
  }
  void WriteMachineID(const std::string& id) {
    WriteTestFile(root_ / "xdg" / "orvane_machine_id", id);
  }
  void WriteConfig(const std::string& manifestURL, bool disable = false, const fs::path& app = {}) {
    WriteTestFile(In(app) / "launcher_config.json",
                  "{\n  \"manifest_url\": \"" + manifestURL +
                      "\",\n  \"disable_auto_update\": " + (disable ? "true" : "false") + "\n}\n");
  }
  void SetBehaviour(const std::string& b) { WriteTestFile(app_ / "fake_core_behaviour", b); }

  // The manifest of release 1.1.0+2 over files of the releases folder, each served by Pelorus
  // under /releases/ (or at the URL given).
  manifest::Manifest ReleaseManifest(uint16_t port, const std::vector<std::string>& names) {
    manifest::Manifest m = testrelease::Base();
    m.files = manifest::FileMap{};
    for (const auto& n : names) {
      const auto content = ReadTestFile(releases_ / n);
      (*m.files)[n] = {"http://127.0.0.1:" + std::to_string(port) + "/releases/" + n,
                       updater::HashBytes(content), static_cast<int64_t>(content.size())};
    }
    m.changelog = manifest::Changelog{{"en", "Test release"}};
    m.configSchemaVersion = 0;
    return m;
  }
  void PublishManifest(const manifest::Manifest& m) {
    WriteTestFile(releases_ / "manifest.json",
                  manifest::EncodeManifest(m, base::JsonWriter::Layout::kIndented));
  }

  // A release whose app.zip carries the new main program, published on a new Pelorus.
  std::unique_ptr<Pelorus> StartWithRelease(
      const std::function<void(manifest::Manifest&)>& adjust = {}) {
    MakeZip(releases_ / "app.zip", {{"Orvane.Core", newCore_, 0755}});
    const auto port = testing::FreeLoopbackPort();
    auto m = ReleaseManifest(port, {"app.zip"});
    if (adjust) adjust(m);
    PublishManifest(m);
    auto server = std::make_unique<Pelorus>(root_, port);
    WriteConfig(server->URL("/manifest"));
    return server;
  }

  std::unique_ptr<Process> StartLauncher(const std::vector<std::string>& args = {},
                                         const fs::path& app = {}) {
    return StartUnder({}, args, app);
  }
  // The launcher as the last argument of wrapper (a tracer, say), or on its own.
  std::unique_ptr<Process> StartUnder(std::vector<std::string> wrapper,
                                      const std::vector<std::string>& args, const fs::path& app) {
    static int counter = 0;
    const fs::path launcher = In(app) / "Orvane e-Imza";
    fs::path binary = launcher;
    if (!wrapper.empty()) {
      binary = wrapper.front();
      wrapper.erase(wrapper.begin());
      wrapper.push_back(launcher.string());
    }
    wrapper.insert(wrapper.end(), args.begin(), args.end());
    std::map<std::string, std::string> env = launcherEnv_;
    env["XDG_CONFIG_HOME"] = (root_ / "xdg").string();
    env["HOME"] = (root_ / "home").string();
    return Spawn(binary, wrapper, root_, root_ / ("launcher-" + std::to_string(++counter)), env);
  }
  RunResult RunLauncher(const std::vector<std::string>& args = {}) {
    auto p = StartLauncher(args);
    RunResult r;
    r.exit = p->Wait();
    r.out = p->Stdout();
    r.err = p->Stderr();
    return r;
  }

  // The log's lines as "LEVEL: message", each checked against the line format.
  std::vector<std::string> LogLines(const fs::path& app = {}) const {
    return testlog::Lines(In(app));
  }
  std::string LogText(const fs::path& app = {}) const {
    std::string all;
    for (const auto& l : LogLines(app)) all += l + "\n";
    return all;
  }
  bool Logged(const std::string& line) const {
    for (const auto& l : LogLines()) {
      if (l == line) return true;
    }
    return false;
  }
  bool LoggedPrefix(const std::string& prefix) const {
    for (const auto& l : LogLines()) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }
  size_t CountLogged(const std::string& line) const {
    size_t n = 0;
    for (const auto& l : LogLines()) n += l == line;
    return n;
  }

  // Every start of the fake main program, in order.
  std::vector<nlohmann::json> CoreStarts(const fs::path& app = {}) const {
    std::vector<nlohmann::json> out;
    const auto path = In(app) / "fake_core_record.jsonl";
    if (!fs::exists(path)) return out;
    const auto text = ReadTestFile(path);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      out.push_back(nlohmann::json::parse(text.substr(pos, end - pos)));
      pos = end + 1;
    }
    return out;
  }
  void ExpectStartedOnce(const std::vector<std::string>& args = {}) const {
    auto starts = CoreStarts();
    ASSERT_EQ(starts.size(), 1u) << LogText();
    EXPECT_EQ(starts[0]["args"].get<std::vector<std::string>>(), args);
    EXPECT_EQ(starts[0]["cwd"].get<std::string>(), app_.string());
    EXPECT_TRUE(starts[0]["stdin_devnull"].get<bool>());
    EXPECT_TRUE(starts[0]["stdin_empty"].get<bool>());
  }

  updater::LocalVersionInfo InstalledVersion(const fs::path& app = {}) const {
    auto v = updater::ParseLocalVersion(ReadTestFile(In(app) / "version.json"));
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().Message());
    return v.value_or(updater::LocalVersionInfo{});
  }
  std::optional<updater::CrashInfo> Crash() const {
    const auto path = app_ / "update" / "crash_info.json";
    if (!fs::exists(path)) return std::nullopt;
    auto c = updater::ParseCrashInfo(ReadTestFile(path));
    EXPECT_TRUE(c.has_value());
    return c ? std::optional(*c) : std::nullopt;
  }
  void ExpectUnchanged() const {
    EXPECT_EQ(ReadTestFile(app_ / "Orvane.Core"), oldCore_) << LogText();
    EXPECT_TRUE(IsExecutable(app_ / "Orvane.Core"));
    auto v = InstalledVersion();
    EXPECT_EQ(v.version, "1.0.0");
    EXPECT_EQ(v.build, 1);
  }
  // The updater as this launcher's installation sets it up (for the steps a test plays itself).
  std::unique_ptr<updater::Updater> UpdaterOf(const fs::path& app = {}) const {
    return updater::NewUpdater(
        LauncherUpdateConfig(In(app), "http://127.0.0.1:1/manifest", "e2e-test-machine"),
        ToBytes(std::string(32, 'k')));
  }
  // A backup of the installed program, under the version that version.json names.
  void BackUpInstalled(const fs::path& app = {}) {
    auto u = UpdaterOf(app);
    ASSERT_TRUE(updater::RollbackManager(std::make_shared<const updater::UpdateConfig>(u->config()))
                    .Backup(*u->GetCurrentVersion()));
  }
  // A backup of the installed program as version 1.0.0+1, then release 1.1.0+2 in its place,
  // whose start ended with status 3 after a second: the next run rolls back.
  void InstallCrashedRelease(const fs::path& app = {}) {
    BackUpInstalled(app);
    auto u = UpdaterOf(app);
    WriteTestFile(In(app) / "Orvane.Core", newCore_);
    WriteVersion("1.1.0", 2, app);
    ASSERT_TRUE(u->crashDetector().MarkStarting("1.1.0"));
    auto crash = u->crashDetector().GetCrashInfo();
    ASSERT_TRUE(crash);
    crash->startTime = *crash->startTime - 1s;
    crash->crashed = true;
    crash->exitCode = 3;
    crash->runTimeSeconds = 1;
    WriteTestFile(In(app) / "update" / "crash_info.json", updater::EncodeCrashInfo(*crash));
  }
  // Which main program the start ran: the old one or the release, told apart by their sizes.
  bool StartedOld(const nlohmann::json& start) const {
    return start["size"].get<uint64_t>() == oldCore_.size();
  }

  // Nothing of a download remains in update/pending.
  void ExpectNoPending() const {
    const auto pending = app_ / "update" / "pending";
    if (!fs::exists(pending)) return;
    for (const auto& e : fs::directory_iterator(pending))
      ADD_FAILURE() << "left behind: " << e.path();
  }

  TempDir tmp_;
  fs::path root_, app_, releases_;
  std::string oldCore_, newCore_;
  // More of the environment of the launchers that the test starts.
  std::map<std::string, std::string> launcherEnv_;
};

// ---- the update --------------------------------------------------------------------------

TEST_F(LauncherE2E, UpdateWithTrayInstallsAndStartsTheNewProgram) {
  MakeZip(releases_ / "app.zip",
          {{"Orvane.Core", newCore_, 0755}, {"docs/readme.txt", "read me", 0644}});
  const auto port = testing::FreeLoopbackPort();
  auto m = ReleaseManifest(port, {"app.zip"});
  m.configSchemaVersion = 2;
  PublishManifest(m);
  Pelorus server(root_, port);
  WriteConfig(server.URL("/manifest"));

  auto r = RunLauncher({"-tray"});
  EXPECT_EQ(r.exit, 0) << r.err;

  // Installed: the new program, executable, and the other entry of the archive.
  EXPECT_EQ(ReadTestFile(app_ / "Orvane.Core"), newCore_) << LogText();
  EXPECT_TRUE(IsExecutable(app_ / "Orvane.Core"));
  EXPECT_EQ(ReadTestFile(app_ / "docs" / "readme.txt"), "read me");
  auto v = InstalledVersion();
  EXPECT_EQ(v.version, "1.1.0");
  EXPECT_EQ(v.build, 2);
  EXPECT_EQ(v.configSchemaVersion, 2);
  EXPECT_TRUE(v.installedAt.has_value());
  // The configuration was migrated to the release's schema.
  auto config = nlohmann::json::parse(ReadTestFile(app_ / "config.json"));
  EXPECT_EQ(config["config_version"], 2);

  // The backup holds the program that was replaced.
  EXPECT_EQ(ReadTestFile(app_ / "update" / "backup" / "Orvane.Core"), oldCore_);
  auto backup =
      updater::ParseBackupInfo(ReadTestFile(app_ / "update" / "backup" / "backup_info.json"));
  ASSERT_TRUE(backup.has_value());
  EXPECT_EQ(backup->version, "1.0.0");
  EXPECT_EQ(backup->build, 1);
  ExpectNoPending();

  // The log in the order the run writes it.
  const std::vector<std::string> want = {
      "INFO: Update available: 1.0.0 -> 1.1.0",
      "INFO: Update completed successfully",
      "INFO: Progress monitoring completed",
  };
  EXPECT_EQ(LogLines(), want);
  EXPECT_NE(r.out.find("Update complete: 1.0.0 -> 1.1.0\n"), std::string::npos) << r.out;

  // The new program ran with --tray from the installation folder, stdin from /dev/null.
  ExpectStartedOnce({"--tray"});
  EXPECT_EQ(CoreStarts()[0]["exe"].get<std::string>(), (app_ / "Orvane.Core").string());
  auto crash = Crash();
  ASSERT_TRUE(crash.has_value());
  EXPECT_FALSE(crash->crashed);  // it ended with status 0 within the launcher's 2 seconds
  EXPECT_EQ(crash->version, "1.1.0");
  EXPECT_GT(crash->runTimeSeconds, 0);

  EXPECT_EQ(server.Count("Manifest request from 127.0.0.1:"), 1u) << server.Log();
  EXPECT_NE(server.Log().find("machine_id_hash=" + updater::HashBytes("e2e-test-machine")),
            std::string::npos)
      << server.Log();
  EXPECT_EQ(server.Count("GET /releases/app.zip"), 1u) << server.Log();
}

TEST_F(LauncherE2E, CrashWithinTwoSecondsIsRolledBackOnTheNextStart) {
  auto server = StartWithRelease();
  SetBehaviour("exit 3");

  auto first = RunLauncher();
  EXPECT_EQ(first.exit, 0) << first.err;
  ASSERT_EQ(ReadTestFile(app_ / "Orvane.Core"), newCore_) << LogText();
  auto crash = Crash();
  ASSERT_TRUE(crash.has_value());
  EXPECT_TRUE(crash->crashed);
  EXPECT_EQ(crash->exitCode, 3);
  EXPECT_EQ(crash->version, "1.1.0");
  EXPECT_GT(crash->runTimeSeconds, 0);
  EXPECT_LT(crash->runTimeSeconds, 2);

  SetBehaviour("exit 0");
  auto second = RunLauncher();
  EXPECT_EQ(second.exit, 0) << second.err;

  // The backup came back, the crashed version is on the failed list and is not offered again.
  EXPECT_EQ(ReadTestFile(app_ / "Orvane.Core"), oldCore_) << LogText();
  EXPECT_TRUE(IsExecutable(app_ / "Orvane.Core"));
  auto v = InstalledVersion();
  EXPECT_EQ(v.version, "1.0.0");
  EXPECT_EQ(v.build, 1);
  EXPECT_EQ(v.configSchemaVersion, 0);
  EXPECT_EQ(v.failedVersions, std::vector<std::string>{"1.1.0"});
  EXPECT_TRUE(Logged("INFO: Rolled back to previous version due to crash")) << LogText();
  EXPECT_TRUE(Logged("INFO: Update available but not eligible for rollout yet")) << LogText();
  EXPECT_EQ(CountLogged("INFO: Update completed successfully"), 1u) << LogText();
  EXPECT_EQ(server->Count("GET /releases/app.zip"), 1u) << server->Log();

  auto starts = CoreStarts();
  ASSERT_EQ(starts.size(), 2u);
  crash = Crash();
  ASSERT_TRUE(crash.has_value());
  EXPECT_FALSE(crash->crashed);
  EXPECT_EQ(crash->version, "1.0.0");
}

// ---- no update ---------------------------------------------------------------------------

TEST_F(LauncherE2E, ServerDownStillStartsTheProgram) {
  WriteConfig("http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) + "/manifest");
  auto r = RunLauncher();
  EXPECT_EQ(r.exit, 0) << r.err;
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 1u) << LogText();
  EXPECT_TRUE(lines[0].starts_with(
      "ERROR: Update check failed: failed to fetch manifest: failed to fetch manifest: "))
      << lines[0];
  ExpectStartedOnce();
  ExpectUnchanged();
}

TEST_F(LauncherE2E, DisableAutoUpdateSkipsTheCheck) {
  auto server = StartWithRelease();
  WriteConfig(server->URL("/manifest"), /*disable=*/true);
  auto r = RunLauncher();
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(LogLines(), std::vector<std::string>{
                            "INFO: Auto update disabled via config, skipping update check"});
  EXPECT_EQ(server->Count("Manifest request"), 0u) << server->Log();
  ExpectStartedOnce();
  ExpectUnchanged();
}

TEST_F(LauncherE2E, NoNewerReleaseLogsNothing) {
  auto server = StartWithRelease();
  WriteVersion("1.1.0", 2);
  oldCore_ = ReadTestFile(app_ / "Orvane.Core");
  auto r = RunLauncher();
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(LogLines().empty()) << LogText();
  EXPECT_EQ(server->Count("Manifest request"), 1u);
  EXPECT_EQ(server->Count("GET /releases/"), 0u);
  // The check records its time; the rest of version.json stays.
  auto v = InstalledVersion();
  EXPECT_EQ(v.version, "1.1.0");
  EXPECT_TRUE(v.lastUpdateCheck.has_value());
  ExpectStartedOnce();
}

// ---- manifests the launcher refuses: no release file is requested ------------------------

struct RefusedManifest {
  const char* name;
  std::function<void(manifest::Manifest&, const Bytes& key)> make;  // signs the manifest
  const char* error;
};

void PrintTo(const RefusedManifest& c, std::ostream* os) { *os << c.name; }

class LauncherRefusedManifest : public LauncherE2E,
                                public ::testing::WithParamInterface<RefusedManifest> {};

TEST_P(LauncherRefusedManifest, NoReleaseFileIsRequested) {
  MakeZip(releases_ / "app.zip", {{"Orvane.Core", newCore_, 0755}});
  const auto zip = ReadTestFile(releases_ / "app.zip");
  testing::LoopbackServer server;
  std::atomic<int> releaseRequests = 0;
  server.SetHandler("/releases/app.zip", [&](const httpserver::Request&) {
    ++releaseRequests;
    return httpserver::Response::Text(200, zip, "application/zip");
  });
  auto key = manifest::LoadPrivateKey(kKeyDir / "private_key.pem");
  ASSERT_TRUE(key.has_value());
  manifest::Manifest m = testrelease::OneZip(server.URL("/releases/app.zip"), zip);
  GetParam().make(m, *key);
  const auto body = manifest::EncodeManifest(m) + "\n";
  server.SetHandler("/manifest", [body](const httpserver::Request&) {
    return httpserver::Response::Text(200, body, "application/json");
  });
  WriteConfig(server.URL("/manifest"));

  auto r = RunLauncher();
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(LogLines(), std::vector<std::string>{std::string("ERROR: Update check failed: ") +
                                                 GetParam().error});
  EXPECT_EQ(releaseRequests.load(), 0);
  ExpectStartedOnce();
  ExpectUnchanged();
  ExpectNoPending();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherRefusedManifest,
    ::testing::Values(
        RefusedManifest{"OtherKey",
                        [](manifest::Manifest& m, const Bytes&) {
                          auto other = orvane::testing::keys::Generate();
                          ASSERT_TRUE(manifest::SignManifest(m, other.privateKey).has_value());
                        },
                        "manifest verification failed: invalid signature"},
        RefusedManifest{"ChangedAfterSigning",
                        [](manifest::Manifest& m, const Bytes& key) {
                          ASSERT_TRUE(manifest::SignManifest(m, key).has_value());
                          (*m.files)["app.zip"].sha256 = updater::HashBytes("something else");
                        },
                        "manifest verification failed: invalid signature"},
        RefusedManifest{"Unsigned",
                        [](manifest::Manifest& m, const Bytes&) {
                          m.timestamp = std::time(nullptr);
                          m.nonce = "00112233445566778899aabbccddeeff";
                        },
                        // unsigned manifests fail the completeness test before verification
                        "failed to fetch manifest: invalid manifest: missing required fields"},
        RefusedManifest{"TooOld",
                        [](manifest::Manifest& m, const Bytes& key) {
                          m.timestamp = std::time(nullptr) - (8760LL * 3600 + 3600);
                          ASSERT_TRUE(manifest::SignManifest(m, key).has_value());
                        },
                        "manifest verification failed: manifest timestamp expired"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- downloads that fail -----------------------------------------------------------------

struct BadDownload {
  const char* name;
  std::function<void(manifest::FileInfo&, const std::string& content)> adjust;
  std::function<std::string(const std::string& content)>
      error;  // after "failed to download app.zip: "
};

void PrintTo(const BadDownload& c, std::ostream* os) { *os << c.name; }

class LauncherBadDownload : public LauncherE2E,
                            public ::testing::WithParamInterface<BadDownload> {};

TEST_P(LauncherBadDownload, LeavesTheInstallationAsItWas) {
  std::string content;
  auto server = StartWithRelease([&](manifest::Manifest& m) {
    content = ReadTestFile(releases_ / "app.zip");
    GetParam().adjust((*m.files)["app.zip"], content);
  });
  auto r = RunLauncher();
  EXPECT_EQ(r.exit, 0) << r.err;
  const std::vector<std::string> want = {
      "INFO: Update available: 1.0.0 -> 1.1.0",
      "ERROR: Update failed: download failed: failed to download app.zip: " +
          GetParam().error(content),
      "INFO: Progress monitoring completed",
  };
  EXPECT_EQ(LogLines(), want);
  EXPECT_EQ(server->Count("GET /releases/app.zip"), 1u) << server->Log();
  ExpectUnchanged();
  ExpectNoPending();
  ExpectStartedOnce();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherBadDownload,
    ::testing::Values(
        BadDownload{"WrongHash",
                    [](manifest::FileInfo& f, const std::string&) {
                      f.sha256 = updater::HashBytes("another release");
                    },
                    [](const std::string& c) {
                      return "hash verification failed: hash mismatch: expected " +
                             updater::HashBytes("another release") + ", got " +
                             updater::HashBytes(c);
                    }},
        BadDownload{"UpperCaseHash",
                    [](manifest::FileInfo& f, const std::string&) {
                      for (auto& ch : f.sha256) ch = static_cast<char>(std::toupper(ch));
                    },
                    [](const std::string& c) {
                      std::string upper = updater::HashBytes(c);
                      for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
                      return "hash verification failed: hash mismatch: expected " + upper +
                             ", got " + updater::HashBytes(c);
                    }},
        BadDownload{"SizeTooLarge", [](manifest::FileInfo& f, const std::string&) { f.size += 1; },
                    [](const std::string& c) {
                      return "size mismatch: expected " + std::to_string(c.size() + 1) + ", got " +
                             std::to_string(c.size());
                    }},
        BadDownload{"MissingOnServer",
                    [](manifest::FileInfo& f, const std::string&) { f.url += ".gone"; },
                    [](const std::string&) { return std::string("server returned status 404"); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LauncherE2E, DownloadCutInTheMiddle) {
  MakeZip(releases_ / "app.zip", {{"Orvane.Core", newCore_, 0755}});
  const auto content = ReadTestFile(releases_ / "app.zip");
  // Half the archive after a head announcing all of it, then the connection closed.
  orvane::testing::RawHttpPeer cutter(
      {.head = "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: " +
               std::to_string(content.size()) + "\r\n",
       .bodyBytes = content.size() / 2,
       .closeAfterBody = true});
  const auto port = testing::FreeLoopbackPort();
  auto m = ReleaseManifest(port, {"app.zip"});
  (*m.files)["app.zip"].url = cutter.URL("/releases/app.zip");
  PublishManifest(m);
  Pelorus server(root_, port);
  WriteConfig(server.URL("/manifest"));

  auto r = RunLauncher();
  EXPECT_EQ(r.exit, 0) << r.err;
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 3u) << LogText();
  EXPECT_EQ(lines[0], "INFO: Update available: 1.0.0 -> 1.1.0");
  EXPECT_TRUE(
      lines[1].starts_with("ERROR: Update failed: download failed: failed to download app.zip: "))
      << lines[1];
  EXPECT_EQ(lines[2], "INFO: Progress monitoring completed");
  EXPECT_EQ(cutter.Connections(), 1u);
  ExpectUnchanged();
  ExpectNoPending();
  ExpectStartedOnce();
}

// ---- installations that fail after the backup: the backup is restored ---------------------

struct BadInstall {
  const char* name;
  std::function<void(const fs::path& releases, const fs::path& app, const std::string& newCore)>
      prepare;  // writes a.zip (and b.zip when named) and breaks the installation folder
  std::vector<std::string> files;
  const char* error;  // a prefix, after "ERROR: Update failed: update failed, rolled back: "
};

void PrintTo(const BadInstall& c, std::ostream* os) { *os << c.name; }

class LauncherBadInstall : public LauncherE2E, public ::testing::WithParamInterface<BadInstall> {};

TEST_P(LauncherBadInstall, RestoresTheBackup) {
  GetParam().prepare(releases_, app_, newCore_);
  const auto port = testing::FreeLoopbackPort();
  PublishManifest(ReleaseManifest(port, GetParam().files));
  Pelorus server(root_, port);
  WriteConfig(server.URL("/manifest"));

  auto r = RunLauncher();
  EXPECT_EQ(r.exit, 0) << r.err;
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 3u) << LogText();
  EXPECT_EQ(lines[0], "INFO: Update available: 1.0.0 -> 1.1.0");
  EXPECT_TRUE(lines[1].starts_with(
      std::string("ERROR: Update failed: update failed, rolled back: ") + GetParam().error))
      << lines[1];
  EXPECT_EQ(lines[2], "INFO: Progress monitoring completed");
  ExpectUnchanged();  // the main program is the backup's again, and executable
  EXPECT_TRUE(fs::exists(app_ / "Orvane e-Imza"));
  ExpectStartedOnce();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherBadInstall,
    ::testing::Values(
        // a.zip installs the new program; b.zip then needs a folder where a file lies.
        BadInstall{"FileWhereAFolderMustBe",
                   [](const fs::path& rel, const fs::path& app, const std::string& core) {
                     MakeZip(rel / "a.zip", {{"Orvane.Core", core, 0755}});
                     MakeZip(rel / "b.zip", {{"plugins/p.txt", "plugin", 0644}});
                     WriteTestFile(app / "plugins", "a regular file");
                   },
                   {"a.zip", "b.zip"},
                   "failed to extract b.zip: failed to create parent directory: "},
        // A main program that cannot be started is no installation.
        BadInstall{"ProgramNotExecutable",
                   [](const fs::path& rel, const fs::path&, const std::string& core) {
                     MakeZip(rel / "a.zip", {{"Orvane.Core", core, 0644}});
                   },
                   {"a.zip"},
                   ""},
        // A link is refused, not installed as a file that holds the link's text.
        BadInstall{"ProgramIsASymbolicLink",
                   [](const fs::path& rel, const fs::path&, const std::string&) {
                     MakeZip(rel / "a.zip", {ZipEntry{"Orvane.Core", "/usr/bin/true", std::nullopt,
                                                      false, (S_IFLNK | 0777) << 16}});
                   },
                   {"a.zip"},
                   "failed to extract a.zip: illegal file type: Orvane.Core is a symbolic link"},
        // An entry naming the installation folder itself would move the whole folder aside.
        BadInstall{"EntryIsTheFolderItself",
                   [](const fs::path& rel, const fs::path&, const std::string& core) {
                     MakeZip(rel / "a.zip", {{"Orvane.Core", core, 0755}});
                     MakeZip(rel / "b.zip", {{"sub/..", "x", 0644}});
                   },
                   {"a.zip", "b.zip"},
                   "failed to extract b.zip: illegal file path: sub/.."}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- rollout -----------------------------------------------------------------------------

class LauncherRollout : public LauncherE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(LauncherRollout, BucketDecides) {
  const bool eligible = GetParam();
  const std::string id = "rollout-machine-0123456789abcdef";
  WriteMachineID(id);
  const int bucket = updater::CalculateRolloutBucket(id);
  // Eligible exactly when the bucket lies below the percentage.
  auto server = StartWithRelease(
      [&](manifest::Manifest& m) { m.rolloutPercentage = eligible ? bucket + 1 : bucket; });
  auto r = RunLauncher();
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(server->Log().find("machine_id_hash=" + updater::HashBytes(id)), std::string::npos);
  if (eligible) {
    EXPECT_TRUE(Logged("INFO: Update completed successfully")) << LogText();
    EXPECT_EQ(ReadTestFile(app_ / "Orvane.Core"), newCore_);
    EXPECT_EQ(server->Count("GET /releases/app.zip"), 1u);
  } else {
    EXPECT_EQ(LogLines(),
              std::vector<std::string>{"INFO: Update available but not eligible for rollout yet"});
    EXPECT_EQ(server->Count("GET /releases/"), 0u) << server->Log();
    ExpectUnchanged();
  }
  ExpectStartedOnce();
}

INSTANTIATE_TEST_SUITE_P(Cases, LauncherRollout, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Eligible" : "NotEligible"; });

// ---- the start of the main program -------------------------------------------------------

TEST_F(LauncherE2E, MainProgramMissing) {
  fs::remove(app_ / "Orvane.Core");
  WriteConfig("http://127.0.0.1:1/manifest", /*disable=*/true);
  auto r = RunLauncher({"--tray"});
  EXPECT_EQ(r.exit, 1);
  const auto path = (app_ / "Orvane.Core").string();
  EXPECT_EQ(r.err, "Error: Application not found: " + path + "\n");
  EXPECT_TRUE(Logged("ERROR: Application not found: " + path)) << LogText();
  EXPECT_FALSE(fs::exists(app_ / "update" / "crash_info.json"));
}

// A program that cannot be started at all failed as surely as one that crashed at once: the
// start is recorded as a crash, and the next run rolls back to the backup.
TEST_F(LauncherE2E, MainProgramThatCannotStartIsRolledBack) {
  BackUpInstalled();
  WriteTestFile(app_ / "Orvane.Core", "not a program");
  fs::permissions(app_ / "Orvane.Core", fs::perms(0755));
  WriteVersion("1.1.0", 2);
  WriteConfig("http://127.0.0.1:1/manifest", /*disable=*/true);
  auto r = RunLauncher();
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(r.err.starts_with("Error: Failed to start application: ")) << r.err;
  EXPECT_TRUE(LoggedPrefix("ERROR: Failed to start application: ")) << LogText();
  auto crash = Crash();
  ASSERT_TRUE(crash.has_value());
  EXPECT_TRUE(crash->crashed);
  EXPECT_EQ(crash->exitCode, 126);
  EXPECT_EQ(crash->version, "1.1.0");
  EXPECT_GT(crash->runTimeSeconds, 0);
  EXPECT_LT(crash->runTimeSeconds, 30);

  auto next = RunLauncher();
  EXPECT_EQ(next.exit, 0) << next.err;
  EXPECT_TRUE(Logged("INFO: Rolled back to previous version due to crash")) << LogText();
  ExpectUnchanged();
  EXPECT_EQ(InstalledVersion().failedVersions, std::vector<std::string>{"1.1.0"});
  ExpectStartedOnce();
}

// What a killed update or rollback, or a main program gone from the installation, leaves; the
// next run repairs it from the backup before anything else and logs what it did.
struct Broken {
  const char* name;
  // Breaks an installation of 1.0.0 whose program is backed up.
  std::function<void(const fs::path& app, const std::string& newCore)> breakIt;
  const char* line;
};

void PrintTo(const Broken& c, std::ostream* os) { *os << c.name; }

class LauncherRecovery : public LauncherE2E, public ::testing::WithParamInterface<Broken> {};

TEST_P(LauncherRecovery, RepairsFromTheBackupFirst) {
  BackUpInstalled();
  GetParam().breakIt(app_, newCore_);
  WriteConfig("http://127.0.0.1:1/manifest", /*disable=*/true);
  auto r = RunLauncher();
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{
                GetParam().line, "INFO: Auto update disabled via config, skipping update check"}));
  ExpectUnchanged();
  EXPECT_FALSE(fs::exists(app_ / "update" / "journal.json"));
  ExpectStartedOnce();
  EXPECT_TRUE(StartedOld(CoreStarts()[0]));
}

void Journal(const fs::path& app, updater::UpdateJournal::Operation op) {
  ASSERT_TRUE(
      updater::WriteJournal(LauncherUpdateConfig(app, "", ""), {.operation = op,
                                                                .version = "1.1.0",
                                                                .build = 2,
                                                                .backupVersion = "1.0.0",
                                                                .backupBuild = 1,
                                                                .startedAt = std::nullopt}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherRecovery,
    ::testing::Values(
        // Instead of "Application not found".
        Broken{"ProgramMissing",
               [](const fs::path& app, const std::string&) { fs::remove(app / "Orvane.Core"); },
               "INFO: Application missing or not startable, restored version 1.0.0 from backup"},
        Broken{"ProgramNotExecutable",
               [](const fs::path& app, const std::string& core) {
                 WriteTestFile(app / "Orvane.Core", core);
                 fs::permissions(app / "Orvane.Core", fs::perms(0644));
               },
               "INFO: Application missing or not startable, restored version 1.0.0 from backup"},
        // Killed between installing the program and recording its version.
        Broken{"UpdateBeforeItsRecord",
               [](const fs::path& app, const std::string& core) {
                 WriteTestFile(app / "Orvane.Core", core);
                 Journal(app, updater::UpdateJournal::Operation::kUpdate);
               },
               "INFO: Interrupted update to 1.1.0 found, restored previous version 1.0.0"},
        // Killed in the middle of a crash rollback, the crash record already gone.
        Broken{"RollbackHalfDone",
               [](const fs::path& app, const std::string& core) {
                 WriteTestFile(app / "Orvane.Core", core);
                 Journal(app, updater::UpdateJournal::Operation::kRollback);
               },
               "INFO: Interrupted rollback found, rolled back to version 1.0.0"}),
    [](const auto& info) { return std::string(info.param.name); });

// A recovery that cannot finish (here the backup record cannot be read: a folder has its
// name, and read(2) fails as on a failing device) starts the program that is in place, records
// the start under that program's version, tries no update over the journal, and is finished by
// the next start; the crash of the start is then blamed on the release that ran.
TEST_F(LauncherE2E, AFailedRecoveryRecordsTheStartUnderTheProgramThatRan) {
  BackUpInstalled();
  WriteTestFile(app_ / "Orvane.Core", newCore_);  // killed after installing the release
  Journal(app_, updater::UpdateJournal::Operation::kUpdate);
  const fs::path record = app_ / "update" / "backup" / "backup_info.json";
  const std::string saved = ReadTestFile(record);
  fs::remove(record);
  fs::create_directory(record);
  WriteConfig("http://127.0.0.1:1/manifest");
  SetBehaviour("exit 3");

  auto r = RunLauncher();
  EXPECT_EQ(r.exit, 0) << r.err;
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u) << LogText();
  EXPECT_TRUE(lines[0].starts_with(
      "ERROR: Recovery failed: failed to undo interrupted update to 1.1.0: no backup available: "))
      << lines[0];
  EXPECT_EQ(lines[1],
            "ERROR: Interrupted update or rollback not finished, no update until the "
            "next start");
  ExpectStartedOnce();
  EXPECT_FALSE(StartedOld(CoreStarts()[0]));
  auto crash = Crash();
  ASSERT_TRUE(crash);
  EXPECT_EQ(crash->version, "1.1.0");
  EXPECT_TRUE(crash->crashed);
  EXPECT_EQ(crash->exitCode, 3);
  EXPECT_TRUE(fs::exists(app_ / "update" / "journal.json"));

  fs::remove_all(record);
  WriteTestFile(record, saved);
  SetBehaviour("exit 0");
  r = RunLauncher();
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(Logged("INFO: Interrupted update to 1.1.0 found, restored previous version 1.0.0"))
      << LogText();
  EXPECT_TRUE(Logged("INFO: Rolled back to previous version due to crash")) << LogText();
  ExpectUnchanged();
  EXPECT_EQ(InstalledVersion().failedVersions, std::vector<std::string>{"1.1.0"});
  auto starts = CoreStarts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_TRUE(StartedOld(starts[1]));
  crash = Crash();
  ASSERT_TRUE(crash);
  EXPECT_EQ(crash->version, "1.0.0");
  EXPECT_FALSE(crash->crashed);
}

// An interrupted update whose backup cannot undo it (its record damaged) is not undone: the
// release's program stays and is started, version.json names it, and the log says why.
TEST_F(LauncherE2E, AnInterruptedUpdateWhoseBackupCannotUndoItKeepsTheRelease) {
  BackUpInstalled();
  WriteTestFile(app_ / "Orvane.Core", newCore_);  // killed after installing the release
  Journal(app_, updater::UpdateJournal::Operation::kUpdate);
  WriteTestFile(app_ / "update" / "backup" / "backup_info.json", "{not json");
  WriteConfig("http://127.0.0.1:1/manifest", /*disable=*/true);

  auto r = RunLauncher();
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "ERROR: Interrupted update to 1.1.0 found, not undone since no backup "
                            "record; keeping the installed version 1.1.0",
                            "INFO: Auto update disabled via config, skipping update check"}));
  ExpectStartedOnce();
  EXPECT_FALSE(StartedOld(CoreStarts()[0]));
  EXPECT_EQ(InstalledVersion().version, "1.1.0");
  EXPECT_EQ(InstalledVersion().build, 2);
  EXPECT_FALSE(fs::exists(app_ / "update" / "journal.json"));
  EXPECT_EQ(Crash()->version, "1.1.0");
}

// The start-up clean-up removes what the launcher owns and leaves what other programs are
// writing: a settings save of a running main program (beside it when the user has no
// configuration folder) and another temporary file in the folder survive; the same kinds of
// file once ten minutes old, and a machine-identifier temporary file that a killed first run
// left in the configuration folder, are removed.
TEST_F(LauncherE2E, CleanUpLeavesWhatOtherProgramsAreWriting) {
  WriteConfig("http://127.0.0.1:1/manifest", /*disable=*/true);
  // Among them files named like the launcher's own leftovers, in folders where it makes none.
  const fs::path inFlight[] = {app_ / ".config.json.tmp0123456789abcdef",
                               app_ / "session.tmp",
                               root_ / "xdg" / ".orvane_machine_id.tmp00112233445566ff",
                               app_ / "plugins" / "libplugin.so.old",
                               app_ / "share" / ".journal.json.tmp0123456789abcdef",
                               app_ / "share" / ".version.json.tmp0123456789abcdef",
                               app_ / "share" / ".Orvane.Core.tmp0123456789abcdef"};
  // What an interrupted launcher leaves where it writes: gone at once, whatever its age.
  const fs::path own[] = {app_ / ".version.json.tmp0123456789abcdef",
                          app_ / "update" / ".journal.json.tmp0123456789abcdef",
                          app_ / "Orvane.Core.old"};
  for (const auto& p : own) WriteTestFile(p, "{}");
  const fs::path leftovers[] = {app_ / ".config.json.tmpfedcba9876543210",
                                app_ / "share" / "old.tmp",
                                root_ / "xdg" / ".orvane_machine_id.tmp0123456789abcdef"};
  for (const auto& p : inFlight) WriteTestFile(p, "{}");
  for (const auto& p : leftovers) {
    WriteTestFile(p, "{}");
    fs::last_write_time(p, fs::file_time_type::clock::now() - 11min);
  }
  auto r = RunLauncher();
  EXPECT_EQ(r.exit, 0) << r.err;
  ExpectStartedOnce();
  for (const auto& p : inFlight) EXPECT_TRUE(fs::exists(p)) << p;
  for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : own) EXPECT_FALSE(fs::exists(p)) << p;
}

// ---- links in the launcher's own folders -------------------------------------------------

// What a folder holds: each entry's path below it, with a file's content and mode and a link's
// target.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      struct stat st {};
      ::stat(e.path().c_str(), &st);
      out[rel] = std::to_string(st.st_mode & 07777) + " " + ReadTestFile(e.path());
    } else {
      out[rel] = "folder";
    }
  }
  return out;
}

struct PlantedLink {
  const char* name;
  const char* folder;  // of the installation, which is made a link to a folder outside it
};
void PrintTo(const PlantedLink& c, std::ostream* os) { *os << c.name; }

class LauncherPlantedLink : public LauncherE2E,
                            public ::testing::WithParamInterface<PlantedLink> {};

// Someone who can write the installation makes one of the launcher's own folders a link to a
// folder outside it. The launcher follows no such link: nothing outside the installation is
// written or removed (no lock, backup, download, crash record or log line lands there, and
// what is there stays), and the program is started all the same.
TEST_P(LauncherPlantedLink, NothingOutsideTheInstallationIsWrittenOrRemoved) {
  const PlantedLink& c = GetParam();
  auto server = StartWithRelease();
  const fs::path outside = root_ / "outside";
  WriteTestFile(outside / "precious", "keep me");
  WriteTestFile(outside / "backup" / "backup_info.json", "{}");
  WriteTestFile(outside / "crash_info.json", "not a record");
  fs::create_directories(outside / "pending");
  fs::create_directories((app_ / c.folder).parent_path());
  fs::create_directory_symlink(outside, app_ / c.folder);
  const auto before = Snapshot(outside);

  for (int run = 0; run < 2; ++run) {
    auto r = RunLauncher();
    EXPECT_EQ(r.exit, 0) << r.err;
  }
  EXPECT_EQ(Snapshot(outside), before);
  EXPECT_EQ(CoreStarts().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, LauncherPlantedLink,
                         ::testing::Values(PlantedLink{"UpdateFolder", "update"},
                                           PlantedLink{"PendingFolder", "update/pending"},
                                           PlantedLink{"BackupFolder", "update/backup"},
                                           PlantedLink{"LogsFolder", "logs"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct DamagedRecord {
  const char* name;
  std::string (*garble)(const std::string& record);
  bool keepsFailed;  // whether the failed list still parses
  bool backup;       // a backup of the installed program (else only a crash record of its start)
};
void PrintTo(const DamagedRecord& c, std::ostream* os) { *os << c.name; }

class LauncherDamagedRecord : public LauncherE2E,
                              public ::testing::WithParamInterface<DamagedRecord> {};

// version.json damaged on the device (its version a number, the file cut short or emptied)
// while a release that crashes at its start is offered, then five launcher runs. The launcher
// takes the installed version from the backup or the crash record of an earlier start, keeps
// the failed list that still parses, and says so in the log; the crashing release is started
// once; at every start of a program version.json and the crash record name that program's
// version (never 0.0.0 or "unknown"); the old program comes back with the release in the
// failed list.
TEST_P(LauncherDamagedRecord, TheCrashingReleaseStartsOnceUnderItsOwnVersion) {
  const DamagedRecord& c = GetParam();
  auto server = StartWithRelease();
  SetBehaviour("exit-if-size " + std::to_string(newCore_.size()) + " 3");
  updater::LocalVersionInfo v = InstalledVersion();
  v.failedVersions = {"0.9.0"};
  WriteTestFile(app_ / "version.json", updater::EncodeLocalVersion(v));
  if (c.backup) {
    BackUpInstalled();
  } else {
    auto u = UpdaterOf();
    ASSERT_TRUE(u->crashDetector().MarkStarting("1.0.0"));
    ASSERT_TRUE(u->crashDetector().MarkSuccessful());
  }
  WriteTestFile(app_ / "version.json", c.garble(ReadTestFile(app_ / "version.json")));

  for (int run = 1; run <= 5; ++run) {
    auto r = RunLauncher();
    EXPECT_EQ(r.exit, 0) << r.err;
  }
  auto starts = CoreStarts();
  ASSERT_EQ(starts.size(), 5u) << LogText();
  size_t newStarts = 0;
  for (const auto& start : starts) {
    const std::string version = StartedOld(start) ? "1.0.0" : "1.1.0";
    newStarts += !StartedOld(start);
    EXPECT_EQ(start["version_json"], version) << start.dump() << "\n" << LogText();
    EXPECT_EQ(start["crash_version"], version) << start.dump() << "\n" << LogText();
  }
  EXPECT_EQ(newStarts, 1u) << LogText();
  EXPECT_TRUE(LoggedPrefix("ERROR: Version record damaged: ")) << LogText();
  ExpectUnchanged();
  const auto failed = InstalledVersion().failedVersions;
  if (c.keepsFailed) {
    EXPECT_EQ(failed, (std::vector<std::string>{"0.9.0", "1.1.0"}));
  } else {
    EXPECT_EQ(failed, std::vector<std::string>{"1.1.0"});
  }
}

std::string VersionAsANumber(const std::string& r) {
  const size_t from = r.find("\"version\": \"");
  const size_t value = from + std::string_view("\"version\": ").size();
  return r.substr(0, value) + "5" + r.substr(r.find('"', value + 1) + 1);
}
std::string CutAtTheEnd(const std::string& r) { return r.substr(0, r.size() - 6); }
std::string CutInTheMiddle(const std::string& r) { return r.substr(0, r.size() / 2); }
std::string Emptied(const std::string&) { return {}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherDamagedRecord,
    ::testing::Values(DamagedRecord{"VersionAsANumber", VersionAsANumber, true, false},
                      DamagedRecord{"CutAtTheEnd", CutAtTheEnd, true, true},
                      DamagedRecord{"CutInTheMiddle", CutInTheMiddle, false, false},
                      DamagedRecord{"Emptied", Emptied, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct Ending {
  const char* name;
  const char* behaviour;
  bool crashed;
  int64_t exitCode;
  bool ended;  // seen within the launcher's two seconds
};

void PrintTo(const Ending& c, std::ostream* os) { *os << c.name; }

class LauncherCrashRecord : public LauncherE2E, public ::testing::WithParamInterface<Ending> {};

TEST_P(LauncherCrashRecord, RecordsTheEnd) {
  WriteConfig("http://127.0.0.1:1/manifest", /*disable=*/true);
  SetBehaviour(GetParam().behaviour);
  auto r = RunLauncher({"tray", "--TRAY"});  // neither is the tray flag
  EXPECT_EQ(r.exit, 0) << r.err;
  ExpectStartedOnce();
  auto crash = Crash();
  ASSERT_TRUE(crash.has_value());
  EXPECT_EQ(crash->version, "1.0.0");
  EXPECT_EQ(crash->crashed, GetParam().crashed);
  EXPECT_EQ(crash->exitCode, GetParam().exitCode);
  EXPECT_TRUE(crash->startTime.has_value());
  if (GetParam().ended) {
    // Seen within the launcher's two seconds after the start, counted from the record
    // written just before it: a little over two on a loaded machine, never the sentinel.
    EXPECT_GT(crash->runTimeSeconds, 0);
    EXPECT_LT(crash->runTimeSeconds, 10);
  } else {
    EXPECT_EQ(crash->runTimeSeconds, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LauncherCrashRecord,
                         ::testing::Values(Ending{"ExitZero", "exit 0", false, 0, true},
                                           Ending{"ExitThree", "exit 3", true, 3, true},
                                           Ending{"Signal", "signal", true, -1, true},
                                           Ending{"StillRunning", "sleep 3", true, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- two launchers at once ---------------------------------------------------------------

// A launcher started while another one holds the update lock after a crash waits for it and
// starts what the other left, never the version that crashed: the other's rollback, or, when
// the other ended before it rolled back (killed, say), its own. The test plays the other
// launcher: it holds the update lock, then rolls back or not, then lets go.
class LauncherWaiting : public LauncherE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(LauncherWaiting, StartsWhatTheRollbackLeft) {
  const bool holderRollsBack = GetParam();
  InstallCrashedRelease();
  WriteConfig("http://127.0.0.1:1/manifest", /*disable=*/true);
  auto lock = updater::FileLock::TryLock(app_ / "update" / "update.lock");
  ASSERT_TRUE(lock && *lock);

  auto second = StartLauncher();
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return second->Ended() ||
               Logged("INFO: Update already running in another launcher, skipping update");
      },
      20s));
  EXPECT_TRUE(CoreStarts().empty()) << "started while the rollback runs";
  if (holderRollsBack) {
    auto rolled = UpdaterOf()->CheckAndRollbackIfNeeded();
    ASSERT_TRUE(rolled && *rolled);
  }
  lock->reset();

  EXPECT_EQ(second->Wait(), 0) << second->Stderr();
  ASSERT_EQ(CoreStarts().size(), 1u);
  EXPECT_TRUE(StartedOld(CoreStarts()[0]));
  EXPECT_EQ(Crash()->version, "1.0.0");
  EXPECT_EQ(InstalledVersion().failedVersions, std::vector<std::string>{"1.1.0"});
  std::vector<std::string> want = {
      "INFO: Update already running in another launcher, skipping update"};
  if (!holderRollsBack) want.push_back("INFO: Rolled back to previous version due to crash");
  EXPECT_EQ(LogLines(), want);
}

INSTANTIATE_TEST_SUITE_P(Cases, LauncherWaiting, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "HolderRollsBack" : "HolderEndsBeforeItsRollback");
});

// A launcher that finds a journal standing and cannot get the update lock within its bound
// (the launcher that holds it is stuck) starts the program that is in place and records the
// start under that program's version, which the journal tells (the release's program, or the
// backup's put back), not under the one version.json names; it asks for no update, leaves the
// journal, and the next start, which gets the lock, finishes the recovery. The test holds the
// lock, and the launcher's wait for it is cut short.
class LauncherLockNotObtained : public LauncherE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(LauncherLockNotObtained, StartsTheInstalledProgramAndRecoversAtTheNextStart) {
  const bool releaseInPlace = GetParam();
  BackUpInstalled();
  if (releaseInPlace) WriteTestFile(app_ / "Orvane.Core", newCore_);
  Journal(app_, updater::UpdateJournal::Operation::kUpdate);
  auto server = StartWithRelease();  // a release is offered; it must not be asked for
  auto lock = updater::FileLock::TryLock(app_ / "update" / "update.lock");
  ASSERT_TRUE(lock && *lock);
  launcherEnv_["ORVANE_TEST_UPDATE_LOCK_WAIT_MS"] = "1000";

  const auto started = std::chrono::steady_clock::now();
  auto r = RunLauncher();
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the wait was not cut short";
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{
                "INFO: Update already running in another launcher, skipping update",
                "ERROR: Update in another launcher did not finish in time, starting the "
                "application"}));
  ExpectStartedOnce();
  EXPECT_EQ(StartedOld(CoreStarts()[0]), !releaseInPlace);
  auto crash = Crash();
  ASSERT_TRUE(crash);
  EXPECT_EQ(crash->version, releaseInPlace ? "1.1.0" : "1.0.0");
  EXPECT_FALSE(crash->crashed);
  EXPECT_EQ(server->Count("Manifest request"), 0u) << server->Log();
  EXPECT_EQ(server->Count("GET /releases/"), 0u) << server->Log();
  EXPECT_TRUE(fs::exists(app_ / "update" / "journal.json"));
  EXPECT_EQ(InstalledVersion().version, "1.0.0");
  EXPECT_EQ(InstalledVersion().build, 1);

  lock->reset();
  WriteConfig(server->URL("/manifest"), /*disable=*/true);
  r = RunLauncher();
  EXPECT_EQ(r.exit, 0) << r.err;
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 4u) << LogText();
  EXPECT_EQ(lines[2], "INFO: Interrupted update to 1.1.0 found, restored previous version 1.0.0");
  EXPECT_EQ(lines[3], "INFO: Auto update disabled via config, skipping update check");
  ExpectUnchanged();
  EXPECT_FALSE(fs::exists(app_ / "update" / "journal.json"));
  auto starts = CoreStarts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_TRUE(StartedOld(starts[1]));
  EXPECT_EQ(Crash()->version, "1.0.0");
  EXPECT_EQ(server->Count("Manifest request"), 0u) << server->Log();
}

INSTANTIATE_TEST_SUITE_P(Cases, LauncherLockNotObtained, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "ReleaseInPlace" : "BackupInPlace");
});

TEST_F(LauncherE2E, TwoLaunchersAtOnceUpdateOnce) {
  auto server = StartWithRelease();
  auto a = StartLauncher();
  auto b = StartLauncher();
  EXPECT_EQ(a->Wait(), 0) << a->Stderr();
  EXPECT_EQ(b->Wait(), 0) << b->Stderr();

  EXPECT_EQ(CountLogged("INFO: Update completed successfully"), 1u) << LogText();
  EXPECT_EQ(CountLogged("INFO: Update already running in another launcher, skipping update"), 1u)
      << LogText();
  EXPECT_EQ(server->Count("Manifest request"), 1u) << server->Log();
  EXPECT_EQ(server->Count("GET /releases/app.zip"), 1u) << server->Log();
  EXPECT_EQ(ReadTestFile(app_ / "Orvane.Core"), newCore_);
  EXPECT_EQ(InstalledVersion().version, "1.1.0");
  EXPECT_EQ(CoreStarts().size(), 2u);
}

// ---- the real program killed at a sweep of moments ----------------------------------------

// strace's fault injection ends the launcher with SIGKILL as its main thread enters the N-th
// call of a system call (strace counts per system call and per thread; without -f only the
// main thread, which runs the update and the rollback, is traced). Every rename, the commits
// of the records and of the installed files, is swept; the other calls that change files are
// sampled. After each kill the next launcher run must leave one version whole, the
// version.json that names it, and nothing left behind.
struct KillPoint {
  std::string syscall;
  int n;
};

// Empty when strace can trace here; else why not (not installed, ptrace refused).
std::string TracerUnusable() {
  testing::SpawnOptions o{.binary = "strace", .args = {"-o", "/dev/null", "true"}};
  testing::Process p(o);
  if (!p.Started()) return "strace is not installed: " + p.StartError();
  auto status = p.Wait(30s);
  if (status != 0) return "strace cannot trace here (ptrace refused?)";
  return "";
}

std::vector<KillPoint> Points(const std::map<std::string, std::vector<int>>& plan) {
  std::vector<KillPoint> out;
  for (const auto& [syscall, ns] : plan) {
    for (int n : ns) out.push_back({syscall, n});
  }
  return out;
}

std::vector<int> Range(int first, int last) {
  std::vector<int> out;
  for (int n = first; n <= last; ++n) out.push_back(n);
  return out;
}

class LauncherKilled : public LauncherE2E {
 protected:
  struct Case {
    KillPoint point;
    fs::path app;
    bool rollback;
    std::unique_ptr<Process> run;
    bool killed = false;
  };

  // A temporary file of the crash record, which is written after the update lock is let go,
  // is a leftover to the clean-up only once it has not changed for a while (a younger one may
  // be another launcher's write in flight): the ones a kill left are made an hour older, so
  // that the next run meets them as what they are. Every other leftover must go at once.
  static void AgeCrashRecordLeftovers(const fs::path& app) {
    const auto old = fs::file_time_type::clock::now() - 1h;
    for (const auto& e : fs::recursive_directory_iterator(app)) {
      if (base::AtomicTempTarget(e.path().filename().string()) == "crash_info.json") {
        fs::last_write_time(e.path(), old);
      }
    }
  }

  void ExpectConsistent(const Case& c) {
    const std::string label = std::string(c.rollback ? "rollback" : "update") + " killed at " +
                              c.point.syscall + " #" + std::to_string(c.point.n);
    SCOPED_TRACE(label);
    const std::string program = ReadTestFile(c.app / "Orvane.Core");
    ASSERT_TRUE(program == oldCore_ || program == newCore_) << LogText(c.app);
    EXPECT_TRUE(IsExecutable(c.app / "Orvane.Core"));
    const bool isNew = program == newCore_;
    if (c.rollback) {
      EXPECT_FALSE(isNew);
    }
    auto v = InstalledVersion(c.app);
    EXPECT_EQ(v.version, isNew ? "1.1.0" : "1.0.0") << LogText(c.app);
    EXPECT_EQ(v.build, isNew ? 2 : 1);
    if (c.rollback) {
      EXPECT_EQ(v.failedVersions, std::vector<std::string>{"1.1.0"});
    }
    // The run after the kill started the program that version.json names.
    auto starts = CoreStarts(c.app);
    ASSERT_FALSE(starts.empty()) << LogText(c.app);
    EXPECT_EQ(StartedOld(starts.back()), !isNew);
    EXPECT_FALSE(fs::exists(c.app / "update" / "journal.json"));
    const auto pending = c.app / "update" / "pending";
    EXPECT_TRUE(!fs::exists(pending) || fs::is_empty(pending));
    for (const auto& e : fs::recursive_directory_iterator(c.app)) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(name.ends_with(".tmp") || name.ends_with(".old") || base::IsAtomicTempName(name))
          << "left behind: " << e.path();
    }
  }
};

TEST_F(LauncherKilled, AtASweepOfMomentsOfAnUpdateAndOfARollback) {
  if (auto why = TracerUnusable(); !why.empty()) GTEST_SKIP() << why;
  auto server = StartWithRelease();
  const std::string url = server->URL("/manifest");
  // Enough renames to reach the end of each run; samples of the other calls. Every file the
  // launcher makes, replaces or removes is reached through a folder's descriptor: the calls
  // are the *at ones.
  const auto updatePoints = Points({{"renameat", Range(1, 11)},
                                    {"unlinkat", Range(1, 7)},
                                    {"fsync", {1, 3, 5, 8, 11, 14}},
                                    {"fchmod", {1, 3, 5}},
                                    {"flock", {1}},
                                    {"mkdirat", {2, 3, 4}},
                                    {"write", {4, 12}}});
  const auto rollbackPoints = Points({{"renameat", Range(1, 7)},
                                      {"unlinkat", Range(1, 3)},
                                      {"fsync", {1, 3, 5, 7}},
                                      {"fchmod", {1, 2}},
                                      {"flock", {1}}});
  std::vector<Case> cases;
  for (const bool rollback : {false, true}) {
    for (const auto& point : rollback ? rollbackPoints : updatePoints) {
      Case c{.point = point,
             .app = root_ / ((rollback ? "rollback-" : "update-") + point.syscall + "-" +
                             std::to_string(point.n)),
             .rollback = rollback};
      Install(c.app);
      if (rollback) InstallCrashedRelease(c.app);
      WriteConfig(url, /*disable=*/rollback, c.app);
      cases.push_back(std::move(c));
    }
  }
  // All at once: the runs wait on their sleeps and the server, not on each other.
  for (auto& c : cases) {
    c.run =
        StartUnder({"strace", "-o", "/dev/null", "-e", "trace=" + c.point.syscall, "-e",
                    "inject=" + c.point.syscall + ":signal=KILL:when=" + std::to_string(c.point.n)},
                   {}, c.app);
  }
  for (auto& c : cases) {
    const int status = c.run->Wait();
    c.killed = status == -SIGKILL;
    EXPECT_TRUE(c.killed || status == 0) << c.point.syscall << " #" << c.point.n << ": " << status;
  }
  // Every rename was swept: the highest point of each run came after its last one.
  for (const bool rollback : {false, true}) {
    const auto last = std::find_if(cases.rbegin(), cases.rend(), [&](const Case& c) {
      return c.rollback == rollback && c.point.syscall == "renameat";
    });
    ASSERT_NE(last, cases.rend());
    EXPECT_FALSE(last->killed) << "more renames than swept in the "
                               << (rollback ? "rollback" : "update");
    // And the calls swept are the ones the run makes: its first rename was a kill point.
    const auto first = std::find_if(cases.begin(), cases.end(), [&](const Case& c) {
      return c.rollback == rollback && c.point.syscall == "renameat" && c.point.n == 1;
    });
    ASSERT_NE(first, cases.end());
    EXPECT_TRUE(first->killed) << "no rename was killed in the "
                               << (rollback ? "rollback" : "update");
  }

  // The next run of each (no update check: the state the kill left is what is looked at).
  for (auto& c : cases) {
    AgeCrashRecordLeftovers(c.app);
    WriteConfig(url, /*disable=*/true, c.app);
    c.run = StartLauncher({}, c.app);
  }
  for (auto& c : cases) {
    EXPECT_EQ(c.run->Wait(), 0) << c.run->Stderr();
    ExpectConsistent(c);
  }
}

// ---- without file locks -------------------------------------------------------------------

// Where the file system has no file locks, the update lock is a lock file (update.lock.pid).
// strace makes every flock(2) of the launcher's main thread fail with ENOLCK, as a network
// file system without a lock manager does.
class LauncherWithoutFileLocks : public LauncherE2E {
 protected:
  void SetUp() override {
    if (auto why = TracerUnusable(); !why.empty()) GTEST_SKIP() << why;
  }
  static std::vector<std::string> NoFlock() {
    return {"strace", "-o", "/dev/null", "-e", "trace=flock", "-e", "inject=flock:error=ENOLCK"};
  }
  // The launcher without file locks; inside a PID namespace of its own (with a /proc of its
  // own, as in a container) when namespaced. More strace options before the program's name.
  std::unique_ptr<Process> Start(bool namespaced = false, std::vector<std::string> more = {},
                                 const fs::path& app = {}) {
    std::vector<std::string> wrapper;
    if (namespaced) wrapper = {"unshare", "-p", "--fork", "--mount-proc"};
    for (const auto& a : NoFlock()) wrapper.push_back(a);
    for (const auto& a : more) wrapper.push_back(a);
    return StartUnder(wrapper, {}, app);
  }
  // Skips the test where PID namespaces cannot be made.
  void NeedNamespaces() {
    auto r = testing::RunForOutput({"unshare", "-p", "--fork", "--mount-proc", "true"});
    if (!r.started || r.status != 0) GTEST_SKIP() << "no PID namespaces here: " << r.output;
  }
  // Waits for the run's start of Orvane.Core (or its end), and records how long that took
  // since `since`, for the figures of a test run.
  void WaitForTheProgram(Process& run, std::chrono::steady_clock::time_point since) {
    ASSERT_TRUE(testing::WaitFor([&] { return run.Ended() || !CoreStarts().empty(); }, 90s, 5ms))
        << "Orvane.Core was not started";
    RecordProperty("ms_until_the_program_started",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - since)
                                        .count()));
  }
  // Runs a launcher (in a PID namespace of its own when namespaced) that must start the
  // program without an update: it ends with 0 having logged exactly lines, asks server for no
  // manifest, starts Orvane.Core once and leaves the installation as it was.
  void ExpectStartedWithoutAnUpdate(const Pelorus& server, const std::vector<std::string>& lines,
                                    bool namespaced = false) {
    const auto started = std::chrono::steady_clock::now();
    auto run = Start(namespaced);
    WaitForTheProgram(*run, started);
    EXPECT_EQ(run->Wait(), 0) << run->Stderr();
    EXPECT_EQ(LogLines(), lines);
    EXPECT_EQ(server.Count("Manifest request"), 0u) << server.Log();
    ExpectStartedOnce();
    ExpectUnchanged();
  }
  fs::path LockFile() const { return app_ / "update" / "update.lock.pid"; }
  // What a launcher left in update/ beyond its records: temporary files, set-asides, claims.
  std::vector<std::string> LockLeftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(app_ / "update")) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".update.lock")) out.push_back(name);
    }
    return out;
  }
  const std::string kAlreadyRunning =
      "INFO: Update already running in another launcher, skipping update";
  const std::string kNotInTime =
      "ERROR: Update in another launcher did not finish in time, starting the application";
};

struct Planted {
  std::string name;
  std::function<void(const fs::path&)> plant;
  std::string what;
};
void PrintTo(const Planted& c, std::ostream* os) { *os << c.name; }

class LauncherRefusedLockFile : public LauncherWithoutFileLocks,
                                public ::testing::WithParamInterface<Planted> {};

// What is not a small regular file in the lock file's place is refused at once with a line
// that says so, and the program starts as it does when the other launcher does not finish: no
// update, nothing of the thing in the way changed, nothing left behind.
TEST_P(LauncherRefusedLockFile, TheProgramStartsAtOnce) {
  auto server = StartWithRelease();
  fs::create_directories(app_ / "update");
  GetParam().plant(LockFile());
  const auto type = fs::symlink_status(LockFile()).type();

  ExpectStartedWithoutAnUpdate(
      *server, {"ERROR: Update lock failed: refusing the lock file " + LockFile().string() + ": " +
                GetParam().what + ", not a small regular file; remove it to let updates run"});
  EXPECT_EQ(fs::symlink_status(LockFile()).type(), type);
  EXPECT_EQ(LockLeftovers(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherRefusedLockFile,
    ::testing::Values(
        Planted{"Large", [](const fs::path& p) { WriteTestFile(p, std::string(5000, '1')); },
                "it holds 5000 bytes"},
        Planted{"Folder", [](const fs::path& p) { fs::create_directory(p); }, "it is a folder"},
        Planted{"Link",
                [](const fs::path& p) {
                  WriteTestFile(p.string() + ".elsewhere", "1 1\n");
                  fs::create_symlink(p.string() + ".elsewhere", p);
                },
                "it is a symbolic link"},
        Planted{"Fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
                "it is a FIFO"}),
    [](const auto& info) { return info.param.name; });

// A launcher of another PID namespace (a container sharing the installation) holds the lock:
// one here does not take it from it, nor it from one here. The test holds the lock here;
// the launcher in the namespace gives up its wait (cut short) and starts the program without
// an update.
TEST_F(LauncherWithoutFileLocks, AHolderHereKeepsTheLockFromANamespace) {
  NeedNamespaces();
  auto server = StartWithRelease();
  testing::FileFaults noLocks;
  noLocks.Arm({.at = 1, .error = ENOLCK, .sticky = true, .matching = "flock"});
  auto lock = updater::FileLock::TryLock(app_ / "update" / "update.lock", noLocks);
  ASSERT_TRUE(lock && *lock);
  const std::string record = ReadTestFile(LockFile());
  launcherEnv_["ORVANE_TEST_UPDATE_LOCK_WAIT_MS"] = "1000";

  ExpectStartedWithoutAnUpdate(*server, {kAlreadyRunning, kNotInTime}, /*namespaced=*/true);
  EXPECT_EQ(ReadTestFile(LockFile()), record);
}

// The other way round: a launcher in a namespace updates, and one here started meanwhile waits
// for it and updates nothing. The manifest request of the one in the namespace is held back
// (strace delays its connect), so that it holds the lock when the second comes.
TEST_F(LauncherWithoutFileLocks, AHolderInANamespaceKeepsTheLockFromHere) {
  NeedNamespaces();
  auto server = StartWithRelease();
  auto inside = Start(/*namespaced=*/true,
                      {"-e", "trace=flock,connect", "-e", "inject=connect:delay_enter=3000000"});
  ASSERT_TRUE(testing::WaitFor([&] { return inside->Ended() || fs::exists(LockFile()); }, 30s));
  ASSERT_FALSE(inside->Ended()) << inside->Stderr();
  auto here = Start();
  EXPECT_EQ(inside->Wait(), 0) << inside->Stderr();
  EXPECT_EQ(here->Wait(), 0) << here->Stderr();
  EXPECT_EQ(CountLogged("INFO: Update completed successfully"), 1u) << LogText();
  EXPECT_EQ(CountLogged(kAlreadyRunning), 1u) << LogText();
  EXPECT_EQ(server->Count("Manifest request"), 1u) << server->Log();
  EXPECT_EQ(server->Count("GET /releases/app.zip"), 1u) << server->Log();
  EXPECT_EQ(ReadTestFile(app_ / "Orvane.Core"), newCore_);
  EXPECT_EQ(CoreStarts().size(), 2u);
  EXPECT_FALSE(fs::exists(LockFile()));
}

class LauncherHolderWithoutStartTime : public LauncherWithoutFileLocks,
                                       public ::testing::WithParamInterface<bool> {};

// A holder that could not read its own start time wrote "<pid> 0" (an older launcher) or its
// record with the start time 0. While it runs its lock is not taken, whatever start time its
// pid shows: the launcher gives up its wait (cut short) and starts the program without an
// update. The test plays the holder: a process that runs, and its lock file.
TEST_P(LauncherHolderWithoutStartTime, KeepsTheLock) {
  auto server = StartWithRelease();
  testing::Process holder(testing::SpawnOptions{.binary = "sleep", .args = {"600"}});
  ASSERT_TRUE(holder.Started()) << holder.StartError();
  const std::string record =
      GetParam() ? std::to_string(holder.Pid()) + " 0\n"
                 : updater::EncodeLockHolder(
                       {.pid = holder.Pid(), .startTime = 0, .place = updater::ThisHolder().place});
  WriteTestFile(LockFile(), record);
  launcherEnv_["ORVANE_TEST_UPDATE_LOCK_WAIT_MS"] = "1000";

  ExpectStartedWithoutAnUpdate(*server, {kAlreadyRunning, kNotInTime});
  EXPECT_EQ(ReadTestFile(LockFile()), record);
}

INSTANTIATE_TEST_SUITE_P(Cases, LauncherHolderWithoutStartTime, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "OlderLauncher" : "ThisLauncher");
                         });

class LauncherThreeOverAStaleLock : public LauncherWithoutFileLocks,
                                    public ::testing::WithParamInterface<bool> {};

// Three launchers started together over the lock file of one that was killed: one takes it
// over and updates, the other two wait for it and update nothing; the lock file goes with the
// last, and nothing of the takeover is left behind. The killed one was this launcher (its
// process gone) or an older one (its record an hour old).
TEST_P(LauncherThreeOverAStaleLock, UpdateOnce) {
  auto server = StartWithRelease();
  testing::Process gone(testing::SpawnOptions{.binary = "true"});
  ASSERT_TRUE(gone.Started());
  gone.Wait();
  if (GetParam()) {
    WriteTestFile(LockFile(), std::to_string(gone.Pid()) + " 1\n");
    fs::last_write_time(LockFile(), fs::file_time_type::clock::now() - 1h);
  } else {
    WriteTestFile(LockFile(),
                  updater::EncodeLockHolder(
                      {.pid = gone.Pid(), .startTime = 1, .place = updater::ThisHolder().place}));
  }
  std::vector<std::unique_ptr<Process>> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(Start());
  for (auto& r : runs) EXPECT_EQ(r->Wait(), 0) << r->Stderr();

  EXPECT_EQ(CountLogged("INFO: Update completed successfully"), 1u) << LogText();
  EXPECT_EQ(CountLogged(kAlreadyRunning), 2u) << LogText();
  EXPECT_EQ(server->Count("Manifest request"), 1u) << server->Log();
  EXPECT_EQ(server->Count("GET /releases/app.zip"), 1u) << server->Log();
  EXPECT_EQ(ReadTestFile(app_ / "Orvane.Core"), newCore_);
  EXPECT_EQ(InstalledVersion().version, "1.1.0");
  EXPECT_EQ(CoreStarts().size(), 3u);
  EXPECT_FALSE(fs::exists(LockFile()));
  EXPECT_EQ(LockLeftovers(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, LauncherThreeOverAStaleLock, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "OlderLauncher" : "ThisLauncher");
                         });

}  // namespace
}  // namespace orvane::launcher
