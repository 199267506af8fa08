// The update, the crash rollback and the restore of a main program that cannot start as
// transactions: a fault is put at every file operation of each in turn (the N-th call through
// the FileOps seam fails with an I/O error, or the process ends there as under SIGKILL), and
// after each the next launcher run (Recover, then the crash rollback) must leave a working
// installation of the old or the new version, the version.json that names it, and nothing
// left behind. The next run comes at once, as a restart after a kill does: its clean-up must
// not need the leftovers to age.
//
// A kill is played by a fork()ed child that runs the transaction and _exits at call N; the
// parent then runs what the next launcher runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/manifest/signing.h"
#include "internal/updater/hash.h"
#include "internal/updater/journal.h"
#include "internal/updater/updater.h"
#include "testing/file_faults.h"
#include "testing/loopback_server.h"
#include "testing/manifest_keys.h"
#include "testing/temp_dir.h"
#include "testing/zip_archive.h"

namespace orvane::updater {
namespace {

using namespace std::chrono_literals;
using orvane::testing::FileFaults;
using orvane::testing::MakeZip;
using orvane::testing::ReadTestFile;
using orvane::testing::TempDir;
using orvane::testing::WriteTestFile;

constexpr std::string_view kOld = "old program";
constexpr std::string_view kNew = "new program";

void WriteMode(const fs::path& p, std::string_view content, mode_t mode) {
  WriteTestFile(p, std::string(content));
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// The sweeps make thousands of fsync calls, which a memory file system answers at once;
// rename, link and unlink mean the same there. /dev/shm when there is one.
fs::path SweepFolder() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return fs::temp_directory_path();
}

// Far more calls than either transaction makes: a sweep that does not end by then is broken.
constexpr size_t kMaxCalls = 1000;

// Which version an installation must hold after a run.
enum class Want { kOld, kNew, kEither };

// The operation whose file calls are swept: the update of 1.0.0 to 1.1.0, the crash rollback
// of 1.1.0, and Recover's restore of 1.0.0 over a 1.1.0 whose main program cannot start.
enum class Transaction { kUpdate, kRollback, kRestore };

constexpr std::string_view kConfig = R"({"config_version": 1, "theme": "light"})";

class TransactionSweep : public ::testing::Test {
 protected:
  TransactionSweep() : keys_(orvane::testing::keys::Generate()) {
    const std::string zip = MakeZip(tmp_ / "release.zip", {{"Orvane.Core", std::string(kNew), 0755},
                                                           {"share/readme.txt", "hello", 0644}});
    release_.version = "1.1.0";
    release_.build = 2;
    release_.releaseDate = "2026-05-13T13:43:32+03:00";
    release_.minLauncherVersion = "1.0.0";
    release_.rolloutPercentage = 100;
    release_.configSchemaVersion = 2;
    release_.changelog = Changelog{{"en", "fixes"}};
    release_.files = FileMap{};
    auto add = [&](const std::string& name, const std::string& bytes) {
      server_.Put("/releases/" + name, ToBytes(bytes));
      (*release_.files)[name] = FileInfo{server_.URL("/releases/" + name), HashBytes(bytes),
                                         static_cast<int64_t>(bytes.size())};
    };
    add("release.zip", zip);
    add("notes.txt", "release notes");
  }

