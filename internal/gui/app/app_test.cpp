// The desktop application's logic on the toolkit's headless application: what the window
// holds, what each button, menu entry and shortcut does, the scans' outcomes and the service
// monitor against a real HTTP server on loopback. Background tasks reach the UI thread through
// RunOnUI; the tests run the queued functions as the event loop would.
#include "internal/gui/app/app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/files.h"
#include "internal/cades/cades.h"
#include "internal/cards/scan.h"
#include "internal/gui/app/icons.h"
#include "internal/gui/dialogs/debug_dialog.h"
#include "internal/httpserver/server.h"
#include "internal/i18n/i18n.h"
#include "internal/pkcs11/session.h"
#include "internal/toolkit/headless.h"
#include "internal/toolkit/image.h"
#include "testing/gate.h"
#include "testing/log_capture.h"
#include "testing/loopback_server.h"
#include "testing/pki.h"
#include "testing/process.h"
#include "testing/softhsm.h"
#include "testing/temp_dir.h"
#include "testing/tsa_server.h"
#include "testing/wait.h"

namespace orvane::gui {
namespace {

namespace fs = std::filesystem;
namespace pki = orvane::testing::pki;
using namespace std::chrono_literals;
using i18n::T;
using orvane::testing::WaitFor;

constexpr const char* kPin = "Ht$6204qm";

using orvane::testing::Gate;

cards::CardInfo FakeCard(const std::string& label, int certificates) {
  cards::CardInfo card;
  card.DriverName = "fake.so";
  card.DriverPath = "/nonexistent/fake.so";
  card.TokenLabel = label;
  card.SlotDescription = label + " reader";
  card.CertificatesLoaded = certificates >= 0;
  static const pki::Identity ca = pki::MakeRootCA("Orvane GUI Test Root");
  for (int i = 0; i < certificates; ++i) {
    pki::Identity id = pki::Issue(ca, pki::SignerProfile(label + " " + std::to_string(i), "1"),
                                  pki::KeyKind::kP256);
    card.Certificates.push_back(pkcs11::MakeCertificateInfo(id.cert.shared(), id.cert.Der(),
                                                            std::chrono::system_clock::now()));
  }
  return card;
}

// The local service as the monitor sees it: Start calls counted, the reply to the probe set by
// the test.
class FakeService : public APIServer {
 public:
  bool IsRunning() override { return false; }
  Result<void> Start() override {
    ++starts;
    return Fail("listen tcp 127.0.0.1:2152: bind: address already in use");
  }
  std::atomic<int> starts{0};
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.Set("XDG_DATA_HOME", (dir_ / "data").string());
    env_.Set("HOME", dir_.path().string());
  }
  void TearDown() override {
    // The scan task reads the test's reply: its result (or the wait's end) first.
    if (app_) {
      if (app_->refreshBtn) ScanDone();
      app_->Shutdown();
    }
    (void)i18n::SetLanguage("tr");
  }

  AppOptions Options() {
    AppOptions o;
    o.newToolkitApp = [this](const std::string& id) -> Result<std::unique_ptr<toolkit::App>> {
      auto a = std::make_unique<toolkit::HeadlessApp>(id);
      headless_ = a.get();
      return std::unique_ptr<toolkit::App>(std::move(a));
    };
    o.scan = [this] {
      std::lock_guard lock(scanMu_);
      return scanReply_;
    };
    o.scanWait = 10s;
    return o;
  }
  void SetScanReply(Result<std::vector<cards::CardInfo>> reply) {
    std::lock_guard lock(scanMu_);
    scanReply_ = std::move(reply);
  }

  // StartApp with the test's options (window shown).
  void Start(AppOptions o, Service service = {}) {
    auto a = StartApp(false, std::move(service), std::move(o));
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    app_ = *a;
  }
  toolkit::HeadlessWindow& Window() { return static_cast<toolkit::HeadlessWindow&>(*app_->window); }
  // Runs what the tasks handed to the UI thread until cond holds.
  bool UIUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
    return WaitFor(
        [&] {
          headless_->RunPending();
          return cond();
        },
        limit, 5ms);
  }
  bool ScanDone() {
    return UIUntil([&] { return !app_->refreshBtn->Disabled(); });
  }
  // A SoftHSM2 token "Kart" with one signer, the module in a drivers folder, and settings for
  // a CAdES-BES test signature (the timestamp server a closed port): the drivers folder.
  fs::path SoftHsmCard(orvane::testing::SoftHsm& hsm, uint32_t seed) {
    pki::Identity id =
        pki::Issue(pki::MakeRootCA("Orvane GUI Kök"),
                   pki::SignerProfile("Ayşe Yılmaz", pki::NationalId(seed)), pki::KeyKind::kP256);
    EXPECT_TRUE(hsm.CreateTokenWith("Kart", kPin, id).has_value());
    const fs::path drivers = dir_ / "drivers";
    hsm.LinkModule(drivers, "libsofthsm2.so");
    config::AppConfig cfg = config::DefaultConfig();
    cfg.SignatureLevel = "bes";
    cfg.TimestampServer = "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) + "/";
    EXPECT_TRUE(config::SaveConfig(cfg).has_value());
    return drivers;
  }
  // The test's options with the real card scan of a drivers folder.
  AppOptions ScanOf(const fs::path& drivers) {
    AppOptions o = Options();
    o.scan = [drivers] {
      pkcs11::Options scanOptions;
      scanOptions.driversDir = drivers;
      return cards::ScanAllCards(scanOptions);
    };
    return o;
  }
  // The last scan's card of the token "Kart" (SoftHSM always adds an empty slot, which lists
  // as a card without certificates).
  std::shared_ptr<cards::CardInfo> Kart() {
    for (const auto& c : app_->detectedCards) {
      if (c->TokenLabel == "Kart") return c;
    }
    return nullptr;
  }
  // Sign pressed, the PIN typed into its dialog and confirmed.
  void SignWithPin() {
    app_->signBtn->Tap();
    ASSERT_EQ(Window().Dialogs().size(), 1u);
    toolkit::DialogPtr pin = Window().Dialogs().back();
    EXPECT_EQ(pin->title, T("pin.title"));
    std::shared_ptr<toolkit::Entry> entry;
    toolkit::Walk(pin->content, [&](const toolkit::ObjectPtr& obj) {
      if (auto e = std::dynamic_pointer_cast<toolkit::Entry>(obj)) entry = e;
    });
    ASSERT_NE(entry, nullptr);
    entry->SetText(kPin);
    pin->Confirm();
  }

