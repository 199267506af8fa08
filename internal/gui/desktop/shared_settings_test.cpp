// One config.json, three writers in one process: the local service's SetCertificateByTC (over
// HTTP, on the service's request task), the window's settings dialog and its certificate
// panel's default button, on a headless application; and the user's own editor. Whichever
// order they save in, the file keeps every writer's change, and the panel marks the default
// certificate the file names.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/cards/scan.h"
#include "internal/config/config.h"
#include "internal/gui/app/app.h"
#include "internal/gui/dialogs/settings_dialog.h"
#include "internal/httpclient/client.h"
#include "internal/restapi/server.h"
#include "internal/toolkit/headless.h"
#include "internal/x509/x509.h"
#include "testing/fake_pkcs11.h"
#include "testing/log_capture.h"
#include "testing/pki.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace orvane::gui {
namespace {

namespace fs = std::filesystem;
namespace pki = orvane::testing::pki;
using namespace std::chrono_literals;
using orvane::testing::FakeModule;
using orvane::testing::FakeObject;
using orvane::testing::FakeScenario;
using orvane::testing::FakeSlot;
using orvane::testing::ReadTestFile;
using orvane::testing::WaitFor;
using orvane::testing::WriteTestFile;

class SharedSettingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { set_ = new pki::SignerSet(pki::MakeSignerSet()); }
  static void TearDownTestSuite() {
    delete set_;
    set_ = nullptr;
  }