  // A fresh installation for one case of the transaction: for the update, version 1.0.0+1
  // with its program, settings, a backup of an older version and the crash record of a good
  // start; for the others release 1.1.0+2 installed over 1.0.0 (the backup holding 1.0.0),
  // whose last start crashed (rollback) or whose main program is not executable (restore).
  UpdateConfig Fresh(const std::string& name, Transaction t) {
    const bool rolledOut = t != Transaction::kUpdate;
    const fs::path dir = tmp_ / name;
    fs::create_directories(dir);
    UpdateConfig c;
    c.manifestURL = server_.URL("/manifest");
    c.machineID = "sweep";
    c.appPath = dir;
    c.backupPath = dir / "update" / "backup";
    c.pendingPath = dir / "update" / "pending";
    c.versionFile = dir / "version.json";
    c.downloadTimeout = 10s;
    c.executableDir = dir;

    WriteMode(dir / "Orvane.Core", rolledOut ? kNew : kOld,
              t == Transaction::kRestore ? 0644 : 0755);
    WriteTestFile(dir / "config.json", std::string(kConfig));
    WriteTestFile(dir / "config.default.json", R"({"theme": "dark", "port": 2152})");
    LocalVersionInfo v{.version = rolledOut ? "1.1.0" : "1.0.0",
                       .build = rolledOut ? 2 : 1,
                       .installedAt = std::chrono::system_clock::now() - 24h,
                       .configSchemaVersion = 1,
                       .lastUpdateCheck = std::nullopt,
                       .failedVersions = {"0.9.0"}};
    WriteTestFile(dir / "version.json", EncodeLocalVersion(v));

    auto shared = std::make_shared<const UpdateConfig>(c);
    const fs::path backup = c.backupPath;
    fs::create_directories(backup);
    WriteMode(backup / "Orvane.Core", rolledOut ? kOld : "older program", 0755);
    BackupInfo info{.version = rolledOut ? "1.0.0" : "0.9.5",
                    .build = 1,
                    .createdAt = std::chrono::system_clock::now() - 48h,
                    .files = std::vector<std::string>{"Orvane.Core"}};
    WriteTestFile(backup / "backup_info.json", EncodeBackupInfo(info));

    CrashDetector crash(shared);
    EXPECT_TRUE(crash.MarkStarting(v.version));
    if (t == Transaction::kRollback) {
      // Ended with status 3 after about a second.
      auto record = crash.GetCrashInfo();
      record->startTime = *record->startTime - 1s;
      record->crashed = true;
      record->exitCode = 3;
      record->runTimeSeconds = 1.0;
      WriteTestFile(dir / "update" / "crash_info.json", EncodeCrashInfo(*record));
    } else {
      EXPECT_TRUE(crash.MarkSuccessful());
    }
    return c;
  }

  // Runs the transaction through faults armed with fault; the outcome (true: it succeeded).
  bool Run(const UpdateConfig& config, Transaction t, const FileFaults::Fault& fault,
           const std::shared_ptr<FileFaults>& faults) {
    UpdateConfig c = config;
    c.fileOps = faults;
    faults->Arm(fault);
    auto u = NewUpdater(c, keys_.publicKey);
    switch (t) {
      case Transaction::kUpdate:
        return u->PerformUpdate(Context::WithTimeout(20s), release_).has_value();
      case Transaction::kRollback: {
        auto r = u->CheckAndRollbackIfNeeded();
        return r && *r;
      }
      case Transaction::kRestore: {
        auto r = u->Recover();
        return r && r->programRestored;
      }
    }
    return false;
  }

