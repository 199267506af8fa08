// The local signing service end to end on loopback: a 64 MiB document at bes-detached, from
// the page's request through the download, the token's signature and the upload, against the
// command-line signer (Orvane.Core) over the same file in the same run; and 20 concurrent
// small signatures (requests per second and the 99th percentile of their latencies).
//
// The service runs in a child process of its own (forked before any thread starts), so its
// peak resident size (VmHWM) is its own; the web-application stand-in (the document streamed
// from its file, upload bodies counted and dropped) and the clients run in the parent. The
// command-line signer's peak is its ru_maxrss. The command-line signer offers bes (enveloping,
// so it also writes the 64 MiB back out); the service's bes-detached uploads the signature
// alone. SoftHSM2 with an RSA-2048 key holds the signer in both.
//
// Goals, reported and never enforced (the exit status is 0 unless a run fails): the service
// within 1.5x of the command-line signer, its peak at most 3x the document plus 32 MiB.
//
//   build/bench/restapi_sign_bench [path to Orvane.Core]   (default: build/Orvane.Core)
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench/service_bench_env.h"
#include "internal/base/encoding.h"
#include "internal/base/httputil.h"
#include "internal/httpclient/client.h"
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
constexpr std::string_view kKey = "0123456789abcdef";
constexpr size_t kDocumentSize = 64u << 20;
constexpr int kRounds = 3;  // the best of these counts
constexpr int kConcurrent = 20;
constexpr int kConcurrentRounds = 5;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// AES-128-ECB with PKCS#7 padding, Base64: one piece of the timestamp settings push.
std::string Encrypt(std::string_view plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plain.size() + 32, '\0');
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr,
                     reinterpret_cast<const unsigned char*>(kKey.data()), nullptr);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return base::Base64Encode(AsBytes(out));
}

struct Timed {
  double seconds = 0;
  int status = 0;
  std::string body;
};

Timed Call(const std::string& url) {
  httpclient::ClientOptions o;
  o.timeout = std::chrono::minutes(5);
  const auto start = Clock::now();
  auto r = httpclient::Client(o).Get(url);
  Timed t;
  t.seconds = Seconds(Clock::now() - start);
  if (r) {
    t.status = r->status;
    t.body = r->body;
  } else {
    t.body = r.error().Message();
  }
  return t;
}

