#include "internal/toolkit/canvas.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace orvane::toolkit {
namespace {

using Measurer = std::function<toolkit::Size(const std::string&, float, TextStyle)>;

// Objects live on the UI thread, but the hook and the measurer are installed by the renderer
// as it starts, which may race with tests' or other threads' first use; a mutex keeps that
// sound.
struct Hooks {
  std::mutex mu;
  std::function<void()> refresh;
  Measurer measurer;
};

Hooks& GetHooks() {
  static Hooks* hooks = new Hooks();
  return *hooks;
}

// The number of code points of valid UTF-8; every byte of an invalid sequence counts as one
// character (it draws as one replacement character or less).
size_t CountCharacters(std::string_view line) {
  size_t n = 0;
  for (unsigned char c : line) {
    if ((c & 0xc0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

uint64_t NewSerial() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void CanvasObject::Refresh() {
  ++refreshCount_;
  std::function<void()> hook;
  {
    auto& h = GetHooks();
    std::lock_guard lock(h.mu);
    hook = h.refresh;
  }
  if (hook) hook();
}

void SetRefreshHook(std::function<void()> hook) {
  auto& h = GetHooks();
  std::lock_guard lock(h.mu);
  h.refresh = std::move(hook);
}

toolkit::Size Text::MinSize() const {
  float size = TextSize > 0 ? TextSize : CurrentTheme().Size("text");
  return MeasureText(Content, size, Style);
}

toolkit::Size MeasureText(const std::string& text, float size, TextStyle style) {
  Measurer m;
  {
    auto& h = GetHooks();
    std::lock_guard lock(h.mu);
    m = h.measurer;
  }
  if (m) return m(text, size, style);
  // Fixed-advance estimate: 0.6 × size per character, 1.2 × size per line; an empty text
  // still has the height of one line.
  size_t longest = 0;
  int lines = 1;
  std::string_view rest(text);
  for (;;) {
    size_t nl = rest.find('\n');
    longest = std::max(longest, CountCharacters(rest.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    ++lines;
    rest.remove_prefix(nl + 1);
  }
  return {0.6f * size * static_cast<float>(longest), 1.2f * size * static_cast<float>(lines)};
}

void SetTextMeasurer(Measurer m) {
  auto& h = GetHooks();
  std::lock_guard lock(h.mu);
  h.measurer = std::move(m);
}

}  // namespace orvane::toolkit
