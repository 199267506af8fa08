// Tools on finished tokens. A token is a CMS ContentInfo around a SignedData (RFC 5652
// sections 3 and 5.1) whose encapsulated content is a TSTInfo (RFC 3161 section 2.4.2).
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <algorithm>

#include "internal/asn1/der.h"
#include "internal/asn1/reader.h"
#include "internal/base/openssl.h"
#include "internal/timestamp/timestamp.h"
#include "internal/timestamp/token_parts.h"
#include "internal/x509/x509.h"

namespace orvane::timestamp {
namespace {

using base::Asn1IntegerPtr;
using base::Pkcs7Ptr;
using base::TstInfoPtr;

// ContentInfo ::= SEQUENCE { contentType OID, content [0] EXPLICIT ANY OPTIONAL }; bytes after
// it are ignored. Errors: the reader's, bare.
Result<std::optional<asn1::Element>> ReadContentInfo(asn1::Reader& body,
                                                     asn1::ObjectIdentifier& contentType) {
  // The content type goes into the caller's out-parameter, so SplitToken keeps it in
  // parts.contentType. The returned optional is empty when no [0] element follows the OID.
  auto oid = body.ReadObjectIdentifier();
  if (!oid) return std::unexpected(oid.error());
  contentType = std::move(*oid);
  auto content = body.ReadOptional(asn1::ContextTag(0));
  if (!content) return std::unexpected(content.error());
  // Only members inside the ContentInfo SEQUENCE are checked here. Bytes after that SEQUENCE
  // belong to the top-level reader in SplitToken, which never looks at them.
  if (auto end = body.ExpectEnd("ContentInfo"); !end) return std::unexpected(end.error());
  return *content;
}

// SignedData ::= SEQUENCE { version, digestAlgorithms SET, encapContentInfo SEQUENCE,
// certificates [0] IMPLICIT OPTIONAL, crls [1] IMPLICIT OPTIONAL, signerInfos SET }.
Result<void> ReadSignedData(const asn1::Reader& contentReader, const asn1::Element& content,
                            TokenParts& parts) {
  using namespace asn1;
  // Enter opens the [0] EXPLICIT wrapper. The wrapper must hold exactly one SEQUENCE, so anything
  // after the SignedData inside [0] is refused by ExpectEnd("content").
  auto explicitBody = contentReader.Enter(content);
  if (!explicitBody) return std::unexpected(explicitBody.error());
  auto r = explicitBody->ReadSequence();
  if (!r) return std::unexpected(r.error());
  if (auto end = explicitBody->ExpectEnd("content"); !end) return std::unexpected(end.error());

  auto version = r->ReadInteger();
  if (!version) return std::unexpected(version.error());
  parts.version = std::move(*version);
  // digestAlgorithms, encapContentInfo and signerInfos are kept as raw views (tag, length and
  // contents), so JoinToken writes the signed bytes back exactly as received.
  auto digestAlgorithms = r->Read(tags::kSet);
  if (!digestAlgorithms) return std::unexpected(digestAlgorithms.error());
  parts.digestAlgorithms = digestAlgorithms->raw;
  auto encap = r->Read(tags::kSequence);
  if (!encap) return std::unexpected(encap.error());
  parts.encapContentInfo = encap->raw;
  // An absent [0] field gives an empty vector. Each entry is a view of one whole element of the
  // list, so JoinToken can put it back as it stands.
  auto certs = r->ReadOptionalList(ContextTag(0));
  if (!certs) return std::unexpected(certs.error());
  parts.certificates = std::move(*certs);
  auto crls = r->ReadOptionalList(ContextTag(1));
  if (!crls) return std::unexpected(crls.error());
  parts.crls = std::move(*crls);
  // signerInfos is required. A SignedData that ends after the optional lists fails here, in the
  // SignedData layer.
  auto signerInfos = r->Read(tags::kSet);
  if (!signerInfos) return std::unexpected(signerInfos.error());
  parts.signerInfos = signerInfos->raw;
  // Rejects any member after signerInfos.
  return r->ExpectEnd("SignedData");
}

// Uses the default reader limits. It turns the layer of a split error into one of the two public
// message prefixes, "parse timestamp ContentInfo" or "parse SignedData".
Result<TokenParts> ParseToken(BytesView token) {
  auto parts = SplitToken(token);
  if (parts) return std::move(*parts);
  TokenSplitError& e = parts.error();
  if (e.layer == TokenSplitError::Layer::kContentInfo) {
    return Wrap("parse timestamp ContentInfo", std::move(e.cause));
  }
  return Wrap("parse SignedData", std::move(e.cause));
}

}  // namespace

// Errors in the outer SEQUENCE or the content type belong to the ContentInfo layer. Errors from
// reaching the content onward belong to the SignedData layer. The top reader reads a single
// SEQUENCE, so bytes after it are left unread.
std::expected<TokenParts, TokenSplitError> SplitToken(BytesView token, const asn1::Limits& limits) {
  using Layer = TokenSplitError::Layer;
  auto fail = [](Layer layer, Error cause) {
    return std::unexpected(TokenSplitError{layer, std::move(cause)});
  };
  TokenParts parts;
  asn1::Reader top(token, limits);
  auto body = top.ReadSequence();
  if (!body) return fail(Layer::kContentInfo, body.error());
  auto content = ReadContentInfo(*body, parts.contentType);
  if (!content) return fail(Layer::kContentInfo, content.error());
  // A ContentInfo that has a type but no [0] content is counted as a SignedData failure, giving
  // "parse SignedData: the ContentInfo has no content".
  if (!*content) return fail(Layer::kSignedData, Error("the ContentInfo has no content"));
  // body is the reader that produced the content element, so it is the one that can Enter it.
  if (auto ok = ReadSignedData(*body, **content, parts); !ok) {
    return fail(Layer::kSignedData, ok.error());
  }
  return parts;
}

// Every list member is a RawView, so the views in parts must still point at live bytes when Encode
// runs at the end of this function.
Bytes JoinToken(const TokenParts& parts) {
  using namespace asn1;
  auto list = [](uint32_t number, const std::vector<BytesView>& elements) {
    std::vector<Value> members;
    members.reserve(elements.size());
    for (BytesView e : elements) members.push_back(Value::RawView(e));
    return Value::Constructed(ContextTag(number), std::move(members));
  };
  std::vector<Value> members;
  // Only the version, the content type and the lengths of the outer layers are newly encoded
  // bytes. Everything else is copied from the views.
  members.push_back(IntegerValue(parts.version));
  members.push_back(Value::RawView(parts.digestAlgorithms));
  members.push_back(Value::RawView(parts.encapContentInfo));
  // Empty lists are left out entirely. So a token without certificates, enhanced with nothing,
  // comes back without a [0] field.
  if (!parts.certificates.empty()) members.push_back(list(0, parts.certificates));
  if (!parts.crls.empty()) members.push_back(list(1, parts.crls));
  members.push_back(Value::RawView(parts.signerInfos));
  // Lengths are recomputed for the new sizes. For example, contents above 2^24 bytes get the long
  // form 0x84 followed by four length octets.
  return Sequence({ObjectId(parts.contentType), Explicit(0, Sequence(std::move(members)))})
      .Encode();
}

// Shares ParseToken with EnhanceTimestampToken, so both tools refuse the same malformed tokens
// with the same prefixes.
Result<x509::Certificates> ExtractTimestampCerts(BytesView token) {
  auto parts = ParseToken(token);
  if (!parts) return std::unexpected(parts.error());
  x509::Certificates out;
  for (BytesView element : parts->certificates) {
    // Other certificate forms (attribute certificates, [3] other) are skipped.
    auto cert = x509::Parse(element);
    // A list element that x509::Parse rejects is dropped without an error. The remaining
    // certificates keep their order in the token.
    if (!cert) continue;
    out.push_back(std::move(*cert));
  }
  return out;
}

Result<Bytes> EnhanceTimestampToken(BytesView token, std::span<const x509::CertificatePtr> certs,
                                    std::span<const Bytes> crls, base::ProgressSink& progress) {
  auto parts = ParseToken(token);
  if (!parts) return std::unexpected(parts.error());

  // All certificates are encoded and all CRLs are checked before anything is printed. An input
  // that fails therefore returns its error with no progress lines.
  std::vector<Bytes> addedCerts;
  for (const auto& cert : certs) {
    // A null entry in certs is an error, not a skipped element.
    if (!cert) return Fail("enhance timestamp token: missing certificate");
    auto der = x509::Der(cert.get());
    if (!der) return Wrap("enhance timestamp token", der.error());
    addedCerts.push_back(std::move(*der));
  }
  for (const Bytes& crl : crls) {
    // Each CRL must be exactly one DER SEQUENCE with nothing after it. Its contents are not parsed
    // as a CRL.
    asn1::Reader r(crl);
    auto e = r.Read(asn1::tags::kSequence);
    if (!e) return Wrap("enhance timestamp token: CRL", e.error());
    if (auto end = r.ExpectEnd("CRL"); !end) return Wrap("enhance timestamp token", end.error());
  }

  const base::Progress out = base::Progress::Plain(progress);
  // For example, a token with 2 certificates, enhanced with 1 certificate and 2 CRLs, prints
  // "current 2 certs, 0 CRLs" and then "now 3 certs, 2 CRLs". Both lines are printed before the
  // token is rebuilt.
  out.Printf("Enhancing timestamp token: current %d certs, %d CRLs\n", parts->certificates.size(),
             parts->crls.size());
  const size_t certCount = parts->certificates.size() + addedCerts.size();
  const size_t crlCount = parts->crls.size() + crls.size();
  out.Printf("Enhanced timestamp token: now %d certs, %d CRLs\n", certCount, crlCount);

  // The new views point into addedCerts and crls. Neither changes after this point, and both
  // outlive the JoinToken call that reads them.
  for (const Bytes& c : addedCerts) parts->certificates.push_back(c);
  for (const Bytes& c : crls) parts->crls.push_back(c);
  return JoinToken(*parts);
}

// Parses with OpenSSL's PKCS7 and TS decoders rather than with the asn1 reader used by the other
// tools.
Result<void> CheckTokenMatchesRequest(BytesView token, const TimeStampReq& req) {
  const unsigned char* p = token.data();
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(token.size())));
  if (!p7) return std::unexpected(Error::Wrap("parse token", base::OpenSslError("d2i_PKCS7")));
  TstInfoPtr info(PKCS7_to_TS_TST_INFO(p7.get()));
  if (!info) return std::unexpected(Error::Wrap("parse token", base::OpenSslError("TSTInfo")));

  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info.get());
  const X509_ALGOR* alg = imprint ? TS_MSG_IMPRINT_get_algo(imprint) : nullptr;
  const ASN1_OCTET_STRING* hashed = imprint ? TS_MSG_IMPRINT_get_msg(imprint) : nullptr;
  // A TSTInfo without an imprint, algorithm or hash is reported as a mismatch.
  if (!alg || !hashed) return Fail("message imprint does not match the request");
  const ASN1_OBJECT* algOid = nullptr;
  // Only the algorithm OID is compared, as its content octets, against the request's OID contents.
  // The algorithm parameters are not compared.
  X509_ALGOR_get0(&algOid, nullptr, nullptr, alg);
  const Bytes& want = req.MessageImprint.HashedMessage;
  const unsigned char* oidData = algOid ? OBJ_get0_data(algOid) : nullptr;
  const size_t oidLen = algOid ? OBJ_length(algOid) : 0;
  const Bytes& wantOid = req.MessageImprint.HashAlgorithm.Algorithm.Contents();
  const bool sameAlg = oidData != nullptr && oidLen == wantOid.size() &&
                       std::equal(wantOid.begin(), wantOid.end(), oidData);
  // The lengths must be equal before the bytes are compared, so a prefix of the expected hash does
  // not match.
  const bool sameHash = static_cast<size_t>(ASN1_STRING_length(hashed)) == want.size() &&
                        std::equal(want.begin(), want.end(), ASN1_STRING_get0_data(hashed));
  if (!sameAlg || !sameHash) return Fail("message imprint does not match the request");

  // When the request carried no nonce, the token's nonce is not checked at all, whether or not it
  // has one.
  if (req.Nonce.empty()) return {};
  const ASN1_INTEGER* got = TS_TST_INFO_get_nonce(info.get());
  if (!got) return Fail("no nonce in the token");
  const unsigned char* q = req.Nonce.data();
  // req.Nonce holds a DER INTEGER (tag, length and value). It is decoded and then compared by
  // value with ASN1_INTEGER_cmp.
  Asn1IntegerPtr sent(d2i_ASN1_INTEGER(nullptr, &q, static_cast<long>(req.Nonce.size())));
  if (!sent) return std::unexpected(base::OpenSslError("nonce of the request"));
  if (ASN1_INTEGER_cmp(got, sent.get()) != 0) return Fail("nonce does not match the request");
  return {};
}

}  // namespace orvane::timestamp
