#include "internal/restapi/p7s.h"

#include "internal/restapi/reply.h"

namespace orvane::restapi {
namespace {

using asn1::Reader;

// The [0] EXPLICIT content of a ContentInfo or EncapsulatedContentInfo, when present: its one
// inner element. The type before it is read and not checked.
Result<std::optional<asn1::Element>> TypedContent(Reader& outer) {
  auto seq = outer.ReadSequence();
  if (!seq) return std::unexpected(seq.error());
  if (auto type = seq->ReadObjectIdentifier(); !type) return std::unexpected(type.error());
  auto explicitContent = seq->ReadExplicitOptional(0);
  if (!explicitContent) return std::unexpected(explicitContent.error());
  if (!*explicitContent || (*explicitContent)->AtEnd()) return std::optional<asn1::Element>();
  auto inner = (*explicitContent)->Read();
  if (!inner) return std::unexpected(inner.error());
  // An element without contents octets carries nothing (an empty OCTET STRING included).
  if (inner->contents.empty()) return std::optional<asn1::Element>();
  return std::optional<asn1::Element>(*inner);
}

}  // namespace

Result<BytesView> extractOriginalContentFromP7S(BytesView p7s, const asn1::Limits& limits) {
  Reader top(p7s, limits);
  auto content = TypedContent(top);
  if (!content) return Wrap("failed to parse ContentInfo", content.error());
  if (!*content) return Fail("failed to parse SignedData: no content");

  Reader signedData((*content)->raw, limits);
  // SignedData ::= SEQUENCE { version, digestAlgorithms SET, encapContentInfo,
  //   certificates [0] IMPLICIT OPTIONAL, crls [1] IMPLICIT OPTIONAL, signerInfos SET }
  auto sd = signedData.ReadSequence();
  if (!sd) return Wrap("failed to parse SignedData", sd.error());
  if (auto v = sd->ReadInteger(); !v) return Wrap("failed to parse SignedData", v.error());
  if (auto d = sd->Read(asn1::tags::kSet); !d) return Wrap("failed to parse SignedData", d.error());
  auto encapsulated = TypedContent(*sd);
  if (!encapsulated) return Wrap("failed to parse SignedData", encapsulated.error());
  for (uint32_t optional : {0u, 1u}) {
    if (auto o = sd->ReadOptional(asn1::ContextTag(optional)); !o) {
      return Wrap("failed to parse SignedData", o.error());
    }
  }
  if (auto s = sd->Read(asn1::tags::kSet); !s) return Wrap("failed to parse SignedData", s.error());

  if (!*encapsulated) return Fail("no embedded content found in p7s (detached signature)");
  auto octets = asn1::DecodeOctetString(**encapsulated);
  if (!octets) return Wrap("failed to extract content", octets.error());
  LogLine("Extracted original content from p7s: %d bytes", octets->size());
  return *octets;
}

}  // namespace orvane::restapi
