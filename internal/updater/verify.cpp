/*
 * Decodes a built-in Ed25519 verifying key from a hex build setting at compile time, and checks
 * received manifests against a key. VerifyManifest runs its checks in a fixed order and returns
 * the first failure. It checks key length, signature presence, timestamp freshness, nonce length,
 * Base64 decoding and signature length. Last it runs the Ed25519 check over the bytes that
 * SignedBytes rebuilds from the manifest.
 */
#include "internal/updater/verify.h"

#include <array>
#include <chrono>
#include <string_view>

#include "internal/base/encoding.h"
#include "internal/updater/openssl_util.h"
#include "orvane/updater_settings.h"

namespace orvane::updater {
namespace {

constexpr size_t kPublicKeySize = 32;
constexpr size_t kSignatureSize = 64;
// A timestamp may lead the clock by up to 300 seconds.
constexpr int64_t kFutureSkewSeconds = 5 * 60;

constexpr uint8_t HexDigit(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c - 'A' + 10;
}

// The setting is checked to be 64 hex digits when the build is configured.
constexpr std::array<uint8_t, kPublicKeySize> DecodeBuiltInKey() {
  std::array<uint8_t, kPublicKeySize> key{};
  constexpr std::string_view hex = settings::kManifestPublicKeyHex;
  static_assert(hex.size() == 2 * kPublicKeySize, "ORVANE_MANIFEST_PUBLIC_KEY: 64 hex digits");
  for (size_t i = 0; i < kPublicKeySize; ++i) {
    // The first digit of each pair is the high nibble, so "a7" becomes 10 << 4 | 7, that is 0xA7.
    key[i] = static_cast<uint8_t>(HexDigit(hex[2 * i]) << 4 | HexDigit(hex[2 * i + 1]));
  }
  return key;
}

// Because this is evaluated at compile time, ManifestPublicKey returns a view of storage that
// lives for the whole program.
constexpr auto kBuiltInKey = DecodeBuiltInKey();

// Whether the moment `timestamp` seconds after the epoch is acceptable at `now`: at most
// maxAgeHours old and at most 5 minutes ahead. Computed in 128 bits, so that no timestamp or
// age, however large, wraps around.
bool IsFresh(int64_t timestamp, int64_t maxAgeHours, base::TimePoint now) {
  using I = __int128;
  const I nanosPerSecond = 1'000'000'000;
  I nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // A large int64 second count times 1e9 exceeds 64 bits, which is why this is computed in 128
  // bits.
  I stampNs = I(timestamp) * nanosPerSecond;
  I elapsed = nowNs - stampNs;
  I maxAge = I(maxAgeHours) * 3600 * nanosPerSecond;
  // The age test is strict, so with maxAgeHours 24 a stamp exactly 86400 seconds old still passes.
  if (elapsed > maxAge) return false;
  if (stampNs > nowNs + I(kFutureSkewSeconds) * nanosPerSecond) return false;
  return true;
}

bool Ed25519Verify(BytesView publicKey, BytesView message, BytesView signature) {
  detail::PkeyPtr pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  // A null key or context short-circuits to false before any OpenSSL call uses it.
  bool ok = pkey && ctx &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                             message.size()) == 1;
  // Failures leave entries in OpenSSL's error queue, and clearing it keeps them from surfacing in
  // later calls.
  ERR_clear_error();
  return ok;
}

}  // namespace

BytesView ManifestPublicKey() { return kBuiltInKey; }

Result<void> VerifyManifest(const Manifest& manifest, BytesView publicKey, int64_t maxAgeHours,
                            const base::Clock& clock) {
  if (publicKey.size() != kPublicKeySize) return Fail("invalid public key");
  if (manifest.signature.empty()) return Fail("missing signature");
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

}  // namespace orvane::updater
