/*
 * Supplies the built-in theme's colours, sizes, icon glyphs and font file paths from fixed
 * name-keyed tables, and keeps process-wide theme state behind one mutex. Each lookup scans its
 * table in order and falls back to an empty or zero value for a name it lacks. CurrentTheme
 * returns the theme last given to SetCurrentTheme, or the built-in one when none was given or null
 * was. SetCurrentTheme keeps a shared owner of each distinct theme so references handed out
 * earlier stay valid. The dark or light variant is stored apart from the theme and passed in by
 * callers when they ask for a colour.
 */
#include "internal/toolkit/theme.h"

#include <mutex>
#include <string_view>
#include <vector>

namespace orvane::toolkit {
namespace {

struct NamedColor {
  std::string_view name;
  toolkit::Color dark;
  toolkit::Color light;
};

// Translucent colours are given premultiplied: a white at alpha 0x0f is {0x0f, 0x0f, 0x0f, 0x0f}.
constexpr NamedColor kColors[] = {
    {"background", {0x17, 0x17, 0x18, 0xff}, {0xff, 0xff, 0xff, 0xff}},
    {"foreground", {0xf3, 0xf3, 0xf3, 0xff}, {0x1e, 0x1e, 0x1e, 0xff}},
    {"button", {0x28, 0x29, 0x2e, 0xff}, {0xf0, 0xf0, 0xf0, 0xff}},
    {"primary", {0x29, 0x6f, 0xf6, 0xff}, {0x29, 0x6f, 0xf6, 0xff}},
    {"focus", {0x14, 0x37, 0x7a, 0x7f}, {0x14, 0x37, 0x7a, 0x7f}},
    {"hover", {0x0f, 0x0f, 0x0f, 0x0f}, {0x00, 0x00, 0x00, 0x0f}},
    {"pressed", {0x66, 0x66, 0x66, 0x66}, {0x00, 0x00, 0x00, 0x19}},
    {"selection", {0x0a, 0x1b, 0x3d, 0x3f}, {0x0a, 0x1b, 0x3d, 0x3f}},
    {"disabled", {0x39, 0x39, 0x3a, 0xff}, {0xa8, 0xa8, 0xa8, 0xff}},
    {"disabledButton", {0x28, 0x28, 0x29, 0xff}, {0xe5, 0xe5, 0xe5, 0xff}},
    {"error", {0xf4, 0x43, 0x36, 0xff}, {0xd3, 0x2f, 0x2f, 0xff}},
    {"success", {0x43, 0xa0, 0x47, 0xff}, {0x2e, 0x7d, 0x32, 0xff}},
    {"warning", {0xff, 0x98, 0x00, 0xff}, {0xef, 0x6c, 0x00, 0xff}},
    {"shadow", {0x00, 0x00, 0x00, 0x66}, {0x00, 0x00, 0x00, 0x33}},
    {"scrollBar", {0x66, 0x66, 0x66, 0x66}, {0x00, 0x00, 0x00, 0x66}},
    {"separator", {0x00, 0x00, 0x00, 0xff}, {0xe3, 0xe3, 0xe3, 0xff}},
    {"inputBorder", {0x39, 0x39, 0x3a, 0xff}, {0xe3, 0xe3, 0xe3, 0xff}},
    {"placeholder", {0xb2, 0xb2, 0xb2, 0xff}, {0x88, 0x88, 0x88, 0xff}},
    {"menuBackground", {0x28, 0x29, 0x2e, 0xff}, {0xf5, 0xf5, 0xf5, 0xff}},
    {"inputBackground", {0x20, 0x20, 0x23, 0xff}, {0xf3, 0xf3, 0xf3, 0xff}},
    {"overlayBackground", {0x18, 0x1d, 0x25, 0xff}, {0xff, 0xff, 0xff, 0xff}},
    {"hyperlink", {0x29, 0x6f, 0xf6, 0xff}, {0x29, 0x6f, 0xf6, 0xff}},
};

struct NamedSize {
  std::string_view name;
  float value;
};

// Sizes are plain floats with one value for both variants; a lookup of "padding" yields 6.
constexpr NamedSize kSizes[] = {
    {"text", 14},           {"headingText", 24}, {"subHeadingText", 18}, {"helperText", 12},
    {"padding", 6},         {"iconInline", 20},  {"inputBorder", 1},     {"inputRadius", 5},
    {"selectionRadius", 3}, {"scrollBar", 16},   {"scrollBarSmall", 3},  {"separator", 1},
};

struct NamedIcon {
  std::string_view name;
  std::string_view glyph;
};

// Glyphs every DejaVu Sans face carries, so the icons draw with the text fonts alone.
constexpr NamedIcon kIcons[] = {
    {"settings", "\u2699"},            // ⚙
    {"viewRefresh", "\u21bb"},         // ↻
    {"documentCreate", "\u270e"},      // ✎
    {"confirm", "\u2713"},             // ✓
    {"checkButtonChecked", "\u2611"},  // ☑
    {"checkButton", "\u2610"},         // ☐
    {"cancel", "\u2717"},              // ✗
    {"info", "\u2139"},                // ℹ
    {"error", "\u2297"},               // ⊗
    {"warning", "\u26a0"},             // ⚠
    {"card", "\u25ad"},                // ▭
};

// Font paths are built by appending a face file name to this directory, so it must end with a
// slash.
constexpr std::string_view kFontDir = "/usr/share/fonts/truetype/dejavu/";

class BuiltinTheme : public Theme {
 public:
  // Linear scan on exact name match; the first entry with that name wins, and an unknown name
  // gives a default-constructed Color.
  toolkit::Color Color(std::string_view name, ThemeVariant variant) const override {
    for (const auto& c : kColors) {
      if (c.name == name) return variant == ThemeVariant::kDark ? c.dark : c.light;
    }
    return {};
  }

