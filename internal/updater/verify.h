#pragma once
// The launcher's side of the manifest signature: the built-in verifying key and the checks a
// received manifest must pass.
#include <cstdint>

#include "internal/base/bytes.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/updater/manifest.h"

namespace orvane::updater {

// The 32 raw bytes of the Ed25519 key that verifies manifests: the build setting
// ORVANE_MANIFEST_PUBLIC_KEY (64 hex digits), whose private half is the update server's.
BytesView ManifestPublicKey();

// Nothing when the manifest is genuine and fresh, else the first failed check:
//   "invalid public key"            the key is not 32 bytes
//   "missing signature"             signature is empty
//   "manifest timestamp expired"    older than maxAgeHours, or more than 5 minutes ahead
//                                   (an age exactly at the limit passes)
//   "invalid nonce"                 nonce shorter than 16 bytes (nonces are not remembered)
//   "failed to decode signature: %w" not strict Base64 (standard alphabet, padding)
//   "invalid signature"             not 64 bytes, or the Ed25519 check fails
//   "failed to serialize manifest: %w"
// The signed bytes are rebuilt from the record, so members it lacks are not covered.
Result<void> VerifyManifest(const Manifest& manifest, BytesView publicKey, int64_t maxAgeHours,
                            const base::Clock& clock = base::SystemClock());

}  // namespace orvane::updater
