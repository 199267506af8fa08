#include "internal/asn1/signed_data.h"

#include <algorithm>

#include "internal/asn1/oids.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/memory.h"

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

constexpr const char* kNoContent = "parse SignedData: asn1: ContentInfo has no content";

std::string NotSignedData(const ObjectIdentifier& type) {
  return base::Sprintf("parse SignedData: content type %v is not signed-data", type.ToString());
}

std::string HexHead(BytesView b, size_t n) {
  return base::HexEncode(b.subspan(0, std::min(n, b.size())));
}

Value RawList(Tag tag, const std::vector<BytesView>& elements) {
  std::vector<Value> children;
  children.reserve(elements.size());
  for (BytesView e : elements) children.push_back(Value::RawView(e));
  return Value::Constructed(tag, std::move(children));
}

// Shared by every form: the SignedData around an encapContentInfo.
Value Assemble(BytesView signerCertDER, Value encap, std::span<const Bytes> crls,
               const ObjectIdentifier& digestOID, Bytes signerInfoDER) {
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
  signers.push_back(Value::Raw(std::move(signerInfoDER)));
  sd.push_back(Set(std::move(signers)));
  return ContentInfoAround(kOIDSignedData, Sequence(std::move(sd)));
}

// The enveloping SignedData around the content's OCTET STRING (held, or External), with
// BuildSignedData's lines.
Value Enveloping(BytesView signerCertDER, Value octets, std::string_view level,
                 const SignerInfo& signerInfo, std::span<const Bytes> crls,
                 const ObjectIdentifier& digestOID, base::ProgressSink& progress) {
  const base::Progress out = base::Progress::Logged(progress);
  std::vector<Value> encap;
  encap.push_back(ObjectId(kOIDData));
  encap.push_back(Explicit(0, std::move(octets)));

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
  return Assemble(signerCertDER, Sequence(std::move(encap)), written, digestOID,
                  std::move(signerInfoDER));
}

// A tree holding one External value of the source's bytes [offset, offset + length), in parts.
SignatureParts PartsAround(const Value& tree, const base::ByteSource& source, uint64_t offset,
                           uint64_t length, ContentDigest digest) {
  Value::Around around = tree.EncodeAround();
  SignatureParts parts;
  parts.head = std::move(around.before);
  parts.content = &source;
  parts.offset = offset;
  parts.length = length;
  parts.digest = std::move(digest);
  parts.tail = std::move(around.after);
  return parts;
}

// SignedData (RFC 5652 5.1), its fields before the encapContentInfo: version and
// digestAlgorithms.
Result<void> ReadVersionAndAlgorithms(ParsedSignedData& out, Reader& sd) {
  auto version = sd.ReadInt64();
  if (!version) return std::unexpected(version.error());
  out.Version = *version;

  auto algs = sd.ReadSet();
  if (!algs) return std::unexpected(algs.error());
  out.DigestAlgorithms = algs->Enclosing().raw;
  while (!algs->AtEnd()) {
    auto alg = algs->ReadSequence();
    if (!alg) return std::unexpected(alg.error());
    auto oid = alg->ReadObjectIdentifier();
    if (!oid) return std::unexpected(oid.error());
    out.DigestAlgorithmOIDs.push_back(std::move(*oid));
  }
  return {};
}

// Its fields after the encapContentInfo: certificates, crls, signerInfos, and nothing more.
Result<void> ReadCertificatesAndSigners(ParsedSignedData& out, Reader& sd) {
  auto certificates = sd.ReadOptionalList(kContent0);
  if (!certificates) return std::unexpected(certificates.error());
  out.Certificates = std::move(*certificates);
  auto crls = sd.ReadOptionalList(kCRLs1);
  if (!crls) return std::unexpected(crls.error());
  out.CRLs = std::move(*crls);

  auto signers = sd.ReadSet();
  if (!signers) return std::unexpected(signers.error());
  while (!signers->AtEnd()) {
    auto si = signers->Read(tags::kSequence);
    if (!si) return std::unexpected(si.error());
    out.SignerInfos.push_back(si->raw);
  }
  return sd.ExpectEnd("signerInfos");
}