  // Runs body in a child process, quiet and never back in the test framework; the child's
  // process id.
  static pid_t InChild(const std::function<bool()>& body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0) {
      EXPECT_GT(pid, 0) << "fork failed";
      return pid;
    }
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::_exit(body() ? 0 : 1);
  }
  // Waits for the child: whether it was killed by its fault (else it ran to its end).
  static bool Killed(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status)) << "child ended by a signal";
    return WIFEXITED(status) && WEXITSTATUS(status) == FileFaults::kKilledStatus;
  }

  // The transaction, in a child process that ends itself at call `at`.
  pid_t StartKilled(const UpdateConfig& config, Transaction t, size_t at) {
    return InChild([&] {
      auto faults = std::make_shared<FileFaults>();
      return Run(config, t, {.at = at, .error = 0}, faults);
    });
  }
  bool RunKilled(const UpdateConfig& config, Transaction t, size_t at) {
    return Killed(StartKilled(config, t, at));
  }
  // The number of the call that puts the new program in place, found in an update without
  // faults in a fresh installation of that name (0 when there is none).
  size_t CallInstallingTheProgram(const std::string& name) {
    UpdateConfig probe = Fresh(name, Transaction::kUpdate);
    auto faults = std::make_shared<FileFaults>();
    ::testing::internal::CaptureStdout();
    const bool ran = Run(probe, Transaction::kUpdate, {}, faults);
    ::testing::internal::GetCapturedStdout();
    if (!ran) return 0;
    const auto log = faults->Log();
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i].starts_with("rename ") &&
          log[i].ends_with(" -> " + (probe.appPath / "Orvane.Core").string())) {
        return i + 1;
      }
    }
    return 0;
  }

  // Kills the transaction at every call in turn, a batch of children at a time (they wait on
  // the machine, not on each other), each in a fresh installation; then check(config, killed,
  // n) plays the next run for each, in order. Returns the number of calls the transaction
  // made (the first n whose child ran to its end).
  size_t SweepKills(Transaction t,
                    const std::function<void(const UpdateConfig&, bool, size_t)>& check) {
    constexpr size_t kBatch = 8;
    for (size_t first = 1; first < kMaxCalls; first += kBatch) {
      std::vector<UpdateConfig> configs;
      std::vector<pid_t> children;
      for (size_t n = first; n < first + kBatch; ++n) {
        configs.push_back(Fresh("kill-" + std::to_string(n), t));
        children.push_back(StartKilled(configs.back(), t, n));
      }
      std::vector<bool> killed;
      for (pid_t pid : children) killed.push_back(Killed(pid));
      for (size_t i = 0; i < kBatch; ++i) {
        check(configs[i], killed[i], first + i);
        if (!killed[i] || HasFailure()) return first + i;
      }
    }
    ADD_FAILURE() << "the sweep did not end";
    return kMaxCalls;
  }

  // What the next launcher run does first, with working files: Recover, then the crash
  // rollback; both must succeed.
  void NextRun(const UpdateConfig& config, const std::string& label) {
    ::testing::internal::CaptureStdout();
    auto u = NewUpdater(config, keys_.publicKey);
    auto recovered = u->Recover();
    auto rolled = u->CheckAndRollbackIfNeeded();
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(recovered) << label << ": " << recovered.error().Message();
    EXPECT_TRUE(rolled) << label << ": " << rolled.error().Message();
  }

  // The installation holds one version whole, version.json names it, and nothing of an
  // interrupted run is left.
  void ExpectConsistent(const UpdateConfig& c, Want want, const std::string& label) {
    SCOPED_TRACE(label);
    const fs::path dir = c.appPath;
    const std::string program = ReadTestFile(dir / "Orvane.Core");
    ASSERT_TRUE(program == kOld || program == kNew) << program;
    EXPECT_TRUE(IsStartable(dir / "Orvane.Core"));
    const bool isNew = program == kNew;
    if (want != Want::kEither) {
      EXPECT_EQ(isNew, want == Want::kNew);
    }

    auto v = ParseLocalVersion(ReadTestFile(dir / "version.json"));
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->version, isNew ? "1.1.0" : "1.0.0");
    EXPECT_EQ(v->build, isNew ? 2 : 1);
    ASSERT_FALSE(v->failedVersions.empty());
    EXPECT_EQ(v->failedVersions.front(), "0.9.0");
    if (isNew) {
      EXPECT_EQ(ReadTestFile(dir / "share" / "readme.txt"), "hello");
    } else {
      // The old program reads the configuration it had: an update that did not stand did not
      // migrate it.
      EXPECT_EQ(ReadTestFile(dir / "config.json"), kConfig);
    }

    EXPECT_FALSE(fs::exists(dir / "update" / "journal.json"));
    EXPECT_TRUE(!fs::exists(c.pendingPath) || fs::is_empty(c.pendingPath));
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(name.ends_with(".tmp") || name.ends_with(".old") || base::IsAtomicTempName(name))
          << "left behind: " << e.path();
    }
    for (const char* record : {"update/backup/backup_info.json", "update/crash_info.json"}) {
      if (!fs::exists(dir / record)) continue;
      const std::string text = ReadTestFile(dir / record);
      const bool parses = std::string(record).ends_with("backup_info.json")
                              ? ParseBackupInfo(text).has_value()
                              : ParseCrashInfo(text).has_value();
      EXPECT_TRUE(parses) << record << ": " << text;
    }
  }

  // After a crash rollback, whatever happened on the way: the old version, with the crashed
  // one on the failed list and no crash record left.
  void ExpectRolledBack(const UpdateConfig& c, const std::string& label) {
    ExpectConsistent(c, Want::kOld, label);
    auto v = ParseLocalVersion(ReadTestFile(c.appPath / "version.json"));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->failedVersions, (std::vector<std::string>{"0.9.0", "1.1.0"})) << label;
    EXPECT_FALSE(fs::exists(c.appPath / "update" / "crash_info.json")) << label;
  }

  // An installation left at the old version still takes the release.
  void ExpectUpdatable(const UpdateConfig& c, const std::string& label) {
    if (ReadTestFile(c.appPath / "Orvane.Core") != kOld) return;
    ::testing::internal::CaptureStdout();
    auto u = NewUpdater(c, keys_.publicKey);
    auto r = u->PerformUpdate(Context::WithTimeout(20s), release_);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << label << ": " << r.error().Message();
    ExpectConsistent(c, Want::kNew, label + ", updated again");
  }

  TempDir tmp_{SweepFolder()};
  orvane::testing::LoopbackServer server_;
  orvane::testing::keys::KeyPair keys_;
  Manifest release_;
};

