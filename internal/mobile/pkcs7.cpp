/*
 * Finds the signer of a CMS SignedData. asn1::ParseSignedData splits the structure, ReadSignerInfo
 * decodes the first SignerInfo into its signer identifier, signature value and whether signed
 * attributes are present, and Names tests each listed certificate against that identifier. The
 * first certificate that both parses and matches is returned with a copy of the signature, so the
 * result owns its bytes. Only the first SignerInfo is ever read.
 */
#include "internal/mobile/pkcs7.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <optional>

#include "internal/asn1/records.h"
#include "internal/asn1/signed_data.h"

namespace orvane::mobile {
namespace {

// SignerIdentifier (RFC 5652 5.3): issuerAndSerialNumber, or [0] subjectKeyIdentifier.
struct SignerId {
  BytesView issuer;  // the Name as it stands
  asn1::Integer serial;
  // This is set only for the [0] form; Names uses its presence to choose key-identifier matching
  // over issuer-and-serial matching.
  std::optional<BytesView> keyId;
};

struct SignerFields {
  SignerId sid;
  BytesView signature;
  bool signedAttributes = false;
};

// SignerInfo ::= SEQUENCE { version, sid, digestAlgorithm, signedAttrs [0] IMPLICIT OPTIONAL,
// signatureAlgorithm, signature OCTET STRING, unsignedAttrs [1] IMPLICIT OPTIONAL }
Result<SignerFields> ReadSignerInfo(BytesView der, const asn1::Limits& limits) {
  asn1::Reader top(der, limits);
  auto si = top.ReadSequence();
  if (!si) return std::unexpected(si.error());
  SignerFields out;
  // The version is read only to move past it.
  if (auto v = si->ReadInteger(); !v) return std::unexpected(v.error());
  auto tag = si->PeekTag();
  if (!tag) return std::unexpected(tag.error());
  // The tag chooses the identifier form: a SEQUENCE is issuerAndSerialNumber, and anything else is
  // read as [0], whose contents are the key identifier bytes.
  if (*tag == asn1::tags::kSequence) {
    auto ias = si->ReadSequence();
    if (!ias) return std::unexpected(ias.error());
    auto issuer = ias->Read(asn1::tags::kSequence);
    if (!issuer) return std::unexpected(issuer.error());
    out.sid.issuer = issuer->raw;
    auto serial = ias->ReadInteger();
    if (!serial) return std::unexpected(serial.error());
    out.sid.serial = std::move(*serial);
  } else {
    auto ski = si->Read(asn1::ContextTag(0, false));
    if (!ski) return std::unexpected(ski.error());
    out.sid.keyId = ski->contents;
  }
  // This skips digestAlgorithm; signatureAlgorithm is skipped the same way below.
  if (auto alg = si->ReadSequence(); !alg) return std::unexpected(alg.error());
  auto attrs = si->ReadOptional(asn1::ContextTag(0));
  if (!attrs) return std::unexpected(attrs.error());
  // Only the presence of signedAttrs is kept; callers decide whether that is acceptable.
  out.signedAttributes = attrs->has_value();
  if (auto alg = si->ReadSequence(); !alg) return std::unexpected(alg.error());
  auto signature = si->ReadOctetString();
  if (!signature) return std::unexpected(signature.error());
  out.signature = *signature;
  return out;
}

bool Names(const X509* cert, const SignerId& sid) {
  if (sid.keyId) {
    // OpenSSL takes a non-const certificate: it may cache the decoded extensions first.
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(const_cast<X509*>(cert));
    // A certificate without a subject key identifier extension never matches a key-identifier
    // signer.
    return ski != nullptr &&
           std::ranges::equal(
               BytesView(ASN1_STRING_get0_data(ski), static_cast<size_t>(ASN1_STRING_length(ski))),
               *sid.keyId);
  }
  auto serial = asn1::SerialNumber(cert);
  // The issuer is compared as DER bytes against the Name taken unchanged from the SignerInfo.
  return serial && *serial == sid.serial &&
         std::ranges::equal(x509::IssuerNameDer(cert), sid.issuer);
}

}  // namespace

Result<PKCS7Signer> ReadPKCS7Signer(BytesView data, const asn1::Limits& limits) {
  constexpr std::string_view kNotFound = "certificate not found in PKCS7 data";
  auto sd = asn1::ParseSignedData(data, limits);
  if (!sd) return Wrap(kNotFound, sd.error());
  if (sd->SignerInfos.empty()) return Fail(std::string(kNotFound) + ": no SignerInfo");
  auto signer = ReadSignerInfo(sd->SignerInfos.front(), limits);
  if (!signer) return Wrap(std::string(kNotFound) + ": SignerInfo", signer.error());

  // This tells "nothing parsed" from "nothing matched", which chooses the error below.
  bool anyParsed = false;
  for (BytesView element : sd->Certificates) {
    // Other CertificateChoices (attribute certificates, [0] to [3]) do not parse and are
    // passed over.
    auto cert = x509::Parse(element);
    if (!cert) continue;
    anyParsed = true;
    // Skipping non-matching certificates is what keeps a CA or sibling certificate placed first
    // from being returned.
    if (!Names(cert->get(), signer->sid)) continue;
    PKCS7Signer out;
    out.certificate = std::move(*cert);
    out.signature.assign(signer->signature.begin(), signer->signature.end());
    out.signedAttributes = signer->signedAttributes;
    return out;
  }
  // An empty certificate list gives the no-match error, not the parse error.
  if (!sd->Certificates.empty() && !anyParsed)
    return Fail("could not parse certificate from PKCS7");
  return Fail(std::string(kNotFound) + ": no certificate matches the SignerInfo");
}

// This uses the default limits and passes the error on unchanged, so both functions report the
// same message.
Result<x509::CertificatePtr> extractCertificateFromPKCS7(BytesView data) {
  auto signer = ReadPKCS7Signer(data);
  if (!signer) return std::unexpected(signer.error());
  return std::move(signer->certificate);
}

}  // namespace orvane::mobile
