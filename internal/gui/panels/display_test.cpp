// The panels and dialogs as a person sees them: gui_showcase on a real X server (an Xvfb of
// our own, with openbox as its window manager), a SoftHSM2 token as the card, screenshots
// kept as test artifacts, the PIN typed and the buttons clicked with xdotool.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "testing/display.h"
#include "testing/pki.h"
#include "testing/process.h"
#include "testing/softhsm.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace orvane::gui::panels {
namespace {

namespace fs = std::filesystem;
namespace pki = orvane::testing::pki;
using namespace std::chrono;
using orvane::testing::RunProgram;

constexpr const char* kPin = "4711";

using orvane::testing::Box;
using orvane::testing::Child;
using orvane::testing::Rgb;
using orvane::testing::Shot;

// The theme's opaque colours as they reach the screen.
constexpr Rgb kBackground{43, 45, 66};
constexpr Rgb kCardFill{58, 61, 92};  // also the entries' inputBackground
constexpr Rgb kPrimary{74, 144, 226};

fs::path ArtifactsDir() {
  if (const char* dir = std::getenv("ORVANE_ARTIFACTS_DIR"); dir && *dir) {
    return fs::path(dir) / "gui";
  }
  return ORVANE_GUI_ARTIFACTS_DIR;
}

class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::OnPath("xwd") || !testing::OnPath("convert") || !testing::OnPath("xdotool")) {
      GTEST_SKIP() << "xwd, convert (imagemagick) or xdotool is not installed";
    }
    if (!display_.Start()) GTEST_SKIP() << "no X server: install xvfb or set DISPLAY";
    display_.StartWindowManager();
    env_.Set("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.Set("XDG_DATA_HOME", (dir_ / "data").string());
    env_.Set("HOME", dir_.path().string());
    fs::create_directories(Drivers());
    fs::create_directories(ArtifactsDir());
  }

  fs::path Drivers() const { return dir_ / "drivers"; }

  // Two SoftHSM2 cards: "Kart A" with a valid certificate (the default) and an expired one,
  // "Kart B" with one valid certificate.
  void MakeCards() {
    if (!orvane::testing::SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    hsm_.emplace();
    auto ca = pki::MakeRootCA("Orvane Test Kök CA");
    auto now = system_clock::now();
    auto valid = pki::SignerProfile("Ayşe Yılmaz", pki::NationalId(11));
    valid.serial = 1001;
    auto expired = pki::SignerProfile("Çağrı Öztürk", pki::NationalId(12));
    expired.serial = 1002;
    expired.notBefore = now - hours(24 * 400);
    expired.notAfter = now - hours(24);
    auto other = pki::SignerProfile("Mehmet Öz", pki::NationalId(13));
    other.serial = 1003;
    ASSERT_TRUE(hsm_->CreateToken("Kart A", kPin).has_value());
    const uint8_t id1[] = {1}, id2[] = {2};
    ASSERT_TRUE(hsm_->ImportIdentity("Kart A", kPin, pki::Issue(ca, valid, pki::KeyKind::kP256),
                                     id1, "valid")
                    .has_value());
    ASSERT_TRUE(hsm_->ImportIdentity("Kart A", kPin, pki::Issue(ca, expired, pki::KeyKind::kP256),
                                     id2, "expired")
                    .has_value());
    ASSERT_TRUE(hsm_->CreateTokenWith("Kart B", kPin, pki::Issue(ca, other, pki::KeyKind::kP256))
                    .has_value());
    hsm_->LinkModule(Drivers(), "libsofthsm2.so");

    config::AppConfig cfg = config::DefaultConfig();
    cfg.SelectedCertificate = "1001";
    cfg.Language = "en";
    ASSERT_TRUE(config::SaveConfig(cfg).has_value());
  }

  bool StartShowcase(const std::string& dialog) {
    std::vector<std::string> argv{ORVANE_GUI_SHOWCASE, "--drivers", Drivers().string(), "--lang",
                                  "en"};
    if (!dialog.empty()) argv.push_back(dialog);
    return showcase_.Start(argv, true) && showcase_.WaitForLine("ready");
  }

  // The whole screen, also kept as <name>.png among the artifacts.
  std::optional<Shot> Screenshot(const std::string& name) {
    return testing::Screenshot(ArtifactsDir() / (name + ".png"), dir_.path());
  }

  // Screenshots until ready(shot) holds (a generous limit: the first frames take a moment).
  template <class F>
  std::optional<Shot> ShotWhen(const std::string& name, F ready) {
    return testing::ShotWhen(ArtifactsDir() / (name + ".png"), dir_.path(), ready);
  }

  void Click(int x, int y) { ASSERT_TRUE(testing::Click(x, y).has_value()); }

  orvane::testing::TempDir dir_;
  testing::VirtualDisplay display_;  // before env_: its DISPLAY is restored last
  orvane::testing::ScopedEnv env_;
  Child showcase_;
  std::optional<orvane::testing::SoftHsm> hsm_;
};

