// The signing routes through the real service on a free loopback port: SoftHSM2 tokens in the
// drivers folder, the loopback TSA and revocation services, the web-application stand-in that
// serves the documents and receives the uploads, and each upload checked by its family's
// independent verifier.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/log.h"
#include "internal/base/utf8.h"
#include "internal/debug/debug.h"
#include "internal/i18n/i18n.h"
#include "internal/logger/logger.h"
#include "internal/restapi/budget.h"
#include "internal/restapi/test_util.h"
#include "internal/restapi/timestamp_settings.h"
#include "internal/x509/x509.h"
#include "orvane/restapi_settings.h"
#include "testing/pdf_check.h"
#include "testing/raw_http_peer.h"
#include "testing/signing_world.h"
#include "testing/wait.h"

namespace orvane::restapi {
namespace {

namespace pki = orvane::testing::pki;
using namespace std::chrono_literals;
using orvane::testing::CadesVerifies;
using orvane::testing::Get;
using orvane::testing::SigningWorld;
using orvane::testing::Target;

// Attributes the levels add (RFC 5126 / ETSI TS 101 733).
constexpr const char* kSignatureTimeStamp = "1.2.840.113549.1.9.16.2.14";
constexpr const char* kSignaturePolicy = "1.2.840.113549.1.9.16.2.15";
constexpr const char* kRevocationValues = "1.2.840.113549.1.9.16.2.24";
constexpr const char* kArchiveTimeStampV2 = "1.2.840.113549.1.9.16.2.48";

std::string KEPStatement() { return settings::kKEPLoginStatement; }

class SigningRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (SigningWorld::Get() == nullptr) GTEST_SKIP() << "SoftHSM2 is not installed";
  }
  void SetUp() override {
    world_ = SigningWorld::Get();
    if (world_ == nullptr) GTEST_SKIP() << "SoftHSM2 is not installed";
    detail::ResetTimestampConfigForTesting();
    App().ClearUploads();
    App().SetUploadReply(200);
    ServiceEnv env;
    env.tokens.driversDir = world_->Drivers();
    service_ = std::make_unique<testutil::RunningService>(env);
  }
  void TearDown() override {
    service_.reset();
    detail::ResetTimestampConfigForTesting();
  }

  orvane::testing::WebApp& App() { return world_->App(); }
  void PushTimestamp(std::string url = "") {
    SetTimestampConfig({url.empty() ? world_->Tsa().URL() : url, "", ""});
  }
  // The route's reply: status and body.
  std::pair<int, std::string> Call(std::string_view path,
                                   const std::vector<std::pair<std::string, std::string>>& query) {
    auto r = Get(service_->Url(Target(path, query)));
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    if (!r) return {0, ""};
    return {r->status, r->body};
  }
  // The one upload since the last ClearUploads.
  orvane::testing::Upload OnlyUpload() {
    auto ups = App().Uploads();
    EXPECT_EQ(ups.size(), 1u);
    App().ClearUploads();
    return ups.empty() ? orvane::testing::Upload{} : ups.front();
  }
  std::string Post(std::string_view tail = "/up") { return App().URL(tail); }
  std::string AutoName() const { return x509::SubjectCommonName(world_->AutoSigner().cert.get()); }

  testutil::IsolatedHome home_;
  SigningWorld* world_ = nullptr;
  std::unique_ptr<testutil::RunningService> service_;
};

TEST(KEPStatement, IsOneSentenceOf211Bytes) {
  const std::string s = KEPStatement();
  EXPECT_EQ(s.size(), 211u);
  EXPECT_TRUE(base::ValidUtf8(s));
  EXPECT_EQ(s.back(), '.');
  EXPECT_EQ(s.find('\n'), std::string::npos);
}

// Every CAdES route with its level, over the token the route finds, each upload verified.
TEST_F(SigningRoutes, CadesRoutesSignAtTheirLevels) {
  PushTimestamp();
  const std::string doc = "Belge içeriği: imzalanacak metin.\n";
  App().Serve("/docs/contract.txt", doc);
  const std::string url = App().URL("/docs/contract.txt");
  struct Case {
    const char* route;
    std::vector<std::pair<std::string, std::string>> query;
    std::string level;  // what the signature shows
    bool alphaOnly;     // the by-TC routes name the alpha card
  };
  const std::string alpha = world_->AlphaTC();
  const Case cases[] = {
      {"SignDocument",
       {{"documentPath", url}, {"pin", SigningWorld::kPin}, {"Posturl", Post()}},
       "bes-detached",
       false},
      {"SignDocument",
       {{"documentPath", url}, {"pin", SigningWorld::kPin}, {"xlong", "TRUE"}, {"Posturl", Post()}},
       "bes-detached",
       false},
      {"SignDocument",
       {{"documentPath", url}, {"pin", SigningWorld::kPin}, {"xlong", "true"}, {"Posturl", Post()}},
       "xlong",
       false},
      {"SignDocumentP4",
       {{"documentPathP4", url}, {"pinP4", SigningWorld::kPin}, {"PosturlP4", Post()}},
       "p4",
       false},
      {"SignDocumentESA",
       {{"documentPathP4", url}, {"pinP4", SigningWorld::kPin}, {"PosturlP4", Post()}},
       "esa",
       false},
      {"SignDocumentByTC",
       {{"tc", alpha}, {"pin", SigningWorld::kPin}, {"documentPath", url}, {"Posturl", Post()}},
       "xlong",
       true},
      {"SignDocumentByTC",
       {{"tc", alpha},
        {"pin", SigningWorld::kPin},
        {"documentPath", url},
        {"Posturl", Post()},
        {"xlong", "false"}},
       "bes",
       true},
      {"SignDocumentByTC",
       {{"tc", alpha},
        {"pin", SigningWorld::kPin},
        {"documentPath", url},
        {"Posturl", Post()},
        {"xlong", "no"}},
       "xlong",
       true},
      {"SignDocumentP4ByTC",
       {{"tcP4", alpha},
        {"pinP4", SigningWorld::kPin},
        {"documentPathP4", url},
        {"PosturlP4", Post()}},
       "p4",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.level);
    auto [status, body] = Call(std::string("/ravix/signer/") + c.route, c.query);
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(body, "true");
    auto up = OnlyUpload();
    EXPECT_EQ(up.target, "/up?fileGuid=contract?dummy");
    EXPECT_EQ(up.headers.Get("Content-Type"), "text/xml");
    const Bytes sig = ToBytes(up.body);
    const bool detached = c.level == "bes-detached";
    EXPECT_TRUE(CadesVerifies(sig, AsBytes(doc), detached,
                              {c.alphaOnly ? &world_->Alpha() : &world_->AutoSigner()}));
    const bool longTerm = c.level == "xlong" || c.level == "p4" || c.level == "esa";
    EXPECT_EQ(orvane::testing::HasAttribute(sig, kSignatureTimeStamp), longTerm);
    EXPECT_EQ(orvane::testing::HasAttribute(sig, kRevocationValues), longTerm);
    EXPECT_EQ(orvane::testing::HasAttribute(sig, kSignaturePolicy),
              c.level == "p4" || c.level == "esa");
    EXPECT_EQ(orvane::testing::HasAttribute(sig, kArchiveTimeStampV2), c.level == "esa");
    if (longTerm) {
      std::vector<std::string> args = {"--chain", "2"};
      if (c.level == "esa") args.push_back("--archive");
      EXPECT_TRUE(orvane::testing::CadesStructureOk(sig, args));
    }
  }
}

