#pragma once
// The two digests of the signature engines: SHA-256, and SHA-384 for signers on P-384.
// Pure functions; thread-safe.
#include "internal/base/bytes.h"

namespace orvane::asn1 {

enum class HashFunc { kSHA256, kSHA384 };

// SHA-256 (32 bytes) or SHA-384 (48 bytes) of the data.
Bytes Digest(HashFunc hash, BytesView data);
inline Bytes Sha256(BytesView data) { return Digest(HashFunc::kSHA256, data); }
inline Bytes Sha384(BytesView data) { return Digest(HashFunc::kSHA384, data); }

}  // namespace orvane::asn1
