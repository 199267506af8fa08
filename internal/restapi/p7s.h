#pragma once
// The content that a ".p7s" document envelops, so that the CAdES routes can add a parallel
// signature over it (RFC 5652 sections 3 and 5.1). The bytes come from a web application:
// they are read with the bounded DER reader and its limits.
//
// Pure function; callable from any thread.
#include "internal/asn1/reader.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace orvane::restapi {

// ContentInfo (content type, [0] EXPLICIT content, optional; bytes after it ignored) holding a
// SignedData (version, digest algorithms, encapsulated content info, [0] certificates and [1]
// CRLs optional, signer infos; neither content type checked) whose encapsulated [0] content is
// an OCTET STRING: its octets, a view into p7s. Errors: "failed to parse ContentInfo: ...",
// "failed to parse SignedData: ...", "failed to extract content: ...", and "no embedded
// content found in p7s (detached signature)" when the content is absent or empty.
Result<BytesView> extractOriginalContentFromP7S(BytesView p7s, const asn1::Limits& limits = {});

}  // namespace orvane::restapi
