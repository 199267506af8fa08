// The cost of PAdES signatures of large PDFs with a SoftHSM2 key: bes against one SHA-256 pass
// over the same bytes (the floor: the byte ranges must be digested once), and esa (bes, then the
// chain, its revocation data and a document timestamp in a second update) against bes. The
// peak memory of each signing process is set against the input, the output(s) and 32 MiB.
//
// Each size and level runs in a child process of its own, so its peak resident size (getrusage
// ru_maxrss) is its own: the child reads the document from a temporary file, digests it once,
// signs it, and reports. The documents are the one-page sample PDF with one large stream object
// appended by an incremental update, written to a temporary folder at run time.
//
// The archive level's services run in the parent on loopback: a two-CA chain whose certificates
// name CA-issuer, OCSP and CRL addresses there, `openssl ocsp` behind the OCSP handlers, and
// the loopback TSA. Their cost is the esa signature of the small sample PDF less its bes
// signature (the documents' bytes cost next to nothing there); the OCSP handlers' own time is
// reported beside it.
//
// A damaged document whose earlier document security store lists 40 Flate streams that each
// decode to 63 MiB (testing/pdf/dss_bombs.pdf, 2.5 MB) is signed at esa in a child of its own
// as well: its peak is set against 256 MiB.
//
// Sizes: 10 MB and 100 MB; set ORVANE_PADES_BENCH_1GB=1 for 1 GB as well (both levels). The
// goals (bes within 1.3x of the SHA-256 pass and its peak at most input + output + 32 MiB; esa
// within 2.2x of bes plus the services' time and its peak at most input + two outputs +
// 32 MiB) are reported, never enforced: the exit status is 0 unless a signature fails.
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/large_pdf.h"
#include "internal/base/progress.h"
#include "internal/pades/sign.h"
#include "testing/archive_chain.h"
#include "testing/pdf_check.h"
#include "testing/pkcs11_slots.h"
#include "testing/pki.h"
#include "testing/softhsm.h"
#include "testing/temp_dir.h"
#include "testing/tsa_server.h"

namespace {

using namespace orvane;
using orvane::bench::WriteLargePdf;
namespace pki = orvane::testing::pki;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPin = "1234";
constexpr const char* kLabel = "bench";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long PeakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;  // KiB on Linux
}

struct Measure {
  double sha256 = 0;
  double sign = 0;
  long startKiB = 0;
  long peakKiB = 0;
  size_t input = 0;
  size_t output = 0;
  // One copy of the input into fresh memory: with the SHA-256 pass, the floor of any update
  // that returns a new buffer.
  double copy = 0;
  // The steps of the same signature, timed again after the peak was taken.
  double parse = 0;
  double prepare = 0;
  double hash = 0;
};

