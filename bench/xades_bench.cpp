// The cost of a XAdES signature of a 64 MiB input with a SoftHSM2 RSA-2048 key, against what
// any enveloping XML signature of the same bytes must at least do: encode them as one line of
// base64 and digest them once. Both floors are measured in the same run, over the same file,
// as the programs `base64 -w0` (one line, as the data object holds it) and `sha256sum`.
//
// Each run is a child process of its own, so its peak resident size (ru_maxrss of wait4) is
// its own: the tools read the file themselves; the signer's child reads the file into memory,
// opens the token session and signs, at bes and at t (the loopback TSA in the parent).
//
// Unlike the two tools, whose output goes through a small buffer, an in-memory signer writes
// a document of 4/3 the input into memory never touched before; the kernel provides (and zeroes)
// every page of it on first touch. That cost is measured on its own as well (a child filling a
// buffer of the document's size), since on some virtual machines it outweighs the encoding.
//
// Goals, reported and never enforced (the exit status is 0 unless a run fails): the signature
// within 2x of base64 and sha256sum together, and its peak at most 3x the input plus 32 MiB.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/progress.h"
#include "internal/xades/xades.h"
#include "testing/pkcs11_slots.h"
#include "testing/pki.h"
#include "testing/softhsm.h"
#include "testing/temp_dir.h"
#include "testing/tsa_server.h"

namespace {

using namespace orvane;
namespace pki = orvane::testing::pki;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPin = "1234";
constexpr const char* kLabel = "bench";
constexpr size_t kInputSize = 64u << 20;
constexpr int kRounds = 3;  // the best of these counts

struct Run {
  double seconds = 0;
  long peakKiB = 0;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Waits for the child: its wall time from start, its peak resident size.
bool Reap(pid_t pid, Clock::time_point start, Run& run) {
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  run.seconds = Seconds(Clock::now() - start);
  run.peakKiB = usage.ru_maxrss;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A tool over the file, its output thrown away.
bool RunTool(const std::vector<std::string>& argv, Run& run) {
  std::fflush(stdout);
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid > 0 && Reap(pid, start, run);
}

// Runs work in a child of its own: work returns 0 with the seconds it measured set, or an exit
// status. The seconds come back through a pipe; run gets the child's wall time and peak.
template <class F>
bool InChild(F&& work, Run& run, double& seconds) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  std::fflush(stdout);
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    double measured = 0;
    int status = work(measured);
    if (status == 0 && write(fds[1], &measured, sizeof measured) != sizeof measured) status = 4;
    _exit(status);
  }
  close(fds[1]);
  const ssize_t got = read(fds[0], &seconds, sizeof seconds);
  close(fds[0]);
  return Reap(pid, start, run) && got == static_cast<ssize_t>(sizeof seconds);
}

// Read the file, open the session, sign: the signature's own time; the peak is the whole
// child's.
int Sign(const fs::path& file, const std::string& tsa, double& seconds) {
  Bytes input(fs::file_size(file));
  std::ifstream(file, std::ios::binary)
      .read(reinterpret_cast<char*>(input.data()), static_cast<std::streamsize>(input.size()));
  auto token =
      orvane::testing::OpenTokenSession(orvane::testing::SoftHsm::kModulePath, kLabel, kPin);
  if (!token) return 2;
  xades::Options options;
  options.progress = base::DiscardProgress();
  options.timestamp.progress = base::DiscardProgress();
  const auto start = Clock::now();
  auto document = xades::CreateXAdESSignature(*token, input, tsa, "", "", options);
  seconds = Seconds(Clock::now() - start);
  if (!document) {
    std::fprintf(stderr, "CreateXAdESSignature: %s\n", document.error().Message().c_str());
    return 3;
  }
  return 0;
}

// The first touch of a buffer of size bytes.
int Touch(size_t size, double& seconds) {
  const auto start = Clock::now();
  Bytes buffer(size, 0x41);
  seconds = Seconds(Clock::now() - start);
  return buffer[size / 2] == 0x41 ? 0 : 4;
}

template <class F>
Run Best(F&& once) {
  Run best{1e9, 0};
  for (int i = 0; i < kRounds; ++i) {
    Run r;
    if (!once(r)) return Run{-1, 0};
    best.seconds = std::min(best.seconds, r.seconds);
    best.peakKiB = std::max(best.peakKiB, r.peakKiB);
  }
  return best;
}

double MiB(double kib) { return kib / 1024; }

}  // namespace

