// Orvane.Core run as a program: arguments in, files and output texts out, exit codes.
#include <gtest/gtest.h>
#include <openssl/cms.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "internal/base/openssl.h"
#include "internal/cli/mode.h"
#include "testing/pki.h"
#include "testing/process.h"
#include "testing/signature_check.h"
#include "testing/softhsm.h"
#include "testing/temp_dir.h"
#include "testing/tsa_server.h"

namespace orvane::cli {
namespace {

namespace fs = std::filesystem;
namespace pki = orvane::testing::pki;
using orvane::testing::ReadTestFile;
using orvane::testing::SoftHsm;
using orvane::testing::TempDir;
using orvane::testing::TsaServer;
using orvane::testing::WriteTestFile;

// Letters and a sign keep the PIN from turning up by chance in hex dumps or serial numbers.
constexpr const char* kPin = "Qz#8071wv";
constexpr const char* kOtherPin = "Rk%5529ub";

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the program copy with the arguments, standard output and error to files; env holds
// NAME=value overrides of the test's own environment.
RunResult RunCore(const fs::path& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env = {}) {
  TempDir io;
  orvane::testing::SpawnOptions options{.binary = program,
                                        .args = args,
                                        .stdinPath = "",  // the test's own
                                        .stdoutPath = io / "stdout",
                                        .stderrPath = io / "stderr"};
  for (const std::string& e : env)
    options.env[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  orvane::testing::Process core(std::move(options));
  RunResult run;
  if (!core.Started()) {
    ADD_FAILURE() << core.StartError();
    return run;
  }
  const int status = core.Wait();
  run.code = status < 0 ? -1 : status;  // a signal
  run.out = core.Stdout();
  run.err = core.Stderr();
  return run;
}

int SignerCount(const fs::path& file) {
  std::string der = ReadTestFile(file);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  base::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  if (!cms) return -1;
  return sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get()));
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    fs::create_directories(dir_ / "bin");
    program_ = dir_ / "bin" / "Orvane.Core";
    fs::copy_file(ORVANE_CORE_PROGRAM, program_);
    // "drivers" beside the executable is the drivers folder: a named driver and one that the
    // automatic search finds (it tries the .so files).
    hsm_.LinkModule(dir_ / "bin" / "drivers", "akisp11.dll");
    hsm_.LinkModule(dir_ / "bin" / "drivers", "libsofthsm2.so");
    content_ = "%PDF-1.4 test document\n" + std::string(5000, 'z');
    doc_ = dir_ / "doc.pdf";
    WriteTestFile(doc_, content_);
    WriteTestFile(dir_ / "chain.pem", ca_.cert.Pem() + tsa_.ChainPem());
  }

  // Tokens are made before any session opens: SoftHSM reads its tokens when the module starts.
  void MakeToken(SoftHsm& hsm, const std::string& label, const std::string& pin,
                 const std::string& name) {
    pki::Identity id =
        pki::Issue(ca_, pki::SignerProfile(name, pki::NationalId(17)), pki::KeyKind::kRsa2048);
    auto made = hsm.CreateTokenWith(label, pin, id);
    ASSERT_TRUE(made) << made.error().Message();
  }

  void ExpectVerifies(const fs::path& sig) {
    auto verdict = testing::OpensslCmsVerify(
        {.signatureFile = sig, .caPem = ReadTestFile(dir_ / "chain.pem")});
    ASSERT_TRUE(verdict.ok) << verdict.output;
    EXPECT_EQ(verdict.content, content_);
  }

  static std::string ClosingBlock(const std::string& banner, const fs::path& output, size_t size,
                                  const std::string& formatLine, const std::string& timestampLine) {
    std::string s = "\n========================================\n";
    s += "✓✓✓ SUCCESS: " + banner + " Signature Created ✓✓✓\n";
    s += "========================================\n";
    s += "Output file: " + output.string() + " (" + std::to_string(size) + " bytes)\n";
    s += "\n=== Signature Format ===\n" + formatLine + "\n";
    if (!timestampLine.empty()) s += timestampLine + "\n";
    s += "\n=== Verification ===\nTest with İmzager or run:\n";
    s += "  openssl asn1parse -inform DER -in \"" + output.string() + "\"\n";
    s += "\nTo verify signature structure:\n";
    s += "  openssl cms -verify -in \"" + output.string() + "\" -inform DER -noverify -print\n";
    return s;
  }

  SoftHsm hsm_;
  TempDir dir_;
  TsaServer tsa_;
  pki::Identity ca_ = pki::MakeRootCA("Orvane CLI Test Root");
  fs::path program_;
  fs::path doc_;
  std::string content_;
};

constexpr const char* kP7sLine = "• Format: P7S (detached - signature separate from file)";
constexpr const char* kP7mLine = "• Format: P7M (enveloped - signature contains original file)";

