#pragma once
// The hash profile of an elliptic-curve signing key, and the conversion of a token's raw
// ECDSA signature (r and s side by side, as PKCS#11 CKM_ECDSA returns it) to DER.
// Pure functions; thread-safe.
#include <openssl/x509.h>

#include "internal/asn1/der.h"
#include "internal/asn1/digest.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace orvane::asn1 {

struct ECHashInfo {
  ObjectIdentifier DigestOID;  // SHA-256 or SHA-384
  ObjectIdentifier SigAlgOID;  // ecdsa-with-SHA256 or ecdsa-with-SHA384
  ::orvane::asn1::HashFunc HashFunc = ::orvane::asn1::HashFunc::kSHA256;
  int CurveBits = 256;  // 256 or 384

  // The profile's digest of the data (48 bytes for SHA-384, else 32).
  Bytes ComputeHash(BytesView data) const { return Digest(HashFunc, data); }
};

// P-256: SHA-256, ecdsa-with-SHA256, 256. P-384: SHA-384, ecdsa-with-SHA384, 384.
// Errors: "certificate does not contain an EC public key", "unsupported EC curve: <name>".
Result<ECHashInfo> GetECHashInfo(const X509* cert);

// Whether raw can be r||s on the curve: each half as long as the curve's field (32 bytes for
// 256 bits, 48 for 384). Errors: "unsupported curve bit size: <bits>", "raw ECDSA signature
// length <n>, expected <2n> for <bits>-bit curve".
Result<void> CheckECDSARaw(BytesView raw, int curveBits);

// SEQUENCE { INTEGER r, INTEGER s } from r||s. Errors: those of CheckECDSARaw.
Result<Bytes> ConvertECDSARawToDER(BytesView raw, int curveBits);

}  // namespace orvane::asn1
