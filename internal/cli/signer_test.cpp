/*
 * Tests for the command-line smart-card signer, run against its argument parser and its whole run.
 * ParseSignerArgs is checked case by case for which argument is the driver, PIN, input and
 * timestamp, how format and level are normalised, which banner follows, and how the output name
 * and a parallel signature are derived. TimestampExtension is checked on its own.
 * RunSmartCardSigner is checked for its exit code, its exact header lines and the escaping of
 * argument text, with a drivers folder that holds no driver. With a SoftHSM token it is also
 * checked for the driver name's case, inputs whose reported size is wrong, and the closing
 * timestamp line; those tests skip when SoftHSM2 is absent.
 */
#include "internal/cli/signer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/progress.h"
#include "internal/cli/mode.h"
#include "orvane/build_settings.h"
#include "testing/pki.h"
#include "testing/signature_check.h"
#include "testing/softhsm.h"
#include "testing/temp_dir.h"
#include "testing/tsa_server.h"

namespace orvane::cli {
namespace {

namespace fs = std::filesystem;
namespace pki = orvane::testing::pki;
using orvane::testing::ReadTestFile;
using orvane::testing::RunProgram;
using orvane::testing::SoftHsm;
using orvane::testing::TempDir;
using orvane::testing::TsaServer;
using orvane::testing::WriteTestFile;

// One row of the parse table: the command line, then every field ParseSignerArgs is expected to
// fill.
struct ArgsCase {
  std::vector<std::string> args;
  // Empty when the first argument is taken as the PIN rather than as a driver file.
  std::optional<std::string> driver;
  std::string pin, input, timestamp, format, level, banner, output;
  // Only rows whose input ends in ".p7s" (in any case) set these two; original is the input
  // without that suffix.
  bool parallel = false;
  std::string original;
};

// The rows show the parser's choices. Without a timestamp ("none" in any case, or empty), "xlong"
// and "esa" fall to "bes" and the banner is "BES". With a timestamp, the banner stays "ES-XL" even
// at "bes", and "esa" maps to "xlong". "p4" keeps its own banner either way. An unknown format
// such as "p7x" becomes "p7s", and arguments past the sixth are ignored.
TEST(ParseSignerArgsTest, Table) {
  const std::string pub = settings::kPublicTimestampURL;
  const ArgsCase cases[] = {
      {{"1234", "f.pdf"}, {}, "1234", "f.pdf", pub, "p7s", "xlong", "ES-XL", "f.pdf.p7s"},
      {{"1234", "f.pdf", "NONE"}, {}, "1234", "f.pdf", "", "p7s", "bes", "BES", "f.pdf.p7s"},
      {{"1234", "f.pdf", "None"}, {}, "1234", "f.pdf", "", "p7s", "bes", "BES", "f.pdf.p7s"},
      {{"1234", "f.pdf", ""}, {}, "1234", "f.pdf", "", "p7s", "bes", "BES", "f.pdf.p7s"},
      {{"1234", "f.pdf", "http://t/", "p7s", "T"},
       {},
       "1234",
       "f.pdf",
       "http://t/",
       "p7s",
       "t",
       "ES-XL",
       "f.pdf.p7s"},
      {{"1234", "f.pdf", "http://t/", "p7s", "bes"},
       {},
       "1234",
       "f.pdf",
       "http://t/",
       "p7s",
       "bes",
       "ES-XL",
       "f.pdf.p7s"},
      {{"1234", "f.pdf", "http://t/", "p7s", "esa"},
       {},
       "1234",
       "f.pdf",
       "http://t/",
       "p7s",
       "xlong",
       "ES-XL",
       "f.pdf.p7s"},
      {{"1234", "f.pdf", "none", "p7s", "esa"},
       {},
       "1234",
       "f.pdf",
       "",
       "p7s",
       "bes",
       "BES",
       "f.pdf.p7s"},
      {{"1234", "f.pdf", "none", "p7s", "bes-detached"},
       {},
       "1234",
       "f.pdf",
       "",
       "p7s",
       "bes",
       "BES",
       "f.pdf.p7s"},
      {{"1234", "f.pdf", "http://t/", "p7s", "P4"},
       {},
       "1234",
       "f.pdf",
       "http://t/",
       "p7s",
       "p4",
       "ES-XL Type 4 (P4)",
       "f.pdf.p7s"},
      {{"1234", "f.pdf", "none", "p7s", "p4"},
       {},
       "1234",
       "f.pdf",
       "",
       "p7s",
       "p4",
       "ES-XL Type 4 (P4)",
       "f.pdf.p7s"},
      {{"1234", "f.pdf", "none", "P7M"}, {}, "1234", "f.pdf", "", "p7m", "bes", "BES", "f.pdf.p7m"},
      {{"1234", "f.pdf", "none", "p7x"}, {}, "1234", "f.pdf", "", "p7s", "bes", "BES", "f.pdf.p7s"},
      {{"1234", "f.pdf", "none", "p7s", "bes", "extra"},
       {},
       "1234",
       "f.pdf",
       "",
       "p7s",
       "bes",
       "BES",
       "f.pdf.p7s"},
      {{"libakisp11.so", "f.pdf"},
       {},
       "libakisp11.so",
       "f.pdf",
       pub,
       "p7s",
       "xlong",
       "ES-XL",
       "f.pdf.p7s"},
      {{"AKISP11.DLL", "1234", "f.pdf"},
       "AKISP11.DLL",
       "1234",
       "f.pdf",
       pub,
       "p7s",
       "xlong",
       "ES-XL",
       "f.pdf.p7s"},
      {{"akisp11.dll", "1234", "f.pdf", "/data/tsa.d/token", "p7m", "bes"},
       "akisp11.dll",
       "1234",
       "f.pdf",
       "/data/tsa.d/token",
       "p7m",
       "bes",
       "ES-XL",
       "f.pdf.p7m"},
      {{"1234", "doc.pdf.P7S"},
       {},
       "1234",
       "doc.pdf.P7S",
       pub,
       "p7s",
       "xlong",
       "ES-XL",
       "doc.pdf.P7S.p7s",
       true,
       "doc.pdf"},
      {{"1234", "contract.pdf.p7s", "none"},
       {},
       "1234",
       "contract.pdf.p7s",
       "",
       "p7s",
       "bes",
       "BES",
       "contract.pdf.p7s.p7s",
       true,
       "contract.pdf"},
  };
  // Each row is traced by its bracketed arguments, so an empty argument shows as "[]" in a
  // failure.
  for (const ArgsCase& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    // Every row must parse; the failing shapes are in DriverWithoutFileIsUsage.
    std::optional<SignerArgs> got = ParseSignerArgs(c.args);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->driver, c.driver);
    EXPECT_EQ(got->pin, c.pin);
    EXPECT_EQ(got->input, c.input);
    EXPECT_EQ(got->timestamp, c.timestamp);
    EXPECT_EQ(got->format, c.format);
    EXPECT_EQ(got->level, c.level);
    EXPECT_EQ(got->banner, c.banner);
    EXPECT_EQ(got->output, c.output);
    EXPECT_EQ(got->parallel, c.parallel);
    EXPECT_EQ(got->original, c.original);
  }
}

// A first argument that looks like a driver (".dll" in any case, as "X.Dll" shows) with no file
// after the PIN, a single argument, or none at all, makes the parse fail. The run then prints
// exactly the usage text and returns 1.
TEST(ParseSignerArgsTest, DriverWithoutFileIsUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {"akisp11.dll", "1234"}, {"X.Dll", "1234"}, {"akisp11.dll"}, {"1234"}, {}};
  for (const auto& args : cases) {
    EXPECT_FALSE(ParseSignerArgs(args)) << args.size();
    base::ProgressCapture out;
    EXPECT_EQ(RunSmartCardSigner(args, out), 1);
    EXPECT_EQ(out.Text(), UsageText());
  }
}

