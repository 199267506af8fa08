// The signing routes over cards of the fake PKCS#11 module: every way out of every flow ends
// the token session it opened (sessions counted in the module), the PIN's copies are wiped
// (the request's, the query's, and the flow's after the login), the by-TC session stays on
// the card the search found, and the failures of the token, the engine and the upload give
// their texts.
#include "internal/restapi/flows.h"

#include <gtest/gtest.h>

#include "internal/i18n/i18n.h"
#include "internal/pkcs11/session.h"
#include "internal/restapi/routes.h"
#include "internal/restapi/signing.h"
#include "internal/restapi/test_util.h"
#include "internal/restapi/timestamp_settings.h"
#include "orvane/restapi_settings.h"
#include "testing/fake_pkcs11.h"
#include "testing/pdf_check.h"
#include "testing/pdf_writer.h"
#include "testing/pki.h"
#include "testing/signature_check.h"
#include "testing/softhsm.h"
#include "testing/temp_dir.h"
#include "testing/webapp.h"

namespace orvane::restapi {
namespace {

namespace fs = std::filesystem;
namespace pki = orvane::testing::pki;
using orvane::testing::FakeModule;
using orvane::testing::FakeObject;
using orvane::testing::FakeScenario;
using orvane::testing::FakeSlot;
using testutil::MakeRequest;

constexpr const char* kPin = "1234";

class FakeCardFlows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { set_ = new pki::SignerSet(pki::MakeSignerSet()); }
  static void TearDownTestSuite() {
    delete set_;
    set_ = nullptr;
  }
  void SetUp() override {
    detail::ResetTimestampConfigForTesting();
    SetTimestampConfig({"", "", ""});  // settings without a server: no level asks for one
    app_.Serve("/d/doc.txt", "the document");
    app_.Serve("/d/doc.pdf", orvane::testing::CorpusFile("sample.pdf").value());
    app_.Serve("/d/doc.xml", "<a/>");
  }
  void TearDown() override { detail::ResetTimestampConfigForTesting(); }

  // One card with the RSA signer, its behaviour changed by tweak, in a drivers folder of its
  // own; the module's path.
  fs::path Card(const std::function<void(FakeSlot&)>& tweak = {}) {
    FakeSlot s;
    s.id = 3;
    s.description = "Fake Reader";
    s.label = "AKIS";
    s.pin = kPin;
    s.objects.push_back(FakeObject::PrivateKey(CKK_RSA, {}, set_->rsa.key.PrivateKeyPem()));
    s.objects.push_back(FakeObject::Certificate(set_->rsa.cert.Der()));
    if (tweak) tweak(s);
    FakeScenario sc;
    sc.slots = {s};
    const std::string n = std::to_string(++cards_);
    drivers_ = home_.Dir() / ("drivers" + n);
    return FakeModule::Install(drivers_, "card" + n + ".so", sc);
  }
  // The route's answer through the route table and the service's own flows.
  httpserver::Response Route(const std::string& target) {
    ServiceEnv env;
    env.tokens.driversDir = drivers_;
    RouteTable table = BuildRoutes(env, MakeSigningFlows(env), nullptr);
    httpserver::Request r = MakeRequest("GET", target);
    return table.Serve(r);
  }
  FlowEnv Env() const {
    FlowEnv env;
    env.tokens.driversDir = drivers_;
    env.transfer = std::make_shared<const Transfer>();
    env.kepStatement = settings::kKEPLoginStatement;
    return env;
  }
  std::string Q(std::string_view v) const { return base::QueryEscape(v); }

