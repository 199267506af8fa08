// The font atlas: DejaVu Sans and Sans Bold at the theme's text sizes, with the glyphs the
// desktop shows (Turkish letters, typographic punctuation, arrows and the symbol marks its
// panels and icons use).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <filesystem>

#include "internal/base/format.h"
#include "internal/toolkit/canvas.h"
#include "internal/toolkit/display_internal.h"

namespace orvane::toolkit::display {
namespace {

constexpr const char* kRegularFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kBoldFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// Basic Latin, Latin-1 Supplement, Latin Extended-A (ğ Ğ ş Ş ı İ), General Punctuation,
// Letterlike Symbols (ℹ), Arrows, Mathematical Operators (⊗), Miscellaneous Technical, Geometric
// Shapes, Miscellaneous Symbols, Dingbats and the replacement character that sanitised text falls
// back to.
const ImWchar kGlyphRanges[] = {
    0x0020, 0x007E, 0x00A0, 0x00FF, 0x0100, 0x017F, 0x2000, 0x206F, 0x2100,
    0x214F, 0x2190, 0x21FF, 0x2200, 0x22FF, 0x2300, 0x23FF, 0x25A0, 0x25FF,
    0x2600, 0x26FF, 0x2700, 0x27BF, 0xFFFD, 0xFFFD, 0,
};

std::string FontPath(const Theme& theme, bool bold) {
  TextStyle style;
  style.bold = bold;
  std::string path = theme.Font(style).path;
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) {
    path = bold ? kBoldFont : kRegularFont;
  }
  return path;
}

}  // namespace

Result<> Fonts::Build(const Theme& theme) {
  std::vector<float> sizes;
  for (const char* name : {"text", "headingText", "subHeadingText", "helperText"}) {
    float s = theme.Size(name);
    if (s > 0 && std::find(sizes.begin(), sizes.end(), s) == sizes.end()) sizes.push_back(s);
  }
  if (sizes.empty()) sizes.push_back(13);
  // The same files at the same sizes: the atlas built already serves.
  std::string key = FontPath(theme, false) + "\n" + FontPath(theme, true);
  for (float s : sizes) key += base::Sprintf("\n%v", s);
  if (key == key_ && atlas_.IsBuilt()) return {};
  key_ = key;
  atlas_.Clear();
  regular_.clear();
  bold_.clear();
  defaultSize_ = theme.Size("text") > 0 ? theme.Size("text") : sizes.front();

  for (bool bold : {false, true}) {
    std::string path = FontPath(theme, bold);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
      return Fail(base::Sprintf("cannot read font %s", path));
    }
    for (float s : sizes) {
      ImFontConfig config;
      config.OversampleH = 2;
      config.OversampleV = 1;
      config.PixelSnapH = true;
      ImFont* font = atlas_.AddFontFromFileTTF(path.c_str(), s, &config, kGlyphRanges);
      if (font == nullptr) return Fail(base::Sprintf("cannot load font %s", path));
      (bold ? bold_ : regular_).emplace_back(s, font);
    }
  }
  // The first font added, regular at the "text" size, is every context's default font.
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas_.GetTexDataAsRGBA32(&pixels, &width, &height);
  if (!atlas_.IsBuilt()) return Fail("cannot build the font atlas");
  ++generation_;
  return {};
}

ImFont* Fonts::Pick(float size, bool bold) const {
  const auto& set = bold && !bold_.empty() ? bold_ : regular_;
  if (set.empty()) return nullptr;
  if (size <= 0) size = defaultSize_;
  ImFont* best = set.front().second;
  float bestDistance = FLT_MAX;
  for (const auto& [s, font] : set) {
    float d = std::fabs(s - size);
    if (d < bestDistance) bestDistance = d, best = font;
  }
  return best;
}

toolkit::Size Fonts::Measure(const std::string& text, float size, TextStyle style) const {
  if (size <= 0) size = defaultSize_;
  ImFont* font = Pick(size, style.bold);
  if (font == nullptr) return {0, size};
  std::string clean = SanitizeUtf8(text);
  ImVec2 s = font->CalcTextSizeA(size, FLT_MAX, 0, clean.data(), clean.data() + clean.size());
  // An empty text still takes one line; fractional widths round up so text is never clipped.
  return {std::ceil(s.x), std::max(size, std::ceil(s.y))};
}

}  // namespace orvane::toolkit::display
