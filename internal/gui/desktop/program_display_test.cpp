// Orvane.Core's desktop application as a person sees it: the test build of the program on an
// X server of the test's own (Xvfb, openbox, trayer), a SoftHSM2 token as the card, the local
// service on a port of the test's, clicks and keys with xdotool and screenshots kept as
// artifacts (build/artifacts/desktop). The program's port, lock, monitor timing and a debug
// session (so its records reach debug.log) are settings of the test build only.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/httputil.h"
#include "internal/config/config.h"
#include "internal/httpclient/client.h"
#include "internal/httpserver/server.h"
#include "testing/display.h"
#include "testing/gate.h"
#include "testing/loopback_server.h"
#include "testing/pki.h"
#include "testing/process.h"
#include "testing/settings_push.h"
#include "testing/signature_check.h"
#include "testing/softhsm.h"
#include "testing/temp_dir.h"
#include "testing/tsa_server.h"
#include "testing/wait.h"

namespace orvane::gui {
namespace {

namespace fs = std::filesystem;
namespace pki = orvane::testing::pki;
using namespace std::chrono_literals;
using orvane::testing::Box;
using orvane::testing::Rgb;
using orvane::testing::Shot;
using orvane::testing::WaitFor;

constexpr const char* kPin = "Kp#7319ws";
constexpr const char* kTitle = "Orvane e-Signature Application";  // app.title in English

// The theme's opaque colours as they reach the screen, and the status dot's.
constexpr Rgb kCardFill{58, 61, 92};  // also the entries' inputBackground
constexpr Rgb kPrimary{74, 144, 226};
constexpr Rgb kRunning{76, 175, 80};
constexpr Rgb kStarting{255, 193, 7};
constexpr Rgb kStopped{229, 57, 53};
// Under a dialog's backdrop the window's background and its cards darken to these.
constexpr Rgb kDimmedBackground{29, 31, 50};
constexpr Rgb kDimmedCard{29, 32, 51};

fs::path ArtifactsDir() {
  if (const char* dir = std::getenv("ORVANE_ARTIFACTS_DIR"); dir && *dir) {
    return fs::path(dir) / "desktop";
  }
  return ORVANE_DESKTOP_ARTIFACTS_DIR;
}

// Regions of the primary colour at least minPixels large, on the given row band.
std::vector<Box> Primary(const Shot& s, int minPixels = 200) {
  return s.Regions(kPrimary, minPixels);
}

// The bottom button row: the wide primary regions lowest on the screen, left to right.
std::vector<Box> BottomButtons(const Shot& s) {
  std::vector<Box> wide;
  int lowest = -1;
  for (const Box& b : Primary(s, 2000)) {
    if (b.Width() < 150) continue;
    wide.push_back(b);
    lowest = std::max(lowest, b.y0);
  }
  std::erase_if(wide, [&](const Box& b) { return b.y0 < lowest - 3; });
  return wide;
}

// A dialog's buttons: the primary regions whose bottom edge is the lowest, left to right.
std::vector<Box> DialogButtons(const Shot& s) {
  std::vector<Box> all = Primary(s);
  int lowest = -1;
  for (const Box& b : all) lowest = std::max(lowest, b.y1);
  std::erase_if(all, [&](const Box& b) { return b.y1 < lowest - 3; });
  return all;
}

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"xwd", "convert", "xdotool", "xwininfo"}) {
      if (!testing::OnPath(program)) GTEST_SKIP() << program << " is not installed";
    }
    if (!testing::SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    if (!display_.Start()) GTEST_SKIP() << "no X server: install xvfb or set DISPLAY";
    display_.StartWindowManager();
    fs::create_directories(ArtifactsDir());

    // The program in a folder of its own, its drivers folder beside it holding SoftHSM2.
    fs::create_directories(dir_ / "bin" / "drivers");
    program_ = dir_ / "bin" / "Orvane.Core";
    fs::copy_file(ORVANE_CORE_TESTBUILD, program_);
    hsm_.emplace();
    pki::Identity root = pki::MakeRootCA("Orvane Masaüstü Kök");
    pki::CertProfile profile = pki::SignerProfile("Ayşe Yılmaz", pki::NationalId(31));
    // The signature engines fetch the signer's issuer while they hold the card: a test that
    // holds the issuer's answer holds the card.
    profile.caIssuersUrl = issuers_.URL("/ca.cer");
    issuers_.SetHandler("/ca.cer", [this, der = root.cert.Der()](const httpserver::Request&) {
      if (holdIssuer_) {
        issuerAsked_ = true;
        issuerAnswer_.Wait();
      }
      httpserver::Response r;
      r.headers.Set("Content-Type", "application/pkix-cert");
      r.body.assign(der.begin(), der.end());
      return r;
    });
    pki::Identity id = pki::Issue(root, profile, pki::KeyKind::kRsa2048);
    ASSERT_TRUE(hsm_->CreateTokenWith("Kart A", kPin, id).has_value());
    chainPem_ = root.cert.Pem();
    hsm_->LinkModule(dir_ / "bin" / "drivers", "libsofthsm2.so");

    port_ = testing::FreeLoopbackPort();
    env_ = {{"ORVANE_TEST_PORT", std::to_string(port_)},
            {"ORVANE_TEST_LOCK", "orvane-display-test-" + std::to_string(getpid())},
            {"ORVANE_TEST_MONITOR_FIRST_MS", "200"},
            {"ORVANE_TEST_DEBUG_SESSION", "1"},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"XDG_DATA_HOME", (dir_ / "data").string()},
            {"HOME", dir_.path().string()}};
    config::AppConfig cfg = config::DefaultConfig();
    cfg.Language = "en";
    cfg.SignatureLevel = "bes";
    cfg.TimestampServer = tsa_.URL();
    testing::ScopedEnv configHome;
    configHome.Set("XDG_CONFIG_HOME", (dir_ / "config").string());
    ASSERT_TRUE(config::SaveConfig(cfg).has_value());
  }
  void TearDown() override { issuerAnswer_.Open(); }

  // The window with its card and the service running, then the card connected (its
  // certificate shown, Sign enabled): the screenshot and the window's place, or nullopt.
  struct Connected {
    Shot shot;
    std::string windowId;
    testing::Geometry geometry;
    int bottomY = 0;  // the top of the bottom button row
    // Whether a box lies in the window's right half, above the bottom row (a certificate).
    bool CertificateRow(const Box& b) const {
      return b.x0 > geometry.x + geometry.width / 2 && b.x1 < geometry.x + geometry.width &&
             b.y0 >= geometry.y && b.y1 < bottomY - 5;
    }
  };
  std::optional<Connected> ShowAndConnect() {
    auto shot = ShotWhen("main-window", [](const Shot& s) {
      return s.Count(kCardFill) > 10000 && s.Count(kRunning) > 20 && !Primary(s).empty();
    });
    if (!shot) {
      ADD_FAILURE() << "the window with its card and the service running";
      return std::nullopt;
    }
    Screenshot("status-running");
    EXPECT_EQ(BottomButtons(*shot).size(), 2u);  // Settings and Refresh; Sign waits for a card
    auto windowId = MainWindow(true);
    auto geometry = windowId ? testing::WindowGeometry(*windowId) : std::nullopt;
    if (!geometry) {
      ADD_FAILURE() << "the main window's place";
      return std::nullopt;
    }
    // Connect: the card rows' buttons lie in the left half, above the bottom row. SoftHSM2
    // adds an empty slot, listed as a card without certificates: the rows are tried top to
    // bottom until a certificate shows in the right half.
    Connected c{*shot, *windowId, *geometry, BottomButtons(*shot).front().y0};
    const int middle = geometry->x + geometry->width / 2;
    std::vector<Box> connects;
    for (const Box& b : Primary(*shot)) {
      if (b.x0 >= geometry->x && b.CenterX() < middle && b.y0 >= geometry->y &&
          b.y1 < c.bottomY - 5) {
        connects.push_back(b);
      }
    }
    std::sort(connects.begin(), connects.end(),
              [](const Box& a, const Box& b) { return a.y0 < b.y0; });
    auto certificateShown = [&](const Shot& s) {
      if (BottomButtons(s).size() != 3) return false;
      const std::vector<Box> primary = Primary(s);
      return std::any_of(primary.begin(), primary.end(),
                         [&](const Box& b) { return c.CertificateRow(b); });
    };
    for (const Box& connect : connects) {
      Click(connect);
      shot = ShotWhen("main-window-connected", certificateShown, 5s);
      if (shot) {
        c.shot = *shot;
        return c;
      }
    }
    ADD_FAILURE() << "Sign is enabled and the certificate shown once the card is connected";
    return std::nullopt;
  }
  // The PIN dialog opened with Sign, the PIN typed, the dialog's Sign pressed.
  void SignWith(const Shot& window, const char* pin, const std::string& name) {
    Click(BottomButtons(window)[2]);
    auto dialog = ShotWhen(name, [](const Shot& s) {
      return s.Regions(kCardFill, 2000).size() == 1 && DialogButtons(s).size() == 2;
    });
    ASSERT_TRUE(dialog.has_value()) << "the PIN dialog";
    Click(dialog->Regions(kCardFill, 2000)[0]);
    ASSERT_TRUE(testing::Xdotool({"type", "--delay", "40", pin}));
    Click(DialogButtons(*dialog)[1]);
  }

  bool StartProgram(testing::Child& child, std::vector<std::string> args) {
    std::vector<std::string> argv = {program_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return child.Start(argv, false, -1, env_, dir_ / ("stderr-" + std::to_string(starts_++)));
  }

  std::optional<Shot> Screenshot(const std::string& name) {
    return testing::Screenshot(ArtifactsDir() / (name + ".png"), dir_.path());
  }
  std::optional<Shot> ShotWhen(const std::string& name, std::function<bool(const Shot&)> ready,
                               std::chrono::milliseconds limit = 30s) {
    auto shot = testing::ShotWhen(ArtifactsDir() / (name + ".png"), dir_.path(), ready, limit);
    if (shot && !ready(*shot)) return std::nullopt;
    return shot;
  }
  // A click, the pointer then moved off the window so that no button shows its hover shade.
  static void Click(const Box& b) {
    ASSERT_TRUE(testing::Click(b.CenterX(), b.CenterY()));
    ASSERT_TRUE(testing::Xdotool({"mousemove", "2", "760"}));
  }
  static void Keys(const std::string& windowId, const std::string& keys) {
    ASSERT_TRUE(testing::Xdotool({"windowactivate", "--sync", windowId}));
    ASSERT_TRUE(testing::Xdotool({"key", "--clearmodifiers", keys}));
  }

  // A dialog's backdrop over the window, or none.
  static bool Dimmed(const Shot& s) {
    return s.Count(kDimmedBackground) + s.Count(kDimmedCard) > 20000;
  }
  static bool Undimmed(const Shot& s) { return !Dimmed(s) && s.Count(kCardFill) > 10000; }
  // Clicks the lowest, rightmost primary button of each dialog shown until none is left: the
  // undimmed window then (nullopt when a dialog stays).
  std::optional<Shot> CloseDialogs(const std::string& name) {
    for (int round = 0; round < 4; ++round) {
      auto shot =
          ShotWhen(name, [](const Shot& s) { return Undimmed(s) || !DialogButtons(s).empty(); });
      if (!shot) return std::nullopt;
      if (Undimmed(*shot)) return shot;
      Box button = DialogButtons(*shot).back();
      Click(button);
      // The click's dialog goes (and perhaps another comes) before the next look.
      WaitFor(
          [&] {
            auto next = Screenshot(name);
            return next && (Undimmed(*next) || DialogButtons(*next).empty() ||
                            DialogButtons(*next).back().CenterX() != button.CenterX());
          },
          5s);
    }
    return std::nullopt;
  }

  // The main window among the windows titled app.title (the tray's icon carries it too).
  static std::optional<std::string> MainWindow(bool visibleOnly) {
    for (const std::string& id : testing::FindWindowsByName(kTitle, visibleOnly)) {
      auto g = testing::WindowGeometry(id);
      if (g && g->width >= 600) return id;
    }
    return std::nullopt;
  }
  static bool WindowVisible() { return MainWindow(true).has_value(); }

  // Clicks the tray icon and waits for its menu: the menu's geometry. A click that comes while
  // the icon is still docking is lost, so it clicks again until the menu shows.
  static std::optional<testing::Geometry> OpenTrayMenu() {
    std::optional<std::string> menu;
    bool open = WaitFor(
        [&] {
          auto icon = testing::FindWindowByClass("orvane-tray-icon", true);
          if (!icon ||
              !testing::Xdotool({"mousemove", "--window", *icon, "4", "4", "click", "1"})) {
            return false;
          }
          return WaitFor(
              [&] {
                return (menu = testing::FindWindowByClass("orvane-tray-menu", true)).has_value();
              },
              1s);
        },
        20s, 100ms);
    if (!open) return std::nullopt;
    return testing::WindowGeometry(*menu);
  }
  // The menu's entries: Show at the top, Quit at the bottom.
  static bool ClickShow(const testing::Geometry& m) {
    return testing::Click(m.x + m.width / 2, m.y + 6).has_value();
  }
  static bool ClickQuit(const testing::Geometry& m) {
    return testing::Click(m.x + m.width / 2, m.y + m.height - 6).has_value();
  }

  // What the local service answers on the test's port.
  int ServiceStatus() {
    httpclient::ClientOptions o;
    o.timeout = 2s;
    auto r = httpclient::Client(o).Get("http://127.0.0.1:" + std::to_string(port_) +
                                       "/ravix/signer/IAmAlive");
    return r ? r->status : 0;
  }

  std::string DebugLog() const {
    fs::path log = dir_ / "data" / "Orvane" / "logs" / "debug.log";
    return fs::exists(log) ? testing::ReadTestFile(log) : "";
  }

  void ExpectSignatureVerifies(const fs::path& signature) {
    auto verdict = testing::OpensslCmsVerify(
        {.signatureFile = signature, .caPem = chainPem_ + tsa_.ChainPem()});
    ASSERT_TRUE(verdict.ok) << verdict.output;
  }

  testing::Gate issuerAnswer_;  // before the server whose handler waits on it
  std::atomic<bool> holdIssuer_{false}, issuerAsked_{false};
  testing::LoopbackServer issuers_;
  orvane::testing::TempDir dir_;
  testing::VirtualDisplay display_;
  std::optional<testing::SoftHsm> hsm_;
  testing::TsaServer tsa_;
  fs::path program_;
  std::string chainPem_;
  uint16_t port_ = 0;
  std::map<std::string, std::optional<std::string>> env_;
  int starts_ = 0;
};

