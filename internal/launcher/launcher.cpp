#include "internal/launcher/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/updater/installer.h"
#include "internal/updater/machine_id.h"
#include "orvane/launcher_settings.h"

extern char** environ;

namespace orvane::launcher {
namespace {

using namespace std::chrono_literals;

constexpr const char* kConfigFile = "launcher_config.json";
// The shared limit of the manifest request and every download of one launcher run.
constexpr auto kUpdateWindow = 60s;
// How long the progress monitor waits for the next event before it gives up.
constexpr auto kMonitorIdle = 30s;
// launcher_config.json is a few lines written by the installation; anything larger is not it.
constexpr size_t kConfigLimit = 1 << 20;
// The exit code recorded for a main program that could not be started at all, as a shell
// reports a program it found but could not run.
constexpr int64_t kNotStartedExitCode = 126;

// The position just after the first occurrence of "key" (with its quotation marks). Positions
// are tried from 0 up to, not including, size - patternSize, so an occurrence that ends
// exactly at the end of the bytes is not found: what follows a key is its value, and a key
// with nothing after it has none.
std::optional<size_t> FindKey(std::string_view bytes, std::string_view key) {
  std::string pattern;
  pattern.reserve(key.size() + 2);
  pattern += '"';
  pattern += key;
  pattern += '"';
  if (bytes.size() <= pattern.size()) return std::nullopt;
  for (size_t i = 0; i < bytes.size() - pattern.size(); ++i) {
    if (bytes.compare(i, pattern.size(), pattern) == 0) return i + pattern.size();
  }
  return std::nullopt;
}

std::optional<std::string> ReadConfig(const fs::path& appDir) {
  auto text = base::ReadFileLimited(appDir / kConfigFile, kConfigLimit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The progress monitor: reads the updater's queue until the run ends ("failed" or
// "complete"), 30 seconds pass without an event, or the queue is closed; then gives its end
// signal.
void MonitorProgress(updater::ProgressQueue& queue, std::promise<void> done) {
  for (;;) {
    auto event = queue.Receive(kMonitorIdle);
    if (!event) break;
    if (event->state == updater::UpdateState::kFailed ||
        event->state == updater::UpdateState::kComplete) {
      break;
    }
  }
  done.set_value();
}

// Where the version that a rebuilt version.json names came from, for the log.
std::string_view SourceName(updater::PlacedVersion::Source source) {
  using Source = updater::PlacedVersion::Source;
  switch (source) {
    case Source::kJournal:
      return "the journal of the interrupted transaction";
    case Source::kRecord:
      return "the version record";
    case Source::kKnown:
      return "this run's last reading of the version record";
    case Source::kBackup:
      return "the backup record, whose copy of the program is the one in place";
    case Source::kCrashRecord:
      return "the crash record of the program's last start";
  }
  return "another record";
}

// What the recovery found and did.
void LogRecovery(const fs::path& appDir, const updater::RecoveryReport& report) {
  using Journal = updater::RecoveryReport::Journal;
  switch (report.journal) {
    case Journal::kNone:
      break;
    case Journal::kUpdateUndone:
      writeLog(appDir, "INFO",
               base::Sprintf("Interrupted update to %s found, restored previous version %s",
                             report.interruptedVersion, report.version));
      break;
    case Journal::kUpdateFinished:
      writeLog(appDir, "INFO",
               base::Sprintf("Interrupted update to %s found, it had been installed completely",
                             report.interruptedVersion));
      break;
    case Journal::kRollbackFinished:
      writeLog(
          appDir, "INFO",
          base::Sprintf("Interrupted rollback found, rolled back to version %s", report.version));
      break;
    case Journal::kUpdateKept:
    case Journal::kRollbackKept: {
      const bool update = report.journal == Journal::kUpdateKept;
      writeLog(appDir, "ERROR",
               base::Sprintf("Interrupted %s %s found, not %s since %s; keeping the installed "
                             "version %s",
                             update ? "update to" : "rollback of", report.interruptedVersion,
                             update ? "undone" : "finished", report.reason, report.version));
      break;
    }
  }
  if (const auto& repair = report.versionRecord; !repair.damage.empty()) {
    std::string kept = "no failed versions could be read from it";
    for (size_t i = 0; i < repair.failedKept.size(); ++i) {
      kept = (i == 0 ? std::string("keeping the failed versions it still held: ") : kept + ", ") +
             repair.failedKept[i];
    }
    if (repair.version.empty()) {
      writeLog(appDir, "ERROR",
               base::Sprintf("Version record damaged: %s; no other record tells the installed "
                             "version, so it is left as it is and no update runs until it is "
                             "repaired",
                             repair.damage));
    } else {
      writeLog(appDir, "ERROR",
               base::Sprintf("Version record damaged: %s; rewritten naming version %s from %s, %s",
                             repair.damage, repair.version, SourceName(repair.source), kept));
    }
  }
  if (report.programRestored) {
    writeLog(appDir, "INFO",
             base::Sprintf("Application missing or not startable, restored version %s from backup",
                           report.version));
  }
}

// The first step under the update lock: what an interrupted update or rollback, or a main
// program that went missing, left; logged before anything else happens.
// Returns false while the journal of the interrupted transaction stands (the recovery could
// not finish it): nothing may then change the installed files before a later run finishes it.
bool Recover(const fs::path& appDir, updater::Updater& up) {
  auto report = up.Recover();
  if (!report) {
    writeLog(appDir, "ERROR", "Recovery failed: " + report.error().Message());
  } else {
    LogRecovery(appDir, *report);
  }
  if (!updater::JournalPresent(up.config())) return true;
  writeLog(appDir, "ERROR",
           "Interrupted update or rollback not finished, no update until the next start");
  return false;
}

// Step 4 of a launcher run: the crash rollback. Runs only while this launcher holds the
// installation's update lock.
void RollBackAfterCrash(const fs::path& appDir, updater::Updater& up) {
  if (auto rolled = up.CheckAndRollbackIfNeeded(); !rolled) {
    writeLog(appDir, "ERROR", "Rollback check failed: " + rolled.error().Message());
  } else if (*rolled) {
    writeLog(appDir, "INFO", "Rolled back to previous version due to crash");
  }
}

// Steps 4 to 8 of a launcher run: the crash rollback and the update. Runs only while this
// launcher holds the installation's update lock.
void RollbackAndUpdate(const fs::path& appDir, updater::Updater& up) {
  RollBackAfterCrash(appDir, up);

  const auto ctx = updater::Context::WithTimeout(kUpdateWindow);

  if (isAutoUpdateDisabled(appDir)) {
    writeLog(appDir, "INFO", "Auto update disabled via config, skipping update check");
    return;
  }

  auto check = up.CheckForUpdate(ctx);
  if (!check) {
    writeLog(appDir, "ERROR", "Update check failed: " + check.error().Message());
    return;
  }
  if (!check->updateAvailable) return;
  if (!check->eligible || !check->manifest) {
    writeLog(appDir, "INFO", "Update available but not eligible for rollout yet");
    return;
  }

  writeLog(appDir, "INFO",
           base::Sprintf("Update available: %s -> %s", check->currentVersion.String(),
                         check->newVersion.String()));

  std::promise<void> done;
  auto monitorDone = done.get_future();
  std::jthread monitor(MonitorProgress, std::ref(up.Progress()), std::move(done));

  auto result = up.PerformUpdate(ctx, *check->manifest);
  std::this_thread::sleep_for(1s);
  if (!result) {
    writeLog(appDir, "ERROR", "Update failed: " + result.error().Message());
  } else {
    writeLog(appDir, "INFO", "Update completed successfully");
  }
  std::this_thread::sleep_for(2s);
  if (monitorDone.wait_for(3s) == std::future_status::ready) {
    writeLog(appDir, "INFO", "Progress monitoring completed");
  } else {
    writeLog(appDir, "ERROR", "Progress monitor did not finish in time, continuing");
    // Nobody sends events any more; closing the queue lets the monitor end now rather than
    // after its idle limit, so that leaving this scope does not wait for it.
    up.Progress().Close();
  }
  std::this_thread::sleep_for(500ms);
}

// How the main program's wait ended by its deadline.
struct ProgramEnd {
  enum class Kind { kRunning, kEnded, kWaitFailed };
  Kind kind = Kind::kRunning;
  int status = 0;  // kEnded: the wait status
};

// Waits for the child's end until the deadline, woken by its process descriptor as it ends
// (pidfd_open(2)); where there is none, by a short poll.
ProgramEnd WaitForEnd(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return {.kind = ProgramEnd::Kind::kEnded, .status = status};
    if (r < 0 && errno != EINTR) return {.kind = ProgramEnd::Kind::kWaitFailed};
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return {};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (pidfd.valid()) {
      pollfd p{.fd = pidfd.get(), .events = POLLIN, .revents = 0};
      (void)::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, 10ms));
    }
  }
}

// Records an end that came by the deadline: status 0 a success, any other a crash with its
// exit code (-1 for a signal, 1 when the wait failed for another reason).
void RecordEnd(const updater::CrashDetector& crash, const ProgramEnd& end) {
  switch (end.kind) {
    case ProgramEnd::Kind::kRunning:
      return;
    case ProgramEnd::Kind::kWaitFailed:
      (void)crash.MarkFailed(1);
      return;
    case ProgramEnd::Kind::kEnded:
      break;
  }
  if (WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) {
    (void)crash.MarkSuccessful();
  } else if (WIFEXITED(end.status)) {
    (void)crash.MarkFailed(WEXITSTATUS(end.status));
  } else {
    (void)crash.MarkFailed(-1);
  }
}

// Starts Orvane.Core from appDir. Returns the exit status when the start failed; otherwise
// ends the process with status 0 two seconds after the start, leaving the main program
// running.
int launchApp(const fs::path& appDir, updater::Updater& up, bool tray) {
  const fs::path program = appDir / updater::kMainProgram;
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 && errno == ENOENT) {
    showError(appDir, "Application not found: " + program.string());
    return 1;
  }

