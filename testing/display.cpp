/*
 * Helpers for tests that drive the desktop program under X. ProgramStdout runs a tool to its end
 * and returns its output, and the window, screenshot and click helpers are built on it over
 * xdotool, xwininfo, xwd and convert. Child reads a started program's stdout through a pipe into
 * complete lines. Shot holds a screenshot as raw RGB and finds coloured regions in it.
 * VirtualDisplay starts Xvfb and points DISPLAY at it, with an optional window manager and tray
 * host.
 */
#include "testing/display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "testing/wait.h"

namespace orvane::testing {

namespace fs = std::filesystem;
using namespace std::chrono;

// Output goes to files in a temporary directory rather than pipes. A nonzero exit becomes a
// failure that carries the program's stderr.
Result<std::string> ProgramStdout(const std::vector<std::string>& argv) {
  TempDir io;
  Process p(SpawnOptions{.binary = argv[0],
                         .args = {argv.begin() + 1, argv.end()},
                         .stdoutPath = io / "out",
                         .stderrPath = io / "err"});
  if (!p.Started()) return Fail(argv[0] + ": " + p.StartError());
  if (int status = p.Wait(); status != 0) {
    return Fail(argv[0] + " ended with " + std::to_string(status) + ": " + p.Stderr());
  }
  return p.Stdout();
}

bool HaveDisplay() {
  const char* display = std::getenv("DISPLAY");
  // A DISPLAY that is set but empty counts as no display.
  return display != nullptr && *display != '\0';
}

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  // Without PATH the search uses /usr/bin and /bin. Each entry is tried in turn, and the loop
  // bound lets a trailing empty entry be tried too: "a::b" checks a/program, then program relative
  // to the working directory, then b/program.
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

bool Child::Start(const std::vector<std::string>& argv, bool captureStdout, int extraFd,
                  std::map<std::string, std::optional<std::string>> env,
                  std::filesystem::path stderrPath) {
  int fds[2] = {-1, -1};
  // The parent keeps only the read end: its own copy of the write end is closed after the spawn,
  // so a read returns 0 once the child's copy is closed.
  if (captureStdout && pipe2(fds, O_CLOEXEC) != 0) return false;
  SpawnOptions options{.binary = argv[0],
                       .args = {argv.begin() + 1, argv.end()},
                       .stderrPath = std::move(stderrPath),
                       .env = std::move(env)};
  if (captureStdout) options.descriptors[1] = fds[1];
  // The extra descriptor becomes the child's fd 3, which VirtualDisplay::Start uses for Xvfb's
  // -displayfd.
  if (extraFd >= 0) options.descriptors[3] = extraFd;
  proc_ = Process(std::move(options));
  if (captureStdout) {
    close(fds[1]);
    out_ = fds[0];
  }
  return proc_.Started();
}

// Complete lines already buffered are consumed first. Each consumed line is recorded in lines_,
// and lines after the match stay buffered. A partial line waits for its newline. End of file or a
// read error closes the pipe and returns false.
bool Child::WaitForLine(const std::string& want, milliseconds limit) {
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
    // A timeout or an interrupted poll loops back, recomputing the time left.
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

void Child::TakeLines() {
  for (size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
    lines_.push_back(buffer_.substr(0, nl));
    buffer_.erase(0, nl + 1);
  }
}

// Only the first poll waits timeoutMs; after that the timeout drops to 0, so the loop drains what
// is already there. ReadAvailable(100) waits at most 100 ms for the first data and then returns as
// soon as the pipe is empty.
void Child::ReadAvailable(int timeoutMs) {
  TakeLines();
  if (out_ < 0) return;
  pollfd p{out_, POLLIN, 0};
  while (poll(&p, 1, timeoutMs) > 0) {
    char chunk[4096];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) {
      close(out_);
      out_ = -1;
      return;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    TakeLines();
    timeoutMs = 0;
  }
}

// Counts over every line seen since Start, including those WaitForLine consumed, so the number
// only grows.
int Child::Count(const std::string& line) {
  ReadAvailable(0);
  return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
}

bool Child::WaitForCount(const std::string& line, int count, milliseconds limit) {
  auto until = steady_clock::now() + limit;
  while (Count(line) < count) {
    // A closed pipe ends the wait at once, since no more lines can come.
    if (steady_clock::now() >= until || out_ < 0) return false;
    ReadAvailable(100);
  }
  return true;
}

// Only complete lines are returned; a trailing line without its newline is left out.
std::string Child::Output() {
  ReadAvailable(0);
  std::string all;
  for (const std::string& line : lines_) all += line + "\n";
  return all;
}

void Child::Stop() {
  if (proc_.Started() && !proc_.Ended()) proc_.Terminate();
  // Resets proc_ to an empty Process, so Started is false afterwards.
  proc_ = Process();
  if (out_ >= 0) {
    close(out_);
    out_ = -1;
  }
}

Rgb Shot::At(int x, int y) const {
  // Pixels are row-major, three bytes each, with no bounds check: with width 640, pixel (2, 1)
  // starts at (640 + 2) * 3 = 1926.
  size_t i = (static_cast<size_t>(y) * width + x) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

int Shot::Count(Rgb c) const {
  int n = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) n += At(x, y) == c;
  return n;
}

// Finds 4-connected regions of exactly colour c with an explicit stack. A pixel is marked seen
// when it is pushed, so it is counted once. Regions smaller than minPixels are dropped, but their
// pixels stay seen. Box corners are inclusive, and the result is ordered by left edge.
std::vector<Box> Shot::Regions(Rgb c, int minPixels) const {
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

// Xvfb -displayfd 3 writes the display number it picked, then a newline, to fd 3. That is the
// write end of this pipe, so the parent closes its own copy to see end of file if Xvfb exits. The
// number is read one byte at a time, each poll waiting up to 30 s. If Xvfb is not installed or
// gives no number, an already set DISPLAY is used instead.
bool VirtualDisplay::Start(const std::string& screen) {
  if (OnPath("Xvfb")) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    bool started = xvfb_.Start(
        {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"}, false, fds[1]);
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
  return HaveDisplay();
}

void VirtualDisplay::StartWindowManager() {
  // The window manager is optional: it is started only if found, and its result is not checked.
  if (OnPath("openbox")) wm_.Start({"openbox"}, false);
}

const std::vector<std::string>& TrayHostCommand() {
  static const std::vector<std::string> command = {
      "trayer",   "--edge", "top",           "--align", "right",    "--widthtype", "request",
      "--height", "32",     "--SetDockType", "false",   "--expand", "true"};
  return command;
}

bool VirtualDisplay::StartTrayHost() {
  if (!OnPath("trayer")) return false;
  return tray_.Start(TrayHostCommand(), false);
}

// One shell command dumps the root window with xwd, converts it to the PNG and to raw 8-bit RGB,
// and then prints "width height". The steps are joined by &&, so a failed step fails the whole
// run. A raw file of the wrong size is refused: 1024x768 needs 1024 * 768 * 3 = 2359296 bytes.
std::optional<Shot> Screenshot(const fs::path& png, const fs::path& work) {
  fs::path raw = work / "shot.rgb";
  std::string xwd = (work / "shot.xwd").string();
  auto r =
      ProgramStdout({"sh", "-c",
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

// Shots are retaken until ready accepts one or the limit passes. The last shot taken is returned
// either way, and it may be empty.
std::optional<Shot> ShotWhen(const fs::path& png, const fs::path& work,
                             const std::function<bool(const Shot&)>& ready, milliseconds limit) {
  std::optional<Shot> shot;
  WaitFor(
      [&] {
        shot = Screenshot(png, work);
        return shot && ready(*shot);
      },
      limit, milliseconds(250));
  return shot;
}

namespace {

// xdotool prints window ids separated by whitespace. A failed run gives an empty list.
std::vector<std::string> Windows(const std::vector<std::string>& search) {
  std::vector<std::string> argv = {"xdotool", "search"};
  argv.insert(argv.end(), search.begin(), search.end());
  std::vector<std::string> ids;
  auto out = ProgramStdout(argv);
  if (!out) return ids;
  std::istringstream in(*out);
  for (std::string id; in >> id;) ids.push_back(id);
  return ids;
}

std::optional<std::string> FirstWindow(const std::vector<std::string>& search) {
  auto ids = Windows(search);
  if (ids.empty()) return std::nullopt;
  return ids.front();
}

}  // namespace

std::optional<std::string> FindWindowByClass(const std::string& className, bool visibleOnly) {
  std::vector<std::string> search;
  if (visibleOnly) search.push_back("--onlyvisible");
  // The pattern is anchored, so the whole class name must match. Characters in className keep
  // their regular-expression meaning.
  search.insert(search.end(), {"--classname", "^" + className + "$"});
  return FirstWindow(search);
}

std::optional<std::string> FindWindowByName(const std::string& name, bool visibleOnly) {
  std::vector<std::string> search;
  if (visibleOnly) search.push_back("--onlyvisible");
  search.insert(search.end(), {"--name", "^" + name + "$"});
  return FirstWindow(search);
}

std::vector<std::string> FindWindowsByName(const std::string& name, bool visibleOnly) {
  std::vector<std::string> search;
  if (visibleOnly) search.push_back("--onlyvisible");
  search.insert(search.end(), {"--name", "^" + name + "$"});
  return Windows(search);
}

// Each field is read with atoi right after the first occurrence of its label in xwininfo's text. A
// missing label gives -1, so x or y may be -1 while the geometry is still returned. Only a
// non-positive width or height rejects it.
std::optional<Geometry> WindowGeometry(const std::string& id) {
  auto out = ProgramStdout({"xwininfo", "-id", id});
  if (!out) return std::nullopt;
  Geometry g;
  auto field = [&](const std::string& name) -> int {
    auto at = out->find(name);
    return at == std::string::npos ? -1 : std::atoi(out->c_str() + at + name.size());
  };
  g.x = field("Absolute upper-left X:");
  g.y = field("Absolute upper-left Y:");
  g.width = field("Width:");
  g.height = field("Height:");
  if (g.width <= 0 || g.height <= 0) return std::nullopt;
  return g;
}

Result<void> Xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = ProgramStdout(argv);
  // Only the error is passed on; the tool's output is discarded.
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> Click(int x, int y) {
  // --sync makes the move wait until the pointer is there. Button 1 is then pressed and released,
  // with 50 ms pauses around the press.
  return Xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "sleep", "0.05",
                  "mousedown", "1", "sleep", "0.05", "mouseup", "1"});
}

}  // namespace orvane::testing