  // Shutdown, on a task of its own, while a task the App began is held: it has not returned
  // 300 ms on, and once release lets the task go it returns, the task (ended) over by then.
  void ExpectShutdownWaitsFor(const std::function<void()>& release,
                              const std::function<bool()>& ended) {
    std::atomic<bool> returned{false};
    std::atomic<bool> endedFirst{false};
    std::jthread quit([&] {
      app_->Shutdown();
      endedFirst = ended();
      returned = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(returned.load()) << "Shutdown returned while the task still ran";
    release();
    quit.join();
    EXPECT_TRUE(endedFirst.load());
  }

  // Shutdown on a task of its own while what it has to end is still held (the card, a request
  // that is never answered): whether it returned, within a limit far beyond what ending takes
  // but short of the request's own limit. release then lets go of what held.
  bool ShutdownReturnsWhileHeld(const std::function<void()>& release) {
    return orvane::testing::ReturnsWithin([&] { app_->Shutdown(); }, 20s, release);
  }

  size_t DialogsOfKind(toolkit::Dialog::Kind kind) {
    size_t n = 0;
    for (const auto& d : Window().Dialogs()) n += d->kind == kind;
    return n;
  }

  orvane::testing::TempDir dir_;
  orvane::testing::ScopedEnv env_;
  orvane::testing::LogCapture log_;
  toolkit::HeadlessApp* headless_ = nullptr;
  std::mutex scanMu_;
  Result<std::vector<cards::CardInfo>> scanReply_ = std::vector<cards::CardInfo>{};
  std::shared_ptr<App> app_;
};

TEST(Icons, AreTheProgramsOwnPNGFiles) {
  auto big = toolkit::DecodePNG(AppIconPNG());
  ASSERT_TRUE(big.has_value()) << big.error().Message();
  EXPECT_EQ(big->width, 635);
  EXPECT_EQ(big->height, 728);
  EXPECT_EQ(AppIcon().width, 635);
  auto small = toolkit::DecodePNG(SmallIconPNG());
  ASSERT_TRUE(small.has_value()) << small.error().Message();
  EXPECT_EQ(small->width, 28);
  EXPECT_EQ(small->height, 32);
  EXPECT_EQ(SmallIconPNG().size(), 2528u);
  // RGBA with transparent corners (the rounded tile).
  EXPECT_EQ(small->rgba[3], 0);

  RegisterMetadata();
  toolkit::AppMetadata m = toolkit::Metadata();
  EXPECT_EQ(m.Name, "Orvane e-Imza");
  EXPECT_EQ(m.Version, "1.3.6");
  EXPECT_EQ(m.Build, 1);
  EXPECT_TRUE(m.Release);
  EXPECT_EQ(m.ID, kAppID);
  EXPECT_EQ(m.IconPNG.data(), SmallIconPNG().data());
}

TEST(StatusTable, ColoursAndTexts) {
  EXPECT_EQ(StatusColor("running"), (toolkit::Color{76, 175, 80, 255}));
  EXPECT_EQ(StatusColor("starting"), (toolkit::Color{255, 193, 7, 255}));
  for (const char* other : {"stopped", "", "Running"}) {
    EXPECT_EQ(StatusColor(other), (toolkit::Color{229, 57, 53, 255})) << other;
    EXPECT_EQ(StatusTextKey(other), "service.stopped");
  }
  EXPECT_EQ(StatusTextKey("running"), "service.running");
  EXPECT_EQ(StatusTextKey("starting"), "service.starting");
}

TEST(DotLayout, EveryObjectTenByTenInTheMiddle) {
  dotLayout layout;
  auto a = std::make_shared<toolkit::Circle>(), b = std::make_shared<toolkit::Circle>();
  EXPECT_EQ(layout.MinSize({}), (toolkit::Size{10, 10}));
  EXPECT_EQ(layout.MinSize({a, b}), (toolkit::Size{10, 10}));
  layout.Arrange({a, b}, {40, 20});
  for (const auto& o : {a, b}) {
    EXPECT_EQ(o->GetSize(), (toolkit::Size{10, 10}));
    EXPECT_EQ(o->GetPosition(), (toolkit::Position{15, 5}));
  }
}

TEST_F(AppTest, NewAppOpensTheSettingsAndTheWindow) {
  config::AppConfig saved = config::DefaultConfig();
  saved.Language = "en";
  saved.SignatureLevel = "xlong";
  ASSERT_TRUE(config::SaveConfig(saved).has_value());
  auto a = NewApp(Options());
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  app_ = *a;
  EXPECT_EQ(app_->app->ID(), "tollan");
  EXPECT_EQ(app_->config, saved);
  EXPECT_EQ(i18n::GetLanguage(), "en");
  EXPECT_EQ(app_->window->Title(), "Orvane e-Signature Application");
  EXPECT_EQ(Window().GetSize(), (toolkit::Size{850, 450}));
  EXPECT_EQ(toolkit::CurrentTheme().Color("background", toolkit::ThemeVariant::kDark),
            (toolkit::Color{43, 45, 66, 255}));
  EXPECT_TRUE(app_->detectedCards.empty());
  EXPECT_EQ(app_->selectedCertIdx, -1);
  EXPECT_EQ(app_->cardHandler->window, app_->window.get());
  EXPECT_EQ(app_->signHandler->window, app_->window.get());
  EXPECT_EQ(&app_->signHandler->config, &app_->config);
}

TEST_F(AppTest, UnreadableSettingsGiveTheDefaultsUnsaved) {
  const fs::path file = dir_ / "config" / "Orvane" / "config.json";
  orvane::testing::WriteTestFile(file, "{ not json");
  auto a = NewApp(Options());
  ASSERT_TRUE(a.has_value());
  app_ = *a;
  EXPECT_EQ(app_->config, config::DefaultConfig());
  EXPECT_EQ(orvane::testing::ReadTestFile(file), "{ not json");
  ASSERT_EQ(log_.Lines().size() > 0, true);
  bool logged = false;
  for (const auto& line : log_.Lines()) {
    logged |= line.find("Failed to load config: ") != std::string::npos &&
              line.find(", using defaults") != std::string::npos;
  }
  EXPECT_TRUE(logged) << log_.Text();

  // An unknown language is logged and the texts stay as they were.
  config::AppConfig odd = config::DefaultConfig();
  odd.Language = "xx";
  ASSERT_TRUE(config::SaveConfig(odd).has_value());
  app_->Shutdown();
  auto b = NewApp(Options());
  ASSERT_TRUE(b.has_value());
  app_ = *b;
  EXPECT_EQ(log_.Records("Failed to set language: unsupported language: xx").size(), 1u)
      << log_.Text();
  EXPECT_EQ(i18n::GetLanguage(), "tr");
}

TEST_F(AppTest, TheWindowHoldsTitlePanelsButtonsAndStatusRow) {
  Start(Options());
  auto border = std::dynamic_pointer_cast<toolkit::Container>(app_->window->Content());
  ASSERT_NE(border, nullptr);
  // NewBorder adds top and bottom first, then the centre.
  ASSERT_EQ(border->Objects().size(), 3u);
  auto top = std::dynamic_pointer_cast<toolkit::Container>(border->Objects()[0]);
  auto bottom = std::dynamic_pointer_cast<toolkit::Container>(border->Objects()[1]);
  auto centre = std::dynamic_pointer_cast<toolkit::Container>(border->Objects()[2]);
  ASSERT_TRUE(top && bottom && centre);

  auto title = std::dynamic_pointer_cast<toolkit::Label>(top->Objects().at(0));
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->Text, T("app.title"));
  EXPECT_EQ(title->Alignment, toolkit::TextAlign::kCenter);
  EXPECT_TRUE(title->Style.bold);
  EXPECT_NE(std::dynamic_pointer_cast<toolkit::Separator>(top->Objects().at(1)), nullptr);

  ASSERT_EQ(centre->Objects().size(), 2u);
  EXPECT_EQ(centre->Objects()[0], app_->cardsPanel->container);
  EXPECT_EQ(centre->Objects()[1], app_->certsPanel->container);

  ASSERT_EQ(bottom->Objects().size(), 3u);
  EXPECT_NE(std::dynamic_pointer_cast<toolkit::Separator>(bottom->Objects()[0]), nullptr);
  auto buttons = std::dynamic_pointer_cast<toolkit::Container>(bottom->Objects()[1]);
  ASSERT_NE(buttons, nullptr);
  ASSERT_EQ(buttons->Objects().size(), 3u);
  struct Want {
    std::shared_ptr<toolkit::Button> button;
    const char* text;
    const char* icon;
    toolkit::Importance emphasis;
    bool disabled;
  } want[] = {{app_->settingsBtn, "app.settings", "settings", toolkit::Importance::kMedium, false},
              {app_->refreshBtn, "app.refresh", "viewRefresh", toolkit::Importance::kMedium, true},
              {app_->signBtn, "app.sign", "documentCreate", toolkit::Importance::kHigh, true}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].text);
    EXPECT_EQ(buttons->Objects()[i], want[i].button);
    EXPECT_EQ(want[i].button->Text, T(want[i].text));
    ASSERT_TRUE(want[i].button->Icon.has_value());
    EXPECT_EQ(want[i].button->Icon->name, want[i].icon);
    EXPECT_EQ(want[i].button->Emphasis, want[i].emphasis);
    EXPECT_EQ(want[i].button->Disabled(), want[i].disabled);  // Refresh: the first scan runs
  }
  auto row = std::dynamic_pointer_cast<toolkit::Container>(bottom->Objects()[2]);
  ASSERT_NE(row, nullptr);
  ASSERT_EQ(row->Objects().size(), 2u);
  auto dot = std::dynamic_pointer_cast<toolkit::Container>(row->Objects()[0]);
  ASSERT_NE(dot, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<dotLayout>(dot->GetLayout()), nullptr);
  ASSERT_EQ(dot->Objects().size(), 1u);
  EXPECT_EQ(dot->Objects()[0], app_->statusDot);
  EXPECT_EQ(row->Objects()[1], app_->statusLabel);
  EXPECT_EQ(app_->statusDot->FillColor, kStatusStarting);
  EXPECT_EQ(app_->statusLabel->Text, T("service.starting"));
  EXPECT_TRUE(app_->window->Visible());
  EXPECT_TRUE(ScanDone());
}

