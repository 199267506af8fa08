// The cost of a PAdES bes signature of large PDFs with a SoftHSM2 key, against one SHA-256
// pass over the same bytes (the floor: the byte ranges must be digested once), and the peak
// memory of the signing process against the input, the output and 32 MiB.
//
// Each size runs in a child process of its own, so its peak resident size (getrusage
// ru_maxrss) is its own: the child reads the document from a temporary file, digests it once,
// signs it, and reports. The documents are the one-page sample PDF with one large stream object
// appended by an incremental update, written to a temporary folder at run time.
//
// Sizes: 10 MB and 100 MB; set ORVANE_PADES_BENCH_1GB=1 for 1 GB as well. The goals (time
// within 1.3x of the SHA-256 pass, peak at most input + output + 32 MiB) are reported, never
// enforced: the exit status is 0 unless a signature fails.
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

#include "internal/base/progress.h"
#include "internal/pades/sign.h"
#include "testing/pkcs11_slots.h"
#include "testing/pki.h"
#include "testing/softhsm.h"
#include "testing/temp_dir.h"

namespace {

using namespace orvane;
namespace pki = orvane::testing::pki;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPin = "1234";
constexpr const char* kLabel = "bench";

// The sample PDF and an update holding object 6, a stream of size - (what the rest takes)
// bytes of upper-case letters and digits (no keyword of the PDF syntax can appear in it),
// written in 1 MiB pieces.
bool WriteLargePdf(const fs::path& path, size_t size) {
  Bytes sample = pades::CreateSamplePDF("PAdES benchmark document");
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(sample.data()),
            static_cast<std::streamsize>(sample.size()));
  // The stream's length is fixed first; the tail's length depends only on offsets' digits,
  // which fit in a fixed 10-digit form.
  const std::string head = "6 0 obj\n<< /Length 0000000000 >>\nstream\n";
  const std::string tailStart = "\nendstream\nendobj\n";
  const size_t tailSize =
      tailStart.size() + std::string("xref\n6 1\n0000000000 00000 n \n").size() +
      std::string("trailer\n<< /Size 7 /Root 1 0 R /Prev 0000000000 >>\n").size() +
      std::string("startxref\n0000000000\n%%EOF\n").size();
  size_t overhead = sample.size() + head.size() + tailSize;
  size_t length = size > overhead ? size - overhead : 1;
  int64_t objectOffset = static_cast<int64_t>(sample.size());
  out << fmt::format("6 0 obj\n<< /Length {:010d} >>\nstream\n", length);
  std::string chunk(1 << 20, 'A');
  for (size_t i = 0; i < chunk.size(); ++i) {
    chunk[i] =
        (i % 64 == 63) ? '\n' : "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"[(i * 7 + i / 64) % 36];
  }
  for (size_t left = length; left > 0;) {
    size_t n = std::min(left, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  out << tailStart;
  int64_t xref = objectOffset + static_cast<int64_t>(head.size() + length + tailStart.size());
  // The sample's own table is at the offset after its "startxref".
  std::string_view text = AsText(sample);
  size_t sx = text.rfind("startxref\n");
  int64_t prev = std::stoll(std::string(text.substr(sx + 10)));
  out << fmt::format("xref\n6 1\n{:010d} 00000 n \n", objectOffset);
  out << fmt::format("trailer\n<< /Size 7 /Root 1 0 R /Prev {:010d} >>\n", prev);
  out << fmt::format("startxref\n{:010d}\n%%EOF\n", xref);
  return static_cast<bool>(out);
}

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

// In the child: read, digest once, sign; the numbers through the pipe.
int Child(const fs::path& file, int fd) {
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
  auto token = testing::OpenTokenSession(testing::SoftHsm::kModulePath, kLabel, kPin);
  if (!token) return 2;

  auto t0 = Clock::now();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  EVP_Digest(input.data(), input.size(), digest, &digestLen, EVP_sha256(), nullptr);
  m.sha256 = Seconds(Clock::now() - t0);

  base::ProgressCapture progress;  // the lines are not the subject here
  pades::Options options;
  options.progress = progress;
  t0 = Clock::now();
  auto signedPdf = pades::SignPDF(*token, input, "bes", "", "", "", options);
  m.sign = Seconds(Clock::now() - t0);
  if (!signedPdf) {
    std::fprintf(stderr, "SignPDF: %s\n", signedPdf.error().Message().c_str());
    return 3;
  }
  m.output = signedPdf->size();
  m.peakKiB = PeakKiB();
  signedPdf->clear();
  signedPdf->shrink_to_fit();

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

}  // namespace

int main() {
  if (!testing::SoftHsm::Available()) {
    std::puts("pades_bench: SoftHSM2 is not installed, skipped");
    return 0;
  }
  std::vector<std::pair<const char*, size_t>> sizes = {{"10 MB", 10'000'000},
                                                       {"100 MB", 100'000'000}};
  if (const char* big = std::getenv("ORVANE_PADES_BENCH_1GB"); big != nullptr && *big == '1') {
    sizes.emplace_back("1 GB", 1'000'000'000);
  }
  testing::TempDir dir;
  testing::SoftHsm hsm;
  pki::Identity ca = pki::MakeRootCA("Orvane Bench Root CA");
  pki::Identity signer = pki::Issue(ca, pki::SignerProfile("Bench Signer", pki::NationalId(7)),
                                    pki::KeyKind::kRsa2048);
  if (auto made = hsm.CreateTokenWith(kLabel, kPin, signer); !made) {
    std::fprintf(stderr, "pades_bench: %s\n", made.error().Message().c_str());
    return 1;
  }

  std::puts("PAdES bes with SoftHSM2 RSA-2048; one child process per size");
  std::puts(
      "size      SHA-256 s  sign s   sign/SHA  peak MiB  budget MiB  start MiB  time<=1.3x  "
      "peak<=budget");
  int status = 0;
  for (const auto& [name, size] : sizes) {
    fs::path file = dir / "large.pdf";
    if (!WriteLargePdf(file, size)) {
      std::fprintf(stderr, "pades_bench: cannot write %s\n", file.c_str());
      return 1;
    }
    int fds[2];
    if (pipe(fds) != 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      _exit(Child(file, fds[1]));
    }
    close(fds[1]);
    Measure m;
    ssize_t got = read(fds[0], &m, sizeof m);
    close(fds[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    fs::remove(file);
    if (got != static_cast<ssize_t>(sizeof m) || !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
      std::printf("%-8s  failed (child status %d)\n", name, wstatus);
      status = 1;
      continue;
    }
    double peak = static_cast<double>(m.peakKiB) / 1024;
    double budget = static_cast<double>(m.input + m.output) / (1 << 20) + 32;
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
  return status;
}
