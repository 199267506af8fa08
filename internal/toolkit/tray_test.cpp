// The system-tray icon against a real tray host (trayer) on a real X server (Xvfb): docking,
// docking again after the host restarts, the menu as a user clicks it, and a screenshot.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/toolkit/theme.h"
#include "internal/toolkit/tray.h"
#include "testing/display.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace orvane::toolkit {
namespace {

using namespace std::chrono_literals;
using orvane::testing::TempDir;
using orvane::testing::WaitFor;
using orvane::testing::Xdotool;

// The tray host and the icon answer within a few seconds on a loaded machine too.
constexpr auto kLimit = 15s;  // polled: a loaded machine may need long, an idle one does not wait

// A tray host of its own, ended when the object goes.
class Trayer {
 public:
  Trayer() {
    const std::vector<std::string>& argv = testing::TrayHostCommand();
    proc_ = testing::Process({.binary = argv[0], .args = {argv.begin() + 1, argv.end()}});
  }
  ~Trayer() { Stop(); }
  // Reaps a host that has ended: until it is reaped its status is not known, and a host that
  // died early would count as running for ever (and never be started again).
  bool Running() { return !proc_.Ended(); }
  void Stop() {
    if (Running()) proc_.Terminate();
  }

 private:
  testing::Process proc_;
};

// The tray host's selection, as a peer sees it: does anyone own _NET_SYSTEM_TRAY_S0?
bool TrayHostRunning() { return testing::FindWindowByClass("trayer", false).has_value(); }

// Starts the tray host and waits until it holds the tray. A host that ended before it got
// there (trayer does, now and then, on a loaded machine) is started again: what the tests look
// at is the icon, not the host's own start.
bool StartTrayHost(std::optional<Trayer>& trayer) {
  return WaitFor(
      [&] {
        if (!trayer || !trayer->Running()) trayer.emplace();
        return TrayHostRunning();
      },
      kLimit);
}

// Actions handed over by the icon, run by the test as the UI thread would.
class Posted {
 public:
  TrayIcon::Poster Poster() {
    return [this](std::function<void()> fn) {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    };
  }
  size_t RunAll() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lock(mutex_);
      fns.swap(queue_);
    }
    for (auto& fn : fns) fn();
    return fns.size();
  }
  size_t Count() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> queue_;
};

Image SolidIcon(int size, uint8_t r, uint8_t g, uint8_t b) {
  Image image;
  image.width = image.height = size;
  image.rgba.resize(size_t(size) * size * 4);
  for (size_t i = 0; i < image.rgba.size(); i += 4) {
    image.rgba[i] = r;
    image.rgba[i + 1] = g;
    image.rgba[i + 2] = b;
    image.rgba[i + 3] = 255;
  }
  return image;
}

std::optional<std::string> FindWindow(const std::string& className, bool visibleOnly) {
  return testing::FindWindowByClass(className, visibleOnly);
}

// The id of the visible window of the class once it shows (nullopt after limit).
std::optional<std::string> WaitForWindow(const std::string& className,
                                         std::chrono::milliseconds limit) {
  std::optional<std::string> found;
  WaitFor([&] { return (found = FindWindow(className, true)).has_value(); }, limit);
  return found;
}

using testing::Geometry;
using testing::WindowGeometry;

std::string Hex(uint8_t r, uint8_t g, uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", r, g, b);
  return buf;
}
std::string Hex(Color c) { return Hex(c.r, c.g, c.b); }

// The colour of one screen pixel, "#RRGGBB" (empty without a screenshot or off the screen).
std::string PixelAt(const std::optional<testing::Shot>& shot, int x, int y) {
  if (!shot || x < 0 || y < 0 || x >= shot->width || y >= shot->height) return "";
  testing::Rgb c = shot->At(x, y);
  return Hex(c.r, c.g, c.b);
}

