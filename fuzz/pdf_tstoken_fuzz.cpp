// libFuzzer target: the element-level edit of a document timestamp token (the authority's
// revocation values added as an unsigned attribute of its first SignerInfo), over tokens as
// an authority or a hostile peer may send them.
//
// Invariants: a failure carries one of the walk's error texts; an accepted token gives a
// token accepted again, whose encapsulated content, digest algorithms and certificates are
// the input's bytes, whose first SignerInfo ends with the attribute, and whose SignerInfos
// after the first are the input's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/asn1/der.h"
#include "internal/asn1/reader.h"
#include "internal/pades/tsa_revocation.h"
#include "internal/timestamp/token_parts.h"

namespace {

using namespace orvane;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool Same(BytesView a, BytesView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

const Bytes& Attribute() {
  // Attribute { 1.3.6.1.4.1.99999.105.1, SET { OCTET STRING 5A5A5A5A } }.
  static const Bytes attr = [] {
    auto oid = asn1::ObjectIdentifier::FromText("1.3.6.1.4.1.99999.105.1");
    return asn1::Sequence({asn1::ObjectId(*oid), asn1::Set({asn1::OctetString(Bytes(4, 0x5A))})})
        .Encode();
  }();
  return attr;
}

bool KnownError(std::string_view m) {
  static constexpr std::string_view kPrefixes[] = {
      "parse ContentInfo: ",     "parse SignedData: ", "parse first SignerInfo: ",
      "parse SI version: ",      "parse SI sid: ",     "parse SI digestAlg: ",
      "parse SI signedAttrs: ",  "parse SI sigAlg: ",  "parse SI sig: ",
      "parse SI unsignedAttrs: "};
  if (m == "empty SignerInfos") return true;
  return std::ranges::any_of(kPrefixes, [&](std::string_view p) { return m.starts_with(p); });
}

// The first SignerInfo (its raw bytes) and the bytes of the others.
struct Signers {
  BytesView first;
  BytesView others;
};
Signers SplitSigners(BytesView signerInfos) {
  asn1::Reader r(signerInfos);
  auto set = r.ReadSet();
  Check(set.has_value());
  auto first = set->Read();
  Check(first.has_value());
  return {first->raw, set->Rest()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const BytesView input(data, size);
  auto out = pades::injectUnsignedAttrIntoTSToken(input, Attribute());
  if (!out) {
    Check(KnownError(out.error().Message()));
    return 0;
  }
  auto in = timestamp::SplitToken(input);
  auto got = timestamp::SplitToken(*out);
  Check(in.has_value() && got.has_value());
  Check(Same(in->encapContentInfo, got->encapContentInfo));
  Check(Same(in->digestAlgorithms, got->digestAlgorithms));
  Check(in->certificates.size() == got->certificates.size());
  for (size_t i = 0; i < in->certificates.size(); ++i) {
    Check(Same(in->certificates[i], got->certificates[i]));
  }
  Check(in->crls.size() == got->crls.size());
  const Signers before = SplitSigners(in->signerInfos);
  const Signers after = SplitSigners(got->signerInfos);
  Check(Same(before.others, after.others));
  const BytesView tail = after.first.last(std::min(after.first.size(), Attribute().size()));
  Check(Same(tail, Attribute()));

  // The result is accepted again, one attribute longer.
  auto again = pades::injectUnsignedAttrIntoTSToken(*out, Attribute());
  Check(again.has_value() && again->size() > out->size());
  return 0;
}