  static pki::SignerSet* set_;
  testutil::IsolatedHome home_;
  orvane::testing::WebApp app_;
  fs::path drivers_;
  int cards_ = 0;
};

pki::SignerSet* FakeCardFlows::set_ = nullptr;

TEST_F(FakeCardFlows, EverySessionEndsOnEveryWayOut) {
  const std::string doc = Q(app_.URL("/d/doc.txt"));
  const std::string pdf = Q(app_.URL("/d/doc.pdf"));
  const std::string xml = Q(app_.URL("/d/doc.xml"));
  const std::string up = Q(app_.URL("/up"));
  const std::string tc = set_->rsaId;
  auto signFails = [](FakeSlot& s) { s.sign = CKR_DEVICE_ERROR; };
  auto wrongPin = [](FakeSlot& s) { s.pin = "9999"; };
  struct Case {
    std::string name;
    std::string target;
    std::function<void(FakeSlot&)> tweak;
    int uploadStatus;
    int status;
    std::string body;
    long sessions;               // opened (and so closed) on the card
    std::string timestamp = "";  // the pushed server address
  };
  const std::string loginFailed =
      i18n::TranslateError(Error("login failed: pkcs11: 0xA0: CKR_PIN_INCORRECT"));
  const std::string cades =
      "/ravix/signer/SignDocument?documentPath=" + doc + "&pin=" + kPin + "&Posturl=" + up;
  const std::string noServer = "http://127.0.0.1:1/tsa";  // refuses every connection
  const Case cases[] = {
      {"signed", cades, {}, 200, 200, "true", 1},
      {"wrong PIN", cades, wrongPin, 200, 500, loginFailed, 1},
      {"engine fails", cades, signFails, 200, 500, i18n::T("sign.create_error"), 1},
      {"upload fails", cades, {}, 500, 500, i18n::T("api.post_http_error") + ": HTTP 500", 1},
      {"download fails",
       "/ravix/signer/SignDocument?documentPath=" + Q(app_.URL("/none")) + "&pin=1&Posturl=" + up,
       {},
       200,
       500,
       i18n::T("api.download_http_error") + ": HTTP 404",
       0},
      {"by TC",
       "/ravix/signer/SignDocumentByTC?tc=" + tc + "&pin=" + kPin + "&documentPath=" + doc +
           "&Posturl=" + up + "&xlong=false",
       {},
       200,
       200,
       "true",
       2},  // the certificate listing's session, then the signing one
      {"by TC, no such card",
       "/ravix/signer/SignDocumentByTC?tc=11111111110&pin=1&documentPath=" + doc +
           "&Posturl=" + up + "&xlong=false",
       {},
       200,
       500,
       i18n::TranslateError(Error(i18n::Tf("api.tc_card_not_found", "11111111110"))),
       1},
      {"by TC, engine fails",
       "/ravix/signer/SignDocumentByTC?tc=" + tc + "&pin=" + kPin + "&documentPath=" + doc +
           "&Posturl=" + up + "&xlong=false",
       signFails, 200, 500, i18n::T("sign.create_error"), 2},
      {"by TC, wrong PIN",
       "/ravix/signer/SignDocumentByTC?tc=" + tc + "&pin=" + kPin + "&documentPath=" + doc +
           "&Posturl=" + up + "&xlong=false",
       wrongPin, 200, 500, loginFailed, 2},
      {"P4 by TC",  // without a server: no timestamp, and none asked for
       "/ravix/signer/SignDocumentP4ByTC?tcP4=" + tc + "&pinP4=" + kPin + "&documentPathP4=" + doc +
           "&PosturlP4=" + up,
       {},
       200,
       200,
       "true",
       2},
      {"KEP login",
       "/ravix/signer/SignDocument?documentPath=" + Q("http://h/loginforvexlo") + "&pin=" + kPin +
           "&Posturl=" + up,
       {},
       200,
       200,
       "true",
       1},
      {"EBYS login",
       "/ravix/signer/BESSinger?besdocumentPaths=" + Q("http://h/loginebys") + "&BESpin=" + kPin +
           "&PosturlBES=" + up,
       {},
       200,
       200,
       "true",
       1},
      {"list of two",
       "/ravix/signer/MultiDocumentSign?mdocumentPaths=" + doc + "," + doc + "&mpin=" + kPin +
           "&Posturl=" + up,
       {},
       200,
       200,
       "true",
       2},
      {"list, the second piece fails",
       "/ravix/signer/MultiDocumentSign?mdocumentPaths=" + doc + "," + Q(app_.URL("/none")) +
           "&mpin=" + kPin + "&Posturl=" + up,
       {},
       200,
       500,
       i18n::T("api.download_http_error") + ": HTTP 404",
       1},
      {"PAdES, no PDF",
       "/ravix/signer/SignDocumentPADES?documentPath=" + doc + "&pin=" + kPin + "&Posturl=" + up,
       {},
       200,
       400,
       "Not a valid PDF file",
       0},
      {"PAdES archive, engine fails",  // the fake card's issuer cannot be fetched
       "/ravix/signer/SignDocumentPADESESA?documentPath=" + pdf + "&pin=" + kPin + "&Posturl=" + up,
       {},
       200,
       500,
       i18n::T("sign.error_ca001"),
       1,
       noServer},
      {"PAdES",
       "/ravix/signer/SignDocumentPADES?documentPath=" + pdf + "&pin=" + kPin + "&Posturl=" + up,
       {},
       200,
       200,
       "true",
       1},
      {"PAdES, engine fails",
       "/ravix/signer/SignDocumentPADES?documentPath=" + pdf + "&pin=" + kPin + "&Posturl=" + up,
       signFails, 200, 500, i18n::T("sign.error_card"), 1},
      {"PAdES, upload fails",
       "/ravix/signer/SignDocumentPADES?documentPath=" + pdf + "&pin=" + kPin + "&Posturl=" + up,
       {},
       500,
       500,
       i18n::T("api.post_http_error") + ": HTTP 500",
       1},
      {"XAdES",
       "/ravix/signer/SignDocumentXAdES?documentPath=" + xml + "&pin=" + kPin + "&Posturl=" + up,
       {},
       200,
       200,
       "true",
       1},
      {"XAdES, wrong PIN",
       "/ravix/signer/SignDocumentXAdES?documentPath=" + xml + "&pin=" + kPin + "&Posturl=" + up,
       wrongPin, 200, 500, loginFailed, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path module = Card(c.tweak);
    SetTimestampConfig({c.timestamp, "", ""});
    app_.SetUploadReply(c.uploadStatus);
    auto r = Route(c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(FakeModule::Calls(module, "C_OpenSession"), c.sessions);
    EXPECT_EQ(FakeModule::Calls(module, "C_CloseSession"), c.sessions);
    // A login that was taken is logged out again.
    const long logins = FakeModule::Calls(module, "C_Login");
    EXPECT_EQ(FakeModule::Calls(module, "C_Logout"), c.body == loginFailed ? 0 : logins);
  }
}

// A document whose objects stand without cross-reference data (cross-reference repair finds
// them): a catalog with the extra entries given, a page tree of one page.
std::string LoosePdf(const std::string& catalogEntries) {
  return "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R " + catalogEntries +
         " >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
         "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>\nendobj\n"
         "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n0\n%%EOF\n";
}

// Every way the PDF signer refuses, through the PAdES routes: each at status 500 with a text
// that says why (never the bare "could not create" one), in either language, and the signer's
// own reason in the signature log; nothing is uploaded.
TEST_F(FakeCardFlows, PadesRefusalsEachTellTheirReason) {
  // A certificate too large for the signature's room: a name of many long attributes.
  pki::CertProfile big = pki::SignerProfile("Büyük Sertifika", set_->rsaId);
  big.subject.attributes.push_back({"CN", "Büyük Sertifika"});
  for (int i = 0; i < 300; ++i) {
    big.subject.attributes.push_back({"OU", std::string(60, static_cast<char>('a' + i % 26))});
  }
  const pki::Identity bigCert = pki::Issue(set_->ca, big, set_->rsa.key);
  const pki::Identity p521 =
      pki::Issue(set_->ca, pki::SignerProfile("P-521 İmzacı", set_->rsaId), pki::KeyKind::kP521);
  auto withCert = [](const pki::Identity& id, CK_KEY_TYPE type) {
    return [&id, type](FakeSlot& s) {
      s.objects = {FakeObject::PrivateKey(type, {}, id.key.PrivateKeyPem()),
                   FakeObject::Certificate(id.cert.Der())};
    };
  };
  std::string deep = "/Deep ";
  for (int i = 0; i < 70; ++i) deep += "[";
  for (int i = 0; i < 70; ++i) deep += "]";
  app_.Serve("/r/damaged.pdf", "%PDF-1.4\nnothing a reader could use\n");
  app_.Serve("/r/deep.pdf", LoosePdf(deep));
  // The highest object numbered 8,388,607, the last number there is: no room for an update.
  app_.Serve("/r/numbered.pdf", orvane::testing::pdf::DocumentOfSize(8'388'608));
  // A cross-reference stream whose PNG predictor rows are 1 GiB each (2^24 columns of 32
  // colours at 16 bits), far past what one stream may decode to, in a few hundred bytes.
  app_.Serve("/r/rows.pdf", orvane::testing::pdf::DocumentWithXRefStream(
                                orvane::testing::pdf::FlatePng(1 << 24, 32, 16)));
  app_.Serve("/r/encrypted.pdf", orvane::testing::CorpusFile("encrypted.pdf").value());
  app_.Serve("/r/certified.pdf", orvane::testing::CorpusFile("certified_p1.pdf").value());
  const std::string noServer = "http://127.0.0.1:1/tsa";  // refuses every connection
  struct Case {
    std::string name;
    std::string route;     // SignDocumentPADES or SignDocumentPADESESA
    std::string document;  // served path
    std::function<void(FakeSlot&)> tweak;
    std::string timestamp;  // the pushed server address
    std::string key;        // the page's text
    std::string reason;     // what the signature log says after "failed: "
  };
  const std::string pades = "SignDocumentPADES";
  const Case cases[] = {
      {"unreadable",
       pades,
       "/r/damaged.pdf",
       {},
       "",
       "sign.error_pdf_damaged",
       "ParsePDF: findStartXRef: startxref not found"},
      {"past the limits",
       pades,
       "/r/deep.pdf",
       {},
       "",
       "sign.error_pdf_limits",
       "preparePDF: catalog 1: values nested deeper than 64"},
      {"no object numbers left",
       pades,
       "/r/numbered.pdf",
       {},
       "",
       "sign.error_pdf_limits",
       "preparePDF: document too large for an update: its objects would be numbered up to "
       "8388610, past the highest object number 8388607"},
      {"cross-reference rows past the limits",
       pades,
       "/r/rows.pdf",
       {},
       "",
       "sign.error_pdf_limits",
       "ParsePDF: cross-reference stream 5: stream of object 5 decodes to more than 67108864 "
       "bytes"},
      {"encrypted",
       pades,
       "/r/encrypted.pdf",
       {},
       "",
       "sign.error_encrypted",
       "ParsePDF: encrypted PDF documents cannot be signed"},
      {"certified",
       pades,
       "/r/certified.pdf",
       {},
       "",
       "sign.error_certified",
       "ParsePDF: the document is certified and allows no changes"},
      {"card fails", pades, "/d/doc.pdf", [](FakeSlot& s) { s.sign = CKR_DEVICE_ERROR; }, "",
       "sign.error_card", "createDetachedCMS: Sign: pkcs11: 0x30: CKR_DEVICE_ERROR"},
      {"certificate unusable", pades, "/d/doc.pdf", withCert(p521, CKK_EC), "",
       "sign.error_signer_certificate", "ComputeByteRangeHash: unsupported EC curve: P-521"},
      {"too large", pades, "/d/doc.pdf", withCert(bigCert, CKK_RSA), "", "sign.pades_size_error",
       "CMS signature ("},
      {"no timestamp",
       pades,
       "/d/doc.pdf",
       {},
       noServer,
       "sign.error_ts001",
       "createDetachedCMS: timestamp required for PAdES t: "},
      {"archive, no chain",
       "SignDocumentPADESESA",
       "/d/doc.pdf",
       {},
       noServer,
       "sign.error_ca001",
       "collectIssuerCertsAndRevocation: CA certificates required for PAdES ESA"},
      {"archive, unreadable",
       "SignDocumentPADESESA",
       "/r/damaged.pdf",
       {},
       noServer,
       "sign.error_pdf_damaged",
       "BES signature: ParsePDF: findStartXRef: startxref not found"},
  };
  const std::string up = Q(app_.URL("/up"));
  for (const char* language : {"en", "tr"}) {
    ASSERT_TRUE(i18n::SetLanguage(language));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(language) + " " + c.name);
      Card(c.tweak);
      SetTimestampConfig({c.timestamp, "", ""});
      app_.ClearUploads();
      const size_t logged = home_.SignatureLog().size();
      auto r = Route("/ravix/signer/" + c.route + "?documentPath=" + Q(app_.URL(c.document)) +
                     "&pin=" + kPin + "&Posturl=" + up);
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body, i18n::T(c.key));
      EXPECT_NE(r.body, i18n::T("sign.create_error"));
      EXPECT_EQ(app_.UploadCount(), 0u);
      const std::string log = home_.SignatureLog().substr(logged);
      const std::string line = c.route == pades ? "ERROR: PAdES signature failed: "
                                                : "ERROR: PAdES ESA signature failed: ";
      EXPECT_NE(log.find(line + c.reason), std::string::npos) << log;
    }
  }
  ASSERT_TRUE(i18n::SetLanguage("tr"));
}