TEST_F(DisplayTest, PanelsShowTheCardsInTheThemesColours) {
  MakeCards();
  ASSERT_TRUE(StartShowcase(""));
  auto shot = ShotWhen("panels", [](const Shot& s) {
    return s.Count(kCardFill) > 10000 && s.Regions(kPrimary, 50).size() >= 2;
  });
  ASSERT_TRUE(shot.has_value());
  // The window's background between the panels, the panels' cards and the buttons (the
  // connect buttons and the certificates) in the theme's opaque colours.
  EXPECT_GT(shot->Count(kBackground), 1000);
  EXPECT_GT(shot->Count(kCardFill), 10000);
  EXPECT_GE(shot->Regions(kPrimary, 50).size(), 2u);
}

TEST_F(DisplayTest, EveryDialogOpensOverThePanels) {
  MakeCards();
  for (const char* dialog : {"pin", "settings", "debug", "nocards"}) {
    SCOPED_TRACE(dialog);
    ASSERT_TRUE(StartShowcase(dialog));
    // Every dialog has at least one button in the primary colour on its background.
    auto shot = ShotWhen(std::string("dialog-") + dialog, [](const Shot& s) {
      return s.Count(kBackground) > 2000 && !s.Regions(kPrimary, 50).empty();
    });
    ASSERT_TRUE(shot.has_value());
    EXPECT_FALSE(shot->Regions(kPrimary, 50).empty());
    showcase_.Stop();
  }
}

TEST_F(DisplayTest, APINTypedIntoThePINDialogIsHandedOverOnSign) {
  MakeCards();
  ASSERT_TRUE(StartShowcase("pin"));
  // The entry: the one field of the input background above the dialog's two buttons
  // (Cancel, then Sign).
  auto ready = [](const Shot& s) {
    return s.Regions(kCardFill, 2000).size() == 1 && s.Regions(kPrimary, 200).size() == 2;
  };
  auto shot = ShotWhen("pin-open", ready);
  ASSERT_TRUE(shot.has_value() && ready(*shot));
  Box entry = shot->Regions(kCardFill, 2000)[0];
  Click(entry.CenterX(), entry.CenterY());
  ASSERT_TRUE(RunProgram({"xdotool", "type", "--delay", "50", kPin}).has_value());
  auto typed = Screenshot("pin-typed");
  ASSERT_TRUE(typed.has_value());
  Box sign = typed->Regions(kPrimary, 200).back();
  Click(sign.CenterX(), sign.CenterY());
  EXPECT_TRUE(showcase_.WaitForLine("pin 4"));
  for (const std::string& line : showcase_.Lines()) {
    EXPECT_EQ(line.find(kPin), std::string::npos) << "the PIN was printed";
  }
  Screenshot("pin-signed");
}

TEST_F(DisplayTest, CancelInThePINDialogHandsNothingOver) {
  MakeCards();
  ASSERT_TRUE(StartShowcase("pin"));
  auto ready = [](const Shot& s) {
    return s.Regions(kCardFill, 2000).size() == 1 && s.Regions(kPrimary, 200).size() == 2;
  };
  auto shot = ShotWhen("pin-cancel-open", ready);
  ASSERT_TRUE(shot.has_value() && ready(*shot));
  Box entry = shot->Regions(kCardFill, 2000)[0];
  Click(entry.CenterX(), entry.CenterY());
  ASSERT_TRUE(RunProgram({"xdotool", "type", "--delay", "50", kPin}).has_value());
  Box cancel = shot->Regions(kPrimary, 200).front();
  Click(cancel.CenterX(), cancel.CenterY());
  // The dialog goes and the panels show again, undimmed.
  auto closed = ShotWhen("pin-cancelled", [](const Shot& s) { return s.Count(kCardFill) > 10000; });
  ASSERT_TRUE(closed.has_value());
  EXPECT_GT(closed->Count(kCardFill), 10000);
  showcase_.Stop();
  showcase_.WaitForLine("", milliseconds(0));
  for (const std::string& line : showcase_.Lines()) EXPECT_FALSE(line.starts_with("pin ")) << line;
}

}  // namespace
}  // namespace orvane::gui::panels