std::filesystem::path ArtifactsDir() {
  if (auto env = base::Getenv("ORVANE_ARTIFACTS_DIR"); env && !env->empty()) return *env;
#ifdef ORVANE_ARTIFACTS_DIR
  return ORVANE_ARTIFACTS_DIR;
#else
  return std::filesystem::temp_directory_path() / "orvane-artifacts";
#endif
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveDisplay()) GTEST_SKIP() << "no X display (run under xvfb-run)";
    for (const char* program : {"trayer", "xdotool", "xwininfo"}) {
      if (!testing::OnPath(program)) GTEST_SKIP() << program << " is not installed";
    }
    // Tests in other processes on the same display (ctest -j) take turns with the tray host:
    // only one may own the tray selection at a time.
    auto display = *base::Getenv("DISPLAY");
    std::erase_if(display, [](char c) { return c == '/' || c == ':'; });
    auto lockPath = std::filesystem::temp_directory_path() / ("orvane-tray-" + display + ".lock");
    lock_.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(lock_.valid()) << lockPath;
    ASSERT_EQ(::flock(lock_.get(), LOCK_EX), 0);
    ASSERT_TRUE(WaitFor([] { return !TrayHostRunning(); }, 10s))
        << "a tray host is already running on this display";
  }

  std::unique_ptr<TrayIcon> StartIcon() {
    auto icon = TrayIcon::Start(posted_.Poster());
    EXPECT_TRUE(icon.has_value()) << (icon ? "" : icon.error().Message());
    return icon ? std::move(*icon) : nullptr;
  }

  base::UniqueFd lock_;  // released last, after the test's icon and tray host are gone
  Posted posted_;
};

TEST_F(TrayTest, WithoutTrayHostStartsUndocked) {
  auto icon = StartIcon();
  ASSERT_TRUE(icon);
  icon->SetIcon(SolidIcon(32, 200, 30, 30));
  icon->SetMenu(Menu{"Orvane", {{"Göster", [] {}}}});
  // Nothing to dock into: it neither docks nor shows a window of its own.
  EXPECT_FALSE(WaitFor([&] { return icon->Docked(); }, 300ms));
  EXPECT_FALSE(FindWindow("orvane-tray-icon", true).has_value());
}

TEST_F(TrayTest, DocksWhenTrayHostStartsLater) {
  auto icon = StartIcon();
  ASSERT_TRUE(icon);
  EXPECT_FALSE(icon->Docked());
  std::optional<Trayer> trayer;
  ASSERT_TRUE(StartTrayHost(trayer));
  EXPECT_TRUE(WaitFor([&] { return icon->Docked(); }, kLimit));
  EXPECT_TRUE(WaitFor([] { return FindWindow("orvane-tray-icon", true).has_value(); }, kLimit));
}

TEST_F(TrayTest, DocksIntoAlreadyRunningHostAndAgainAfterRestart) {
  std::optional<Trayer> trayer;
  ASSERT_TRUE(StartTrayHost(trayer));
  auto icon = StartIcon();
  ASSERT_TRUE(icon);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(WaitFor([&] { return icon->Docked(); }, kLimit));
    trayer.reset();
    EXPECT_TRUE(WaitFor([&] { return !icon->Docked(); }, kLimit));
    // Undocked, it does not linger on the root window.
    EXPECT_TRUE(WaitFor([] { return !FindWindow("orvane-tray-icon", true).has_value(); }, kLimit));
    ASSERT_TRUE(StartTrayHost(trayer));
  }
  EXPECT_TRUE(WaitFor([&] { return icon->Docked(); }, kLimit));
}

// What a user does with the open menu, and what it leads to.
struct MenuCase {
  const char* name;
  std::function<std::vector<std::string>(const Geometry& menu)> act;  // xdotool's arguments
  int shown = 0, quit = 0;                                            // actions run afterwards
};