TEST_F(TransactionSweep, UpdateKilledAtEveryFileOperation) {
  const size_t calls =
      SweepKills(Transaction::kUpdate, [&](const UpdateConfig& c, bool killed, size_t n) {
        if (!killed) return ExpectConsistent(c, Want::kNew, "ran to its end");
        const std::string label = "killed at call " + std::to_string(n);
        NextRun(c, label);
        ExpectConsistent(c, Want::kEither, label);
        // A consistent installation takes the next update; a sample of the cases shows it.
        if (n % 8 == 0) ExpectUpdatable(c, label);
      });
  EXPECT_GT(calls, 50u) << "the update made fewer file calls than it should";
}

TEST_F(TransactionSweep, RollbackKilledAtEveryFileOperation) {
  const size_t calls =
      SweepKills(Transaction::kRollback, [&](const UpdateConfig& c, bool killed, size_t n) {
        const std::string label = "killed at call " + std::to_string(n);
        if (killed) NextRun(c, label);
        ExpectRolledBack(c, label);
      });
  EXPECT_GT(calls, 15u) << "the rollback made fewer file calls than it should";
}

TEST_F(TransactionSweep, RestoreOfAProgramThatCannotStartKilledAtEveryFileOperation) {
  const size_t calls =
      SweepKills(Transaction::kRestore, [&](const UpdateConfig& c, bool killed, size_t n) {
        const std::string label = "killed at call " + std::to_string(n);
        if (killed) NextRun(c, label);
        ExpectConsistent(c, Want::kOld, label);
      });
  EXPECT_GT(calls, 15u) << "the restore made fewer file calls than it should";
}

// One failing call (the errno a failing or full device gives for its kind), and a device that
// stays full from that call on, at every call in turn, each in a fresh installation; then
// check(config, succeeded, label) plays the next run. Returns the number of calls the
// transaction made.
class IoErrorSweep : public TransactionSweep, public ::testing::WithParamInterface<bool> {
 protected:
  size_t Sweep(Transaction t,
               const std::function<void(const UpdateConfig&, bool, const std::string&)>& check) {
    auto faults = std::make_shared<FileFaults>();
    for (size_t n = 1; n < kMaxCalls; ++n) {
      UpdateConfig c = Fresh("io-" + std::to_string(n), t);
      ::testing::internal::CaptureStdout();
      const bool ok =
          Run(c, t, {.at = n, .error = FileFaults::kTypical, .sticky = GetParam()}, faults);
      ::testing::internal::GetCapturedStdout();
      if (!faults->Fired()) {
        EXPECT_TRUE(ok);
        check(c, ok, "ran to its end");
        return n;
      }
      NextRun(c, "failed " + faults->Log()[n - 1]);
      check(c, ok, "failed " + faults->Log()[n - 1]);
      if (HasFailure()) return n;
    }
    ADD_FAILURE() << "the sweep did not end";
    return kMaxCalls;
  }
};

// An update that reports success installed the release, one that reports failure left the
// old version, after the next run in both cases.
TEST_P(IoErrorSweep, UpdateAtEveryFileOperation) {
  const size_t calls =
      Sweep(Transaction::kUpdate, [&](const UpdateConfig& c, bool ok, const std::string& label) {
        ExpectConsistent(c, ok ? Want::kNew : Want::kOld, label);
      });
  EXPECT_GT(calls, 50u);
}

TEST_P(IoErrorSweep, RollbackAtEveryFileOperation) {
  const size_t calls = Sweep(
      Transaction::kRollback,
      [&](const UpdateConfig& c, bool, const std::string& label) { ExpectRolledBack(c, label); });
  EXPECT_GT(calls, 15u);
}

TEST_P(IoErrorSweep, RestoreOfAProgramThatCannotStartAtEveryFileOperation) {
  const size_t calls =
      Sweep(Transaction::kRestore, [&](const UpdateConfig& c, bool, const std::string& label) {
        ExpectConsistent(c, Want::kOld, label);
      });
  EXPECT_GT(calls, 15u);
}

