// The command-line smart-card signer reads its file twice where it lies, never whole: the bytes
// it writes are those the engine returns in memory for the same content, at every level and
// format, for new and parallel signatures; a file that changes between the two reads is
// refused, and nothing is written, whether its size and modification time show the change or not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/progress.h"
#include "internal/cades/cades.h"
#include "internal/cli/signer.h"
#include "internal/cli/test_quiet_change.h"
#include "internal/pkcs11/session.h"
#include "testing/loopback_server.h"
#include "testing/pki.h"
#include "testing/revocation_services.h"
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

constexpr const char* kPin = "Qz#8071wv";

std::vector<std::string> Args(std::initializer_list<std::string> args) { return args; }

// A content of more than two of the sources' blocks, each block unlike the others.
std::string LargeContent() {
  std::string s = "%PDF-1.4 streamed document\n";
  for (int i = 0; s.size() < 2 * base::ByteSource::kBlockSize + 333; ++i) {
    s += std::to_string(i) + (i % 17 == 0 ? "\n" : " ");
  }
  return s;
}

class StreamedSignerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    // The signer names its issuer's address and an OCSP responder on loopback; the responder
    // answers every request with one response made beforehand (no nonce: an echoed nonce would
    // differ between the two signatures compared).
    pki::CertProfile profile = pki::SignerProfile("Akış İmzacı", pki::NationalId(23));
    profile.caIssuersUrl = services_.URL("/ca.cer");
    profile.ocspUrl = services_.URL("/ocsp");
    signer_ = pki::Issue(ca_, profile, pki::KeyKind::kRsa2048);
    const pki::Identity& signer = *signer_;
    services_.Put("/ca.cer", ca_.cert.Der(), "application/pkix-cert");
    const Bytes ocsp = orvane::testing::FixedOcspResponse(dir_ / "ocsp", ca_, signer);
    ASSERT_FALSE(ocsp.empty()) << ReadTestFile(dir_ / "ocsp" / "ocsp.log");
    services_.Put("/ocsp", ocsp, "application/ocsp-response");

    auto made = hsm_.CreateTokenWith("stream", kPin, signer);
    ASSERT_TRUE(made) << made.error().Message();
    hsm_.LinkModule(dir_ / "drivers", "akisp11.dll");
    content_ = LargeContent();
    doc_ = dir_ / "doc.pdf";
    WriteTestFile(doc_, content_);
    WriteTestFile(dir_ / "chain.pem", ca_.cert.Pem() + tsa_.ChainPem());

    // A stored token, so that both signatures compared carry the same one.
    auto query = RunProgram({"openssl", "ts", "-query", "-data", doc_.string(), "-sha256", "-cert",
                             "-out", (dir_ / "req.tsq").string()});
    ASSERT_TRUE(query) << query.error().Message();
    httpserver::Request r;
    r.method = "POST";
    r.target = r.path = r.rawPath = "/";
    r.body = ReadTestFile(dir_ / "req.tsq");
    r.headers.Set("Content-Type", "application/timestamp-query");
    httpserver::Response reply = tsa_.Serve(r);
    ASSERT_EQ(reply.status, 200);
    token_ = (dir_ / "stamp.tst").string();
    WriteTestFile(token_, std::string(reply.body.begin(), reply.body.end()));

    options_.token.driversDir = dir_ / "drivers";
    options_.cades.clock = &clock_;
    options_.cades.timestamp.timeout = std::chrono::milliseconds(10'000);
  }

  // What the engine returns in memory, on a session of its own, for the arguments the command
  // line was given.
  Bytes InMemory(const std::vector<std::string>& args, const std::string& existing = "") {
    std::optional<SignerArgs> a = ParseSignerArgs(args);
    EXPECT_TRUE(a);
    if (!a) return {};
    auto session = pkcs11::InitPKCS11((dir_ / "drivers" / "akisp11.dll").string(), kPin);
    EXPECT_TRUE(session) << session.error().Message();
    if (!session) return {};
    cades::Options engine = options_.cades;
    engine.progress = engineLines_;
    Result<Bytes> sig =
        existing.empty() ? cades::CreateCAdESSignature(*session, AsBytes(content_), a->input,
                                                       a->timestamp, a->level, "", "", engine)
                         : cades::AddParallelSignature(*session, AsBytes(content_), a->timestamp,
                                                       AsBytes(existing), a->level, "", "", engine);
    session->Cleanup();
    EXPECT_TRUE(sig) << sig.error().Message();
    return sig ? *sig : Bytes{};
  }

  void ExpectVerifies(const fs::path& sig) {
    auto verdict = testing::OpensslCmsVerify(
        {.signatureFile = sig, .caPem = ReadTestFile(dir_ / "chain.pem")});
    ASSERT_TRUE(verdict.ok) << verdict.output;
    EXPECT_TRUE(verdict.content == content_);
  }

  // The document signed by the command line into doc.pdf.p7s (the parallel signatures'
  // input): its bytes, empty when the run failed.
  std::string SignedP7s() {
    base::ProgressCapture out;
    const int code =
        RunSmartCardSigner(Args({"akisp11.dll", kPin, doc_.string(), "none"}), out, options_);
    EXPECT_EQ(code, 0) << out.Text();
    return code == 0 ? ReadTestFile(doc_.string() + ".p7s") : "";
  }

  // The files the signer left in the folder, temporary ones included.
  std::vector<std::string> FolderNames() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
  SoftHsm hsm_;
  TsaServer tsa_;
  orvane::testing::LoopbackServer services_;
  pki::Identity ca_ = pki::MakeRootCA("Orvane Stream Test Root");
  std::optional<pki::Identity> signer_;
  base::ManualClock clock_{
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now())};
  SignerOptions options_;
  base::ProgressCapture engineLines_;
  std::string content_;
  fs::path doc_;
  std::string token_;
};

