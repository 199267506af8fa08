#pragma once
// CMS SignedData (RFC 5652 section 5) as the signature engines hand it out: a new enveloping
// or detached signature around one SignerInfo, and the merge of one more signer into an
// existing SignedData (a parallel signature).
//
// BuildSignedData and the merge print progress lines through the sink they are given (lines
// that a debug session's log copies). Thread-safe.
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/asn1/der.h"
#include "internal/asn1/reader.h"
#include "internal/asn1/records.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/progress.h"
#include "internal/debug/debug.h"

namespace orvane::asn1 {

// ContentInfo { id-signedData, [0] SignedData { version 1, digestAlgorithms { digest OID },
// encapContentInfo { id-data, [0] { OCTET STRING content } }, certificates [0] { the signer
// certificate }, crls [1] (when CRLs are given and the level is neither "p4" nor "esa"),
// signerInfos { signerInfo } } }. Any content size: lengths are minimal, of any length.
// Prints "Including %d CRLs in SignedData.crls" (when it writes them), "SignerInfo marshalled:
// %d bytes" and "SignerInfo bytes (first 64): %s".
Bytes BuildSignedData(BytesView signerCertDER, BytesView content, std::string_view level,
                      const SignerInfo& signerInfo, std::span<const Bytes> crls,
                      const ObjectIdentifier& digestOID, base::ProgressSink& progress);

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

// Adds the signer certificate (even when an equal one is there) and the SignerInfo (after
// the existing ones) to an existing SignedData, keeping everything else byte for byte: the
// encapsulated content (a detached signature stays detached), the CRLs, the other signers.
// When digestAlgorithms lacks the new signer's digest algorithm it is added (the SET is then
// written in DER order). Errors: those of ParseSignedData. Prints its progress lines (the
// signer and certificate counts before and after) through progress.
Result<Bytes> AddSignerInfoToExisting(BytesView existing, BytesView signerCertDER,
                                      const SignerInfo& signerInfo, const Limits& limits,
                                      base::ProgressSink& progress);

}  // namespace orvane::asn1