// No arguments: the window with the card, connect, the test signature with the PIN typed, the
// debug and settings dialogs, close (the service keeps serving), a second start that brings the
// window back, and the tray menu's Quit.
TEST_F(DesktopTest, TheWindowSignsWithTheCardAndClosingOnlyHidesIt) {
  ASSERT_TRUE(display_.StartTrayHost());
  testing::Child app;
  ASSERT_TRUE(StartProgram(app, {}));

  // The window with its card, the service running (the green dot), the card connected.
  auto connected = ShowAndConnect();
  ASSERT_TRUE(connected.has_value());
  std::optional<Shot> shot = connected->shot;
  const std::string windowId = connected->windowId;

  // The certificate row in the right half: chosen (it was at connect already).
  for (const Box& b : Primary(*shot)) {
    if (connected->CertificateRow(b)) {
      Click(b);
      break;
    }
  }

  // Sign: the PIN dialog (its entry and its two buttons), the PIN typed, Sign.
  // A wrong PIN first: the error dialog with the translated login text.
  SignWith(*shot, "000000", "dialog-pin-wrong");
  auto refused = ShotWhen("dialog-wrong-pin", [](const Shot& s) {
    return Dimmed(s) && DialogButtons(s).size() == 1 && s.Regions(kCardFill, 2000).empty();
  });
  ASSERT_TRUE(refused.has_value()) << "the error dialog of a wrong PIN";
  shot = CloseDialogs("main-window-after-wrong-pin");
  ASSERT_TRUE(shot.has_value());
  SignWith(*shot, kPin, "dialog-pin");
  const fs::path signature = dir_ / "data" / "Orvane" / "test-signature" / "sample.txt.p7s";
  shot = ShotWhen("dialog-sign-success", [&](const Shot& s) {
    return fs::exists(signature) && DialogButtons(s).size() == 1 &&
           s.Regions(kCardFill, 2000).empty();
  });
  ASSERT_TRUE(shot.has_value()) << "the success dialog";
  ExpectSignatureVerifies(signature);
  auto undimmed = [](const Shot& s) { return Undimmed(s); };
  ASSERT_TRUE(CloseDialogs("main-window-signed").has_value());

  // Ctrl+D alone opens nothing; Ctrl+Shift+D the debug dialog.
  Keys(windowId, "ctrl+d");
  std::this_thread::sleep_for(500ms);  // a dialog would show within a frame or two
  shot = Screenshot("ctrl-d");
  ASSERT_TRUE(shot.has_value());
  EXPECT_TRUE(undimmed(*shot)) << "Ctrl+D opened something";
  Keys(windowId, "ctrl+shift+d");
  shot = ShotWhen("dialog-debug",
                  [&](const Shot& s) { return Dimmed(s) && !DialogButtons(s).empty(); });
  ASSERT_TRUE(shot.has_value()) << "the debug dialog";
  shot = CloseDialogs("main-window-after-debug");  // Disable, then OK
  ASSERT_TRUE(shot.has_value());

  // Settings, then its Close button.
  Click(BottomButtons(*shot)[0]);
  shot = ShotWhen("dialog-settings",
                  [&](const Shot& s) { return Dimmed(s) && !DialogButtons(s).empty(); });
  ASSERT_TRUE(shot.has_value()) << "the settings dialog";
  shot = CloseDialogs("main-window-after-settings");
  ASSERT_TRUE(shot.has_value());
  // Refresh scans again; the card stays.
  Click(BottomButtons(*shot)[1]);
  ASSERT_TRUE(ShotWhen("main-window-refreshed", [](const Shot& s) {
                return s.Count(kCardFill) > 10000 && BottomButtons(s).size() == 3;
              }).has_value());

  // Closing hides the window; the program and its service go on.
  Keys(windowId, "alt+F4");
  ASSERT_TRUE(WaitFor([&] { return !WindowVisible(); }, 10s)) << "closing hides the window";
  EXPECT_FALSE(app.Proc().Ended());
  EXPECT_EQ(ServiceStatus(), 200);

  // A second start asks this one to show its window, and ends with 0.
  testing::Child second;
  ASSERT_TRUE(StartProgram(second, {}));
  EXPECT_EQ(second.Proc().Wait(5s), std::optional<int>(0)) << "a second start ends within 5 s";
  EXPECT_TRUE(WaitFor([&] { return WindowVisible(); }, 10s)) << "the window came back";

  // The tray menu: Quit ends the program with 0.
  auto menu = OpenTrayMenu();
  ASSERT_TRUE(menu.has_value());
  Screenshot("tray-menu");
  ASSERT_TRUE(ClickQuit(*menu));
  EXPECT_EQ(app.Proc().Wait(10s), std::optional<int>(0));

  // The PIN reached no log.
  EXPECT_EQ(DebugLog().find(kPin), std::string::npos);
  fs::path sigLog = dir_ / "data" / "Orvane" / "logs" / "signature.log";
  ASSERT_TRUE(fs::exists(sigLog));
  EXPECT_EQ(testing::ReadTestFile(sigLog).find(kPin), std::string::npos);
}

