#pragma once
// Images for windows and the tray: PNG files the program carries, decoded to RGBA; and the
// application's metadata, which the program registers before its entry runs and the display
// application reads when it starts (its icon stands in until the application sets its own).
//
// Thread-safety: DecodePNG has no state; SetMetadata and Metadata may be called from any
// thread.
#include <cstdint>
#include <span>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/toolkit/window.h"

namespace orvane::toolkit {

// Bounds on a PNG's size, so a file cannot make the decoder allocate without end.
struct PNGLimits {
  int maxWidth = 4096;
  int maxHeight = 4096;
};

// Any PNG libpng reads (palette, grey, 16-bit, interlaced, with or without alpha) as 8-bit
// RGBA with straight alpha. Errors read "decode PNG: <libpng's reason>" or "decode PNG: %dx%d
// exceeds %dx%d".
Result<Image> DecodePNG(BytesView png, PNGLimits limits = {});

struct AppMetadata {
  std::string ID;    // reverse-domain identifier
  std::string Name;  // as shown to the user
  std::string Version;
  int Build = 0;
  bool Release = false;
  std::span<const uint8_t> IconPNG;  // a PNG of static storage; empty: none
};

void SetMetadata(AppMetadata metadata);
// The registered metadata (empty fields before SetMetadata).
AppMetadata Metadata();

}  // namespace orvane::toolkit
