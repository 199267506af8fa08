// The certificate routes over cards made by the fake PKCS#11 module in a drivers folder (the
// real service over SoftHSM2 is in service_test.cpp).
#include "internal/restapi/certificates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/base/json_writer.h"
#include "internal/config/config.h"
#include "internal/i18n/i18n.h"
#include "internal/pkcs11/session.h"
#include "internal/restapi/test_util.h"
#include "internal/x509/x509.h"
#include "testing/fake_pkcs11.h"
#include "testing/log_capture.h"
#include "testing/pki.h"

namespace orvane::restapi {
namespace {

namespace fs = std::filesystem;
namespace pki = orvane::testing::pki;
using orvane::testing::FakeModule;
using orvane::testing::FakeObject;
using orvane::testing::FakeScenario;
using orvane::testing::FakeSlot;
using testutil::MakeRequest;

// The certificate's serial number in decimal, the form the routes log, return as "serial" and
// store as the selected certificate, so tests compare with it directly.
std::string Serial(const pki::Identity& id) { return x509::SerialDecimal(id.cert.get()); }

// Each test gets its own isolated home and, through Drivers, fresh module folders; the PKI
// identities are issued once for the whole suite and only read by the tests.
class CertificateRoutesTest : public ::testing::Test {
 protected:
  // Issues the suite's identities once: the signer set, a certificate that reuses the RSA signer's
  // national number but expired a day ago, and one whose common name needs JSON escaping;
  // TearDownTestSuite deletes all three.
  static void SetUpTestSuite() {
    set_ = new pki::SignerSet(pki::MakeSignerSet());
    auto now = std::chrono::system_clock::now();
    pki::CertProfile old = pki::SignerProfile("Eski Sertifika", set_->rsaId);
    // Valid from 700 days ago until 24 hours ago, so the certificate is already expired when any
    // test runs.
    old.notBefore = now - std::chrono::hours(24 * 700);
    old.notAfter = now - std::chrono::hours(24);
    expiredSameId_ = new pki::Identity(pki::Issue(set_->ca, old, pki::KeyKind::kP256));
    // SetTheDefaultByNumber asks for NationalId(4242) to select this certificate and to see its
    // common name escaped in the reply.
    html_ = new pki::Identity(
        pki::Issue(set_->ca, pki::SignerProfile("Ayşe <Test> & Co", pki::NationalId(4242)),
                   pki::KeyKind::kP256));
  }
  static void TearDownTestSuite() {
    delete set_;
    delete expiredSameId_;
    delete html_;
  }

  // Certificate objects follow the order of certs, and the routes meet certificates in slot and
  // object order, which the expired-first cases depend on; the PIN is always "1234".
  static FakeSlot Reader(CK_SLOT_ID id, std::string description,
                         std::vector<const pki::Identity*> certs) {
    FakeSlot s;
    s.id = id;
    s.description = std::move(description);
    s.label = "AKIS";
    s.pin = "1234";
    for (const pki::Identity* c : certs)
      s.objects.push_back(FakeObject::Certificate(c->cert.Der()));
    return s;
  }
  // A drivers folder of its own holding one module with these readers.
  pkcs11::Options Drivers(std::vector<FakeSlot> slots) {
    pkcs11::Options o;
    // The pre-increment gives each call a new number, so drivers1/card1.so, drivers2/card2.so and
    // so on never share a folder, and an earlier call's readers stay out of a later scan.
    o.driversDir = home_.Dir() / ("drivers" + std::to_string(++folders_));
    FakeScenario sc;
    sc.slots = std::move(slots);
    FakeModule::Install(o.driversDir, "card" + std::to_string(folders_) + ".so", sc);
    return o;
  }
  // Two readers: A with the RSA and P-256 signers and the CA (no national number); B with the
  // expired signer.
  pkcs11::Options TwoCards() {
    return Drivers({Reader(1, "A Reader", {&set_->rsa, &set_->p256, &set_->ca}),
                    Reader(2, "B Reader", {&set_->expired})});
  }
  // The method is a parameter so a test can check the 405 answer for anything but GET.
  static httpserver::Response Get(const pkcs11::Options& o, std::string method = "GET") {
    return handleGetCertificates(MakeRequest(method, "/ravix/signer/GetCertificates"), o);
  }
  // The query is appended after "?" as given, so a test controls its encoding, as with the "%20"
  // in Refusals.
  static httpserver::Response Set(const pkcs11::Options& o, const std::string& query,
                                  std::string method = "GET") {
    return handleSetCertificateByTC(
        MakeRequest(method, "/ravix/signer/SetCertificateByTC?" + query), o);
  }
  // The routes' error body: "error" before "success", then the newline every JSON reply ends with.
  static std::string Error(std::string_view text) {
    base::JsonWriter w;
    w.BeginObject().Member("error", text).MemberBool("success", false).EndObject();
    return w.Take() + "\n";
  }
  // The body is compared byte for byte, so member order, escaping and the final newline all count.
  static void ExpectJson(const httpserver::Response& r, int status, const std::string& body) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.body, body);
  }