// The PIN dialog as a person tried it: Sign, the PIN typed at once as the dialog opens, İptal;
// three, then two, then six times, each series followed by a test signature with the PIN typed
// the same way and confirmed by Return, the keypad's Enter and the dialog's Sign button in
// turn. Every signature verifies, the card never saw a wrong PIN, and the program lives on
// until the tray's Quit.
TEST_F(DesktopTest, ThePINDialogsCancelSeriesThenSignsWithTheTypedPIN) {
  ASSERT_TRUE(display_.StartTrayHost());
  testing::Child app;
  ASSERT_TRUE(StartProgram(app, {}));
  auto connected = ShowAndConnect();
  ASSERT_TRUE(connected.has_value());
  std::optional<Shot> window = connected->shot;
  auto pinDialog = [](const Shot& s) {
    return s.Regions(kCardFill, 2000).size() == 1 && DialogButtons(s).size() == 2;
  };
  // Sign, and the PIN typed at once, before the dialog has been seen: the dialog as it shows.
  auto openTyping = [&](const std::string& name) {
    Click(BottomButtons(*window)[2]);
    EXPECT_TRUE(testing::Xdotool({"type", "--delay", "40", kPin}));
    return ShotWhen(name, pinDialog);
  };
  const fs::path signature = dir_ / "data" / "Orvane" / "test-signature" / "sample.txt.p7s";
  const std::vector<std::string> confirms = {"Return", "KP_Enter", "button"};
  int rounds = 0;
  for (size_t s = 0; s < confirms.size(); ++s) {
    const int series = std::vector<int>{3, 2, 6}[s];
    for (int i = 0; i < series; ++i, ++rounds) {
      SCOPED_TRACE(::testing::Message() << "series " << s << ", cancel " << i);
      auto dialog = openTyping("pin-series-" + std::to_string(rounds));
      ASSERT_TRUE(dialog.has_value()) << "the PIN dialog";
      Click(DialogButtons(*dialog)[0]);  // İptal
      window = ShotWhen("pin-series-cancelled", [](const Shot& shot) {
        return Undimmed(shot) && BottomButtons(shot).size() == 3;
      });
      ASSERT_TRUE(window.has_value()) << "the window after İptal";
    }
    SCOPED_TRACE(confirms[s]);
    fs::remove(signature);
    auto dialog = openTyping("pin-series-sign-" + std::to_string(s));
    ASSERT_TRUE(dialog.has_value()) << "the PIN dialog";
    if (confirms[s] == "button") {
      Click(DialogButtons(*dialog)[1]);
    } else {
      ASSERT_TRUE(testing::Xdotool({"key", confirms[s]}));
    }
    auto done = ShotWhen("pin-series-signed-" + std::to_string(s), [&](const Shot& shot) {
      return fs::exists(signature) && DialogButtons(shot).size() == 1 &&
             shot.Regions(kCardFill, 2000).empty();
    });
    ASSERT_TRUE(done.has_value()) << "the success dialog";
    ExpectSignatureVerifies(signature);
    window = CloseDialogs("pin-series-window-" + std::to_string(s));
    ASSERT_TRUE(window.has_value());
  }
  EXPECT_FALSE(app.Proc().Ended()) << "the program ended during the series";
  EXPECT_EQ(ServiceStatus(), 200);

  const std::string sigLog =
      testing::ReadTestFile(dir_ / "data" / "Orvane" / "logs" / "signature.log");
  EXPECT_EQ(sigLog.find("CKR_PIN_INCORRECT"), std::string::npos) << "a wrong PIN reached the card";
  size_t signed_ = 0;
  for (size_t at = 0;
       (at = sigLog.find("=== Sign Operation Completed Successfully ===", at)) != std::string::npos;
       ++at) {
    ++signed_;
  }
  EXPECT_EQ(signed_, confirms.size());
  EXPECT_EQ(sigLog.find(kPin), std::string::npos);
  EXPECT_EQ(DebugLog().find(kPin), std::string::npos);

  auto menu = OpenTrayMenu();
  ASSERT_TRUE(menu.has_value());
  ASSERT_TRUE(ClickQuit(*menu));
  EXPECT_EQ(app.Proc().Wait(10s), std::optional<int>(0));
}