// Which flows and levels need pushed settings, and what an empty URL counts as.
TEST_F(SigningRoutes, TimestampSettingsRulePerFlowAndLevel) {
  App().Serve("/d/note.txt", "note");
  App().Serve("/d/form.pdf", orvane::testing::CorpusFile("sample.pdf").value());
  App().Serve("/d/data.xml", "<a>1</a>");
  const std::string txt = App().URL("/d/note.txt");
  const std::string pdf = App().URL("/d/form.pdf");
  const std::string xml = App().URL("/d/data.xml");
  const std::string pin = SigningWorld::kPin;
  const std::string tc = world_->AlphaTC();
  const std::string notInitialized = i18n::T("api.timestamp_not_initialized");
  const std::string noEsaServer = "Timestamp server not configured (required for PAdES ESA)";
  enum Settings { kNone, kEmptyUrl };
  struct Case {
    Settings settings;
    const char* route;
    std::vector<std::pair<std::string, std::string>> query;
    int status;
    std::string body;
    int downloads = 1;  // a failure for want of settings comes after the download
  };
  const std::string ts001 = i18n::T("sign.error_ts001");
  const Case cases[] = {
      {kNone,
       "SignDocument",
       {{"documentPath", txt}, {"pin", pin}, {"Posturl", Post()}},
       500,
       notInitialized},
      {kNone,
       "SignDocumentP4",
       {{"documentPathP4", txt}, {"pinP4", pin}, {"PosturlP4", Post()}},
       500,
       notInitialized},
      {kNone,
       "SignDocumentESA",
       {{"documentPathP4", txt}, {"pinP4", pin}, {"PosturlP4", Post()}},
       500,
       notInitialized},
      {kNone,
       "MultiDocumentSign",
       {{"mdocumentPaths", txt}, {"mpin", pin}, {"Posturl", Post()}},
       500,
       notInitialized},
      {kNone,
       "MultiDocumentSignP4",
       {{"mdocumentPathsP4", txt}, {"mpinP4", pin}, {"PosturlP4", Post()}},
       500,
       notInitialized},
      // The KEP login statement needs no settings (and nothing is downloaded).
      {kNone,
       "SignDocument",
       {{"documentPath", App().URL("/d/loginforvexlo")}, {"pin", pin}, {"Posturl", Post()}},
       200,
       "true",
       0},
      {kNone,
       "SignDocumentByTC",
       {{"tc", tc}, {"pin", pin}, {"documentPath", txt}, {"Posturl", Post()}},
       500,
       notInitialized},
      {kNone,
       "SignDocumentP4ByTC",
       {{"tcP4", tc}, {"pinP4", pin}, {"documentPathP4", txt}, {"PosturlP4", Post()}},
       500,
       notInitialized},
      {kNone,
       "SignDocumentByTC",
       {{"tc", tc}, {"pin", pin}, {"documentPath", txt}, {"Posturl", Post()}, {"xlong", "false"}},
       200,
       "true"},
      {kNone,
       "BESSinger",
       {{"besdocumentPaths", txt}, {"BESpin", pin}, {"PosturlBES", Post()}},
       200,
       "true"},
      {kNone,
       "SignDocumentPADES",
       {{"documentPath", pdf}, {"pin", pin}, {"Posturl", Post()}},
       200,
       "true"},
      {kNone,
       "SignDocumentXAdES",
       {{"documentPath", xml}, {"pin", pin}, {"Posturl", Post()}},
       200,
       "true"},
      {kNone,
       "SignDocumentPADESESA",
       {{"documentPath", pdf}, {"pin", pin}, {"Posturl", Post()}},
       500,
       noEsaServer},
      {kEmptyUrl,
       "SignDocument",
       {{"documentPath", txt}, {"pin", pin}, {"Posturl", Post()}},
       200,
       "true"},
      // An empty source: xlong and p4 go without a timestamp (and so without the long-term
      // data that hangs on it); esa cannot, its archive timestamp fails.
      {kEmptyUrl,
       "SignDocument",
       {{"documentPath", txt}, {"pin", pin}, {"xlong", "true"}, {"Posturl", Post()}},
       200,
       "true"},
      {kEmptyUrl,
       "SignDocumentP4",
       {{"documentPathP4", txt}, {"pinP4", pin}, {"PosturlP4", Post()}},
       200,
       "true"},
      {kEmptyUrl,
       "SignDocumentESA",
       {{"documentPathP4", txt}, {"pinP4", pin}, {"PosturlP4", Post()}},
       500,
       ts001},
      {kEmptyUrl,
       "SignDocumentPADES",
       {{"documentPath", pdf}, {"pin", pin}, {"Posturl", Post()}},
       200,
       "true"},
      {kEmptyUrl,
       "SignDocumentXAdES",
       {{"documentPath", xml}, {"pin", pin}, {"Posturl", Post()}},
       200,
       "true"},
      {kEmptyUrl,
       "SignDocumentPADESESA",
       {{"documentPath", pdf}, {"pin", pin}, {"Posturl", Post()}},
       500,
       noEsaServer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + (c.settings == kNone ? " without settings" : " empty URL"));
    detail::ResetTimestampConfigForTesting();
    if (c.settings == kEmptyUrl) SetTimestampConfig({"", "user", "secret"});
    const int tsaBefore = world_->Tsa().RequestCount();
    auto downloads = [&] {
      return App().Hits("/d/note.txt") + App().Hits("/d/form.pdf") + App().Hits("/d/data.xml");
    };
    const int downloadsBefore = downloads();
    auto [status, body] = Call(std::string("/ravix/signer/") + c.route, c.query);
    EXPECT_EQ(status, c.status) << body;
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(downloads() - downloadsBefore, c.downloads);
    EXPECT_EQ(App().UploadCount(), c.status == 200 ? 1u : 0u);
    EXPECT_EQ(world_->Tsa().RequestCount(), tsaBefore);  // no level here asks for a timestamp
    auto ups = App().Uploads();
    App().ClearUploads();
    if (ups.empty()) continue;
    const Bytes out = ToBytes(ups[0].body);
    if (std::string_view(c.route) == "SignDocumentPADES") {
      EXPECT_TRUE(orvane::testing::IndependentlyVerified(
          out, {.signers = {AutoName()}, .chainPem = world_->ChainPem()}));
      EXPECT_EQ(ups[0].target, "/up?fileGuid=form?dummy");
    } else if (std::string_view(c.route) == "SignDocumentXAdES") {
      EXPECT_TRUE(orvane::testing::XadesVerifies(out, world_->AutoSigner()));
      EXPECT_EQ(AsText(out).find("SignatureTimeStamp"), std::string_view::npos);
    } else {
      EXPECT_FALSE(orvane::testing::HasAttribute(out, kSignatureTimeStamp));
      EXPECT_FALSE(orvane::testing::HasAttribute(out, kRevocationValues));
    }
  }
}

