/*
 * Attaches revocation data for a timestamp authority's certificate to a timestamp token.
 * injectTSARevocationValues picks the first token certificate with an OCSP URL and finds its
 * issuer, either among the token's certificates or through options.issuers. It fetches an OCSP
 * response, wraps it in a revocationValues attribute and hands it to
 * injectUnsignedAttrIntoTSToken. That function splits the token, walks the first SignerInfo
 * element by element, and re-encodes only that SignerInfo (with the attribute appended) and the
 * SignerInfos SET around it. Every other element, including the remaining SignerInfos, is copied
 * as its original bytes before JoinToken reassembles the token.
 */
#include "internal/pades/tsa_revocation.h"

#include <openssl/x509.h>

#include <initializer_list>
#include <optional>
#include <vector>

#include "internal/asn1/der.h"
#include "internal/base/format.h"
#include "internal/base/progress.h"
#include "internal/revocation/chain.h"
#include "internal/revocation/ocsp.h"
#include "internal/timestamp/timestamp.h"
#include "internal/timestamp/token_parts.h"
#include "internal/x509/x509.h"
#include "internal/xlong/xlong.h"

namespace orvane::pades {
namespace {

// id-aa-ets-revocationValues (RFC 5126 6.3.4).
constexpr const char* kRevocationValuesOID = "1.2.840.113549.1.9.16.2.24";

// The next DER element of bytes, whatever its tag, into element (views into bytes, its offset
// counted from the start of bytes); the bytes that follow it.
Result<BytesView> parseNextRaw(BytesView bytes, asn1::Element& element,
                               const asn1::Limits& limits) {
  // element is assigned only after a successful read; the unread remainder is returned.
  asn1::Reader r(bytes, limits);
  auto e = r.Read();
  if (!e) return std::unexpected(e.error());
  element = *e;
  return r.Rest();
}

// SignerInfo ::= SEQUENCE { version, sid, digestAlgorithm, signedAttrs [0] IMPLICIT OPTIONAL,
// signatureAlgorithm, signature, unsignedAttrs [1] IMPLICIT OPTIONAL } (RFC 5652 5.3), each
// element as it stands.
struct SignerInfoParts {
  asn1::Element version, sid, digestAlgorithm;
  std::optional<asn1::Element> signedAttrs;
  asn1::Element signatureAlgorithm, signature;
  std::optional<asn1::Element> unsignedAttrs;
};

// Walks the SignerInfo's contents one element at a time; each element must carry a tag its
// place allows. Bytes after the unsigned attributes are dropped (RFC 5652 defines none).
class SignerInfoWalk {
 public:
  // limits_ holds a reference, so the Limits passed in must outlive the walk.
  SignerInfoWalk(BytesView contents, const asn1::Limits& limits)
      : rest_(contents), limits_(limits) {}

  // Looks only at the first identifier byte, which is enough to spot an optional [0] or [1]
  // constructed element; Step still checks the full tag.
  bool NextTagByteIs(uint8_t tag) const { return !rest_.empty() && rest_[0] == tag; }

  // rest_ advances only when both the read and the tag check succeed. After a tag mismatch, into
  // still holds the rejected element, while the position stays where it was.
  Result<void> Step(std::string_view what, asn1::Element& into,
                    std::initializer_list<asn1::Tag> allowed) {
    auto rest = parseNextRaw(rest_, into, limits_);
    if (!rest) return Wrap(what, rest.error());
    bool ok = false;
    for (const asn1::Tag& tag : allowed) ok = ok || into.tag == tag;
    if (!ok) {
      return Fail(base::Sprintf("%s: unexpected %s at offset %d", what, asn1::TagName(into.tag),
                                into.offset));
    }
    rest_ = *rest;
    return {};
  }

