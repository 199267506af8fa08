// Orvane.Core's mobile signer run as a program against the operators' loopback stand-ins,
// configured through mobile_operators.json: arguments in, output lines, files and exit codes
// out.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "internal/asn1/reader.h"
#include "internal/asn1/signed_data.h"
#include "internal/base/clock.h"
#include "internal/base/progress.h"
#include "internal/cli/mobile_signer.h"
#include "internal/cli/mode.h"
#include "internal/cli/test_quiet_change.h"
#include "internal/mobile/certificates.h"
#include "internal/mobile/detect.h"
#include "internal/mobile/provider.h"
#include "internal/mobile/settings.h"
#include "internal/mobile/signature.h"
#include "internal/timestamp/timestamp.h"
#include "testing/mobile_operators.h"
#include "testing/pki.h"
#include "testing/process.h"
#include "testing/signature_check.h"
#include "testing/temp_dir.h"
#include "testing/tsa_server.h"

namespace orvane::cli {
namespace {

namespace fs = std::filesystem;
namespace pki = orvane::testing::pki;
using testing::MobileOperator;
using testing::OperatorStandIn;
using testing::QueryReply;
using testing::ReadTestFile;
using testing::SignatureReply;
using testing::TempDir;
using testing::WriteTestFile;

// One program run: exit code (-1 if it never started), standard output and standard error.
struct CoreRun {
  int code = -1;
  std::string out, err;
};

// The number as typed, with blanks; the header echoes it unchanged, while kCleaned holds the same
// digits without the blanks.
constexpr const char* kNumber = "0555 123 45 67";
constexpr const char* kCleaned = "05551234567";
constexpr const char* kP7sLine = "• Format: P7S (detached - signature separate from file)";
constexpr const char* kP7mLine = "• Format: P7M (enveloped - signature contains original file)";

// The text every successful run ends with; size is read from the written file after the run, so
// the printed byte count is checked against the real file.
std::string ClosingBlock(const std::string& title, const std::string& output, size_t size,
                         const std::vector<std::string>& lines) {
  std::string s = "\n========================================\n";
  s += "✓✓✓ SUCCESS: " + title + " Signature Created ✓✓✓\n";
  s += "========================================\n";
  s += "Output file: " + output + " (" + std::to_string(size) + " bytes)\n";
  s += "\n=== Signature Format ===\n";
  for (const std::string& line : lines) s += line + "\n";
  s += "\n=== Verification ===\nTest with İmzager or run:\n";
  s += "  openssl asn1parse -inform DER -in \"" + output + "\"\n";
  s += "\nTo verify signature structure:\n";
  s += "  openssl cms -verify -in \"" + output + "\" -inform DER -noverify -print\n";
  return s;
}

class MobileProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new pki::Identity(pki::MakeRootCA("Orvane Mobile CLI Root"));
    signer_ = new pki::Identity(
        pki::Issue(*root_, pki::SignerProfile("Komut Satırı İmzacı", pki::NationalId(77)),
                   pki::KeyKind::kRsa2048));
  }
  static void TearDownTestSuite() {
    delete signer_;
    delete root_;
  }

  void SetUp() override {
    doc_ = (dir_ / "doc.pdf").string();
    // 4000 filler bytes after a short header, so the size printed in the header is a known,
    // non-trivial number.
    content_ = "%PDF-1.4 mobile document\n" + std::string(4000, 'm');
    WriteTestFile(doc_, content_);
    // RunCore sets XDG_CONFIG_HOME to dir_/config, so this is the settings file the program reads.
    WriteTestFile(dir_ / "config" / "Orvane" / "mobile_operators.json",
                  testing::MobileOperatorsJson(&turkcell_, &vodafone_, &turkTelekom_));
    for (OperatorStandIn* s : {&turkcell_, &vodafone_, &turkTelekom_}) {
      s->SetQueryReply(QueryReply::kMiss);
    }
  }