// In the child: read, digest once, sign at level (with the timestamp source tsa for esa); the
// numbers through the pipe. The steps again only for bes.
int Child(const fs::path& file, const char* level, const std::string& tsa, int fd) {
  Measure m;
  m.startKiB = PeakKiB();
  Bytes input;
  {
    std::ifstream in(file, std::ios::binary);
    in.seekg(0, std::ios::end);
    input.resize(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(input.data()), static_cast<std::streamsize>(input.size()));
  }
  m.input = input.size();
  auto token =
      orvane::testing::OpenTokenSession(orvane::testing::SoftHsm::kModulePath, kLabel, kPin);
  if (!token) return 2;

  auto t0 = Clock::now();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  EVP_Digest(input.data(), input.size(), digest, &digestLen, EVP_sha256(), nullptr);
  m.sha256 = Seconds(Clock::now() - t0);

  base::ProgressCapture progress;  // the lines are not the subject here
  pades::Options options;
  options.progress = progress;
  options.timestamp.timeout = std::chrono::milliseconds(30'000);
  t0 = Clock::now();
  auto signedPdf = pades::SignPDF(*token, input, level, tsa, "", "", options);
  m.sign = Seconds(Clock::now() - t0);
  if (!signedPdf) {
    std::fprintf(stderr, "SignPDF: %s\n", signedPdf.error().Message().c_str());
    return 3;
  }
  m.output = signedPdf->size();
  m.peakKiB = PeakKiB();
  signedPdf->clear();
  signedPdf->shrink_to_fit();
  if (std::string_view(level) != "bes") {
    return write(fd, &m, sizeof m) == static_cast<ssize_t>(sizeof m) ? 0 : 4;
  }

  // Into pages mapped for it, so the kernel has to provide (and zero) every one, as it does
  // for the signed document's buffer.
  t0 = Clock::now();
  void* fresh =
      mmap(nullptr, input.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (fresh == MAP_FAILED) return 5;
  std::memcpy(fresh, input.data(), input.size());
  m.copy = Seconds(Clock::now() - t0);
  munmap(fresh, input.size());
  t0 = Clock::now();
  auto context = pades::ParsePDF(input);
  m.parse = Seconds(Clock::now() - t0);
  if (!context) return 5;
  t0 = Clock::now();
  auto prepared = pades::preparePDF(*context, pades::kCapacityBes, base::SystemClock().Now());
  m.prepare = Seconds(Clock::now() - t0);
  if (!prepared) return 5;
  const auto& r = prepared->ByteRange;
  t0 = Clock::now();
  auto rangeDigest =
      pades::ComputeByteRangeHash(prepared->Data, r[0], r[1], r[2], r[3], asn1::HashFunc::kSHA256);
  m.hash = Seconds(Clock::now() - t0);
  if (!rangeDigest) return 5;
  return write(fd, &m, sizeof m) == static_cast<ssize_t>(sizeof m) ? 0 : 4;
}

// One child signing file at level; false when it failed (printed).
bool RunChild(const char* name, const fs::path& file, const char* level, const std::string& tsa,
              Measure& m) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    _exit(Child(file, level, tsa, fds[1]));
  }
  close(fds[1]);
  ssize_t got = read(fds[0], &m, sizeof m);
  close(fds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (got != static_cast<ssize_t>(sizeof m) || !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
    std::printf("%-8s  %s failed (child status %d)\n", name, level, wstatus);
    return false;
  }
  return true;
}

double MiB(double bytes) { return bytes / (1 << 20); }

}  // namespace

