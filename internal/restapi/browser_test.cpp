// A real browser page drives the service as a web application does: headless Chromium opens a
// page served by the web-application stand-in, whose script pushes the timestamp settings and
// calls the certificate and signing routes with fetch (cross-origin, so the browser applies
// the service's CORS replies), and writes what it received into the page. The test reads the
// page back (--dump-dom) and checks the uploads with the independent verifiers.
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/httputil.h"
#include "internal/restapi/test_util.h"
#include "internal/restapi/timestamp_settings.h"
#include "internal/x509/x509.h"
#include "testing/pdf_check.h"
#include "testing/process.h"
#include "testing/settings_push.h"
#include "testing/signing_world.h"

namespace orvane::restapi {
namespace {

using namespace std::chrono_literals;
using orvane::testing::SigningWorld;

std::string Chromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (std::filesystem::exists(p)) return p;
  }
  return {};
}

// The page: each call's name, status and body on a line of its own inside <pre id="log">,
// then a line "done". Calls run one after the other, as a page that waits for each does.
std::string Page(const std::string& service,
                 const std::vector<std::pair<std::string, std::string>>& calls) {
  std::string list;
  for (const auto& [name, target] : calls) {
    list += "  [" + base::QuoteString(name) + ", " + base::QuoteString(service + target) + "],\n";
  }
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>e-imza</title></head><body>\n"
         "<pre id=\"log\"></pre>\n<script>\n"
         "const calls = [\n" +
         list +
         "];\n"
         "const log = document.getElementById('log');\n"
         "function say(line) { log.textContent += line + '\\n'; }\n"
         "(async () => {\n"
         "  for (const [name, url] of calls) {\n"
         "    try {\n"
         "      const r = await fetch(url);\n"
         "      say(name + ' ' + r.status + ' ' + (await r.text()));\n"
         "    } catch (e) { say(name + ' failed ' + e); }\n"
         "  }\n"
         "  say('done');\n"
         "})();\n"
         "</script></body></html>\n";
}

TEST(Browser, PageSignsThroughTheService) {
  SigningWorld* world = SigningWorld::Get();
  if (world == nullptr) GTEST_SKIP() << "SoftHSM2 is not installed";
  const std::string chromium = Chromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
  testutil::IsolatedHome home;
  detail::ResetTimestampConfigForTesting();
  ServiceEnv env;
  env.tokens.driversDir = world->Drivers();
  testutil::RunningService service(env);
  auto& app = world->App();
  app.ClearUploads();
  app.SetUploadReply(200);
  app.Serve("/b/letter.txt", "Merhaba, tarayıcıdan imza.");
  app.Serve("/b/report.pdf", orvane::testing::CorpusFile("sample.pdf").value(), "application/pdf");
  app.Serve("/b/data.xml", "<veri>42</veri>", "text/xml");

  // The settings as a web application encrypts them; "+" written as the pages do.
  auto pushed = orvane::testing::TimestampPushParameter(world->Tsa().URL(), "tsa-user", "tsa-pass",
                                                        testutil::kTestKey);
  ASSERT_TRUE(pushed) << pushed.error().Message();
  const std::string push = *pushed;
  auto q = [](std::string_view v) { return base::QueryEscape(v); };
  const std::string pin = SigningWorld::kPin;
  const std::string up = app.URL("/browser-up");
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"InitiliazeCert", "/ravix/signer/InitiliazeCert?timestamp=" + q(push)},
      {"GetCertificates", "/ravix/signer/GetCertificates"},
      {"SignDocument", "/ravix/signer/SignDocument?documentPath=" + q(app.URL("/b/letter.txt")) +
                           "&pin=" + pin + "&Posturl=" + q(up)},
      {"SignDocumentPADES", "/ravix/signer/SignDocumentPADES?documentPath=" +
                                q(app.URL("/b/report.pdf")) + "&pin=" + pin + "&Posturl=" + q(up)},
      {"SignDocumentXAdES", "/ravix/signer/SignDocumentXAdES?documentPath=" +
                                q(app.URL("/b/data.xml")) + "&pin=" + pin + "&Posturl=" + q(up)},
  };
  app.Serve("/page.html", Page("http://127.0.0.1:" + std::to_string(service.port()), calls),
            "text/html; charset=utf-8");

  orvane::testing::TempDir profile;
  orvane::testing::SpawnOptions o;
  o.binary = chromium;
  o.args = {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-quic", "--user-data-dir=" + (profile / "user").string(),
            // Virtual time stands still while fetches are pending, so the budget is spent only
            // once the page is idle: the DOM is dumped after the last call has answered.
            "--virtual-time-budget=60000", "--dump-dom", app.URL("/page.html")};
  o.stdoutPath = profile / "dom.html";
  o.stderrPath = profile / "chromium.err";
  o.env["HOME"] = profile.path().string();
  orvane::testing::Process browser(o);
  if (!browser.Started()) GTEST_SKIP() << "chromium cannot start here: " << browser.StartError();
  auto status = browser.Wait(std::chrono::milliseconds(120'000));
  if (!status) browser.Kill(9);
  const std::string dom = browser.Stdout();
  if (dom.find("<pre id=\"log\">") == std::string::npos) {
    GTEST_SKIP() << "chromium cannot start here (status " << (status ? *status : -1)
                 << "): " << browser.Stderr().substr(0, 2000);
  }
  ASSERT_NE(dom.find("\ndone\n"), std::string::npos) << dom;

  EXPECT_NE(dom.find("InitiliazeCert 200 true\n"), std::string::npos) << dom;
  const std::string tcList =
      "GetCertificates 200 {\"count\":2,\"has_default\":false,\"success\":true,\"tckns\":[";
  EXPECT_NE(dom.find(tcList), std::string::npos) << dom;
  EXPECT_NE(dom.find(world->AlphaTC()), std::string::npos);
  EXPECT_NE(dom.find(world->BetaTC()), std::string::npos);
  for (const char* route : {"SignDocument", "SignDocumentPADES", "SignDocumentXAdES"}) {
    EXPECT_NE(dom.find(std::string("\n") + route + " 200 true\n"), std::string::npos)
        << route << "\n"
        << dom;
  }
  auto cfg = GetTimestampConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->URL, world->Tsa().URL());
  EXPECT_EQ(cfg->Username, "tsa-user");

  auto ups = app.Uploads();
  ASSERT_EQ(ups.size(), 3u);
  EXPECT_EQ(ups[0].target, "/browser-up?fileGuid=letter?dummy");
  EXPECT_TRUE(orvane::testing::CadesVerifies(
      ToBytes(ups[0].body), AsBytes("Merhaba, tarayıcıdan imza."), true, {&world->AutoSigner()}));
  EXPECT_EQ(ups[1].target, "/browser-up?fileGuid=report?dummy");
  EXPECT_TRUE(orvane::testing::IndependentlyVerified(
      ToBytes(ups[1].body), {.signers = {x509::SubjectCommonName(world->AutoSigner().cert.get())},
                             .chainPem = world->ChainPem(),
                             .tsaChainPem = world->Tsa().ChainPem()}));
  EXPECT_EQ(ups[2].target, "/browser-up?fileGuid=data?dummy");
  EXPECT_TRUE(orvane::testing::XadesVerifies(ToBytes(ups[2].body), world->AutoSigner()));
  for (const auto& u : ups) EXPECT_EQ(u.headers.Get("Content-Type"), "text/xml");
  detail::ResetTimestampConfigForTesting();
}

}  // namespace
}  // namespace orvane::restapi