  // While a journal stands (its recovery could not finish, or another launcher is in the
  // middle of it) version.json may name another version than the one in place; a crash of
  // this start must be blamed on the program that ran.
  (void)up.crashDetector().MarkStarting(up.InstalledVersion());

  std::vector<std::string> argText = {program.string()};
  if (tray) argText.emplace_back("--tray");
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, appDir.c_str());
  // Only the three standard streams are the main program's; nothing else the launcher holds
  // (the update lock, connections) may live on in it.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // A program that cannot be started at all (not a program, say) failed as surely as one
    // that crashed at once: the record lets the next run roll back to the backup.
    (void)up.crashDetector().MarkFailed(kNotStartedExitCode);
    showError(appDir, "Failed to start application: " + std::string(std::strerror(rc)));
    return 1;
  }

  // The task that waits for the program's end waits until the launcher's exit two seconds
  // after the start, and is joined before it: an end seen by then is recorded before the
  // process goes (leaving in the middle of the write would lose the very crash that the next
  // run must roll back); a program still running is left to run, unrecorded.
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  const updater::CrashDetector& crash = up.crashDetector();
  std::jthread waiter([pid, deadline, &crash] { RecordEnd(crash, WaitForEnd(pid, deadline)); });
  std::this_thread::sleep_until(deadline);
  waiter.join();
  std::fflush(stdout);
  std::fflush(stderr);
  // The updater stays as it is: the process ends here, without running destructors under it.
  ::_exit(0);
}

}  // namespace

