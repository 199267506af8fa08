/*
 * Turns the 64-hex-digit build setting into a 32-byte key at compile time. A wrong length stops
 * the build through the static_assert.
 */
#include "internal/updater/public_key.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "orvane/updater_settings.h"

namespace orvane::updater {
namespace {

constexpr size_t kPublicKeySize = 32;

// Maps one hex digit of either case to its value, for example 'f' to 15 and 'B' to 11.
constexpr uint8_t HexDigit(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c - 'A' + 10;
}

// The setting is checked to be 64 hex digits when the build is configured.
constexpr std::array<uint8_t, kPublicKeySize> DecodeBuiltInKey() {
  std::array<uint8_t, kPublicKeySize> key{};
  constexpr std::string_view hex = settings::kManifestPublicKeyHex;
  static_assert(hex.size() == 2 * kPublicKeySize, "ORVANE_MANIFEST_PUBLIC_KEY: 64 hex digits");
  for (size_t i = 0; i < kPublicKeySize; ++i) {
    // Digit 2i is the high nibble and digit 2i+1 the low one, so "a7" gives 10 << 4 | 7 = 167.
    key[i] = static_cast<uint8_t>(HexDigit(hex[2 * i]) << 4 | HexDigit(hex[2 * i + 1]));
  }
  return key;
}

constexpr auto kBuiltInKey = DecodeBuiltInKey();

}  // namespace

BytesView ManifestPublicKey() { return kBuiltInKey; }

}  // namespace orvane::updater