Result<void> ParseContent(ParsedSignedData& out, const Reader& outer, const Element& content0) {
  auto inner = outer.Enter(content0);
  if (!inner) return std::unexpected(inner.error());
  auto sdElem = inner->Read(tags::kSequence);
  if (!sdElem) return std::unexpected(sdElem.error());
  if (auto end = inner->ExpectEnd("SignedData"); !end) return std::unexpected(end.error());
  auto sd = inner->Enter(*sdElem);
  if (!sd) return std::unexpected(sd.error());

  if (auto head = ReadVersionAndAlgorithms(out, *sd); !head) return head;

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

  return ReadCertificatesAndSigners(out, *sd);
}

}  // namespace

Bytes BuildSignedData(BytesView signerCertDER, BytesView content, std::string_view level,
                      const SignerInfo& signerInfo, std::span<const Bytes> crls,
                      const ObjectIdentifier& digestOID, base::ProgressSink& progress) {
  return Enveloping(signerCertDER, OctetStringView(content), level, signerInfo, crls, digestOID,
                    progress)
      .Encode();
}

SignatureParts BuildSignedDataParts(BytesView signerCertDER, const base::ByteSource& content,
                                    ContentDigest contentDigest, std::string_view level,
                                    const SignerInfo& signerInfo, std::span<const Bytes> crls,
                                    const ObjectIdentifier& digestOID,
                                    base::ProgressSink& progress) {
  const Value tree = Enveloping(signerCertDER, Value::External(tags::kOctetString, content.Size()),
                                level, signerInfo, crls, digestOID, progress);
  return PartsAround(tree, content, 0, content.Size(), std::move(contentDigest));
}

Bytes BuildDetachedSignedData(BytesView signerCertDER, const ObjectIdentifier& digestOID,
                              const SignerInfo& signerInfo) {
  std::vector<Value> encap;
  encap.push_back(ObjectId(kOIDData));
  return Assemble(signerCertDER, Sequence(std::move(encap)), {}, digestOID, Encode(signerInfo))
      .Encode();
}

Result<void> SignatureParts::WriteTo(const base::ByteSource::BlockFn& write) const {
  if (auto w = write(head); !w) return w;
  if (length > 0) {
    if (content == nullptr) return Fail("signature parts: no source for the content");
    if (digest.value.empty()) return Fail("signature parts: no digest of the content");
    // Each block is hashed as it is handed on: what is hashed is what is written.
    Hasher again(digest.hash);
    auto copied = content->Read(offset, length, [&](BytesView block) -> Result<void> {
      again.Update(block);
      return write(block);
    });
    if (!copied) return copied;
    auto found = again.Finish();
    if (!found) return std::unexpected(found.error());
    if (*found != digest.value) return std::unexpected(content->ChangedError());
  }
  return write(tail);
}

Result<Bytes> SignatureParts::Join() const {
  Bytes out;
  out.reserve(static_cast<size_t>(Size()));
  base::AdviseHugePages(out.data(), out.capacity());
  auto written = WriteTo([&out](BytesView block) -> Result<void> {
    out.insert(out.end(), block.begin(), block.end());
    return {};
  });
  if (!written) return std::unexpected(written.error());
  return out;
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

  if (!*content0) return Fail(kNoContent);
  if (out.ContentType != kOIDSignedData) return Fail(NotSignedData(out.ContentType));
  auto parsed = ParseContent(out, *fields, **content0);
  if (!parsed) return Wrap("parse SignedData", parsed.error());
  return out;
}

namespace {

// The longest identifier and length octets the reader takes: a tag number of 32 bits (six
// octets) and eight length octets after the first.
constexpr size_t kLongestHeader = 6 + 9;
// How much of the source a walk reads first: far more than the fields before any content take.
constexpr size_t kFirstHead = 64 * 1024;

// Whether the element ends by `end`. Its length is compared with the room its identifier and
// length octets leave, never added to its offset: a length of nearly 2^64 would make the sum
// come round to a small end inside the input.
bool EndsBy(const ElementHeader& h, uint64_t end) {
  const uint64_t contents = uint64_t{h.offset} + h.headerSize;
  return contents <= end && h.length <= end - contents;
}

// A walk over the first bytes of the source (the head) that learns how many more it needs when
// an element it must read whole runs past the head's end: its steps then fail, and need says
// how many leading bytes of the source to read before walking again.
class HeadWalk {
 public:
  HeadWalk(BytesView head, uint64_t sourceSize)
      : head_(head), sourceSize_(sourceSize), partial_(head.size() < sourceSize) {}

  BytesView Head() const { return head_; }
  size_t Need() const { return need_; }

