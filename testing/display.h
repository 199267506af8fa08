#pragma once
// Display tests of programs: a virtual X server of the test's own (Xvfb, with openbox as its
// window manager and trayer as its tray host when asked), programs started with their standard
// output read line by line, screenshots of the whole screen kept as artifacts and searched for
// the theme's colours, and clicks and keys sent with xdotool.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace orvane::testing {

// Whether a program is found on PATH.
bool OnPath(const std::string& program);
// Whether the test was given an X display (DISPLAY set and not empty).
bool HaveDisplay();
// Runs a program (looked up on PATH) to its end without a shell; its standard output when it
// ends with 0, else an error with its status and standard error.
Result<std::string> ProgramStdout(const std::vector<std::string>& argv);

// The tray host: trayer at the top right, 32 pixels high, as a desktop's panel holds icons.
const std::vector<std::string>& TrayHostCommand();

// A program whose standard output the test reads; stopped (SIGTERM) when destroyed.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  // extraFd: a descriptor of ours the child gets as descriptor 3 (-1: none). env, workDir and
  // stderrPath as in SpawnOptions.
  bool Start(const std::vector<std::string>& argv, bool captureStdout, int extraFd = -1,
             std::map<std::string, std::optional<std::string>> env = {},
             std::filesystem::path stderrPath = "");
  // Reads until a line equal to want arrives (true) or the output ends or limit passes.
  bool WaitForLine(const std::string& want,
                   std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Every line read so far.
  const std::vector<std::string>& Lines() const { return lines_; }
  // How often line has come so far, counting what has arrived by now, earlier lines too.
  int Count(const std::string& line);
  // Reads until line has come count times in all (true) or the output ends or limit passes.
  bool WaitForCount(const std::string& line, int count = 1,
                    std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Every line that has arrived by now, each ended by a newline.
  std::string Output();
  Process& Proc() { return proc_; }
  void Stop();

 private:
  // Moves every whole line in buffer_ to lines_.
  void TakeLines();
  // Takes in what arrives within timeoutMs (then what follows at once) as lines.
  void ReadAvailable(int timeoutMs);

  Process proc_;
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
  int Width() const { return x1 - x0 + 1; }
  int Height() const { return y1 - y0 + 1; }
};

struct Shot {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;

  Rgb At(int x, int y) const;
  int Count(Rgb c) const;
  // The connected regions of colour c with at least minPixels pixels, left to right.
  std::vector<Box> Regions(Rgb c, int minPixels) const;
};

// A virtual display of the test's own: Xvfb on a free display number (-displayfd), DISPLAY
// set for the object's life; else the display the test was given.
class VirtualDisplay {
 public:
  VirtualDisplay() = default;
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // screen: WxHxD. False when there is no Xvfb and no DISPLAY.
  bool Start(const std::string& screen = "1024x768x24");
  // openbox, when installed (windows get decorations, focus and Alt+F4).
  void StartWindowManager();
  // trayer at the top right, 32 pixels high; false when it is not installed.
  bool StartTrayHost();

 private:
  Child xvfb_, wm_, tray_;
  ScopedEnv env_;
};

// The whole screen, kept as png (in its folder, which must exist); work holds the raw files.
std::optional<Shot> Screenshot(const std::filesystem::path& png, const std::filesystem::path& work);
// Screenshots until ready(shot) holds or limit passes; the last one.
std::optional<Shot> ShotWhen(const std::filesystem::path& png, const std::filesystem::path& work,
                             const std::function<bool(const Shot&)>& ready,
                             std::chrono::milliseconds limit = std::chrono::seconds(30));

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};
// The first window whose WM_CLASS instance name (className) or title (name) matches exactly.
std::optional<std::string> FindWindowByClass(const std::string& className, bool visibleOnly);
std::optional<std::string> FindWindowByName(const std::string& name, bool visibleOnly);
// Every window whose title matches exactly.
std::vector<std::string> FindWindowsByName(const std::string& name, bool visibleOnly);
std::optional<Geometry> WindowGeometry(const std::string& id);

// A left click at the screen position (press and release a moment apart, as a hand does).
Result<void> Click(int x, int y);
// xdotool with these arguments.
Result<void> Xdotool(const std::vector<std::string>& args);

}  // namespace orvane::testing
