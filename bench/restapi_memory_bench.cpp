// The memory the local signing service holds under many concurrent requests for a large
// document: 1, 20 and 50 requests at once for a 150 MiB PDF at PAdES bes (and 50 with a wrong
// PIN), each run against a fresh service in a child process of its own (all forked before
// any thread starts), so that its peak resident size (VmHWM) is its own. The documents' budget is
// the service's default (1 GiB, or a quarter of the machine's memory where that is less);
// requests past it wait for room, and those whose download time passes first are answered 503.
// Beside each peak: the budget, the peak less the idle service's, and the replies by status.
//
// The web-application stand-in streams the document from its file and counts and drops the
// uploads; it and the clients run in the parent. SoftHSM2 with an RSA-2048 key holds the
// signer.
//
// The goal, reported and never enforced (the exit status is 0 unless the service fails to
// start): every peak within the budget plus 64 MiB over the idle service.
//
//   build/bench/restapi_memory_bench [document MiB]   (default: 150)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/large_pdf.h"
#include "bench/service_bench_env.h"
#include "internal/base/httputil.h"
#include "internal/httpclient/client.h"
#include "internal/restapi/budget.h"
#include "internal/restapi/server.h"
#include "testing/pki.h"
#include "testing/softhsm.h"
#include "testing/temp_dir.h"
#include "testing/webapp.h"

namespace {

using namespace orvane;
namespace pki = orvane::testing::pki;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPin = "1234";

// The child: the service on a free loopback port, the port written to fd, then serving until
// killed.
[[noreturn]] void Serve(const fs::path& drivers, int fd) {
  restapi::ServiceEnv env;
  env.tokens.driversDir = drivers;
  orvane::bench::ServeAndReportPort(env, fd);
}

long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == field) {
      long kib = 0;
      in >> kib;
      return kib;
    }
  }
  return -1;
}

struct Service {
  pid_t pid = -1;
  int port = 0;
  ~Service() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

bool StartService(const fs::path& drivers, Service& s) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  std::fflush(stdout);
  s.pid = fork();
  if (s.pid == 0) {
    close(fds[0]);
    Serve(drivers, fds[1]);
  }
  close(fds[1]);
  char portText[16] = {};
  ssize_t got = read(fds[0], portText, sizeof portText - 1);
  close(fds[0]);
  s.port = got > 0 ? std::atoi(portText) : 0;
  return s.port > 0;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t documentMiB = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 150;
  orvane::bench::ServiceBenchEnv env;
  if (!env.SetUp("restapi_memory_bench", kPin)) return 1;
  const orvane::testing::TempDir& work = env.work;
  const fs::path doc = work / "doc.pdf";
  if (!orvane::bench::WriteLargePdf(doc, documentMiB << 20)) {
    std::printf("cannot write %s\n", doc.c_str());
    return 1;
  }
  struct Row {
    int requests;
    bool rightPin;
  };
  const Row rows[] = {{1, true}, {20, true}, {50, true}, {50, false}};
  // One service per row, each forked while this process has no other thread.
  std::vector<Service> services(std::size(rows));
  for (Service& s : services) {
    if (!StartService(work / "drivers", s)) {
      std::printf("the service did not start\n");
      return 1;
    }
  }
  orvane::testing::WebApp app;
  app.SetKeepUploadBodies(false);
  app.ServeFile("/doc.pdf", doc);

  const uint64_t budget = restapi::DefaultDocumentBudget(
      restapi::PhysicalMemory(), restapi::TransferLimits{}.maxDocumentBytes);
  std::printf(
      "restapi_memory_bench: %zu MiB PDF at PAdES bes, %u cores, %llu MiB of memory, documents' "
      "budget %llu MiB (one document holds %llu MiB of it)\n",
      documentMiB, std::thread::hardware_concurrency(),
      static_cast<unsigned long long>(restapi::PhysicalMemory() >> 20),
      static_cast<unsigned long long>(budget >> 20),
      static_cast<unsigned long long>(restapi::DocumentHoldBytes(documentMiB << 20) >> 20));
  std::printf("%-22s %10s %12s %12s %8s  %s\n", "requests", "wall s", "peak MiB", "over idle",
              "goal", "replies");
  for (size_t r = 0; r < std::size(rows); ++r) {
    const Row& row = rows[r];
    Service& s = services[r];
    const std::string service = "http://127.0.0.1:" + std::to_string(s.port);
    const long idleKiB = StatusKiB(s.pid, "VmHWM:");
    const auto start = Clock::now();
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < row.requests; ++i) {
      calls.push_back(std::async(std::launch::async, [&, i] {
        httpclient::ClientOptions o;
        o.timeout = std::chrono::minutes(10);
        auto r = httpclient::Client(o).Get(
            service + "/ravix/signer/SignDocumentPADES?documentPath=" +
            base::QueryEscape(app.URL("/doc.pdf")) + "&pin=" + (row.rightPin ? kPin : "0000") +
            "&Posturl=" + base::QueryEscape(app.URL("/up/" + std::to_string(i))));
        return r ? std::to_string(r->status) : std::string("error");
      }));
    }
    std::map<std::string, int> replies;
    for (auto& c : calls) ++replies[c.get()];
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const long peakKiB = StatusKiB(s.pid, "VmHWM:");
    const double peakMiB = static_cast<double>(peakKiB) / 1024;
    const double overIdle = static_cast<double>(peakKiB - idleKiB) / 1024;
    std::string text;
    for (const auto& [status, n] : replies) text += std::to_string(n) + "x " + status + " ";
    std::printf("%3d, %-17s %10.1f %12.0f %12.0f %8s  %s\n", row.requests,
                row.rightPin ? "right PIN" : "wrong PIN", wall, peakMiB, overIdle,
                overIdle <= static_cast<double>((budget >> 20) + 64) ? "met" : "NOT met",
                text.c_str());
  }
  std::printf("uploads received: %zu\n", app.UploadCount());
  return 0;
}