  // Whether the next element of r, whole or its identifier and length octets only, runs past
  // the head where the source goes on: then Need() is set. (Where r's input ends before the
  // head's, an element that runs past it is malformed, and the read itself says so.)
  bool CutOff(const Reader& r, bool headerOnly) {
    if (!partial_) return false;
    const BytesView rest = r.Rest();
    if (rest.data() + rest.size() != head_.data() + head_.size()) return false;
    auto h = r.PeekHeader();
    if (!h) {
      if (rest.size() >= kLongestHeader) return false;
      need_ = head_.size() + kLongestHeader;
      return true;
    }
    if (headerOnly || EndsBy(*h, head_.size())) return false;
    // One that runs past the source is refused by the read once the source is all there.
    need_ = EndsBy(*h, sourceSize_) ? h->End() : sourceSize_;
    return true;
  }
  // The next `count` elements of r read whole by step, unless one of them is cut off.
  template <class Step>
  auto Whole(Reader& r, Step step, int count = 1) -> decltype(step(r)) {
    Reader ahead = r;
    for (int i = 0; i < count; ++i) {
      if (CutOff(ahead, false)) return Fail("asn1: more of the input needed");
      if (!ahead.Read()) break;  // malformed: step says how
    }
    return step(r);
  }
  Result<Reader> Opening(Reader& r, const Tag& tag, ElementHeader& header) {
    if (CutOff(r, true)) return Fail("asn1: more of the input needed");
    return r.ReadOpening(tag, header);
  }

 private:
  BytesView head_;
  uint64_t sourceSize_;
  bool partial_;
  size_t need_ = 0;
};

Error Truncated(const ElementHeader& h, uint64_t room) {
  return Error(base::Sprintf("asn1: data truncated at offset %d (element of %d bytes, %d remain)",
                             h.offset, h.length, room));
}

Error Unexpected(std::string_view what, uint64_t offset) {
  return Error(base::Sprintf("asn1: unexpected data after %s at offset %d", what, offset));
}

// The element opened inside its enclosing one (or the source), whose contents end at `end`, as
// Reader::Parse holds an element to the input.
Result<void> Within(const ElementHeader& h, uint64_t end) {
  if (EndsBy(h, end)) return {};
  const uint64_t contents = uint64_t{h.offset} + h.headerSize;
  return std::unexpected(Truncated(h, contents <= end ? end - contents : 0));
}

// Where the walk of the head found the parts of the SignedData.
struct Layout {
  uint64_t tailStart = 0;  // after the encapContentInfo
  uint64_t sdEnd = 0;      // end of the SignedData's contents
  uint64_t heldHead = 0;   // of the head, the bytes the record keeps
};

// ContentInfo and SignedData as ParseSignedData reads them, up to the encapContentInfo's content
// octets.
Result<Layout> WalkContentInfo(HeadWalk& w, uint64_t size, const Limits& limits,
                               LocatedSignedData& out) {
  auto wrapInfo = [](const Error& e) { return Wrap("parse ContentInfo", e); };
  auto wrapData = [](const Error& e) { return Wrap("parse SignedData", e); };
  Reader top(w.Head(), limits);
  ElementHeader ciH;
  auto ci = w.Opening(top, tags::kSequence, ciH);
  if (!ci) return wrapInfo(ci.error());
  if (auto in = Within(ciH, size); !in) return wrapInfo(in.error());
  auto type = w.Whole(*ci, [](Reader& r) { return r.ReadObjectIdentifier(); });
  if (!type) return wrapInfo(type.error());
  out.fields.ContentType = std::move(*type);
  const uint64_t afterType = ci->Offset();
  if (afterType == ciH.End()) return Fail(kNoContent);
  if (w.CutOff(*ci, true)) return Fail("asn1: more of the input needed");
  auto next = ci->PeekHeader();
  if (!next) return wrapInfo(next.error());
  if (next->tag != kContent0) {
    // ParseSignedData's optional [0] is absent, and the ContentInfo holds more.
    return wrapInfo(Unexpected("ContentInfo", afterType));
  }
  ElementHeader c0H;
  auto c0 = ci->ReadOpening(kContent0, c0H);
  if (!c0) return wrapInfo(c0.error());
  if (auto in = Within(c0H, ciH.End()); !in) return wrapInfo(in.error());
  if (c0H.End() != ciH.End()) return wrapInfo(Unexpected("ContentInfo", c0H.End()));
  if (out.fields.ContentType != kOIDSignedData) return Fail(NotSignedData(out.fields.ContentType));

  ElementHeader sdH;
  auto sd = w.Opening(*c0, tags::kSequence, sdH);
  if (!sd) return wrapData(sd.error());
  if (auto in = Within(sdH, c0H.End()); !in) return wrapData(in.error());
  if (sdH.End() != c0H.End()) return wrapData(Unexpected("SignedData", sdH.End()));
  auto head = w.Whole(
      *sd, [&](Reader& r) { return ReadVersionAndAlgorithms(out.fields, r); }, 2);
  if (!head) return wrapData(head.error());

  ElementHeader encapH;
  auto encap = w.Opening(*sd, tags::kSequence, encapH);
  if (!encap) return wrapData(encap.error());
  if (auto in = Within(encapH, sdH.End()); !in) return wrapData(in.error());
  auto eType = w.Whole(*encap, [](Reader& r) { return r.ReadObjectIdentifier(); });
  if (!eType) return wrapData(eType.error());
  out.fields.EContentType = std::move(*eType);
  Layout layout;
  layout.sdEnd = sdH.End();
  layout.tailStart = encapH.End();
  const uint64_t afterEType = encap->Offset();
  if (afterEType == encapH.End()) {
    // Detached: the encapContentInfo is all here.
    out.fields.ContentInfo = w.Head().subspan(encapH.offset, encapH.End() - encapH.offset);
    layout.heldHead = encapH.End();
    return layout;
  }
  if (w.CutOff(*encap, true)) return Fail("asn1: more of the input needed");
  auto eNext = encap->PeekHeader();
  if (!eNext) return wrapData(eNext.error());
  if (eNext->tag != ContextTag(0)) return wrapData(Unexpected("encapContentInfo", afterEType));
  ElementHeader e0H;
  auto e0 = encap->ReadOpening(ContextTag(0), e0H);
  if (!e0) return wrapData(e0.error());
  if (auto in = Within(e0H, encapH.End()); !in) return wrapData(in.error());
  if (w.CutOff(*e0, true)) return Fail("asn1: more of the input needed");
  auto octets = e0->PeekHeader(tags::kOctetString);
  if (!octets) return wrapData(octets.error());
  if (auto in = Within(*octets, e0H.End()); !in) return wrapData(in.error());
  if (octets->End() != e0H.End()) return wrapData(Unexpected("eContent", octets->End()));
  if (e0H.End() != encapH.End()) return wrapData(Unexpected("encapContentInfo", e0H.End()));

  const uint64_t contentStart = octets->offset + octets->headerSize;
  out.content = LocatedSignedData::Range{contentStart, octets->length};
  out.fields.ContentInfo = w.Head().subspan(encapH.offset, contentStart - encapH.offset);
  layout.heldHead = contentStart;
  return layout;
}

}  // namespace

