// The test signature on SoftHSM2 tokens, in every profile, each result checked by its family's
// verifier; the long-term levels over the loopback TSA and the chain's OCSP and CRL services.
#include "internal/gui/handlers/sign_handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/progress.h"
#include "internal/gui/dialogs/pin_dialog.h"
#include "internal/i18n/i18n.h"
#include "internal/logger/logger.h"
#include "internal/toolkit/headless.h"
#include "orvane/build_settings.h"
#include "testing/archive_chain.h"
#include "testing/fake_pkcs11.h"
#include "testing/log_capture.h"
#include "testing/pdf_check.h"
#include "testing/pkcs11_slots.h"
#include "testing/pki.h"
#include "testing/process.h"
#include "testing/signature_check.h"
#include "testing/softhsm.h"
#include "testing/temp_dir.h"
#include "testing/tsa_server.h"

namespace orvane::gui::handlers {
namespace {

namespace fs = std::filesystem;
namespace pki = orvane::testing::pki;
using i18n::T;
using orvane::testing::OpensslCmsVerify;
using orvane::testing::ReadTestFile;
using orvane::testing::RunProgram;
using orvane::testing::SoftHsm;
using orvane::testing::WriteTestFile;

// Letters and signs, so the PIN cannot turn up by chance in a serial number or a digest.
constexpr const char* kPin = "Tq#5802hx";
constexpr const char* kWrongPin = "Wz%3317kd";

// The archive fixture's chain, with its PEM open to the verifiers.
class Chain : public orvane::testing::ArchiveChain {
 public:
  // Exposes the base fixture's chainPem_ read-only, so the openssl check can join it with the two
  // timestamp services' chains into one CA bundle.
  const std::string& ChainPem() const { return chainPem_; }
};

// Built once per suite and reached through the global pointer, because the tokens, servers and
// identities cost too much to remake per test. The three slot indices stay at -1 until
// SetUpTestSuite has created the tokens and looked up their labels.
struct Shared {
  SoftHsm hsm;
  Chain chain;
  orvane::testing::TsaServer tsa;
  orvane::testing::TsaServer national;  // the national service's stand-in
  pki::Identity other =
      pki::Issue(pki::MakeRootCA("Orvane Başka Kök"),
                 pki::SignerProfile("Mehmet Öz", pki::NationalId(13)), pki::KeyKind::kP256);
  // Two key pairs on one token, under a root of their own.
  pki::Identity pairRoot = pki::MakeRootCA("Orvane İki Anahtar Kök");
  pki::Identity pairRsa = pki::Issue(
      pairRoot, pki::SignerProfile("Ayşe Birinci", pki::NationalId(31)), pki::KeyKind::kRsa2048);
  pki::Identity pairEc = pki::Issue(
      pairRoot, pki::SignerProfile("Ayşe İkinci", pki::NationalId(32)), pki::KeyKind::kP256);
  int archiveSlot = -1;
  int otherSlot = -1;
  int pairSlot = -1;
};
// Stays null when SoftHSM2 is missing; SetUp turns that into a skip for every fixture test.
Shared* shared = nullptr;

class SignHandlerTest : public ::testing::Test {
 protected:
  // MakeChain runs before any token is created, because the Arsiv token stores the chain's signer.
  // The slots are looked up by label only after all three tokens exist, since the index SoftHSM
  // gives each token is not known in advance.
  static void SetUpTestSuite() {
    // Returning here leaves shared null, which is the signal SetUp checks.
    if (!SoftHsm::Available()) return;
    shared = new Shared;
    shared->chain.MakeChain(orvane::testing::ChainCase{.name = "gui"});
    // Tokens first: SoftHSM reads them when the module starts.
    ASSERT_TRUE(shared->hsm.CreateTokenWith("Arsiv", kPin, shared->chain.Signer()).has_value());
    ASSERT_TRUE(shared->hsm.CreateTokenWith("Diger", kPin, shared->other).has_value());
    ASSERT_TRUE(shared->hsm.CreateTokenWithPairs("Iki", kPin, {&shared->pairRsa, &shared->pairEc})
                    .has_value());
    // value() on a missing label stops the suite here instead of handing out an index for a token
    // that was never made.
    shared->archiveSlot = testing::FindTokenSlot(SoftHsm::kModulePath, "Arsiv").value().index;
    shared->otherSlot = testing::FindTokenSlot(SoftHsm::kModulePath, "Diger").value().index;
    shared->pairSlot = testing::FindTokenSlot(SoftHsm::kModulePath, "Iki").value().index;
  }
  // delete on a null pointer does nothing, so this also covers the case where SetUpTestSuite
  // returned early.
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }

  // XDG_DATA_HOME points into this test's temporary folder, so the test-signature folder and the
  // signature.log that Records() reads both land there. The logger is reset after the variable
  // changes so its log goes under the new folder. Progress capture and the national URL are wired
  // into each engine's options, so the empty-level profile reaches the local national service.
  void SetUp() override {
    if (shared == nullptr) GTEST_SKIP() << "SoftHSM2 is not installed";
    env_.Set("XDG_DATA_HOME", (dir_ / "data").string());
    logger::detail::ResetForTesting();
    config_ = config::DefaultConfig();
    config_.TimestampServer = shared->tsa.URL();
    handler_.options.cades.progress = progress_;
    handler_.options.pades.progress = progress_;
    handler_.options.cades.timestamp.nationalURL = shared->national.BaseURL();
    handler_.options.xades.progress = progress_;
    handler_.options.xades.timestamp.progress = progress_;
    handler_.options.xades.timestamp.nationalURL = shared->national.BaseURL();
  }
  void TearDown() override { logger::detail::ResetForTesting(); }

  // IsConnected is set because the handler refuses an unconnected card before anything else, as
  // the button test shows.
  static cards::CardInfo Card(int slot) {
    cards::CardInfo card;
    card.DriverName = "libsofthsm2.so";
    card.DriverPath = SoftHsm::kModulePath;
    card.SlotIndex = slot;
    card.IsConnected = true;
    return card;
  }
  // Gives the shared-pointer form that askPINAndSign and SelectAndSignFile take.
  static x509::CertificatePtr Cert(const pki::Identity& id) { return id.cert.shared(); }
  static const pki::Identity& Archive() { return shared->chain.Signer(); }

  // The folder TestSignatureDir resolves to under the XDG_DATA_HOME that SetUp sets.
  fs::path Dir() const { return dir_ / "data" / "Orvane" / "test-signature"; }
  // The signature log's messages, without their times.
  std::vector<std::string> Records() const { return Records(dir_ / "data"); }
  // Reads the log under any data home and splits it on '\n'; text after the last newline is not
  // returned, and a missing log gives an empty list. Each line loses its first 27 characters, the
  // timestamp: 10 for the date, a space, 15 for the time with microseconds, and a space. Lines of
  // 27 characters or fewer are kept whole.
  static std::vector<std::string> Records(const fs::path& dataHome) {
    fs::path log = dataHome / "Orvane" / "logs" / "signature.log";
    std::vector<std::string> out;
    if (!fs::exists(log)) return out;
    std::string text = ReadTestFile(log);
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = text.substr(start, nl - start);
      out.push_back(line.size() > 27 ? line.substr(27) : line);  // "2006/01/02 15:04:05.000000 "
    }
    return out;
  }
  // Checks that the records contain the wanted records as a subsequence. Each search starts where
  // the previous match was found, so other records may sit between them, but a wanted record that
  // appears only before its predecessor fails. The ASSERT leaves only this helper.
  void ExpectRecordsInOrder(const std::vector<std::string>& want) const {
    auto got = Records();
    auto at = got.begin();
    for (const auto& w : want) {
      at = std::find(at, got.end(), w);
      ASSERT_NE(at, got.end()) << "record missing or out of order: " << w;
    }
  }
  // True if the exact record appears anywhere in the log, in any position.
  bool Recorded(const std::string& line) const {
    auto got = Records();
    return std::find(got.begin(), got.end(), line) != got.end();
  }
  // The dialog the last action left on top.
  const toolkit::DialogPtr& Top() const { return window_.Dialogs().back(); }

  // The CA bundle joins the signer chain and both timestamp chains, so the signer and either
  // service's timestamp token can all be built to a root. The content check proves the sample text
  // is encapsulated in the signature.
  void ExpectCmsVerifies(const fs::path& signature, std::string_view content) {
    auto verdict = OpensslCmsVerify(
        {.signatureFile = signature,
         .caPem = shared->chain.ChainPem() + shared->tsa.ChainPem() + shared->national.ChainPem()});
    ASSERT_TRUE(verdict.ok) << verdict.output;
    EXPECT_EQ(verdict.content, content);
  }

  // xmlsec1 --verify with the signer's certificate; the Id attributes of ds:Object and
  // xades:SignedProperties declared as IDs (the document has no DTD).
  void ExpectXmlsecVerifies(const fs::path& document) {
    // xmlsec1 checks against this certificate file instead of building a chain.
    WriteTestFile(dir_ / "signer.pem", Archive().cert.Pem());
    auto r = RunProgram({"xmlsec1", "--verify", "--id-attr:Id",
                         std::string(xades::kNamespaceDS) + ":Object", "--id-attr:Id",
                         std::string(xades::kNamespaceXAdES) + ":SignedProperties",
                         "--pubkey-cert-pem", (dir_ / "signer.pem").string(), document.string()});
    ASSERT_TRUE(r) << r.error().Message();
    // Two of two means both references in SignedInfo were digested and matched.
    EXPECT_NE(r->find("SignedInfo References (ok/all): 2/2"), std::string::npos) << *r;
  }

