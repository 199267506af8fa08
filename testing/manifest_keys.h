#pragma once
// Ed25519 key pairs made at run time for the tests and benchmarks of the release manifest, the
// updater, the launcher and the update server, and the key file form the update server reads.
#include <string>

#include "internal/base/bytes.h"

namespace orvane::testing::keys {

struct KeyPair {
  Bytes privateKey;  // 64 bytes: seed, then public key
  Bytes publicKey;   // 32 bytes
};

// A fresh random key pair (aborts the test program if OpenSSL fails).
KeyPair Generate();
// The key pair of a given 32-byte seed.
KeyPair FromSeed(BytesView seed);

// A PEM text with one block of the given type holding the bytes (Base64 lines of 64).
std::string Pem(BytesView body, const std::string& type = "ED25519 PRIVATE KEY",
                const std::string& headers = "");

}  // namespace orvane::testing::keys