INSTANTIATE_TEST_SUITE_P(Faults, IoErrorSweep, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "DeviceFull" : "OneCall"; });

// version.json that is there but cannot be read (an I/O error, a full disk) is not a missing
// one: an error at each opening of it during an update to a release that then crashes, and
// the normal runs that follow (an update again where the first did not happen, the crash of
// the release, the rollback). The old program comes back, and version.json names it with the
// versions that failed before and the one that crashed.
TEST_F(TransactionSweep, UnreadableVersionFileDuringAnUpdateToAReleaseThatCrashes) {
  size_t n = 1;
  for (; n < kMaxCalls; ++n) {
    for (const int error : {EIO, ENOSPC}) {
      const std::string label =
          "opening " + std::to_string(n) + " of version.json fails with " + std::to_string(error);
      SCOPED_TRACE(label);
      UpdateConfig c = Fresh("unreadable-" + std::to_string(n) + "-" + std::to_string(error),
                             Transaction::kUpdate);
      auto faults = std::make_shared<FileFaults>();
      ::testing::internal::CaptureStdout();
      const bool updated =
          Run(c, Transaction::kUpdate,
              {.at = n, .error = error, .matching = "open " + c.versionFile.string()}, faults);
      ::testing::internal::GetCapturedStdout();
      if (!faults->Fired()) return;
      NextRun(c, label);
      ExpectConsistent(c, updated ? Want::kNew : Want::kOld, label);
      if (!updated) ExpectUpdatable(c, label);
      ASSERT_EQ(ReadTestFile(c.appPath / "Orvane.Core"), kNew);

      // The release crashes a second after its start; the next run rolls back.
      auto u = NewUpdater(c, keys_.publicKey);
      ASSERT_TRUE(u->crashDetector().MarkStarting(u->InstalledVersion()));
      auto record = u->crashDetector().GetCrashInfo();
      ASSERT_TRUE(record);
      record->runTimeSeconds = 1.0;
      record->exitCode = 3;
      WriteTestFile(c.appPath / "update" / "crash_info.json", EncodeCrashInfo(*record));
      NextRun(c, label + ", then the release crashed");
      // (The configuration stays migrated: a crash rollback does not undo a migration.)
      EXPECT_EQ(ReadTestFile(c.appPath / "Orvane.Core"), kOld);
      auto v = ParseLocalVersion(ReadTestFile(c.versionFile));
      ASSERT_TRUE(v) << v.error().Message();
      EXPECT_EQ(v->version, "1.0.0");
      EXPECT_EQ(v->build, 1);
      EXPECT_EQ(v->failedVersions, (std::vector<std::string>{"0.9.0", "1.1.0"}));
      EXPECT_FALSE(fs::exists(c.appPath / "update" / "crash_info.json"));
      EXPECT_FALSE(JournalPresent(c));
      if (HasFailure()) return;
    }
  }
}

// What may happen to version.json as it is opened: an error of the opening or of the read
// (the device, the permissions, the descriptors), or bytes that are no record: once (a read that
// met another writer's write half-way) or for good (the file damaged on the device). Of a
// damaged file the launcher keeps what still parses: keepsRecord says whether the build and the
// failed list are among it.
struct RecordFault {
  const char* name;
  const char* op = "open";  // the call that the fault hits
  int error = 0;            // an errno value, or 0 for garbled bytes
  std::string (*garble)(const std::string& record) = nullptr;
  bool once = true;
  bool keepsRecord = true;
};

// The record with its version written as a number.
std::string NotAText(const std::string& r) {
  const size_t from = r.find("\"version\": \"");
  if (from == std::string::npos) return r;
  const size_t value = from + std::string_view("\"version\": ").size();
  return r.substr(0, value) + "5" + r.substr(r.find('"', value + 1) + 1);
}
std::string CutAtTheEnd(const std::string& r) { return r.substr(0, r.size() - 6); }
std::string CutInTheMiddle(const std::string& r) { return r.substr(0, r.size() / 2); }
std::string Empty(const std::string&) { return {}; }

