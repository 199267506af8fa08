#pragma once
// The launcher's side of the manifest signature: the checks a received manifest must pass.
// (The launcher's verifying key is its build setting, updater::ManifestPublicKey.)
#include <cstdint>

#include "internal/base/bytes.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/manifest/manifest.h"

namespace orvane::manifest {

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

}  // namespace orvane::manifest
