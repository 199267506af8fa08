/*
 * Computes SHA-256 or SHA-384 through OpenSSL, either in one call on a buffer or by feeding a
 * Hasher block by block from a ByteSource range. Hasher latches the first EVP failure in ok_, so
 * errors from init or any Update surface only at Finish.
 */
#include "internal/asn1/digest.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace orvane::asn1 {

Bytes Digest(HashFunc hash, BytesView data) {
  // Any value other than kSHA384 gives SHA-256.
  if (hash == HashFunc::kSHA384) {
    Bytes out(SHA384_DIGEST_LENGTH);
    SHA384(data.data(), data.size(), out.data());
    return out;
  }
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

Result<Bytes> Digest(HashFunc hash, const base::ByteSource& source, uint64_t offset,
                     uint64_t length) {
  Hasher hasher(hash);
  // Each block the source delivers goes straight into the hasher, so the range is never held in
  // one buffer.
  auto read = source.Read(offset, length, [&hasher](BytesView block) -> Result<void> {
    hasher.Update(block);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return hasher.Finish();
}

Hasher::Hasher(HashFunc hash) : ctx_(EVP_MD_CTX_new()) {
  const EVP_MD* md = hash == HashFunc::kSHA384 ? EVP_sha384() : EVP_sha256();
  // ok_ starts false if the context could not be allocated, and each later step runs only while it
  // is still true.
  ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), md, nullptr) == 1;
}

void Hasher::Update(BytesView data) {
  ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) == 1;
}

Result<Bytes> Hasher::Finish() {
  // Sized for the largest digest, then cut to the length OpenSSL reports: 32 or 48.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  ok_ = ok_ && EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) == 1;
  if (!ok_) return std::unexpected(base::OpenSslError("digest"));
  out.resize(len);
  return out;
}

}  // namespace orvane::asn1