Result<LocatedSignedData> LocateSignedData(const base::ByteSource& source, const Limits& limits) {
  const uint64_t size = source.Size();
  const uint64_t most = std::min<uint64_t>(size, limits.maxSize);
  uint64_t want = std::min<uint64_t>(most, kFirstHead);
  for (;;) {
    LocatedSignedData out;
    out.head.resize(static_cast<size_t>(want));
    if (auto read = source.ReadAt(0, out.head); !read) return std::unexpected(read.error());
    HeadWalk walk(out.head, size);
    auto layout = WalkContentInfo(walk, size, limits, out);
    if (!layout) {
      if (walk.Need() == 0) return std::unexpected(layout.error());
      if (want >= most) {
        // The fields before the content take more than the limit.
        return Fail(base::Sprintf(
            "parse ContentInfo: asn1: the signature beside its content exceeds the limit of %d "
            "bytes",
            limits.maxSize));
      }
      want = std::min<uint64_t>(most, std::max<uint64_t>(walk.Need(), want * 2));
      continue;
    }
    const uint64_t tailSize = layout->sdEnd - layout->tailStart;
    if (layout->heldHead + tailSize > limits.maxSize) {
      return Fail(base::Sprintf(
          "parse SignedData: asn1: the signature beside its content (%d bytes) exceeds the "
          "limit of %d bytes",
          layout->heldHead + tailSize, limits.maxSize));
    }
    if (layout->sdEnd <= out.head.size()) {
      out.tail.assign(out.head.begin() + static_cast<ptrdiff_t>(layout->tailStart),
                      out.head.begin() + static_cast<ptrdiff_t>(layout->sdEnd));
    } else {
      out.tail.resize(static_cast<size_t>(tailSize));
      if (auto read = source.ReadAt(layout->tailStart, out.tail); !read) {
        return std::unexpected(read.error());
      }
    }
    // The fields after the encapContentInfo, three levels deep as ParseSignedData reads them.
    Reader fields(out.tail, static_cast<size_t>(layout->tailStart), 3, limits);
    if (auto rest = ReadCertificatesAndSigners(out.fields, fields); !rest) {
      return Wrap("parse SignedData", rest.error());
    }
    // What the record keeps of the head: its views point into it.
    out.head.resize(static_cast<size_t>(layout->heldHead));
    return out;
  }
}