// The extension is taken from the last path component only: "/data/tsa.d/token" gives none because
// its dot lies in a folder name. A URL is treated the same way, so a host ending ".tr" yields
// ".tr", and a trailing slash yields nothing. Case is kept.
TEST(TimestampExtensionTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"/data/tsa.d/token", ""},
      {"token.tst", ".tst"},
      {"/x/timestamp_kamusm_1764222113399.tst", ".tst"},
      {"a.TST", ".TST"},
      {"http://tzd.kamusm.gov.tr", ".tr"},
      {"http://127.0.0.1:80/", ""},
      {"", ""},
      {"noext", ""},
  };
  // The source is streamed after a failure so the failing row can be seen.
  for (const auto& [source, want] : cases) EXPECT_EQ(TimestampExtension(source), want) << source;
}

// The signer on the tokens of these tests: a P-256 key under a test root, with a national
// identity number.
pki::Identity TestSigner() {
  // Each call makes a fresh root, so signers from two calls do not share an issuer.
  pki::Identity ca = pki::MakeRootCA("Orvane CLI Test Root");
  return pki::Issue(ca, pki::SignerProfile("Kemal Demir", pki::NationalId(5)), pki::KeyKind::kP256);
}

// The lines before the token is opened, with a drivers folder that holds no driver: the run
// ends at the token step with the session's error.
TEST(RunSmartCardSignerTest, HeaderLinesThenTokenError) {
  // The drivers folder exists but is empty, so "missing.dll" cannot load and the run stops at the
  // token step.
  TempDir dir;
  fs::create_directories(dir / "drivers");
  WriteTestFile(dir / "doc.pdf", "hello");
  SignerOptions options;
  options.token.driversDir = dir / "drivers";
  struct Case {
    std::string timestamp;
    std::string line;
  } cases[] = {
      {"/x/stamp.tst", "Timestamp file: /x/stamp.tst\n"},
      {"/data/tsa.d/token", "Timestamp: /data/tsa.d/token\n"},
      {"http://127.0.0.1:1/", "Timestamp: http://127.0.0.1:1/\n"},
  };
  const std::string file = (dir / "doc.pdf").string();
  for (const Case& c : cases) {
    std::vector<std::string> args = {"missing.dll", "Qz#8071wv", file, c.timestamp};
    base::ProgressCapture out;
    EXPECT_EQ(RunSmartCardSigner(args, out, options), 1);
    // Everything before the first "ERROR: " must be exactly the banner, the file with its size
    // ("hello" is 5 bytes), the timestamp line and a blank line.
    EXPECT_EQ(
        out.Text().substr(0, out.Text().find("ERROR: ")),
        "=== CAdES-ES-XL Signature Generator ===\nFile: " + file + " (5 bytes)\n" + c.line + "\n");
    EXPECT_NE(out.Text().find("ERROR: "), std::string::npos);
    // The PIN must never be echoed, not even in an error.
    EXPECT_EQ(out.Text().find("Qz#8071wv"), std::string::npos);
    // The signer's own lines are standard output only.
    EXPECT_EQ(out.DebugText(), "");
  }
}

