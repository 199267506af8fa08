#include "internal/cades/cades.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <vector>

#include "internal/asn1/digest.h"
#include "internal/asn1/ec.h"
#include "internal/asn1/oids.h"
#include "internal/asn1/reader.h"
#include "internal/asn1/records.h"
#include "internal/asn1/signed_data.h"
#include "internal/base/encoding.h"
#include "internal/cades/long_term.h"
#include "internal/cades/transcript.h"
#include "internal/x509/x509.h"

namespace orvane::cades {
namespace {

using detail::Say;
using detail::Sayf;
using detail::Transcript;

bool TimestampRequired(Level l) {
  return l == Level::kT || l == Level::kXlong || l == Level::kP4 || l == Level::kEsa;
}
bool LongTerm(Level l) { return l == Level::kXlong || l == Level::kP4 || l == Level::kEsa; }
bool WithPolicy(Level l) { return l == Level::kP4 || l == Level::kEsa; }

std::string HexPrefix(BytesView data, size_t n) {
  return base::HexEncode(data.first(std::min(n, data.size())));
}

// The digest and signature algorithms that follow from the signer's key.
struct HashProfile {
  bool ec = false;
  int curveBits = 0;
  asn1::HashFunc hash = asn1::HashFunc::kSHA256;
  asn1::ObjectIdentifier digestOID = asn1::kOIDSHA256;
  asn1::AlgorithmIdentifier signatureAlgorithm;
};

Result<HashProfile> MakeProfile(const X509* cert, const base::Progress& out) {
  HashProfile p;
  const EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key != nullptr && EVP_PKEY_base_id(key) == EVP_PKEY_EC) {
    auto info = asn1::GetECHashInfo(cert);
    if (!info) return Wrap("EC hash info", info.error());
    out.Printf("EC curve: P-%d, using SHA-%d\n", info->CurveBits, info->CurveBits);
    p.ec = true;
    p.curveBits = info->CurveBits;
    p.hash = info->HashFunc;
    p.digestOID = info->DigestOID;
    p.signatureAlgorithm = asn1::AlgorithmWithoutParams(info->SigAlgOID);
    return p;
  }
  p.signatureAlgorithm = asn1::AlgorithmWithNullParam(asn1::kOIDSHA256WithRSA);
  return p;
}

// Everything the signed attributes are made of, and the signer's identity.
struct Signer {
  HashProfile profile;
  Bytes contentDigest;
  Bytes certDer;
  asn1::Attribute signingCertificate;
  asn1::IssuerAndSerial sid;
};

// Steps 0 to 2 of both pipelines: the hash profile, the content digest, the signing
// certificate.
Result<Signer> PrepareSigner(const pkcs11::TokenSession& token, BytesView content,
                             const Transcript& t, const base::Progress& out) {
  const X509* cert = token.Certificate();
  if (cert == nullptr) return Fail("token session has no certificate");
  Signer s;
  auto profile = MakeProfile(cert, out);
  if (!profile) return std::unexpected(profile.error());
  s.profile = *profile;

  Say(out, t.hashHeading);
  s.contentDigest = asn1::Digest(s.profile.hash, content);
  if (s.profile.ec) {
    out.Printf("Content hash (SHA-%d): %s\n", s.profile.curveBits,
               base::HexEncode(s.contentDigest));
  } else {
    out.Printf("Content hash (SHA-256): %s\n", base::HexEncode(s.contentDigest));
  }

  Say(out, t.signingCertHeading);
  s.certDer = token.CertificateDer();
  const bool sha384 = s.profile.ec && s.profile.curveBits == 384;
  asn1::ESSCertIDv2 id;
  if (sha384) {
    id.HashAlgorithm = asn1::AlgorithmWithoutParams(asn1::kOIDSHA384);
    id.CertHash = asn1::Sha384(s.certDer);
    out.Printf("Cert hash (SHA-384): %s\n", base::HexEncode(id.CertHash));
  } else {
    id.CertHash = asn1::Sha256(s.certDer);
    out.Printf("Cert hash (SHA-256): %s\n", base::HexEncode(id.CertHash));
  }
  auto essIssuer = asn1::ESSIssuerSerial(cert);
  if (!essIssuer) return std::unexpected(essIssuer.error());
  id.IssuerSerial = *essIssuer;
  asn1::SigningCertificateV2 scv2;
  scv2.Certs.push_back(std::move(id));
  s.signingCertificate.Type = asn1::kOIDSigningCertificateV2;
  s.signingCertificate.Value = asn1::Set({asn1::Value::Raw(asn1::Encode(scv2))}).Encode();

  auto sid = asn1::SignerIdentifier(cert);
  if (!sid) return std::unexpected(sid.error());
  s.sid = *sid;
  return s;
}

struct SignedAttributes {
  Bytes setForm;     // 0x31 ...: what is hashed
  Bytes storedForm;  // 0xA0 ...: what the SignerInfo holds
  Bytes digest;
};

// Step 3: the four base attributes (and the national policy at p4 and esa), DER-sorted.
Result<SignedAttributes> BuildSignedAttributes(const Signer& s, Level level, base::TimePoint now,
                                               const Transcript& t, const base::Progress& out) {
  Say(out, t.signedAttrsHeading);
  std::vector<asn1::Attribute> attrs;
  attrs.push_back(asn1::MakeAttr(asn1::kOIDContentType, asn1::kOIDData));
  attrs.push_back(asn1::MakeAttrTime(asn1::kOIDSigningTime, now));
  attrs.push_back(asn1::MakeAttrBytes(asn1::kOIDMessageDigest, s.contentDigest));
  attrs.push_back(s.signingCertificate);
  if (WithPolicy(level)) {
    out.Println("P4/ESA mode: Adding signature-policy-identifier (MANDATORY)");
    auto policy = asn1::MakeNationalPolicyAttr();
    if (!policy) return Wrap("signature policy", policy.error());
    attrs.push_back(std::move(*policy));
  }
  for (size_t i = 0; i < attrs.size(); ++i) {
    Sayf(out, t.signedAttrLine, i + 1, attrs[i].Type.ToString());
  }
  SignedAttributes sa;
  // The encoder's diagnostic lines belong to this step.
  sa.setForm = asn1::EncodeDERSet(attrs, &out.Sink());
  out.Printf(t.signedAttrsSetLine, HexPrefix(sa.setForm, 40), sa.setForm.size());
  // RFC 5652 5.4: the digest covers the SET OF form; the SignerInfo stores it as [0].
  sa.digest = asn1::Digest(s.profile.hash, sa.setForm);
  out.Printf("SignedAttrs hash: %s\n", base::HexEncode(sa.digest));
  sa.storedForm = sa.setForm;
  sa.storedForm[0] = 0xA0;
  Sayf(out, t.signedAttrsStoredLine, HexPrefix(sa.storedForm, 40), sa.storedForm.size());
  return sa;
}

// Steps 4 and 5: the token signs the attributes' digest. The result is the signature value
// (for EC keys in its DER form).
Result<Bytes> SignOnToken(const pkcs11::TokenSession& token, const HashProfile& profile,
                          BytesView digest, const Transcript& t, const base::Progress& out) {
  Say(out, t.tokenHeading);
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  Bytes toSign;
  if (profile.ec) {
    out.Println("EC key detected, using CKM_ECDSA mechanism...");
    mechanism.mechanism = CKM_ECDSA;
    toSign.assign(digest.begin(), digest.end());
  } else {
    // CKM_RSA_PKCS signs what it is given: the DigestInfo of PKCS#1 v1.5 (RFC 8017 9.2).
    out.Println(t.rsaKeyLine);
    toSign = asn1::Sequence({asn1::ToValue(asn1::AlgorithmWithNullParam(asn1::kOIDSHA256)),
                             asn1::OctetStringView(digest)})
                 .Encode();
    Sayf(out, t.digestInfoLine, HexPrefix(toSign, 40), toSign.size());
  }
  Say(out, t.signHeading);
  pkcs11::ModuleContext& ctx = token.Context();
  if (auto init = ctx.SignInit(token.Session(), mechanism, token.PrivateKey()); !init) {
    return Wrap("SignInit", init.error());
  }
  auto raw = ctx.Sign(token.Session(), toSign);
  if (!raw) return Wrap("sign", raw.error());
  out.Printf("✓ Raw signature length: %d bytes\n", raw->size());
  Sayf(out, t.signatureHeadLine, HexPrefix(*raw, 32));
  if (!profile.ec) return raw;
  auto der = asn1::ConvertECDSARawToDER(*raw, profile.curveBits);
  if (!der) return Wrap("ECDSA DER encoding", der.error());
  out.Printf("DER-encoded ECDSA signature: %d bytes (was %d raw)\n", der->size(), raw->size());
  return der;
}

// Step 6, at every level.
revocation::Certificates FetchChain(const pkcs11::TokenSession& token, const Transcript& t,
                                    const Options& options) {
  const base::Progress out = base::Progress::Logged(options.progress.get());
  Say(out, t.chainHeading);
  revocation::Certificates chain = revocation::GetIssuerCertificates(
      token.Certificate(), options.issuers, options.progress.get());
  out.Printf("1. Signer: %s\n", x509::SubjectCommonName(token.Certificate()));
  for (size_t i = 0; i < chain.size(); ++i) {
    out.Printf("%d. Issuer: %s (Serial: %s)\n", i + 2, x509::SubjectCommonName(chain[i].get()),
               x509::SerialHex(chain[i].get()));
  }
  return chain;
}

asn1::Attribute SignatureTimestampAttribute(BytesView token) {
  return asn1::Attribute{asn1::kOIDSignatureTimeStamp,
                         asn1::Set({asn1::Value::RawView(token)}).Encode()};
}

Error ChainMissing(Level level) {
  return Error(base::Sprintf(
      "CA certificates required for %s signature but could not be retrieved (AIA download "
      "failed, no fallback in drivers/ folder)",
      std::string(LevelKeyword(level))));
}

// Step 7, only with a timestamp source: the signature timestamp over the signature value. A
// failure ends the call at the levels that require a timestamp; at the others it is printed
// and the signature goes on without one (nullopt).
Result<std::optional<Bytes>> SignatureTimestamp(Level level, std::string_view source,
                                                BytesView value, std::string_view user,
                                                std::string_view password, const Transcript& t,
                                                const Options& options) {
  const base::Progress out = base::Progress::Logged(options.progress.get());
  Say(out, t.timestampHeading);
  auto got = timestamp::GetTimestampToken(source, value, user, password,
                                          detail::TimestampOptions(options));
  if (!got) {
    if (TimestampRequired(level)) {
      return Fail(base::Sprintf("timestamp required for %s signature: %v",
                                std::string(LevelKeyword(level)), got.error()));
    }
    out.Printf("⚠ Timestamp failed: %v\n", got.error());
    Say(out, t.withoutTimestampLine);
    return std::optional<Bytes>();
  }
  out.Printf("✓ Timestamp token received (%d bytes)\n", got->size());
  return std::optional<Bytes>(std::move(*got));
}

asn1::SignerInfo MakeSignerInfo(const Signer& s, const SignedAttributes& attrs, Bytes value,
                                Bytes unsignedAttrs) {
  asn1::SignerInfo si;
  si.Version = 1;
  si.IssuerAndSerial = s.sid;
  si.DigestAlgorithm = asn1::AlgorithmWithoutParams(s.profile.digestOID);
  si.AuthenticatedAttrs = attrs.storedForm;
  si.DigestEncryptionAlgorithm = s.profile.signatureAlgorithm;
  si.EncryptedDigest = std::move(value);
  si.UnsignedAttrs = std::move(unsignedAttrs);
  return si;
}

}  // namespace