namespace {

// The merge of AddSignerInfoToExisting after the parse, around the encapContentInfo given.
Value Merged(ParsedSignedData sd, Value encap, BytesView signerCertDER,
             const SignerInfo& signerInfo, const Limits& limits, const base::Progress& out) {
  out.Printf("Existing SignedData: %d signers, %d certs\n", sd.SignerInfos.size(),
             sd.Certificates.size());

  sd.Certificates.push_back(signerCertDER);
  out.Printf("New SignedData: %d signers, %d certs\n", sd.SignerInfos.size() + 1,
             sd.Certificates.size());

  // RFC 5652 5.1: digestAlgorithms lists every signer's digest algorithm, so that a verifier
  // reading the content once can hash it for all of them.
  Value digestAlgorithms = Value::RawView(sd.DigestAlgorithms);
  const ObjectIdentifier& newDigest = signerInfo.DigestAlgorithm.Algorithm;
  if (std::find(sd.DigestAlgorithmOIDs.begin(), sd.DigestAlgorithmOIDs.end(), newDigest) ==
      sd.DigestAlgorithmOIDs.end()) {
    out.Printf("Adding digest algorithm %v to SignedData.digestAlgorithms\n", newDigest.ToString());
    std::vector<Value> members;
    // The SET and its members were read once already by the parse.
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
  fields.push_back(std::move(encap));
  fields.push_back(RawList(kContent0, sd.Certificates));
  if (!sd.CRLs.empty()) fields.push_back(RawList(kCRLs1, sd.CRLs));
  // The new SignerInfo after the existing ones, its encoding the tree's own.
  std::vector<Value> signers;
  for (BytesView e : sd.SignerInfos) signers.push_back(Value::RawView(e));
  signers.push_back(Value::Raw(Encode(signerInfo)));
  fields.push_back(Value::Constructed(tags::kSet, std::move(signers)));
  return ContentInfoAround(sd.ContentType, Sequence(std::move(fields)));
}

}  // namespace

Result<Bytes> AddSignerInfoToExisting(BytesView existing, BytesView signerCertDER,
                                      const SignerInfo& signerInfo, const Limits& limits,
                                      base::ProgressSink& progress) {
  const base::Progress out = base::Progress::Logged(progress);
  out.Println("\n=== Adding Parallel Signature to Existing SignedData ===");
  auto parsed = ParseSignedData(existing, limits);
  if (!parsed) return std::unexpected(parsed.error());
  const BytesView encap = parsed->ContentInfo;
  Bytes merged =
      Merged(std::move(*parsed), Value::RawView(encap), signerCertDER, signerInfo, limits, out)
          .Encode();
  out.Println("\u2713 Parallel signature added successfully");
  return merged;
}

SignatureParts AddSignerInfoToLocated(const LocatedSignedData& located,
                                      const base::ByteSource& existing, BytesView signerCertDER,
                                      const SignerInfo& signerInfo, ContentDigest contentDigest,
                                      const Limits& limits, base::ProgressSink& progress) {
  const base::Progress out = base::Progress::Logged(progress);
  out.Println("\n=== Adding Parallel Signature to Existing SignedData ===");
  // The encapContentInfo as it stands: written again from its parts, which DER leaves one way
  // to write (the reader took minimal lengths only).
  Value encap = Value::RawView(located.fields.ContentInfo);
  if (located.content) {
    std::vector<Value> members;
    members.push_back(ObjectId(located.fields.EContentType));
    members.push_back(Explicit(0, Value::External(tags::kOctetString, located.content->length)));
    encap = Sequence(std::move(members));
  }
  const Value tree =
      Merged(located.fields, std::move(encap), signerCertDER, signerInfo, limits, out);
  out.Println("\u2713 Parallel signature added successfully");
  if (!located.content) return PartsAround(tree, existing, 0, 0, {});
  return PartsAround(tree, existing, located.content->offset, located.content->length,
                     std::move(contentDigest));
}

}  // namespace orvane::asn1
