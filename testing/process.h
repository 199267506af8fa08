#pragma once
// Programs started by tests: no shell, standard descriptors to files (or descriptors of ours),
// a working folder and environment variables of their own.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace orvane::testing {

struct SpawnOptions {
  // With a slash, that file; otherwise looked up on PATH. It is also the program's argv[0].
  std::filesystem::path binary;
  std::vector<std::string> args;  // after argv[0]
  std::filesystem::path workDir;  // empty: the test's own
  // The standard descriptors' files, outputs created or truncated (mode 0644); an empty path
  // leaves the test's own descriptor to the program.
  std::filesystem::path stdinPath = "/dev/null";
  std::filesystem::path stdoutPath = "/dev/null";
  std::filesystem::path stderrPath = "/dev/null";
  bool stderrToStdout = false;  // standard error goes where standard output goes
  // Descriptors of ours the program gets as the given numbers (child's number -> ours); these
  // win over the paths above.
  std::map<int, int> descriptors;
  // Over the test's own environment: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound and released), for a program the
// test starts to listen on.
uint16_t FreeLoopbackPort();

// Starts the program; the process identifier.
Result<pid_t> Spawn(const SpawnOptions& options);

// A program run to its end: whether it started, its status (see ExitStatus) and its standard
// output and error together (or why it did not start).
struct ProgramOutput {
  bool started = false;
  int status = -1;
  std::string output;
};
// Runs a program (argv[0], looked up on PATH) to its end, no shell, in workDir (empty: the
// test's own).
ProgramOutput RunForOutput(const std::vector<std::string>& argv,
                           const std::filesystem::path& workDir = {});
// The same, for a program expected to succeed: its output; one that does not start or exits
// other than 0 is an error holding the output ("<program> failed: <output>").
Result<std::string> RunProgram(const std::vector<std::string>& argv);

// The exit code in a waitpid status, or -signal when a signal ended the process.
int ExitStatus(int waitStatus);

// A started program, killed (SIGKILL) and reaped when the object goes while it still runs.
class Process {
 public:
  Process() = default;
  // Starts it; Started() tells whether that worked, StartError() why not.
  explicit Process(SpawnOptions options);
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  bool Started() const { return pid_ > 0; }
  const std::string& StartError() const { return startError_; }
  pid_t Pid() const { return pid_; }
  const SpawnOptions& Options() const { return options_; }
  // What the program wrote to its stdoutPath and stderrPath so far.
  std::string Stdout() const;
  std::string Stderr() const;

  // The status (see ExitStatus) once reaped; -1 for a program that did not start.
  std::optional<int> Status() const { return status_; }
  // Reaps the process when it has ended, without waiting: whether it has.
  bool Ended();
  // Waits up to limit: the status, or nullopt when it still runs then (it is left running).
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // Waits for the end however long it takes.
  int Wait();
  // Sends signal unless the process was reaped.
  void Signal(int signal);
  // Sends signal and waits for the end: the status.
  int Kill(int signal);
  // SIGTERM, and SIGKILL when that has not ended the process within grace (helpers such as
  // openbox now and then outlive a SIGTERM): the status.
  int Terminate(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  void Reaped(int waitStatus);

  SpawnOptions options_;
  std::string startError_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace orvane::testing