std::string_view DefaultManifestURL() { return settings::kDefaultManifestURL; }

bool extractJSONBool(std::string_view bytes, std::string_view key) {
  auto pos = FindKey(bytes, key);
  if (!pos) return false;
  size_t i = *pos;
  while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' ||
                              bytes[i] == '\r' || bytes[i] == ':')) {
    ++i;
  }
  return bytes.size() - i >= 4 && bytes.substr(i, 4) == "true";
}

std::string extractJSONValue(std::string_view bytes, std::string_view key) {
  auto pos = FindKey(bytes, key);
  if (!pos) return "";
  size_t open = bytes.find('"', *pos);
  if (open == std::string_view::npos) return "";
  size_t close = bytes.find('"', open + 1);
  if (close == std::string_view::npos) return "";
  return std::string(bytes.substr(open + 1, close - open - 1));
}

bool isAutoUpdateDisabled(const fs::path& appDir) {
  auto text = ReadConfig(appDir);
  return text && extractJSONBool(*text, "disable_auto_update");
}

std::string getManifestURL(const fs::path& appDir) {
  if (auto text = ReadConfig(appDir)) {
    if (auto url = extractJSONValue(*text, "manifest_url"); !url.empty()) return url;
  }
  return std::string(DefaultManifestURL());
}

