#include "internal/asn1/digest.h"

#include <openssl/sha.h>

namespace orvane::asn1 {

Bytes Digest(HashFunc hash, BytesView data) {
  if (hash == HashFunc::kSHA384) {
    Bytes out(SHA384_DIGEST_LENGTH);
    SHA384(data.data(), data.size(), out.data());
    return out;
  }
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

}  // namespace orvane::asn1