TEST_F(TrayTest, ClickOpensMenuAndItemsPostTheirActions) {
  std::optional<Trayer> trayer;
  ASSERT_TRUE(StartTrayHost(trayer));
  auto icon = StartIcon();
  ASSERT_TRUE(icon);
  int shown = 0, quit = 0;
  icon->SetIcon(SolidIcon(48, 220, 40, 40));
  icon->SetMenu(Menu{"Orvane",
                     {{"Göster", [&] { ++shown; }},
                      {"", nullptr, true},
                      {"Çıkış", [&] { ++quit; }, false, true}}});
  ASSERT_TRUE(WaitFor([&] { return icon->Docked(); }, kLimit));
  auto iconIdFound = WaitForWindow("orvane-tray-icon", kLimit);
  ASSERT_TRUE(iconIdFound);
  const std::string iconId = *iconIdFound;

  auto center = [](const Geometry& m, int y) -> std::vector<std::string> {
    return {"mousemove", std::to_string(m.x + m.width / 2), std::to_string(m.y + y), "click", "1"};
  };
  const std::vector<MenuCase> cases = {
      {"first item", [&](const Geometry& m) { return center(m, 6); }, 1, 0},
      {"last item", [&](const Geometry& m) { return center(m, m.height - 6); }, 0, 1},
      {"outside the menu",
       [](const Geometry& m) -> std::vector<std::string> {
         return {"mousemove", std::to_string(m.x + m.width + 40),
                 std::to_string(m.y + m.height + 40), "click", "1"};
       },
       0, 0},
      {"escape",
       [](const Geometry&) -> std::vector<std::string> {
         return {"key", "Escape"};
       },
       0, 0},
      {"keyboard",
       [](const Geometry&) -> std::vector<std::string> {
         return {"key", "Down", "Return"};
       },
       1, 0},
  };
  for (const MenuCase& c : cases) {
    SCOPED_TRACE(c.name);
    shown = quit = 0;
    ASSERT_TRUE(Xdotool({"mousemove", "--window", iconId, "4", "4", "click", "1"}));
    auto menuIdFound = WaitForWindow("orvane-tray-menu", kLimit);
    ASSERT_TRUE(menuIdFound);
    const std::string menuId = *menuIdFound;
    auto menu = WindowGeometry(menuId);
    ASSERT_TRUE(menu);
    ASSERT_TRUE(Xdotool(c.act(*menu)));
    EXPECT_TRUE(WaitFor([] { return !FindWindow("orvane-tray-menu", true).has_value(); }, kLimit));
    if (c.shown + c.quit > 0) {
      EXPECT_TRUE(WaitFor([&] { return posted_.Count() > 0; }, kLimit));
    }
    posted_.RunAll();
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(quit, c.quit);
  }
}

// The icon as the user sees it in the tray: scaled into its window, replaced when set again,
// its transparent parts showing the tray's own background.
TEST_F(TrayTest, IconDrawsScaledOverTrayBackground) {
  if (!testing::OnPath("xwd") || !testing::OnPath("convert"))
    GTEST_SKIP() << "xwd or convert missing";
  std::optional<Trayer> trayer;
  ASSERT_TRUE(StartTrayHost(trayer));
  auto icon = StartIcon();
  ASSERT_TRUE(icon);
  ASSERT_TRUE(WaitFor([&] { return icon->Docked(); }, kLimit));
  auto iconIdFound = WaitForWindow("orvane-tray-icon", kLimit);
  ASSERT_TRUE(iconIdFound);
  const std::string iconId = *iconIdFound;
  TempDir dir;
  std::optional<testing::Shot> shot;
  auto shoot = [&] {
    return (shot = testing::Screenshot(dir / "icon.png", dir.path())).has_value();
  };

  // Left half transparent, right half opaque.
  auto halfIcon = [](int size, uint8_t r, uint8_t g, uint8_t b) {
    Image image = SolidIcon(size, r, g, b);
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size / 2; ++x) image.rgba[(size_t(y) * size + x) * 4 + 3] = 0;
    return image;
  };
  struct IconCase {
    const char* name;
    Image image;
    std::string right;  // the colour of the icon's right half on screen
    bool leftShowsTray;
  };
  const std::vector<IconCase> cases = {
      {"opaque, larger than the window", SolidIcon(128, 20, 200, 40), "#14C828", false},
      {"opaque, smaller than the window", SolidIcon(8, 30, 60, 220), "#1E3CDC", false},
      {"left half transparent", halfIcon(64, 250, 200, 0), "#FAC800", true},
  };
  // The tray's background, as it shows before any icon is set.
  ASSERT_TRUE(shoot());
  auto g = WindowGeometry(iconId);
  ASSERT_TRUE(g);
  std::string trayBackground = PixelAt(shot, g->x + g->width / 4, g->y + g->height / 2);
  ASSERT_FALSE(trayBackground.empty());
  for (const IconCase& c : cases) {
    SCOPED_TRACE(c.name);
    icon->SetIcon(c.image);
    auto left = [&] { return PixelAt(shot, g->x + g->width / 4, g->y + g->height / 2); };
    auto right = [&] { return PixelAt(shot, g->x + g->width * 3 / 4, g->y + g->height / 2); };
    EXPECT_TRUE(WaitFor([&] { return shoot() && right() == c.right; }, kLimit)) << right();
    EXPECT_EQ(left(), c.leftShowsTray ? trayBackground : c.right);
  }
}

