#include "internal/pades/cms.h"

#include <vector>

#include "internal/asn1/oids.h"
#include "internal/asn1/records.h"
#include "internal/asn1/signed_data.h"
#include "internal/asn1/signer.h"
#include "internal/base/format.h"

namespace orvane::pades {
namespace {

// "timestamp required for PAdES <level>: <cause>", the cause kept reachable.
Error TimestampRequired(std::string_view level, Error cause) {
  return Error::Wrap(base::Sprintf("timestamp required for PAdES %s", level), std::move(cause));
}

size_t DigestSize(asn1::HashFunc hash) { return hash == asn1::HashFunc::kSHA384 ? 48 : 32; }

// The signature timestamp over the signature value (RFC 5126 5.11.3) as the DER [1] form of the
// unsigned attributes; empty when there is no source, or when the timestamp failed at a level
// that does without one.
Result<Bytes> UnsignedAttributes(BytesView signatureValue, std::string_view level, bool required,
                                 std::string_view source, std::string_view user,
                                 std::string_view password, const Options& options,
                                 const base::Progress& out) {
  if (source.empty()) return Bytes{};
  out.Println("PAdES: Getting signature timestamp...");
  timestamp::Options tsOptions = options.timestamp;
  tsOptions.progress = options.progress;
  auto token = timestamp::GetTimestampToken(source, signatureValue, user, password, tsOptions);
  if (!token) {
    if (required) return std::unexpected(TimestampRequired(level, token.error()));
    out.Printf("PAdES: Timestamp failed (continuing without): %v\n", token.error());
    return Bytes{};
  }
  out.Printf("PAdES: Signature timestamp received: %d bytes\n", token->size());
  Bytes attrs =
      asn1::EncodeDERSequence({asn1::MakeAttrRaw(asn1::kOIDSignatureTimeStamp, *token)}, nullptr);
  attrs[0] = 0xA1;  // [1] IMPLICIT SET OF Attribute (RFC 5652 5.3)
  return attrs;
}

}  // namespace

Result<asn1::HashFunc> ByteRangeDigestFor(const X509* signer) {
  auto profile = asn1::GetSignerProfile(signer);
  if (!profile) return std::unexpected(profile.error());
  return profile->HashFunc;
}

Result<Bytes> createDetachedCMS(const pkcs11::TokenSession& token, BytesView digest,
                                std::string_view level, std::string_view timestampSource,
                                std::string_view timestampUser, std::string_view timestampPassword,
                                const Options& options) {
  const base::Progress out = base::Progress::Plain(options.progress.get());
  const Level parsed = ParseLevel(level);
  const bool required = parsed == Level::kT || parsed == Level::kEsa;
  // Refused before the token signs: a level that promises a timestamp must never come back as a
  // signature without one.
  if (required && timestampSource.empty()) {
    return std::unexpected(TimestampRequired(level, Error("no timestamp source")));
  }
  const X509* cert = token.Certificate();
  if (cert == nullptr) return Fail("token session has no certificate");

  auto profile = asn1::GetSignerProfile(cert);
  if (!profile) return Wrap("EC hash info", profile.error());
  if (profile->EC) {
    out.Printf("PAdES: EC curve P-%d, using SHA-%d\n", profile->CurveBits, profile->CurveBits);
  }
  // A digest taken with another hash than the SignerInfo names would give a CMS that no
  // verifier accepts.
  if (digest.size() != DigestSize(profile->HashFunc)) {
    return Fail(base::Sprintf("byte-range digest of %d bytes, expected %d", digest.size(),
                              DigestSize(profile->HashFunc)));
  }

  auto certID = asn1::MakeESSCertIDv2(cert, token.CertificateDer(), profile->HashFunc);
  if (!certID) return std::unexpected(certID.error());
  auto sid = asn1::SignerIdentifier(cert);
  if (!sid) return std::unexpected(sid.error());
  // No signing-time (the signature dictionary's /M carries the time) and no signature policy.
  const std::vector<asn1::Attribute> attrs = {
      asn1::MakeAttr(asn1::kOIDContentType, asn1::kOIDData),
      asn1::MakeAttrBytes(asn1::kOIDMessageDigest, digest),
      asn1::MakeAttrSigningCertificateV2(*certID),
  };
  // RFC 5652 5.4: the signature covers the DER SET OF form; the SignerInfo stores it as [0].
  Bytes signedAttrs = asn1::EncodeDERSet(attrs, nullptr);
  const Bytes attrsDigest = asn1::Digest(profile->HashFunc, signedAttrs);
  signedAttrs[0] = 0xA0;

  auto raw =
      asn1::SignOnToken(token, *profile, asn1::SignatureInput(*profile, attrsDigest), "Sign");
  if (!raw) return std::unexpected(raw.error());
  out.Printf("PAdES: Raw signature: %d bytes\n", raw->size());
  auto value = asn1::SignatureValue(*profile, std::move(*raw));
  if (!value) return Wrap("ECDSA DER", value.error());

  auto unsignedAttrs = UnsignedAttributes(*value, level, required, timestampSource, timestampUser,
                                          timestampPassword, options, out);
  if (!unsignedAttrs) return std::unexpected(unsignedAttrs.error());

  const asn1::SignerInfo si =
      asn1::MakeSignerInfo(*profile, std::move(*sid), std::move(signedAttrs), std::move(*value),
                           std::move(*unsignedAttrs));
  return asn1::BuildDetachedSignedData(token.CertificateDer(), profile->DigestOID, si);
}

}  // namespace orvane::pades