TEST_F(AppTest, TrayMenuShowsTheWindowAndQuits) {
  auto a = StartApp(true, {}, Options());
  ASSERT_TRUE(a.has_value());
  app_ = *a;
  EXPECT_FALSE(app_->window->Visible());  // tray mode
  const toolkit::Menu& menu = headless_->TrayMenu();
  EXPECT_EQ(menu.label, T("app.title"));
  ASSERT_EQ(menu.items.size(), 3u);
  EXPECT_EQ(menu.items[0].label, T("tray.show"));
  EXPECT_TRUE(menu.items[1].separator);
  EXPECT_EQ(menu.items[2].label, T("tray.quit"));
  EXPECT_TRUE(menu.items[2].isQuit);
  menu.items[0].action();
  EXPECT_TRUE(app_->window->Visible());
  EXPECT_EQ(Window().FocusRequests(), 1);
  // Closing the window only hides it; the application keeps running.
  headless_->Run();
  Window().Close();
  EXPECT_FALSE(app_->window->Visible());
  EXPECT_TRUE(headless_->Running());
  menu.items[2].action();
  EXPECT_FALSE(headless_->Running());
}

TEST_F(AppTest, CtrlShiftDOpensTheDebugDialogAndCtrlDAloneNothing) {
  Start(Options());
  ASSERT_TRUE(ScanDone());
  const size_t before = Window().Dialogs().size();
  EXPECT_FALSE(Window().TypeShortcut({'D', toolkit::kModControl}));
  EXPECT_FALSE(Window().TypeShortcut({'D', toolkit::kModShift}));
  EXPECT_EQ(Window().Dialogs().size(), before);
  EXPECT_TRUE(Window().TypeShortcut({'D', toolkit::kModControl | toolkit::kModShift}));
  ASSERT_EQ(Window().Dialogs().size(), before + 1);
  EXPECT_EQ(Window().Dialogs().back()->title, "Debug Mode");
  // setupUI again (as ShowWindowSafely does for a window without content) binds it once.
  Window().Dialogs().back()->Hide();
  app_->setupUI();
  EXPECT_TRUE(Window().TypeShortcut({'D', toolkit::kModControl | toolkit::kModShift}));
  EXPECT_EQ(Window().Dialogs().size(), before + 1);
}