 private:
  BytesView rest_;
  const asn1::Limits& limits_;
};

Result<SignerInfoParts> WalkSignerInfo(BytesView contents, const asn1::Limits& limits) {
  using namespace asn1;
  // sid is either an IssuerAndSerialNumber SEQUENCE or this primitive [0].
  constexpr Tag kSubjectKeyId = ContextTag(0, false);  // sid [0] IMPLICIT OCTET STRING
  constexpr Tag kSignedAttrs = ContextTag(0);
  constexpr Tag kUnsignedAttrs = ContextTag(1);
  SignerInfoParts si;
  SignerInfoWalk walk(contents, limits);
  if (auto ok = walk.Step("parse SI version", si.version, {tags::kInteger}); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = walk.Step("parse SI sid", si.sid, {tags::kSequence, kSubjectKeyId}); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = walk.Step("parse SI digestAlg", si.digestAlgorithm, {tags::kSequence}); !ok) {
    return std::unexpected(ok.error());
  }
  // 0xA0 is the context-specific constructed [0] identifier byte, present only when signed
  // attributes sit here.
  if (walk.NextTagByteIs(0xA0)) {
    si.signedAttrs.emplace();
    if (auto ok = walk.Step("parse SI signedAttrs", *si.signedAttrs, {kSignedAttrs}); !ok) {
      return std::unexpected(ok.error());
    }
  }
  if (auto ok = walk.Step("parse SI sigAlg", si.signatureAlgorithm, {tags::kSequence}); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = walk.Step("parse SI sig", si.signature, {tags::kOctetString}); !ok) {
    return std::unexpected(ok.error());
  }
  // 0xA1 is the same for [1]. If anything else follows the signature, or nothing does,
  // unsignedAttrs stays empty.
  if (walk.NextTagByteIs(0xA1)) {
    si.unsignedAttrs.emplace();
    if (auto ok = walk.Step("parse SI unsignedAttrs", *si.unsignedAttrs, {kUnsignedAttrs}); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return si;
}

}  // namespace

Result<Bytes> injectUnsignedAttrIntoTSToken(BytesView token, BytesView attribute,
                                            const asn1::Limits& limits) {
  using namespace asn1;
  auto parts = timestamp::SplitToken(token, limits);
  if (!parts) {
    // SplitToken's error records which layer failed; that layer picks the prefix.
    const bool outer = parts.error().layer == timestamp::TokenSplitError::Layer::kContentInfo;
    return Wrap(outer ? "parse ContentInfo" : "parse SignedData", std::move(parts.error().cause));
  }
  {
    // One complete Attribute ::= SEQUENCE, nothing after it.
    Reader r(attribute, limits);
    // The attribute is later placed into the SET verbatim, so it must be one SEQUENCE with no
    // trailing bytes.
    auto a = r.Read(tags::kSequence);
    if (!a) return Wrap("parse attribute", a.error());
    if (auto end = r.ExpectEnd("attribute"); !end) return Wrap("parse attribute", end.error());
  }

  // signerInfos is one SET element already checked by SplitToken.
  Element set;
  if (auto rest = parseNextRaw(parts->signerInfos, set, limits); !rest) {
    return Wrap("parse SignedData", rest.error());
  }
  // An empty SET has no first SignerInfo to extend.
  if (set.contents.empty()) return Fail("empty SignerInfos");
  Element first;
  // Only the first SignerInfo changes; others holds the bytes of any that follow it.
  auto others = parseNextRaw(set.contents, first, limits);
  if (!others) return Wrap("parse first SignerInfo", others.error());
  if (first.tag != tags::kSequence) {
    return Fail(base::Sprintf("parse first SignerInfo: unexpected %s", TagName(first.tag)));
  }
  auto si = WalkSignerInfo(first.contents, limits);
  if (!si) return std::unexpected(si.error());

  // The earlier unsigned attributes in their order, then the new one: a SET OF written as it
  // was received, not sorted, so that nothing already there changes its bytes.
  std::vector<Value> unsignedAttrs;
  // The existing attributes' contents go in as one raw run, so their bytes and order stay the
  // same. An empty [1] contributes nothing.
  if (si->unsignedAttrs && !si->unsignedAttrs->contents.empty()) {
    unsignedAttrs.push_back(Value::RawView(si->unsignedAttrs->contents));
  }
  unsignedAttrs.push_back(Value::RawView(attribute));

  std::vector<Value> signerInfo;
  signerInfo.push_back(Value::RawView(si->version.raw));
  signerInfo.push_back(Value::RawView(si->sid.raw));
  signerInfo.push_back(Value::RawView(si->digestAlgorithm.raw));
  if (si->signedAttrs) signerInfo.push_back(Value::RawView(si->signedAttrs->raw));
  signerInfo.push_back(Value::RawView(si->signatureAlgorithm.raw));
  signerInfo.push_back(Value::RawView(si->signature.raw));
  // The [1] wrapper is encoded afresh because its length grows with the added attribute, which in
  // turn changes the lengths of the SEQUENCE and SET.
  signerInfo.push_back(Value::Constructed(ContextTag(1), std::move(unsignedAttrs)));

  std::vector<Value> signerInfos;
  signerInfos.push_back(Sequence(std::move(signerInfo)));
  // The remaining SignerInfos follow unchanged, as raw bytes.
  if (!others->empty()) signerInfos.push_back(Value::RawView(*others));
  const Bytes newSignerInfos = Set(std::move(signerInfos)).Encode();
  // newSignerInfos is a named local, so its bytes exist until JoinToken has returned.
  parts->signerInfos = newSignerInfos;
  return timestamp::JoinToken(*parts);
}

Result<Bytes> injectTSARevocationValues(BytesView token, const Options& options) {
  base::ProgressSink& sink = options.progress.get();
  const base::Progress out = base::Progress::Plain(sink);

  auto certs = timestamp::ExtractTimestampCerts(token);
  if (!certs) return Wrap("no TSA certs in token", certs.error());
  if (certs->empty()) return Fail("no TSA certs in token: the token carries no certificates");

  const x509::Certificates& list = *certs;
  // tsaIndex starts at list.size() to mean "not found". The first certificate with any OCSP URL
  // becomes the TSA certificate, whatever its position in the list.
  size_t tsaIndex = list.size();
  for (size_t i = 0; i < list.size(); ++i) {
    if (!x509::OCSPURLs(list[i].get()).empty()) {
      tsaIndex = i;
      break;
    }
  }
  if (tsaIndex == list.size()) return Fail("no TSA cert with OCSP URL found");
  const x509::CertificatePtr& tsaCert = list[tsaIndex];

  x509::CertificatePtr issuer;
  const std::string issuerName = x509::IssuerRFC2253(tsaCert.get());
  // The issuer is matched by comparing RFC 2253 strings of the TSA certificate's issuer and each
  // other certificate's subject. The TSA certificate itself is skipped, so a self-issued one never
  // counts as its own issuer, and the first match wins.
  for (size_t i = 0; i < list.size() && !issuer; ++i) {
    if (i != tsaIndex && x509::SubjectRFC2253(list[i].get()) == issuerName) issuer = list[i];
  }
  if (!issuer) {
    // Only when the token lacks the issuer is it looked up through options.issuers; the first
    // certificate found is used.
    x509::Certificates found = revocation::GetIssuerCertificates(tsaCert, options.issuers, sink);
    if (found.empty()) return Fail("TSA issuer cert not found");
    issuer = found.front();
  }

  out.Printf("Fetching OCSP for TSA cert: %s\n", x509::SubjectCommonName(tsaCert.get()));
  auto ocsp = revocation::GetOCSPResponse(tsaCert.get(), issuer.get(), sink);
  if (!ocsp) return Wrap("get TSA OCSP", ocsp.error());
  out.Printf("TSA OCSP response: %d bytes\n", ocsp->size());

  // Built from an empty first list and the single OCSP response.
  const Bytes values = xlong::BuildRevocationValues({}, {*ocsp}, sink);
  auto oid = asn1::ObjectIdentifier::FromText(kRevocationValuesOID);
  if (!oid) return std::unexpected(oid.error());
  // The result is SEQUENCE { OID, SET { values } }, the one-SEQUENCE shape that
  // injectUnsignedAttrIntoTSToken checks for.
  const Bytes attribute =
      asn1::Sequence({asn1::ObjectId(*oid), asn1::Set({asn1::Value::RawView(values)})}).Encode();

  // No limits are passed, so the declaration's default applies.
  auto injected = injectUnsignedAttrIntoTSToken(token, attribute);
  if (!injected) return Wrap("inject unsigned attr", injected.error());
  return injected;
}

}  // namespace orvane::pades
