#pragma once
// A timestamp token cut into the layers that editors of a finished token change or keep
// (RFC 5652 sections 3 and 5.1): the ContentInfo's content type, the SignedData's version and
// its members. Everything the authority signed (encapContentInfo, signerInfos) and the
// digest algorithms stay views of the token as received, so a token put together again from
// unchanged parts keeps those bytes; only the outer layers are encoded anew.
//
// Pure functions; safe from any thread.
#include <expected>
#include <vector>

#include "internal/asn1/der.h"
#include "internal/asn1/reader.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace orvane::timestamp {

// Views into the token (or into bytes the editor keeps alive until JoinToken has run).
struct TokenParts {
  asn1::ObjectIdentifier contentType;
  asn1::Integer version;
  BytesView digestAlgorithms;  // SET, as it stands
  BytesView encapContentInfo;  // SEQUENCE, as it stands
  std::vector<BytesView> certificates;
  std::vector<BytesView> crls;
  BytesView signerInfos;  // SET, as it stands
};

// Which layer a token failed in, with the reader's bare cause; callers put their own prefix.
struct TokenSplitError {
  enum class Layer { kContentInfo, kSignedData };
  Layer layer = Layer::kContentInfo;
  Error cause;
};

// ContentInfo ::= SEQUENCE { contentType, content [0] EXPLICIT SignedData }; bytes after the
// ContentInfo are ignored. A ContentInfo without content fails in the SignedData layer.
std::expected<TokenParts, TokenSplitError> SplitToken(BytesView token,
                                                      const asn1::Limits& limits = {});

// The token of the parts: content type and version encoded anew, the other members as the
// views hold them, the [0] certificates and [1] crls lists written only when not empty.
// Lengths are minimal DER of any size.
Bytes JoinToken(const TokenParts& parts);

}  // namespace orvane::timestamp