TEST_F(AppTest, NoCardShowsTheInformationOncePerScan) {
  Start(Options());
  for (int scan = 1; scan <= 2; ++scan) {
    SCOPED_TRACE(scan);
    if (scan == 2) {
      app_->refreshBtn->Tap();
      EXPECT_TRUE(app_->refreshBtn->Disabled());
    }
    ASSERT_TRUE(ScanDone());
    EXPECT_EQ(DialogsOfKind(toolkit::Dialog::Kind::kInformation), size_t(scan));
    EXPECT_EQ(Window().Dialogs().back()->title, T("app.info"));
    EXPECT_EQ(Window().Dialogs().back()->message, T("cards.no_cards_info"));
    // The panel shows its empty-list line.
    ASSERT_EQ(app_->cardsPanel->listContainer->Objects().size(), 1u);
  }
}

TEST_F(AppTest, AScanErrorIsShownAndTheListEmptied) {
  SetScanReply(std::vector<cards::CardInfo>{FakeCard("Kart A", 1)});
  Start(Options());
  ASSERT_TRUE(ScanDone());
  ASSERT_EQ(app_->cardsPanel->cards.size(), 1u);
  SetScanReply(std::unexpected(Error("Sürücü yüklenemedi")));
  app_->scanAllCards();
  ASSERT_TRUE(ScanDone());
  ASSERT_EQ(DialogsOfKind(toolkit::Dialog::Kind::kError), 1u);
  EXPECT_EQ(Window().Dialogs().back()->message, "Sürücü yüklenemedi");
  EXPECT_TRUE(app_->cardsPanel->cards.empty());
  EXPECT_EQ(DialogsOfKind(toolkit::Dialog::Kind::kInformation), 0u);
}

