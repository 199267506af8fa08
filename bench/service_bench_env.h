#pragma once
// What the local signing service's benchmarks share: a scratch folder that holds the service's
// config.json and logs (XDG_CONFIG_HOME and XDG_DATA_HOME point into it) and its drivers
// folder, in which a SoftHSM2 module serves a token with an RSA-2048 signer of a test CA; the
// service in a child process of its own, so that its peak resident size is its own.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "internal/restapi/server.h"
#include "testing/pki.h"
#include "testing/softhsm.h"
#include "testing/temp_dir.h"

namespace orvane::bench {

struct ServiceBenchEnv {
  testing::TempDir work;
  testing::ScopedEnv home;
  testing::SoftHsm hsm;

  // Makes the token (label "bench") and links its module into work/drivers; false, with the
  // reason printed under the benchmark's name, when SoftHSM2 is missing or a step fails.
  bool SetUp(const char* benchName, const char* pin) {
    if (!testing::SoftHsm::Available()) {
      std::printf("%s: SoftHSM2 is not installed\n", benchName);
      return false;
    }
    home.Set("XDG_CONFIG_HOME", (work / "config").string());
    home.Set("XDG_DATA_HOME", (work / "data").string());
    namespace pki = testing::pki;
    auto ca = pki::MakeRootCA("Bench CA");
    auto signer = pki::Issue(ca, pki::SignerProfile("Bench Signer", pki::NationalId(5)),
                             pki::KeyKind::kRsa2048);
    if (auto made = hsm.CreateTokenWith("bench", pin, signer); !made) {
      std::printf("%s: token: %s\n", benchName, made.error().Message().c_str());
      return false;
    }
    std::filesystem::create_directories(work / "drivers");
    hsm.LinkModule(work / "drivers", "softhsm2.so");
    return true;
  }
};

// The child of a benchmark: the service on a free loopback port, the port written to fd as a
// line ("0" when it did not start), then serving until the process is killed.
[[noreturn]] inline void ServeAndReportPort(const restapi::ServiceEnv& env, int fd) {
  auto ready = std::make_shared<restapi::ReadyChannel>(1);
  restapi::Server server(0, ready, env);
  std::thread serving([&] { (void)server.Start(); });
  auto bound = ready->Receive(std::chrono::seconds(30));
  std::string line = (bound && *bound ? std::to_string(server.BoundPort()) : "0") + "\n";
  (void)!write(fd, line.data(), line.size());
  close(fd);
  serving.join();
  _exit(0);
}

// The peak resident size (VmHWM) of process pid (0: this one) in KiB; -1 when it cannot be
// read.
inline long PeakResidentKiB(pid_t pid) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status")
                            : "/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmHWM:") {
      long kib = 0;
      in >> kib;
      return kib;
    }
  }
  return -1;
}

// A service started by StartService: its process, killed and reaped when this goes, and its
// port.
struct ServiceChild {
  pid_t pid = -1;
  int port = 0;
  ~ServiceChild() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Forks the child that serves env (ServeAndReportPort) once inChild, when given, has set up the
// child's side (its environment, where its output goes); the port it reports in s. False when
// the service did not start. Fork while this process has no other thread.
inline bool StartService(const restapi::ServiceEnv& env, ServiceChild& s,
                         const std::function<void()>& inChild = {}) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  std::fflush(stdout);
  s.pid = fork();
  if (s.pid == 0) {
    close(fds[0]);
    if (inChild) inChild();
    ServeAndReportPort(env, fds[1]);
  }
  close(fds[1]);
  char portText[16] = {};
  const ssize_t got = read(fds[0], portText, sizeof portText - 1);
  close(fds[0]);
  s.port = got > 0 ? std::atoi(portText) : 0;
  return s.port > 0;
}

}  // namespace orvane::bench