const RecordFault kRecordFaults[] = {
    {.name = "open EIO", .error = EIO},
    {.name = "open EACCES", .error = EACCES},
    {.name = "open EMFILE", .error = EMFILE},
    {.name = "read EIO", .op = "read", .error = EIO},
    {.name = "once: version not a text", .garble = NotAText},
    {.name = "once: cut at the end", .garble = CutAtTheEnd},
    {.name = "once: cut in the middle", .garble = CutInTheMiddle},
    {.name = "once: empty", .garble = Empty},
    {.name = "damaged: version not a text", .garble = NotAText, .once = false},
    {.name = "damaged: cut at the end", .garble = CutAtTheEnd, .once = false},
    {.name = "damaged: cut in the middle",
     .garble = CutInTheMiddle,
     .once = false,
     .keepsRecord = false},
    {.name = "damaged: empty", .garble = Empty, .once = false, .keepsRecord = false},
};

// The fault at the n-th opening (or read) of version.json, counted over all the runs.
FileFaults::Fault RecordFaultAt(const RecordFault& f, const fs::path& versionFile, size_t n) {
  FileFaults::Fault fault{
      .at = n, .error = f.error, .matching = std::string(f.op) + " " + versionFile.string()};
  if (!f.garble) return fault;
  const fs::path aside = versionFile.string() + ".as-it-was";
  fault.action = [&f, versionFile, aside](const base::FileCall&) {
    const std::string record = ReadTestFile(versionFile);
    if (f.once) fs::create_hard_link(versionFile, aside);
    const fs::path garbled = versionFile.string() + ".garbled";
    WriteTestFile(garbled, f.garble(record));
    fs::rename(garbled, versionFile);
  };
  if (f.once) fault.undo = [versionFile, aside] { fs::rename(aside, versionFile); };
  return fault;
}

// A version.json that cannot be read, or that is read but holds no record, once or for good, at
// each opening in turn during an update to a release that crashes at its start, and the four
// launcher runs after it (recovery, crash rollback, check, update, then the start of the program
// in place, each run as the launcher does them). The crashing release is started at most once;
// (a damage that cuts away the failed list after the rollback marked the release in it loses
// that mark: twice then); at every start version.json and the crash record name the program in
// place (never 0.0.0 or
// "unknown"), and version.json names it but while the journal of a transaction that could not
// finish stands; the failed list keeps what the file had; the old program comes back.
TEST_F(TransactionSweep, AFaultyVersionRecordAtEveryOpeningOverFiveRuns) {
  manifest::Manifest signedRelease = release_;
  ASSERT_TRUE(manifest::SignManifest(signedRelease, keys_.privateKey));
  server_.Put("/manifest", ToBytes(manifest::EncodeManifest(signedRelease)), "application/json");
  auto versionOf = [](const std::string& program) {
    return program == kNew ? std::string("1.1.0") : std::string("1.0.0");
  };

  for (const RecordFault& f : kRecordFaults) {
    for (size_t n = 1; n < kMaxCalls; ++n) {
      const std::string label = std::string(f.name) + " at opening " + std::to_string(n);
      SCOPED_TRACE(label);
      UpdateConfig c =
          Fresh("record-" + std::to_string(&f - kRecordFaults) + "-" + std::to_string(n),
                Transaction::kUpdate);
      c.maxManifestAgeHours = 8760;
      auto faults = std::make_shared<FileFaults>();
      faults->Arm(RecordFaultAt(f, c.versionFile, n));
      c.fileOps = faults;
      int newStarts = 0;
      for (int run = 1; run <= 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ::testing::internal::CaptureStdout();
        auto u = NewUpdater(c, keys_.publicKey);
        (void)u->Recover();
        if (!JournalPresent(c)) {
          (void)u->CheckAndRollbackIfNeeded();
          auto ctx = Context::WithTimeout(20s);
          auto check = u->CheckForUpdate(ctx);
          if (check && check->updateAvailable && check->eligible && check->manifest) {
            (void)u->PerformUpdate(ctx, *check->manifest);
          }
        }
        // The start, as the launcher records it.
        (void)u->crashDetector().MarkStarting(u->InstalledVersion());
        ::testing::internal::GetCapturedStdout();
        const std::string program = ReadTestFile(c.appPath / "Orvane.Core");
        ASSERT_TRUE(program == kOld || program == kNew);
        auto crash = u->crashDetector().GetCrashInfo();
        ASSERT_TRUE(crash);
        EXPECT_EQ(crash->version, versionOf(program));
        if (auto v = ParseLocalVersion(ReadTestFile(c.versionFile))) {
          // While the journal of a transaction that could not finish stands, version.json may
          // still name the other side of it; the crash record names what runs.
          if (JournalPresent(c)) {
            EXPECT_TRUE(v->version == "1.0.0" || v->version == "1.1.0") << v->version;
          } else {
            EXPECT_EQ(v->version, versionOf(program));
          }
          if (f.keepsRecord) {
            EXPECT_TRUE(!v->failedVersions.empty() && v->failedVersions.front() == "0.9.0")
                << EncodeLocalVersion(*v);
          }
        } else {
          EXPECT_TRUE(faults->Fired() && !f.once) << ReadTestFile(c.versionFile);
        }
        // The release crashes a moment after its start; the old program runs on.
        if (program == kNew) {
          ++newStarts;
          ASSERT_TRUE(u->crashDetector().MarkFailed(3));
        }
        if (HasFailure()) break;
      }
      // A file cut before its failed list, or emptied, after the rollback has lost the crashed
      // release's mark with it: no other record keeps the list, and the release is offered
      // and started once more (and marked again).
      EXPECT_LE(newStarts, f.keepsRecord ? 1 : 2);
      // The next start repairs what the last one damaged.
      (void)NewUpdater(c, keys_.publicKey)->Recover();
      const std::string program = ReadTestFile(c.appPath / "Orvane.Core");
      auto v = ParseLocalVersion(ReadTestFile(c.versionFile));
      ASSERT_TRUE(v) << v.error().Message();
      EXPECT_EQ(v->version, versionOf(program));
      if (f.keepsRecord || !faults->Fired()) {
        EXPECT_EQ(program, kOld);
        EXPECT_EQ(v->build, 1);
        EXPECT_EQ(v->failedVersions, (std::vector<std::string>{"0.9.0", "1.1.0"}));
      }
      if (!faults->Fired() || HasFailure()) break;
    }
    if (HasFailure()) return;
  }
}

