/*
 * Starts test programs with posix_spawnp and tracks them. Spawn turns SpawnOptions into an
 * environment, an argv and file actions, and Process owns the resulting pid until it is reaped.
 * Ended, Wait and Kill record the outcome in status_; once it is set, no further signal or waitpid
 * is issued. RunForOutput and RunProgram wrap a Process whose output goes to a temporary file.
 */
#include "testing/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include "testing/temp_dir.h"

extern char** environ;

namespace orvane::testing {

// Binding port 0 lets the kernel pick a free port, which getsockname reads back. The socket closes
// at once, so another process may take the port before the test's program binds it. 0 means
// failure.
uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

Result<pid_t> Spawn(const SpawnOptions& options) {
  std::vector<std::string> envText;
  // Inherited variables named in options.env are dropped first, then those with a value are
  // appended; so {"HOME": nullopt} leaves HOME unset, and a value replaces the inherited one.
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (!options.env.contains(std::string(kv.substr(0, kv.find('='))))) envText.emplace_back(kv);
  }
  for (const auto& [name, value] : options.env) {
    if (value) envText.push_back(name + "=" + *value);
  }
  // envp and argv point into envText and argText, which are not changed afterwards, so the
  // pointers stay valid through posix_spawnp.
  std::vector<char*> envp;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argText = {options.binary.string()};
  argText.insert(argText.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : argText) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::pair<int, const std::filesystem::path*> files[] = {
      {0, &options.stdinPath}, {1, &options.stdoutPath}, {2, &options.stderrPath}};
  for (const auto& [fd, path] : files) {
    // A standard descriptor is not opened from its path when the path is empty, when descriptors
    // maps that number, or, for stderr, when it follows stdout.
    if (path->empty() || options.descriptors.contains(fd) || (fd == 2 && options.stderrToStdout)) {
      continue;
    }
    int flags = fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
    posix_spawn_file_actions_addopen(&actions, fd, path->c_str(), flags, 0644);
  }
  for (const auto& [childFd, ourFd] : options.descriptors) {
    posix_spawn_file_actions_adddup2(&actions, ourFd, childFd);
  }
  // Added after the open or dup2 of descriptor 1, so standard error follows whatever stdout
  // became.
  if (options.stderrToStdout) posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (!options.workDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
  }
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail("cannot start " + argText[0] + ": " + std::strerror(rc));
  return pid;
}

int ExitStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  // A signal death becomes negative, e.g. SIGKILL gives -9; any other state gives -1.
  if (WIFSIGNALED(waitStatus)) return -WTERMSIG(waitStatus);
  return -1;
}

Process::Process(SpawnOptions options) : options_(std::move(options)) {
  auto pid = Spawn(options_);
  if (pid) {
    pid_ = *pid;
  } else {
    // pid_ stays -1, so Started() is false, and status -1 lets both Waits return at once.
    startError_ = pid.error().Message();
    status_ = -1;
  }
}

Process::Process(Process&& other) noexcept
    : options_(std::move(other.options_)),
      startError_(std::move(other.startError_)),
      pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // A child this object still runs is killed and reaped before being replaced, as the destructor
    // would do.
    if (Started() && !status_) Kill(SIGKILL);
    options_ = std::move(other.options_);
    startError_ = std::move(other.startError_);
    // The moved-from object is left with pid -1 and no status, so its destructor kills nothing.
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Process::~Process() {
  if (Started() && !status_) Kill(SIGKILL);
}

std::string Process::Stdout() const { return ReadTestFile(options_.stdoutPath); }
std::string Process::Stderr() const { return ReadTestFile(options_.stderrPath); }

void Process::Reaped(int waitStatus) { status_ = ExitStatus(waitStatus); }

bool Process::Ended() {
  if (status_ || !Started()) return true;
  int st = 0;
  // WNOHANG returns 0 while the child runs, leaving status_ empty; after EINTR the next call tries
  // again.
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    Reaped(st);
  } else if (r < 0 && errno != EINTR) {
    status_ = -1;  // not our child any more: nothing left to wait for
  }
  return status_.has_value();
}

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (!Started()) return status_.value_or(-1);
  while (!Ended()) {
    // The deadline is checked after Ended, so an ended process yields its status even with a zero
    // limit; otherwise it polls every 10 ms.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

int Process::Wait() {
  if (!Started()) return status_.value_or(-1);
  while (!status_) {
    int st = 0;
    // Blocking waitpid; EINTR loops, and any other failure records -1, which ends the loop.
    pid_t r = ::waitpid(pid_, &st, 0);
    if (r == pid_) {
      Reaped(st);
    } else if (r < 0 && errno != EINTR) {
      status_ = -1;
    }
  }
  return *status_;
}

void Process::Signal(int signal) {
  if (Started() && !status_) ::kill(pid_, signal);
}

int Process::Kill(int signal) {
  Signal(signal);
  return Wait();
}

int Process::Terminate(std::chrono::milliseconds grace) {
  Signal(SIGTERM);
  if (auto status = Wait(grace)) return *status;
  return Kill(SIGKILL);
}

ProgramOutput RunForOutput(const std::vector<std::string>& argv,
                           const std::filesystem::path& workDir) {
  // The output file lives in a TempDir removed when this function returns, so Stdout is read
  // before that.
  TempDir out;
  Process program({.binary = argv[0],
                   .args = {argv.begin() + 1, argv.end()},
                   .workDir = workDir,
                   .stdoutPath = out / "output",
                   .stderrToStdout = true});
  if (!program.Started()) {
    return {.output = "cannot start " + argv[0] + ": " + program.StartError()};
  }
  const int status = program.Wait();
  return {.started = true, .status = status, .output = program.Stdout()};
}

Result<std::string> RunProgram(const std::vector<std::string>& argv) {
  ProgramOutput run = RunForOutput(argv);
  if (!run.started) return Fail("cannot start " + argv[0]);
  if (run.status != 0) return Fail(argv[0] + " failed: " + run.output);
  return std::move(run.output);
}

}  // namespace orvane::testing