std::string_view LevelKeyword(Level level) {
  switch (level) {
    case Level::kBes:
      return "bes";
    case Level::kBesDetached:
      return "bes-detached";
    case Level::kT:
      return "t";
    case Level::kXlong:
      return "xlong";
    case Level::kP4:
      return "p4";
    case Level::kEsa:
      return "esa";
  }
  return "bes";
}

Level ParseLevel(std::string_view keyword) {
  if (keyword == "bes-detached") return Level::kBesDetached;
  if (keyword == "t") return Level::kT;
  if (keyword == "xlong") return Level::kXlong;
  if (keyword == "p4") return Level::kP4;
  if (keyword == "esa") return Level::kEsa;
  return Level::kBes;
}

Result<Bytes> CreateCAdESSignature(const pkcs11::TokenSession& token, BytesView content,
                                   std::string_view name, std::string_view timestampSource,
                                   std::string_view levelKeyword, std::string_view timestampUser,
                                   std::string_view timestampPassword, const Options& options) {
  (void)name;  // the document's name never enters the signature
  const Level level = ParseLevel(levelKeyword);
  const Transcript& t = detail::kNewSignature;
  base::ProgressSink& sink = options.progress.get();
  const base::Progress out = base::Progress::Logged(sink);

  auto signer = PrepareSigner(token, content, t, out);
  if (!signer) return std::unexpected(signer.error());
  auto attrs = BuildSignedAttributes(*signer, level, options.clock->Now(), t, out);
  if (!attrs) return std::unexpected(attrs.error());
  auto value = SignOnToken(token, signer->profile, attrs->digest, t, out);
  if (!value) return std::unexpected(value.error());
  revocation::Certificates chain = FetchChain(token, t, options);

  std::optional<Bytes> tsToken;
  if (!timestampSource.empty()) {
    auto ts = SignatureTimestamp(level, timestampSource, *value, timestampUser, timestampPassword,
                                 t, options);
    if (!ts) return std::unexpected(ts.error());
    if (std::optional<Bytes>& got = *ts) {
      if (WithPolicy(level)) *got = detail::EnrichTimestampToken(std::move(*got), chain, options);
      asn1::Reader reader(*got);
      auto check = [&]() -> Result<std::pair<std::string, size_t>> {
        auto ci = reader.Read(asn1::tags::kSequence);
        if (!ci) return std::unexpected(ci.error());
        auto in = reader.Enter(*ci);
        if (!in) return std::unexpected(in.error());
        auto typeElem = in->Read(asn1::tags::kObjectIdentifier);
        if (!typeElem) return std::unexpected(typeElem.error());
        auto type = asn1::DecodeObjectIdentifier(*typeElem);
        if (!type) return std::unexpected(type.error());
        auto body = in->Read(asn1::ContextTag(0));
        if (!body) return std::unexpected(body.error());
        return std::make_pair(type->ToString(), body->contents.size());
      }();
      if (!check) {
        out.Printf("⚠ WARNING: Timestamp token parse error: %v\n", check.error());
      } else {
        out.Printf("   Timestamp ContentType: %v\n", check->first);
        out.Printf("   Timestamp Content: %d bytes\n", check->second);
      }
      out.Println("✓ Timestamp token prepared");
      tsToken = std::move(*got);
    }
  }

  std::vector<asn1::Attribute> unsignedList;
  if (tsToken && LongTerm(level)) {
    if (chain.empty()) return std::unexpected(ChainMissing(level));
    auto data = detail::ValidationData(level, t, token.SharedCertificate(), chain, *tsToken, sink);
    if (!data) return std::unexpected(data.error());
    unsignedList = std::move(*data);
    out.Println("\n✓✓✓ CAdES-X Long format completed! ✓✓✓");
    out.Println("    Signature contains:");
    out.Println("    - Timestamp token (from TSA)");
    out.Println("    - Certificate chain references and values");
    out.Printf("    - Revocation data for %d certificate(s)\n", chain.size() + 1);
  }
  if (tsToken && !LongTerm(level)) {
    out.Println("\n✓ CAdES-T signature (timestamp only, no validation data)");
    unsignedList.push_back(SignatureTimestampAttribute(*tsToken));
  }
  Bytes unsignedAttrs;
  if (!unsignedList.empty()) {
    unsignedAttrs = level == Level::kEsa ? asn1::EncodeDERSet(unsignedList, &sink)
                                         : asn1::EncodeDERSequence(unsignedList, &sink);
    unsignedAttrs[0] = 0xA1;
    out.Printf("\nUnsignedAttrs: %d attributes, %d bytes\n", unsignedList.size(),
               unsignedAttrs.size());
    for (size_t i = 0; i < unsignedList.size(); ++i) {
      out.Printf("  [%d] %v\n", i, unsignedList[i].Type.ToString());
    }
  }

  out.Println("\n=== Step 10: Build SignerInfo ===");
  asn1::SignerInfo si =
      MakeSignerInfo(*signer, *attrs, std::move(*value), std::move(unsignedAttrs));
  out.Printf("SignerInfo.EncryptedDigest length: %d bytes\n", si.EncryptedDigest.size());
  out.Printf("SignerInfo.EncryptedDigest (first 32 bytes): %s\n",
             HexPrefix(si.EncryptedDigest, 32));

  out.Println("\n=== Step 11: Build SignedData ===");
  if (level == Level::kEsa) {
    auto archived =
        detail::AddArchiveTimestamp(si, unsignedList, signer->certDer, content, timestampSource,
                                    timestampUser, timestampPassword, options);
    if (!archived) return std::unexpected(archived.error());
  }
  if (level == Level::kBesDetached) {
    return asn1::BuildDetachedSignedData(signer->certDer, signer->profile.digestOID, si);
  }
  return asn1::BuildSignedData(signer->certDer, content, LevelKeyword(level), si, {},
                               signer->profile.digestOID, sink);
}