// ".p7s" and ".P7S" documents: a parallel signature beside the existing one when the content
// can be taken out, a new signature over the downloaded bytes when it cannot.
TEST_F(SigningRoutes, P7sDocumentsGetParallelSignatures) {
  PushTimestamp();
  // An existing enveloping CAdES signature by another signer of the same CA.
  orvane::testing::TempDir dir;
  const std::string content = "sözleşme metni";
  orvane::testing::WriteTestFile(dir / "content.txt", content);
  orvane::testing::WriteTestFile(dir / "cert.pem", world_->Third().cert.Pem());
  orvane::testing::WriteTestFile(dir / "key.pem", world_->Third().key.PrivateKeyPem());
  auto sign = [&](bool detached) {
    std::vector<std::string> argv = {"openssl",
                                     "cms",
                                     "-sign",
                                     "-binary",
                                     "-cades",
                                     "-md",
                                     "sha256",
                                     "-outform",
                                     "DER",
                                     "-signer",
                                     (dir / "cert.pem").string(),
                                     "-inkey",
                                     (dir / "key.pem").string(),
                                     "-in",
                                     (dir / "content.txt").string(),
                                     "-out",
                                     (dir / "sig.p7s").string()};
    if (!detached) argv.push_back("-nodetach");
    EXPECT_TRUE(orvane::testing::RunProgram(argv));
    return orvane::testing::ReadTestFile(dir / "sig.p7s");
  };
  const std::string enveloping = sign(false);
  const std::string detached = sign(true);
  App().Serve("/p/signed.p7s", enveloping);
  App().Serve("/p/SIGNED.P7S", enveloping);
  App().Serve("/p/detached.p7s", detached);
  struct Case {
    std::string path;
    bool parallel;
    bool byTC;  // SignDocumentP4ByTC on the alpha card, else SignDocumentP4
  };
  const Case cases[] = {
      {"/p/signed.p7s", true, false},    {"/p/SIGNED.P7S", true, false},
      {"/p/detached.p7s", false, false}, {"/p/SIGNED.P7S", true, true},
      {"/p/detached.p7s", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.byTC ? " by TC" : ""));
    auto [status, body] =
        c.byTC ? Call("/ravix/signer/SignDocumentP4ByTC", {{"tcP4", world_->AlphaTC()},
                                                           {"pinP4", SigningWorld::kPin},
                                                           {"documentPathP4", App().URL(c.path)},
                                                           {"PosturlP4", Post()}})
               : Call("/ravix/signer/SignDocumentP4", {{"documentPathP4", App().URL(c.path)},
                                                       {"pinP4", SigningWorld::kPin},
                                                       {"PosturlP4", Post()}});
    ASSERT_EQ(status, 200) << body;
    auto up = OnlyUpload();
    const Bytes sig = ToBytes(up.body);
    const pki::Identity* signer = c.byTC ? &world_->Alpha() : &world_->AutoSigner();
    if (c.parallel) {
      // Both signers over the one content, in the existing enveloping form.
      EXPECT_TRUE(CadesVerifies(sig, AsBytes(content), false, {&world_->Third(), signer}));
    } else {
      EXPECT_TRUE(CadesVerifies(sig, AsBytes(detached), false, {signer}));
    }
  }
  const std::string log = home_.SignatureLog();
  EXPECT_NE(log.find("Extracted original content: "), std::string::npos);
  EXPECT_NE(log.find("WARNING: Failed to extract content from p7s: no embedded content found in "
                     "p7s (detached signature). Treating as regular document."),
            std::string::npos)
      << log;
  // The by-TC flow's own line.
  EXPECT_NE(log.find("WARNING: Failed to extract p7s content: no embedded content found in p7s "
                     "(detached signature). Treating as regular document."),
            std::string::npos)
      << log;
}

// The KEP and EBYS markers: the login statement signed instead of a download, and the marker
// deleted (in exact case) from the post URL and the name before the upload.
TEST_F(SigningRoutes, LoginMarkers) {
  PushTimestamp();
  App().Serve("/k/loginforvexlo.txt", "a real document");
  const std::string statement = KEPStatement();
  struct Case {
    const char* route;
    std::vector<std::pair<std::string, std::string>> query;
    std::string signedContent;  // what the enveloping signature carries
    std::string target;         // the upload's request target
    bool downloaded;
  };
  const std::string pin = SigningWorld::kPin;
  const Case cases[] = {
      // A KEP login request: the statement at bes, "loginforvexlo" gone from URL and name.
      {"SignDocument",
       {{"documentPath", App().URL("/k/loginforvexlo.txt")},
        {"pin", pin},
        {"Posturl", App().URL("/up/loginforvexlo?m=loginforvexlo")}},
       statement,
       "/up/?m=?fileGuid=?dummy",
       false},
      // Mixed case is a KEP request too, but only the lower-case marker is deleted.
      {"SignDocument",
       {{"documentPath", App().URL("/k/LoginForVexlo.txt")},
        {"pin", pin},
        {"Posturl", App().URL("/up")}},
       statement,
       "/up?fileGuid=LoginForVexlo?dummy",
       false},
      // xlong "true" wins over the marker: the document is downloaded and signed at xlong.
      {"SignDocument",
       {{"documentPath", App().URL("/k/loginforvexlo.txt")},
        {"pin", pin},
        {"xlong", "true"},
        {"Posturl", App().URL("/up?loginforvexlo")}},
       "a real document",
       "/up??fileGuid=?dummy",
       true},
      {"BESSinger",
       {{"besdocumentPaths", App().URL("/e/loginebys.doc")},
        {"BESpin", pin},
        {"PosturlBES", App().URL("/up/loginebys")}},
       statement,
       "/up/?fileGuid=?dummy",
       false},
      {"BESSinger",
       {{"besdocumentPaths", App().URL("/k/loginforvexlo.txt")},
        {"BESpin", pin},
        {"PosturlBES", App().URL("/up")}},
       "a real document",
       "/up?fileGuid=loginforvexlo?dummy",
       true},
      {"MultiDocumentSign",
       {{"mdocumentPaths", App().URL("/k/x/LOGINFORVEXLO")},
        {"mpin", pin},
        {"Posturl", App().URL("/up/loginforvexlo")}},
       statement,
       "/up/?fileGuid=signed_document?dummy",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const int hits = App().Hits("/k/loginforvexlo.txt");
    auto [status, body] = Call(std::string("/ravix/signer/") + c.route, c.query);
    ASSERT_EQ(status, 200) << body;
    auto up = OnlyUpload();
    EXPECT_EQ(up.target, c.target);
    EXPECT_TRUE(
        CadesVerifies(ToBytes(up.body), AsBytes(c.signedContent), false, {&world_->AutoSigner()}));
    EXPECT_EQ(App().Hits("/k/loginforvexlo.txt") - hits, c.downloaded ? 1 : 0);
  }
  const std::string log = home_.SignatureLog();
  EXPECT_NE(log.find("Signing KEP login message (211 bytes)"), std::string::npos);
  EXPECT_NE(log.find("EBYS login message detected (211 bytes)"), std::string::npos);
}

// The list routes: split at every ",", nothing trimmed, the first failure ends the request.
TEST_F(SigningRoutes, ListRoutesStopAtTheFirstFailure) {
  PushTimestamp();
  App().Serve("/l/a.txt", "first");
  App().Serve("/l/c.txt", "third");
  const std::string a = App().URL("/l/a.txt");
  const std::string c = App().URL("/l/c.txt");
  auto [status, body] =
      Call("/ravix/signer/MultiDocumentSign",
           {{"mdocumentPaths", a + ",," + c}, {"mpin", SigningWorld::kPin}, {"Posturl", Post()}});
  EXPECT_EQ(status, 500);
  EXPECT_TRUE(body.starts_with(i18n::T("api.download_failed") + ": ")) << body;
  auto up = OnlyUpload();  // the first only
  EXPECT_EQ(up.target, "/up?fileGuid=a?dummy");
  EXPECT_TRUE(CadesVerifies(ToBytes(up.body), AsBytes("first"), true, {&world_->AutoSigner()}));
  EXPECT_EQ(App().Hits("/l/c.txt"), 0);

  // A blank after the comma stays in the URL (and makes it no URL).
  std::tie(status, body) =
      Call("/ravix/signer/MultiDocumentSign",
           {{"mdocumentPaths", a + ", " + c}, {"mpin", SigningWorld::kPin}, {"Posturl", Post()}});
  EXPECT_EQ(status, 500);
  App().ClearUploads();

  std::tie(status, body) = Call(
      "/ravix/signer/MultiDocumentSignP4",
      {{"mdocumentPathsP4", a + "," + c}, {"mpinP4", SigningWorld::kPin}, {"PosturlP4", Post()}});
  ASSERT_EQ(status, 200) << body;
  auto ups = App().Uploads();
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0].target, "/up?fileGuid=a?dummy");
  EXPECT_EQ(ups[1].target, "/up?fileGuid=c?dummy");
  EXPECT_TRUE(
      CadesVerifies(ToBytes(ups[1].body), AsBytes("third"), false, {&world_->AutoSigner()}));
  EXPECT_TRUE(orvane::testing::HasAttribute(ToBytes(ups[1].body), kSignaturePolicy));
  const std::string log = orvane::testing::ReadTestFile(home_.LogDir() / "signature.log");
  EXPECT_NE(log.find("Signature Level: p4"), std::string::npos);
}

