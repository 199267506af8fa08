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

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::error_code ec;
    if (fs::exists(fs::path(dirs.substr(start, end - start)) / program, ec)) return true;
    start = end + 1;
  }
  return false;
}

// A child process whose standard output the test reads; stopped (SIGTERM) when destroyed.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  // extraFd: a descriptor of ours the child gets as descriptor 3 (-1: none).
  bool Start(const std::vector<std::string>& argv, bool captureStdout, int extraFd = -1) {
    int fds[2] = {-1, -1};
    if (captureStdout && pipe2(fds, O_CLOEXEC) != 0) return false;
    testing::SpawnOptions options{
        .binary = argv[0], .args = {argv.begin() + 1, argv.end()}, .stderrPath = ""};
    if (captureStdout) options.descriptors[1] = fds[1];
    if (extraFd >= 0) options.descriptors[3] = extraFd;
    proc_ = testing::Process(std::move(options));
    if (captureStdout) {
      close(fds[1]);
      out_ = fds[0];
    }
    return proc_.Started();
  }

  // Reads until a line equal to want arrives (true) or the output ends or limit passes.
  bool WaitForLine(const std::string& want, milliseconds limit = seconds(60)) {
    auto until = steady_clock::now() + limit;
    for (;;) {
      for (size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        lines_.push_back(line);
        if (line == want) return true;
      }
      auto left = duration_cast<milliseconds>(until - steady_clock::now()).count();
      if (left <= 0 || out_ < 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[512];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) {
        close(out_);
        out_ = -1;
        return false;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Every line read so far.
  const std::vector<std::string>& Lines() const { return lines_; }

  void Stop() {
    proc_.Kill(SIGTERM);
    proc_ = testing::Process();
    if (out_ >= 0) {
      close(out_);
      out_ = -1;
    }
  }

 private:
  testing::Process proc_;
  int out_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
};

struct Rgb {
  uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

struct Box {
  int x0, y0, x1, y1;  // inclusive
  int pixels;
  int CenterX() const { return (x0 + x1) / 2; }
  int CenterY() const { return (y0 + y1) / 2; }
};

struct Shot {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;

  Rgb At(int x, int y) const {
    size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
  int Count(Rgb c) const {
    int n = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) n += At(x, y) == c;
    return n;
  }
  // The connected regions of colour c with at least minPixels pixels, left to right.
  std::vector<Box> Regions(Rgb c, int minPixels) const {
    std::vector<uint8_t> seen(static_cast<size_t>(width) * height);
    std::vector<Box> out;
    std::vector<std::pair<int, int>> stack;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        if (seen[y * width + x] || !(At(x, y) == c)) continue;
        Box b{x, y, x, y, 0};
        stack.push_back({x, y});
        seen[y * width + x] = 1;
        while (!stack.empty()) {
          auto [px, py] = stack.back();
          stack.pop_back();
          ++b.pixels;
          b.x0 = std::min(b.x0, px), b.x1 = std::max(b.x1, px);
          b.y0 = std::min(b.y0, py), b.y1 = std::max(b.y1, py);
          const int nx[] = {px + 1, px - 1, px, px};
          const int ny[] = {py, py, py + 1, py - 1};
          for (int k = 0; k < 4; ++k) {
            if (nx[k] < 0 || ny[k] < 0 || nx[k] >= width || ny[k] >= height) continue;
            size_t i = static_cast<size_t>(ny[k]) * width + nx[k];
            if (seen[i] || !(At(nx[k], ny[k]) == c)) continue;
            seen[i] = 1;
            stack.push_back({nx[k], ny[k]});
          }
        }
        if (b.pixels >= minPixels) out.push_back(b);
      }
    }
    std::sort(out.begin(), out.end(), [](const Box& a, const Box& b) { return a.x0 < b.x0; });
    return out;
  }
};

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
    if (!OnPath("xwd") || !OnPath("convert") || !OnPath("xdotool")) {
      GTEST_SKIP() << "xwd, convert (imagemagick) or xdotool is not installed";
    }
    if (!StartDisplay()) GTEST_SKIP() << "no X server: install xvfb or set DISPLAY";
    if (OnPath("openbox")) wm_.Start({"openbox"}, false);
    env_.Set("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.Set("XDG_DATA_HOME", (dir_ / "data").string());
    env_.Set("HOME", dir_.path().string());
    fs::create_directories(Drivers());
    fs::create_directories(ArtifactsDir());
  }

  // An Xvfb of our own (a fixed 1024x768 screen), else the display the test was given.
  bool StartDisplay() {
    if (OnPath("Xvfb")) {
      int fds[2];
      if (pipe(fds) != 0) return false;
      bool started = xvfb_.Start(
          {"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, false,
          fds[1]);
      close(fds[1]);
      std::string number;
      char c;
      pollfd p{fds[0], POLLIN, 0};
      while (started && poll(&p, 1, 30000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') {
        number += c;
      }
      close(fds[0]);
      if (!number.empty()) {
        env_.Set("DISPLAY", ":" + number);
        return true;
      }
    }
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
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
    fs::path png = ArtifactsDir() / (name + ".png");
    fs::path raw = dir_ / "shot.rgb";
    std::string xwd = (dir_ / "shot.xwd").string();
    auto r =
        RunProgram({"sh", "-c",
                    "xwd -root -silent > '" + xwd + "' && convert '" + xwd + "' '" + png.string() +
                        "' && convert '" + xwd + "' -depth 8 'rgb:" + raw.string() +
                        "' && convert '" + xwd + "' -format '%w %h' info:"});
    if (!r) return std::nullopt;
    Shot shot;
    if (sscanf(r->c_str(), "%d %d", &shot.width, &shot.height) != 2) return std::nullopt;
    std::ifstream in(raw, std::ios::binary);
    shot.rgb.assign(std::istreambuf_iterator<char>(in), {});
    if (shot.rgb.size() != static_cast<size_t>(shot.width) * shot.height * 3) return std::nullopt;
    return shot;
  }

  // Screenshots until ready(shot) holds (a generous limit: the first frames take a moment).
  template <class F>
  std::optional<Shot> ShotWhen(const std::string& name, F ready) {
    std::optional<Shot> shot;
    testing::WaitFor(
        [&] {
          shot = Screenshot(name);
          return shot && ready(*shot);
        },
        seconds(30), milliseconds(250));
    return shot;
  }

  void Click(int x, int y) {
    ASSERT_TRUE(RunProgram({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y),
                            "sleep", "0.05", "mousedown", "1", "sleep", "0.05", "mouseup", "1"})
                    .has_value());
  }

  orvane::testing::TempDir dir_;
  orvane::testing::ScopedEnv env_;
  Child xvfb_, wm_, showcase_;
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