  // Runs the built program in dir_, sending its two streams to files in a throwaway folder.
  CoreRun RunCore(const std::vector<std::string>& args) {
    TempDir io;
    testing::Process p({.binary = ORVANE_CORE_PROGRAM,
                        .args = args,
                        .workDir = dir_.path(),
                        .stdoutPath = io / "out",
                        .stderrPath = io / "err",
                        .env = {{"XDG_CONFIG_HOME", (dir_ / "config").string()}}});
    CoreRun r;
    // A program that never starts is a test failure; r then keeps code -1, so the caller's
    // exit-code check fails as well.
    if (!p.Started()) {
      ADD_FAILURE() << p.StartError();
      return r;
    }
    r.code = p.Wait();
    r.out = p.Stdout();
    r.err = p.Stderr();
    // The operators' passwords never reach the output.
    for (MobileOperator op :
         {MobileOperator::kTurkcell, MobileOperator::kVodafone, MobileOperator::kTurkTelekom}) {
      EXPECT_EQ(r.out.find(OperatorStandIn::APPWD(op)), std::string::npos) << r.out;
    }
    // All messages, errors included, go to standard output; every run leaves standard error empty.
    EXPECT_EQ(r.err, "");
    return r;
  }

  // For example, level CAdES-T with a source gives the three header lines plus a "Timestamp
  // source:" line; the detection heading follows either way.
  std::string Header(const std::string& level, const std::string& source = "") const {
    std::string s = "=== Mobile Signature - " + level + " ===\nPhone number: " + kNumber +
                    "\nFile: " + doc_ + " (" + std::to_string(content_.size()) + " bytes)\n";
    if (!source.empty()) s += "Timestamp source: " + source + "\n";
    return s + "\n=== Detecting Mobile Signature Provider ===\n";
  }

  // The signature must verify against the root certificate and give back exactly the document's
  // content.
  void ExpectVerifies(const std::string& file) {
    auto verdict = testing::OpensslCmsVerify({.signatureFile = file, .caPem = root_->cert.Pem()});
    EXPECT_TRUE(verdict.ok) << verdict.output;
    EXPECT_EQ(verdict.content, content_);
  }

  static pki::Identity* root_;
  static pki::Identity* signer_;
  TempDir dir_;
  OperatorStandIn turkcell_{MobileOperator::kTurkcell, *signer_};
  OperatorStandIn vodafone_{MobileOperator::kVodafone, *signer_, {root_->cert}};
  OperatorStandIn turkTelekom_{MobileOperator::kTurkTelekom, *signer_};
  testing::TsaServer tsa_;
  std::string doc_;
  std::string content_;
};

pki::Identity* MobileProgramTest::root_ = nullptr;
pki::Identity* MobileProgramTest::signer_ = nullptr;

