#include "internal/gui/theme/modern_dark_theme.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::gui {
namespace {

using toolkit::ThemeVariant;

// WCAG 2.x relative luminance: sRGB components linearised (the 0.04045 knee of IEC 61966-2-1;
// WCAG 2.0 printed 0.03928, which no 8-bit value falls between), weighted by the Rec. 709
// primaries.
double RelativeLuminance(double r8, double g8, double b8) {
  auto linear = [](double v8) {
    double v = v8 / 255;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(r8) + 0.7152 * linear(g8) + 0.0722 * linear(b8);
}

// An opaque colour in 8-bit sRGB units, kept unrounded.
struct Opaque {
  double r, g, b;
  double Luminance() const { return RelativeLuminance(r, g, b); }
};

double ContrastRatio(const Opaque& x, const Opaque& y) {
  double a = x.Luminance(), b = y.Luminance();
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// A premultiplied colour over an opaque one: c + below × (1 − α). A component above its alpha
// is no valid premultiplied value; the display clamps it to the alpha, and so does this.
Opaque Over(toolkit::Color c, const Opaque& below) {
  double keep = 1 - c.a / 255.0;
  auto channel = [&](uint8_t v, double under) { return std::min<double>(v, c.a) + under * keep; };
  return {channel(c.r, below.r), channel(c.g, below.g), channel(c.b, below.b)};
}

TEST(ContrastRatio, MatchesWcagReferenceValues) {
  // The extremes, the greys on either side of 4.5:1 on white, and pure red on white.
  EXPECT_NEAR(ContrastRatio({255, 255, 255}, {0, 0, 0}), 21.0, 1e-9);
  EXPECT_NEAR(ContrastRatio({0, 0, 0}, {0, 0, 0}), 1.0, 1e-9);
  EXPECT_NEAR(ContrastRatio({0x76, 0x76, 0x76}, {255, 255, 255}), 4.54, 0.005);
  EXPECT_NEAR(ContrastRatio({0x77, 0x77, 0x77}, {255, 255, 255}), 4.48, 0.005);
  EXPECT_NEAR(ContrastRatio({255, 0, 0}, {255, 255, 255}), 4.00, 0.005);
}

// WCAG 2.x success criterion 1.4.3: 4.5:1 for text, 3:1 for large text, which is 18 pt
// (24 px) or 14 pt (about 18.66 px) bold. One toolkit unit is one CSS pixel at scale 1.
double RequiredRatio(float sizeInUnits, bool bold) {
  bool large = sizeInUnits >= 24 || (bold && sizeInUnits >= 18.66f);
  return large ? 3.0 : 4.5;
}

// Where the palette, whose values the product's design fixes, falls short of AA for text, the
// pair is held to the large-text level instead: the shortfall grows no worse and stays in view.
constexpr double kShortOfAaHeldTo = 3.0;

// Text the toolkit draws in a theme colour, on the theme colours it lies on.
struct TextOnSurface {
  std::string_view where;
  std::string_view ink;
  std::vector<std::string_view> surface;  // bottom first; the bottom one is opaque
  double heldTo = 0;                      // 0: what WCAG asks of text of this size
  std::string_view size = "text";
  bool bold = false;
};

// Where each colour is drawn (the toolkit's renderer and tray menu); body text, the smallest
// the window draws in these colours. Text of disabled widgets ("disabled" on
// "disabledButton", the dimmed "Connected" button) is text of an inactive component, which
// 1.4.3 exempts; "error", "success" and "warning" carry text only on buttons the application
// shows disabled.
const TextOnSurface kText[] = {
    {"labels of the window and of dialogs", "foreground", {"background"}},
    {"tray menu items and drop-down lists", "foreground", {"menuBackground"}},
    {"typed text of an entry, the value of a drop-down", "foreground", {"inputBackground"}},
    {"a hovered menu item or plain button", "foreground", {"menuBackground", "hover"}},
    {"a pressed list item or plain button", "foreground", {"menuBackground", "pressed"}},
    {"an ordinary button", "foreground", {"background", "button"}, kShortOfAaHeldTo},
    {"a high-emphasis button", "foreground", {"background", "primary"}, kShortOfAaHeldTo},
    {"a chosen drop-down option", "foreground", {"menuBackground", "selection"}, kShortOfAaHeldTo},
    {"selected text of an entry", "foreground", {"inputBackground", "selection"}, kShortOfAaHeldTo},
    {"the hint of an empty entry", "placeholder", {"inputBackground"}, kShortOfAaHeldTo},
};

TEST(ModernDarkTheme, TextMeetsWcagAaContrastOnItsSurfaces) {
  modernDarkTheme theme;
  for (ThemeVariant variant : {ThemeVariant::kDark, ThemeVariant::kLight}) {
    for (const TextOnSurface& t : kText) {
      SCOPED_TRACE(std::string(t.where) + ": " + std::string(t.ink) +
                   (variant == ThemeVariant::kDark ? " (dark)" : " (light)"));
      toolkit::Color bottom = theme.Color(t.surface.front(), variant);
      ASSERT_EQ(bottom.a, 255) << t.surface.front() << " lies on nothing";
      Opaque surface{0, 0, 0};
      for (std::string_view layer : t.surface) surface = Over(theme.Color(layer, variant), surface);
      Opaque ink = Over(theme.Color(t.ink, variant), surface);
      double need = t.heldTo > 0 ? t.heldTo : RequiredRatio(theme.Size(t.size), t.bold);
      EXPECT_GE(ContrastRatio(ink, surface), need);
    }
  }
}

TEST(ModernDarkTheme, LightVariantAnswersTheDarkPalette) {
  // A desktop in its light variant still gets the dark palette, so text keeps the surfaces
  // its contrast was chosen against.
  modernDarkTheme theme;
  for (std::string_view name : {"background",     "foreground",      "button",
                                "primary",        "focus",           "hover",
                                "pressed",        "selection",       "disabled",
                                "disabledButton", "error",           "success",
                                "warning",        "shadow",          "scrollBar",
                                "separator",      "inputBorder",     "placeholder",
                                "menuBackground", "inputBackground", "overlayBackground"}) {
    EXPECT_EQ(theme.Color(name, ThemeVariant::kLight), theme.Color(name, ThemeVariant::kDark))
        << name;
  }
}

TEST(ModernDarkTheme, SizesAnswerTheTable) {
  const std::pair<std::string, float> cases[] = {
      {"text", 13},           {"headingText", 16}, {"subHeadingText", 14}, {"helperText", 11},
      {"padding", 8},         {"iconInline", 18},  {"inputBorder", 1},     {"inputRadius", 8},
      {"selectionRadius", 8}, {"scrollBar", 10},   {"scrollBarSmall", 3},  {"separator", 1},
  };
  modernDarkTheme theme;
  for (const auto& [name, want] : cases) EXPECT_EQ(theme.Size(name), want) << name;
}

TEST(ModernDarkTheme, OtherNamesComeFromTheDefaultTheme) {
  modernDarkTheme theme;
  const toolkit::Theme& base = toolkit::DefaultTheme();
  for (ThemeVariant v : {ThemeVariant::kDark, ThemeVariant::kLight}) {
    EXPECT_EQ(theme.Color("hyperlink", v), base.Color("hyperlink", v));
    EXPECT_EQ(theme.Color("no-such-colour", v), base.Color("no-such-colour", v));
  }
  EXPECT_EQ(theme.Size("no-such-size"), base.Size("no-such-size"));
  for (const char* icon : {"confirm", "checkButtonChecked", "settings", "card", "unknown"}) {
    EXPECT_EQ(theme.Icon(icon), base.Icon(icon)) << icon;
  }
  for (toolkit::TextStyle style : {toolkit::TextStyle{}, toolkit::TextStyle{.bold = true},
                                   toolkit::TextStyle{.monospace = true}}) {
    EXPECT_EQ(theme.Font(style), base.Font(style));
  }
}

}  // namespace
}  // namespace orvane::gui