  static pki::SignerSet* set_;
  static pki::Identity* expiredSameId_;  // an expired certificate with the RSA signer's number
  static pki::Identity* html_;           // a common name with HTML-sensitive characters
  // Holds this test's config file and signature log, which the tests read back through ConfigFile
  // and SignatureLog.
  testutil::IsolatedHome home_;
  // Counts Drivers calls; WebLoginGuardGivesTheLockedPinText rebuilds the module's file name from
  // it.
  int folders_ = 0;
};

// Null until SetUpTestSuite runs.
pki::SignerSet* CertificateRoutesTest::set_ = nullptr;
pki::Identity* CertificateRoutesTest::expiredSameId_ = nullptr;
pki::Identity* CertificateRoutesTest::html_ = nullptr;

// With the token absent, the listing is empty but successful, while setting a default fails with
// 404 and the translated not-found text naming the number.
TEST_F(CertificateRoutesTest, NoCard) {
  FakeSlot empty = Reader(1, "Empty Reader", {});
  empty.tokenPresent = false;
  auto o = Drivers({empty});
  ExpectJson(Get(o), 200,
             R"({"count":0,"has_default":false,"success":true,"tckns":[]})"
             "\n");
  ExpectJson(Set(o, "tc=12345678901"), 404,
             Error(i18n::Tf("api.certificate_not_found", "12345678901")));
}

// Without a selected certificate on the cards, the numbers follow reader and object order: A's RSA
// and P-256 signers, then B's expired one. The CA has no number and the expired one still counts,
// so count is 3. When the selected serial is the P-256 signer's, its number moves to the front and
// has_default turns true.
TEST_F(CertificateRoutesTest, NumbersWithTheDefaultFirst) {
  struct Case {
    const char* name;
    std::string selected;
    std::string body;
  };
  const std::string& rsa = set_->rsaId;
  const std::string& p256 = set_->p256Id;
  const std::string& expired = set_->expiredId;
  const Case cases[] = {
      {"selected-on-card", Serial(set_->p256),
       R"({"count":3,"has_default":true,"success":true,"tckns":[")" + p256 + R"(",")" + rsa +
           R"(",")" + expired + "\"]}\n"},
      {"selected-elsewhere", "987654321",
       R"({"count":3,"has_default":false,"success":true,"tckns":[")" + rsa + R"(",")" + p256 +
           R"(",")" + expired + "\"]}\n"},
      {"none-selected", "",
       R"({"count":3,"has_default":false,"success":true,"tckns":[")" + rsa + R"(",")" + p256 +
           R"(",")" + expired + "\"]}\n"},
  };
  auto o = TwoCards();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first argument is the allowed-IP list as JSON (null here); the second is the selected
    // serial, which is empty in the last case.
    home_.WriteConfig("null", c.selected);
    orvane::testing::LogCapture log;
    ExpectJson(Get(o), 200, c.body);
    // The expected body decides which log lines to expect: one summary line always, and the
    // selected-certificate line only when has_default is true.
    const bool selected = c.body.find("\"has_default\":true") != std::string::npos;
    EXPECT_EQ(log.Records("GetCertificates: Found 3 TC numbers from 2 cards (selected: " +
                          std::string(selected ? "true" : "false") + ")")
                  .size(),
              1u)
        << log.Text();
    EXPECT_EQ(
        log.Records("Found selected certificate: Serial=" + c.selected + ", TC=" + p256).size(),
        selected ? 1u : 0u)
        << log.Text();
  }
  // A card whose certificates cannot be read counts for nothing.
  FakeSlot unreadable = Reader(3, "C Reader", {&set_->rsa});
  unreadable.findObjectsInit = CKR_DEVICE_ERROR;
  ExpectJson(Get(Drivers({unreadable})), 200,
             R"({"count":0,"has_default":false,"success":true,"tckns":[]})"
             "\n");
  // Any method other than GET is refused with a plain-text 405.
  EXPECT_EQ(Get(o, "POST").status, 405);
  EXPECT_EQ(Get(o, "POST").body, "Method not allowed\n");
}