TEST_F(AppTest, AScanOverItsWaitLeavesAnEmptyListWithoutAMessage) {
  // The scan task outlives the test's scope, so what it uses is shared with it.
  auto gate = std::make_shared<Gate>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto lateDone = std::make_shared<std::atomic<bool>>(false);
  struct OpenAtEnd {
    std::shared_ptr<Gate> gate;
    ~OpenAtEnd() { gate->Open(); }
  } openAtEnd{gate};
  const std::vector<cards::CardInfo> late = {FakeCard("Geç", 0)};
  AppOptions o = Options();
  o.scanWait = 1s;
  o.scan = [gate, calls, lateDone, late]() -> Result<std::vector<cards::CardInfo>> {
    if (++*calls == 1) {  // the first scan hangs
      gate->Wait();
      *lateDone = true;
    }
    return late;
  };
  Start(std::move(o));
  ASSERT_TRUE(ScanDone());
  EXPECT_TRUE(app_->cardsPanel->cards.empty());
  EXPECT_TRUE(app_->detectedCards.empty());
  EXPECT_TRUE(Window().Dialogs().empty());
  // Refresh starts a new scan while the first still runs.
  app_->refreshBtn->Tap();
  ASSERT_TRUE(ScanDone());
  EXPECT_EQ(app_->cardsPanel->cards.size(), 1u);
  gate->Open();
  // The hanging scan's late result is never shown.
  ASSERT_TRUE(WaitFor([&] { return lateDone->load(); }, 5s));
  headless_->RunPending();
  EXPECT_EQ(app_->cardsPanel->cards.size(), 1u);
}

TEST_F(AppTest, ConnectingChoosesTheCardAndItsFirstCertificate) {
  SetScanReply(std::vector<cards::CardInfo>{FakeCard("Kart A", 2), FakeCard("Kart B", -1)});
  Start(Options());
  ASSERT_TRUE(ScanDone());
  ASSERT_EQ(app_->detectedCards.size(), 2u);
  auto a = app_->detectedCards[0], b = app_->detectedCards[1];
  EXPECT_EQ(app_->cardsPanel->cards, app_->detectedCards);

  app_->onCardConnect(a);
  EXPECT_TRUE(a->IsConnected);
  EXPECT_EQ(app_->selectedCard, a);
  EXPECT_EQ(app_->certificates.size(), 2u);
  EXPECT_EQ(app_->selectedCertIdx, 0);
  EXPECT_EQ(app_->currentCert, a->Certificates[0].Certificate);
  EXPECT_EQ(app_->currentCertDer, a->Certificates[0].Der);  // the token's bytes, for the sign
  EXPECT_EQ(app_->certsPanel->certificates.size(), 2u);
  EXPECT_EQ(app_->certsPanel->selectedIdx, 0);
  EXPECT_FALSE(app_->signBtn->Disabled());

  app_->onCertSelect(1, a->Certificates[1]);
  EXPECT_EQ(app_->selectedCertIdx, 1);
  EXPECT_EQ(app_->currentCert, a->Certificates[1].Certificate);
  EXPECT_EQ(app_->currentCertDer, a->Certificates[1].Der);

  // A card whose certificates were not read: connected, Sign enabled, the panel unchanged.
  app_->onCardConnect(b);
  EXPECT_TRUE(b->IsConnected);
  EXPECT_FALSE(a->IsConnected);
  EXPECT_EQ(app_->selectedCard, b);
  EXPECT_EQ(app_->certsPanel->certificates.size(), 2u);
  EXPECT_EQ(app_->currentCert, a->Certificates[1].Certificate);
  EXPECT_EQ(app_->currentCertDer, a->Certificates[1].Der);
  EXPECT_FALSE(app_->signBtn->Disabled());

  // A later scan does not disable Sign.
  app_->scanAllCards();
  ASSERT_TRUE(ScanDone());
  EXPECT_FALSE(app_->signBtn->Disabled());
}

TEST_F(AppTest, SignWithoutACardShowsTheError) {
  Start(Options());
  ASSERT_TRUE(ScanDone());
  app_->signFile();
  ASSERT_FALSE(Window().Dialogs().empty());
  EXPECT_EQ(Window().Dialogs().back()->kind, toolkit::Dialog::Kind::kError);
  EXPECT_EQ(Window().Dialogs().back()->message, T("sign.connect_card_first"));
  app_->showSettings();
  EXPECT_EQ(Window().Dialogs().back()->kind, toolkit::Dialog::Kind::kCustom);
}