TEST_F(MobileProgramTest, Signatures) {
  struct Case {
    const char* name;
    OperatorStandIn* hit;
    std::vector<std::string> extra;  // after the switch, number and file
    std::string level;               // of the header
    std::string output;              // file name suffix
    std::string title;               // of the success line
    std::vector<std::string> lines;  // the format section
    std::string provider;
    std::string note;  // a passage the output holds besides, when not empty
  };
  // A real token bought from the test server for other bytes; the last case passes its file as the
  // timestamp source.
  const std::string tsa = tsa_.URL();
  // A stored token made for another signature: it cannot cover this one's value.
  const std::string staleToken = (dir_ / "stale.tst").string();
  {
    base::ProgressCapture quiet;
    timestamp::Options ts;
    ts.progress = quiet;
    auto token =
        timestamp::GetTimestampToken(tsa, AsBytes("an earlier signature value"), "", "", ts);
    ASSERT_TRUE(token) << token.error().Message();
    WriteTestFile(staleToken, std::string(AsText(*token)));
  }
  const Case cases[] = {
      {"BES through Turkcell",
       &turkcell_,
       {},
       "CAdES-BES",
       ".p7s",
       "Mobile BES",
       {kP7sLine, "• Level: BES (Basic Electronic Signature)"},
       "turkcell"},
      {"P7M through Vodafone",
       &vodafone_,
       {"P7M"},
       "CAdES-BES",
       ".p7m",
       "Mobile BES",
       {kP7mLine, "• Level: BES (Basic Electronic Signature)"},
       "vodafone"},
      {"CAdES-T through Turk Telekom",
       &turkTelekom_,
       {tsa},
       "CAdES-T",
       ".p7s",
       "Mobile CAdES-T",
       {kP7sLine, "• Level: CAdES-T (Timestamped Electronic Signature)",
        "• Timestamp: Standard RFC 3161 TSA"},
       "turktelekom"},
      {"format, then the source",
       &turkcell_,
       {"p7m", tsa},
       "CAdES-T",
       ".p7m",
       "Mobile CAdES-T",
       {kP7mLine, "• Level: CAdES-T (Timestamped Electronic Signature)",
        "• Timestamp: Standard RFC 3161 TSA"},
       "turkcell"},
      // A fifth argument after a source is not read.
      {"source, then no format",
       &turkcell_,
       {tsa, "p7m"},
       "CAdES-T",
       ".p7s",
       "Mobile CAdES-T",
       {kP7sLine, "• Level: CAdES-T (Timestamped Electronic Signature)",
        "• Timestamp: Standard RFC 3161 TSA"},
       "turkcell"},
      // "none" is a source like any other; it fails, and the closing block says BES.
      {"a timestamp that fails",
       &vodafone_,
       {"none"},
       "CAdES-T",
       ".p7s",
       "Mobile BES",
       {kP7sLine, "• Level: BES (Basic Electronic Signature)"},
       "vodafone"},
      {"a stored token made for another signature",
       &turkTelekom_,
       {staleToken},
       "CAdES-T",
       ".p7s",
       "Mobile BES",
       {kP7sLine, "• Level: BES (Basic Electronic Signature)"},
       "turktelekom",
       "\n⚠ Timestamp failed: the timestamp token does not cover this signature value: message "
       "imprint does not match the request\nCreating BES signature without timestamp...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (OperatorStandIn* s : {&turkcell_, &vodafone_, &turkTelekom_}) {
      s->SetQueryReply(s == c.hit ? QueryReply::kHit : QueryReply::kMiss);
    }
    const std::string output = doc_ + c.output;
    // An earlier case may have written this name, so it is removed to prove that this run wrote
    // the file.
    fs::remove(output);
    std::vector<std::string> args = {"--mobile", kNumber, doc_};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // Cases without extra arguments use -m, the rest use --mobile, so both switches are run.
    if (c.extra.empty()) args[0] = "-m";
    const CoreRun r = RunCore(args);
    ASSERT_EQ(r.code, 0) << r.out;
    // Which source the header should name: none for no extras or a lone "P7M"; the second argument
    // after "p7m"; otherwise the first. For example, {tsa, "p7m"} gives tsa and a .p7s, because
    // the later "p7m" is not read.
    const std::string source = c.extra.empty() || c.extra[0] == "P7M" ? ""
                               : c.extra[0] == "p7m"                  ? c.extra[1]
                                                                      : c.extra[0];
    // rfind at position 0 checks that the output starts with the header.
    EXPECT_EQ(r.out.rfind(Header(c.level, source), 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\n✓ Detected provider: " + c.provider + "\n\n"), std::string::npos);
    if (!c.note.empty()) {
      EXPECT_NE(r.out.find(c.note), std::string::npos) << r.out;
    }
    ASSERT_TRUE(fs::exists(output));
    // The output is created with mode 0644.
    EXPECT_EQ(fs::status(output).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    // The run's printed size must be the file's real size.
    EXPECT_TRUE(r.out.ends_with(ClosingBlock(c.title, output, fs::file_size(output), c.lines)))
        << r.out;
    ExpectVerifies(output);
  }
  // The certificate is kept for the number (its national ten digits): the first run needed two
  // approvals, the later ones one each.
  const fs::path kept = dir_ / "config" / "Orvane" / "mobile_certs" / "5551234567.der";
  ASSERT_TRUE(fs::exists(kept));
  // The stored certificate is 0600, readable only by its owner.
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Seven runs, one signature each, plus one extra approval on the first run, when the certificate
  // was fetched: 7 + 1 = 8.
  EXPECT_EQ(turkcell_.SignatureCount() + vodafone_.SignatureCount() + turkTelekom_.SignatureCount(),
            8);
}

TEST_F(MobileProgramTest, Failures) {
  // Every failing case must leave this earlier output as it is.
  WriteTestFile(doc_ + ".p7s", "earlier signature");
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::vector<std::string> args;
    // A leading "…" means only the end of the output is compared, because the text before it is
    // the same header shown in other cases.
    std::string out;  // the whole output, or (with a leading "…") its end
  };
  const std::string missing = (dir_ / "missing.pdf").string();
  const Case cases[] = {
      {"too few arguments", [] {}, {"--mobile", kNumber}, MobileUsageText()},
      {"no file",
       [] {},
       {"-m", kNumber, missing},
       "Error reading file: open " + missing + ": no such file or directory\n"},
      {"no operator claims the number",
       [] {},
       {"-m", kNumber, doc_},
       "…\nERROR: Failed to detect provider: could not detect provider for phone number: " +
           std::string(kNumber) + "\n"},
      {"a number that is none",
       [] {},
       {"-m", "0555<1>", doc_},
       "=== Mobile Signature - CAdES-BES ===\nPhone number: 0555<1>\nFile: " + doc_ + " (" +
           std::to_string(content_.size()) +
           " bytes)\n\n=== Detecting Mobile Signature Provider ===\nERROR: Failed to detect "
           "provider: invalid phone number \"0555<1>\": only digits, with an optional leading +, "
           "are allowed\n"},
      {"the operator refuses",
       [this] {
         // This setup lasts for the rest of the test; the case is last, so no other case sees the
         // error reply.
         turkcell_.SetQueryReply(QueryReply::kHit);
         turkcell_.SetSignatureReply(SignatureReply::kErrorReply);
         turkcell_.SetErrorMessage("Kullanıcı reddetti");
       },
       {"-m", kNumber, doc_},
       "…\nERROR: mobile signature failed: ZENTUErrorBegin Kullanıcı reddetti ZENTUErrorEnd\n\n"
       "Note: Mobile signature provider needs to be implemented.\nPlease implement the actual "
       "mobile signature API integration in internal/mobile/provider\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    const CoreRun r = RunCore(c.args);
    EXPECT_EQ(r.code, 1);
    if (c.out.starts_with("…")) {
      EXPECT_TRUE(r.out.ends_with(c.out.substr(std::string("…").size()))) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    // Nothing written, the earlier file kept.
    EXPECT_EQ(ReadTestFile(doc_ + ".p7s"), "earlier signature");
    // No failing run may create the certificate folder.
    EXPECT_FALSE(fs::exists(dir_ / "config" / "Orvane" / "mobile_certs"));
  }
  EXPECT_EQ(vodafone_.SignatureCount() + turkTelekom_.SignatureCount(), 0);
  // Only -m and --mobile select the mobile signer: -M is a PIN, the number a file.
  const CoreRun upper = RunCore({"-M", kCleaned, doc_});
  EXPECT_EQ(upper.code, 1);
  EXPECT_EQ(upper.out.rfind("Error reading file: open 05551234567: ", 0), 0u) << upper.out;
}

// A non-empty folder sits at the output path: the signature is made, but the final rename fails
// and the folder stays.
TEST_F(MobileProgramTest, SettingsAndOutputFailures) {
  turkcell_.SetQueryReply(QueryReply::kHit);
  // A folder where the output should go: the rename over it fails.
  fs::create_directories(doc_ + ".p7s/inside");
  CoreRun r = RunCore({"-m", kNumber, doc_});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("\nERROR: rename " + doc_ + ".p7s: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("SUCCESS"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(doc_ + ".p7s/inside"));

  // A settings file that does not parse: a clear error, no request to anyone.
  const int before = turkcell_.QueryCount();
  const fs::path file = dir_ / "config" / "Orvane" / "mobile_operators.json";
  WriteTestFile(file, "{\"turkcell\": {\"ap_pwd\": \"half");
  r = RunCore({"-m", kNumber, doc_, "p7m"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.ends_with(" bytes)\n\nERROR: mobile operator settings " + file.string() +
                              ": parse error at line 1, column 30: syntax error while parsing "
                              "value - invalid string: missing closing quote\n"))
      << r.out;
  EXPECT_EQ(r.out.find("half"), std::string::npos);
  EXPECT_EQ(turkcell_.QueryCount(), before);
  EXPECT_FALSE(fs::exists(doc_ + ".p7m"));

  // An address in clear to another machine would carry AP_PWD unprotected: refused before
  // any request.
  const int queries = turkTelekom_.QueryCount() + turkcell_.QueryCount() + vodafone_.QueryCount();
  WriteTestFile(
      file,
      R"({"vodafone": {"signature_url": "http://mobilimza.vodafone.example/Dianta2/MSS_SignatureService"}})");
  r = RunCore({"-m", kNumber, doc_});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.ends_with(" bytes)\n\nERROR: mobile operator settings " + file.string() +
                              ": member \"vodafone\": member \"signature_url\": the address must "
                              "be https (http only to a loopback host: 127.0.0.0/8, ::1 or "
                              "localhost)\n"))
      << r.out;
  EXPECT_EQ(turkTelekom_.QueryCount() + turkcell_.QueryCount() + vodafone_.QueryCount(), queries);
}

// The signer run in this process, reading its file twice where it lies, never whole.
class StreamedMobileSignerTest : public MobileProgramTest {
 protected:
  void SetUp() override {
    MobileProgramTest::SetUp();
    // More than two of the sources' blocks, each unlike the others.
    content_ = "%PDF-1.4 streamed mobile document\n";
    // More than two blocks of distinct numbers, so a block read twice or out of order would change
    // the bytes.
    for (int i = 0; content_.size() < 2 * base::ByteSource::kBlockSize + 77; ++i) {
      content_ += std::to_string(i) + " ";
    }
    WriteTestFile(doc_, content_);
    turkcell_.SetQueryReply(QueryReply::kHit);
    // The same settings folder the program run reads, so the in-memory path and the handler share
    // settings and stored certificates.
    options_.configDir = dir_ / "config" / "Orvane";
    options_.clock = &clock_;
    options_.timestamp.timeout = std::chrono::milliseconds(10'000);
  }

  // What CreateMobileSignature returns in memory for the same content, number and time.
  Bytes InMemory(const std::string& source) {
    base::ProgressCapture quiet;
    auto settings = mobile::LoadOperatorSettings(options_.configDir);
    EXPECT_TRUE(settings) << settings.error().Message();
    if (!settings) return {};
    mobile::Options operators = options_.mobile;
    operators.progress = quiet;
    auto type = mobile::DetectProvider(kNumber, *settings, operators);
    EXPECT_TRUE(type) << type.error().Message();
    if (!type) return {};
    auto provider = mobile::NewProvider(*type, *settings, operators);
    mobile::FileCertificateStore certificates(options_.configDir / "mobile_certs");
    mobile::SignatureOptions signing;
    signing.clock = &clock_;
    signing.timestamp = options_.timestamp;
    signing.certificates = &certificates;
    signing.progress = quiet;
    auto sig =
        mobile::CreateMobileSignature(*provider, kNumber, AsBytes(content_), doc_, source, signing);
    EXPECT_TRUE(sig) << sig.error().Message();
    return sig ? sig->signature : Bytes{};
  }

  // Now, cut to whole seconds and fixed for the test, so every signature in a test carries the
  // same signing time.
  base::ManualClock clock_{
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now())};
  MobileSignerOptions options_;
};

// The signature value in the first SignerInfo of a signature.
Bytes SignatureValueOf(BytesView signature) {
  auto sd = asn1::ParseSignedData(signature);
  EXPECT_TRUE(sd && !sd->SignerInfos.empty());
  if (!sd || sd->SignerInfos.empty()) return {};
  asn1::Reader top(sd->SignerInfos[0]);
  auto si = top.ReadSequence();
  if (!si) return {};
  for (int i = 0; i < 5; ++i) (void)si->Read();  // version, sid, digest, [0], algorithm
  auto value = si->ReadOctetString();
  EXPECT_TRUE(value);
  return value ? Bytes(value->begin(), value->end()) : Bytes{};
}

// The file written is, byte for byte, what the assembly returns in memory: BES in both formats,
// and CAdES-T with a stored token over this signature value (the same token for both).
TEST_F(StreamedMobileSignerTest, WritesTheBytesTheAssemblyReturnsInMemory) {
  // The BES value is timestamped once and stored; the CAdES-T cases then use that file, which
  // works only if each run yields this same signature value.
  const Bytes bes = InMemory("");
  ASSERT_FALSE(bes.empty());
  {
    base::ProgressCapture quiet;
    timestamp::Options ts;
    ts.progress = quiet;
    auto token = timestamp::GetTimestampToken(tsa_.URL(), SignatureValueOf(bes), "", "", ts);
    ASSERT_TRUE(token) << token.error().Message();
    WriteTestFile(dir_ / "stamp.tst", std::string(AsText(*token)));
  }
  const std::string stamp = (dir_ / "stamp.tst").string();
  struct Case {
    std::vector<std::string> extra;
    std::string output, source, title;
  } cases[] = {
      {{}, doc_ + ".p7s", "", "Mobile BES"},
      {{"p7m"}, doc_ + ".p7m", "", "Mobile BES"},
      {{stamp}, doc_ + ".p7s", stamp, "Mobile CAdES-T"},
      {{"P7M", stamp}, doc_ + ".p7m", stamp, "Mobile CAdES-T"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output + " " + c.source);
    fs::remove(c.output);
    std::vector<std::string> args = {"--mobile", kNumber, doc_};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    base::ProgressCapture out;
    ASSERT_EQ(handleMobileSignature(args, out, options_), 0) << out.Text();
    EXPECT_NE(out.Text().find("SUCCESS: " + c.title + " Signature Created"), std::string::npos)
        << out.Text();
    const std::string written = ReadTestFile(c.output);
    // Computed after the run, with the same source, so both sides see the same stored certificate
    // and token.
    const Bytes expected = InMemory(c.source);
    EXPECT_TRUE(std::ranges::equal(AsBytes(written), expected))
        << written.size() << " bytes written, " << expected.size() << " in memory";
    ExpectVerifies(c.output);
  }
}

// A file changed between the reads is refused, and nothing is written.
TEST_F(StreamedMobileSignerTest, AFileChangedBetweenTheReadsIsRefused) {
  WriteTestFile(doc_ + ".p7s", "earlier signature");
  MobileSignerOptions options = options_;
  // Between the reads the document grows by four bytes, a change its size alone shows.
  options.beforeWrite = [this] { WriteTestFile(doc_, content_ + "more"); };
  base::ProgressCapture out;
  EXPECT_EQ(handleMobileSignature(std::vector<std::string>{"-m", kNumber, doc_}, out, options), 1);
  EXPECT_TRUE(
      out.Text().ends_with("ERROR: read " + doc_ + ": the file changed while it was read\n"))
      << out.Text();
  // The refused run keeps the earlier output and leaves no temporary file beside it.
  EXPECT_EQ(ReadTestFile(doc_ + ".p7s"), "earlier signature");
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(base::IsAtomicTempName(e.path().filename().string())) << e.path();
  }
}

// A document changed between the reads where neither its size nor its modification time shows
// it is hashed again as it is copied into the .p7m: the run fails naming it, and nothing is
// written.
TEST_F(StreamedMobileSignerTest, AContentChangedUnderTheSameSizeAndTimeIsRefused) {
  // Two quiet ways to change the content while keeping its size and modification time, each run on
  // a fresh document.
  for (auto way : {test::QuietChange::Way::kSharedMapping, test::QuietChange::Way::kTimeSetBack}) {
    SCOPED_TRACE(test::QuietChange::Name(way));
    WriteTestFile(doc_, content_);
    // A .p7m, because copying the content into the enveloped output is where it is hashed again.
    WriteTestFile(doc_ + ".p7m", "earlier signature");
    test::QuietChange change(doc_, way);
    MobileSignerOptions options = options_;
    options.beforeWrite = [&] { change.Apply(); };
    base::ProgressCapture out;
    EXPECT_EQ(
        handleMobileSignature(std::vector<std::string>{"-m", kNumber, doc_, "p7m"}, out, options),
        1);
    EXPECT_TRUE(
        out.Text().ends_with("ERROR: read " + doc_ + ": the file changed while it was read\n"))
        << out.Text();
    EXPECT_TRUE(ReadTestFile(doc_ + ".p7m") == "earlier signature");
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      EXPECT_FALSE(base::IsAtomicTempName(e.path().filename().string())) << e.path();
    }
  }
}

}  // namespace
}  // namespace orvane::cli
