#include "internal/gui/theme/modern_dark_theme.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::gui {
namespace {

using toolkit::ThemeVariant;

struct ColorCase {
  std::string name;
  toolkit::Color want;
};

TEST(ModernDarkTheme, ColorsAnswerTheTableForBothVariants) {
  const ColorCase cases[] = {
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
  modernDarkTheme theme;
  for (const ColorCase& c : cases) {
    for (ThemeVariant v : {ThemeVariant::kDark, ThemeVariant::kLight}) {
      EXPECT_EQ(theme.Color(c.name, v), c.want) << c.name;
    }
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
