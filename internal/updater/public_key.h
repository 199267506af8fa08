#pragma once
// The launcher's verifying key of release manifests, a build setting.
#include "internal/base/bytes.h"

namespace orvane::updater {

// The 32 raw bytes of the Ed25519 key that verifies manifests: the build setting
// ORVANE_MANIFEST_PUBLIC_KEY (64 hex digits), whose private half is the update server's.
BytesView ManifestPublicKey();

}  // namespace orvane::updater