  // A fresh data folder for each test, so files and logs from one test never reach the next.
  orvane::testing::TempDir dir_;
  orvane::testing::ScopedEnv env_;
  orvane::testing::LogCapture log_;
  base::ProgressCapture progress_;
  // The tests change config_ after handler_ is built, and the handler has to see those changes.
  config::AppConfig config_;
  toolkit::HeadlessWindow window_{"main"};
  // Declared last because members are initialized in declaration order, and the handler takes
  // window_ and config_.
  SignHandler handler_{&window_, config_};
};

// Pins the exact sample texts, since the signing records quote their byte counts, and derives the
// XAdES text from the PAdES one.
TEST(SampleTexts, HaveTheirSizesAndLines) {
  EXPECT_EQ(kCAdESSampleText.size(), 510u);
  EXPECT_EQ(kPAdESSampleText.size(), 182u);
  EXPECT_EQ(kXAdESSampleText.size(), 184u);
  EXPECT_TRUE(kCAdESSampleText.starts_with(
      "Bu örnek metin dosyası elektronik imza testi için oluşturulmuştur.\n\n"));
  EXPECT_TRUE(kCAdESSampleText.ends_with("- Sertifika Zinciri\n\nTest amaçlı örnek belge."));
  std::string xades(kPAdESSampleText);
  // "PDF dosyasi" has 11 characters and "metin dosyasi" has 13, so 182 + 2 gives the 184 bytes
  // checked above; the second swap keeps the length at 19.
  xades.replace(xades.find("PDF dosyasi"), 11, "metin dosyasi");
  xades.replace(xades.find("PAdES (PDF Advanced"), 19, "XAdES (XML Advanced");
  EXPECT_EQ(xades, kXAdESSampleText);
  // Five newlines: the PAdES text has six lines, the last without a trailing newline.
  EXPECT_EQ(std::count(kPAdESSampleText.begin(), kPAdESSampleText.end(), '\n'), 5);
}