// Settings, then "Ayarları Kaydet" with nothing changed: config.json keeps the hand-set level
// and timestamp server (the dialog shows no field for it) and a member a newer release wrote.
TEST_F(DesktopTest, SavingTheSettingsUnchangedKeepsWhatTheFileHolds) {
  testing::ScopedEnv configHome;
  configHome.Set("XDG_CONFIG_HOME", (dir_ / "config").string());
  auto path = config::ConfigPath();
  ASSERT_TRUE(path.has_value());
  std::string file = testing::ReadTestFile(*path);
  ASSERT_EQ(file.back(), '}');
  file.insert(file.size() - 2, ",\n  \"future_setting\": {\"kept\": [1, 2.50]}");
  testing::WriteTestFile(*path, file);

  testing::Child app;
  ASSERT_TRUE(StartProgram(app, {}));
  auto shot = ShotWhen("settings-unchanged-window", [](const Shot& s) {
    return s.Count(kCardFill) > 10000 && BottomButtons(s).size() >= 2;
  });
  ASSERT_TRUE(shot.has_value());
  // The first frames of a new window can be laid out for another size (the button row
  // lower), and a click while it settles can be lost: each try finds Settings on a fresh
  // screenshot and clicks it until the backdrop shows.
  ASSERT_TRUE(WaitFor(
      [&] {
        auto now = Screenshot("settings-unchanged-opening");
        if (!now) return false;
        if (Dimmed(*now)) return true;
        const std::vector<Box> buttons = BottomButtons(*now);
        if (buttons.size() < 2) return false;
        Click(buttons[0]);
        return WaitFor(
            [&] {
              auto s = Screenshot("settings-unchanged-opening");
              return s && Dimmed(*s);
            },
            3s, 200ms);
      },
      30s, 100ms))
      << "the settings dialog never opened";
  // The dialog's own Save button: the wide primary one above its bottom row (Kapat).
  std::optional<Box> save;
  shot = ShotWhen("settings-unchanged-dialog", [&](const Shot& s) {
    if (!Dimmed(s)) return false;
    const std::vector<Box> bottom = DialogButtons(s);
    if (bottom.size() != 1) return false;
    save.reset();
    for (const Box& b : Primary(s, 2000)) {
      if (b.Width() > 250 && b.y1 < bottom[0].y0 - 5 && (!save || b.y0 > save->y0)) save = b;
    }
    return save.has_value();
  });
  ASSERT_TRUE(shot.has_value() && save.has_value()) << "the settings dialog and its Save button";
  const std::vector<Box> before = Primary(*shot, 200);
  Click(*save);
  // The success dialog over it: its OK button is a primary button that was not there before.
  auto isNew = [&](const Box& b) {
    return std::none_of(before.begin(), before.end(), [&](const Box& o) {
      return std::abs(o.x0 - b.x0) <= 2 && std::abs(o.y0 - b.y0) <= 2;
    });
  };
  std::optional<Box> ok;
  ASSERT_TRUE(ShotWhen("settings-unchanged-saved",
                       [&](const Shot& s) {
                         ok.reset();
                         for (const Box& b : Primary(s, 200)) {
                           if (isNew(b)) ok = b;
                         }
                         return ok.has_value();
                       })
                  .has_value())
      << "the success dialog";
  Click(*ok);
  ASSERT_TRUE(ShotWhen("settings-unchanged-ok", [&](const Shot& s) {
                const std::vector<Box> now = Primary(s, 200);
                return !now.empty() && std::none_of(now.begin(), now.end(), isNew);
              }).has_value());
  ASSERT_TRUE(CloseDialogs("settings-unchanged-closed").has_value());

  const std::string after = testing::ReadTestFile(*path);
  EXPECT_NE(after.find("\"signature_level\": \"bes\""), std::string::npos) << after;
  EXPECT_NE(after.find("\"timestamp_server\": \"" + tsa_.URL() + "\""), std::string::npos) << after;
  EXPECT_NE(after.find("\"future_setting\": {\"kept\": [1, 2.50]}"), std::string::npos) << after;
  EXPECT_NE(after.find("\"language\": \"en\""), std::string::npos) << after;
  app.Stop();
}

