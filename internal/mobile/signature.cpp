/*
 * Builds a CMS SignedData whose signature value a mobile operator makes over a SHA-256 DigestInfo
 * of the signed attributes. Sign runs the steps in order. It hashes the content, builds attributes
 * naming a kept certificate when one loads, and requests the signature. When the signing
 * certificate differs it rebuilds and requests once more. It then verifies the value, lists the
 * issuer chain, optionally adds a timestamp that must cover the value, and fills the SignerInfo.
 * Assembled turns the resulting Signed into bytes, and only after that does Keep store the
 * certificate under the normalised number.
 */
#include "internal/mobile/signature.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <vector>

#include "internal/asn1/digest.h"
#include "internal/asn1/oids.h"
#include "internal/asn1/records.h"
#include "internal/asn1/signed_data.h"
#include "internal/asn1/signer.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/openssl.h"
#include "internal/mobile/values.h"

namespace orvane::mobile {
namespace {

// The signed attributes in both forms, and what the operator signs for them.
struct SignedAttributes {
  x509::CertificatePtr named;  // the certificate signing-certificate-v2 names; null: none
  Bytes setForm;               // 0x31 ...: what is hashed
  Bytes storedForm;            // 0xA0 ...: what the SignerInfo holds
  Bytes digestInfo;            // DigestInfo { SHA-256, SHA-256(setForm) }
};

// signingTime comes from the caller rather than the clock, so a rebuild after the first reply
// carries the same time as the first build.
Result<SignedAttributes> BuildAttributes(BytesView contentHash, base::TimePoint signingTime,
                                         const x509::CertificatePtr& cert,
                                         base::ProgressSink& sink) {
  std::vector<asn1::Attribute> attrs;
  attrs.push_back(asn1::MakeAttr(asn1::kOIDContentType, asn1::kOIDData));
  attrs.push_back(asn1::MakeAttrTime(asn1::kOIDSigningTime, signingTime));
  attrs.push_back(asn1::MakeAttrBytes(asn1::kOIDMessageDigest, contentHash));
  if (cert) {
    auto der = x509::Der(cert.get());
    if (!der) return std::unexpected(der.error());
    // The ESSCertIDv2 is made from the certificate's DER with SHA-256; a failure to encode either
    // ends the build with that error.
    auto id = asn1::MakeESSCertIDv2(cert.get(), *der, asn1::HashFunc::kSHA256);
    if (!id) return std::unexpected(id.error());
    attrs.push_back(asn1::MakeAttrSigningCertificateV2(*id));
  }
  SignedAttributes a;
  // named keeps cert, null or not, so Sign can compare the operator's certificate with the one
  // these attributes name.
  a.named = cert;
  a.setForm = asn1::EncodeDERSet(attrs, &sink);
  // RFC 5652 5.4: the digest covers the SET OF form; the SignerInfo stores it as [0].
  a.digestInfo = asn1::DigestInfoSHA256(asn1::Sha256(a.setForm));
  // The copy differs only in its first byte: the SET tag 0x31 becomes the [0] IMPLICIT tag 0xA0,
  // with length and contents unchanged, so restoring 0x31 gives back the bytes that were hashed.
  a.storedForm = a.setForm;
  a.storedForm[0] = 0xA0;
  return a;
}

// Two certificates match only when their DER encodings are byte-equal. A null on either side, or
// an encoding failure, counts as different, which makes a missing kept certificate force the
// rebuild in Sign.
bool SameCertificate(const X509* a, const X509* b) {
  if (a == nullptr || b == nullptr) return false;
  auto da = x509::Der(a);
  auto db = x509::Der(b);
  return da && db && *da == *db;
}

// The certificate kept for the number, when there is a readable one.
x509::CertificatePtr KeptCertificate(const CertificateStore* store, std::string_view number,
                                     const base::Progress& out) {
  // No store, nothing stored for the number, or stored bytes that do not parse all give null. Only
  // the parse failure is reported, as a warning, and signing then goes on with two approvals.
  if (store == nullptr) return nullptr;
  std::optional<Bytes> der = store->Load(number);
  if (!der) return nullptr;
  auto cert = x509::Parse(*der);
  if (!cert) {
    out.Printf("⚠ Ignoring the certificate kept for this phone number: %v\n", cert.error());
    return nullptr;
  }
  return std::move(*cert);
}

// The SignerInfo's signature algorithm for the key: the digest is SHA-256 whatever the curve,
// since the operator signs a SHA-256 DigestInfo.
Result<asn1::AlgorithmIdentifier> SignatureAlgorithm(const X509* cert) {
  // Only RSA and EC keys are accepted. The RSA identifier carries an explicit NULL parameter and
  // the ECDSA one carries none. Any other key type ends the call after the operator has already
  // signed once.
  const std::string key = x509::KeyAlgorithmName(cert);
  if (key == "RSA") return asn1::AlgorithmWithNullParam(asn1::kOIDSHA256WithRSA);
  if (key == "EC") return asn1::AlgorithmWithoutParams(asn1::kOIDECDSAWithSHA256);
  return Fail(base::Sprintf("unsupported signer key type: %s", key));
}

// Whether value is the signature of the attributes' SET form by the certificate's key.
Result<void> Verify(const X509* cert, BytesView setForm, BytesView value) {
  // X509_get0_pubkey lends the key, so only the digest context is owned by MdCtxPtr.
  // EVP_DigestVerify hashes setForm with SHA-256 itself, which matches the DigestInfo the operator
  // was given.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  base::MdCtxPtr ctx(EVP_MD_CTX_new());
  const bool ok =
      key != nullptr && ctx &&
      EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx.get(), value.data(), value.size(), setForm.data(), setForm.size()) == 1;
  if (ok) return {};
  // Any errors OpenSSL queued during the failed check are drained before returning, so none are
  // left behind.
  base::DrainOpenSslErrors();
  return Fail("the signature value does not verify with the signer's certificate");
}

// RFC 5126 5.11.4: a signature-time-stamp covers the SHA-256 of this very signature value.
// A token from an authority has been checked against the request sent; a stored one (a ".tst"
// file) has not, and a mobile signature value is new at each signing (its signing time), so
// each token is held against the value here.
Result<void> CoversSignatureValue(BytesView token, BytesView value) {
  // A request holding only the SHA-256 imprint of the value, so CheckTokenMatchesRequest compares
  // the token's imprint against exactly this signature.
  timestamp::TimeStampReq covered;
  covered.MessageImprint.HashAlgorithm.Algorithm = asn1::kOIDSHA256;
  covered.MessageImprint.HashedMessage = asn1::Sha256(value);
  if (auto ok = timestamp::CheckTokenMatchesRequest(token, covered); !ok) {
    return Wrap("the timestamp token does not cover this signature value", ok.error());
  }
  return {};
}

// The certificate is never null here: Request refuses a reply without one before printing. The
// identity line appears only when the subject has a serial number.
void PrintReceived(const SignedHash& s, const base::Progress& out) {
  const X509* cert = s.certificate.get();
  out.Printf("✓ Mobile signature received\n");
  out.Printf("Certificate: %s\n", x509::SubjectCommonName(cert));
  out.Printf("Serial: %s\n", x509::SerialDecimal(cert));
  out.Printf("Issuer: %s\n", x509::IssuerCommonName(cert));
  if (std::string id = x509::SubjectSerialNumber(cert); !id.empty()) {
    out.Printf("T.C. Kimlik No: %s\n", id);
  }
  out.Printf("Signature length: %d bytes\n", s.signature.size());
}

// The provider receives only the DigestInfo, never the content or the attributes. A reply without
// a certificate is refused here because verification, the algorithm and the SignerInfo all need
// it.
Result<SignedHash> Request(const MobileSignatureProvider& provider, std::string_view phoneNumber,
                           const SignedAttributes& attrs, const base::Progress& out) {
  out.Println("Sending signature request to mobile signature service...");
  out.Println("Please approve the signature request on your mobile device.");
  auto signed_ = provider.SignHash(phoneNumber, attrs.digestInfo);
  if (!signed_) return Wrap("mobile signature failed", signed_.error());
  if (!signed_->certificate) return Fail("mobile signature failed: no signer certificate");
  PrintReceived(*signed_, out);
  return signed_;
}

// A signature made but not yet assembled.
struct Signed {
  asn1::SignerInfo si;
  Bytes certDer;
  // True only when a token arrived and covers the signature value; otherwise the SignerInfo gets
  // no unsigned attributes and the level is BES.
  bool timestamped = false;
  x509::CertificatePtr certificate;
  std::string number;  // under which the certificate is kept
  Bytes contentHash;   // SHA-256 of the content, as the signed attributes carry it
};

// Everything but the assembly and the keeping of the certificate.
Result<Signed> Sign(const MobileSignatureProvider& provider, std::string_view phoneNumber,
                    const base::ByteSource& content, std::string_view fileName,
                    std::string_view timestampSource, const SignatureOptions& options) {
  base::ProgressSink& sink = options.progress.get();
  const base::Progress out = base::Progress::Plain(sink);
  // An empty source means BES from the start; a non-empty one only tries CAdES-T, and the result
  // can still fall back to BES.
  const bool withTimestamp = !timestampSource.empty();
  out.Printf("\n=== Mobile Signature Mode (%s) ===\n", withTimestamp ? "CAdES-T" : "BES");
  out.Printf("Phone number: %s\n", phoneNumber);
  out.Printf("File: %s (%d bytes)\n", fileName, content.Size());
  if (withTimestamp) out.Printf("Timestamp source: %s\n", timestampSource);

  out.Println("\n=== Step 1: Hash content ===");
  // The content is hashed once, over its whole size from offset 0; the same hash goes into the
  // message-digest attribute and, for the parts overload, to the parts builder.
  auto hashed = asn1::Digest(asn1::HashFunc::kSHA256, content, 0, content.Size());
  if (!hashed) return std::unexpected(hashed.error());
  const Bytes contentHash = std::move(*hashed);
  out.Printf("Content hash (SHA-256): %s\n", base::HexEncode(contentHash));

  out.Println("\n=== Step 2: Build SignedAttributes ===");
  // Read once, so a second approval signs attributes that differ from the first only in the
  // certificate they name.
  const base::TimePoint signingTime = options.clock->Now();
  // The certificates are kept per subscriber, not per spelling: "05551234567",
  // "+905551234567" and "5551234567" are one number, whose national ten digits the Vodafone
  // MSISDN rule gives.
  const std::string number = VodafoneMSISDN(cleanPhoneNumber(phoneNumber));
  // With no kept certificate the first attributes lack signing-certificate-v2. They only serve to
  // learn the certificate, since SameCertificate against null is false and the rebuild below
  // always follows.
  x509::CertificatePtr kept = KeptCertificate(options.certificates, number, out);
  if (kept) {
    out.Printf("Signing certificate kept from this number's last signature: %s (serial %s)\n",
               x509::SubjectCommonName(kept.get()), x509::SerialDecimal(kept.get()));
  } else {
    out.Println(
        "No signing certificate kept for this phone number: the first approval identifies the "
        "certificate, a second one signs.");
  }
  auto attrs = BuildAttributes(contentHash, signingTime, kept, sink);
  if (!attrs) return std::unexpected(attrs.error());

  out.Println("\n=== Step 3: Requesting Mobile Signature ===");
  auto signed_ = Request(provider, phoneNumber, *attrs, out);
  if (!signed_) return std::unexpected(signed_.error());
  // Checked right after the first reply, so an unsupported key ends the call before a second
  // approval is asked for.
  auto algorithm = SignatureAlgorithm(signed_->certificate.get());
  if (!algorithm) return Wrap("mobile signature failed", algorithm.error());

  // Example: nothing kept, so the first reply brings certificate C. The attributes are rebuilt
  // naming C and the second reply must bring C again. If the operator answers with another
  // certificate D, the call fails instead of asking a third time. When a kept C is the one used,
  // one approval is enough.
  if (!SameCertificate(signed_->certificate.get(), kept.get())) {
    out.Println("\n=== Step 4: Rebuild SignedAttributes with actual certificate ===");
    if (kept) {
      out.Println(
          "⚠ The operator signed with another certificate than the one kept for this "
          "phone number.");
    }
    out.Println(
        "A second approval is needed on your mobile device: the signed attributes must "
        "name the certificate just received.");
    attrs = BuildAttributes(contentHash, signingTime, signed_->certificate, sink);
    if (!attrs) return std::unexpected(attrs.error());
    // The algorithm from the first reply stays valid, because the check below requires this
    // reply's certificate to be that same one.
    signed_ = Request(provider, phoneNumber, *attrs, out);
    if (!signed_) return std::unexpected(signed_.error());
    if (!SameCertificate(signed_->certificate.get(), attrs->named.get())) {
      return Fail(base::Sprintf(
          "mobile signature failed: the operator signed with another certificate (%s, serial "
          "%s) than the one the signed attributes name",
          x509::SubjectCommonName(signed_->certificate.get()),
          x509::SerialDecimal(signed_->certificate.get())));
    }
  }
  const X509* cert = signed_->certificate.get();
  // Verification uses the final attributes and the final reply together, so a value made over the
  // discarded first attributes cannot pass.
  if (auto ok = Verify(cert, attrs->setForm, signed_->signature); !ok) {
    return Wrap("mobile signature failed", ok.error());
  }
  auto certDer = x509::Der(cert);
  if (!certDer) return std::unexpected(certDer.error());
  auto sid = asn1::SignerIdentifier(cert);
  if (!sid) return std::unexpected(sid.error());

  out.Println("\n=== Step 5: Get Certificate Chain ===");
  revocation::Certificates chain = revocation::GetIssuerCertificates(cert, options.issuers, sink);
  out.Printf("1. Signer: %s\n", x509::SubjectCommonName(cert));
  // The signer is printed as number 1, so issuers start at 2; an empty chain prints only the
  // signer.
  for (size_t i = 0; i < chain.size(); ++i) {
    out.Printf("%d. Issuer: %s\n", i + 2, x509::SubjectCommonName(chain[i].get()));
  }

  Signed result;
  Bytes unsignedAttrs;
  if (withTimestamp) {
    out.Println("\n=== Step 6: Getting Timestamp Token ===");
    // A copy, so this call's sink can be set without changing the caller's timestamp options.
    timestamp::Options ts = options.timestamp;
    ts.progress = sink;
    // RFC 5126 5.11.4 (signature-time-stamp): the token covers the signature value.
    auto token = timestamp::GetTimestampToken(timestampSource, signed_->signature, "", "", ts);
    if (token) {
      // A token that arrives but does not cover this value becomes an error, so it takes the same
      // BES fallback as a failed request.
      if (auto covers = CoversSignatureValue(*token, signed_->signature); !covers) {
        token = std::unexpected(covers.error());
      }
    }
    if (!token) {
      out.Printf("⚠ Timestamp failed: %v\n", token.error());
      out.Println("Creating BES signature without timestamp...");
    } else {
      out.Printf("✓ Timestamp token received (%d bytes)\n", token->size());
      unsignedAttrs =
          asn1::EncodeDERSet({asn1::MakeAttrRaw(asn1::kOIDSignatureTimeStamp, *token)}, &sink);
      // The same tag swap as for the signed attributes: the SET tag becomes the [1] IMPLICIT tag
      // of the unsigned attributes.
      unsignedAttrs[0] = 0xA1;
      out.Println("✓ CAdES-T signature (timestamp added)");
      result.timestamped = true;
    }
  }

  out.Println(result.timestamped ? "\n=== Step 7: Build SignerInfo (CAdES-T) ==="
                                 : "\n=== Step 7: Build SignerInfo (BES) ===");
  asn1::SignerInfo si;
  // Version 1 goes with an issuer-and-serial signer identifier; SHA-256 matches both the
  // message-digest and the DigestInfo.
  si.Version = 1;
  si.IssuerAndSerial = std::move(*sid);
  si.DigestAlgorithm = asn1::AlgorithmWithoutParams(asn1::kOIDSHA256);
  si.AuthenticatedAttrs = attrs->storedForm;
  si.DigestEncryptionAlgorithm = std::move(*algorithm);
  si.EncryptedDigest = signed_->signature;
  si.UnsignedAttrs = std::move(unsignedAttrs);

  out.Println(result.timestamped ? "\n=== Step 8: Build SignedData (CAdES-T) ==="
                                 : "\n=== Step 8: Build SignedData (BES) ===");
  result.si = std::move(si);
  result.certDer = std::move(*certDer);
  result.certificate = signed_->certificate;
  // The normalised number, so Keep saves under the same key that KeptCertificate read.
  result.number = number;
  result.contentHash = contentHash;
  return result;
}

// After the assembly: the signer's certificate kept for the number's next signature.
void Keep(const Signed& s, const SignatureOptions& options) {
  // Reached only after assembly. A failed save is only a warning, since the signature is already
  // made and the next one then needs two approvals.
  if (options.certificates == nullptr) return;
  if (auto saved = options.certificates->Save(s.number, s.certDer); !saved) {
    base::Progress::Plain(options.progress.get())
        .Printf("⚠ Could not keep the signer's certificate for the next signature: %v\n",
                saved.error());
  }
}

// The level handed to the SignedData builders: "t" only with a covering token, "bes" otherwise,
// including when CAdES-T was asked for and the timestamp failed.
std::string_view LevelOf(const Signed& s) { return s.timestamped ? "t" : "bes"; }

// The signature assembled by assemble (in memory, or in parts around the content), then the
// certificate kept.
template <class Out, class Assemble>
Result<Out> Assembled(Result<Signed> s, const SignatureOptions& options, Assemble assemble) {
  // A failed Sign passes its error through, and nothing is assembled or kept.
  if (!s) return std::unexpected(s.error());
  Out result;
  result.signature = assemble(*s);
  result.timestamped = s->timestamped;
  result.certificate = s->certificate;
  Keep(*s, options);
  return result;
}

}  // namespace

