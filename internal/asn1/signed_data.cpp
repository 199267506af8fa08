#include "internal/asn1/signed_data.h"

#include <algorithm>

#include "internal/asn1/oids.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"

namespace orvane::asn1 {
namespace {

constexpr Tag kContent0 = ContextTag(0, true);
constexpr Tag kCRLs1 = ContextTag(1, true);

Value ContentInfoAround(const ObjectIdentifier& contentType, Value signedData) {
  std::vector<Value> outer;
  outer.push_back(ObjectId(contentType));
  outer.push_back(Explicit(0, std::move(signedData)));
  return Sequence(std::move(outer));
}

Value DigestAlgorithmsOf(const ObjectIdentifier& digestOID) {
  std::vector<Value> algs;
  algs.push_back(ToValue(AlgorithmWithoutParams(digestOID)));
  return Set(std::move(algs));
}

Value RawList(Tag tag, const std::vector<BytesView>& elements) {
  std::vector<Value> children;
  children.reserve(elements.size());
  for (BytesView e : elements) children.push_back(Value::RawView(e));
  return Value::Constructed(tag, std::move(children));
}

// Shared by both forms: the SignedData around an encapContentInfo.
Bytes Assemble(BytesView signerCertDER, Value encap, std::span<const Bytes> crls,
               const ObjectIdentifier& digestOID, const Bytes& signerInfoDER) {
  std::vector<Value> sd;
  sd.push_back(IntegerValue(1));
  sd.push_back(DigestAlgorithmsOf(digestOID));
  sd.push_back(std::move(encap));
  std::vector<Value> certs;
  certs.push_back(Value::RawView(signerCertDER));
  sd.push_back(Value::Constructed(kContent0, std::move(certs)));
  if (!crls.empty()) {
    std::vector<Value> list;
    for (const Bytes& crl : crls) list.push_back(Value::RawView(crl));
    sd.push_back(Value::Constructed(kCRLs1, std::move(list)));
  }
  std::vector<Value> signers;
  signers.push_back(Value::RawView(signerInfoDER));
  sd.push_back(Set(std::move(signers)));
  return ContentInfoAround(kOIDSignedData, Sequence(std::move(sd))).Encode();
}

std::string HexHead(BytesView b, size_t n) {
  return base::HexEncode(b.subspan(0, std::min(n, b.size())));
}

Result<void> ParseContent(ParsedSignedData& out, const Reader& outer, const Element& content0) {
  auto inner = outer.Enter(content0);
  if (!inner) return std::unexpected(inner.error());
  auto sdElem = inner->Read(tags::kSequence);
  if (!sdElem) return std::unexpected(sdElem.error());
  if (auto end = inner->ExpectEnd("SignedData"); !end) return std::unexpected(end.error());
  auto sd = inner->Enter(*sdElem);
  if (!sd) return std::unexpected(sd.error());

  auto version = sd->ReadInt64();
  if (!version) return std::unexpected(version.error());
  out.Version = *version;

  auto algs = sd->ReadSet();
  if (!algs) return std::unexpected(algs.error());
  out.DigestAlgorithms = algs->Enclosing().raw;
  while (!algs->AtEnd()) {
    auto alg = algs->ReadSequence();
    if (!alg) return std::unexpected(alg.error());
    auto oid = alg->ReadObjectIdentifier();
    if (!oid) return std::unexpected(oid.error());
    out.DigestAlgorithmOIDs.push_back(std::move(*oid));
  }

  auto encap = sd->ReadSequence();
  if (!encap) return std::unexpected(encap.error());
  out.ContentInfo = encap->Enclosing().raw;
  auto eType = encap->ReadObjectIdentifier();
  if (!eType) return std::unexpected(eType.error());
  out.EContentType = std::move(*eType);
  auto eContent = encap->ReadExplicitOptional(0);
  if (!eContent) return std::unexpected(eContent.error());
  if (*eContent) {
    auto octets = (*eContent)->ReadOctetString();
    if (!octets) return std::unexpected(octets.error());
    if (auto end = (*eContent)->ExpectEnd("eContent"); !end) return std::unexpected(end.error());
    out.EContent = *octets;
  }
  if (auto end = encap->ExpectEnd("encapContentInfo"); !end) return std::unexpected(end.error());

  auto certificates = sd->ReadOptionalList(kContent0);
  if (!certificates) return std::unexpected(certificates.error());
  out.Certificates = std::move(*certificates);
  auto crls = sd->ReadOptionalList(kCRLs1);
  if (!crls) return std::unexpected(crls.error());
  out.CRLs = std::move(*crls);

  auto signers = sd->ReadSet();
  if (!signers) return std::unexpected(signers.error());
  while (!signers->AtEnd()) {
    auto si = signers->Read(tags::kSequence);
    if (!si) return std::unexpected(si.error());
    out.SignerInfos.push_back(si->raw);
  }
  return sd->ExpectEnd("signerInfos");
}

}  // namespace

Bytes BuildSignedData(BytesView signerCertDER, BytesView content, std::string_view level,
                      const SignerInfo& signerInfo, std::span<const Bytes> crls,
                      const ObjectIdentifier& digestOID, base::ProgressSink& progress) {
  const base::Progress out = base::Progress::Logged(progress);
  std::vector<Value> encap;
  encap.push_back(ObjectId(kOIDData));
  encap.push_back(Explicit(0, OctetStringView(content)));

  // At p4 and esa the revocation data travels in the unsigned attributes, and the archive
  // timestamp's hash covers no crls field.
  std::span<const Bytes> written;
  if (level != "p4" && level != "esa" && !crls.empty()) {
    out.Printf("Including %d CRLs in SignedData.crls\n", crls.size());
    written = crls;
  }
  Bytes signerInfoDER = Encode(signerInfo);
  out.Printf("SignerInfo marshalled: %d bytes\n", signerInfoDER.size());
  out.Printf("SignerInfo bytes (first 64): %s\n", HexHead(signerInfoDER, 64));
  return Assemble(signerCertDER, Sequence(std::move(encap)), written, digestOID, signerInfoDER);
}

Bytes BuildDetachedSignedData(BytesView signerCertDER, const ObjectIdentifier& digestOID,
                              const SignerInfo& signerInfo) {
  std::vector<Value> encap;
  encap.push_back(ObjectId(kOIDData));
  return Assemble(signerCertDER, Sequence(std::move(encap)), {}, digestOID, Encode(signerInfo));
}

Result<ParsedSignedData> ParseSignedData(BytesView der, const Limits& limits) {
  ParsedSignedData out;
  Reader top(der, limits);
  // The ContentInfo (RFC 5652 3): SEQUENCE { contentType, [0] EXPLICIT content OPTIONAL }.
  // Whatever follows it is not ours to judge.
  auto fields = top.ReadSequence();
  if (!fields) return Wrap("parse ContentInfo", fields.error());
  auto type = fields->ReadObjectIdentifier();
  if (!type) return Wrap("parse ContentInfo", type.error());
  out.ContentType = std::move(*type);
  auto content0 = fields->ReadOptional(kContent0);
  if (!content0) return Wrap("parse ContentInfo", content0.error());
  if (auto end = fields->ExpectEnd("ContentInfo"); !end)
    return Wrap("parse ContentInfo", end.error());

  if (!*content0) return Fail("parse SignedData: asn1: ContentInfo has no content");
  if (out.ContentType != kOIDSignedData) {
    return Fail(base::Sprintf("parse SignedData: content type %v is not signed-data",
                              out.ContentType.ToString()));
  }
  auto parsed = ParseContent(out, *fields, **content0);
  if (!parsed) return Wrap("parse SignedData", parsed.error());
  return out;
}

Result<Bytes> AddSignerInfoToExisting(BytesView existing, BytesView signerCertDER,
                                      const SignerInfo& signerInfo, const Limits& limits,
                                      base::ProgressSink& progress) {
  const base::Progress out = base::Progress::Logged(progress);
  out.Println("\n=== Adding Parallel Signature to Existing SignedData ===");
  auto parsed = ParseSignedData(existing, limits);
  if (!parsed) return std::unexpected(parsed.error());
  ParsedSignedData& sd = *parsed;
  out.Printf("Existing SignedData: %d signers, %d certs\n", sd.SignerInfos.size(),
             sd.Certificates.size());

  Bytes signerInfoDER = Encode(signerInfo);
  sd.Certificates.push_back(signerCertDER);
  sd.SignerInfos.push_back(signerInfoDER);
  out.Printf("New SignedData: %d signers, %d certs\n", sd.SignerInfos.size(),
             sd.Certificates.size());

  // RFC 5652 5.1: digestAlgorithms lists every signer's digest algorithm, so that a verifier
  // reading the content once can hash it for all of them.
  Value digestAlgorithms = Value::RawView(sd.DigestAlgorithms);
  const ObjectIdentifier& newDigest = signerInfo.DigestAlgorithm.Algorithm;
  if (std::find(sd.DigestAlgorithmOIDs.begin(), sd.DigestAlgorithmOIDs.end(), newDigest) ==
      sd.DigestAlgorithmOIDs.end()) {
    out.Printf("Adding digest algorithm %v to SignedData.digestAlgorithms\n", newDigest.ToString());
    std::vector<Value> members;
    // The SET and its members were read once already by ParseSignedData.
    Reader r(sd.DigestAlgorithms, limits);
    if (auto algorithms = r.ReadList(tags::kSet)) {
      for (BytesView m : *algorithms) members.push_back(Value::RawView(m));
    }
    members.push_back(ToValue(AlgorithmWithoutParams(newDigest)));
    digestAlgorithms = SetOf(std::move(members));
  }

  std::vector<Value> fields;
  fields.push_back(IntegerValue(sd.Version));
  fields.push_back(std::move(digestAlgorithms));
  fields.push_back(Value::RawView(sd.ContentInfo));
  fields.push_back(RawList(kContent0, sd.Certificates));
  if (!sd.CRLs.empty()) fields.push_back(RawList(kCRLs1, sd.CRLs));
  fields.push_back(RawList(tags::kSet, sd.SignerInfos));
  Bytes merged = ContentInfoAround(sd.ContentType, Sequence(std::move(fields))).Encode();
  out.Println("\u2713 Parallel signature added successfully");
  return merged;
}

}  // namespace orvane::asn1