TEST_F(CertificateRoutesTest, SetTheDefaultByNumber) {
  // The requested certificate is second on the card, after the RSA signer.
  auto o = Drivers({Reader(1, "A Reader", {&set_->rsa, html_})});
  // The leading space in the allowed address is kept, so the check below shows the list was
  // carried over as written rather than rebuilt.
  home_.WriteConfig(R"([" 198.51.100.7"])");
  orvane::testing::LogCapture log;
  auto r = Set(o, "tc=" + pki::NationalId(4242));
  const std::string tc = pki::NationalId(4242), serial = Serial(*html_);
  // The process log keeps the raw common name, while the JSON reply escapes it.
  for (const std::string& line :
       {"Found certificate with TC " + tc + ": Serial=" + serial +
            ", Subject=Ayşe <Test> & Co, Valid=true",
        "Successfully set certificate as default: TC=" + tc + ", Serial=" + serial}) {
    EXPECT_EQ(log.Records(line).size(), 1u) << line << "\n" << log.Text();
  }
  // The reply's members in the order the route writes them: message, serial, subject, success, tc.
  base::JsonWriter w;
  w.BeginObject()
      .Member("message", i18n::T("api.certificate_set_success"))
      .Member("serial", Serial(*html_))
      .Member("subject", "Ayşe <Test> & Co")
      .MemberBool("success", true)
      .Member("tc", pki::NationalId(4242))
      .EndObject();
  ExpectJson(r, 200, w.Take() + "\n");
  EXPECT_NE(r.body.find(R"(Ayşe \u003cTest\u003e \u0026 Co)"), std::string::npos);
  auto cfg = config::LoadConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->SelectedCertificate, Serial(*html_));
  ASSERT_TRUE(cfg->AllowedRemoteIPs);  // the rest of the settings kept
  EXPECT_EQ(*cfg->AllowedRemoteIPs, std::vector<std::string>{" 198.51.100.7"});
  // The signature log records the request with its source address and the number.
  EXPECT_NE(home_.SignatureLog().find("SetCertificateByTC request from 127.0.0.1: tc=" +
                                      pki::NationalId(4242)),
            std::string::npos);
}