// --tray with other arguments: the desktop application with its window hidden (no signature
// is made); the tray's Show brings the window up, Quit ends the program.
TEST_F(DesktopTest, TrayModeStartsHiddenAndTheTrayShowsTheWindow) {
  ASSERT_TRUE(display_.StartTrayHost());
  testing::WriteTestFile(dir_ / "doc.pdf", "%PDF-1.4 test\n");
  testing::Child app;
  ASSERT_TRUE(StartProgram(app, {"--tray", kPin, (dir_ / "doc.pdf").string()}));
  ASSERT_TRUE(WaitFor([&] { return ServiceStatus() == 200; }, 10s));
  auto menu = OpenTrayMenu();
  Screenshot("tray-mode");
  ASSERT_TRUE(menu.has_value());
  EXPECT_FALSE(WindowVisible());
  Screenshot("tray-menu-open");
  ASSERT_TRUE(ClickShow(*menu));
  ASSERT_TRUE(WaitFor([&] { return WindowVisible(); }, 10s));
  ASSERT_TRUE(
      ShotWhen("tray-shown", [](const Shot& s) { return s.Count(kCardFill) > 10000; }).has_value());
  menu = OpenTrayMenu();
  ASSERT_TRUE(menu.has_value());
  ASSERT_TRUE(ClickQuit(*menu));
  EXPECT_EQ(app.Proc().Wait(10s), std::optional<int>(0));
  EXPECT_FALSE(fs::exists(dir_ / "doc.pdf.p7s"));
}