  // Italic faces are not part of the core DejaVu package, so italic text uses the upright
  // face of its family.
  FontResource Font(TextStyle style) const override {
    // Only the monospace and bold flags pick the face, giving four possible files; every other
    // style field leaves the path unchanged.
    std::string path(kFontDir);
    if (style.monospace) {
      path += style.bold ? "DejaVuSansMono-Bold.ttf" : "DejaVuSansMono.ttf";
    } else {
      path += style.bold ? "DejaVuSans-Bold.ttf" : "DejaVuSans.ttf";
    }
    return {path};
  }

  // An unknown name still returns the name with an empty glyph, so callers must check the glyph
  // rather than expect a failure.
  IconResource Icon(std::string_view name) const override {
    for (const auto& i : kIcons) {
      if (i.name == name) return {std::string(name), std::string(i.glyph)};
    }
    return {std::string(name), ""};
  }

  // Unknown names yield 0, which is indistinguishable from a size set to zero.
  float Size(std::string_view name) const override {
    for (const auto& s : kSizes) {
      if (s.name == name) return s.value;
    }
    return 0;
  }
};

struct ThemeState {
  std::mutex mu;
  const Theme* current = nullptr;
  // Every theme ever set stays alive: CurrentTheme hands out references that callers keep
  // for the length of a frame or a layout pass.
  std::vector<std::shared_ptr<const Theme>> kept;
  ThemeVariant variant = ThemeVariant::kDark;
};

ThemeState& State() {
  // Allocated once and never deleted, so the state stays usable during static destruction at exit.
  static ThemeState* state = new ThemeState();
  return *state;
}

}  // namespace

const Theme& DefaultTheme() {
  // Never deleted for the same reason, so the reference CurrentTheme falls back to stays valid for
  // the whole process.
  static const BuiltinTheme* theme = new BuiltinTheme();
  return *theme;
}

// The reference is returned after the lock is released; it stays valid because the theme is either
// the built-in one or held in kept.
const Theme& CurrentTheme() {
  auto& s = State();
  std::lock_guard lock(s.mu);
  return s.current ? *s.current : DefaultTheme();
}

ThemeVariant CurrentVariant() {
  auto& s = State();
  std::lock_guard lock(s.mu);
  return s.variant;
}

void SetCurrentVariant(ThemeVariant variant) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  s.variant = variant;
}

void SetCurrentTheme(std::shared_ptr<const Theme> theme) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  // Null only clears the current pointer; previously kept themes stay alive.
  if (!theme) {
    s.current = nullptr;
    return;
  }
  s.current = theme.get();
  // Compares owners by pointer, so setting A, then B, then A again leaves kept as {A, B} with A
  // current.
  for (const auto& k : s.kept) {
    if (k == theme) return;
  }
  s.kept.push_back(std::move(theme));
}

}  // namespace orvane::toolkit