// The route owns selected_certificate only: a member that a newer release wrote, and the
// user's hand-set level and timestamp server, stay as the file wrote them, in their places.
// A file that is there but cannot be read is not replaced: 500 with the read's error.
TEST_F(CertificateRoutesTest, SettingTheDefaultKeepsWhatTheRouteDoesNotOwn) {
  // The config file below has members the route does not know, a number written 2.50 and a
  // hand-chosen member order; all of them must survive the save.
  auto o = Drivers({Reader(1, "A Reader", {&set_->rsa})});
  const std::string onDisk =
      "{\n  \"future_setting\": {\"a\": [1, 2.50]},\n  \"timestamp_server\": "
      "\"http://ts.example.test:8080\",\n  \"signature_level\": \"bes\",\n  \"later\": 7\n}";
  orvane::testing::WriteTestFile(home_.ConfigFile(), onDisk);
  ExpectJson(Set(o, "tc=" + set_->rsaId), 200, [&] {
    base::JsonWriter w;
    w.BeginObject()
        .Member("message", i18n::T("api.certificate_set_success"))
        .Member("serial", Serial(set_->rsa))
        .Member("subject", x509::SubjectCommonName(set_->rsa.cert.get()))
        .MemberBool("success", true)
        .Member("tc", set_->rsaId)
        .EndObject();
    return w.Take() + "\n";
  }());
  const std::string after = orvane::testing::ReadTestFile(home_.ConfigFile());
  // Each kept member must appear byte for byte, so 2.50 and the original spacing are not
  // re-rendered.
  for (const char* kept : {"\"future_setting\": {\"a\": [1, 2.50]}",
                           "\"timestamp_server\": \"http://ts.example.test:8080\"",
                           "\"signature_level\": \"bes\"", "\"later\": 7"}) {
    EXPECT_NE(after.find(kept), std::string::npos) << kept << " lost:\n" << after;
  }
  // The original member order survives, because the route changes only its own member.
  EXPECT_LT(after.find("future_setting"), after.find("timestamp_server"));
  EXPECT_LT(after.find("signature_level"), after.find("later"));
  auto cfg = config::LoadConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->SelectedCertificate, Serial(set_->rsa));

  // The config path becomes an empty folder: it exists but cannot be read as a file.
  std::filesystem::remove(home_.ConfigFile());
  std::filesystem::create_directories(home_.ConfigFile());  // there, but no file to read
  auto r = Set(o, "tc=" + set_->rsaId);
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("failed to read config file: "), std::string::npos) << r.body;
  // The folder is left in place; the route does not replace it with a fresh file.
  EXPECT_TRUE(std::filesystem::is_directory(home_.ConfigFile()));
}