Result<Bytes> AddParallelSignature(const pkcs11::TokenSession& token, BytesView content,
                                   std::string_view timestampSource, BytesView existingSignature,
                                   std::string_view levelKeyword, std::string_view timestampUser,
                                   std::string_view timestampPassword, const Options& options) {
  const Level level = ParseLevel(levelKeyword);
  const Transcript& t = detail::kParallelSignature;
  base::ProgressSink& sink = options.progress.get();
  const base::Progress out = base::Progress::Logged(sink);
  out.Println("=== Creating New SignerInfo for Parallel Signature ===");
  out.Printf("Signature level: %s\n", levelKeyword);

  // Checked before the token signs: a signer must never be added over content other than the
  // content the existing signature envelops, nor to bytes that cannot take a signer.
  {
    auto existing = asn1::ParseSignedData(existingSignature);
    if (!existing) return std::unexpected(existing.error());
    if (existing->EContent && !std::ranges::equal(*existing->EContent, content)) {
      return Fail("content differs from the content enveloped in the existing signature");
    }
  }

  auto signer = PrepareSigner(token, content, t, out);
  if (!signer) return std::unexpected(signer.error());
  auto attrs = BuildSignedAttributes(*signer, level, options.clock->Now(), t, out);
  if (!attrs) return std::unexpected(attrs.error());
  auto value = SignOnToken(token, signer->profile, attrs->digest, t, out);
  if (!value) return std::unexpected(value.error());
  revocation::Certificates chain = FetchChain(token, t, options);

  std::vector<asn1::Attribute> unsignedList;
  if (!timestampSource.empty()) {
    auto ts = SignatureTimestamp(level, timestampSource, *value, timestampUser, timestampPassword,
                                 t, options);
    if (!ts) return std::unexpected(ts.error());
    // The token is used as received: no enrichment, no decoding check.
    if (const std::optional<Bytes>& got = *ts) {
      if (LongTerm(level)) {
        if (chain.empty()) return std::unexpected(ChainMissing(level));
        auto data = detail::ValidationData(level, t, token.SharedCertificate(), chain, *got, sink);
        if (!data) return std::unexpected(data.error());
        unsignedList = std::move(*data);
      } else {
        unsignedList.push_back(SignatureTimestampAttribute(*got));
        out.Println("✓ CAdES-T signature (timestamp only)");
      }
    }
  }
  Bytes unsignedAttrs;
  if (!unsignedList.empty()) {
    unsignedAttrs = asn1::EncodeDERSequence(unsignedList, &sink);
    unsignedAttrs[0] = 0xA1;
    out.Printf("\nUnsignedAttrs: %d attributes\n", unsignedList.size());
  }
  asn1::SignerInfo si =
      MakeSignerInfo(*signer, *attrs, std::move(*value), std::move(unsignedAttrs));
  out.Println("\n✓ New SignerInfo created with full X-Long/P4 attributes");
  return asn1::AddSignerInfoToExisting(existingSignature, signer->certDer, si, {}, sink);
}

}  // namespace orvane::cades
