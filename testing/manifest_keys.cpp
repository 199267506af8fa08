/*
 * Makes Ed25519 key pairs with OpenSSL, from a given 32-byte seed or from random bytes, and wraps
 * bytes in PEM armor.
 */
#include "testing/manifest_keys.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "internal/base/encoding.h"
#include "internal/base/openssl.h"

namespace orvane::testing::keys {

KeyPair FromSeed(BytesView seed) {
  base::OpenSslPtr<EVP_PKEY, EVP_PKEY_free> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  // A seed OpenSSL rejects, such as one of the wrong length, ends the whole program instead of
  // returning an error.
  if (!pkey) std::abort();
  KeyPair pair;
  pair.publicKey.resize(32);
  size_t len = 32;
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pair.publicKey.data(), &len) != 1) std::abort();
  pair.privateKey.assign(seed.begin(), seed.end());
  pair.privateKey.insert(pair.privateKey.end(), pair.publicKey.begin(), pair.publicKey.end());
  return pair;
}

KeyPair Generate() {
  uint8_t seed[32];
  if (RAND_bytes(seed, sizeof seed) != 1) std::abort();
  return FromSeed(seed);
}

std::string Pem(BytesView body, const std::string& type, const std::string& headers) {
  std::string b64 = base::Base64Encode(body);
  std::string out = "-----BEGIN " + type + "-----\n";
  // Headers go right after the BEGIN line with a single line break; any blank separator line is
  // the caller's to supply.
  if (!headers.empty()) out += headers + "\n";
  // Base64 is cut into 64-character lines: a 48-byte body gives one line, a 49-byte body two.
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END " + type + "-----\n";
  return out;
}

}  // namespace orvane::testing::keys
