/*
 * Checks a received manifest in a fixed order: key length, presence of a signature, freshness
 * against the injected clock, nonce length, Base64 decoding and length of the signature, and last
 * an Ed25519 check over bytes rebuilt by SignedBytes. The helpers keep no state; each verification
 * creates and frees its own OpenSSL key and context.
 */
#include "internal/manifest/verify.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <chrono>
#include <string_view>

#include "internal/base/encoding.h"
#include "internal/base/openssl.h"

namespace orvane::manifest {
namespace {

constexpr size_t kPublicKeySize = 32;
constexpr size_t kSignatureSize = 64;
// Allowed lead of a timestamp over the verifier's clock, in seconds.
constexpr int64_t kFutureSkewSeconds = 5 * 60;

using PkeyPtr = base::OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using MdCtxPtr = base::OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;

// Whether the moment `timestamp` seconds after the epoch is acceptable at `now`: at most
// maxAgeHours old and at most 5 minutes ahead. Computed in 128 bits, so that no timestamp or
// age, however large, wraps around.
bool IsFresh(int64_t timestamp, int64_t maxAgeHours, base::TimePoint now) {
  using I = __int128;
  const I nanosPerSecond = 1'000'000'000;
  I nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  I stampNs = I(timestamp) * nanosPerSecond;
  I elapsed = nowNs - stampNs;
  I maxAge = I(maxAgeHours) * 3600 * nanosPerSecond;
  // Strict greater-than: an age exactly at the limit passes; with maxAgeHours 8760 the limit is
  // 31,536,000 seconds.
  if (elapsed > maxAge) return false;
  if (stampNs > nowNs + I(kFutureSkewSeconds) * nanosPerSecond) return false;
  return true;
}

bool Ed25519Verify(BytesView publicKey, BytesView message, BytesView signature) {
  PkeyPtr pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 takes no separate digest, so the digest argument is null and the one-shot
  // EVP_DigestVerify covers the whole message; each step short-circuits to false when an earlier
  // one failed.
  bool ok = pkey && ctx &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                             message.size()) == 1;
  // Empties OpenSSL's per-thread error queue of whatever the failed calls left, so a rejected
  // signature does not surface later as an unrelated error.
  ERR_clear_error();
  return ok;
}

}  // namespace

Result<void> VerifyManifest(const Manifest& manifest, BytesView publicKey, int64_t maxAgeHours,
                            const base::Clock& clock) {
  if (publicKey.size() != kPublicKeySize) return Fail("invalid public key");
  if (manifest.signature.empty()) return Fail("missing signature");
  // Freshness is judged before the signature is decoded, so a stale or far-future manifest reports
  // expiry even if its signature is also bad.
  if (!IsFresh(manifest.timestamp, maxAgeHours, clock.Now())) {
    return Fail("manifest timestamp expired");
  }
  if (manifest.nonce.size() < 16) return Fail("invalid nonce");
  auto signature = base::Base64Decode(manifest.signature);
  if (!signature) return Wrap("failed to decode signature", signature.error());
  if (signature->size() != kSignatureSize) return Fail("invalid signature");
  auto bytes = SignedBytes(manifest);
  if (!bytes) return Wrap("failed to serialize manifest", bytes.error());
  if (!Ed25519Verify(publicKey, AsBytes(*bytes), *signature)) return Fail("invalid signature");
  return {};
}

}  // namespace orvane::manifest
