#pragma once
// The update server's side of the manifest signature: its Ed25519 key and the signing of a
// fresh copy of the manifest for every request.
#include <filesystem>
#include <memory>

#include "internal/base/bytes.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/manifest/manifest.h"

namespace orvane::manifest {

// Reads the signing key file: its first PEM block must hold exactly 64 bytes, the Ed25519
// seed followed by its public key (block type and headers are not looked at), and the stored
// public half must be the one the seed gives. Errors: "failed to read private key file: %w",
// "invalid private key". The caller wipes the returned bytes (OPENSSL_cleanse) after use.
Result<Bytes> LoadPrivateKey(const std::filesystem::path& path);

// An Ed25519 private key, built once and then shared by any number of threads: Sign and
// PublicKey only read it.
class SigningKey {
 public:
  // From the 64-byte form (seed, then public key); "invalid private key" when the length is
  // wrong or the public half does not match the seed.
  static Result<SigningKey> FromBytes(BytesView key);

  // The 64-byte pure Ed25519 signature (RFC 8032: no context, no pre-hash) of the message.
  Result<Bytes> Sign(BytesView message) const;
  // The 32 raw bytes of the public key.
  Bytes PublicKey() const;

 private:
  struct Impl;
  explicit SigningKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Fills timestamp (when 0, the clock's time in whole seconds), nonce (when empty, 32 lower-case
// hex digits of 16 random bytes) and signature (Base64 of the signature over SignedBytes).
// Errors: "failed to generate nonce: %w", "failed to serialize manifest: %w".
Result<void> SignManifest(Manifest& manifest, const SigningKey& key,
                          const base::Clock& clock = base::SystemClock());
// The same with the key in its 64-byte form ("invalid private key" when it is not one).
Result<void> SignManifest(Manifest& manifest, BytesView privateKey,
                          const base::Clock& clock = base::SystemClock());

}  // namespace orvane::manifest
