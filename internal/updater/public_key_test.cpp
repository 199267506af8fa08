/*
 * Checks that ManifestPublicKey gives 32 bytes that match the hex build setting decoded by the
 * base library's HexDecode.
 */
#include "internal/updater/public_key.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/encoding.h"
#include "orvane/updater_settings.h"

namespace orvane::updater {
namespace {

TEST(ManifestPublicKey, IsTheBuildSetting) {
  auto hex = std::string(settings::kManifestPublicKeyHex);
  ASSERT_EQ(ManifestPublicKey().size(), 32u);
  EXPECT_EQ(base::HexEncode(ManifestPublicKey()), base::HexEncode(*base::HexDecode(hex)));
}

}  // namespace
}  // namespace orvane::updater