TEST_F(ProgramTest, AutoDriverWithoutTimestampMakesBes) {
  MakeToken(hsm_, "auto", kPin, "Ayşe Yılmaz");
  for (const char* none : {"NONE", ""}) {
    SCOPED_TRACE(none);
    fs::remove(doc_.string() + ".p7s");
    RunResult r = RunCore(program_, {kPin, doc_.string(), none});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.err, "");
    const fs::path sig = doc_.string() + ".p7s";
    ASSERT_TRUE(fs::exists(sig));
    EXPECT_EQ(fs::status(sig).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    EXPECT_EQ(r.out.rfind("=== CAdES-BES Signature Generator ===\nFile: " + doc_.string() + " (" +
                              std::to_string(content_.size()) +
                              " bytes)\n\n=== Auto-detecting "
                              "driver ===\n",
                          0),
              0u)
        << r.out;
    EXPECT_TRUE(Contains(r.out, "Certificate: Ayşe Yılmaz\n"));
    EXPECT_TRUE(Contains(r.out, "Issuer: Orvane CLI Test Root\n"));
    EXPECT_TRUE(Contains(r.out, "T.C. Kimlik No: " + pki::NationalId(17) + "\n\n"));
    EXPECT_FALSE(Contains(r.out, "Timestamp"));
    EXPECT_TRUE(r.out.ends_with(
        ClosingBlock("BES", sig, fs::file_size(sig), kP7sLine, /*timestampLine=*/"")))
        << r.out;
    EXPECT_FALSE(Contains(r.out, kPin));
    ExpectVerifies(sig);
  }
}