Result<MobileSignature> CreateMobileSignature(const MobileSignatureProvider& provider,
                                              std::string_view phoneNumber, BytesView content,
                                              std::string_view fileName,
                                              std::string_view timestampSource,
                                              const SignatureOptions& options) {
  // The in-memory content is wrapped as a ByteSource only for Sign's hashing; the assembly then
  // embeds content directly.
  const base::MemorySource source(content);
  return Assembled<MobileSignature>(
      Sign(provider, phoneNumber, source, fileName, timestampSource, options), options,
      [&](const Signed& s) {
        return asn1::BuildSignedData(s.certDer, content, LevelOf(s), s.si, {}, asn1::kOIDSHA256,
                                     options.progress.get());
      });
}

Result<MobileSignatureParts> CreateMobileSignature(const MobileSignatureProvider& provider,
                                                   std::string_view phoneNumber,
                                                   const base::ByteSource& content,
                                                   std::string_view fileName,
                                                   std::string_view timestampSource,
                                                   const SignatureOptions& options) {
  return Assembled<MobileSignatureParts>(
      Sign(provider, phoneNumber, content, fileName, timestampSource, options), options,
      [&](const Signed& s) {
        // The parts builder is given the SHA-256 that Sign computed, the same value the
        // message-digest attribute carries, together with the content source.
        return asn1::BuildSignedDataParts(s.certDer, content,
                                          {asn1::HashFunc::kSHA256, s.contentHash}, LevelOf(s),
                                          s.si, {}, asn1::kOIDSHA256, options.progress.get());
      });
}

}  // namespace orvane::mobile