// A card one wrong PIN from locking is refused before its PIN is presented.
TEST_F(FakeCardFlows, WebLoginsAreGuarded) {
  fs::path module = Card([](FakeSlot& s) { s.tokenFlags = CKF_USER_PIN_FINAL_TRY; });
  auto r = Route("/ravix/signer/SignDocument?documentPath=" + Q(app_.URL("/d/doc.txt")) +
                 "&pin=1234&Posturl=" + Q(app_.URL("/up")));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, i18n::T("error.pin_locked"));
  EXPECT_EQ(FakeModule::Calls(module, "C_Login"), 0);
  EXPECT_EQ(app_.UploadCount(), 0u);
}

// The flow takes its PIN copy out of the query's value, which is wiped where it lies, and
// wipes the copy once it has been presented (after the last login of a list).
TEST_F(FakeCardFlows, PinCopyIsWipedAfterTheLogin) {
  Card();
  FlowEnv env = Env();
  std::string value = kPin;
  Pin one(value);
  EXPECT_EQ(std::string_view(value.data(), value.capacity()).find(kPin), std::string_view::npos);
  EXPECT_TRUE(value.empty());
  EXPECT_EQ(one.View(), kPin);
  auto sig = signDocument(env, {}, app_.URL("/d/doc.txt"), one, "bes-detached", "p");
  ASSERT_TRUE(sig) << sig.error().Message();
  EXPECT_TRUE(one.Wiped());

  base::QueryValues query = base::ParseQuery("pin=0000&pin=0000");
  Pin wrong = TakePin(query, "pin");
  EXPECT_EQ(wrong.View(), "0000");
  EXPECT_TRUE(query.items()[0].second.empty());
  EXPECT_TRUE(query.items()[1].second.empty());
  EXPECT_FALSE(signBESDocument(env, {}, app_.URL("/d/doc.txt"), wrong, "p"));
  EXPECT_TRUE(wrong.Wiped());

  value = kPin;
  Pin forTwo(value, 2);
  ASSERT_TRUE(signDocumentBESForKEP(env, {}, "http://h/loginforvexlo", forTwo, "p"));
  EXPECT_FALSE(forTwo.Wiped());
  EXPECT_EQ(forTwo.View(), kPin);
  ASSERT_TRUE(signDocumentByTC(env, {}, set_->rsaId, forTwo, app_.URL("/d/doc.txt"), "bes", "p"));
  EXPECT_TRUE(forTwo.Wiped());
}