// Orvane.Core's smart-card signer over the file: wall time and ru_maxrss.
bool RunCore(const fs::path& core, const fs::path& file, double& seconds, long& peakKiB) {
  std::fflush(stdout);
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    // No driver argument: the automatic search over the drivers folder beside the program, as
    // the service's.
    execl(core.c_str(), core.c_str(), kPin, file.c_str(), "none", "p7s", "bes",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return false;
  seconds = Seconds(Clock::now() - start);
  peakKiB = usage.ru_maxrss;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path core = fs::absolute(argc > 1 ? argv[1] : "build/Orvane.Core");
  orvane::bench::ServiceBenchEnv env;
  if (!env.SetUp("restapi_sign_bench", kPin)) return 1;
  const orvane::testing::TempDir& work = env.work;
  orvane::testing::SoftHsm& hsm = env.hsm;
  // The command-line signer's drivers folder beside its copy.
  fs::create_directories(work / "bin" / "drivers");
  hsm.LinkModule(work / "bin" / "drivers", "softhsm2.so");
  const fs::path coreCopy = work / "bin" / "Orvane.Core";
  const bool haveCore = fs::exists(core);
  if (haveCore) fs::copy_file(core, coreCopy);
  const fs::path doc = work / "doc.bin";
  {
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::ofstream out(doc, std::ios::binary);
    std::vector<char> buf(1 << 20);
    for (size_t done = 0; done < kDocumentSize; done += buf.size()) {
      random.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
  }

  restapi::ServiceEnv serviceEnv;
  serviceEnv.tokens.driversDir = work / "drivers";
  serviceEnv.settingsKey = kKey;
  orvane::bench::ServiceChild child;
  if (!orvane::bench::StartService(serviceEnv, child)) {
    std::printf("the service did not start\n");
    return 1;
  }
  const std::string service = "http://127.0.0.1:" + std::to_string(child.port);

  orvane::testing::WebApp app;
  app.SetKeepUploadBodies(false);
  app.ServeFile("/doc.bin", doc);
  app.Serve("/small.txt", "a small document to sign");
  auto push =
      Call(service + "/ravix/signer/InitiliazeCert?timestamp=" +
           base::QueryEscape(Encrypt("") + "timestamp" + Encrypt("") + "timestamp" + Encrypt("")));
  if (push.body != "true") {
    std::printf("push: %d %s\n", push.status, push.body.c_str());
    return 1;
  }
  auto sign = [&](const std::string& path, const std::string& postTail) {
    return Call(service +
                "/ravix/signer/SignDocument?documentPath=" + base::QueryEscape(app.URL(path)) +
                "&pin=" + kPin + "&Posturl=" + base::QueryEscape(app.URL("/up/" + postTail)));
  };
  auto warm = sign("/small.txt", "warm");
  if (warm.body != "true") {
    std::printf("warm-up: %d %s\n", warm.status, warm.body.c_str());
    return 1;
  }
  const long idleKiB = orvane::bench::PeakResidentKiB(child.pid);

  std::printf(
      "restapi_sign_bench: %zu MiB at bes-detached through the service on loopback, "
      "%u cores\n",
      kDocumentSize >> 20, std::thread::hardware_concurrency());
  double best = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    auto t = sign("/doc.bin", "big" + std::to_string(i));
    if (t.body != "true") {
      std::printf("64 MiB: %d %s\n", t.status, t.body.c_str());
      return 1;
    }
    best = std::min(best, t.seconds);
  }
  const long bigKiB = orvane::bench::PeakResidentKiB(child.pid);
  std::printf(
      "  service, bes-detached          best of %d %7.3f s   peak RSS %7ld KiB (idle %ld)\n",
      kRounds, best, bigKiB, idleKiB);
  const double goalKiB = 3.0 * static_cast<double>(kDocumentSize >> 10) + 32 * 1024;
  std::printf("  peak goal: <= 3x document + 32 MiB = %.0f KiB: %s\n", goalKiB,
              bigKiB <= goalKiB ? "met" : "NOT met");
  if (haveCore) {
    double coreBest = 1e9;
    long corePeak = 0;
    for (int i = 0; i < kRounds; ++i) {
      double s = 0;
      long peak = 0;
      fs::remove(work / "doc.bin.p7s");
      if (!RunCore(coreCopy, doc, s, peak)) {
        std::printf("Orvane.Core failed\n");
        return 1;
      }
      coreBest = std::min(coreBest, s);
      corePeak = std::max(corePeak, peak);
    }
    std::printf("  Orvane.Core, bes (enveloping)  best of %d %7.3f s   peak RSS %7ld KiB\n",
                kRounds, coreBest, corePeak);
    std::printf("  service / command line: %.2fx (goal <= 1.5x)\n", best / coreBest);
  } else {
    std::printf("  (no %s: the command-line comparison is left out)\n", core.c_str());
  }

  // Small signatures, kConcurrent at once, kConcurrentRounds times.
  std::vector<double> latencies;
  const auto start = Clock::now();
  for (int round = 0; round < kConcurrentRounds; ++round) {
    std::vector<std::future<Timed>> calls;
    for (int i = 0; i < kConcurrent; ++i) {
      calls.push_back(std::async(std::launch::async, [&, i, round] {
        return sign("/small.txt", std::to_string(round) + "-" + std::to_string(i));
      }));
    }
    for (auto& c : calls) {
      Timed t = c.get();
      if (t.body != "true") {
        std::printf("small: %d %s\n", t.status, t.body.c_str());
        return 1;
      }
      latencies.push_back(t.seconds);
    }
  }
  const double wall = Seconds(Clock::now() - start);
  std::sort(latencies.begin(), latencies.end());
  const double p50 = latencies[latencies.size() / 2];
  const double p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  std::printf(
      "  %d concurrent small signatures x %d rounds: %.1f requests/s, p50 %.1f ms, "
      "p99 %.1f ms\n",
      kConcurrent, kConcurrentRounds, static_cast<double>(latencies.size()) / wall, p50 * 1000,
      p99 * 1000);
  std::printf("  uploads received: %zu\n", app.UploadCount());
  return 0;
}