// The first certificate found with the number is expired, while a valid one with the same
// number follows on the same card or lies on a card met later: refused, settings unchanged.
TEST_F(CertificateRoutesTest, AnExpiredFirstCertificateIsRefused) {
  struct Case {
    const char* name;
    std::vector<FakeSlot> readers;
  };
  // Same card: the expired certificate, then the valid RSA one. Later card: A holds the expired
  // certificate and P-256, and B holds the valid RSA certificate.
  const Case cases[] = {
      {"same card", {Reader(1, "A Reader", {expiredSameId_, &set_->rsa})}},
      {"valid one on a later card",
       {Reader(1, "A Reader", {expiredSameId_, &set_->p256}), Reader(2, "B Reader", {&set_->rsa})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Drivers(c.readers);
    // A stored selection of "111" gives the unchanged-settings check something to compare.
    home_.WriteConfig("null", "111");
    const std::string before = orvane::testing::ReadTestFile(home_.ConfigFile());
    orvane::testing::LogCapture log;
    ExpectJson(Set(o, "tc=" + set_->rsaId), 400,
               Error(i18n::Tf("api.certificate_invalid", set_->rsaId)));
    EXPECT_EQ(orvane::testing::ReadTestFile(home_.ConfigFile()), before);
    // The log names the expired certificate's serial, which is where the search stopped.
    EXPECT_EQ(log.Records("Certificate with TC " + set_->rsaId +
                          " is invalid or expired: Serial=" + Serial(*expiredSameId_))
                  .size(),
              1u)
        << log.Text();
  }
}

TEST_F(CertificateRoutesTest, Refusals) {
  auto o = Drivers(
      {Reader(1, "A Reader", {expiredSameId_, &set_->rsa}), Reader(2, "B Reader", {&set_->p256})});
  home_.WriteConfig("null", "111");
  const std::string before = orvane::testing::ReadTestFile(home_.ConfigFile());
  // A missing, empty or wrongly cased tc parameter all get this same 400.
  const std::string missing = Error(i18n::T("api.missing_param") + ": tc");
  ExpectJson(Set(o, ""), 400, missing);
  ExpectJson(Set(o, "tc="), 400, missing);
  ExpectJson(Set(o, "TC=" + set_->rsaId), 400, missing);
  // The signature log is written only once a number is present.
  EXPECT_EQ(home_.SignatureLog(), "");  // nothing logged for a request without a number
  orvane::testing::LogCapture log;
  // "%20" decodes to a trailing space. Numbers are compared exactly, so the padded number is not
  // found, and the log line below shows two spaces.
  ExpectJson(Set(o, "tc=" + set_->rsaId + "%20"), 404,
             Error(i18n::Tf("api.certificate_not_found", set_->rsaId + " ")));  // exact match
  EXPECT_EQ(log.Records("Certificate with TC " + set_->rsaId + "  not found").size(), 1u)
      << log.Text();
  EXPECT_EQ(orvane::testing::ReadTestFile(home_.ConfigFile()), before);
  EXPECT_EQ(Set(o, "tc=1", "PUT").status, 405);

  // The settings cannot be saved: config.json is a folder that is not empty.
  fs::remove(home_.ConfigFile());
  orvane::testing::WriteTestFile(home_.ConfigFile() / "keep", "x");
  auto failed = Set(o, "tc=" + set_->p256Id);
  EXPECT_EQ(failed.status, 500);
  // The expected warning carries whatever message the loader gives for this folder, taken from a
  // fresh LoadConfig call.
  EXPECT_EQ(log.Records("Warning: Could not load config: " + config::LoadConfig().error().Message())
                .size(),
            1u)
      << log.Text();
  // rfind with position 0 is a prefix test: the body must start with the translated save-failed
  // text and a colon.
  EXPECT_EQ(failed.body.rfind("{\"error\":\"" + i18n::T("api.config_save_failed") + ": ", 0), 0u)
      << failed.body;
  EXPECT_NE(failed.body.find("\"success\":false}\n"), std::string::npos);
}

// A scan that fails answers 500 with the scan's text translated into the current language.
TEST_F(CertificateRoutesTest, ScanFailures) {
  struct Case {
    const char* name;
    const char* key;  // the translated text's key
  };
  const Case cases[] = {
      {"drivers folder is a file", "error.drivers_dir_failed"},
      {"no driver in the folder", "error.no_drivers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pkcs11::Options o;
    o.driversDir = home_.Dir() / c.name;
    // The case's key chooses what to build: a plain file in the folder's place, or an empty
    // folder.
    if (std::string_view(c.key) == "error.drivers_dir_failed") {
      orvane::testing::WriteTestFile(o.driversDir, "not a folder");
    } else {
      fs::create_directories(o.driversDir);
    }
    const std::string text = i18n::T(c.key);
    base::JsonWriter w;
    // GetCertificates adds an empty "tckns" array to its error body; SetCertificateByTC answers
    // with error and success only.
    w.BeginObject().Member("error", text).MemberBool("success", false);
    w.Key("tckns").BeginArray().EndArray().EndObject();
    orvane::testing::LogCapture log;
    ExpectJson(Get(o), 500, w.Take() + "\n");
    ExpectJson(Set(o, "tc=1"), 500, Error(text));
    // Each route logs the scan error once, so there are two records.
    EXPECT_EQ(log.Records("Error scanning cards: " + text).size(), 2u) << log.Text();
  }
}

// The guard that web logins use: a token one wrong PIN from locking refuses before C_Login,
// and the page is told the translated locked-PIN text.
TEST_F(CertificateRoutesTest, WebLoginGuardGivesTheLockedPinText) {
  FakeSlot slot = Reader(1, "A Reader", {&set_->rsa});
  // The fake token reports that the next wrong PIN locks it.
  slot.tokenFlags = CKF_USER_PIN_FINAL_TRY;
  slot.objects.insert(slot.objects.begin(),
                      FakeObject::PrivateKey(CKK_RSA, {}, set_->rsa.key.PrivateKeyPem()));
  pkcs11::Options o = Drivers({slot});
  // Drivers leaves the guard off; the test turns it on, as initPKCS11ForAPI does for the web
  // flows.
  o.guardLastPinTry = true;
  auto s = pkcs11::InitPKCS11Auto("1234", o);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(i18n::TranslateError(s.error()), i18n::T("error.pin_locked"));
  // The module file name Drivers gave this test's last folder, built from folders_ the same way.
  fs::path module = o.driversDir / ("card" + std::to_string(folders_) + ".so");
  // The guard refused before any login call reached the module.
  EXPECT_EQ(FakeModule::Calls(module, "C_Login"), 0);
}

}  // namespace
}  // namespace orvane::restapi