// After a signing route has answered, neither the request's raw query and target nor the
// decoded query values hold the PIN, whichever the route and whatever its answer; the flows
// that sign have logged in with it first.
TEST_F(FakeCardFlows, RoutesWipeThePinFromTheRequest) {
  const std::string secret = "pin-5f3a9c";
  fs::path module = Card([&](FakeSlot& s) { s.pin = secret; });
  ServiceEnv env;
  env.tokens.driversDir = drivers_;
  SigningFlows flows = MakeSigningFlows(env);
  std::vector<std::string> left;  // the query's values once the flow has returned
  for (FlowHandler* f :
       {&flows.SignDocument, &flows.SignDocumentP4, &flows.BESSigner, &flows.MultiDocumentSignP4,
        &flows.MultiDocumentSign, &flows.SignDocumentPADES, &flows.SignDocumentPADESESA,
        &flows.SignDocumentXAdES, &flows.SignDocumentByTC, &flows.SignDocumentP4ByTC,
        &flows.SignDocumentESA}) {
    *f = [inner = *f, &left](const httpserver::Request& r, base::QueryValues& q) {
      httpserver::Response reply = inner(r, q);
      for (const auto& item : q.items()) left.push_back(item.second);
      return reply;
    };
  }
  RouteTable table = BuildRoutes(env, flows, nullptr);
  const std::string doc = Q(app_.URL("/d/doc.txt"));
  const std::string pdf = Q(app_.URL("/d/doc.pdf"));
  const std::string xml = Q(app_.URL("/d/doc.xml"));
  const std::string up = Q(app_.URL("/up"));
  const std::string tc = set_->rsaId;
  struct Case {
    std::string method;
    std::string target;
    int status;
  };
  const Case cases[] = {
      {"GET",
       "/ravix/signer/SignDocument?documentPath=" + doc + "&pin=" + secret + "&Posturl=" + up, 200},
      {"GET",
       "/ravix/signer/SignDocumentP4?documentPathP4=" + doc + "&pinP4=" + secret +
           "&PosturlP4=" + up,
       200},
      {"GET",
       "/ravix/signer/SignDocumentESA?documentPathP4=" + doc + "&pinP4=" + secret +
           "&PosturlP4=" + up,
       500},  // no server for the archive timestamp, after the login
      {"GET",
       "/ravix/signer/BESSinger?besdocumentPaths=" + doc + "&BESpin=" + secret +
           "&PosturlBES=" + up,
       200},
      {"GET",
       "/ravix/signer/MultiDocumentSign?mdocumentPaths=" + doc + "," + doc + "&mpin=" + secret +
           "&Posturl=" + up,
       200},
      {"GET",
       "/ravix/signer/MultiDocumentSignP4?mdocumentPathsP4=" + doc + "&mpinP4=" + secret +
           "&PosturlP4=" + up,
       200},
      {"GET",
       "/ravix/signer/SignDocumentPADES?documentPath=" + pdf + "&pin=" + secret + "&Posturl=" + up,
       200},
      {"GET",
       "/ravix/signer/SignDocumentPADESESA?documentPath=" + pdf + "&pin=" + secret +
           "&Posturl=" + up,
       500},  // no timestamp server: refused before the token
      {"GET",
       "/ravix/signer/SignDocumentXAdES?documentPath=" + xml + "&pin=" + secret + "&Posturl=" + up,
       200},
      {"GET",
       "/ravix/signer/SignDocumentByTC?tc=" + tc + "&pin=" + secret + "&documentPath=" + doc +
           "&Posturl=" + up + "&xlong=false",
       200},
      {"GET",
       "/ravix/signer/SignDocumentP4ByTC?tcP4=" + tc + "&pinP4=" + secret +
           "&documentPathP4=" + doc + "&PosturlP4=" + up,
       200},
      // A repeated key, an escaped key, an escaped value.
      {"GET",
       "/ravix/signer/SignDocument?documentPath=" + doc + "&pin=" + secret + "&pin=" + secret +
           "x&Posturl=" + up,
       200},
      {"GET",
       "/ravix/signer/SignDocument?documentPath=" + doc + "&p%69n=" + secret + "&Posturl=" + up,
       200},
      {"GET", "/ravix/signer/SignDocument?documentPath=" + doc + "&pin=%70in-5f3a9c&Posturl=" + up,
       200},
      // Refused before any flow: a key missing, another method.
      {"GET", "/ravix/signer/SignDocument?pin=" + secret + "&documentPath=" + doc, 400},
      {"POST",
       "/ravix/signer/SignDocument?documentPath=" + doc + "&pin=" + secret + "&Posturl=" + up, 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    left.clear();
    const long logins = FakeModule::Calls(module, "C_Login");
    httpserver::Request r = MakeRequest(c.method, c.target);
    httpserver::Response reply = table.Serve(r);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(r.rawQuery.find(secret), std::string::npos);
    EXPECT_EQ(r.target.find(secret), std::string::npos);
    EXPECT_EQ(r.rawQuery.find("%70in"), std::string::npos);
    EXPECT_NE(r.rawQuery.find("documentPath"), std::string::npos);  // the rest stays
    for (const std::string& v : left) EXPECT_EQ(v.find(secret), std::string::npos) << v;
    if (c.status == 200) {
      EXPECT_GT(FakeModule::Calls(module, "C_Login"), logins);
    }
  }
}

// A card put into an earlier reader between the by-TC search and its session moves the found
// slot's position onto the newcomer: the session there is refused before the login, so the
// PIN meant for the holder of the number never reaches that card and nothing is signed.
TEST_F(FakeCardFlows, ByTCSessionStaysOnTheCardFound) {
  FakeSlot newcomer;
  newcomer.id = 1;
  newcomer.description = "Reader A";
  newcomer.label = "OTHER";
  newcomer.pin = kPin;
  newcomer.objects.push_back(FakeObject::PrivateKey(CKK_EC, {}, set_->p256.key.PrivateKeyPem()));
  newcomer.objects.push_back(FakeObject::Certificate(set_->p256.cert.Der()));
  newcomer.insertedAfterCall = "C_CloseSession";  // once the search's listing session has ended
  FakeSlot found;
  found.id = 2;
  found.description = "Reader B";
  found.label = "AKIS";
  found.pin = kPin;
  found.objects.push_back(FakeObject::PrivateKey(CKK_RSA, {}, set_->rsa.key.PrivateKeyPem()));
  found.objects.push_back(FakeObject::Certificate(set_->rsa.cert.Der()));
  FakeScenario sc;
  sc.slots = {newcomer, found};
  drivers_ = home_.Dir() / "drivers-swap";
  const fs::path module = FakeModule::Install(drivers_, "swap.so", sc);
  auto r = Route("/ravix/signer/SignDocumentByTC?tc=" + set_->rsaId + "&pin=" + kPin +
                 "&documentPath=" + Q(app_.URL("/d/doc.txt")) + "&Posturl=" + Q(app_.URL("/up")) +
                 "&xlong=false");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, i18n::TranslateError(Error(std::string(pkcs11::kCertificateNotOnToken))));
  EXPECT_EQ(FakeModule::Calls(module, "C_Login"), 0);
  EXPECT_EQ(FakeModule::Calls(module, "C_OpenSession"), 2);  // the listing's, the refused one
  EXPECT_EQ(FakeModule::Calls(module, "C_CloseSession"), 2);
  EXPECT_EQ(app_.UploadCount(), 0u);
}

