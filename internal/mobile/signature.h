#pragma once
// A CAdES signature whose signature value comes from a mobile operator: CAdES-BES, or
// CAdES-T when a timestamp source is given, enveloping the content in a CMS SignedData
// (RFC 5652) with the signed attributes content-type, signing-time, message-digest and
// signing-certificate-v2 (RFC 5035).
//
// The attributes are signed as a SHA-256 DigestInfo (51 bytes) handed to the provider. They
// must name the certificate that signs, which the operator tells only in its reply: the
// certificate kept from the number's last signature (certificates.h) is named when there is
// one; when there is none, or the operator signs with another certificate, the attributes are
// built again for the certificate just received and the operator is asked once more (a second
// approval on the phone). A signature is returned only when its attributes name the
// certificate that signed and its value verifies over them with that certificate's key; its
// signature algorithm follows the key (sha256WithRSAEncryption, ecdsa-with-SHA256).
//
// A failed timestamp never ends the call: the signature falls back to BES, and the result
// says so. A token that does not cover the SHA-256 of this signature value (a stored ".tst"
// token made for another signature) counts as a failed timestamp.
//
// Progress lines go to options.progress (never marked for the debug log; the issuer-chain
// search and the SignedData assembly mark their own). One call runs on the caller's task from
// start to end, waiting for the subscriber in between; nothing is shared.
#include <functional>
#include <string_view>

#include "internal/asn1/signed_data.h"
#include "internal/base/byte_source.h"
#include "internal/base/bytes.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/progress.h"
#include "internal/debug/debug.h"
#include "internal/mobile/certificates.h"
#include "internal/mobile/provider.h"
#include "internal/revocation/chain.h"
#include "internal/timestamp/timestamp.h"
#include "internal/x509/x509.h"

namespace orvane::mobile {

struct SignatureOptions {
  const base::Clock* clock = &base::SystemClock();  // the signing time
  // The timestamp request's limits (its progress goes through `progress` below).
  timestamp::Options timestamp;
  revocation::IssuerSearchLimits issuers;
  // Where signer certificates are kept between signatures; nullptr keeps none (every
  // signature then needs two approvals).
  CertificateStore* certificates = nullptr;
  std::reference_wrapper<base::ProgressSink> progress = debug::StandardProgress();
};

// Signature: Bytes (the DER ContentInfo), or asn1::SignatureParts (the same bytes around the
// content, which stays where it lies).
template <class Signature>
struct BasicMobileSignature {
  Signature signature;
  bool timestamped = false;          // CAdES-T; false: BES (no source, or the timestamp failed)
  x509::CertificatePtr certificate;  // the signer's
};
using MobileSignature = BasicMobileSignature<Bytes>;
using MobileSignatureParts = BasicMobileSignature<asn1::SignatureParts>;

// fileName is only printed. Errors: "mobile signature failed: %w" around the provider's error,
// an unsupported signer key, a signature whose certificate is not the one its attributes name,
// or a signature value that does not verify; and the signer certificate's encoding errors.
Result<MobileSignature> CreateMobileSignature(const MobileSignatureProvider& provider,
                                              std::string_view phoneNumber, BytesView content,
                                              std::string_view fileName,
                                              std::string_view timestampSource,
                                              const SignatureOptions& options = {});

// The same over a content read in blocks, which stays where it lies (a file of any size): it is
// hashed in one pass and the signature handed back in parts around it (SignatureParts::digest
// the SHA-256 signed, which the copy must give), whose bytes are those the call above returns
// for the same content.
Result<MobileSignatureParts> CreateMobileSignature(const MobileSignatureProvider& provider,
                                                   std::string_view phoneNumber,
                                                   const base::ByteSource& content,
                                                   std::string_view fileName,
                                                   std::string_view timestampSource,
                                                   const SignatureOptions& options = {});

}  // namespace orvane::mobile