// PAdES at t and esa with the pushed server, XAdES-T; each checked by its verifiers.
TEST_F(SigningRoutes, PadesAndXadesWithATimestampServer) {
  PushTimestamp();
  const Bytes pdf = orvane::testing::CorpusFile("sample.pdf").value();
  App().Serve("/f/invoice.pdf", pdf, "application/pdf");
  App().Serve("/f/order.xml", "<order id=\"7\">Çay</order>", "text/xml");
  const std::string pin = SigningWorld::kPin;
  auto [status, body] =
      Call("/ravix/signer/SignDocumentPADES",
           {{"documentPath", App().URL("/f/invoice.pdf")}, {"pin", pin}, {"Posturl", Post()}});
  ASSERT_EQ(status, 200) << body;
  auto up = OnlyUpload();
  EXPECT_EQ(up.target, "/up?fileGuid=invoice?dummy");
  EXPECT_EQ(up.headers.Get("Content-Type"), "text/xml");
  EXPECT_TRUE(orvane::testing::IndependentlyVerified(ToBytes(up.body),
                                                     {.signers = {AutoName()},
                                                      .chainPem = world_->ChainPem(),
                                                      .tsaChainPem = world_->Tsa().ChainPem()}));

  std::tie(status, body) =
      Call("/ravix/signer/SignDocumentPADESESA",
           {{"documentPath", App().URL("/f/invoice.pdf")}, {"pin", pin}, {"Posturl", Post()}});
  ASSERT_EQ(status, 200) << body;
  up = OnlyUpload();
  const Bytes archived = ToBytes(up.body);
  EXPECT_TRUE(orvane::testing::QpdfCheckClean(archived));
  auto listed = orvane::testing::Pdfsig(archived);
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 2u);  // the signature and the document timestamp
  EXPECT_TRUE((*listed)[0].Valid()) << (*listed)[0].validation;
  EXPECT_NE(AsText(archived).find("/DSS"), std::string_view::npos);

  std::tie(status, body) =
      Call("/ravix/signer/SignDocumentXAdES",
           {{"documentPath", App().URL("/f/order.xml")}, {"pin", pin}, {"Posturl", Post()}});
  ASSERT_EQ(status, 200) << body;
  up = OnlyUpload();
  EXPECT_EQ(up.target, "/up?fileGuid=order?dummy");
  EXPECT_TRUE(orvane::testing::XadesVerifies(ToBytes(up.body), world_->AutoSigner()));
  EXPECT_NE(up.body.find("SignatureTimeStamp"), std::string::npos);
  const std::string log = home_.SignatureLog();
  EXPECT_NE(log.find("Creating PAdES-T signature..."), std::string::npos);
  EXPECT_NE(log.find("Creating PAdES-ESA signature..."), std::string::npos);
  EXPECT_NE(log.find("XAdES-T signature created: "), std::string::npos);
}

// What the PDF check refuses, after the download and before any token work; and the name of a
// URL that ends in "/".
TEST_F(SigningRoutes, PadesRefusesWhatIsNoPdf) {
  App().Serve("/n/four", "%PDF");
  App().Serve("/n/nohyphen", "%PDF1.7\n...");
  App().Serve("/n/blankline", "\n%PDF-1.7\n");
  App().Serve("/n/text", "hello world");
  App().Serve("/n/dir/", orvane::testing::CorpusFile("sample.pdf").value());
  for (const char* route : {"SignDocumentPADES", "SignDocumentPADESESA"}) {
    for (const char* path : {"/n/four", "/n/nohyphen", "/n/blankline", "/n/text"}) {
      SCOPED_TRACE(std::string(route) + path);
      const int hits = App().Hits(path);
      auto [status, body] =
          Call(std::string("/ravix/signer/") + route,
               {{"documentPath", App().URL(path)}, {"pin", "wrong"}, {"Posturl", Post()}});
      EXPECT_EQ(status, 400);
      EXPECT_EQ(body, "Not a valid PDF file");
      EXPECT_EQ(App().Hits(path), hits + 1);
      EXPECT_EQ(App().UploadCount(), 0u);
    }
  }
  auto [status, body] = Call(
      "/ravix/signer/SignDocumentPADES",
      {{"documentPath", App().URL("/n/dir/")}, {"pin", SigningWorld::kPin}, {"Posturl", Post()}});
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(OnlyUpload().target, "/up?fileGuid=?dummy");
}

// A document the PDF signer must not change (encrypted, or certified with no changes allowed)
// is refused after the token opened, with a text of its own in the page's language at the
// signer's status, 500; the reason stays in the signature log, nothing is uploaded.
TEST_F(SigningRoutes, PadesRefusalsTellTheirReason) {
  PushTimestamp();
  App().Serve("/r/encrypted.pdf", orvane::testing::CorpusFile("encrypted.pdf").value());
  App().Serve("/r/certified.pdf", orvane::testing::CorpusFile("certified_p1.pdf").value());
  const std::pair<const char*, const char*> documents[] = {
      {"/r/encrypted.pdf", "sign.error_encrypted"},
      {"/r/certified.pdf", "sign.error_certified"},
  };
  for (const char* language : {"en", "tr"}) {
    ASSERT_TRUE(i18n::SetLanguage(language));
    for (const char* route : {"SignDocumentPADES", "SignDocumentPADESESA"}) {
      for (const auto& [path, key] : documents) {
        SCOPED_TRACE(std::string(language) + " " + route + path);
        const int hits = App().Hits(path);
        auto [status, body] = Call(
            std::string("/ravix/signer/") + route,
            {{"documentPath", App().URL(path)}, {"pin", SigningWorld::kPin}, {"Posturl", Post()}});
        EXPECT_EQ(status, 500);
        EXPECT_EQ(body, i18n::T(key));
        EXPECT_NE(body, i18n::T("sign.create_error"));
        EXPECT_EQ(App().Hits(path), hits + 1);
        EXPECT_EQ(App().UploadCount(), 0u);
      }
    }
  }
  ASSERT_TRUE(i18n::SetLanguage("tr"));
  const std::string log = home_.SignatureLog();
  EXPECT_NE(log.find("ERROR: PAdES signature failed: ParsePDF: encrypted PDF documents cannot be "
                     "signed"),
            std::string::npos);
  EXPECT_NE(log.find("ERROR: PAdES ESA signature failed: BES signature: ParsePDF: the document is "
                     "certified and allows no changes"),
            std::string::npos);
}