// A real scan of a SoftHSM2 card, connect, a rescan that replaces every card, then the test
// signature with the card connected before it (run under AddressSanitizer in CI).
TEST_F(AppTest, ACardConnectedBeforeARescanStillSigns) {
  if (!orvane::testing::SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 is not installed";
  orvane::testing::SoftHsm hsm;
  Start(ScanOf(SoftHsmCard(hsm, 21)));
  ASSERT_TRUE(ScanDone());
  ASSERT_NE(Kart(), nullptr);
  std::weak_ptr<cards::CardInfo> first = Kart();
  app_->onCardConnect(Kart());

  app_->refreshBtn->Tap();
  ASSERT_TRUE(ScanDone());
  ASSERT_NE(Kart(), nullptr);
  EXPECT_NE(Kart(), first.lock());  // a new list
  ASSERT_FALSE(first.expired());    // the connected card is still held

  SignWithPin();
  // The signature runs on a task of its own; its dialog comes through the UI thread.
  ASSERT_TRUE(UIUntil([&] { return !Window().Dialogs().empty() && !app_->signBtn->Disabled(); }));
  ASSERT_EQ(Window().Dialogs().size(), 1u);
  EXPECT_EQ(Window().Dialogs().back()->title, T("sign.success_title"))
      << Window().Dialogs().back()->message;
  EXPECT_TRUE(fs::exists(dir_ / "data" / "Orvane" / "test-signature" / "sample.txt.p7s"));
  EXPECT_EQ(log_.Text().find(kPin), std::string::npos);
}

// A web signature holds the card through its timestamp request, which the loopback authority
// answers only when the test lets it; meanwhile the user confirms the test signature's PIN.
// The window keeps answering: the confirmation returns at once, the UI thread goes on running
// what tasks hand it, Sign shows that it waits, and the tray's Quit still ends the loop. The
// test signature completes once the web signature has let the card go.
TEST_F(AppTest, TheWindowKeepsAnsweringWhileAWebSignatureHoldsTheCard) {
  if (!orvane::testing::SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 is not installed";
  orvane::testing::SoftHsm hsm;
  const fs::path drivers = SoftHsmCard(hsm, 22);

  // The web signature's timestamp authority: slow until the test opens the gate.
  orvane::testing::TsaServer tsa;
  Gate answer;
  std::atomic<bool> asked{false};
  orvane::testing::LoopbackServer slowTsa;
  slowTsa.SetHandler("/", [&](const httpserver::Request& r) {
    asked = true;
    answer.Wait();
    return tsa.Serve(r);
  });

  Start(ScanOf(drivers));
  ASSERT_TRUE(ScanDone());
  std::shared_ptr<cards::CardInfo> card = Kart();
  ASSERT_NE(card, nullptr);
  app_->onCardConnect(card);

  // The local service's signature, as its flow makes it: a session on the card, then the
  // timestamp, with the card held until the session ends.
  std::atomic<bool> webDone{false};
  Result<Bytes> webSignature = Fail("not made");
  std::jthread web([&] {
    auto session = pkcs11::InitPKCS11WithSlot(card->DriverPath, kPin, card->SlotIndex);
    if (session) {
      webSignature = cades::CreateCAdESSignature(*session, AsBytes("web document"), "doc.txt",
                                                 slowTsa.URL("/"), "t", "", "");
      session->Cleanup();
    } else {
      webSignature = std::unexpected(session.error());
    }
    webDone = true;
  });
  struct Release {  // the web signature ends whatever fails below
    Gate& gate;
    ~Release() { gate.Open(); }
  } release{answer};
  ASSERT_TRUE(orvane::testing::WaitFor([&] { return asked.load(); }, 30s, 1ms));

  SignWithPin();
  // Back on the UI thread while the web signature still holds the card.
  EXPECT_FALSE(webDone.load());
  EXPECT_TRUE(Window().Dialogs().empty());
  EXPECT_TRUE(app_->signBtn->Disabled());
  EXPECT_EQ(app_->signBtn->Text, T("app.sign") + " …");
  // The UI thread runs what another task hands it (the service's show-window request).
  const int focus = Window().FocusRequests();
  app_->ShowWindowSafely();
  ASSERT_TRUE(UIUntil([&] { return Window().FocusRequests() > focus; }));
  EXPECT_FALSE(webDone.load());

  answer.Open();
  web.join();
  ASSERT_TRUE(webSignature.has_value()) << webSignature.error().Message();
  ASSERT_TRUE(UIUntil([&] { return !Window().Dialogs().empty() && !app_->signBtn->Disabled(); }));
  EXPECT_EQ(Window().Dialogs().back()->title, T("sign.success_title"))
      << Window().Dialogs().back()->message;
  EXPECT_EQ(app_->signBtn->Text, T("app.sign"));
  EXPECT_TRUE(fs::exists(dir_ / "data" / "Orvane" / "test-signature" / "sample.txt.p7s"));

  // The tray's Quit ends the loop.
  headless_->Run();
  const auto& items = headless_->TrayMenu().items;
  auto quit = std::find_if(items.begin(), items.end(), [](const auto& i) { return i.isQuit; });
  ASSERT_NE(quit, items.end());
  quit->action();
  EXPECT_FALSE(headless_->Running());
}

// Shutdown returns once the tasks the App began have ended: a scan still under way (a module
// taking its time, past the wait for its result) is waited for, so nothing of the App's runs
// on after it.
TEST_F(AppTest, ShutdownWaitsForAScanStillUnderWay) {
  // Shared with the scan, so that a scan left running cannot reach the test's gone scope.
  struct ScanState {
    Gate gate;
    std::atomic<bool> begun{false};
    std::atomic<bool> ended{false};
  };
  auto state = std::make_shared<ScanState>();
  struct OpenAtEnd {
    std::shared_ptr<ScanState> state;
    ~OpenAtEnd() { state->gate.Open(); }
  } openAtEnd{state};
  AppOptions o = Options();
  o.scanWait = 50ms;
  o.scan = [state]() -> Result<std::vector<cards::CardInfo>> {
    state->begun = true;
    state->gate.Wait();
    state->ended = true;
    return std::vector<cards::CardInfo>{};
  };
  Start(std::move(o));
  ASSERT_TRUE(WaitFor([&] { return state->begun.load(); }, 5s));
  ASSERT_TRUE(ScanDone());  // the wait ran out

  ExpectShutdownWaitsFor([&] { state->gate.Open(); }, [&] { return state->ended.load(); });
}

// The test signature waits for a card that another session holds when the user quits:
// Shutdown ends it there, before its login, and returns; the card let go afterwards is not
// signed with.
TEST_F(AppTest, ShutdownEndsATestSignatureStillWaitingForTheCard) {
  if (!orvane::testing::SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 is not installed";
  orvane::testing::SoftHsm hsm;
  Start(ScanOf(SoftHsmCard(hsm, 23)));
  ASSERT_TRUE(ScanDone());
  std::shared_ptr<cards::CardInfo> card = Kart();
  ASSERT_NE(card, nullptr);
  app_->onCardConnect(card);

  // The card held, as a web signature holds it, until the test ends the session.
  auto held = pkcs11::InitPKCS11WithSlot(card->DriverPath, kPin, card->SlotIndex);
  ASSERT_TRUE(held.has_value()) << held.error().Message();
  SignWithPin();
  EXPECT_TRUE(app_->signBtn->Disabled());  // the test signature waits for the card
  std::this_thread::sleep_for(200ms);

  EXPECT_TRUE(ShutdownReturnsWhileHeld([&] { held->Cleanup(); }));
  // Had the test signature run on, it would have the card now.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(fs::exists(dir_ / "data" / "Orvane" / "test-signature" / "sample.txt.p7s"));
  auto again = pkcs11::InitPKCS11WithSlot(card->DriverPath, kPin, card->SlotIndex);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  again->Cleanup();
  EXPECT_EQ(log_.Text().find(kPin), std::string::npos);
}

// The test signature waits for its timestamp (an authority that does not answer) when the
// user quits: Shutdown ends the request and returns, well before the request's own limit.
TEST_F(AppTest, ShutdownEndsATestSignaturesNetworkRequest) {
  if (!orvane::testing::SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 is not installed";
  orvane::testing::SoftHsm hsm;
  const fs::path drivers = SoftHsmCard(hsm, 24);
  Gate answer;
  std::atomic<bool> asked{false};
  orvane::testing::LoopbackServer silentTsa;
  silentTsa.SetHandler("/", [&](const httpserver::Request&) {
    asked = true;
    answer.Wait();
    return httpserver::Response::Text(503, "late");
  });
  struct Release {
    Gate& gate;
    ~Release() { gate.Open(); }
  } release{answer};
  config::AppConfig cfg = config::DefaultConfig();
  cfg.SignatureLevel = "t";
  cfg.TimestampServer = silentTsa.URL("/");
  ASSERT_TRUE(config::SaveConfig(cfg).has_value());

  Start(ScanOf(drivers));
  ASSERT_TRUE(ScanDone());
  std::shared_ptr<cards::CardInfo> card = Kart();
  ASSERT_NE(card, nullptr);
  app_->onCardConnect(card);
  SignWithPin();
  ASSERT_TRUE(WaitFor([&] { return asked.load(); }, 30s, 1ms));

  EXPECT_TRUE(ShutdownReturnsWhileHeld([&] { answer.Open(); }));
  EXPECT_FALSE(fs::exists(dir_ / "data" / "Orvane" / "test-signature" / "sample.txt.p7s"));
  // Ended by the stop, not by the request's own limit.
  EXPECT_EQ(log_.Records("Signature creation error: timestamp required for t signature: HTTP "
                         "POST: POST " +
                         silentTsa.URL("/") + ": request cancelled")
                .size(),
            1u)
      << log_.Text();
  // The card is free again: the test signature's session ended with its task.
  auto again = pkcs11::InitPKCS11WithSlot(card->DriverPath, kPin, card->SlotIndex);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  again->Cleanup();
}

TEST_F(AppTest, ShowWindowSafelyFromAnotherTaskRunsOnTheUIThread) {
  auto a = StartApp(true, {}, Options());
  ASSERT_TRUE(a.has_value());
  app_ = *a;
  ASSERT_TRUE(ScanDone());
  app_->window->SetContent(nullptr);
  std::thread([app = app_] { app->ShowWindowSafely(); }).join();
  EXPECT_FALSE(app_->window->Visible());  // not before the UI thread runs it
  headless_->RunPending();
  EXPECT_TRUE(app_->window->Visible());
  EXPECT_EQ(Window().FocusRequests(), 1);
  EXPECT_NE(app_->window->Content(), nullptr);
  EXPECT_EQ(log_.Records("Window content is nil, re-setting UI").size(), 1u);

  // Once shut down, nothing more is handed over.
  app_->Shutdown();
  app_->window->Hide();
  app_->ShowWindowSafely();
  EXPECT_EQ(headless_->RunPending(), 0);
  EXPECT_FALSE(app_->window->Visible());
}

// The monitor against a real HTTP server on loopback: the probe's reply is the test's.
class MonitorTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ASSERT_TRUE(server_.Bind("127.0.0.1", 0).has_value());
    ASSERT_TRUE(server_.Start().has_value());
  }
  void TearDown() override {
    release_.Open();
    AppTest::TearDown();
    (void)server_.Shutdown(2s);
  }
  AppOptions FastOptions() {
    AppOptions o = Options();
    o.monitor.probeURL =
        "http://127.0.0.1:" + std::to_string(server_.Port()) + "/ravix/signer/IAmAlive";
    o.monitor.firstProbe = 10ms;
    o.monitor.interval = 300ms;
    o.monitor.pollInterval = 10ms;
    o.monitor.pollRounds = 10;
    o.monitor.probeTimeout = 2s;
    o.monitor.pollTimeout = 2s;
    return o;
  }
  bool StatusBecomes(const char* key, std::chrono::milliseconds limit = 20s) {
    return UIUntil([&] { return app_->statusLabel->Text == T(key); }, limit);
  }

  std::atomic<int> status_{200};
  std::atomic<bool> hang_{false};  // every request taken and never answered (until TearDown)
  Gate release_;
  std::atomic<int> probes_{0};
  httpserver::Server server_{[this](const httpserver::Request& r) {
    if (r.path != "/ravix/signer/IAmAlive") return httpserver::Response::NotFound();
    ++probes_;
    if (hang_) release_.Wait();
    return httpserver::Response::Text(status_, "true");
  }};
};

TEST_F(MonitorTest, KeepsProbingAndTheStatusFollowsTheService) {
  auto service = std::make_shared<FakeService>();
  Start(FastOptions(), Service{.api = service});
  ASSERT_TRUE(StatusBecomes("service.running"));
  EXPECT_EQ(app_->statusDot->FillColor, kStatusRunning);
  EXPECT_EQ(service->starts, 0);

  // The service dies after the first success: the next probes see it.
  status_ = 503;
  ASSERT_TRUE(StatusBecomes("service.starting"));
  EXPECT_EQ(app_->statusDot->FillColor, kStatusStarting);
  ASSERT_TRUE(StatusBecomes("service.stopped"));
  EXPECT_EQ(app_->statusDot->FillColor, kStatusStopped);
  EXPECT_GE(service->starts, 1);  // each failed probe starts it again
  ASSERT_TRUE(WaitFor(
      [&] {
        return log_.Records(
                       "Service restart attempt failed: listen tcp "
                       "127.0.0.1:2152: bind: address already in use")
                   .size() >= 1;
      },
      5s));

  // Back: the next probe turns it to running again.
  status_ = 200;
  ASSERT_TRUE(StatusBecomes("service.running"));
  const int probes = probes_;
  ASSERT_TRUE(WaitFor([&] { return probes_ > probes + 1; }, 10s));  // still probing
}

// A holder of the port that takes every request and never answers (a wedged service): each
// probe and poll ends at its time limit. The next probe begins while the first one's polls
// still run, and those go on to the tenth all the same: "stopped".
TEST_F(MonitorTest, AHolderThatNeverAnswersShowsStoppedAfterTenPolls) {
  hang_ = true;
  auto service = std::make_shared<FakeService>();
  AppOptions o = FastOptions();
  // The second probe begins 100 ms after the first has failed, during the ten polls (about
  // 10 × 130 ms), and still waits for its answer when they end.
  o.monitor.interval = 100ms;
  o.monitor.probeTimeout = 2s;
  o.monitor.pollTimeout = 120ms;
  Start(std::move(o), Service{.api = service});
  ASSERT_TRUE(WaitFor([&] { return service->starts == 1; }, 10s));  // the first probe failed
  headless_->RunPending();
  EXPECT_EQ(app_->statusLabel->Text, T("service.starting"));
  ASSERT_TRUE(StatusBecomes("service.stopped", 10s));
  EXPECT_EQ(app_->statusDot->FillColor, kStatusStopped);
  // The first probe, its ten polls and the second probe, still under way.
  ASSERT_TRUE(WaitFor([&] { return probes_ >= 12; }, 2s)) << probes_;
  EXPECT_EQ(probes_, 12);
  EXPECT_EQ(service->starts, 1);
}

// The service's Start that a failed probe begins is the App's task too: Shutdown waits for
// it to return.
TEST_F(MonitorTest, ShutdownWaitsForTheServiceStartItBegan) {
  struct SlowService : APIServer {
    bool IsRunning() override { return false; }
    Result<void> Start() override {
      begun = true;
      gate.Wait();
      ended = true;
      return Fail("listen tcp 127.0.0.1:2152: bind: address already in use");
    }
    Gate gate;
    std::atomic<bool> begun{false};
    std::atomic<bool> ended{false};
  };
  auto service = std::make_shared<SlowService>();
  struct OpenAtEnd {
    std::shared_ptr<SlowService> service;
    ~OpenAtEnd() { service->gate.Open(); }
  } openAtEnd{service};
  status_ = 503;
  Start(FastOptions(), Service{.api = service});
  ASSERT_TRUE(WaitFor([&] { return service->begun.load(); }, 10s));

  ExpectShutdownWaitsFor([&] { service->gate.Open(); }, [&] { return service->ended.load(); });
}

TEST_F(MonitorTest, NoMonitorWithoutAService) {
  Start(FastOptions());
  ASSERT_TRUE(ScanDone());
  std::this_thread::sleep_for(100ms);  // several intervals of the monitor, were there one
  headless_->RunPending();
  EXPECT_EQ(probes_, 0);
  EXPECT_EQ(app_->statusLabel->Text, T("service.starting"));
}

TEST_F(MonitorTest, ServiceIsHandedTheAppAndOnlyKeptAsAPIServer) {
  auto service = std::make_shared<FakeService>();
  std::weak_ptr<App> handed;
  Start(FastOptions(),
        Service{.api = service, .setWindow = [&](const std::shared_ptr<App>& a) { handed = a; }});
  EXPECT_EQ(handed.lock(), app_);
  EXPECT_EQ(app_->apiServer, service);
}

}  // namespace
}  // namespace orvane::gui
