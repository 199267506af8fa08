/*
 * Loads an Ed25519 private key from a PEM file, turns it into a reusable SigningKey and signs
 * manifests with it through OpenSSL. A key is 64 bytes: a 32-byte seed followed by its 32-byte
 * public half. FromBytes checks that half against the public key derived from the seed.
 * SignManifest fills in a missing timestamp and nonce first, so the signature covers both, then
 * signs SignedBytes and stores the signature as Base64.
 */
#include "internal/manifest/signing.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/openssl.h"
#include "internal/manifest/nonce.h"

namespace orvane::manifest {
namespace {

constexpr size_t kSeedSize = 32;
constexpr size_t kPublicKeySize = 32;
constexpr size_t kPrivateKeySize = kSeedSize + kPublicKeySize;
constexpr size_t kSignatureSize = 64;
// A key file is a few hundred bytes; anything much larger is not one.
constexpr size_t kMaxKeyFileSize = 64 << 10;

using BioPtr = base::OpenSslPtr<BIO, BIO_free_all>;
using PkeyPtr = base::OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using MdCtxPtr = base::OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;

// Wipes a buffer that held key material when it goes out of scope.
template <class T>
struct Wiper {
  // A reference: the wrapped buffer must outlive the Wiper.
  T& buffer;
  ~Wiper() { OPENSSL_cleanse(buffer.data(), buffer.size()); }
};

}  // namespace

struct SigningKey::Impl {
  PkeyPtr pkey;
  Bytes publicKey;
};

Result<Bytes> LoadPrivateKey(const std::filesystem::path& path) {
  auto text = base::ReadFileLimited(path, kMaxKeyFileSize);
  if (!text) return Wrap("failed to read private key file", text.error());
  // Wipes the file text on every return path below.
  Wiper<std::string> wipeText{*text};

  BioPtr bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  if (!bio) return std::unexpected(base::OpenSslError("failed to read private key file"));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  // The first PEM block, whatever its type and headers.
  int ok = PEM_read_bio(bio.get(), &name, &header, &data, &length);
  base::OpenSslFree<char> nameOwner(name), headerOwner(header);
  base::OpenSslClearFree<unsigned char> dataOwner(
      data, {.size = length > 0 ? static_cast<size_t>(length) : 0});
  // Clears OpenSSL's error queue whether or not the read worked; any failure is reported only as
  // "invalid private key".
  ERR_clear_error();
  if (ok != 1 || data == nullptr || length < 0) return Fail("invalid private key");
  Bytes key(data, data + length);
  // Frees and clears the decoded PEM data at once, since the key now lives in its own copy.
  dataOwner.reset();

  // Refuse a key whose stored public half does not belong to its seed: signatures made with
  // it would verify under no published key.
  auto check = SigningKey::FromBytes(key);
  if (!check) {
    OPENSSL_cleanse(key.data(), key.size());
    return std::unexpected(check.error());
  }
  return key;
}

Result<SigningKey> SigningKey::FromBytes(BytesView key) {
  // Only the seed goes to OpenSSL. The stored public half is compared with the derived one using
  // CRYPTO_memcmp, whose running time does not depend on where the bytes differ.
  if (key.size() != kPrivateKeySize) return Fail("invalid private key");
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), kSeedSize));
  if (!pkey) {
    ERR_clear_error();
    return Fail("invalid private key");
  }
  Bytes publicKey(kPublicKeySize);
  size_t len = publicKey.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), publicKey.data(), &len) != 1 ||
      len != kPublicKeySize ||
      CRYPTO_memcmp(publicKey.data(), key.data() + kSeedSize, kPublicKeySize) != 0) {
    ERR_clear_error();
    return Fail("invalid private key");
  }
  // Impl is shared, so copies of a SigningKey use the same OpenSSL key.
  auto impl = std::make_shared<Impl>();
  impl->pkey = std::move(pkey);
  impl->publicKey = std::move(publicKey);
  return SigningKey(std::move(impl));
}

Result<Bytes> SigningKey::Sign(BytesView message) const {
  // Each call gets a fresh context, so concurrent Sign calls on one key share no context.
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return std::unexpected(base::OpenSslError("EVP_MD_CTX_new"));
  // Ed25519 is used through the one-shot interface with no digest: the message is hashed
  // inside the algorithm (RFC 8032, pure Ed25519).
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, impl_->pkey.get()) != 1) {
    return std::unexpected(base::OpenSslError("EVP_DigestSignInit"));
  }
  Bytes signature(kSignatureSize);
  size_t len = signature.size();
  // A length other than 64 counts as an OpenSSL failure.
  if (EVP_DigestSign(ctx.get(), signature.data(), &len, message.data(), message.size()) != 1 ||
      len != kSignatureSize) {
    return std::unexpected(base::OpenSslError("EVP_DigestSign"));
  }
  return signature;
}

Bytes SigningKey::PublicKey() const { return impl_->publicKey; }

Result<void> SignManifest(Manifest& manifest, const SigningKey& key, const base::Clock& clock) {
  // A preset timestamp or nonce is signed as given. Only zero and empty values are filled in, the
  // nonce as 16 random bytes hex-encoded into 32 characters.
  if (manifest.timestamp == 0) {
    manifest.timestamp =
        std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  }
  if (manifest.nonce.empty()) {
    uint8_t random[16];
    if (auto drawn = DrawNonceBytes(random); !drawn) {
      return Wrap("failed to generate nonce", drawn.error());
    }
    manifest.nonce = base::HexEncode(random);
  }
  // Cleared first, so that on any failure below the manifest holds no stale signature.
  manifest.signature.clear();
  auto bytes = SignedBytes(manifest);
  if (!bytes) return Wrap("failed to serialize manifest", bytes.error());
  auto signature = key.Sign(AsBytes(*bytes));
  if (!signature) return std::unexpected(signature.error());
  // The 64 signature bytes become 88 Base64 characters.
  manifest.signature = base::Base64Encode(*signature);
  return {};
}

// Builds a fresh SigningKey from the 64 raw bytes on every call.
Result<void> SignManifest(Manifest& manifest, BytesView privateKey, const base::Clock& clock) {
  auto key = SigningKey::FromBytes(privateKey);
  if (!key) return std::unexpected(key.error());
  return SignManifest(manifest, *key, clock);
}

}  // namespace orvane::manifest