// The archive level's refusals after the first update, with the chain and its revocation data
// at hand: a timestamp authority that does not answer the document timestamp, and an earlier
// document security store that cannot be read. Each has its text, and its reason in the log.
TEST_F(SigningRoutes, PadesArchiveRefusalsAfterTheFirstUpdateTellTheirReason) {
  std::string sample(AsText(orvane::testing::CorpusFile("sample.pdf").value()));
  // The sample with a store that is no dictionary, by an update the reader repairs (no table).
  const std::string store = sample +
                            "1 0 obj\n<< /Type /Catalog /Pages 2 0 R /DSS (none) >>\n"
                            "endobj\nstartxref\n0\n%%EOF\n";
  App().Serve("/a/sample.pdf", orvane::testing::CorpusFile("sample.pdf").value());
  App().Serve("/a/store.pdf", store);
  struct Case {
    const char* name;
    const char* path;
    std::string tsa;
    const char* key;
    std::string reason;
  };
  const Case cases[] = {
      {"no document timestamp", "/a/sample.pdf", "http://127.0.0.1:1/tsa", "sign.error_ts001",
       "document timestamp: "},
      {"earlier store unreadable", "/a/store.pdf", "", "sign.error_pdf_damaged",
       "catalog /DSS: expected a dictionary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PushTimestamp(c.tsa);
    const size_t logged = home_.SignatureLog().size();
    auto [status, body] = Call(
        "/ravix/signer/SignDocumentPADESESA",
        {{"documentPath", App().URL(c.path)}, {"pin", SigningWorld::kPin}, {"Posturl", Post()}});
    EXPECT_EQ(status, 500);
    EXPECT_EQ(body, i18n::T(c.key));
    EXPECT_EQ(App().UploadCount(), 0u);
    const std::string log = home_.SignatureLog().substr(logged);
    EXPECT_NE(log.find("ERROR: PAdES ESA signature failed: " + c.reason), std::string::npos) << log;
  }
}

// Failures of each step, and their texts; no PIN in any reply or log line.
TEST_F(SigningRoutes, FailuresTellTheirStep) {
  PushTimestamp();
  App().Serve("/x/doc.txt", "doc");
  App().Serve("/x/made", "x", "text/plain", 201);
  const std::string secretPin = "9137-never-logged";
  debug::Init();
  debug::Enable(std::chrono::hours(1));
  struct Case {
    std::vector<std::pair<std::string, std::string>> query;
    int uploadStatus;
    std::string bodyStart;
  };
  const std::string doc = App().URL("/x/doc.txt");
  const Case cases[] = {
      {{{"documentPath", App().URL("/x/none")}, {"pin", SigningWorld::kPin}, {"Posturl", Post()}},
       200,
       i18n::T("api.download_http_error") + ": HTTP 404"},
      {{{"documentPath", App().URL("/x/made")}, {"pin", SigningWorld::kPin}, {"Posturl", Post()}},
       200,
       i18n::T("api.download_http_error") + ": HTTP 201"},
      {{{"documentPath", "ftp://127.0.0.1/doc.txt"},
        {"pin", SigningWorld::kPin},
        {"Posturl", Post()}},
       200,
       i18n::T("api.download_failed") + ": "},
      {{{"documentPath", doc}, {"pin", secretPin}, {"Posturl", Post()}},
       200,
       i18n::TranslateError(Error("login failed: pkcs11: 0xA0: CKR_PIN_INCORRECT"))},
      {{{"documentPath", doc}, {"pin", SigningWorld::kPin}, {"Posturl", Post()}},
       500,
       i18n::T("api.post_http_error") + ": HTTP 500"},
      {{{"documentPath", doc}, {"pin", SigningWorld::kPin}, {"Posturl", "nowhere"}},
       200,
       i18n::T("api.post_create_failed") + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bodyStart);
    App().SetUploadReply(c.uploadStatus);
    auto [status, body] = Call("/ravix/signer/SignDocument", c.query);
    EXPECT_EQ(status, 500);
    EXPECT_TRUE(body.starts_with(c.bodyStart)) << body;
    EXPECT_EQ(body.find(secretPin), std::string::npos);
    App().ClearUploads();
  }
  debug::Disable();
  const std::string debugLog = orvane::testing::ReadTestFile(home_.LogDir() / "debug.log");
  EXPECT_NE(debugLog.find("Downloading document from: "), std::string::npos);
  EXPECT_EQ(debugLog.find(secretPin), std::string::npos);
  EXPECT_EQ(home_.SignatureLog().find(secretPin), std::string::npos);
  EXPECT_NE(home_.SignatureLog().find("ERROR: PKCS#11 initialization failed: "), std::string::npos);
  debug::Init(base::SystemClock());
  base::UninstallStructuredLogger();
}

// A page that sends a megabyte of document URL (in its fragment, which the download does not
// send), with passwords in it and in the post URL, is served as before, but the logs keep each URL
// cut and marked and its password hidden: the request adds a few KiB to signature.log and
// debug.log, not megabytes, and no password.
TEST_F(SigningRoutes, LogsKeepLongURLsCutAndTheirPasswordsHidden) {
  PushTimestamp();
  const std::string doc = "Belge: uzun adresli belge.\n";
  App().Serve("/x/long.txt", doc);
  const std::string host = "127.0.0.1:" + std::to_string(App().Port());
  const std::string documentUrl =
      "http://reader:d0c-secret@" + host + "/x/long.txt#pad=" + std::string(1'000'000, 'a');
  const std::string postUrl = "http://poster:p0st-secret@" + host + "/up";
  debug::Init();
  debug::Enable(std::chrono::hours(1));
  auto [status, body] =
      Call("/ravix/signer/SignDocument",
           {{"documentPath", documentUrl}, {"pin", SigningWorld::kPin}, {"Posturl", postUrl}});
  debug::Disable();
  EXPECT_EQ(status, 200) << body.substr(0, 300);
  EXPECT_EQ(body, "true");
  auto up = OnlyUpload();
  EXPECT_EQ(up.target, "/up?fileGuid=long?dummy");
  EXPECT_TRUE(CadesVerifies(ToBytes(up.body), AsBytes(doc), true, {&world_->AutoSigner()}));

  const std::string signatureLog = home_.SignatureLog();
  const std::string debugLog = orvane::testing::ReadTestFile(home_.LogDir() / "debug.log");
  for (const std::string* log : {&signatureLog, &debugLog}) {
    EXPECT_LT(log->size(), 64u * 1024u);
    EXPECT_EQ(log->find("d0c-secret"), std::string::npos);
    EXPECT_EQ(log->find("p0st-secret"), std::string::npos);
    EXPECT_NE(log->find("http://reader:***@" + host + "/x/long.txt#pad=aaaa"), std::string::npos);
    EXPECT_NE(log->find("http://poster:***@" + host + "/up"), std::string::npos);
    // The length given is that of the URL as logged, its password hidden.
    EXPECT_NE(log->find("a...[cut: " + std::to_string(documentUrl.size() - 7) + " bytes]"),
              std::string::npos);
  }
  EXPECT_NE(signatureLog.find("Document URL: http://reader:***@"), std::string::npos);
  EXPECT_NE(debugLog.find("POST URL: http://poster:***@" + host + "/up?fileGuid=long?dummy"),
            std::string::npos);
  debug::Init(base::SystemClock());
  base::UninstallStructuredLogger();
}

// A network-path reference ("//user:password@host/...", no scheme) names a password too: it is
// hidden in both logs and in the reply, on every family of routes.
TEST_F(SigningRoutes, SchemeRelativeURLsKeepTheirPasswordsHidden) {
  PushTimestamp();
  const std::string host = "127.0.0.1:" + std::to_string(App().Port());
  const std::string documentUrl = "//reader:d0c-secret@" + host + "/x/doc.pdf";
  const std::string postUrl = "//poster:p0st-secret@" + host + "/up";
  struct Case {
    const char* route;
    std::vector<std::pair<std::string, std::string>> query;
  } cases[] = {
      {"SignDocument",
       {{"documentPath", documentUrl}, {"pin", SigningWorld::kPin}, {"Posturl", postUrl}}},
      {"BESSinger",
       {{"besdocumentPaths", documentUrl},
        {"BESpin", SigningWorld::kPin},
        {"PosturlBES", postUrl}}},
      {"SignDocumentPADES",
       {{"documentPath", documentUrl}, {"pin", SigningWorld::kPin}, {"Posturl", postUrl}}},
      {"SignDocumentXAdES",
       {{"documentPath", documentUrl}, {"pin", SigningWorld::kPin}, {"Posturl", postUrl}}},
      {"MultiDocumentSign",
       {{"mdocumentPaths", documentUrl}, {"mpin", SigningWorld::kPin}, {"Posturl", postUrl}}},
  };
  debug::Init();
  debug::Enable(std::chrono::hours(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    auto [status, body] = Call(std::string("/ravix/signer/") + c.route, c.query);
    EXPECT_EQ(status, 500) << body;
    EXPECT_EQ(body.find("d0c-secret"), std::string::npos) << body;
  }
  debug::Disable();
  EXPECT_EQ(App().UploadCount(), 0u);
  const std::string signatureLog = home_.SignatureLog();
  const std::string debugLog = orvane::testing::ReadTestFile(home_.LogDir() / "debug.log");
  for (const std::string* log : {&signatureLog, &debugLog}) {
    EXPECT_EQ(log->find("d0c-secret"), std::string::npos) << *log;
    EXPECT_EQ(log->find("p0st-secret"), std::string::npos) << *log;
    EXPECT_NE(log->find("//reader:***@" + host + "/x/doc.pdf"), std::string::npos) << *log;
  }
  EXPECT_NE(signatureLog.find("Post URL: //poster:***@" + host + "/up"), std::string::npos);
  debug::Init(base::SystemClock());
  base::UninstallStructuredLogger();
}

// Twenty signing requests at once over the two cards, each upload its own document signed by
// the card its number names; and a wrong PIN racing the right one on one card never signs.
TEST_F(SigningRoutes, ConcurrentRequestsOnTwoTokens) {
  constexpr int kRequests = 20;
  for (int i = 0; i < kRequests; ++i) {
    App().Serve("/c/doc" + std::to_string(i) + ".txt", "document number " + std::to_string(i));
  }
  std::vector<std::future<std::pair<int, std::string>>> replies;
  for (int i = 0; i < kRequests; ++i) {
    replies.push_back(std::async(std::launch::async, [&, i] {
      const std::string tc = i % 2 == 0 ? world_->AlphaTC() : world_->BetaTC();
      auto r = Get(
          service_->Url(Target("/ravix/signer/SignDocumentByTC",
                               {{"tc", tc},
                                {"pin", SigningWorld::kPin},
                                {"documentPath", App().URL("/c/doc" + std::to_string(i) + ".txt")},
                                {"Posturl", App().URL("/up/" + std::to_string(i))},
                                {"xlong", "false"}})));
      return r ? std::make_pair(r->status, r->body) : std::make_pair(0, r.error().Message());
    }));
  }
  for (auto& f : replies) {
    auto [status, body] = f.get();
    EXPECT_EQ(status, 200) << body;
  }
  auto ups = App().Uploads();
  ASSERT_EQ(ups.size(), static_cast<size_t>(kRequests));
  std::set<std::string> seen;
  for (const auto& up : ups) {
    int i = std::stoi(up.path.substr(4));
    seen.insert(up.path);
    SCOPED_TRACE(up.path);
    EXPECT_EQ(up.target,
              "/up/" + std::to_string(i) + "?fileGuid=doc" + std::to_string(i) + "?dummy");
    EXPECT_TRUE(CadesVerifies(ToBytes(up.body), AsBytes("document number " + std::to_string(i)),
                              false, {i % 2 == 0 ? &world_->Alpha() : &world_->Beta()}));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kRequests));
  App().ClearUploads();

  // The wrong PIN and the right one at once, several rounds, on the alpha card.
  for (int round = 0; round < 3; ++round) {
    auto call = [&](std::string pin, std::string id) {
      return std::async(std::launch::async, [this, pin, id] {
        auto r = Get(service_->Url(
            Target("/ravix/signer/SignDocumentByTC", {{"tc", world_->AlphaTC()},
                                                      {"pin", pin},
                                                      {"documentPath", App().URL("/c/doc0.txt")},
                                                      {"Posturl", App().URL("/race/" + id)},
                                                      {"xlong", "false"}})));
        return r ? r->status : 0;
      });
    };
    auto wrong = call("000000", "wrong");
    auto right = call(SigningWorld::kPin, "right");
    EXPECT_EQ(wrong.get(), 500);
    EXPECT_EQ(right.get(), 200);
  }
  for (const auto& up : App().Uploads()) EXPECT_EQ(up.path, "/race/right");
  EXPECT_EQ(App().UploadCount(), 3u);
}

// Many concurrent requests for a large document, right and wrong PINs mixed, under a budget of
// three documents: no more than the budget is held at once (the others wait for room, in
// turn), every right-PIN upload verifies, every wrong one is refused and posts nothing, and
// the probe is answered throughout. A request whose time passes while it waits is answered
// 503, and the one holding the room still posts its signature.
// Close (the program's Quit) while a signing waits for its timestamp server, one that would
// answer after 25 s: the handler is told to stop, its wait ends, and its reply, the cancelled
// text, is written before serving ends; nothing is uploaded.
TEST_F(SigningRoutes, CloseAnswersASigningHeldByItsTimestampServer) {
  PushTimestamp();
  App().Serve("/q/doc.txt", "a document signed as the program closes");
  orvane::testing::TsaServer& tsa = world_->Tsa();
  const int before = tsa.RequestCount();
  tsa.SetDelay(25s);
  struct Undelay {
    orvane::testing::TsaServer& tsa;
    ~Undelay() { tsa.SetDelay(0ms); }
  } undelay{tsa};
  auto reply = std::async(std::launch::async, [&] {
    return Get(service_->Url(
        Target("/ravix/signer/SignDocumentP4", {{"documentPathP4", App().URL("/q/doc.txt")},
                                                {"pinP4", SigningWorld::kPin},
                                                {"PosturlP4", Post()}})));
  });
  ASSERT_TRUE(orvane::testing::WaitFor([&] { return tsa.RequestCount() > before; }, 60s));
  service_->server().Close();
  auto r = reply.get();
  ASSERT_TRUE(r) << "no reply: " << r.error().Message();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, i18n::T("api.request_cancelled"));
  EXPECT_EQ(App().UploadCount(), 0u);
}

