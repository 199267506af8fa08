#include "internal/gui/app/icons.h"

#include "internal/base/log.h"
#include "internal/toolkit/image.h"

namespace orvane::gui {
namespace embedded {
// icons_data.cpp, generated from the PNG files.
extern const uint8_t kAppIconPNG[];
extern const size_t kAppIconPNGSize;
extern const uint8_t kSmallIconPNG[];
extern const size_t kSmallIconPNGSize;
}  // namespace embedded

std::span<const uint8_t> AppIconPNG() { return {embedded::kAppIconPNG, embedded::kAppIconPNGSize}; }

std::span<const uint8_t> SmallIconPNG() {
  return {embedded::kSmallIconPNG, embedded::kSmallIconPNGSize};
}

const toolkit::Image& AppIcon() {
  static const toolkit::Image icon = [] {
    auto decoded = toolkit::DecodePNG(AppIconPNG());
    if (!decoded) {
      // Our own file, checked by the tests: a window without an icon rather than no window.
      base::LogError("cannot decode the application icon", {{"error", decoded.error()}});
      return toolkit::Image{};
    }
    return std::move(*decoded);
  }();
  return icon;
}

void RegisterMetadata() {
  toolkit::SetMetadata({.ID = std::string(kAppID),
                        .Name = std::string(kAppName),
                        .Version = std::string(kAppVersion),
                        .Build = kAppBuild,
                        .Release = true,
                        .IconPNG = SmallIconPNG()});
}

}  // namespace orvane::gui
