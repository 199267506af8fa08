#pragma once
// The images the program carries (icons/icon.png, icons/icon_small.png, drawn by
// icons/make_icons.py and embedded by the build) and the application metadata.
//
// Thread-safety: all functions may be called from any thread.
#include <cstdint>
#include <span>
#include <string_view>

#include "internal/toolkit/window.h"

namespace orvane::gui {

inline constexpr std::string_view kAppName = "Orvane e-Imza";
inline constexpr std::string_view kAppVersion = "1.3.6";
inline constexpr int kAppBuild = 1;
inline constexpr std::string_view kAppID = "tr.com.orvane.eimza";

// icon.png: 635 × 728, the application's, the main window's and the tray's icon.
std::span<const uint8_t> AppIconPNG();
// icon_small.png: 28 × 32, RGBA, 2,528 bytes; the metadata's icon.
std::span<const uint8_t> SmallIconPNG();
// AppIconPNG decoded (once).
const toolkit::Image& AppIcon();

// The metadata registered with the toolkit: kAppName, kAppVersion, kAppBuild, a release build,
// kAppID and the small icon. The program calls it as it is initialised, before its entry runs.
void RegisterMetadata();

}  // namespace orvane::gui