TEST_F(SigningRoutes, TheDocumentBudgetBoundsWhatIsHeldAtOnce) {
  constexpr size_t kDocument = size_t{8} << 20;
  std::string document(kDocument, '\0');
  for (size_t i = 0; i < document.size(); ++i) {
    document[i] = (i % 77 == 76) ? '\n' : static_cast<char>('a' + (i * 31 + i / 77) % 26);
  }
  App().Serve("/big/contract.txt", document, "text/plain");
  App().SetUploadReply(200, 300ms);  // each request holds its room a while
  const uint64_t budgetBytes = 3 * DocumentHoldBytes(kDocument);
  ServiceEnv env;
  env.tokens.driversDir = world_->Drivers();
  env.transfer.maxDocumentBytes = 16 << 20;
  // Signing is serialised on the card, so the last request waits for most of the others to
  // be signed and posted: a wait bound (half the download limit) well past that, however slow
  // the build or the machine.
  env.transfer.downloadTimeout = 10min;
  env.documents = std::make_shared<DocumentBudget>(budgetBytes, env.transfer.maxDocumentBytes);
  testutil::RunningService service(env);

  constexpr int kRequests = 10;
  auto sign = [&](int i) {
    const bool right = i % 3 != 2;
    return std::async(std::launch::async, [&, i, right] {
      auto r = Get(service.Url(Target(
          "/ravix/signer/SignDocumentXAdES",
          {{"documentPath", App().URL("/big/contract.txt")},
           {"pin", right ? SigningWorld::kPin : "000000"},
           {"Posturl", App().URL(std::string(right ? "/ok/" : "/wrong/") + std::to_string(i))}})));
      return r ? std::make_pair(r->status, r->body) : std::make_pair(0, r.error().Message());
    });
  };
  std::vector<std::future<std::pair<int, std::string>>> replies;
  for (int i = 0; i < kRequests; ++i) replies.push_back(sign(i));
  // The probe, while the requests run.
  int probes = 0, probesWhileWaiting = 0;
  auto done = [&] {
    return std::all_of(replies.begin(), replies.end(),
                       [](auto& f) { return f.wait_for(0s) == std::future_status::ready; });
  };
  while (!done()) {
    const bool waiting = env.documents->Snapshot().waiting > 0;
    auto probe = Get(service.Url("/ravix/signer/IAmAlive"));
    ASSERT_TRUE(probe) << probe.error().Message();
    EXPECT_EQ(probe->body, "OK");
    ++probes;
    if (waiting) ++probesWhileWaiting;
    std::this_thread::sleep_for(20ms);
  }
  for (int i = 0; i < kRequests; ++i) {
    auto [status, body] = replies[i].get();
    EXPECT_EQ(status, i % 3 != 2 ? 200 : 500) << i << ": " << body;
  }
  const auto counters = env.documents->Snapshot();
  EXPECT_EQ(counters.capacity, budgetBytes);
  EXPECT_LE(counters.peakHeld, budgetBytes);
  EXPECT_GE(counters.peakHeld, DocumentHoldBytes(kDocument));
  EXPECT_EQ(counters.admitted, static_cast<uint64_t>(kRequests));
  EXPECT_GT(counters.waited, 0u);
  EXPECT_EQ(counters.refused, 0u);
  EXPECT_EQ(counters.held, 0u);
  EXPECT_GT(probesWhileWaiting, 0) << probes << " probes";
  auto ups = App().Uploads();
  EXPECT_EQ(ups.size(), 7u);
  for (const auto& up : ups) {
    SCOPED_TRACE(up.path);
    EXPECT_EQ(up.path.substr(0, 4), "/ok/");
    EXPECT_TRUE(orvane::testing::XadesVerifies(ToBytes(up.body), world_->AutoSigner()));
  }
  App().ClearUploads();

  // Room for one (small) document only, a slow upload, and a download limit shorter than it:
  // the second request's wait, half the download limit, ends first, with 503; the first is
  // posted. The document is small so that its download stays well inside the limit however
  // loaded the machine is.
  const std::string note = document.substr(0, 64 << 10);
  App().Serve("/small/contract.txt", note, "text/plain");
  App().SetUploadReply(200, 3s);
  ServiceEnv tight = env;
  tight.transfer.downloadTimeout = 2s;
  tight.documents = std::make_shared<DocumentBudget>(DocumentHoldBytes(note.size()), 0);
  testutil::RunningService small(tight);
  auto call = [&](std::string tail) {
    return std::async(std::launch::async, [&, tail] {
      auto r = Get(small.Url(Target("/ravix/signer/SignDocumentXAdES",
                                    {{"documentPath", App().URL("/small/contract.txt")},
                                     {"pin", SigningWorld::kPin},
                                     {"Posturl", App().URL(tail)}})));
      return r ? std::make_pair(r->status, r->body) : std::make_pair(0, r.error().Message());
    });
  };
  auto first = call("/first");
  while (tight.documents->Snapshot().held == 0 &&
         first.wait_for(10ms) != std::future_status::ready) {
  }
  auto [status, body] = call("/second").get();
  EXPECT_EQ(status, 503);
  EXPECT_EQ(body, std::string(kNoRoomText));
  auto [firstStatus, firstBody] = first.get();
  EXPECT_EQ(firstStatus, 200) << firstBody;
  ups = App().Uploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].path, "/first");
  EXPECT_EQ(tight.documents->Snapshot().refused, 1u);
  App().ClearUploads();
  App().SetUploadReply(200);
}