// The timestamp argument and the file name come from whoever starts the program (a web page's
// settings, a downloaded file): their line breaks and escape sequences are printed as escapes,
// so they cannot forge a line such as the engine's "✓ Timestamp received".
TEST(RunSmartCardSignerTest, ArgumentsNeverStartALine) {
  TempDir dir;
  fs::create_directories(dir / "drivers");
  SignerOptions options;
  options.token.driversDir = dir / "drivers";
  const std::string plainFile = (dir / "doc.pdf").string();
  // A file name holding a newline and a forged success line; the filesystem accepts it, so the
  // signer must escape it.
  const std::string evilFile = (dir / "doc\n✓✓✓ SUCCESS: BES Signature Created ✓✓✓.pdf").string();
  WriteTestFile(plainFile, "hello");
  WriteTestFile(evilFile, "hello");
  struct Case {
    std::string file, timestamp, line;
  } cases[] = {
      {plainFile, "http://127.0.0.1:1/\n✓ Timestamp received",
       "Timestamp: http://127.0.0.1:1/\\n✓ Timestamp received"},
      {plainFile, "/x/\r\x1b[2K✓ Timestamp received.tst",
       "Timestamp file: /x/\\r\\x1b[2K✓ Timestamp received.tst"},
      {evilFile, "none",
       "File: " + (dir / "doc\\n✓✓✓ SUCCESS: BES Signature Created ✓✓✓.pdf").string() +
           " (5 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    base::ProgressCapture out;
    const std::vector<std::string> args = {"missing.dll", "Qz#8071wv", c.file, c.timestamp};
    EXPECT_EQ(RunSmartCardSigner(args, out, options), 1);
    const std::vector<std::string> lines = out.Lines();
    // The escaped line must appear whole as one line of output.
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << out.Text();
    for (const std::string& line : lines) {
      // No line may start with the check mark or hold a carriage return or escape byte that could
      // redraw a terminal line.
      EXPECT_FALSE(line.starts_with("✓")) << line;
      EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << line;
    }
    EXPECT_NE(out.Text().find("\nERROR: "), std::string::npos) << out.Text();
  }
}

// With only a PIN and a file, a missing input fails before any header: the single line carries the
// open error for that path.
TEST(RunSmartCardSignerTest, UnreadableInput) {
  TempDir dir;
  std::vector<std::string> args = {"Qz#8071wv", (dir / "nope.pdf").string()};
  base::ProgressCapture out;
  EXPECT_EQ(RunSmartCardSigner(args, out), 1);
  EXPECT_EQ(out.Text(), "Error reading file: open " + (dir / "nope.pdf").string() +
                            ": no such file or directory\n");
}

// The driver name keeps its case: AKISP11.DLL is looked up as exactly that file.
TEST(RunSmartCardSignerTest, DriverNameKeepsItsCase) {
  if (!SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 is not installed";
  SoftHsm hsm;
  pki::Identity signer = TestSigner();
  ASSERT_TRUE(hsm.CreateTokenWith("case", "Qz#8071wv", signer));
  TempDir dir;
  fs::create_directories(dir / "upper");
  fs::create_directories(dir / "lower");
  // The same module is linked under two names in two folders, so only the folder chosen decides
  // which name exists.
  hsm.LinkModule(dir / "upper", "AKISP11.DLL");
  hsm.LinkModule(dir / "lower", "akisp11.dll");
  WriteTestFile(dir / "doc.pdf", "content");
  const std::vector<std::string> args = {"AKISP11.DLL", "Qz#8071wv", (dir / "doc.pdf").string(),
                                         "none"};

  // The lowercase folder has no "AKISP11.DLL", so loading fails, the error names the driver as
  // given, and no signature is written.
  SignerOptions lower;
  lower.token.driversDir = dir / "lower";
  base::ProgressCapture failed;
  EXPECT_EQ(RunSmartCardSigner(args, failed, lower), 1);
  EXPECT_NE(failed.Text().find("ERROR: "), std::string::npos);
  EXPECT_NE(failed.Text().find("AKISP11.DLL"), std::string::npos) << failed.Text();
  EXPECT_FALSE(fs::exists(dir / "doc.pdf.p7s"));

  SignerOptions upper;
  upper.token.driversDir = dir / "upper";
  base::ProgressCapture out;
  EXPECT_EQ(RunSmartCardSigner(args, out, upper), 0) << out.Text();
  // A successful run prints the certificate's name, then the national identity number followed by
  // a blank line.
  EXPECT_NE(out.Text().find("Certificate: Kemal Demir\n"), std::string::npos) << out.Text();
  EXPECT_NE(out.Text().find("T.C. Kimlik No: " + pki::NationalId(5) + "\n\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "doc.pdf.p7s"));
  EXPECT_EQ(out.Text().find("Qz#8071wv"), std::string::npos);
}

// Inputs whose reported size is not their content's: a file under /proc (0), a sysfs
// attribute (4096, and no mmap), a named pipe (no size). The signature envelops all of the
// content (and the header line counts it). The signature is written beside the input, so each
// is reached through a name in the test's folder.
struct SizelessInput {
  const char* name;
  const char* source;  // a file to link to; null: a named pipe fed by the test
};

// Lets gtest print a parameter by its name instead of by its bytes.
void PrintTo(const SizelessInput& c, std::ostream* os) { *os << c.name; }

class SizelessInputTest : public ::testing::TestWithParam<SizelessInput> {};

TEST_P(SizelessInputTest, IsSignedWhole) {
  if (!SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 is not installed";
  const SizelessInput& c = GetParam();
  std::error_code ec;
  // A missing /proc or /sys file skips the case instead of failing it.
  if (c.source && !fs::exists(c.source, ec)) GTEST_SKIP() << c.source << " is not here";
  SoftHsm hsm;
  pki::Identity signer = TestSigner();
  ASSERT_TRUE(hsm.CreateTokenWith("sizeless", "Qz#8071wv", signer));
  TempDir dir;
  hsm.LinkModule(dir / "drivers", "akisp11.dll");
  const fs::path input = dir / "input.txt";
  std::string content;
  std::atomic<bool> written = false;
  std::jthread writer;
  if (c.source) {
    // Guards the premise: the size stat reports must differ from the bytes actually read.
    ASSERT_NE(fs::file_size(c.source), ReadTestFile(c.source).size());
    fs::create_symlink(c.source, input);
    content = ReadTestFile(c.source);
  } else {
    ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
    // About 200,000 bytes, far beyond a pipe's usual capacity, so the writer blocks until the
    // signer reads and a partial read would show.
    for (int i = 0; content.size() < 200'000; ++i) content += "line " + std::to_string(i) + "\n";
    // The thread captures input, content and written by reference; all of them outlive it, because
    // it is joined below.
    writer = std::jthread([&] {
      // A reader that goes away early fails the write (EPIPE) instead of ending the test.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      // Blocks until the signer opens the pipe for reading.
      base::UniqueFd fd(::open(input.c_str(), O_WRONLY | O_CLOEXEC));
      // The write's result is ignored: written is set either way, so the drain loop below always
      // ends.
      if (fd.valid()) (void)base::WriteAll(fd.get(), content);
      written = true;
    });
  }
  ASSERT_GT(content.size(), 0u);

  SignerOptions options;
  options.token.driversDir = dir / "drivers";
  const std::vector<std::string> args = {"akisp11.dll", "Qz#8071wv", input.string(), "none"};
  base::ProgressCapture out;
  const int status = RunSmartCardSigner(args, out, options);
  if (writer.joinable()) {
    // Takes what the writer still has (nothing when the signer read it all), so that a
    // signer that did not read it all cannot hang the test.
    base::UniqueFd drain(::open(input.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    char piece[4096];
    for (bool done = false; !done;) {
      done = written;  // what was written until now is taken below
      while (::read(drain.get(), piece, sizeof piece) > 0) {
      }
    }
    writer.join();
  }
  // The status is checked only after the join, so a failing assert never leaves the writer thread
  // blocked.
  ASSERT_EQ(status, 0) << out.Text();
  // The header must count every byte of the content, not the size stat reported.
  EXPECT_NE(out.Text().find("File: " + input.string() + " (" + std::to_string(content.size()) +
                            " bytes)\n"),
            std::string::npos)
      << out.Text();
  // No trust chain is checked; the verify is run for its signature check and for the enveloped
  // content it returns.
  auto verified = testing::OpensslCmsVerify({.signatureFile = dir / "input.txt.p7s",
                                             .trust = testing::CmsVerifyCall::Trust::kNone,
                                             .binary = false});
  ASSERT_TRUE(verified.ok) << verified.output;
  // The signature must envelop all of the content, including bytes beyond the reported size.
  EXPECT_EQ(verified.content, content);
}

// Each instance is named after its param's name field, for example
// "Cases/SizelessInputTest.IsSignedWhole/NamedPipe".
INSTANTIATE_TEST_SUITE_P(Cases, SizelessInputTest,
                         ::testing::Values(SizelessInput{"Proc", "/proc/self/mountinfo"},
                                           SizelessInput{"Sys", "/sys/class/net/lo/address"},
                                           SizelessInput{"NamedPipe", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// The timestamp line of the closing block for the national service (any "kamusm" in the
// source, here pointed at the loopback TSA) and for a stored token.
TEST(RunSmartCardSignerTest, NationalAndStoredTimestampLines) {
  if (!SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 is not installed";
  SoftHsm hsm;
  TsaServer tsa;
  pki::Identity signer = TestSigner();
  ASSERT_TRUE(hsm.CreateTokenWith("stamps", "Qz#8071wv", signer));
  TempDir dir;
  hsm.LinkModule(dir / "drivers", "akisp11.dll");
  WriteTestFile(dir / "doc.pdf", "content");

  // A stored reply of the TSA: the engine takes a .tst file as it is.
  auto query = RunProgram({"openssl", "ts", "-query", "-data", (dir / "doc.pdf").string(),
                           "-sha256", "-cert", "-out", (dir / "req.tsq").string()});
  ASSERT_TRUE(query) << query.error().Message();
  httpserver::Request request;
  request.method = "POST";
  request.target = request.path = request.rawPath = "/";
  request.body = ReadTestFile(dir / "req.tsq");
  request.headers.Set("Content-Type", "application/timestamp-query");
  // The request is handed straight to the TSA object, so the stored reply needs no network round
  // trip.
  httpserver::Response reply = tsa.Serve(request);
  ASSERT_EQ(reply.status, 200);
  WriteTestFile(dir / "stamp.tst", std::string(reply.body.begin(), reply.body.end()));

  SignerOptions options;
  options.token.driversDir = dir / "drivers";
  // Any source naming "kamusm" is sent to this URL, which is why the mixed-case example host still
  // gets a reply.
  options.cades.timestamp.nationalURL = tsa.BaseURL();
  options.cades.timestamp.timeout = std::chrono::milliseconds(10'000);
  struct Case {
    std::string source, header, closing;
  } cases[] = {
      {"http://Tzd.KamuSM.example", "Timestamp: http://Tzd.KamuSM.example\n",
       "• Timestamp: KAMUSM (with custom auth)\n"},
      {(dir / "stamp.tst").string(), "Timestamp file: " + (dir / "stamp.tst").string() + "\n",
       "• Timestamp: From file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // The output is removed so that each case must write it afresh for the check below.
    fs::remove(dir / "doc.pdf.p7s");
    std::vector<std::string> args = {"akisp11.dll", "Qz#8071wv", (dir / "doc.pdf").string(),
                                     c.source,      "p7s",       "t"};
    base::ProgressCapture out;
    ASSERT_EQ(RunSmartCardSigner(args, out, options), 0) << out.Text();
    EXPECT_NE(out.Text().find("=== CAdES-ES-XL Signature Generator ===\n"), std::string::npos);
    EXPECT_NE(out.Text().find(c.header + "\n"), std::string::npos) << out.Text();
    // The closing block must run in this order: the format line, then the timestamp line, a blank
    // line, and the verification heading.
    EXPECT_NE(out.Text().find("• Format: P7S (detached - signature separate from file)\n" +
                              c.closing + "\n=== Verification ===\n"),
              std::string::npos)
        << out.Text();
    EXPECT_TRUE(fs::exists(dir / "doc.pdf.p7s"));
  }
}

}  // namespace
}  // namespace orvane::cli