  void SetUp() override {
    env_.Set("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.Set("XDG_DATA_HOME", (dir_ / "data").string());
    env_.Set("HOME", dir_.path().string());
    // One card holding two certificates with two national identity numbers.
    FakeSlot slot;
    slot.description = "Reader";
    slot.label = "AKIS";
    slot.objects = {FakeObject::Certificate(set_->rsa.cert.Der()),
                    FakeObject::Certificate(set_->p256.cert.Der())};
    FakeScenario scenario;
    scenario.slots = {slot};
    drivers_ = dir_ / "drivers";
    FakeModule::Install(drivers_, "card.so", scenario);

    restapi::ServiceEnv env;
    env.tokens.driversDir = drivers_;
    server_ = std::make_shared<restapi::Server>(0, nullptr, env);
    serving_ = std::jthread([server = server_] { (void)server->Start(); });
    ASSERT_TRUE(WaitFor([&] { return server_->BoundPort() != 0; }, 30s, 1ms));

    AppOptions o;
    o.newToolkitApp = [this](const std::string& id) -> Result<std::unique_ptr<toolkit::App>> {
      auto a = std::make_unique<toolkit::HeadlessApp>(id);
      headless_ = a.get();
      return std::unique_ptr<toolkit::App>(std::move(a));
    };
    o.scan = [drivers = drivers_] {
      pkcs11::Options options;
      options.driversDir = drivers;
      return cards::ScanAllCards(options);
    };
    o.scanWait = 30s;
    auto a = StartApp(false, {}, std::move(o));
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    app_ = *a;
    ASSERT_TRUE(UIUntil([&] { return !app_->refreshBtn->Disabled(); }));
    ASSERT_EQ(app_->detectedCards.size(), 1u);
    app_->onCardConnect(app_->detectedCards[0]);
    ASSERT_EQ(app_->certsPanel->certificates.size(), 2u);
  }

  void TearDown() override {
    if (app_) app_->Shutdown();
    if (server_) server_->Close();
  }

  bool UIUntil(const std::function<bool()>& cond) {
    return WaitFor(
        [&] {
          headless_->RunPending();
          return cond();
        },
        20s, 5ms);
  }

  // The service's route, as a web page calls it.
  void SetCertificateByTC(const std::string& tc) {
    httpclient::ClientOptions options;
    options.timeout = 60s;
    httpclient::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(server_->BoundPort()) +
                  "/ravix/signer/SetCertificateByTC?tc=" + tc;
    auto reply = httpclient::Client(options).Do(request);
    ASSERT_TRUE(reply) << reply.error().Message();
    ASSERT_EQ(reply->status, 200) << reply->body;
  }

  // The settings dialog opened on the window's record, a profile chosen, Save pressed.
  void SaveProfile(const std::string& shown) {
    auto dialog = dialogs::ShowSettingsDialog(*app_->window, app_->config, drivers_);
    dialog.profileSelect->SetSelected(shown);
    dialog.saveButton->Tap();
    ASSERT_FALSE(app_->window->Dialogs().empty());
    EXPECT_EQ(app_->window->Dialogs().back()->kind, toolkit::Dialog::Kind::kInformation);
    while (!app_->window->Dialogs().empty()) app_->window->Dialogs().back()->Hide();
  }

  // The panel's default button on the row of the certificate with this serial.
  void MakeDefault(const std::string& serial) {
    auto& panel = *app_->certsPanel;
    for (size_t i = 0; i < panel.certificates.size(); ++i) {
      if (panel.certificates[i].Serial != serial) continue;
      panel.setAsDefault(panel.certificates[i]);
      return;
    }
    FAIL() << "no row for " << serial;
  }

  // The title of the panel's row of this certificate, as drawn now.
  std::string RowTitle(const pki::Identity& id) {
    const std::string serial = x509::SerialDecimal(id.cert.get());
    auto& panel = *app_->certsPanel;
    for (size_t i = 0; i < panel.certificates.size(); ++i) {
      if (panel.certificates[i].Serial != serial) continue;
      auto row = panel.listContainer->Objects().at(i);
      std::string title;
      toolkit::Walk(row, [&](const toolkit::ObjectPtr& o) {
        auto b = std::dynamic_pointer_cast<toolkit::Button>(o);
        if (b && !b->Icon) title = b->Text;
      });
      return title;
    }
    return "";
  }
  bool Starred(const pki::Identity& id) { return RowTitle(id).starts_with("★ "); }

  config::AppConfig OnDisk() {
    auto cfg = config::DecodeConfig(ReadTestFile(dir_ / "config" / "Orvane" / "config.json"));
    EXPECT_TRUE(cfg.has_value());
    return cfg.value_or(config::AppConfig{});
  }
  // What a user's editor does while the program runs: one key changed, the rest as it was.
  void HandEditRemoteIPs(std::vector<std::string> ips) {
    config::AppConfig cfg = OnDisk();
    cfg.AllowedRemoteIPs = std::move(ips);
    WriteTestFile(dir_ / "config" / "Orvane" / "config.json", config::EncodeConfig(cfg));
  }

  static std::string Serial(const pki::Identity& id) { return x509::SerialDecimal(id.cert.get()); }

  static pki::SignerSet* set_;
  orvane::testing::TempDir dir_;
  orvane::testing::ScopedEnv env_;
  orvane::testing::LogCapture log_;
  fs::path drivers_;
  std::shared_ptr<restapi::Server> server_;
  std::jthread serving_;
  toolkit::HeadlessApp* headless_ = nullptr;
  std::shared_ptr<App> app_;
};

pki::SignerSet* SharedSettingsTest::set_ = nullptr;

// The service first: the window's later Save and default keep what the service saved, and the
// panel stars the certificate the service chose without being touched.
TEST_F(SharedSettingsTest, TheServiceFirstThenTheWindow) {
  SetCertificateByTC(set_->rsaId);
  EXPECT_EQ(OnDisk().SelectedCertificate, Serial(set_->rsa));
  ASSERT_TRUE(UIUntil([&] { return Starred(set_->rsa); })) << RowTitle(set_->rsa);
  EXPECT_FALSE(Starred(set_->p256));

  HandEditRemoteIPs({"192.168.10.7"});
  SaveProfile("XAdES-T (XML)");
  config::AppConfig cfg = OnDisk();
  EXPECT_EQ(cfg.SignatureLevel, "xades");
  EXPECT_EQ(cfg.SelectedCertificate, Serial(set_->rsa));
  EXPECT_EQ(cfg.AllowedRemoteIPs, (std::vector<std::string>{"192.168.10.7"}));

  MakeDefault(Serial(set_->p256));
  cfg = OnDisk();
  EXPECT_EQ(cfg.SelectedCertificate, Serial(set_->p256));
  EXPECT_EQ(cfg.SignatureLevel, "xades");
  EXPECT_EQ(cfg.AllowedRemoteIPs, (std::vector<std::string>{"192.168.10.7"}));
  EXPECT_TRUE(Starred(set_->p256));
  EXPECT_FALSE(Starred(set_->rsa));
}

// The window first: the service's later choice keeps the window's settings, the panel's star
// moves to it, and a Save after it leaves it in place.
TEST_F(SharedSettingsTest, TheWindowFirstThenTheService) {
  SaveProfile("PAdES-T (PDF)");
  MakeDefault(Serial(set_->p256));
  EXPECT_TRUE(Starred(set_->p256));
  HandEditRemoteIPs({"10.20.30.40"});

  SetCertificateByTC(set_->rsaId);
  config::AppConfig cfg = OnDisk();
  EXPECT_EQ(cfg.SelectedCertificate, Serial(set_->rsa));
  EXPECT_EQ(cfg.SignatureLevel, "pades");
  EXPECT_EQ(cfg.AllowedRemoteIPs, (std::vector<std::string>{"10.20.30.40"}));
  ASSERT_TRUE(UIUntil([&] { return Starred(set_->rsa) && !Starred(set_->p256); }))
      << RowTitle(set_->rsa) << " / " << RowTitle(set_->p256);

  SaveProfile("CAdES-X Long");
  cfg = OnDisk();
  EXPECT_EQ(cfg.SignatureLevel, "xlong");
  EXPECT_EQ(cfg.SelectedCertificate, Serial(set_->rsa));
  EXPECT_EQ(cfg.AllowedRemoteIPs, (std::vector<std::string>{"10.20.30.40"}));
}

// A file with one member of the wrong type (auto_connect as a text): each road's save, the
// service's SetCertificateByTC and the settings dialog's Save, replaces only its own member and
// keeps every other one as the file wrote it, the one not understood and an unknown one
// included.
TEST_F(SharedSettingsTest, AWrongTypedMemberKeepsEveryOtherOneThroughEitherSave) {
  const fs::path file = dir_ / "config" / "Orvane" / "config.json";
  const std::vector<std::string> members = {"\"relay_url\": \"wss://relay.example.test\"",
                                            "\"timestamp_server\": \"http://ts.example.test\"",
                                            "\"signature_level\": \"bes\"",
                                            "\"auto_connect\": \"yes\"",
                                            "\"default_driver\": \"auto\"",
                                            "\"language\": \"en\"",
                                            "\"selected_certificate\": \"\"",
                                            "\"allowed_remote_ips\": [\"192.168.10.7\"]",
                                            "\"future_setting\": {\"a\": [1, 2]}"};
  std::string onDisk = "{\n";
  for (size_t i = 0; i < members.size(); ++i) {
    onDisk += "  " + members[i] + (i + 1 < members.size() ? ",\n" : "\n");
  }
  onDisk += "}";
  struct Road {
    const char* name;
    std::function<void()> save;
    std::string replaced, written;
  } roads[] = {
      {"SetCertificateByTC", [&] { SetCertificateByTC(set_->rsaId); },
       "\"selected_certificate\": \"\"", "\"selected_certificate\": \"" + Serial(set_->rsa) + "\""},
      {"the settings dialog's Save", [&] { SaveProfile("XAdES-T (XML)"); },
       "\"signature_level\": \"bes\"", "\"signature_level\": \"xades\""},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    WriteTestFile(file, onDisk);
    road.save();
    const std::string after = ReadTestFile(file);
    for (const std::string& member : members) {
      const std::string& want = member == road.replaced ? road.written : member;
      EXPECT_NE(after.find(want), std::string::npos) << want << " lost:\n" << after;
    }
    EXPECT_EQ(after.find(road.replaced), std::string::npos) << after;
  }
}

}  // namespace
}  // namespace orvane::gui