// Document servers that lie about the length, through the real service: a reply framed two
// ways (Content-Length beside chunked, or two lengths) is refused before any of its body is
// held, with the reason, and nothing is signed; an honest chunked body, whose length nobody
// announced, is counted as it arrives and signed.
TEST_F(SigningRoutes, LyingDocumentServersAreRefusedBeforeTheirBodyIsHeld) {
  constexpr uint64_t kBody = uint64_t{8} << 20;
  const std::string length = std::to_string(kBody);
  struct Case {
    const char* name;
    orvane::testing::RawReply reply;
    const char* reason;  // empty: signed
  } cases[] = {
      {"one byte announced, chunked",
       {.head = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n",
        .chunked = true,
        .bodyBytes = kBody},
       "ambiguous response framing: Content-Length with Transfer-Encoding"},
      {"two lengths",
       {.head = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: " + length + "\r\n",
        .bodyBytes = kBody},
       "ambiguous response framing: Content-Length \"1\" and \""},
      {"chunked, no length",
       {.head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n",
        .chunked = true,
        .bodyBytes = kBody},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvane::testing::RawHttpPeer peer(c.reply);
    ServiceEnv env;
    env.tokens.driversDir = world_->Drivers();
    env.documents = std::make_shared<DocumentBudget>(uint64_t{1} << 30);
    testutil::RunningService service(env);
    auto r = Get(
        service.Url(Target("/ravix/signer/BESSinger", {{"besdocumentPaths", peer.URL("/doc.bin")},
                                                       {"BESpin", SigningWorld::kPin},
                                                       {"PosturlBES", Post("/lying")}})));
    ASSERT_TRUE(r) << r.error().Message();
    const auto counters = env.documents->Snapshot();
    EXPECT_EQ(counters.held, 0u);
    if (*c.reason == '\0') {
      EXPECT_EQ(r->status, 200) << r->body;
      EXPECT_GE(counters.peakHeld, DocumentHoldBytes(kBody));
      EXPECT_LE(counters.peakHeld, DocumentHoldBytes(kBody) + (kBody >> 3));
      auto up = OnlyUpload();
      EXPECT_TRUE(CadesVerifies(ToBytes(up.body), AsBytes(std::string(kBody, 'd')), false,
                                {&world_->AutoSigner()}));
      continue;
    }
    EXPECT_EQ(r->status, 500);
    EXPECT_TRUE(r->body.starts_with(i18n::T("api.download_failed") + ": GET " +
                                    peer.URL("/doc.bin") + ": " + c.reason))
        << r->body;
    EXPECT_EQ(counters.peakHeld, 0u);
    EXPECT_EQ(App().UploadCount(), 0u);
  }
}

// Pages without the PIN whose document servers announce 114 MiB documents and send a byte every
// tenth of a second, beside a right-PIN signing of a 200 KB document every 400 ms: every
// signing is signed and its upload verifies. Twice: with the tricklers held for the whole
// time (no rate floor: the budget alone keeps them from the room), and with a floor that ends
// them after a second while the page issues new ones four times a second.
TEST_F(SigningRoutes, TricklingPagesNeverStarveASmallSigning) {
  std::string document(200'000, '\0');
  for (size_t i = 0; i < document.size(); ++i) document[i] = static_cast<char>('a' + i % 23);
  App().Serve("/small/contract.txt", document, "text/plain");
  struct Case {
    const char* name;
    uint64_t floorBytesPerSecond;
    bool reissue;
  } cases[] = {{"held throughout", 0, false}, {"ended by the floor, issued again", 1024, true}};
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvane::testing::RawHttpPeer trickle(
        {.head =
             "HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nContent-Length: 119537664\r\n",
         .bodyBytes = 119'537'664,
         .pieceBytes = 1,
         .pause = 100ms});
    ServiceEnv env;
    env.tokens.driversDir = world_->Drivers();
    env.transfer.downloadTimeout = 30s;
    env.transfer.slowDownloadBytesPerSecond = c.floorBytesPerSecond;
    env.transfer.slowDownloadWindow = 1s;
    env.documents = std::make_shared<DocumentBudget>(uint64_t{1} << 30);
    testutil::RunningService service(env);
    auto page = [&] {
      return std::async(std::launch::async, [&] {
        auto r = Get(service.Url(
            Target("/ravix/signer/SignDocumentPADES", {{"documentPath", trickle.URL("/big.pdf")},
                                                       {"pin", "000000"},
                                                       {"Posturl", Post("/page")}})));
        return r ? std::make_pair(r->status, r->body) : std::make_pair(0, r.error().Message());
      });
    };
    std::vector<std::future<std::pair<int, std::string>>> pages;
    for (int i = 0; i < 4; ++i) pages.push_back(page());
    ASSERT_TRUE(orvane::testing::WaitFor([&] { return env.documents->Snapshot().downloading == 4; },
                                         30s, 5ms));
    std::atomic<bool> signing{true};
    std::thread reissuer;
    if (c.reissue) {
      reissuer = std::thread([&] {
        for (int i = 0; i < 24 && signing; ++i) {
          pages.push_back(page());
          std::this_thread::sleep_for(250ms);
        }
      });
    }
    constexpr int kSignings = 10;
    for (int i = 0; i < kSignings; ++i) {
      const std::string tail = "/signed/" + std::to_string(row) + "/" + std::to_string(i);
      auto r = Get(service.Url(
          Target("/ravix/signer/BESSinger", {{"besdocumentPaths", App().URL("/small/contract.txt")},
                                             {"BESpin", SigningWorld::kPin},
                                             {"PosturlBES", Post(tail)}})));
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->status, 200) << i << ": " << r->body;
      std::this_thread::sleep_for(400ms);
    }
    signing = false;
    if (reissuer.joinable()) reissuer.join();
    if (c.reissue) {
      // Each is ended by the floor a second or so after it began.
      EXPECT_TRUE(orvane::testing::WaitFor(
          [&] {
            return std::all_of(pages.begin(), pages.end(),
                               [](auto& f) { return f.wait_for(0s) == std::future_status::ready; });
          },
          30s));
    }
    trickle.Stop();
    for (auto& f : pages) {
      auto [status, body] = f.get();
      EXPECT_EQ(status, 500) << body;
      if (c.reissue) {
        EXPECT_NE(body.find("reply body too slow"), std::string::npos) << body;
      }
    }
    EXPECT_EQ(env.documents->Snapshot().held, 0u);
    auto ups = App().Uploads();
    App().ClearUploads();
    EXPECT_EQ(ups.size(), static_cast<size_t>(kSignings));
    for (const auto& up : ups) {
      SCOPED_TRACE(up.path);
      EXPECT_TRUE(up.path.starts_with("/signed/"));
      EXPECT_TRUE(
          CadesVerifies(ToBytes(up.body), AsBytes(document), false, {&world_->AutoSigner()}));
    }
    ++row;
  }
}

