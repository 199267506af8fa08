#include "internal/toolkit/canvas.h"

#include <algorithm>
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

// Decodes by the well-formed byte sequences of the Unicode Standard (table 3-7) and replaces
// each maximal subpart of an ill-formed sequence with one U+FFFD, the practice the W3C
// encoding standard follows: a character cut after its first bytes becomes one U+FFFD, a
// stray continuation byte one U+FFFD each.
std::string SanitizeUtf8(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xef\xbf\xbd";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
    if (b >= 0xc2 && b <= 0xdf) {
      len = 2;
    } else if (b == 0xe0) {
      len = 3, lo = 0xa0;  // below: overlong
    } else if (b == 0xed) {
      len = 3, hi = 0x9f;  // above: UTF-16 surrogates
    } else if (b >= 0xe1 && b <= 0xef) {
      len = 3;
    } else if (b == 0xf0) {
      len = 4, lo = 0x90;  // below: overlong
    } else if (b == 0xf4) {
      len = 4, hi = 0x8f;  // above: beyond U+10FFFF
    } else if (b >= 0xf1 && b <= 0xf3) {
      len = 4;
    }
    if (len == 0) {  // a continuation byte, an overlong lead (C0, C1) or F5..FF
      out += kReplacement;
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k < len && i + k < n; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xbf;
      if (c < l || c > h) break;
    }
    if (k == len) {
      out.append(text.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += k;
  }
  return out;
}

}  // namespace orvane::toolkit