// Every level the command line takes ("esa" gives the default), with and without a timestamp,
// both formats, a new signature and a parallel one over it: the file written is, byte for byte,
// what the engine returns in memory, and the engine's lines are the same.
TEST_F(StreamedSignerTest, WritesTheBytesTheEngineReturnsInMemory) {
  struct Row {
    const char* level;
    bool timestamp;
  } rows[] = {{"bes", false},  {"bes", true}, {"t", true},
              {"xlong", true}, {"p4", true},  {"esa", true}};
  for (const Row& row : rows) {
    for (const char* format : {"p7s", "p7m"}) {
      const std::string source = row.timestamp ? token_ : "none";
      SCOPED_TRACE(std::string(row.level) + " " + format + " " + source);
      // The new signature in p7s (the first format) is the parallel signatures' input.
      const std::string p7s = doc_.string() + ".p7s";
      for (bool parallel : {false, true}) {
        SCOPED_TRACE(parallel ? "parallel" : "new");
        const std::string input = parallel ? p7s : doc_.string();
        const std::vector<std::string> args = {"akisp11.dll", kPin,   input,
                                               source,        format, row.level};
        const fs::path output = input + "." + format;
        fs::remove(output);
        // The existing signature, as the parallel signature's input had it.
        const std::string existing = parallel ? ReadTestFile(p7s) : "";
        base::ProgressCapture out;
        ASSERT_EQ(RunSmartCardSigner(args, out, options_), 0) << out.Text();
        const std::string written = ReadTestFile(output);
        engineLines_.Clear();
        const Bytes expected = InMemory(args, existing);
        ASSERT_FALSE(expected.empty());
        EXPECT_TRUE(AsBytes(written).size() == expected.size() &&
                    std::ranges::equal(AsBytes(written), expected))
            << written.size() << " bytes written, " << expected.size() << " in memory";
        EXPECT_NE(out.Text().find(engineLines_.Text()), std::string::npos)
            << out.Text() << "\n----\n"
            << engineLines_.Text();
        EXPECT_NE(out.Text().find("Output file: " + output.string() + " (" +
                                  std::to_string(expected.size()) + " bytes)\n"),
                  std::string::npos);
        ExpectVerifies(output);
      }
    }
  }
}

// A file changed between the reads (after the signature was made, before it is written): by
// its size or by its modification time alone, the document of a new signature, the existing
// signature of a parallel one, or its original document. The run fails naming the file, and
// nothing is written: the output that was there stays, and no temporary file is left.
TEST_F(StreamedSignerTest, AFileChangedBetweenTheReadsIsRefused) {
  const std::string p7s = doc_.string() + ".p7s";
  const std::string signature = SignedP7s();
  ASSERT_FALSE(signature.empty());

  struct Change {
    const char* name;
    void (*apply)(const fs::path&);
  } changes[] = {
      {"grown",
       [](const fs::path& p) {
         std::string bytes = ReadTestFile(p);
         WriteTestFile(p, bytes + "x");
       }},
      {"touched",
       [](const fs::path& p) {
         // The same bytes under another modification time.
         const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 7}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       }},
  };
  struct Road {
    const char* name;
    std::string input;    // the signer's input
    std::string changed;  // the file changed between the reads
  } roads[] = {
      {"new signature", doc_.string(), doc_.string()},
      {"parallel, the existing signature", p7s, p7s},
      {"parallel, the original document", p7s, doc_.string()},
  };
  for (const Road& road : roads) {
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(road.name) + ", " + change.name);
      WriteTestFile(doc_, content_);
      WriteTestFile(p7s, signature);
      const std::string output = road.input + ".p7s";
      if (output != p7s) WriteTestFile(output, "the signature that was there");
      const std::string before = ReadTestFile(output);
      const std::vector<std::string> names = FolderNames();
      SignerOptions options = options_;
      bool called = false;
      options.beforeWrite = [&] {
        called = true;
        change.apply(road.changed);
      };
      base::ProgressCapture out;
      EXPECT_EQ(RunSmartCardSigner(Args({"akisp11.dll", kPin, road.input, "none"}), out, options),
                1);
      EXPECT_TRUE(called);
      EXPECT_TRUE(out.Text().ends_with("ERROR: read " + road.changed +
                                       ": the file changed while it was read\n"))
          << out.Text();
      EXPECT_EQ(out.Text().find("SUCCESS"), std::string::npos);
      EXPECT_EQ(ReadTestFile(output), before);
      EXPECT_EQ(FolderNames(), names);
    }
  }
}

