#pragma once
// The two digests of the signature engines: SHA-256, and SHA-384 for signers on P-384.
// Pure functions, thread-safe; a Hasher is used by one task at a time.
#include <openssl/types.h>

#include "internal/base/byte_source.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/openssl.h"

namespace orvane::asn1 {

enum class HashFunc { kSHA256, kSHA384 };

// SHA-256 (32 bytes) or SHA-384 (48 bytes) of the data.
Bytes Digest(HashFunc hash, BytesView data);
inline Bytes Sha256(BytesView data) { return Digest(HashFunc::kSHA256, data); }
inline Bytes Sha384(BytesView data) { return Digest(HashFunc::kSHA384, data); }

// The digest of the bytes [offset, offset + length) of a source, read in blocks. Errors: the
// source's read errors, and those of Hasher::Finish.
Result<Bytes> Digest(HashFunc hash, const base::ByteSource& source, uint64_t offset,
                     uint64_t length);

// The digest of data that arrives in pieces (text hashed as it is written, never joined into
// one buffer for it). Finish ends it; a failure of OpenSSL at any step is reported there.
class Hasher {
 public:
  explicit Hasher(HashFunc hash);
  void Update(BytesView data);
  // Errors: "digest: <OpenSSL's reasons>".
  Result<Bytes> Finish();

 private:
  base::MdCtxPtr ctx_;
  bool ok_ = false;
};

}  // namespace orvane::asn1
