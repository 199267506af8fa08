#pragma once
// What the two SignedData targets share: their limits, the check that traps, and the signer
// they merge into whatever the parsers accept.
#include <algorithm>

#include "internal/asn1/oids.h"
#include "internal/asn1/signed_data.h"

namespace orvane::fuzz {

inline constexpr asn1::Limits kSignedDataLimits{.maxSize = size_t{1} << 20, .maxDepth = 24};

inline void Check(bool ok) {
  if (!ok) __builtin_trap();
}

inline bool Same(BytesView a, BytesView b) { return std::ranges::equal(a, b); }

// A certificate-like element and a SignerInfo on SHA-384 (a digest the seeds do not list).
inline const Bytes kNewCertificate = {0x30, 0x03, 0x02, 0x01, 0x07};
inline const asn1::SignerInfo& NewSigner() {
  static const asn1::SignerInfo si = [] {
    asn1::SignerInfo s;
    s.IssuerAndSerial = {Bytes{0x30, 0x00}, asn1::Integer::FromInt64(1)};
    s.DigestAlgorithm = asn1::AlgorithmWithoutParams(asn1::kOIDSHA384);
    s.DigestEncryptionAlgorithm = asn1::AlgorithmWithoutParams(asn1::kOIDECDSAWithSHA384);
    s.EncryptedDigest = Bytes(8, 0x42);
    return s;
  }();
  return si;
}

}  // namespace orvane::fuzz