// The order of precedence is a non-empty XDG_DATA_HOME, then HOME/.local/share, then TMPDIR, then
// /tmp. An empty value counts as unset, as the third and fifth cases show.
TEST(TestSignatureDir, IsAFolderOfTheApplicationsOwnInTheDataFolder) {
  struct Case {
    std::optional<std::string> xdgData, home, tmpdir;
    const char* want;
  } cases[] = {
      {"/srv/data", "/home/ayse", "/var/tmp/t", "/srv/data/Orvane/test-signature"},
      {std::nullopt, "/home/ayse", "/var/tmp/t", "/home/ayse/.local/share/Orvane/test-signature"},
      {"", "/home/ayse", std::nullopt, "/home/ayse/.local/share/Orvane/test-signature"},
      // Neither known: the temporary folder, never the executable's (the installation folder).
      {std::nullopt, std::nullopt, "/var/tmp/t", "/var/tmp/t/Orvane/test-signature"},
      {"", "", "", "/tmp/Orvane/test-signature"},
      {std::nullopt, std::nullopt, std::nullopt, "/tmp/Orvane/test-signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // A fresh ScopedEnv per case restores the environment when the iteration ends.
    orvane::testing::ScopedEnv env;
    env.Set("XDG_DATA_HOME", c.xdgData).Set("HOME", c.home).Set("TMPDIR", c.tmpdir);
    EXPECT_EQ(TestSignatureDir(), fs::path(c.want));
    // sampleFilePath joins a file name onto the same folder, whichever variable chose it.
    EXPECT_EQ(SignHandler::sampleFilePath("sample.txt"), fs::path(c.want) / "sample.txt");
  }
}

// One profile of the settings: what the test signs, at which level, and the dialog it ends with.
enum class Family { kCMS, kPDF, kXML };
// signatureLevel is the config value, level is the text the CAdES record prints for it, and title
// and message are translation keys for the success dialog.
struct Profile {
  const char* signatureLevel;
  Family family;
  const char* level;  // as the CAdES record shows it
  const char* title;
  const char* message;
};

class ProfileTest : public SignHandlerTest, public ::testing::WithParamInterface<Profile> {};

TEST_P(ProfileTest, SignsTheSampleAndItsVerifierAcceptsIt) {
  const Profile& p = GetParam();
  config_.SignatureLevel = p.signatureLevel;
  // The empty level also takes the empty timestamp server: the national service's default.
  const bool national = std::string(p.signatureLevel).empty();
  if (national) config_.TimestampServer.clear();
  // The national server is shared by every test, so only an increase over this count can be put
  // down to this test.
  const int nationalBefore = shared->national.RequestCount();

  // The Arsiv token holds the chain's signer, so the certificate passed in matches the card.
  auto r = handler_.performSignWithPIN(Card(shared->archiveSlot), Archive().cert.get(),
                                       Archive().cert.Der(), kPin);
  ASSERT_TRUE(r.has_value()) << r.error().Message() << "\n" << progress_.Text();
  // Exactly one dialog means the success dialog is the only one, with no error shown first.
  ASSERT_EQ(window_.Dialogs().size(), 1u);
  EXPECT_EQ(Top()->kind, toolkit::Dialog::Kind::kInformation);
  EXPECT_EQ(Top()->title, T(p.title));
  EXPECT_EQ(Top()->message, T(p.message));

  struct stat st {};
  ASSERT_EQ(stat(Dir().c_str(), &st), 0);
  // Masking with 07777 keeps the permission and special bits and drops the file type; the folder
  // must be owner-only.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The record shows the URL actually used: the built-in national URL when the level and server
  // are both empty.
  const std::string ts = national ? settings::kNationalTimestampURL : shared->tsa.URL();
  if (p.family == Family::kXML) {
    // The text in memory was signed; the file holds the same text.
    EXPECT_EQ(ReadTestFile(Dir() / "sample.txt"), kXAdESSampleText);
    ExpectXmlsecVerifies(Dir() / "sample_signed.xml");
    ExpectRecordsInOrder(
        {"=== Starting Sign with PIN ===", "=== Starting XAdES Sign ===",
         "Sample file created: " + (Dir() / "sample.txt").string() + " (184 bytes)",
         "PKCS#11 initialized successfully", "XAdES configuration: TimestampServer=" + ts,
         "Creating XAdES-T signature...",
         "Signed XML saved to: " + (Dir() / "sample_signed.xml").string(),
         "=== XAdES Sign Completed Successfully ==="});
    // No .p7s next to the sample shows the PDF or XML branch ran instead of CAdES.
    EXPECT_FALSE(fs::exists(Dir() / "sample.txt.p7s"));
  } else if (p.family == Family::kPDF) {
    const Bytes signedPdf = ToBytes(ReadTestFile(Dir() / "sample_signed.pdf"));
    // pdfsig must accept the signature and name the archive signer's common name.
    EXPECT_TRUE(testing::PdfsigValid(signedPdf, {x509::SubjectCommonName(Archive().cert.get())}));
    EXPECT_TRUE(ReadTestFile(Dir() / "sample.pdf").starts_with("%PDF-"));
    ExpectRecordsInOrder({"=== Starting Sign with PIN ===", "=== Starting PAdES Sign ===",
                          "Sample PDF created: " + (Dir() / "sample.pdf").string() + " (" +
                              std::to_string(fs::file_size(Dir() / "sample.pdf")) + " bytes)",
                          "PKCS#11 initialized successfully",
                          "PAdES configuration: TimestampServer=" + ts,
                          "Creating PAdES signature...",
                          "Signed PDF saved to: " + (Dir() / "sample_signed.pdf").string(),
                          "=== PAdES Sign Completed Successfully ==="});
    EXPECT_FALSE(fs::exists(Dir() / "sample.txt.p7s"));
  } else {
    EXPECT_EQ(ReadTestFile(Dir() / "sample.txt"), kCAdESSampleText);
    ExpectCmsVerifies(Dir() / "sample.txt.p7s", kCAdESSampleText);
    // Unlike the 0700 folder, the sample and its signature are 0644.
    for (const char* name : {"sample.txt", "sample.txt.p7s"}) {
      ASSERT_EQ(stat((Dir() / name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
    }
    // For the empty level, p.level is "p4", so the record shows that the empty setting is signed
    // at p4.
    ExpectRecordsInOrder(
        {"=== Starting Sign with PIN ===",
         "Sample file created: " + (Dir() / "sample.txt").string() + " (510 bytes)",
         "Initializing PKCS#11: Driver=" + std::string(SoftHsm::kModulePath) +
             ", SlotIndex=" + std::to_string(shared->archiveSlot),
         "PKCS#11 initialized successfully",
         "Certificate verified: Serial=" + x509::SerialDecimal(Archive().cert.get()),
         "File read successfully: 510 bytes",
         "Signature configuration: Level=" + std::string(p.level) + ", TimestampServer=" + ts,
         "Creating CAdES signature...",
         "Signature saved to: " + (Dir() / "sample.txt.p7s").string(),
         "=== Sign Operation Completed Successfully ==="});
  }
  if (national) {
    EXPECT_GT(shared->national.RequestCount(), nationalBefore);
    auto request = shared->national.LastRequest();
    ASSERT_TRUE(request.has_value());
    // Requests to the national service carry an "identity" header.
    EXPECT_TRUE(request->headers.Get("identity").has_value());
  }
  // The PIN must appear neither in the signature log nor in the captured general log.
  for (const std::string& record : Records()) EXPECT_EQ(record.find(kPin), std::string::npos);
  EXPECT_EQ(log_.Text().find(kPin), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    EveryProfile, ProfileTest,
    ::testing::Values(
        Profile{"", Family::kCMS, "p4", "sign.success_title", "sign.success_message"},
        Profile{"p4", Family::kCMS, "p4", "sign.success_title", "sign.success_message"},
        Profile{"xlong", Family::kCMS, "xlong", "sign.success_title", "sign.success_message"},
        Profile{"esa", Family::kCMS, "esa", "sign.esa_success_title", "sign.esa_success_message"},
        Profile{"bes", Family::kCMS, "bes", "sign.success_title", "sign.success_message"},
        // Not "pades": the level text goes to the CAdES engine, which signs it as bes.
        Profile{"PADES", Family::kCMS, "PADES", "sign.success_title", "sign.success_message"},
        Profile{"pades", Family::kPDF, "", "sign.pades_success_title",
                "sign.pades_success_message"},
        Profile{"xades", Family::kXML, "", "sign.xades_success_title",
                "sign.xades_success_message"}),
    [](const auto& info) {
      // Test names must not be empty, so the empty level is named "empty".
      std::string name = info.param.signatureLevel;
      return name.empty() ? std::string("empty") : name;
    });

// A configured serial that differs from the signing certificate only produces a warning. It is
// logged once in the general log and recorded in the signature log, and the signature still
// completes.
TEST_F(SignHandlerTest, AnotherSelectedCertificateIsWarnedOfAndTheTestGoesOn) {
  config_.SignatureLevel = "bes";
  config_.SelectedCertificate = "4242";
  const std::string serial = x509::SerialDecimal(Archive().cert.get());
  ASSERT_TRUE(handler_.performSignWithPIN(Card(shared->archiveSlot), Archive().cert.get(),
                                          Archive().cert.Der(), kPin));
  ExpectRecordsInOrder({"Config has selected certificate: 4242",
                        "WARNING: Certificate mismatch - Current: " + serial + ", Selected: 4242",
                        "=== Sign Operation Completed Successfully ==="});
  EXPECT_EQ(log_.Records("Warning: Current certificate (" + serial +
                         ") doesn't match selected certificate (4242)")
                .size(),
            1u);
}

// A test-signature folder of ours made earlier with another mode is made private again; one of
// another owner's (possible where the folder lies under the shared temporary folder) is left
// as it is.
TEST_F(SignHandlerTest, AnEarlierFolderOfOursIsMadePrivateAgain) {
  config_.SignatureLevel = "bes";
  struct Case {
    mode_t before;
    bool ours;
    mode_t after;
  } cases[] = {{0755, true, 0700}, {0777, true, 0700}, {0500, true, 0700}, {0755, false, 0755}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.before << (c.ours ? " ours" : " theirs"));
    // Only root can chown, so the other-owner case runs only as root.
    if (!c.ours && geteuid() != 0) continue;  // only root can give a folder to another user
    fs::remove_all(Dir());
    fs::create_directories(Dir());
    ASSERT_EQ(chmod(Dir().c_str(), c.before), 0);
    if (!c.ours) {
      // Gives the folder to uid and gid 4242, which differ from root's 0.
      ASSERT_EQ(chown(Dir().c_str(), 4242, 4242), 0);
    }
    auto r = handler_.performSignWithPIN(Card(shared->archiveSlot), Archive().cert.get(),
                                         Archive().cert.Der(), kPin);
    struct stat st {};
    ASSERT_EQ(stat(Dir().c_str(), &st), 0);
    // The mode is checked in both cases: ours becomes 0700, and theirs stays 0755 untouched.
    EXPECT_EQ(st.st_mode & 07777, c.after);
    if (c.ours) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_TRUE(fs::exists(Dir() / "sample.txt.p7s"));
    } else {
      // Another user's folder (one made in a shared temporary folder) is never written into.
      EXPECT_FALSE(r.has_value());
      EXPECT_FALSE(fs::exists(Dir() / "sample.txt.p7s"));
    }
  }
  // A link in the folder's place is refused too, and nothing reaches where it points.
  fs::remove_all(Dir());
  const fs::path elsewhere = Dir().parent_path() / "elsewhere";
  fs::create_directories(elsewhere);
  // Dir() becomes a symbolic link to a real folder beside it.
  fs::create_directory_symlink(elsewhere, Dir());
  auto r = handler_.performSignWithPIN(Card(shared->archiveSlot), Archive().cert.get(),
                                       Archive().cert.Der(), kPin);
  EXPECT_FALSE(r.has_value());
  // The target stays empty, so nothing was written through the link.
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // fs::remove on a symbolic link removes the link itself, not its target; the target is then
  // removed separately.
  fs::remove(Dir());
  fs::remove_all(elsewhere);
}

// What the user sees in the error dialog when a test fails, and what stays behind.
TEST_F(SignHandlerTest, FailuresShowTheirTextInTheErrorDialog) {
  // A free loopback port has no listener, so requests to the timestamp server fail at connect.
  const uint16_t closed = testing::FreeLoopbackPort();
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(closed) + "/";
  struct Case {
    const char* name;
    const char* level;
    int slot;  // 0: the archive card, 1: the other one
    const pki::Identity* cert;
    const char* pin;
    // Empty means the shared local TSA, as chosen further down.
    std::string timestampServer;
    std::function<void(const fs::path& dir)> prepare;
    std::string shown;
    // nullptr skips the record check. A trailing % asks for a prefix match: "ERROR: XAdES
    // signature failed: %" accepts any record starting with that text.
    const char* record;
  };
  // The swapped-card cases pass the Arsiv certificate with the Diger slot, and the tsa-unreachable
  // cases use the closed port. The structural cases prepare the data folder before signing.
  const Case cases[] = {
      {"wrong-pin", "bes", 0, &Archive(), kWrongPin, "", nullptr,
       i18n::TranslateError(Error("login failed: pkcs11: 0xA0: CKR_PIN_INCORRECT")),
       "ERROR: PKCS#11 initialization failed: login failed: pkcs11: 0xA0: CKR_PIN_INCORRECT"},
      // The chosen certificate is not on the card in the slot (cards swapped since the scan).
      {"swapped-card", "bes", 1, &Archive(), kPin, "", nullptr, T("sign.cert_mismatch"),
       "ERROR: Certificate serial number mismatch"},
      {"swapped-card-pades", "pades", 1, &Archive(), kPin, "", nullptr, T("sign.cert_mismatch"),
       "ERROR: Certificate serial number mismatch"},
      {"tsa-unreachable", "p4", 0, &Archive(), kPin, unreachable, nullptr, T("sign.error_ts001"),
       nullptr},
      {"tsa-unreachable-pades", "pades", 0, &Archive(), kPin, unreachable, nullptr,
       T("sign.create_error"), nullptr},
      // Structural write failures (CI runs as root): a file where the folder belongs, a folder
      // where the signature belongs.
      {"folder-is-a-file", "bes", 0, &Archive(), kPin, "",
       [](const fs::path& dir) { WriteTestFile(dir, "not a folder"); }, T("sign.file_create_error"),
       nullptr},
      {"signature-is-a-folder", "bes", 0, &Archive(), kPin, "",
       [](const fs::path& dir) { fs::create_directories(dir / "sample.txt.p7s" / "x"); },
       T("sign.save_error"), nullptr},
      {"tsa-unreachable-xades", "xades", 0, &Archive(), kPin, unreachable, nullptr,
       T("sign.create_error"), "ERROR: XAdES signature failed: %"},
      {"swapped-card-xades", "xades", 1, &Archive(), kPin, "", nullptr, T("sign.cert_mismatch"),
       "ERROR: Certificate serial number mismatch"},
      {"signed-xml-is-a-folder", "xades", 0, &Archive(), kPin, "",
       [](const fs::path& dir) { fs::create_directories(dir / "sample_signed.xml" / "x"); },
       T("sign.save_error"), "ERROR: Failed to save signed XML: %"},
      {"signed-pdf-is-a-folder", "pades", 0, &Archive(), kPin, "",
       [](const fs::path& dir) { fs::create_directories(dir / "sample_signed.pdf" / "x"); },
       T("sign.save_error"), "ERROR: Failed to save signed PDF: %"},
  };
  // Each case gets its own data folder, a reset logger and a new window, so records and dialogs
  // are counted for that case alone. handler_.window is pointed back at window_ at the end of the
  // loop body.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvane::testing::TempDir data;
    env_.Set("XDG_DATA_HOME", data.path().string());
    logger::detail::ResetForTesting();
    const fs::path dir = data / "Orvane" / "test-signature";
    if (c.prepare) c.prepare(dir);
    config_.SignatureLevel = c.level;
    config_.TimestampServer = c.timestampServer.empty() ? shared->tsa.URL() : c.timestampServer;
    toolkit::HeadlessWindow window("main");
    handler_.window = &window;
    const int slot = c.slot == 0 ? shared->archiveSlot : shared->otherSlot;
    // Passing the PIN straight to askPINAndSign signs at once, and the outcome shows up only as a
    // dialog on the window.
    handler_.askPINAndSign(std::make_shared<cards::CardInfo>(Card(slot)), Cert(*c.cert),
                           c.cert->cert.Der(), c.pin);
    ASSERT_EQ(window.Dialogs().size(), 1u);
    EXPECT_EQ(window.Dialogs()[0]->kind, toolkit::Dialog::Kind::kError);
    EXPECT_EQ(window.Dialogs()[0]->message, c.shown);
    if (c.record != nullptr) {
      std::string want = c.record;
      auto records = Records(data.path());
      bool found = std::any_of(records.begin(), records.end(), [&](const std::string& r) {
        // A prefix match for patterns ending in %; an exact match otherwise.
        return want.ends_with("%") ? r.starts_with(want.substr(0, want.size() - 1)) : r == want;
      });
      EXPECT_TRUE(found) << want;
    }
    // Even a rejected PIN must not reach the records or the general log.
    for (const std::string& record : Records(data.path())) {
      EXPECT_EQ(record.find(c.pin), std::string::npos) << record;
    }
    EXPECT_EQ(log_.Text().find(c.pin), std::string::npos);
    handler_.window = &window_;
  }
}

// A card of the fake module holding signer's key and certificate, the certificate's bytes as
// given; the module counts its calls.
cards::CardInfo FakeModuleCard(const fs::path& dir, const std::string& name,
                               const pki::Identity& signer, Bytes stored) {
  testing::FakeSlot slot;
  slot.description = "ACS ACR39U ICC Reader 00 00";
  slot.label = "AKIS";
  slot.pin = kPin;
  const Bytes id = {0x01};
  slot.objects = {testing::FakeObject::PrivateKey(CKK_RSA, id, signer.key.PrivateKeyPem()),
                  testing::FakeObject::Certificate(std::move(stored), id, "signer")};
  testing::FakeScenario scenario;
  scenario.slots = {slot};
  cards::CardInfo card;
  card.DriverPath = testing::FakeModule::Install(dir, name, scenario).string();
  card.IsConnected = true;
  return card;
}

// The PIN typed for one card never reaches another: the fake module counts the logins.
TEST_F(SignHandlerTest, APINForAnotherCardIsNeverPresented) {
  pki::SignerSet set = pki::MakeSignerSet();
  const cards::CardInfo card = FakeModuleCard(dir_.path(), "swap.so", set.rsa, set.rsa.cert.Der());
  const fs::path module = card.DriverPath;
  config_.SignatureLevel = "bes";

  // The P-256 certificate is not on this card, so the mismatch must be found before any login.
  // Every session opened for the check is closed again.
  auto swapped = handler_.performSignWithPIN(card, set.p256.cert.get(), set.p256.cert.Der(), kPin);
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error().Message(), T("sign.cert_mismatch"));
  EXPECT_EQ(testing::FakeModule::Calls(module, "C_Login"), 0);
  EXPECT_EQ(testing::FakeModule::Calls(module, "C_CloseSession"),
            testing::FakeModule::Calls(module, "C_OpenSession"));

  // The card's own certificate: the one login, and a signature.
  auto own = handler_.performSignWithPIN(card, set.rsa.cert.get(), set.rsa.cert.Der(), kPin);
  ASSERT_TRUE(own.has_value()) << own.error().Message();
  EXPECT_EQ(testing::FakeModule::Calls(module, "C_Login"), 1);
}

// A card whose certificate is not strict DER (the outer length in one byte more than needed):
// OpenSSL reads it and writes it back shorter. The card's own bytes, as the scan keeps them,
// find it on the card.
TEST_F(SignHandlerTest, ACertificateInLaxDERIsFoundOnItsCardByItsOwnBytes) {
  pki::SignerSet set = pki::MakeSignerSet();
  Bytes stored = set.rsa.cert.Der();
  // 0x82 after the tag means the length follows in two bytes.
  ASSERT_EQ(stored.at(1), 0x82);  // a two-byte length
  // 82 LL LL becomes 83 00 LL LL: the same length in three bytes with a leading zero, which is not
  // minimal DER.
  stored[1] = 0x83;
  stored.insert(stored.begin() + 2, 0x00);
  auto parsed = x509::Parse(stored);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  // Re-encoding gives different bytes, so only the card's own bytes can match the object stored on
  // the card.
  ASSERT_NE(x509::Der(parsed->get()).value(), stored);

  const cards::CardInfo card = FakeModuleCard(dir_.path(), "lax.so", set.rsa, stored);
  config_.SignatureLevel = "bes";
  // The DER passed in is the stored form, as the scan keeps it, not the re-encoded one.
  auto r = handler_.performSignWithPIN(card, parsed->get(), stored, kPin);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(testing::FakeModule::Calls(card.DriverPath, "C_Login"), 1);
  ExpectRecordsInOrder({"PKCS#11 initialized successfully",
                        "Certificate verified: Serial=" + x509::SerialDecimal(parsed->get())});
}

// SelectAndSignFile refuses a missing or unconnected card and a missing certificate or empty DER,
// each with its own message and record. For a valid pair it only opens the PIN dialog; signing
// happens on confirm.
TEST_F(SignHandlerTest, TheButtonAsksForThePINAndSignsWhenItIsConfirmed) {
  config_.SignatureLevel = "bes";
  auto card = std::make_shared<cards::CardInfo>(Card(shared->archiveSlot));
  const auto cert = Cert(Archive());

  const Bytes der = Archive().cert.Der();

  struct Refusal {
    std::shared_ptr<cards::CardInfo> card;
    x509::CertificatePtr cert;
    Bytes der;
    const char* shown;
    const char* record;
  };
  auto unconnected = std::make_shared<cards::CardInfo>(Card(shared->archiveSlot));
  unconnected->IsConnected = false;
  for (const Refusal& r :
       {Refusal{nullptr, cert, der, "sign.connect_card_first", "ERROR: Card not connected"},
        Refusal{unconnected, cert, der, "sign.connect_card_first", "ERROR: Card not connected"},
        Refusal{card, nullptr, der, "sign.select_cert_first", "ERROR: No certificate selected"},
        Refusal{card, cert, {}, "sign.select_cert_first", "ERROR: No certificate selected"}}) {
    // Each refusal returns before any dialog opens.
    auto refused = handler_.SelectAndSignFile(r.card, r.cert, r.der);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(), T(r.shown));
    EXPECT_TRUE(Recorded(r.record));
    EXPECT_TRUE(window_.Dialogs().empty());
  }

  ASSERT_TRUE(handler_.SelectAndSignFile(card, cert, der).has_value());
  ExpectRecordsInOrder({"=== GUI Sign Button Clicked ===",
                        "Card selected: Driver=" + std::string(SoftHsm::kModulePath) +
                            ", SlotIndex=" + std::to_string(shared->archiveSlot),
                        "Certificate: CN=" + x509::SubjectCommonName(cert.get()) +
                            ", Serial=" + x509::SerialDecimal(cert.get()),
                        "Asking PIN for signing..."});
  ASSERT_EQ(window_.Dialogs().size(), 1u);
  toolkit::DialogPtr pinDialog = Top();
  EXPECT_EQ(pinDialog->title, T("pin.title"));
  EXPECT_FALSE(fs::exists(Dir() / "sample.txt"));  // nothing is signed before the PIN

  // A rescan meanwhile: the main window lets go of its cards; the dialog still holds this one.
  std::weak_ptr<cards::CardInfo> watched = card;
  // After the test drops its own reference, the card stays alive only through what the PIN dialog
  // holds.
  card.reset();
  ASSERT_FALSE(watched.expired());

  std::shared_ptr<toolkit::Entry> entry;
  // Finds the PIN Entry in the dialog's widget tree; if there are several, the last one visited is
  // kept.
  toolkit::Walk(pinDialog->content, [&](const toolkit::ObjectPtr& o) {
    if (auto e = std::dynamic_pointer_cast<toolkit::Entry>(o)) entry = e;
  });
  ASSERT_NE(entry, nullptr);
  entry->SetText(kPin);
  // Confirming signs before it returns. The PIN dialog leaves the list, and the success dialog is
  // the only one left.
  pinDialog->Confirm();
  ASSERT_EQ(window_.Dialogs().size(), 1u);
  EXPECT_EQ(Top()->kind, toolkit::Dialog::Kind::kInformation);
  EXPECT_EQ(Top()->title, T("sign.success_title"));
  ExpectCmsVerifies(Dir() / "sample.txt.p7s", kCAdESSampleText);
  // The entry is emptied after use, so the PIN does not stay in the widget.
  EXPECT_EQ(entry->Text, "");
}