// Another program on the service's port: the window opens all the same, the two error records
// are written, and the status goes starting, then stopped after ten polls, then running once
// the port is free and the monitor's next restart binds it.
TEST_F(DesktopTest, WithThePortTakenTheWindowOpensAndTheStatusFollows) {
  // A separate program (a listening socket of this process would be inherited by the one the
  // test starts): Python's file server, which answers 404 for the probe's path and logs each
  // request it answers on its standard error, a line each.
  testing::Child other;
  const fs::path requests = dir_ / "http-server.log";
  ASSERT_TRUE(other.Start({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                           "--directory", dir_.path().string(), std::to_string(port_)},
                          false, -1, {}, requests));
  ASSERT_TRUE(WaitFor([&] { return ServiceStatus() == 404; }, 10s)) << "python3 -m http.server";
  auto probes = [&] {
    const std::string log = fs::exists(requests) ? testing::ReadTestFile(requests) : "";
    int n = 0;
    for (size_t at = 0; (at = log.find("\"GET /ravix/signer/IAmAlive ", at)) != std::string::npos;
         ++at) {
      ++n;
    }
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return probes() >= 1; }, 5s));
  const int before = probes();  // the test's own
  // The ten polls end about 2.5 s after the first probe; the next probe comes 8 s after it.
  env_["ORVANE_TEST_MONITOR_INTERVAL_MS"] = "8000";
  env_["ORVANE_TEST_POLL_INTERVAL_MS"] = "250";

  testing::Child app;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(StartProgram(app, {}));
  ASSERT_TRUE(WaitFor([&] { return WindowVisible(); }, 10s))
      << "the window opens within 10 s with the port taken";
  ::testing::Test::RecordProperty(
      "window_after_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - started)
                                            .count()));
  ASSERT_TRUE(WaitFor(
      [&] {
        std::string log = DebugLog();
        return log.find("msg=\"REST API failed to bind\"") != std::string::npos &&
               log.find("msg=\"REST API server error\"") != std::string::npos;
      },
      10s))
      << DebugLog();

  ASSERT_TRUE(ShotWhen("status-starting", [](const Shot& s) {
                return s.Count(kStarting) > 20;
              }).has_value());
  ASSERT_TRUE(
      ShotWhen("status-stopped", [](const Shot& s) { return s.Count(kStopped) > 20; }).has_value());
  // Between "starting" and "stopped": the failed probe and exactly ten polls.
  WaitFor([&] { return probes() - before >= 11; }, 2s);
  EXPECT_EQ(probes() - before, 11);
  other.Stop();
  ASSERT_TRUE(ShotWhen("status-running-again", [](const Shot& s) { return s.Count(kRunning) > 20; })
                  .has_value())
      << DebugLog();
  EXPECT_EQ(ServiceStatus(), 200);
  app.Stop();
}

