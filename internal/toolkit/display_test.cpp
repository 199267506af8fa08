// The display as a user sees it: toolkit_demo on an X server (Xvfb, with openbox managing the
// windows), screenshots kept as artifacts, pixels of the theme's colours, typing and clicking
// with xdotool, and what the program reports on stdout. Skipped without a display; ctest runs
// this binary under testing/xvfb_run.sh, which gives it one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/toolkit/app.h"
#include "testing/display.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace orvane::toolkit {
namespace {

using namespace std::chrono_literals;
using orvane::testing::Child;
using orvane::testing::HaveDisplay;
using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;
using orvane::testing::WaitFor;
using orvane::testing::Xdotool;

constexpr Color kBackground{43, 45, 66, 255};
constexpr Color kPrimary{74, 144, 226, 255};
constexpr Color kSuccess{92, 230, 158, 255};
constexpr Color kInputBackground{58, 61, 92, 255};
constexpr Color kWarning{245, 184, 92, 255};  // the demo's badge, a widget with its own renderer
// Translucent colours of the demo's theme over its background, composited as premultiplied
// colours are: c + background × (1 − α).
constexpr Color kDisabledOverBackground{79, 83, 125, 255};  // (58, 61, 92, 128)
constexpr Color kBackdropOverBackground{28, 31, 50, 255};   // (26, 28, 46, 240)

// The demo and the window manager answer within seconds, on a loaded machine too.
constexpr auto kLimit = 20s;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  int CenterX() const { return x + width / 2; }
  int CenterY() const { return y + height / 2; }
};

// The whole screen as RGB pixels.
struct Screenshot {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  Color At(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return {};
    size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2], 255};
  }
};

