#pragma once
// Geometry, colours and the theme interface of the toolkit. No display needed.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace orvane::toolkit {

// 8-bit red, green, blue and alpha. Theme colours are kept in alpha-premultiplied form, the
// components stored exactly as given.
struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Color&) const = default;
};

// In device-independent units (one unit is one pixel at scale 1).
struct Size {
  float width = 0, height = 0;
  bool operator==(const Size&) const = default;
};
struct Position {
  float x = 0, y = 0;
  bool operator==(const Position&) const = default;
};

enum class ThemeVariant { kDark, kLight };

// A text style a font is asked for.
struct TextStyle {
  bool bold = false;
  bool italic = false;
  bool monospace = false;
  bool operator==(const TextStyle&) const = default;
};

// A font: a TrueType file (loaded by the renderer) named by its path.
struct FontResource {
  std::string path;
  bool operator==(const FontResource&) const = default;
};

// An icon: a glyph of the theme's fonts, as UTF-8 text.
struct IconResource {
  std::string name;
  std::string glyph;
  bool operator==(const IconResource&) const = default;
};

// Well-known names. Colours: "background", "foreground", "button", "primary", "focus",
// "hover", "pressed", "selection", "disabled", "disabledButton", "error", "success",
// "warning", "shadow", "scrollBar", "separator", "inputBorder", "placeholder",
// "menuBackground", "inputBackground", "overlayBackground", "hyperlink". Sizes: "text",
// "headingText", "subHeadingText", "helperText", "padding", "iconInline", "inputBorder",
// "inputRadius", "selectionRadius", "scrollBar", "scrollBarSmall", "separator".
// Icons: "settings", "viewRefresh", "documentCreate", "confirm", "checkButtonChecked",
// "checkButton", "cancel", "info", "error", "warning", "card".
class Theme {
 public:
  virtual ~Theme() = default;
  virtual toolkit::Color Color(std::string_view name, ThemeVariant variant) const = 0;
  virtual FontResource Font(TextStyle style) const = 0;
  virtual IconResource Icon(std::string_view name) const = 0;
  virtual float Size(std::string_view name) const = 0;
};

// The toolkit's own theme: the fallback for every name another theme does not answer.
const Theme& DefaultTheme();

// The theme in use (DefaultTheme until an application sets another) and its variant.
const Theme& CurrentTheme();
ThemeVariant CurrentVariant();
void SetCurrentVariant(ThemeVariant variant);  // kDark until set
void SetCurrentTheme(std::shared_ptr<const Theme> theme);

}  // namespace orvane::toolkit