// A token with two key pairs: whichever certificate the user chose in the panel is test-signed
// with its own key, and openssl verifies each signature with that certificate.
TEST_F(SignHandlerTest, EachCertificateOfATokenWithTwoKeyPairsSignsWithItsOwnKey) {
  config_.SignatureLevel = "bes";
  // Both iterations write the same sample.txt.p7s, and each is verified before the next overwrites
  // it.
  for (const pki::Identity* chosen : {&shared->pairRsa, &shared->pairEc}) {
    SCOPED_TRACE(x509::SubjectCommonName(chosen->cert.get()));
    auto r = handler_.performSignWithPIN(Card(shared->pairSlot), chosen->cert.get(),
                                         chosen->cert.Der(), kPin);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Top()->title, T("sign.success_title"));
    auto verified = OpensslCmsVerify(
        {.signatureFile = Dir() / "sample.txt.p7s", .caPem = shared->pairRoot.cert.Pem()});
    ASSERT_TRUE(verified.ok) << verified.output;
    EXPECT_EQ(verified.content, kCAdESSampleText);
    // The signer openssl reports must be the chosen certificate, which shows that the signature
    // came from that certificate's own key.
    EXPECT_EQ(verified.signers, chosen->cert.Pem());
  }
}

}  // namespace
}  // namespace orvane::gui::handlers