bool Near(Color a, Color b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

std::string Describe(Color c) {
  return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
}

std::filesystem::path ArtifactsDir() {
  std::filesystem::path dir = ORVANE_ARTIFACTS_DIR;
  std::filesystem::create_directories(dir);
  return dir;
}

// Takes a screenshot of the root window, keeps it as artifacts/<name>.png.
std::optional<Screenshot> TakeScreenshot(const std::string& name) {
  TempDir tmp;
  auto shot = testing::Screenshot(ArtifactsDir() / (name + ".png"), tmp.path());
  if (!shot) return std::nullopt;
  return Screenshot{shot->width, shot->height, std::move(shot->rgb)};
}

// Takes screenshots until check holds (the program draws in its own time); the last one is
// kept as the artifact.
std::optional<Screenshot> ScreenshotWhen(const std::string& name,
                                         const std::function<bool(const Screenshot&)>& check) {
  std::optional<Screenshot> shot;
  WaitFor(
      [&] {
        shot = TakeScreenshot(name);
        return shot && check(*shot);
      },
      kLimit);
  return shot;
}

// Horizontal runs of exactly colour c along row y inside [x0, x1), merging gaps below
// minGap (glyphs drawn over a button).
std::vector<Rect> RunsOf(const Screenshot& shot, Color c, int y, int x0, int x1, int minGap) {
  std::vector<Rect> runs;
  for (int x = x0; x < x1; ++x) {
    if (!Near(shot.At(x, y), c, 0)) continue;
    if (!runs.empty() && x - (runs.back().x + runs.back().width) < minGap) {
      runs.back().width = x - runs.back().x + 1;
    } else {
      runs.push_back({x, y, 1, 1});
    }
  }
  return runs;
}

// The bounding box of the pixels of colour c inside area.
std::optional<Rect> BoxOf(const Screenshot& shot, Color c, Rect area) {
  int minX = INT32_MAX, minY = INT32_MAX, maxX = -1, maxY = -1;
  for (int y = area.y; y < area.y + area.height; ++y) {
    for (int x = area.x; x < area.x + area.width; ++x) {
      if (!Near(shot.At(x, y), c, 0)) continue;
      minX = std::min(minX, x), maxX = std::max(maxX, x);
      minY = std::min(minY, y), maxY = std::max(maxY, y);
    }
  }
  if (maxX < 0) return std::nullopt;
  return Rect{minX, minY, maxX - minX + 1, maxY - minY + 1};
}

// Where a window's client area lies on screen (xwininfo's absolute position and size).
Rect ClientArea(unsigned long window) {
  auto g = testing::WindowGeometry(std::to_string(window));
  return g ? Rect{g->x, g->y, g->width, g->height} : Rect{};
}

// The demo running under a window manager, with its window found on screen and the layout
// it reported.
class DemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveDisplay()) GTEST_SKIP() << "no X display (ctest runs these under xvfb-run)";
    // A window manager as on a desktop: it maps, decorates and focuses the demo's window. One
    // that ends before it has taken the screen is started again; what it said is kept.
    const std::filesystem::path wmLog = wmDir_ / "openbox.log";
    std::string lastAnswer, wmSaid;
    int wmStarts = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
          if (!wm_ || wm_->Proc().Ended()) {
            if (wm_) wmSaid += base::ReadFile(wmLog).value_or("") + "(ended)\n";
            wm_ = std::make_unique<Child>();
            wm_->Start({"openbox", "--sm-disable"}, false, -1, {}, wmLog);
            ++wmStarts;
          }
          auto out = testing::RunForOutput({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
          lastAnswer = out.started ? out.output : "(xprop failed)";
          return out.status == 0 && out.output.find("window id") != std::string::npos;
        },
        kLimit))
        << "openbox did not start (" << wmStarts << " starts): " << lastAnswer << "\n"
        << wmSaid << base::ReadFile(wmLog).value_or("");
    demo_ = std::make_unique<Child>();
    ASSERT_TRUE(demo_->Start({ORVANE_TOOLKIT_DEMO}, true, -1, {}, "/dev/null"));
    ASSERT_TRUE(demo_->WaitForCount("ready")) << demo_->Output();
    for (const auto& line : demo_->Lines()) {
      std::istringstream in(line);
      std::string word, name;
      Rect r;
      if (in >> word >> name >> r.x >> r.y >> r.width >> r.height && word == "layout") {
        layout_[name] = r;
      }
    }
    auto id = testing::ProgramStdout({"timeout", "20", "xdotool", "search", "--sync",
                                      "--onlyvisible", "--name", "^Toolkit Demo$"});
    ASSERT_TRUE(id) << "the demo's window did not appear";
    window_ = std::stoul(*id);
    // The window manager may still be placing the window: wait for where it settles.
    WaitFor(
        [&] {
          origin_ = ClientArea(window_);
          return origin_.width > 0 && origin_.x == (1280 - origin_.width) / 2 &&
                 origin_.y == (800 - origin_.height) / 2;
        },
        5s);
    ASSERT_GT(origin_.width, 0);
    ParkPointer();
    // The first frames are drawn: the window's corner shows the theme's background.
    ASSERT_TRUE(ScreenshotWhen("toolkit_demo_start", [&](const Screenshot& s) {
      return Near(s.At(origin_.x + 2, origin_.y + 2), kBackground, 0);
    }));
  }

  // Where a widget the demo reported lies on screen.
  Rect OnScreen(const std::string& name) {
    EXPECT_TRUE(layout_.count(name)) << name;
    Rect r = layout_[name];
    r.x += origin_.x;
    r.y += origin_.y;
    return r;
  }
  // The pointer rests a moment before and during the press, so the window draws a frame with
  // it there (hover) and sees the press and the release in different frames, as a person's
  // click is.
  void Click(int x, int y) { ASSERT_TRUE(testing::Click(x, y)); }
  void Key(const std::string& keys) { ASSERT_TRUE(Xdotool({"key", "--delay", "60", keys})); }
  void Type(const std::string& text) { ASSERT_TRUE(Xdotool({"type", "--delay", "60", text})); }
  // Away from the window, so nothing shows its hover colour.
  void ParkPointer() { ASSERT_TRUE(Xdotool({"mousemove", "--sync", "2", "795"})); }

  TempDir wmDir_;
  std::unique_ptr<Child> wm_;
  std::unique_ptr<Child> demo_;
  std::map<std::string, Rect> layout_;
  unsigned long window_ = 0;
  Rect origin_;  // the window's client area on screen
};