TEST_F(ProgramTest, NamedDriverWithTsaAtLevelT) {
  MakeToken(hsm_, "tsa", kPin, "Mehmet Kaya");
  RunResult r = RunCore(program_, {"akisp11.dll", kPin, doc_.string(), tsa_.URL(), "p7s", "T"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.err, "");
  const fs::path sig = doc_.string() + ".p7s";
  EXPECT_TRUE(Contains(r.out, "=== CAdES-ES-XL Signature Generator ===\n"));
  EXPECT_TRUE(Contains(r.out, "Timestamp: " + tsa_.URL() + "\n\n"));
  EXPECT_FALSE(Contains(r.out, "Auto-detecting"));
  EXPECT_TRUE(r.out.ends_with(ClosingBlock("ES-XL", sig, fs::file_size(sig), kP7sLine,
                                           "• Timestamp: Standard RFC 3161 TSA")))
      << r.out;
  EXPECT_GE(tsa_.RequestCount(), 1);
  EXPECT_FALSE(Contains(r.out, kPin));
  ExpectVerifies(sig);
}

TEST_F(ProgramTest, P7mFormatName) {
  MakeToken(hsm_, "p7m", kPin, "Zeynep Arslan");
  RunResult r = RunCore(program_, {"akisp11.dll", kPin, doc_.string(), "none", "P7M"});
  ASSERT_EQ(r.code, 0) << r.out;
  const fs::path sig = doc_.string() + ".p7m";
  ASSERT_TRUE(fs::exists(sig));
  EXPECT_FALSE(fs::exists(doc_.string() + ".p7s"));
  EXPECT_TRUE(r.out.ends_with(ClosingBlock("BES", sig, fs::file_size(sig), kP7mLine, ""))) << r.out;
  ExpectVerifies(sig);
}

TEST_F(ProgramTest, ParallelSignatureAddsASecondSigner) {
  // Two SoftHSM configurations, one token each; the second run points SOFTHSM2_CONF at the
  // second one.
  MakeToken(hsm_, "first", kPin, "Birinci İmzacı");
  const std::string firstConf = std::getenv("SOFTHSM2_CONF");
  SoftHsm second;
  MakeToken(second, "second", kOtherPin, "İkinci İmzacı");
  const std::string secondConf = std::getenv("SOFTHSM2_CONF");

  RunResult first = RunCore(program_, {"akisp11.dll", kPin, doc_.string(), "none"},
                            {"SOFTHSM2_CONF=" + firstConf});
  ASSERT_EQ(first.code, 0) << first.out;
  const fs::path p7s = doc_.string() + ".p7s";
  ASSERT_EQ(SignerCount(p7s), 1);

  RunResult r = RunCore(program_, {"akisp11.dll", kOtherPin, p7s.string(), "none"},
                        {"SOFTHSM2_CONF=" + secondConf});
  ASSERT_EQ(r.code, 0) << r.out;
  const fs::path sig = p7s.string() + ".p7s";
  const std::string header =
      "=== Parallel Signature Mode Detected ===\nExisting signature: " + p7s.string() +
      "\nOriginal file: " + doc_.string() + " (" + std::to_string(content_.size()) + " bytes)\n\n" +
      "=== Adding Parallel CAdES-BES Signature ===\nFile: " + p7s.string() + " (" +
      std::to_string(content_.size()) + " bytes)\n\n";
  EXPECT_EQ(r.out.rfind(header, 0), 0u) << r.out;
  EXPECT_TRUE(Contains(r.out, "Certificate: İkinci İmzacı\n"));
  EXPECT_TRUE(r.out.ends_with(ClosingBlock("BES", sig, fs::file_size(sig), kP7sLine, "")));
  EXPECT_EQ(SignerCount(sig), 2);
  ExpectVerifies(sig);
}

TEST_F(ProgramTest, ParallelWithoutOriginalStopsBeforeTheToken) {
  WriteTestFile(dir_ / "other.pdf.p7s", "not even a signature");
  // A driver that does not exist: any token access would print an error of its own.
  RunResult r = RunCore(program_, {"missing.dll", kPin, (dir_ / "other.pdf.p7s").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "=== Parallel Signature Mode Detected ===\nExisting signature: " +
                       (dir_ / "other.pdf.p7s").string() +
                       "\nERROR: Original file not found: " + (dir_ / "other.pdf").string() +
                       "\nFor parallel signature, original file must exist in the same "
                       "directory\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(ProgramTest, WrongPinCreatesNothingAndKeepsAnExistingOutput) {
  MakeToken(hsm_, "pin", kPin, "Ali Veli");
  const fs::path sig = doc_.string() + ".p7s";
  RunResult r = RunCore(program_, {"akisp11.dll", "Wrong#000", doc_.string(), "none"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.ends_with("\n\nERROR: login failed: pkcs11: 0xA0: CKR_PIN_INCORRECT\n"))
      << r.out;
  EXPECT_FALSE(Contains(r.out, "Wrong#000"));
  EXPECT_FALSE(fs::exists(sig));

  WriteTestFile(sig, "earlier signature");
  r = RunCore(program_, {"akisp11.dll", "Wrong#000", doc_.string(), "none"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(ReadTestFile(sig), "earlier signature");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 4)
      << "a temporary file was left behind";  // bin, chain.pem, doc.pdf, doc.pdf.p7s
}

TEST_F(ProgramTest, UnwritableOutputIsAnErrorAndLeavesTheFolder) {
  MakeToken(hsm_, "write", kPin, "Ali Veli");
  // A folder where the output file should go: the rename over it fails (root ignores modes).
  fs::create_directories(doc_.string() + ".p7s/inside");
  RunResult r = RunCore(program_, {"akisp11.dll", kPin, doc_.string(), "none"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Contains(r.out, "\nERROR: ")) << r.out;
  EXPECT_FALSE(Contains(r.out, "SUCCESS"));
  EXPECT_TRUE(fs::is_directory(doc_.string() + ".p7s/inside"));
}

TEST_F(ProgramTest, DriverNameWithPathIsRefused) {
  for (const char* driver : {"../akisp11.dll", "/usr/lib/softhsm/x.dll", "drivers/akisp11.dll"}) {
    RunResult r = RunCore(program_, {driver, kPin, doc_.string(), "none"});
    EXPECT_EQ(r.code, 1) << driver;
    EXPECT_TRUE(Contains(r.out, "ERROR: invalid driver name")) << r.out;
    EXPECT_FALSE(fs::exists(doc_.string() + ".p7s"));
  }
}

// The program resolves every library call as it starts (the dynamic linker binds nothing
// lazily): a lazy resolution saves the vector registers, which may hold the bytes of a request
// with its PIN, in a dead frame of the calling thread's stack. Seen in the linker's own report
// of how it relocated each library in the process that ends up running.
TEST_F(ProgramTest, ResolvesEveryLibraryCallAsItStarts) {
  RunResult r = RunCore(program_, {"1234"}, {"LD_DEBUG=reloc"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.starts_with("Usage:\n")) << r.out;
  // The linker relocates every library of a process, the program last, then calls their
  // initialisers; a program started anew (exec) relocates them all again. The last run of
  // relocation lines is that of the process that ran.
  std::vector<std::string> block;
  bool inBlock = false;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    const bool relocation = line.find("relocation processing: ") != std::string::npos;
    if (relocation && !inBlock) block.clear();
    if (relocation) block.push_back(line);
    if (relocation || line.find("calling init") != std::string::npos) inBlock = relocation;
  }
  ASSERT_GT(block.size(), 3u) << r.err.substr(0, 2000);
  for (const std::string& line : block) EXPECT_FALSE(line.ends_with("(lazy)")) << line;
}

TEST_F(ProgramTest, ModesWithoutASigner) {
  RunResult usage = RunCore(program_, {"1234"});
  EXPECT_EQ(usage.code, 1);
  EXPECT_TRUE(usage.out.starts_with("Usage:\n  GUI:        tollan.exe --gui\n")) << usage.out;
  for (const char* single : {"--gui", "--TRAY"}) {
    RunResult r = RunCore(program_, {single});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, usage.out);
  }
  RunResult driverOnly = RunCore(program_, {"akisp11.dll", kPin});
  EXPECT_EQ(driverOnly.code, 1);
  EXPECT_EQ(driverOnly.out, usage.out);

  // The desktop rows of the table run the desktop application, on a port and a lock of their
  // own: internal/gui/desktop/program_test.cpp.
  // The mobile switch alone: the mobile signer, which prints its own usage text.
  RunResult mobile = RunCore(program_, {"--mobile"});
  EXPECT_EQ(mobile.code, 1);
  EXPECT_EQ(mobile.out, MobileUsageText());
  EXPECT_FALSE(fs::exists(doc_.string() + ".p7s"));
}

}  // namespace
}  // namespace orvane::cli
