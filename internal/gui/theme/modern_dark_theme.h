#pragma once
// The desktop application's dark theme: a fixed colour and size table over the toolkit's
// default theme.
#include "internal/toolkit/theme.h"

namespace orvane::gui {

// Answers the colours and sizes of its tables (the same for the dark and the light variant);
// every other colour and size, and every font and icon, comes from toolkit::DefaultTheme()
// with the same arguments.
class modernDarkTheme : public toolkit::Theme {
 public:
  toolkit::Color Color(std::string_view name, toolkit::ThemeVariant variant) const override;
  toolkit::FontResource Font(toolkit::TextStyle style) const override;
  toolkit::IconResource Icon(std::string_view name) const override;
  float Size(std::string_view name) const override;
};

}  // namespace orvane::gui