TEST_F(TrayTest, ScreenshotOfDockedIconWithMenuOpen) {
  if (!testing::OnPath("xwd") || !testing::OnPath("convert"))
    GTEST_SKIP() << "xwd or convert missing";
  std::optional<Trayer> trayer;
  ASSERT_TRUE(StartTrayHost(trayer));
  auto icon = StartIcon();
  ASSERT_TRUE(icon);
  icon->SetIcon(SolidIcon(64, 230, 50, 40));
  icon->SetMenu(Menu{"Orvane", {{"Göster", [] {}}, {"", nullptr, true}, {"Çıkış", [] {}}}});
  ASSERT_TRUE(WaitFor([&] { return icon->Docked(); }, kLimit));
  auto iconIdFound = WaitForWindow("orvane-tray-icon", kLimit);
  ASSERT_TRUE(iconIdFound);
  const std::string iconId = *iconIdFound;
  auto iconGeometry = WindowGeometry(iconId);
  ASSERT_TRUE(iconGeometry);
  ASSERT_TRUE(Xdotool({"mousemove", "--window", iconId, "2", "2", "click", "1"}));
  auto menuIdFound = WaitForWindow("orvane-tray-menu", kLimit);
  ASSERT_TRUE(menuIdFound);
  auto menu = WindowGeometry(*menuIdFound);
  ASSERT_TRUE(menu);
  // Hover the last item so the shot shows the highlight too.
  ASSERT_TRUE(Xdotool({"mousemove", std::to_string(menu->x + menu->width / 2),
                       std::to_string(menu->y + menu->height - 6)}));

  auto dir = ArtifactsDir();
  ASSERT_TRUE(base::MakeDirs(dir, 0755));
  auto png = dir / "tray_menu.png";
  std::filesystem::remove(png);
  TempDir work;
  std::optional<testing::Shot> shot;
  // Poll until the hover highlight is drawn (the X server handles the motion asynchronously).
  const Theme& theme = CurrentTheme();
  auto hover = theme.Color("hover", CurrentVariant());
  if (hover.a == 0) hover = theme.Color("selection", CurrentVariant());
  bool hovered = WaitFor(
      [&] {
        if (!(shot = testing::Screenshot(png, work.path()))) return false;
        return !PixelAt(shot, menu->x + 2, menu->y + menu->height - 3).empty() &&
               PixelAt(shot, menu->x + 2, menu->y + menu->height - 3) !=
                   PixelAt(shot, menu->x + 2, menu->y + 4);
      },
      kLimit);
  EXPECT_TRUE(hovered);
  ASSERT_TRUE(std::filesystem::exists(png));

  // The icon, scaled into its window, in its own colour.
  EXPECT_EQ(PixelAt(shot, iconGeometry->x + iconGeometry->width / 2,
                    iconGeometry->y + iconGeometry->height / 2),
            "#E63228");
  // The menu on the theme's menu background (premultiplied colours composed over black).
  auto background = theme.Color("menuBackground", CurrentVariant());
  EXPECT_EQ(PixelAt(shot, menu->x + 2, menu->y + 4), Hex(background));
  // Each item's label is drawn: its row holds the antialiased shades of the text, not just
  // the background (the separator between them stays one line).
  for (int y : {4, menu->height - 16}) {
    auto colours =
        testing::ProgramStdout({"convert", png.string(), "-crop",
                                std::to_string(menu->width - 8) + "x12+" +
                                    std::to_string(menu->x + 4) + "+" + std::to_string(menu->y + y),
                                "-format", "%k", "info:"});
    ASSERT_TRUE(colours) << colours.error().Message();
    EXPECT_GT(std::atoi(colours->c_str()), 3) << "row at " << y;
  }
  (void)Xdotool({"key", "Escape"});
}

}  // namespace
}  // namespace orvane::toolkit
