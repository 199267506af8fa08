// Runs a command and reports its wall time, the peak of its anonymous memory (RssAnon of
// /proc/<pid>/status, sampled every 5 ms): the memory a process holds of its own, apart from the
// page cache that the files it reads and writes occupy (the kernel's, and counted in RSS by
// GNU time), and its peak resident set as the kernel keeps it (ru_maxrss of wait4(2), what GNU
// time reports: the anonymous pages and the pages of files it maps, its libraries among them).
//
//   peak_anon <report file> <command> [arguments...]
//
// The report is one line, "seconds=<wall> peak_anon_kib=<peak> peak_rss_kib=<peak> status=<exit
// status>"; the command's own output goes where this program's goes. Exits with the command's
// status.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

// RssAnon in KiB; -1 when the process has no such line any more (it has ended).
long RssAnon(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return -1;
  char line[256];
  long value = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "RssAnon:", 8) == 0) {
      value = std::strtol(line + 8, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <report file> <command> [arguments...]\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (int rc = posix_spawnp(&pid, argv[2], nullptr, nullptr, argv + 2, environ); rc != 0) {
    std::fprintf(stderr, "peak_anon: cannot run %s: %s\n", argv[2], std::strerror(rc));
    return 127;
  }
  long peak = 0;
  int status = 0;
  rusage usage{};
  for (;;) {
    peak = std::max(peak, RssAnon(pid));
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0) {
      std::perror("peak_anon: wait4");
      return 1;
    }
    const timespec pause{0, 5'000'000};
    nanosleep(&pause, nullptr);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  FILE* report = std::fopen(argv[1], "w");
  if (report == nullptr) {
    std::perror("peak_anon: report file");
    return 1;
  }
  std::fprintf(report, "seconds=%.3f peak_anon_kib=%ld peak_rss_kib=%ld status=%d\n", seconds, peak,
               usage.ru_maxrss, code);
  std::fclose(report);
  return code;
}
