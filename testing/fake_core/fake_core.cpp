// A stand-in for the main program Orvane.Core, for the launcher's end-to-end tests.
//
// At each start it appends one JSON line to fake_core_record.jsonl beside its own executable:
//   {"args":[...],"cwd":"...","stdin_devnull":true,"stdin_empty":true,"pid":N,"exe":"...",
//    "size":N,"version_json":"...","crash_version":"..."}
// (args without the program name; stdin_empty: standard input gave end-of-file at once; size:
// the bytes of the executable that runs, which tell builds with a marker appended apart;
// version_json and crash_version: the "version" member of version.json and of
// update/crash_info.json beside it as the program found them at its start, null when the file
// is missing, is no JSON object or has no such text member).
// Then it follows fake_core_behaviour beside it, blank-separated commands run in order:
//   "exit N"             end with status N
//   "exit-if-size S N"   end with status N when the executable that runs has S bytes
//   "sleep S"            sleep S seconds (fraction allowed)
//   "signal"             end by SIGKILL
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

// The "version" text of the JSON object in the file, or null.
nlohmann::json VersionIn(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return nullptr;
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object() || !parsed.contains("version") || !parsed["version"].is_string()) {
    return nullptr;
  }
  return parsed["version"];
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
  const auto size = static_cast<uint64_t>(fs::file_size("/proc/self/exe", ec));
  record["size"] = size;
  record["version_json"] = VersionIn(dir / "version.json");
  record["crash_version"] = VersionIn(dir / "update" / "crash_info.json");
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
    if (command == "exit-if-size") {
      uint64_t bytes = 0;
      int code = 0;
      behaviour >> bytes >> code;
      if (bytes == size) return code;
      continue;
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