// A web signature on the same card (SignDocumentByTC through the service) holds the card while
// its issuer download waits on a loopback server; the user confirms the test signature's PIN
// meanwhile. The window keeps answering: its next frame is drawn (the PIN dialog gone, no
// backdrop), the tray menu opens, and Quit ends the program within 10 s with the card still
// held.
TEST_F(DesktopTest, TheWindowAnswersWhileAWebSignatureHoldsTheCard) {
  ASSERT_TRUE(display_.StartTrayHost());
  testing::LoopbackServer web;
  web.Put("/doc.txt", ToBytes("web document"), "text/plain");
  web.SetHandler("/up",
                 [](const httpserver::Request&) { return httpserver::Response::Text(200, "ok"); });
  testing::Child app;
  ASSERT_TRUE(StartProgram(app, {}));
  auto connected = ShowAndConnect();
  ASSERT_TRUE(connected.has_value());

  holdIssuer_ = true;
  std::jthread webSignature([&] {
    httpclient::ClientOptions o;
    o.timeout = 60s;
    (void)httpclient::Client(o).Get("http://127.0.0.1:" + std::to_string(port_) +
                                    "/ravix/signer/SignDocumentByTC?tc=" + pki::NationalId(31) +
                                    "&pin=" + base::QueryEscape(kPin) +
                                    "&documentPath=" + base::QueryEscape(web.URL("/doc.txt")) +
                                    "&Posturl=" + base::QueryEscape(web.URL("/up")) +
                                    "&xlong=false");
  });
  ASSERT_TRUE(WaitFor([&] { return issuerAsked_.load(); }, 30s))
      << "the web signature holds the card";

  SignWith(connected->shot, kPin, "dialog-pin-card-held");
  // The next frame: the PIN dialog gone and no other in its place, Sign disabled while it
  // waits (only Settings and Refresh in the primary colour), the card still held.
  ASSERT_TRUE(ShotWhen(
                  "main-window-card-held",
                  [](const Shot& s) { return Undimmed(s) && BottomButtons(s).size() == 2; }, 10s)
                  .has_value())
      << "the window draws while the test signature waits for the card";

  auto menu = OpenTrayMenu();
  ASSERT_TRUE(menu.has_value()) << "the tray menu opens while the card is held";
  ASSERT_TRUE(ClickQuit(*menu));
  EXPECT_EQ(app.Proc().Wait(10s), std::optional<int>(0)) << "Quit ends the program within 10 s";
  EXPECT_FALSE(fs::exists(dir_ / "data" / "Orvane" / "test-signature" / "sample.txt.p7s"));
  issuerAnswer_.Open();
}

// Quit while a web page's request is under way (its document still downloading): the
// service stops taking connections, and the request under way still gets its answer.
TEST_F(DesktopTest, ARequestUnderWayAtQuitIsAnswered) {
  ASSERT_TRUE(display_.StartTrayHost());
  testing::Gate download;
  std::atomic<bool> downloading{false};
  testing::LoopbackServer web;
  web.SetHandler("/doc.txt", [&](const httpserver::Request&) {
    downloading = true;
    download.Wait();
    return httpserver::Response::NotFound();
  });
  struct OpenAtEnd {
    testing::Gate& gate;
    ~OpenAtEnd() { gate.Open(); }
  } openAtEnd{download};
  testing::Child app;
  ASSERT_TRUE(StartProgram(app, {}));
  ASSERT_TRUE(WaitFor([&] { return ServiceStatus() == 200; }, 30s));

  std::optional<Result<httpclient::Response>> answer;
  std::jthread webSignature([&] {
    httpclient::ClientOptions o;
    o.timeout = 60s;
    answer =
        httpclient::Client(o).Get("http://127.0.0.1:" + std::to_string(port_) +
                                  "/ravix/signer/SignDocumentByTC?tc=" + pki::NationalId(31) +
                                  "&pin=" + base::QueryEscape(kPin) +
                                  "&documentPath=" + base::QueryEscape(web.URL("/doc.txt")) +
                                  "&Posturl=" + base::QueryEscape(web.URL("/up")) + "&xlong=false");
  });
  ASSERT_TRUE(WaitFor([&] { return downloading.load(); }, 30s));

  auto menu = OpenTrayMenu();
  ASSERT_TRUE(menu.has_value());
  ASSERT_TRUE(ClickQuit(*menu));
  // The service takes no more connections: the program is ending.
  ASSERT_TRUE(WaitFor([&] { return ServiceStatus() == 0; }, 10s, 5ms));
  download.Open();
  webSignature.join();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->has_value())
      << "the request under way was cut: " << answer->error().Message();
  EXPECT_EQ(app.Proc().Wait(10s), std::optional<int>(0)) << "Quit ends the program within 10 s";
}

