// A stand-in for the main program Orvane.Core, for the launcher's end-to-end tests.
//
// At each start it appends one JSON line to fake_core_record.jsonl beside its own executable:
//   {"args":[...],"cwd":"...","stdin_devnull":true,"stdin_empty":true,"pid":N,"exe":"...",
//    "size":N}
// (args without the program name; stdin_empty: standard input gave end-of-file at once; size:
// the bytes of the executable that runs, which tell builds with a marker appended apart).
// Then it follows fake_core_behaviour beside it, blank-separated commands run in order:
//   "exit N"     end with status N
//   "sleep S"    sleep S seconds (fraction allowed)
//   "signal"     end by SIGKILL
// Without the file, or at the end of the commands, it exits with status 0.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

bool StdinIsDevNull() {
  struct stat in {
  }, null{};
  if (::fstat(STDIN_FILENO, &in) != 0 || ::stat("/dev/null", &null) != 0) return false;
  return S_ISCHR(in.st_mode) && in.st_rdev == null.st_rdev;
}

// End-of-file without waiting: /dev/null and an empty closed pipe give it at once; a terminal
// or an open pipe does not and is not read.
bool StdinEmpty() {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::read(STDIN_FILENO, &c, 1) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return 120;
  const fs::path dir = self.parent_path();

  nlohmann::json record;
  record["args"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) record["args"].push_back(argv[i]);
  record["cwd"] = fs::current_path(ec).string();
  record["stdin_devnull"] = StdinIsDevNull();
  record["stdin_empty"] = StdinEmpty();
  record["pid"] = static_cast<long>(::getpid());
  record["exe"] = self.string();
  record["size"] = static_cast<uint64_t>(fs::file_size("/proc/self/exe", ec));
  std::string line = record.dump() + "\n";
  int fd = ::open((dir / "fake_core_record.jsonl").c_str(),
                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 121;
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 122;
  ::close(fd);

  std::ifstream behaviour(dir / "fake_core_behaviour");
  std::string command;
  while (behaviour >> command) {
    if (command == "exit") {
      int code = 0;
      behaviour >> code;
      return code;
    }
    if (command == "sleep") {
      double seconds = 0;
      behaviour >> seconds;
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    } else if (command == "signal") {
      ::kill(::getpid(), SIGKILL);
    }
  }
  return 0;
}