// A file's bytes changed between the reads where neither its size nor its modification time
// shows it. A content copied into the signature (the document of a new signature, the content
// enveloped in the existing signature of a parallel one) is hashed again as it is copied: the
// run fails naming the file, and nothing is written. The original document of a parallel
// signature is not copied (the signature carries the content enveloped in the existing one,
// compared with the document as it was hashed): the signature is written, and it verifies.
TEST_F(StreamedSignerTest, AContentChangedUnderTheSameSizeAndTimeIsRefused) {
  const std::string p7s = doc_.string() + ".p7s";
  const std::string signature = SignedP7s();
  ASSERT_FALSE(signature.empty());

  struct Road {
    const char* name;
    std::string input;    // the signer's input
    std::string changed;  // the file changed between the reads
    bool refused;
  } roads[] = {
      {"new signature", doc_.string(), doc_.string(), true},
      {"parallel, the existing signature", p7s, p7s, true},
      {"parallel, the original document", p7s, doc_.string(), false},
  };
  for (const Road& road : roads) {
    for (auto way :
         {test::QuietChange::Way::kSharedMapping, test::QuietChange::Way::kTimeSetBack}) {
      SCOPED_TRACE(std::string(road.name) + ", " + test::QuietChange::Name(way));
      WriteTestFile(doc_, content_);
      WriteTestFile(p7s, signature);
      const std::string output = road.input + ".p7m";
      WriteTestFile(output, "the signature that was there");
      const std::vector<std::string> names = FolderNames();
      test::QuietChange change(road.changed, way);
      SignerOptions options = options_;
      options.beforeWrite = [&] { change.Apply(); };
      base::ProgressCapture out;
      const int code = RunSmartCardSigner(
          Args({"akisp11.dll", kPin, road.input, "none", "p7m", "bes"}), out, options);
      if (!road.refused) {
        EXPECT_EQ(code, 0) << out.Text();
        // The verifier compares the content it gives with content_, the document as it was.
        ExpectVerifies(output);
        continue;
      }
      EXPECT_EQ(code, 1);
      EXPECT_TRUE(out.Text().ends_with("ERROR: read " + road.changed +
                                       ": the file changed while it was read\n"))
          << out.Text();
      EXPECT_EQ(out.Text().find("SUCCESS"), std::string::npos);
      EXPECT_TRUE(ReadTestFile(output) == "the signature that was there");
      EXPECT_EQ(FolderNames(), names);
    }
  }
}

// A parallel signature over an existing one larger than the reader's limit for outside input:
// the limit holds what is read of the existing signature beside its content, not the content,
// which is only copied. (In memory the whole signature is outside input, and it is refused.)
TEST_F(StreamedSignerTest, AParallelSignatureTakesAnExistingOneLargerThanTheReadersLimit) {
  base::ProgressCapture out;
  ASSERT_EQ(RunSmartCardSigner(Args({"akisp11.dll", kPin, doc_.string(), "none"}), out, options_),
            0);
  const std::string p7s = doc_.string() + ".p7s";
  ASSERT_GT(fs::file_size(p7s), 2u * base::ByteSource::kBlockSize);
  SignerOptions limited = options_;
  limited.cades.existingSignatureLimits.maxSize = 64 * 1024;

  // Today's road in memory refuses it.
  auto session = pkcs11::InitPKCS11((dir_ / "drivers" / "akisp11.dll").string(), kPin);
  ASSERT_TRUE(session) << session.error().Message();
  cades::Options engine = limited.cades;
  engine.progress = engineLines_;
  auto refused = cades::AddParallelSignature(*session, AsBytes(content_), "",
                                             AsBytes(ReadTestFile(p7s)), "bes", "", "", engine);
  session->Cleanup();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "parse ContentInfo: asn1: input of " +
                                           std::to_string(fs::file_size(p7s)) +
                                           " bytes exceeds the limit of 65536 bytes");

  out.Clear();
  ASSERT_EQ(RunSmartCardSigner(Args({"akisp11.dll", kPin, p7s, "none"}), out, limited), 0)
      << out.Text();
  ExpectVerifies(p7s + ".p7s");
}

}  // namespace
}  // namespace orvane::cli