// One SoftHSM2 token holding two key pairs whose certificates carry two national identity
// numbers: each number's signature is made with its own certificate's key (the token lists the
// other key first for one of them), and openssl verifies each with that certificate.
TEST_F(FakeCardFlows, ByTCSignsWithTheKeyOfTheCertificateFound) {
  if (!orvane::testing::SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 is not installed";
  orvane::testing::SoftHsm hsm;
  ASSERT_TRUE(hsm.CreateTokenWithPairs("two-keys", kPin, {&set_->rsa, &set_->p256}).has_value());
  drivers_ = home_.Dir() / "drivers-softhsm";
  fs::create_directories(drivers_);
  hsm.LinkModule(drivers_, "softhsm2.so");

  const std::string content = "the document";
  for (const pki::Identity* holder : {&set_->rsa, &set_->p256}) {
    const std::string tc = holder == &set_->rsa ? set_->rsaId : set_->p256Id;
    SCOPED_TRACE(tc);
    std::string value = kPin;
    Pin pin(value);
    auto sig = signDocumentByTC(Env(), {}, tc, pin, app_.URL("/d/doc.txt"), "bes", "p");
    ASSERT_TRUE(sig) << sig.error().Message();
    auto verified =
        orvane::testing::OpensslCmsVerify({.signature = *sig, .caPem = set_->ca.cert.Pem()});
    ASSERT_TRUE(verified.ok) << verified.output;
    EXPECT_EQ(verified.content, content);
    EXPECT_EQ(verified.signers, holder->cert.Pem());
  }
}

TEST(SignatureErrorMessage, FirstPhraseOfTheTableDecides) {
  struct Case {
    const char* text;
    const char* key;
  };
  const Case cases[] = {
      {"xlong: timestamp required: no reply", "sign.error_ts001"},
      {"archive timestamp: timestamp required", "sign.error_ts001"},
      {"CA certificates required (none found)", "sign.error_ca001"},
      {"signer OCSP required; timestamp required", "sign.error_ts001"},  // the earlier row
      {"signer OCSP required", "sign.error_ocsp001"},
      {"revocation data required", "sign.error_rev001"},
      {"ParsePDF: encrypted PDF documents cannot be signed", "sign.error_encrypted"},
      {"BES signature: ParsePDF: the document is certified and allows no changes",
       "sign.error_certified"},
      // The PDF signer's other failures: the timestamps, the room, the limits, the card's
      // certificate and the card, the update, the document.
      {"timestamp source required for PAdES ESA", "sign.error_ts001"},
      {"document timestamp: timestamp: HTTP 500: 500 Internal Server Error", "sign.error_ts001"},
      {"CMS signature (16385 bytes) exceeds placeholder (16384 bytes)", "sign.pades_size_error"},
      {"BES signature: BES CMS (16385 bytes) exceeds placeholder (16384 bytes)",
       "sign.pades_size_error"},
      {"doc TS token (16385 bytes) exceeds placeholder (16384 bytes)", "sign.pades_size_error"},
      {"ParsePDF: object 7: object stream 5: stream of object 5 decodes to more than 100 bytes",
       "sign.error_pdf_limits"},
      {"catalog /DSS /CRLs: stream of object 9: the streams of the document decode to more than "
       "500 bytes",
       "sign.error_pdf_limits"},
      {"ParsePDF: object 6: object stream 5 holds 3 objects, more than 1", "sign.error_pdf_limits"},
      {"ParsePDF: findFirstPage: page tree deeper than 64 levels", "sign.error_pdf_limits"},
      {"ParsePDF: catalog 1: values nested deeper than 64", "sign.error_pdf_limits"},
      {"preparePDF: document too large for a cross-reference table: 10000000001 bytes",
       "sign.error_pdf_limits"},
      {"ComputeByteRangeHash: the token session has no signer certificate",
       "sign.error_signer_certificate"},
      {"BES signature: ComputeByteRangeHash: unsupported EC curve: P-521",
       "sign.error_signer_certificate"},
      {"createDetachedCMS: Sign: pkcs11: 0x30: CKR_DEVICE_ERROR", "sign.error_card"},
      {"finalizePDF: placeholder at 9 (32768 chars) lies outside the document (100 bytes)",
       "sign.error_pdf_write"},
      {"doc TS sig object size changed after ByteRange fill-in: 10 → 11", "sign.error_pdf_write"},
      {"could not find /Contents in signature object", "sign.error_pdf_write"},
      {"DSS certificate: i2d_X509 failed", "sign.error_pdf_write"},
      {"DSS value: SHA-256 failed", "sign.error_pdf_write"},
      {"total length mismatch: expected 10, got 11", "sign.error_pdf_write"},
      {"ParsePDF: PDF too small: 16 bytes", "sign.error_pdf_damaged"},
      {"ParsePDF for DSS: findStartXRef: startxref not found", "sign.error_pdf_damaged"},
      {"preparePDF: first page 3 cannot be read: object 3: unbalanced dictionary",
       "sign.error_pdf_damaged"},
      {"catalog /DSS: expected a dictionary", "sign.error_pdf_damaged"},
      {"first page object 9 is not below the next object number 6", "sign.error_pdf_damaged"},
      {"xref offset 900 beyond file size 800", "sign.error_pdf_damaged"},
      {"object 12 of the document is not below the update's /Size 10", "sign.error_pdf_damaged"},
      {"the document's cross-reference data is damaged and some of its objects lie in object "
       "streams",
       "sign.error_pdf_damaged"},
      // Other signers' texts that share words with these keep the general text.
      {"asn1: nesting deeper than 64 levels at offset 3", "sign.create_error"},
      {"Timestamp Required", "sign.create_error"},  // case-sensitive
      {"C_Sign: CKR_DEVICE_ERROR", "sign.create_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(getSignatureErrorMessage(Error(c.text)), i18n::T(c.key));
  }
  EXPECT_TRUE(isKEPLoginRequest("http://h/LoginForVexlo/x"));
  EXPECT_FALSE(isKEPLoginRequest("http://h/loginforvex/lo"));
}

}  // namespace
}  // namespace orvane::restapi