// Replacing the main program never deletes it first. When its rename fails because a folder
// has its name (the one case where the program is set aside by a rename of its own first),
// and the process is killed at any of the calls that follow, a main program, the old one or
// the new one, is still under its name or set aside beside it; the next run restores the old
// version whole.
TEST_F(TransactionSweep, AFailedRenameOfTheProgramThenAKillLeavesAProgram) {
  // The set-aside, the second rename and the removal of what was set aside, with the flushes
  // of the folder between them.
  constexpr size_t kCallsAfter = 10;
  for (size_t k = 1; k <= kCallsAfter; ++k) {
    const std::string label = "killed at call " + std::to_string(k) + " after the failed rename";
    SCOPED_TRACE(label);
    UpdateConfig c = Fresh("rename-" + std::to_string(k), Transaction::kUpdate);
    const std::string program = (c.appPath / "Orvane.Core").string();
    const bool killed = Killed(InChild([&] {
      auto faults = std::make_shared<FileFaults>();
      return Run(c, Transaction::kUpdate,
                 {.at = 1, .error = EISDIR, .matching = " -> " + program, .killAfter = k}, faults);
    }));
    ASSERT_TRUE(killed);
    bool aProgram = false;
    for (const std::string& name : {program, program + ".old"}) {
      if (!fs::is_regular_file(name)) continue;
      const std::string content = ReadTestFile(name);
      aProgram = aProgram || content == kOld || content == kNew;
    }
    EXPECT_TRUE(aProgram);
    NextRun(c, label);
    ExpectConsistent(c, Want::kOld, label);
  }
}

