/*
 * Answers the toolkit's colour and size queries from two constant tables, matched by exact name,
 * and hands any name not found to toolkit::DefaultTheme(). Fonts and icons come straight from the
 * default theme, with no lookup of their own. A name found in a table gives the same value for
 * every variant. A name not found has the variant passed on unchanged.
 */
#include "internal/gui/theme/modern_dark_theme.h"

#include <string_view>

namespace orvane::gui {
namespace {

struct NamedColor {
  std::string_view name;
  toolkit::Color color;
};

// Alpha-premultiplied components, stored as given.
constexpr NamedColor kColors[] = {
    {"background", {43, 45, 66, 255}},
    {"foreground", {255, 255, 255, 255}},
    {"button", {74, 144, 226, 255}},
    {"primary", {74, 144, 226, 255}},
    {"focus", {74, 144, 226, 255}},
    {"hover", {80, 84, 128, 255}},
    {"pressed", {58, 112, 194, 255}},
    {"selection", {74, 144, 226, 96}},
    {"disabled", {107, 109, 138, 255}},
    {"disabledButton", {58, 61, 92, 128}},
    {"error", {230, 92, 92, 255}},
    {"success", {92, 230, 158, 255}},
    {"warning", {245, 184, 92, 255}},
    {"shadow", {0, 0, 0, 64}},
    {"scrollBar", {74, 77, 106, 255}},
    {"separator", {74, 77, 106, 255}},
    {"inputBorder", {74, 77, 106, 255}},
    {"placeholder", {139, 141, 170, 255}},
    {"menuBackground", {58, 61, 92, 255}},
    {"inputBackground", {58, 61, 92, 255}},
    {"overlayBackground", {26, 28, 46, 240}},
};

struct NamedSize {
  std::string_view name;
  float value;
};

// A name may appear in both tables ("inputBorder", "scrollBar", "separator") as separate keys:
// Size searches only kSizes, and Color searches only kColors.
constexpr NamedSize kSizes[] = {
    {"text", 13},           {"headingText", 16}, {"subHeadingText", 14}, {"helperText", 11},
    {"padding", 8},         {"iconInline", 18},  {"inputBorder", 1},     {"inputRadius", 8},
    {"selectionRadius", 8}, {"scrollBar", 10},   {"scrollBarSmall", 3},  {"separator", 1},
};

}  // namespace

// The scan compares names case-sensitively and returns the first match, so an entry repeated later
// in kColors is never reached. For example, "Background" finds nothing here and comes from the
// default theme.
toolkit::Color modernDarkTheme::Color(std::string_view name, toolkit::ThemeVariant variant) const {
  for (const NamedColor& c : kColors) {
    if (c.name == name) return c.color;
  }
  return toolkit::DefaultTheme().Color(name, variant);
}

toolkit::FontResource modernDarkTheme::Font(toolkit::TextStyle style) const {
  return toolkit::DefaultTheme().Font(style);
}

toolkit::IconResource modernDarkTheme::Icon(std::string_view name) const {
  return toolkit::DefaultTheme().Icon(name);
}

// An empty or unknown name matches no entry, so its size is the default theme's.
float modernDarkTheme::Size(std::string_view name) const {
  for (const NamedSize& s : kSizes) {
    if (s.name == name) return s.value;
  }
  return toolkit::DefaultTheme().Size(name);
}

}  // namespace orvane::gui
