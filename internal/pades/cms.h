#pragma once
// The detached CMS SignedData that a PDF signature dictionary's /Contents holds (PAdES with the
// subfilter ETSI.CAdES.detached): over the caller's byte-range digest, three signed attributes
// (content-type, message-digest, signing-certificate-v2; no signing-time, which /M carries, and
// no signature policy), signed on the token, with an optional signature timestamp.
//
// Key profiles, fixed by the certificate's public key:
//   P-256  SHA-256, ecdsa-with-SHA256, CKM_ECDSA over the 32-byte digest
//   P-384  SHA-384, ecdsa-with-SHA384, CKM_ECDSA over the 48-byte digest
//   other  SHA-256, sha256WithRSAEncryption, CKM_RSA_PKCS over the DigestInfo
//
// Thread-safety: no shared state; the token session must not be used by another task while a
// call runs.
#include <string_view>

#include "internal/asn1/digest.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/pades/pades.h"
#include "internal/pkcs11/session.h"

namespace orvane::pades {

// The digest the byte ranges are taken with for this signer: SHA-384 for a P-384 key, SHA-256
// for every other key. Errors: those of asn1::GetECHashInfo for an EC key on another curve.
Result<asn1::HashFunc> ByteRangeDigestFor(const X509* signer);

// The DER ContentInfo of the detached SignedData. level is the caller's keyword: at "t" and
// "esa" the timestamp is required ("timestamp required for PAdES %s: %v"), at every other
// level its failure is printed and the signature goes on without it. An empty source never
// contacts a timestamp service. The session stays open for the caller.
Result<Bytes> createDetachedCMS(const pkcs11::TokenSession& token, BytesView digest,
                                std::string_view level, std::string_view timestampSource,
                                std::string_view timestampUser, std::string_view timestampPassword,
                                const Options& options = {});

}  // namespace orvane::pades