int main() {
  if (!orvane::testing::SoftHsm::Available()) {
    std::puts("xades_bench: SoftHSM2 is not installed, skipped");
    return 0;
  }
  orvane::testing::TempDir dir;
  orvane::testing::SoftHsm hsm;
  orvane::testing::TsaServer tsa;
  const pki::Identity ca = pki::MakeRootCA("Orvane Bench Root CA");
  const pki::Identity signer = pki::Issue(
      ca, pki::SignerProfile("Bench Signer", pki::NationalId(7)), pki::KeyKind::kRsa2048);
  if (auto made = hsm.CreateTokenWith(kLabel, kPin, signer); !made) {
    std::fprintf(stderr, "xades_bench: %s\n", made.error().Message().c_str());
    return 1;
  }
  const fs::path file = dir / "input.bin";
  {
    // Incompressible bytes, as a real document's would mostly be.
    Bytes data(kInputSize);
    uint64_t x = 0x9E3779B97F4A7C15u;
    for (size_t i = 0; i < data.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(data.data() + i, &x, std::min<size_t>(8, data.size() - i));
    }
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
  }

  const Run b64 = Best([&](Run& r) { return RunTool({"base64", "-w0", file.string()}, r); });
  const Run sha = Best([&](Run& r) { return RunTool({"sha256sum", file.string()}, r); });
  if (b64.seconds < 0 || sha.seconds < 0) {
    std::puts("xades_bench: base64 or sha256sum failed");
    return 1;
  }
  const double floor = b64.seconds + sha.seconds;
  double touch = 1e9;
  const Run touched = Best([&](Run& r) {
    double s = 0;
    if (!InChild([](double& t) { return Touch(base::Base64Length(kInputSize), t); }, r, s)) {
      return false;
    }
    touch = std::min(touch, s);
    return true;
  });
  std::printf("XAdES of a 64 MiB input, SoftHSM2 RSA-2048; best of %d runs, one process each\n",
              kRounds);
  std::printf("base64 -w0  %.3f s  peak %6.1f MiB\n", b64.seconds, MiB(b64.peakKiB));
  std::printf("sha256sum   %.3f s  peak %6.1f MiB\n", sha.seconds, MiB(sha.peakKiB));
  std::printf("together    %.3f s\n", floor);
  if (touched.seconds >= 0) {
    std::printf("first touch of %.1f MiB of fresh memory (the document's size): %.3f s\n",
                static_cast<double>(base::Base64Length(kInputSize)) / (1 << 20), touch);
  }
  std::puts("");
  std::puts(
      "level  sign s  process s  sign/(b64+sha)  peak MiB  budget MiB  time<=2x  peak<=budget");
  const double budget = 3.0 * kInputSize / (1 << 20) + 32;
  int failed = 0;
  for (const auto& [level, source] :
       {std::pair<const char*, std::string>{"bes", ""}, {"t", tsa.URL()}}) {
    double sign = 1e9;
    const Run run = Best([&](Run& r) {
      double s = 0;
      if (!InChild([&](double& t) { return Sign(file, source, t); }, r, s)) return false;
      sign = std::min(sign, s);
      return true;
    });
    if (run.seconds < 0) {
      std::printf("%-5s  failed\n", level);
      ++failed;
      continue;
    }
    const double peak = MiB(run.peakKiB);
    std::printf("%-5s  %6.3f  %9.3f  %14.2f  %8.1f  %10.1f  %8s  %12s\n", level, sign, run.seconds,
                sign / floor, peak, budget, sign <= 2 * floor ? "yes" : "no",
                peak <= budget ? "yes" : "no");
  }
  return failed == 0 ? 0 : 1;
}
