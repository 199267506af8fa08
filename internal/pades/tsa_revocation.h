#pragma once
// The timestamp authority's revocation values inside a document timestamp token: its OCSP
// response stored as a revocation-values unsigned attribute (RFC 5126 6.3.4,
// 1.2.840.113549.1.9.16.2.24) of the token's first SignerInfo. Unsigned attributes lie outside
// what the authority signed, so the token is edited at the level of its DER elements: only
// the first SignerInfo's unsigned attributes change, every other element keeps the bytes it
// arrived with.
//
// Thread-safety: pure functions but for the OCSP exchange; calls may run concurrently.
#include <string_view>

#include "internal/asn1/reader.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/pades/pades.h"

namespace orvane::pades {

// The token with the attribute added, or an error (the caller then embeds the token as it
// was received). Errors: "no TSA certs in token: %v", "no TSA cert with OCSP URL found", "TSA
// issuer cert not found", "get TSA OCSP: %v", "inject unsigned attr: %v".
Result<Bytes> injectTSARevocationValues(BytesView token, const Options& options = {});

// The token with attribute (one complete DER Attribute) appended to the first SignerInfo's
// unsigned attributes. Errors: "parse ContentInfo: %v", "parse SignedData: %v", "empty
// SignerInfos", "parse first SignerInfo: %v", "parse SI version: %v", "parse SI sid: %v",
// "parse SI digestAlg: %v", "parse SI signedAttrs: %v", "parse SI sigAlg: %v", "parse SI sig:
// %v", "parse SI unsignedAttrs: %v", and "parse attribute: %v" for an attribute that is not one
// DER SEQUENCE. Every element of the SignerInfo must carry a tag its place allows.
Result<Bytes> injectUnsignedAttrIntoTSToken(BytesView token, BytesView attribute,
                                            const asn1::Limits& limits = {});

}  // namespace orvane::pades