TEST(DisplayTest, NewAppFailsWithoutADisplay) {
  ScopedEnv env;
  env.Set("DISPLAY", std::nullopt).Set("WAYLAND_DISPLAY", std::nullopt);
  auto app = NewApp("test");
  ASSERT_FALSE(app);
  EXPECT_TRUE(app.error().Contains("cannot open display")) << app.error().Message();
}

TEST(DisplayTest, RunOnUIFromAnotherThreadRunsOnTheLoopAndQuits) {
  if (!HaveDisplay()) GTEST_SKIP() << "no X display";
  auto app = NewApp("test");
  ASSERT_TRUE(app) << app.error().Message();
  EXPECT_EQ((*app)->ID(), "test");
  auto window = (*app)->NewWindow("RunOnUI");
  window->SetContent(NewLabel("Kişisel"));
  window->Resize({200, 100});
  window->Show();
  EXPECT_TRUE(window->Visible());
  std::thread::id ranOn;
  int runs = 0;
  std::thread poster([&] {
    for (int i = 0; i < 3; ++i) {
      (*app)->RunOnUI([&] { ++runs; });
    }
    (*app)->RunOnUI([&] {
      ranOn = std::this_thread::get_id();
      (*app)->Quit();
    });
  });
  (*app)->Run();  // returns once the last queued function quits
  poster.join();
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(DisplayTest, MeasuresTextWithTheFontsItDraws) {
  if (!HaveDisplay()) GTEST_SKIP() << "no X display";
  Size estimate = MeasureText("Kişisel Sertifika", 13, {});
  {
    auto app = NewApp("test");
    ASSERT_TRUE(app) << app.error().Message();
    TextStyle bold;
    bold.bold = true;
    Size regular = MeasureText("Kişisel Sertifika", 13, {});
    EXPECT_NE(regular, estimate);  // the fixed-advance estimate is no longer in use
    EXPECT_GT(regular.width, 0);
    EXPECT_EQ(regular.height, 13);
    EXPECT_GT(MeasureText("Kişisel Sertifika", 13, bold).width, regular.width);
    EXPECT_GT(MeasureText("Kişisel Sertifika", 16, {}).width, regular.width);
    EXPECT_EQ(MeasureText("a\nb", 13, {}).height, 26);
    // A cut letter measures as the replacement character it is drawn as.
    EXPECT_EQ(MeasureText("Ki\xc5", 13, {}), MeasureText("Ki\xef\xbf\xbd", 13, {}));
  }
  // The application gone, the estimate is back.
  EXPECT_EQ(MeasureText("Kişisel Sertifika", 13, {}), estimate);
}

TEST(DisplayTest, TitleCutInsideALetterReachesTheWindowManagerAsValidText) {
  if (!HaveDisplay()) GTEST_SKIP() << "no X display";
  auto app = NewApp("test");
  ASSERT_TRUE(app) << app.error().Message();
  auto window = (*app)->NewWindow("x");
  std::string cut = std::string("Kişisel").substr(0, 3);  // "Ki" and the first byte of "ş"
  window->SetTitle(cut);
  EXPECT_EQ(window->Title(), cut);  // kept as given
  window->Resize({120, 80});
  window->Show();
  std::optional<std::string> name;
  std::thread looker([&] {
    auto id = testing::ProgramStdout(
        {"timeout", "20", "xdotool", "search", "--sync", "--onlyvisible", "--name", "^Ki"});
    if (id) {
      auto prop =
          testing::ProgramStdout({"xprop", "-id", std::to_string(std::stoul(*id)), "_NET_WM_NAME"});
      if (prop) name = *prop;
    }
    (*app)->RunOnUI([&] { (*app)->Quit(); });
  });
  (*app)->Run();
  looker.join();
  ASSERT_TRUE(name);
  // "Ki" and U+FFFD; xprop prints the UTF-8 property as text or, in some locales, as escapes.
  bool valid = name->find("\"Ki\xef\xbf\xbd\"") != std::string::npos ||
               name->find("\"Ki\\357\\277\\275\"") != std::string::npos;
  EXPECT_TRUE(valid) << *name;
}

TEST_F(DemoTest, DrawsTheThemesOpaqueColoursAndComposesTranslucentOnes) {
  // Centred on the 1280 × 800 screen, with the icon it was given.
  EXPECT_EQ(origin_.x, (1280 - origin_.width) / 2);
  EXPECT_EQ(origin_.y, (800 - origin_.height) / 2);
  auto icon = testing::ProgramStdout({"xprop", "-id", std::to_string(window_), "_NET_WM_ICON"});
  ASSERT_TRUE(icon) << icon.error().Message();
  EXPECT_NE(icon->find("32 x 32"), std::string::npos) << icon->substr(0, 200);

  struct Case {
    std::string what;
    int x, y;
    Color expected;
    int tolerance;
  };
  Rect primary = OnScreen("primary"), success = OnScreen("success");
  Rect disabled = OnScreen("disabled"), entry = OnScreen("entry"), badge = OnScreen("badge");
  Rect circle = OnScreen("circle");
  std::vector<Case> cases = {
      {"window background", origin_.x + 2, origin_.y + 2, kBackground, 0},
      {"window background below the content", origin_.x + origin_.width / 2,
       origin_.y + origin_.height - 3, kBackground, 0},
      {"primary button", primary.x + 3, primary.CenterY(), kPrimary, 0},
      {"success button", success.x + 3, success.CenterY(), kSuccess, 0},
      {"entry", entry.x + 4, entry.y + 3, kInputBackground, 0},
      {"disabled button", disabled.x + 3, disabled.CenterY(), kDisabledOverBackground, 2},
      {"badge", badge.x + 3, badge.CenterY(), kWarning, 0},
      {"circle", circle.CenterX(), circle.CenterY(), kSuccess, 0},
      {"outside the circle", circle.x + 1, circle.y + 1, kBackground, 0},
  };
  auto shot = TakeScreenshot("toolkit_demo_colours");
  ASSERT_TRUE(shot);
  for (const auto& c : cases) {
    Color got = shot->At(c.x, c.y);
    EXPECT_TRUE(Near(got, c.expected, c.tolerance))
        << c.what << ": " << Describe(got) << " instead of " << Describe(c.expected);
  }
}

TEST_F(DemoTest, MaskedEntryTakesTypedTextAndNeverShowsIt) {
  Rect entry = OnScreen("entry");
  Click(entry.CenterX(), entry.CenterY());
  Type("739184");
  ASSERT_TRUE(demo_->WaitForCount("entry 6")) << demo_->Output();
  Key("Return");
  ASSERT_TRUE(demo_->WaitForCount("submitted 6")) << demo_->Output();
  EXPECT_EQ(demo_->Output().find("739184"), std::string::npos);
  ParkPointer();
  // Bullets, not digits: the entry now holds foreground-coloured glyph pixels either way, so
  // the screenshot is the record; the text itself is checked on stdout above.
  EXPECT_TRUE(TakeScreenshot("toolkit_demo_masked_entry"));
}

TEST_F(DemoTest, ClickedButtonsTapUnlessDisabled) {
  Rect disabled = OnScreen("disabled");
  Click(disabled.CenterX(), disabled.CenterY());
  for (const std::string name : {"primary", "low", "settings"}) {
    Rect b = OnScreen(name);
    Click(b.CenterX(), b.CenterY());
    ASSERT_TRUE(demo_->WaitForCount("tapped " + name)) << demo_->Output();
  }
  // Input is handled in order: the disabled button's click came first and did nothing.
  EXPECT_EQ(demo_->Count("tapped disabled"), 0);
}

// A quick click: the press, the release and the move away reach the window together, before
// it draws its next frame. Each button counts where it was pressed and released, not where
// the pointer is when the frame starts.
TEST_F(DemoTest, AClickCountsWhereItWasMadeThoughThePointerMovesOnAtOnce) {
  for (const std::string name : {"primary", "low", "settings"}) {
    Rect b = OnScreen(name);
    ASSERT_TRUE(
        Xdotool({"mousemove", "--sync", std::to_string(b.CenterX()), std::to_string(b.CenterY()),
                 "sleep", "0.3", "mousedown", "1", "mouseup", "1", "mousemove", "2", "795"}));
    ASSERT_TRUE(demo_->WaitForCount("tapped " + name, 1, 5s)) << demo_->Output();
  }
}

TEST_F(DemoTest, ShortcutsNeedTheirExactModifiers) {
  Click(origin_.x + 4, origin_.y + 4);  // the focus on the window, on no widget
  Key("ctrl+d");
  Key("shift+d");
  Key("ctrl+shift+d");
  ASSERT_TRUE(demo_->WaitForCount("shortcut ctrl+shift+d")) << demo_->Output();
  Key("ctrl+i");  // a later action: once it shows, every earlier key was handled
  ASSERT_TRUE(demo_->WaitForCount("shown information")) << demo_->Output();
  EXPECT_EQ(demo_->Count("shortcut ctrl+shift+d"), 1);
}

TEST_F(DemoTest, SelectOpensItsListAndTakesTheClickedOption) {
  Rect select = OnScreen("select");
  Click(select.CenterX(), select.CenterY());
  // The list opens under the select, one line of text (and the item spacing) per option.
  float line = 13 + 4;
  int second = select.y + select.height + 15 + static_cast<int>(line);
  ASSERT_TRUE(ScreenshotWhen("toolkit_demo_select_open", [&](const Screenshot& s) {
    return Near(s.At(select.x + 4, second), kInputBackground, 0);
  }));
  Click(select.x + 40, second);
  // A loaded machine may drop the list before the click lands: open it again and retry.
  bool selected = demo_->WaitForCount("selected libtoken.so", 1, 5s);
  for (int attempt = 0; attempt < 3 && !selected; ++attempt) {
    auto shot = TakeScreenshot("toolkit_demo_select_retry");
    if (shot && !Near(shot->At(select.x + 4, second), kInputBackground, 0)) {
      Click(select.CenterX(), select.CenterY());
      std::this_thread::sleep_for(300ms);
    }
    Click(select.x + 40, second);
    selected = demo_->WaitForCount("selected libtoken.so", 1, 5s);
  }
  ASSERT_TRUE(selected) << demo_->Output();
}

TEST_F(DemoTest, ScrollMovesItsListUnderTheWheel) {
  Rect scroll = OnScreen("scroll");
  Rect view{scroll.x, scroll.y, scroll.width - 20, scroll.height};
  auto before = TakeScreenshot("toolkit_demo_scroll_before");
  ASSERT_TRUE(before);
  auto pixels = [&](const Screenshot& s) {
    std::vector<uint8_t> out;
    for (int y = view.y; y < view.y + view.height; ++y) {
      for (int x = view.x; x < view.x + view.width; ++x) {
        Color c = s.At(x, y);
        out.insert(out.end(), {c.r, c.g, c.b});
      }
    }
    return out;
  };
  ASSERT_TRUE(
      Xdotool({"mousemove", "--sync", std::to_string(scroll.CenterX()),
               std::to_string(scroll.CenterY()), "click", "--repeat", "3", "--delay", "80", "5"}));
  ParkPointer();
  EXPECT_TRUE(ScreenshotWhen("toolkit_demo_scroll_after",
                             [&](const Screenshot& s) { return pixels(s) != pixels(*before); }));
}

TEST_F(DemoTest, ClosingTheWindowGoesToItsCloseIntercept) {
  // openbox asks the focused window to close (WM_DELETE_WINDOW). On a loaded machine the key
  // may reach the window manager before the window has the focus, so it is sent again until
  // the demo reports the close.
  bool closed = false;
  for (int attempt = 0; attempt < 4 && !closed; ++attempt) {
    ASSERT_TRUE(Xdotool(
        {"windowactivate", "--sync", std::to_string(window_), "key", "--delay", "60", "alt+F4"}));
    closed = demo_->WaitForCount("close", 1, 5s);
  }
  ASSERT_TRUE(closed) << demo_->Output();
  ASSERT_TRUE(demo_->WaitForCount("quit")) << demo_->Output();
}

struct DialogCase {
  std::string kind;
  std::string key;
  int buttons;
  std::string closedAs;  // what clicking the rightmost button reports
};
void PrintTo(const DialogCase& c, std::ostream* os) { *os << c.kind; }

class DialogTest : public DemoTest, public ::testing::WithParamInterface<DialogCase> {};

TEST_P(DialogTest, ShowsModalOverABackdropAndClosesByItsButton) {
  const DialogCase& c = GetParam();
  Click(origin_.x + 4, origin_.y + 4);
  Key(c.key);
  ASSERT_TRUE(demo_->WaitForCount("shown " + c.kind)) << demo_->Output();
  ParkPointer();
  // The backdrop covers the window; the dialog in the middle has its buttons in the theme's
  // button colour, the only fully lit blue left on screen.
  std::optional<Rect> box;
  auto shot = ScreenshotWhen("toolkit_demo_dialog_" + c.kind, [&](const Screenshot& s) {
    if (!Near(s.At(origin_.x + 2, origin_.y + 2), kBackdropOverBackground, 2)) return false;
    box = BoxOf(s, kPrimary, origin_);
    return box.has_value();
  });
  ASSERT_TRUE(shot && box) << "no dialog on screen";
  Color corner = shot->At(origin_.x + 2, origin_.y + 2);
  EXPECT_TRUE(Near(corner, kBackdropOverBackground, 2)) << Describe(corner);
  // Under the backdrop the window's own buttons take no clicks.
  Rect primary = OnScreen("primary");
  Click(primary.CenterX(), primary.CenterY());

  if (c.kind == "custom") {
    // The PIN entry of the custom dialog: the input colour inside the dialog.
    Rect dialogArea{origin_.x + origin_.width / 4, origin_.y + origin_.height / 4,
                    origin_.width / 2, origin_.height / 2};
    auto entry = BoxOf(*shot, kInputBackground, dialogArea);
    ASSERT_TRUE(entry);
    Click(entry->CenterX(), entry->CenterY());
    Type("4321");
    ASSERT_TRUE(demo_->WaitForCount("pin 4")) << demo_->Output();
    EXPECT_EQ(demo_->Output().find("4321"), std::string::npos);
  }
  auto runs = RunsOf(*shot, kPrimary, box->y + 3, box->x, box->x + box->width, 6);
  ASSERT_EQ(static_cast<int>(runs.size()), c.buttons);
  Click(runs.back().CenterX(), box->CenterY());
  ASSERT_TRUE(demo_->WaitForCount("dialog " + c.kind + " " + c.closedAs)) << demo_->Output();
  ParkPointer();
  EXPECT_TRUE(ScreenshotWhen("toolkit_demo_dialog_" + c.kind + "_closed", [&](const Screenshot& s) {
    return Near(s.At(origin_.x + 2, origin_.y + 2), kBackground, 0);
  }));
  EXPECT_EQ(demo_->Count("tapped primary"), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DialogTest,
                         ::testing::Values(DialogCase{"information", "ctrl+i", 1, "dismissed"},
                                           DialogCase{"error", "ctrl+e", 1, "dismissed"},
                                           DialogCase{"confirm", "ctrl+k", 2, "confirmed"},
                                           DialogCase{"custom", "ctrl+u", 2, "confirmed"}),
                         [](const auto& info) { return info.param.kind; });

}  // namespace
}  // namespace orvane::toolkit