// Requests of web pages that sign nothing, past their allowance in signature.log (a small
// bound of the test build's), are only counted; the count goes out before the next lines, or
// within the hour. Quit writes what is still counted: the file accounts for every request,
// with its lines or in a count.
TEST_F(DesktopTest, QuitWritesTheCountOfTheRequestsNotRecorded) {
  ASSERT_TRUE(display_.StartTrayHost());
  env_["ORVANE_TEST_SIGNATURE_LOG_BYTES"] = "4096";
  testing::Child app;
  ASSERT_TRUE(StartProgram(app, {"--tray"}));
  ASSERT_TRUE(WaitFor([&] { return ServiceStatus() == 200; }, 30s));
  // Each download is refused at once: nothing listens on that port.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  constexpr int kRequests = 20;
  for (int i = 0; i < kRequests; ++i) {
    httpclient::ClientOptions o;
    o.timeout = 60s;
    auto r = httpclient::Client(o).Get(
        "http://127.0.0.1:" + std::to_string(port_) + "/ravix/signer/SignDocumentXAdES?pin=1234" +
        "&documentPath=" + base::QueryEscape(nowhere + "/doc-" + std::to_string(i) + ".xml") +
        "&Posturl=" + base::QueryEscape(nowhere + "/up"));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 500) << r->body;
  }
  auto menu = OpenTrayMenu();
  ASSERT_TRUE(menu.has_value());
  ASSERT_TRUE(ClickQuit(*menu));
  EXPECT_EQ(app.Proc().Wait(10s), std::optional<int>(0));

  const std::string log =
      testing::ReadTestFile(dir_ / "data" / "Orvane" / "logs" / "signature.log");
  int recorded = 0, counted = 0;
  for (int i = 0; i < kRequests; ++i) {
    if (log.find("/doc-" + std::to_string(i) + ".xml") != std::string::npos) ++recorded;
  }
  const std::string note = "NOT RECORDED: ";
  for (size_t at = log.find(note); at != std::string::npos; at = log.find(note, at + 1)) {
    counted += std::atoi(log.c_str() + at + note.size());
  }
  EXPECT_GT(counted, 1) << log;  // the allowance was spent
  EXPECT_EQ(recorded + counted, kRequests) << log;
}

// Quit while a web page's signing waits for its timestamp server, one that would answer after
// 25 s: the signing is told to stop, and its reply, the cancelled text, reaches the page before
// the program ends; nothing is uploaded.
TEST_F(DesktopTest, ASigningHeldByItsTimestampServerAtQuitIsAnswered) {
  ASSERT_TRUE(display_.StartTrayHost());
  constexpr const char* kSettingsKey = "display-test-k16";
  env_["ORVANE_TEST_SETTINGS_KEY"] = kSettingsKey;
  testing::LoopbackServer web;
  web.Put("/doc.txt", ToBytes("web document"), "text/plain");
  std::atomic<int> uploads{0};
  web.SetHandler("/up", [&](const httpserver::Request&) {
    ++uploads;
    return httpserver::Response::Text(200, "ok");
  });
  testing::Child app;
  ASSERT_TRUE(StartProgram(app, {}));
  ASSERT_TRUE(WaitFor([&] { return ServiceStatus() == 200; }, 30s));
  const std::string service = "http://127.0.0.1:" + std::to_string(port_);
  auto push = testing::TimestampPushParameter(tsa_.URL(), "", "", kSettingsKey);
  ASSERT_TRUE(push) << push.error().Message();
  httpclient::ClientOptions o;
  o.timeout = 60s;
  auto pushed = httpclient::Client(o).Get(
      service + "/ravix/signer/InitiliazeCert?timestamp=" + base::QueryEscape(*push));
  ASSERT_TRUE(pushed) << pushed.error().Message();
  ASSERT_EQ(pushed->body, "true");

  tsa_.SetDelay(25s);
  std::optional<Result<httpclient::Response>> answer;
  std::jthread webSignature([&] {
    // SignDocumentByTC without xlong signs at xlong: timestamped.
    answer = httpclient::Client(o).Get(service + "/ravix/signer/SignDocumentByTC?tc=" +
                                       pki::NationalId(31) + "&pin=" + base::QueryEscape(kPin) +
                                       "&documentPath=" + base::QueryEscape(web.URL("/doc.txt")) +
                                       "&Posturl=" + base::QueryEscape(web.URL("/up")));
  });
  ASSERT_TRUE(WaitFor([&] { return tsa_.RequestCount() > 0; }, 60s))
      << "the signing asks its timestamp server";

  auto menu = OpenTrayMenu();
  ASSERT_TRUE(menu.has_value());
  ASSERT_TRUE(ClickQuit(*menu));
  webSignature.join();
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->has_value()) << "no reply: " << answer->error().Message();
  EXPECT_EQ((*answer)->status, 503);
  EXPECT_EQ((*answer)->body, "The request was cancelled: the program is closing");
  EXPECT_EQ(app.Proc().Wait(10s), std::optional<int>(0)) << "Quit ends the program within 10 s";
  EXPECT_EQ(uploads.load(), 0);
}

}  // namespace
}  // namespace orvane::gui
