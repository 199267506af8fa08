/*
 * Creates CAdES signatures on a PKCS#11 token, either as a new SignedData or as one more
 * SignerInfo added to an existing signature, from memory or from byte sources. NewSigner and
 * ParallelSigner run the same steps in the same order: hash profile and content digest,
 * signing-certificate attribute, signed attributes hashed in their SET form, token signature over
 * that hash, issuer chain, then an optional timestamp over the signature value and the unsigned
 * attributes the level asks for. The Level parsed from the keyword decides how strict the
 * timestamp is, whether validation data and the policy attribute are added, and how the result is
 * assembled. The parallel entry points check the content against the existing signature before the
 * token signs.
 */
#include "internal/cades/cades.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <vector>

#include "internal/asn1/digest.h"
#include "internal/asn1/oids.h"
#include "internal/asn1/reader.h"
#include "internal/asn1/records.h"
#include "internal/asn1/signed_data.h"
#include "internal/asn1/signer.h"
#include "internal/base/encoding.h"
#include "internal/cades/long_term.h"
#include "internal/cades/transcript.h"
#include "internal/x509/x509.h"

namespace orvane::cades {
namespace {

using detail::Say;
using detail::Sayf;
using detail::Transcript;

// Levels at which a failed timestamp request ends the call. At bes and bes-detached the failure is
// printed and the signature goes on without a token.
bool TimestampRequired(Level l) {
  return l == Level::kT || l == Level::kXlong || l == Level::kP4 || l == Level::kEsa;
}
// Levels at which a timestamp token is wrapped into validation data instead of a bare
// signature-timestamp attribute.
bool LongTerm(Level l) { return l == Level::kXlong || l == Level::kP4 || l == Level::kEsa; }
// Levels that add the national policy attribute. In NewSigner, these are also the levels at which
// the received timestamp token is enriched.
bool WithPolicy(Level l) { return l == Level::kP4 || l == Level::kEsa; }

// Encodes at most the first n bytes, and shorter data whole: 20 bytes with n = 40 gives 40 hex
// digits.
std::string HexPrefix(BytesView data, size_t n) {
  return base::HexEncode(data.first(std::min(n, data.size())));
}

// The signer's hash profile, with its line for an EC key.
Result<asn1::SignerProfile> MakeProfile(const X509* cert, const base::Progress& out) {
  auto p = asn1::GetSignerProfile(cert);
  if (!p) return Wrap("EC hash info", p.error());
  // The same CurveBits value is printed as both the curve size and the hash size, e.g. P-384 with
  // SHA-384.
  if (p->EC) out.Printf("EC curve: P-%d, using SHA-%d\n", p->CurveBits, p->CurveBits);
  return p;
}

// Everything the signed attributes are made of, and the signer's identity.
struct Signer {
  asn1::SignerProfile profile;
  // Digest of the content under profile.HashFunc. It becomes the message-digest attribute and
  // later travels to the assembly inside Made.
  Bytes contentDigest;
  // DER of the token's certificate. It is hashed for the signing-certificate attribute, then moved
  // into Made for the SignedData.
  Bytes certDer;
  asn1::Attribute signingCertificate;
  asn1::IssuerAndSerial sid;
};

// The content's digest with the signer's hash function.
using DigestFn = std::function<Result<Bytes>(asn1::HashFunc)>;

// Steps 0 to 2 of both pipelines: the hash profile, the content digest, the signing
// certificate.
Result<Signer> PrepareSigner(const pkcs11::TokenSession& token, const DigestFn& digestOf,
                             const Transcript& t, const base::Progress& out) {
  // The certificate is checked first, so a session without one fails before anything is printed or
  // hashed.
  const X509* cert = token.Certificate();
  if (cert == nullptr) return Fail("token session has no certificate");
  Signer s;
  auto profile = MakeProfile(cert, out);
  if (!profile) return std::unexpected(profile.error());
  s.profile = *profile;

  Say(out, t.hashHeading);
  // digestOf decides how the content is read: hashed whole, or also compared with an enveloped
  // copy. Its error is returned unchanged.
  auto digest = digestOf(s.profile.HashFunc);
  if (!digest) return std::unexpected(digest.error());
  s.contentDigest = std::move(*digest);
  if (s.profile.EC) {
    out.Printf("Content hash (SHA-%d): %s\n", s.profile.CurveBits,
               base::HexEncode(s.contentDigest));
  } else {
    out.Printf("Content hash (SHA-256): %s\n", base::HexEncode(s.contentDigest));
  }

  Say(out, t.signingCertHeading);
  s.certDer = token.CertificateDer();
  auto id = asn1::MakeESSCertIDv2(cert, s.certDer, s.profile.HashFunc);
  if (!id) return std::unexpected(id.error());
  // The label depends only on whether the ESSCertIDv2 carries a HashAlgorithm: set prints SHA-384,
  // unset prints SHA-256.
  out.Printf(id->HashAlgorithm ? "Cert hash (SHA-384): %s\n" : "Cert hash (SHA-256): %s\n",
             base::HexEncode(id->CertHash));
  s.signingCertificate = asn1::MakeAttrSigningCertificateV2(*id);

  // The issuer-and-serial identifier that MakeSignerInfo puts into the SignerInfo.
  auto sid = asn1::SignerIdentifier(cert);
  if (!sid) return std::unexpected(sid.error());
  s.sid = *sid;
  return s;
}

struct SignedAttributes {
  Bytes setForm;     // 0x31 ...: what is hashed
  Bytes storedForm;  // 0xA0 ...: what the SignerInfo holds
  // Hash of setForm under the signer's hash function. This is what the token signs.
  Bytes digest;
};

// Step 3: the four base attributes (and the national policy at p4 and esa), DER-sorted.
Result<SignedAttributes> BuildSignedAttributes(const Signer& s, Level level, base::TimePoint now,
                                               const Transcript& t, const base::Progress& out) {
  Say(out, t.signedAttrsHeading);
  std::vector<asn1::Attribute> attrs;
  attrs.push_back(asn1::MakeAttr(asn1::kOIDContentType, asn1::kOIDData));
  // The signing time is taken from the caller's clock, so the time in the signature is the one
  // passed in as now.
  attrs.push_back(asn1::MakeAttrTime(asn1::kOIDSigningTime, now));
  attrs.push_back(asn1::MakeAttrBytes(asn1::kOIDMessageDigest, s.contentDigest));
  attrs.push_back(s.signingCertificate);
  if (WithPolicy(level)) {
    out.Println("P4/ESA mode: Adding signature-policy-identifier (MANDATORY)");
    auto policy = asn1::MakeNationalPolicyAttr();
    if (!policy) return Wrap("signature policy", policy.error());
    attrs.push_back(std::move(*policy));
  }
  // The lines are numbered from 1 in insertion order, which need not be the order EncodeDERSet
  // puts them in.
  for (size_t i = 0; i < attrs.size(); ++i) {
    Sayf(out, t.signedAttrLine, i + 1, attrs[i].Type.ToString());
  }
  SignedAttributes sa;
  // The encoder's diagnostic lines belong to this step.
  sa.setForm = asn1::EncodeDERSet(attrs, &out.Sink());
  out.Printf(t.signedAttrsSetLine, HexPrefix(sa.setForm, 40), sa.setForm.size());
  // RFC 5652 5.4: the digest covers the SET OF form; the SignerInfo stores it as [0].
  sa.digest = asn1::Digest(s.profile.HashFunc, sa.setForm);
  out.Printf("SignedAttrs hash: %s\n", base::HexEncode(sa.digest));
  // Only the outer tag changes from SET to [0]; length and contents stay the same. Retagging a
  // copy keeps setForm exactly what was hashed.
  sa.storedForm = sa.setForm;
  sa.storedForm[0] = 0xA0;
  Sayf(out, t.signedAttrsStoredLine, HexPrefix(sa.storedForm, 40), sa.storedForm.size());
  return sa;
}

// Steps 4 and 5: the token signs the attributes' digest. The result is the signature value
// (for EC keys in its DER form).
Result<Bytes> SignOnToken(const pkcs11::TokenSession& token, const asn1::SignerProfile& profile,
                          BytesView digest, const Transcript& t, const base::Progress& out) {
  Say(out, t.tokenHeading);
  // SignatureInput builds what the token receives from the profile and digest. Only the RSA form
  // is printed, as the DigestInfo line.
  const Bytes toSign = asn1::SignatureInput(profile, digest);
  if (profile.EC) {
    out.Println("EC key detected, using CKM_ECDSA mechanism...");
  } else {
    out.Println(t.rsaKeyLine);
    Sayf(out, t.digestInfoLine, HexPrefix(toSign, 40), toSign.size());
  }
  Say(out, t.signHeading);
  auto raw = asn1::SignOnToken(token, profile, toSign, "sign");
  if (!raw) return std::unexpected(raw.error());
  out.Printf("✓ Raw signature length: %d bytes\n", raw->size());
  Sayf(out, t.signatureHeadLine, HexPrefix(*raw, 32));
  // An RSA value is returned as the token produced it. An EC value goes through SignatureValue to
  // reach its DER form.
  if (!profile.EC) return raw;
  // The raw size is kept because raw is moved into SignatureValue on the next line.
  const size_t rawSize = raw->size();
  auto der = asn1::SignatureValue(profile, std::move(*raw));
  if (!der) return Wrap("ECDSA DER encoding", der.error());
  out.Printf("DER-encoded ECDSA signature: %d bytes (was %d raw)\n", der->size(), rawSize);
  return der;
}

// Step 6, at every level.
revocation::Certificates FetchChain(const pkcs11::TokenSession& token, const Transcript& t,
                                    const Options& options) {
  // Builds its own Logged progress on the options' sink; the chain lookup writes to the same sink.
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
  // The token is requested over the signature value the token produced, in its DER form for EC
  // keys.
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

// The SignerInfo carries the [0]-tagged stored form, not the SET that was hashed.
asn1::SignerInfo MakeSignerInfo(const Signer& s, const SignedAttributes& attrs, Bytes value,
                                Bytes unsignedAttrs) {
  return asn1::MakeSignerInfo(s.profile, s.sid, attrs.storedForm, std::move(value),
                              std::move(unsignedAttrs));
}

// A finished SignerInfo and what the assembly needs beside it.
struct Made {
  asn1::SignerInfo si;
  Bytes certDer;
  // The profile's digest algorithm identifier, passed to the SignedData builders.
  asn1::ObjectIdentifier digestOID;
  // Chooses between the detached and enveloped assembly, and supplies the level keyword to the
  // builders.
  Level level;
  asn1::ContentDigest contentDigest;  // what the signer took of the content
};

// Every step of the new-signature pipeline before the assembly (step 13).
Result<Made> NewSigner(const pkcs11::TokenSession& token, const base::ByteSource& content,
                       std::string_view timestampSource, std::string_view levelKeyword,
                       std::string_view timestampUser, std::string_view timestampPassword,
                       const Options& options) {
  // An unknown keyword parses as bes, so it gets no timestamp requirement, policy or validation
  // data.
  const Level level = ParseLevel(levelKeyword);
  const Transcript& t = detail::kNewSignature;
  base::ProgressSink& sink = options.progress.get();
  const base::Progress out = base::Progress::Logged(sink);

  // The new-signature digest always reads the whole content, from offset 0 to its size.
  auto signer = PrepareSigner(
      token, [&content](asn1::HashFunc h) { return asn1::Digest(h, content, 0, content.Size()); },
      t, out);
  if (!signer) return std::unexpected(signer.error());
  auto attrs = BuildSignedAttributes(*signer, level, options.clock->Now(), t, out);
  if (!attrs) return std::unexpected(attrs.error());
  auto value = SignOnToken(token, signer->profile, attrs->digest, t, out);
  if (!value) return std::unexpected(value.error());
  // The chain is fetched and printed at every level, even when no timestamp follows.
  revocation::Certificates chain = FetchChain(token, t, options);

  std::optional<Bytes> tsToken;
  // With an empty source no timestamp is requested and no unsigned attribute is added, even at the
  // levels TimestampRequired lists.
  if (!timestampSource.empty()) {
    auto ts = SignatureTimestamp(level, timestampSource, *value, timestampUser, timestampPassword,
                                 t, options);
    if (!ts) return std::unexpected(ts.error());
    if (std::optional<Bytes>& got = *ts) {
      // got is a reference into ts. At p4 and esa it is replaced by EnrichTimestampToken's result,
      // which is built with the fetched chain.
      if (WithPolicy(level)) *got = detail::EnrichTimestampToken(std::move(*got), chain, options);
      // Reads the token as a SEQUENCE holding a content-type OID and a [0] body, yielding the type
      // and the body's length. A failure only prints a warning; the token is still used.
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
  // The empty-chain check runs here, after the token has signed and the timestamp came back, so a
  // missing chain at a long-term level still ends the call.
  if (tsToken && LongTerm(level)) {
    if (chain.empty()) return std::unexpected(ChainMissing(level));
    auto data = detail::ValidationData(level, t, token.SharedCertificate(), chain, *tsToken, sink);
    if (!data) return std::unexpected(data.error());
    unsignedList = std::move(*data);
    out.Println("\n✓✓✓ CAdES-X Long format completed! ✓✓✓");
    out.Println("    Signature contains:");
    out.Println("    - Timestamp token (from TSA)");
    out.Println("    - Certificate chain references and values");
    // The count is the issuers plus the signer: two issuers print 3.
    out.Printf("    - Revocation data for %d certificate(s)\n", chain.size() + 1);
  }
  // Besides t, this branch also covers bes and bes-detached whenever a token came back. The token
  // becomes a single signature-timestamp attribute.
  if (tsToken && !LongTerm(level)) {
    out.Println("\n✓ CAdES-T signature (timestamp only, no validation data)");
    unsignedList.push_back(asn1::MakeAttrRaw(asn1::kOIDSignatureTimeStamp, *tsToken));
  }
  Bytes unsignedAttrs;
  if (!unsignedList.empty()) {
    // esa encodes the unsigned attributes as a SET and every other level as a SEQUENCE. The outer
    // tag is then overwritten with [1]; length and body stay as encoded.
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
  // At esa the archive timestamp step runs on the finished SignerInfo, the unsigned list, the
  // certificate and the content; a failure ends the call.
  if (level == Level::kEsa) {
    auto archived =
        detail::AddArchiveTimestamp(si, unsignedList, signer->certDer, content, timestampSource,
                                    timestampUser, timestampPassword, options);
    if (!archived) return std::unexpected(archived.error());
  }
  // The content digest travels with its hash function, so the assembly gets the digest taken when
  // the content was read.
  return Made{std::move(si),
              std::move(signer->certDer),
              signer->profile.DigestOID,
              level,
              {signer->profile.HashFunc, std::move(signer->contentDigest)}};
}

// The parallel pipeline after its opening lines and the check of the existing signature, up to
// the merge.
Result<Made> ParallelSigner(const pkcs11::TokenSession& token, const DigestFn& digestOf,
                            std::string_view timestampSource, std::string_view levelKeyword,
                            std::string_view timestampUser, std::string_view timestampPassword,
                            const Options& options) {
  const Level level = ParseLevel(levelKeyword);
  const Transcript& t = detail::kParallelSignature;
  base::ProgressSink& sink = options.progress.get();
  const base::Progress out = base::Progress::Logged(sink);

  // The caller's digestOf may compare the content with the existing signature's enveloped copy
  // while hashing.
  auto signer = PrepareSigner(token, digestOf, t, out);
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
        unsignedList.push_back(asn1::MakeAttrRaw(asn1::kOIDSignatureTimeStamp, *got));
        out.Println("✓ CAdES-T signature (timestamp only)");
      }
    }
  }
  Bytes unsignedAttrs;
  if (!unsignedList.empty()) {
    // Unlike NewSigner, the unsigned attributes are always a SEQUENCE, even at esa, and there is
    // no archive timestamp step.
    unsignedAttrs = asn1::EncodeDERSequence(unsignedList, &sink);
    unsignedAttrs[0] = 0xA1;
    out.Printf("\nUnsignedAttrs: %d attributes\n", unsignedList.size());
  }
  asn1::SignerInfo si =
      MakeSignerInfo(*signer, *attrs, std::move(*value), std::move(unsignedAttrs));
  out.Println("\n✓ New SignerInfo created with full X-Long/P4 attributes");
  return Made{std::move(si),
              std::move(signer->certDer),
              signer->profile.DigestOID,
              level,
              {signer->profile.HashFunc, std::move(signer->contentDigest)}};
}

// Prints the keyword as given, before ParseLevel maps it.
void ParallelOpening(std::string_view levelKeyword, const Options& options) {
  const base::Progress out = base::Progress::Logged(options.progress.get());
  out.Println("=== Creating New SignerInfo for Parallel Signature ===");
  out.Printf("Signature level: %s\n", levelKeyword);
}

constexpr const char* kContentDiffers =
    "content differs from the content enveloped in the existing signature";

// The digest of content, compared block by block with the existing signature's enveloped
// content as both are read.
Result<Bytes> DigestOfEnveloped(asn1::HashFunc hash, const base::ByteSource& content,
                                const base::ByteSource& existing,
                                const asn1::LocatedSignedData::Range& enveloped) {
  // A length mismatch fails before any byte is read or hashed.
  if (content.Size() != enveloped.length) return Fail(kContentDiffers);
  asn1::Hasher hasher(hash);
  // The comparison buffer is at most kBlockSize and shrinks to the enveloped length: a 100-byte
  // content gives a 100-byte buffer.
  Bytes theirs(
      static_cast<size_t>(std::min<uint64_t>(enveloped.length, base::ByteSource::kBlockSize)));
  // Position in the existing source. It starts at the enveloped content and advances with each
  // compared piece.
  uint64_t at = enveloped.offset;
  auto read = content.Read(0, content.Size(), [&](BytesView block) -> Result<void> {
    for (size_t done = 0; done < block.size();) {
      // A block longer than the buffer is compared in several pieces of at most the buffer's size.
      const size_t n = std::min(block.size() - done, theirs.size());
      std::span<uint8_t> piece(theirs.data(), n);
      if (auto got = existing.ReadAt(at, piece); !got) return got;
      // Each piece is compared before it is hashed, so the first differing piece stops both the
      // read and the hashing.
      if (!std::ranges::equal(piece, block.subspan(done, n))) return Fail(kContentDiffers);
      hasher.Update(block.subspan(done, n));
      done += n;
      at += n;
    }
    return {};
  });
  if (!read) return std::unexpected(read.error());
  // The digest is returned only if CheckUnchanged on the existing source succeeds after the whole
  // read.
  if (auto same = existing.CheckUnchanged(); !same) return std::unexpected(same.error());
  return hasher.Finish();
}

}  // namespace

// The inverse of ParseLevel. The final return covers values outside the listed enumerators.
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

// Keywords must match exactly. Anything else, including "bes", the empty string or different case,
// gives kBes.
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
  // Wraps the bytes as a source so the memory path runs the same NewSigner as the streaming one.
  const base::MemorySource source(content);
  auto made = NewSigner(token, source, timestampSource, levelKeyword, timestampUser,
                        timestampPassword, options);
  if (!made) return std::unexpected(made.error());
  // The detached form is built from the certificate, digest OID and SignerInfo only; the content
  // is not embedded.
  if (made->level == Level::kBesDetached) {
    return asn1::BuildDetachedSignedData(made->certDer, made->digestOID, made->si);
  }
  return asn1::BuildSignedData(made->certDer, content, LevelKeyword(made->level), made->si, {},
                               made->digestOID, options.progress.get());
}

Result<asn1::SignatureParts> CreateCAdESSignature(
    const pkcs11::TokenSession& token, const base::ByteSource& content, std::string_view name,
    std::string_view timestampSource, std::string_view levelKeyword, std::string_view timestampUser,
    std::string_view timestampPassword, const Options& options) {
  (void)name;
  auto made = NewSigner(token, content, timestampSource, levelKeyword, timestampUser,
                        timestampPassword, options);
  if (!made) return std::unexpected(made.error());
  // For a detached signature the whole result is in head, and the other parts stay default.
  if (made->level == Level::kBesDetached) {
    asn1::SignatureParts parts;
    parts.head = asn1::BuildDetachedSignedData(made->certDer, made->digestOID, made->si);
    return parts;
  }
  // The digest NewSigner took is passed to the builder along with the content source.
  return asn1::BuildSignedDataParts(made->certDer, content, std::move(made->contentDigest),
                                    LevelKeyword(made->level), made->si, {}, made->digestOID,
                                    options.progress.get());
}

Result<Bytes> AddParallelSignature(const pkcs11::TokenSession& token, BytesView content,
                                   std::string_view timestampSource, BytesView existingSignature,
                                   std::string_view levelKeyword, std::string_view timestampUser,
                                   std::string_view timestampPassword, const Options& options) {
  ParallelOpening(levelKeyword, options);
  // Checked before the token signs: a signer must never be added over content other than the
  // content the existing signature envelops, nor to bytes that cannot take a signer.
  {
    // The existing signature is parsed under the caller's limits. The parse result lives only in
    // this block, before ParallelSigner runs.
    auto existing = asn1::ParseSignedData(existingSignature, options.existingSignatureLimits);
    if (!existing) return std::unexpected(existing.error());
    // When the existing signature envelops content, the new content must match it byte for byte.
    // Without an EContent, any content is accepted.
    if (existing->EContent && !std::ranges::equal(*existing->EContent, content)) {
      return Fail(kContentDiffers);
    }
  }
  // The lambda captures the content view by value and hashes it whole.
  auto made = ParallelSigner(
      token, [content](asn1::HashFunc h) -> Result<Bytes> { return asn1::Digest(h, content); },
      timestampSource, levelKeyword, timestampUser, timestampPassword, options);
  if (!made) return std::unexpected(made.error());
  return asn1::AddSignerInfoToExisting(existingSignature, made->certDer, made->si,
                                       options.existingSignatureLimits, options.progress.get());
}

Result<asn1::SignatureParts> AddParallelSignature(
    const pkcs11::TokenSession& token, const base::ByteSource& content,
    std::string_view timestampSource, const base::ByteSource& existingSignature,
    std::string_view levelKeyword, std::string_view timestampUser,
    std::string_view timestampPassword, const Options& options) {
  ParallelOpening(levelKeyword, options);
  // Walked before the token signs; the content is compared with the enveloped one as it is
  // hashed, still before the token signs.
  auto located = asn1::LocateSignedData(existingSignature, options.existingSignatureLimits);
  if (!located) return std::unexpected(located.error());
  const std::optional<asn1::LocatedSignedData::Range> enveloped = located->content;
  auto made = ParallelSigner(
      token,
      [&](asn1::HashFunc h) -> Result<Bytes> {
        // When the existing signature envelops nothing, the content is hashed whole with no
        // comparison.
        if (!enveloped) return asn1::Digest(h, content, 0, content.Size());
        return DigestOfEnveloped(h, content, existingSignature, *enveloped);
      },
      timestampSource, levelKeyword, timestampUser, timestampPassword, options);
  if (!made) return std::unexpected(made.error());
  // The content's digest, taken as it was compared with the enveloped one, is what the copy of
  // the enveloped content must give.
  return asn1::AddSignerInfoToLocated(*located, existingSignature, made->certDer, made->si,
                                      std::move(made->contentDigest),
                                      options.existingSignatureLimits, options.progress.get());
}

}  // namespace orvane::cades