// An undo brings back the program and its version record together. The main program is
// missing, version.json names 1.0.5 and the backup holds 1.0.0; the restore of the missing
// program fails (the device is full when its journal is written), the update that follows in
// the same run is killed at each of its calls in turn, and the next run undoes it: the program
// in place and version.json name the same version, and the failed list keeps what it had.
TEST_F(TransactionSweep, AnUpdateAfterAFailedRestoreOfAMissingProgramKilledAtEveryFileOperation) {
  auto prepare = [&](const std::string& name) {
    UpdateConfig c = Fresh(name, Transaction::kUpdate);
    fs::remove(c.appPath / "Orvane.Core");
    auto v = ParseLocalVersion(ReadTestFile(c.versionFile));
    v->version = "1.0.5";
    WriteTestFile(c.versionFile, EncodeLocalVersion(*v));
    WriteMode(c.backupPath / "Orvane.Core", kOld, 0755);
    BackupInfo info{.version = "1.0.0",
                    .build = 1,
                    .createdAt = std::chrono::system_clock::now() - 48h,
                    .files = std::vector<std::string>{"Orvane.Core"}};
    WriteTestFile(c.backupPath / "backup_info.json", EncodeBackupInfo(info));
    return c;
  };
  size_t n = 1;
  for (; n < kMaxCalls; ++n) {
    const std::string label = "update killed at call " + std::to_string(n);
    SCOPED_TRACE(label);
    UpdateConfig c = prepare("undo-" + std::to_string(n));
    const bool killed = Killed(InChild([&] {
      UpdateConfig withFaults = c;
      auto faults = std::make_shared<FileFaults>();
      faults->Arm({.at = 1, .error = ENOSPC, .matching = "journal.json"});
      withFaults.fileOps = faults;
      auto u = NewUpdater(withFaults, keys_.publicKey);
      if (u->Recover() || !faults->Fired() || JournalPresent(c)) return false;
      faults->Arm({.at = n, .error = 0});
      return u->PerformUpdate(Context::WithTimeout(20s), release_).has_value();
    }));
    if (killed) NextRun(c, label);
    ExpectConsistent(c, killed ? Want::kEither : Want::kNew, label);
    if (!killed || HasFailure()) break;
  }
  EXPECT_GT(n, 50u);
}

// A crash record that is older than the journal of an interrupted transaction tells nothing
// about what the transaction installed. An update is killed once the new program is in place;
// the next run meets a device that fails every call (its recovery fails, the start cannot be
// recorded, so the crash record still names the version before the update) and the program
// then crashes at once; the run after undoes the update and must not take that record for a
// crash of the version it brought back.
TEST_F(TransactionSweep, AStaleCrashRecordIsNotTrustedOverTheJournal) {
  const size_t installed = CallInstallingTheProgram("stale-probe");
  ASSERT_NE(installed, 0u);

  UpdateConfig c = Fresh("stale", Transaction::kUpdate);
  ASSERT_TRUE(RunKilled(c, Transaction::kUpdate, installed + 1));
  ASSERT_EQ(ReadTestFile(c.appPath / "Orvane.Core"), kNew);
  ASSERT_TRUE(JournalPresent(c));
  {
    // The full device: recovery and the record of the start fail.
    UpdateConfig full = c;
    auto everyCall = std::make_shared<FileFaults>();
    everyCall->Arm({.at = 1, .error = FileFaults::kTypical, .sticky = true});
    full.fileOps = everyCall;
    auto u = NewUpdater(full, keys_.publicKey);
    EXPECT_FALSE(u->Recover());
    EXPECT_FALSE(u->crashDetector().MarkStarting(u->InstalledVersion()));
  }
  // The program in place crashes at once; by then the record can be written again.
  auto u = NewUpdater(c, keys_.publicKey);
  (void)u->crashDetector().MarkFailed(3);
  NextRun(c, "after the full device");
  ExpectConsistent(c, Want::kOld, "after the full device");
  auto v = ParseLocalVersion(ReadTestFile(c.versionFile));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->failedVersions, std::vector<std::string>{"0.9.0"});
}

// The next run's recovery can be killed too: an update killed half-way through installing,
// then its recovery killed at each of its own calls, then one more run.
TEST_F(TransactionSweep, RecoveryKilledAtEveryFileOperation) {
  const size_t installed = CallInstallingTheProgram("probe");
  ASSERT_NE(installed, 0u);

  size_t m = 1;
  for (; m < kMaxCalls; ++m) {
    const std::string label = "recovery killed at call " + std::to_string(m);
    UpdateConfig c = Fresh("recover-" + std::to_string(m), Transaction::kUpdate);
    ASSERT_TRUE(RunKilled(c, Transaction::kUpdate, installed + 1));
    ASSERT_EQ(ReadTestFile(c.appPath / "Orvane.Core"), kNew);
    ASSERT_TRUE(JournalPresent(c));
    const bool killed = Killed(InChild([&] {
      UpdateConfig withFaults = c;
      auto childFaults = std::make_shared<FileFaults>();
      childFaults->Arm({.at = m, .error = 0});
      withFaults.fileOps = childFaults;
      return NewUpdater(withFaults, keys_.publicKey)->Recover().has_value();
    }));
    NextRun(c, label);
    ExpectConsistent(c, Want::kOld, label);
    if (!killed || HasFailure()) break;
  }
  EXPECT_GT(m, 5u);
}

}  // namespace
}  // namespace orvane::updater