// One right-PIN signing, then a flood of requests without a card's PIN whose documents never
// come, enough to rotate the signature log more than twice: the signing's lines are still in
// the logs, and the requests left out are counted.
TEST_F(SigningRoutes, AFloodOfFailedRequestsKeepsTheSigningsRecord) {
  constexpr uint64_t kBound = 64 << 10;
  logger::detail::ResetForTesting(nullptr, kBound);
  App().Serve("/kept/contract.txt", "the contract that was signed");
  auto [status, body] =
      Call("/ravix/signer/BESSinger", {{"besdocumentPaths", App().URL("/kept/contract.txt")},
                                       {"BESpin", SigningWorld::kPin},
                                       {"PosturlBES", Post("/kept")}});
  ASSERT_EQ(status, 200) << body;
  auto up = OnlyUpload();
  EXPECT_TRUE(CadesVerifies(ToBytes(up.body), AsBytes(std::string("the contract that was signed")),
                            false, {&world_->AutoSigner()}));
  // Each request's lines hold two URLs of a kilobyte and a half: 70 of them, 3 times the bound.
  const std::string pad(1500, 'p');
  for (int i = 0; i < 70; ++i) {
    auto [s, b] =
        Call("/ravix/signer/BESSinger",
             {{"besdocumentPaths", "http://127.0.0.1:9/flood/" + std::to_string(i) + "/" + pad},
              {"BESpin", "000000"},
              {"PosturlBES", "http://127.0.0.1:9/" + pad}});
    EXPECT_EQ(s, 500) << b;
  }
  const std::filesystem::path previous = home_.LogDir() / "signature.log.1";
  const std::string both =
      (std::filesystem::exists(previous) ? orvane::testing::ReadTestFile(previous) : "") +
      home_.SignatureLog();
  EXPECT_NE(both.find("Document URL: " + App().URL("/kept/contract.txt")), std::string::npos);
  EXPECT_NE(both.find("=== API EBYS Signature Completed Successfully ==="), std::string::npos);
  EXPECT_NE(both.find("NOT RECORDED: "), std::string::npos);
  EXPECT_LE(both.size(), kBound / 2);
}

// Requests that use the timestamp settings while pushes keep replacing them: each request's
// timestamp goes to the server address of the record it read, with that record's user name and
// password, whatever was pushed meanwhile.
TEST_F(SigningRoutes, ConcurrentRequestsWhilePushesReplaceTheSettings) {
  App().Serve("/s/form.pdf", orvane::testing::CorpusFile("sample.pdf").value());
  App().Serve("/s/data.xml", "<a>1</a>");
  App().Serve("/s/note.txt", "note");
  // Two records on the one authority, told apart by the path of their address.
  const TimestampConfig a{world_->Tsa().URL() + "a", "alice", "alice-secret"};
  const TimestampConfig b{world_->Tsa().URL() + "b", "bob", "bob-secret"};
  SetTimestampConfig(a);
  std::atomic<bool> done{false};
  std::atomic<int> pushes{0};
  std::thread pusher([&] {
    while (!done) {
      SetTimestampConfig(++pushes % 2 == 0 ? a : b);
      std::this_thread::sleep_for(2ms);  // a page pushing again and again, not a busy loop
    }
  });
  constexpr int kRequests = 12;
  std::vector<std::future<std::pair<int, std::string>>> replies;
  for (int i = 0; i < kRequests; ++i) {
    replies.push_back(std::async(std::launch::async, [&, i] {
      const std::string post = App().URL("/ts/" + std::to_string(i));
      std::string target;
      if (i % 3 == 0) {
        target =
            Target("/ravix/signer/SignDocumentPADES", {{"documentPath", App().URL("/s/form.pdf")},
                                                       {"pin", SigningWorld::kPin},
                                                       {"Posturl", post}});
      } else if (i % 3 == 1) {
        target =
            Target("/ravix/signer/SignDocumentXAdES", {{"documentPath", App().URL("/s/data.xml")},
                                                       {"pin", SigningWorld::kPin},
                                                       {"Posturl", post}});
      } else {
        target = Target("/ravix/signer/SignDocumentByTC",
                        {{"tc", i % 2 == 0 ? world_->AlphaTC() : world_->BetaTC()},
                         {"pin", SigningWorld::kPin},
                         {"documentPath", App().URL("/s/note.txt")},
                         {"Posturl", post}});
      }
      auto r = Get(service_->Url(target));
      return r ? std::make_pair(r->status, r->body) : std::make_pair(0, r.error().Message());
    }));
  }
  for (auto& f : replies) {
    auto [status, body] = f.get();
    EXPECT_EQ(status, 200) << body;
  }
  done = true;
  pusher.join();
  EXPECT_EQ(App().UploadCount(), static_cast<size_t>(kRequests));
  const std::string alice = "Basic " + base::Base64Encode(AsBytes("alice:alice-secret"));
  const std::string bob = "Basic " + base::Base64Encode(AsBytes("bob:bob-secret"));
  int stamped = 0;
  for (const auto& req : world_->Tsa().Requests()) {
    if (req.target != "/a" && req.target != "/b") continue;  // other tests' requests
    ++stamped;
    EXPECT_EQ(req.headers.Get("Authorization"), req.target == "/a" ? alice : bob) << req.target;
  }
  EXPECT_EQ(stamped, kRequests);  // one signature timestamp each
  EXPECT_GT(pushes.load(), 1);
}

}  // namespace
}  // namespace orvane::restapi
