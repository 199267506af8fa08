#pragma once
// CMS SignedData (RFC 5652 section 5) as the signature engines hand it out: a new enveloping
// or detached signature around one SignerInfo, and the merge of one more signer into an
// existing SignedData (a parallel signature).
//
// Each comes in two forms: over bytes in memory, and over a content that stays where it lies (a
// file of any size, read through a base::ByteSource). The second hands the signature out in
// parts, cut around the content, and writing them gives exactly the bytes of the first.
//
// BuildSignedData and the merge print progress lines through the sink they are given (lines
// that a debug session's log copies). Thread-safe.
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/asn1/der.h"
#include "internal/asn1/digest.h"
#include "internal/asn1/reader.h"
#include "internal/asn1/records.h"
#include "internal/base/byte_source.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/progress.h"
#include "internal/debug/debug.h"

namespace orvane::asn1 {

// The digest a signer took of the content it signs (the value of its message-digest
// attribute), and the function that made it.
struct ContentDigest {
  HashFunc hash = HashFunc::kSHA256;
  Bytes value;
};

// A signature in three parts, so that the content it envelops is never held: `head`, then
// `length` bytes of `content` from `offset`, then `tail`. A signature that envelops nothing is
// all head.
//
// The content is read again when the parts are written, after the pass that hashed it for the
// signature; a file can change in between without a change of its size or modification time.
// So the copy is hashed as it is written and must give `digest`, the digest that was signed.
struct SignatureParts {
  Bytes head;
  const base::ByteSource* content = nullptr;  // must outlive the parts; null when length is 0
  uint64_t offset = 0;
  uint64_t length = 0;
  ContentDigest digest;  // of the content; not looked at when length is 0
  Bytes tail;

  uint64_t Size() const { return head.size() + length + tail.size(); }
  // The signature's bytes handed to write in order: the head, the content in blocks, the tail.
  // Errors: the content's read errors and write's own, and, before the tail, the content's
  // ChangedError when the bytes copied do not give `digest`.
  Result<void> WriteTo(const base::ByteSource::BlockFn& write) const;
  // The whole signature in memory.
  Result<Bytes> Join() const;
};

// ContentInfo { id-signedData, [0] SignedData { version 1, digestAlgorithms { digest OID },
// encapContentInfo { id-data, [0] { OCTET STRING content } }, certificates [0] { the signer
// certificate }, crls [1] (when CRLs are given and the level is neither "p4" nor "esa"),
// signerInfos { signerInfo } } }. Any content size: lengths are minimal, of any length.
// Prints "Including %d CRLs in SignedData.crls" (when it writes them), "SignerInfo marshalled:
// %d bytes" and "SignerInfo bytes (first 64): %s".
Bytes BuildSignedData(BytesView signerCertDER, BytesView content, std::string_view level,
                      const SignerInfo& signerInfo, std::span<const Bytes> crls,
                      const ObjectIdentifier& digestOID, base::ProgressSink& progress);

// BuildSignedData over all of content, which stays where it is: the same bytes, in parts.
// contentDigest is what the signer took of content (SignatureParts::digest).
SignatureParts BuildSignedDataParts(BytesView signerCertDER, const base::ByteSource& content,
                                    ContentDigest contentDigest, std::string_view level,
                                    const SignerInfo& signerInfo, std::span<const Bytes> crls,
                                    const ObjectIdentifier& digestOID,
                                    base::ProgressSink& progress);

// The same without the content (encapContentInfo is SEQUENCE { id-data }) and never a crls
// field. Prints nothing.
Bytes BuildDetachedSignedData(BytesView signerCertDER, const ObjectIdentifier& digestOID,
                              const SignerInfo& signerInfo);

// An existing ContentInfo/SignedData as the merge reads it; every view points into the bytes
// given to ParseSignedData.
struct ParsedSignedData {
  ObjectIdentifier ContentType;  // of the ContentInfo: id-signedData
  int64_t Version = 0;
  BytesView DigestAlgorithms;  // the SET, as it stands
  std::vector<ObjectIdentifier> DigestAlgorithmOIDs;
  BytesView ContentInfo;  // encapContentInfo, as it stands
  ObjectIdentifier EContentType;
  std::optional<BytesView> EContent;  // the enveloped content; nullopt when detached
  std::vector<BytesView> Certificates;
  std::vector<BytesView> CRLs;
  std::vector<BytesView> SignerInfos;
};

// Reads a DER ContentInfo holding a SignedData (bytes after the ContentInfo are ignored).
// Errors begin "parse ContentInfo: " (the outer structure) or "parse SignedData: " (its
// content, including a content type other than id-signedData), followed by the reader's
// message.
Result<ParsedSignedData> ParseSignedData(BytesView der, const Limits& limits = {});

// An existing ContentInfo/SignedData walked where it lies (a file of any size): everything but
// the enveloped content's octets is read, held and parsed as ParseSignedData parses it, under
// the same limits (maxSize bounding the bytes held, not the source); the content's octets are
// only located. The held bytes are this record's own: it moves, it is not copied.
struct LocatedSignedData {
  LocatedSignedData() = default;
  LocatedSignedData(LocatedSignedData&&) = default;
  LocatedSignedData& operator=(LocatedSignedData&&) = default;
  LocatedSignedData(const LocatedSignedData&) = delete;
  LocatedSignedData& operator=(const LocatedSignedData&) = delete;

  // Views into head and tail below. EContent stays nullopt; ContentInfo is the
  // encapContentInfo up to its content's octets (all of it when it holds none).
  ParsedSignedData fields;
  struct Range {
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  // Where the enveloped content's octets lie in the source; nullopt when detached.
  std::optional<Range> content;
  Bytes head;  // the source's first bytes, up to the content's octets or a little beyond
  Bytes tail;  // the SignedData's fields after the encapContentInfo
};

// Errors: those of ParseSignedData ("parse ContentInfo: ...", "parse SignedData: ..."), and the
// source's read errors.
Result<LocatedSignedData> LocateSignedData(const base::ByteSource& source,
                                           const Limits& limits = {});

// Adds the signer certificate (even when an equal one is there) and the SignerInfo (after
// the existing ones) to an existing SignedData, keeping everything else byte for byte: the
// encapsulated content (a detached signature stays detached), the CRLs, the other signers.
// When digestAlgorithms lacks the new signer's digest algorithm it is added (the SET is then
// written in DER order). Errors: those of ParseSignedData. Prints its progress lines (the
// signer and certificate counts before and after) through progress.
Result<Bytes> AddSignerInfoToExisting(BytesView existing, BytesView signerCertDER,
                                      const SignerInfo& signerInfo, const Limits& limits,
                                      base::ProgressSink& progress);

// The same merge over a located signature, whose source is `existing`: the same bytes as
// AddSignerInfoToExisting writes for it, in parts, the enveloped content left in `existing`.
// contentDigest is what the new signer took of that content (SignatureParts::digest).
SignatureParts AddSignerInfoToLocated(const LocatedSignedData& located,
                                      const base::ByteSource& existing, BytesView signerCertDER,
                                      const SignerInfo& signerInfo, ContentDigest contentDigest,
                                      const Limits& limits, base::ProgressSink& progress);

}  // namespace orvane::asn1