void writeLog(const fs::path& appDir, std::string_view level, std::string_view message) {
  // logs/ is reached from the installation without following a link: one planted there would
  // carry the log out of it. Failures make the log silent.
  auto root = base::Dir::Open(appDir);
  if (!root) return;
  auto dir = root->Beneath("logs", &base::SystemFileOps(), 0755);
  if (!dir) return;
  base::UniqueFd fd(::openat(dir->Fd(), "launcher.log",
                             O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return;
  // Messages carry error texts from outside (server replies, file names); a line end in them
  // must not start a line of its own.
  std::string line = base::Sprintf(
      "[%s] %s: %s\n", base::FormatLocal(base::SystemClock().Now(), "%Y-%m-%d %H:%M:%S"), level,
      base::EscapeControls(message));
  (void)base::WriteAll(fd.get(), line);
}

void showError(const fs::path& appDir, std::string_view message) {
  writeLog(appDir, "ERROR", message);
  std::fprintf(stderr, "Error: %.*s\n", static_cast<int>(message.size()), message.data());
}

bool WantsTray(std::span<const std::string_view> args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--tray" || args[i] == "-tray") return true;
  }
  return false;
}

updater::UpdateConfig LauncherUpdateConfig(const fs::path& appDir, std::string manifestURL,
                                           std::string machineID) {
  updater::UpdateConfig config;
  config.manifestURL = std::move(manifestURL);
  config.machineID = std::move(machineID);
  config.appPath = appDir;
  config.backupPath = appDir / "update" / "backup";
  config.pendingPath = appDir / "update" / "pending";
  config.versionFile = appDir / "version.json";
  config.checkTimeout = 30s;
  config.downloadTimeout = 600s;
  config.maxManifestAgeHours = 8760;
  config.executableDir = appDir;
  return config;
}

void RecoverAndUpdate(const fs::path& appDir, updater::Updater& up) {
  if (Recover(appDir, up)) RollbackAndUpdate(appDir, up);
}

namespace {

// Says which lock serves when it is not the file system's own.
void LogLockKind(const fs::path& appDir, const updater::FileLock& lock) {
  if (lock.LockFile().empty()) return;
  writeLog(appDir, "INFO",
           base::Sprintf("File locks are not available here (%s), using the lock file %s",
                         lock.WhyNoFileLocks(), lock.LockFile().string()));
}

}  // namespace

void UpdateUnderLock(const fs::path& appDir, updater::Updater& up,
                     std::chrono::milliseconds lockWait) {
  // Two launchers of one installation started together must not both back up, download and
  // install: the one that gets the lock updates, the other waits until it is done and starts
  // what the update or the rollback left, never a program half replaced or about to be rolled
  // back.
  // update/ is reached without following a link: with one planted there the lock (and every
  // record beside it) would be written outside the installation, and nothing is done instead.
  base::FileOps& ops = updater::OpsOf(up.config());
  auto folder = updater::OpenFolder(up.config(), appDir / "update", true);
  if (!folder) {
    writeLog(appDir, "ERROR", "Update lock failed: " + folder.error().Message());
    return;
  }
  constexpr std::string_view kLockName = "update.lock";
  auto lock = updater::FileLock::Wait(*folder, kLockName, std::chrono::milliseconds(0), ops);
  if (!lock) {
    writeLog(appDir, "ERROR", "Update lock failed: " + lock.error().Message());
    return;
  }
  if (*lock) {
    LogLockKind(appDir, **lock);
    RecoverAndUpdate(appDir, up);
    return;
  }
  writeLog(appDir, "INFO", "Update already running in another launcher, skipping update");
  auto waited = updater::FileLock::Wait(*folder, kLockName, lockWait, ops);
  if (!waited) {
    writeLog(appDir, "ERROR", "Update lock failed: " + waited.error().Message());
  } else if (*waited) {
    LogLockKind(appDir, **waited);
    // The other launcher may have been killed half-way, or before it rolled back a crash that
    // it had found: this one must not start the version that crashed.
    if (Recover(appDir, up)) RollBackAfterCrash(appDir, up);
  } else {
    writeLog(appDir, "ERROR",
             "Update in another launcher did not finish in time, starting the application");
  }
}

int Main(int argc, char** argv, BytesView publicKey, std::chrono::milliseconds lockWait) {
  std::vector<std::string_view> args(argv, argv + argc);
  const bool tray = WantsTray(args);

  auto exe = base::ExecutablePath();
  if (!exe) {
    showError(".", "Failed to get executable path: " + exe.error().Message());
    return 1;
  }
  const fs::path appDir = exe->parent_path();

  std::string machineID = "unknown";
  if (auto id = updater::GetMachineID()) machineID = std::move(*id);
  auto up = updater::NewUpdater(LauncherUpdateConfig(appDir, getManifestURL(appDir), machineID),
                                publicKey);

  UpdateUnderLock(appDir, *up, lockWait);
  return launchApp(appDir, *up, tray);
}

}  // namespace orvane::launcher