int main() {
  if (!orvane::testing::SoftHsm::Available()) {
    std::puts("pades_bench: SoftHSM2 is not installed, skipped");
    return 0;
  }
  std::vector<std::pair<const char*, size_t>> sizes = {{"10 MB", 10'000'000},
                                                       {"100 MB", 100'000'000}};
  if (const char* big = std::getenv("ORVANE_PADES_BENCH_1GB"); big != nullptr && *big == '1') {
    sizes.emplace_back("1 GB", 1'000'000'000);
  }
  orvane::testing::TempDir dir;
  orvane::testing::SoftHsm hsm;
  orvane::testing::TsaServer tsa;
  orvane::testing::ArchiveChain chain;
  chain.MakeChain({.name = "bench"});
  if (auto made = hsm.CreateTokenWith(kLabel, kPin, chain.Signer()); !made) {
    std::fprintf(stderr, "pades_bench: %s\n", made.error().Message().c_str());
    return 1;
  }

  // The services' share: esa less bes over the small sample, each in a child of its own.
  fs::path sample = dir / "sample.pdf";
  {
    Bytes pdf = pades::CreateSamplePDF("PAdES benchmark document");
    std::ofstream(sample, std::ios::binary)
        .write(reinterpret_cast<const char*>(pdf.data()), static_cast<std::streamsize>(pdf.size()));
  }
  Measure smallBes;
  Measure smallEsa;
  const auto ocspBefore = chain.OcspTime();
  const int hitsBefore = chain.OcspHits();
  const int tsaBefore = tsa.RequestCount();
  if (!RunChild("sample", sample, "bes", "", smallBes) ||
      !RunChild("sample", sample, "esa", tsa.URL(), smallEsa)) {
    return 1;
  }
  const double services = std::max(0.0, smallEsa.sign - smallBes.sign);
  std::printf(
      "PAdES esa services on loopback (sample PDF, %zu bytes): esa %.3f s - bes %.3f s = %.3f s; "
      "%d OCSP request(s) answered in %.3f s by openssl ocsp, %d TSA request(s)\n\n",
      smallEsa.input, smallEsa.sign, smallBes.sign, services, chain.OcspHits() - hitsBefore,
      Seconds(chain.OcspTime() - ocspBefore), tsa.RequestCount() - tsaBefore);

  // The store that decodes to gigabytes, read by the archive update.
  {
    fs::path bombs = dir / "dss_bombs.pdf";
    auto pdf = orvane::testing::CorpusFile("dss_bombs.pdf");
    if (!pdf) {
      std::fprintf(stderr, "pades_bench: %s\n", pdf.error().Message().c_str());
      return 1;
    }
    std::ofstream(bombs, std::ios::binary)
        .write(reinterpret_cast<const char*>(pdf->data()),
               static_cast<std::streamsize>(pdf->size()));
    Measure m;
    if (!RunChild("bombs", bombs, "esa", tsa.URL(), m)) return 1;
    const double peak = static_cast<double>(m.peakKiB) / 1024;
    std::printf(
        "PAdES esa of dss_bombs.pdf (%zu bytes; its store of 40 streams decodes to 2520 MiB): "
        "%.3f s, peak %.1f MiB, start %.1f MiB, peak<256 MiB %s\n\n",
        m.input, m.sign, peak, static_cast<double>(m.startKiB) / 1024, peak < 256 ? "yes" : "no");
    std::fflush(stdout);
  }

  std::puts("PAdES bes with SoftHSM2 RSA-2048; one child process per size");
  std::puts(
      "size      SHA-256 s  sign s   sign/SHA  peak MiB  budget MiB  start MiB  time<=1.3x  "
      "peak<=budget");
  int status = 0;
  std::vector<Measure> bes(sizes.size());
  std::vector<bool> besOk(sizes.size(), false);
  for (size_t i = 0; i < sizes.size(); ++i) {
    const auto& [name, size] = sizes[i];
    fs::path file = dir / "large.pdf";
    if (!WriteLargePdf(file, size)) {
      std::fprintf(stderr, "pades_bench: cannot write %s\n", file.c_str());
      return 1;
    }
    Measure& m = bes[i];
    besOk[i] = RunChild(name, file, "bes", "", m);
    fs::remove(file);
    if (!besOk[i]) {
      status = 1;
      continue;
    }
    double peak = static_cast<double>(m.peakKiB) / 1024;
    double budget = MiB(static_cast<double>(m.input + m.output)) + 32;
    double ratio = m.sign / m.sha256;
    std::printf("%-8s  %9.3f  %7.3f  %8.2f  %8.1f  %10.1f  %9.1f  %-10s  %s\n", name, m.sha256,
                m.sign, ratio, peak, budget, static_cast<double>(m.startKiB) / 1024,
                ratio <= 1.3 ? "yes" : "no", peak <= budget ? "yes" : "no");
    std::printf(
        "          one copy into fresh memory %.3f s, sign/(SHA-256 + copy) %.2f; the steps "
        "again: ParsePDF %.3f s, preparePDF %.3f s, ComputeByteRangeHash %.3f s\n",
        m.copy, m.sign / (m.sha256 + m.copy), m.parse, m.prepare, m.hash);
    std::fflush(stdout);
  }

  std::printf(
      "\nPAdES esa beside bes (services %.3f s from the sample); the budget is input + bes output "
      "+ esa output + 32 MiB\n",
      services);
  std::puts(
      "size      bes s    esa s    esa/bes  (esa-svc)/bes  OCSP s  peak MiB  budget MiB  "
      "time<=2.2x+svc  peak<=budget");
  for (size_t i = 0; i < sizes.size(); ++i) {
    const auto& [name, size] = sizes[i];
    if (!besOk[i]) continue;
    fs::path file = dir / "large.pdf";
    if (!WriteLargePdf(file, size)) {
      std::fprintf(stderr, "pades_bench: cannot write %s\n", file.c_str());
      return 1;
    }
    Measure m;
    const auto ocspStart = chain.OcspTime();
    const bool ok = RunChild(name, file, "esa", tsa.URL(), m);
    const double ocsp = Seconds(chain.OcspTime() - ocspStart);
    fs::remove(file);
    if (!ok) {
      status = 1;
      continue;
    }
    const Measure& b = bes[i];
    double peak = static_cast<double>(m.peakKiB) / 1024;
    double budget = MiB(static_cast<double>(m.input + b.output + m.output)) + 32;
    std::printf("%-8s  %7.3f  %7.3f  %7.2f  %13.2f  %6.3f  %8.1f  %10.1f  %-14s  %s\n", name,
                b.sign, m.sign, m.sign / b.sign, (m.sign - services) / b.sign, ocsp, peak, budget,
                m.sign <= 2.2 * b.sign + services ? "yes" : "no", peak <= budget ? "yes" : "no");
    std::fflush(stdout);
  }
  return status;
}
