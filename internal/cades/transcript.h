#pragma once
// Private to the cades package: the texts in which the two pipelines differ. A new signature
// (CreateCAdESSignature) announces every step with a heading and prints more of what it
// computes; a parallel signer (AddParallelSignature) goes through the same steps with fewer and
// shorter lines. The steps that both run take one of the two transcripts below, so that the
// code of a step is the same for both and the difference is data.
//
// An empty text is a line that the pipeline does not print. Texts with verbs are patterns for
// base::Progress::Printf; a pattern that shows fewer values than the step has ignores the rest.
#include <array>
#include <string_view>

#include "internal/base/progress.h"

namespace orvane::cades::detail {

struct Transcript {
  // The hash profile, the content digest and the signing certificate (steps 1 and 2).
  std::string_view hashHeading;
  std::string_view signingCertHeading;
  // The signed attributes (step 3): heading, one line per attribute (position from 1, type),
  // the SET that is hashed (first 40 bytes, length) and the stored [0] form (the same).
  std::string_view signedAttrsHeading;
  std::string_view signedAttrLine;
  std::string_view signedAttrsSetLine;
  std::string_view signedAttrsStoredLine;
  // The token's signature (steps 4 and 5): heading, what an RSA key signs, the DigestInfo
  // (first 40 bytes, length), the second heading and the raw signature's first 32 bytes.
  std::string_view tokenHeading;
  std::string_view rsaKeyLine;
  std::string_view digestInfoLine;
  std::string_view signHeading;
  std::string_view signatureHeadLine;
  // The issuer chain and the signature timestamp (steps 6 and 7); the line after a failed
  // timestamp at a level that does without.
  std::string_view chainHeading;
  std::string_view timestampHeading;
  std::string_view withoutTimestampLine;
  // The long-term validation data: collecting the revocation data (its heading, and the
  // refusal when no certificate has any, with the level keyword) ...
  std::string_view revocationHeading;
  std::string_view noRevocationData;
  // ... the references (heading, the two announcements, the revocation-refs result: value
  // length, entries that hold data) ...
  std::string_view attributesHeading;
  std::string_view certRefsLine;
  std::string_view revRefsLine;
  std::string_view revRefsPreparedLine;
  // ... the values (announcements; the responder certificates of the signer's OCSP response:
  // the failure to read them, how many were found; each revocation value taken, by position
  // and length, and their counts) ...
  std::string_view certValuesLine;
  std::string_view responderCertsFailedLine;
  std::string_view responderCertsFoundLine;
  std::string_view revValuesLine;
  std::string_view revValuesCrlLine;
  std::string_view revValuesOcspLine;
  std::string_view revValuesCountLine;
  // ... and the five attributes: a line after each (signature-time-stamp,
  // complete-certificate-refs, complete-revocation-refs, certificate-values,
  // revocation-values), and one after all five.
  std::array<std::string_view, 5> attributeAddedLines;
  std::string_view validationDataAddedLine;
};

inline constexpr Transcript kNewSignature{
    .hashHeading = "\n=== Step 1: Hash content ===",
    .signingCertHeading = "\n=== Step 2: Build SigningCertificateV2 ===",
    .signedAttrsHeading = "\n=== Step 3: Build SignedAttributes ===",
    .signedAttrLine = "%d. %v\n",
    .signedAttrsSetLine = "\nSignedAttrs as SET (for hash): %s... (%d bytes)\n",
    .signedAttrsStoredLine = "SignedAttrs as [0] (for storage): %s... (%d bytes)\n",
    .tokenHeading = "\n=== Step 4: Sign SignedAttributes Hash with Smart Card ===",
    .rsaKeyLine = "RSA key detected, creating DigestInfo structure (required for CKM_RSA_PKCS)...",
    .digestInfoLine = "DigestInfo: %s... (%d bytes)\n",
    .signHeading = "\n=== Step 5: Sign with smart card ===",
    .signatureHeadLine = "Signature (first 32 bytes): %s\n",
    .chainHeading = "\n=== Step 6: Get Certificate Chain ===",
    .timestampHeading = "\n=== Step 7: Get Timestamp Token ===",
    .withoutTimestampLine = "Creating BES signature without timestamp...",
    .revocationHeading = "\n=== Step 8: Building CAdES-X Long (Validation Data) ===",
    .noRevocationData =
        "revocation data required for %s signature but not available for any certificate",
    .attributesHeading = "\n=== Step 9: Adding X-Long Validation Attributes ===",
    .certRefsLine =
        "Building certificate-refs (hash references to CA certs + OCSP Responder + timestamp "
        "certs)...",
    .revRefsLine =
        "Building revocation-refs (one per certificate, matching CompleteCertificateRefs "
        "order)...",
    .revRefsPreparedLine = "  ✓ revocation-refs prepared (%d bytes, %d CrlOcspRef entries)\n",
    .certValuesLine = "Embedding certificate-values (CAs + OCSP Responder)...",
    .responderCertsFailedLine = "  ⚠ Failed to extract OCSP certs: %v\n",
    .responderCertsFoundLine = "  ✓ Found %d certs in OCSP response, adding to CertificateValues\n",
    .revValuesLine = "Embedding revocation-values (CRL and OCSP, matching RevocationRefs order)...",
    .revValuesCrlLine = "    DEBUG: RevocationValues[%d]: Adding CRL (%d bytes)\n",
    .revValuesOcspLine = "    DEBUG: RevocationValues[%d]: Adding OCSP (%d bytes)\n",
    .revValuesCountLine =
        "    DEBUG: RevocationValues: %d CRLs, %d OCSPs (matching RevocationRefs order)\n",
    .attributeAddedLines = {"✓ Timestamp attribute added to signature",
                            "✓ certificate-refs added to signature",
                            "✓ revocation-refs added to signature",
                            "✓ certificate-values added to signature",
                            "✓ revocation-values added to signature"},
    .validationDataAddedLine = "",
};

inline constexpr Transcript kParallelSignature{
    .hashHeading = "",
    .signingCertHeading = "",
    .signedAttrsHeading = "",
    .signedAttrLine = "",
    .signedAttrsSetLine = "SignedAttrs as SET (for hash): %s... (%d bytes)\n",
    .signedAttrsStoredLine = "",
    .tokenHeading = "",
    .rsaKeyLine = "RSA key detected, using CKM_RSA_PKCS mechanism...",
    .digestInfoLine = "",
    .signHeading = "",
    .signatureHeadLine = "",
    .chainHeading = "\n=== Getting Certificate Chain ===",
    .timestampHeading = "\n=== Getting Timestamp Token ===",
    .withoutTimestampLine = "",
    .revocationHeading = "\n=== Building CAdES-X Long Validation Data ===",
    .noRevocationData = "revocation data required for %s signature but not available",
    .attributesHeading = "\n=== Adding X-Long Validation Attributes ===",
    .certRefsLine = "Building certificate-refs...",
    .revRefsLine = "Building revocation-refs...",
    .revRefsPreparedLine = "  ✓ revocation-refs prepared (%d bytes)\n",
    .certValuesLine = "Embedding certificate-values...",
    .responderCertsFailedLine = "",
    .responderCertsFoundLine = "",
    .revValuesLine = "Embedding revocation-values...",
    .revValuesCrlLine = "",
    .revValuesOcspLine = "",
    .revValuesCountLine = "",
    .attributeAddedLines = {},
    .validationDataAddedLine = "✓ X-Long validation data added",
};

// A line of the transcript, when the pipeline prints it.
inline void Say(const base::Progress& out, std::string_view line) {
  if (!line.empty()) out.Println(line);
}
// A pattern of the transcript filled with the values, when the pipeline prints it.
template <class... A>
void Sayf(const base::Progress& out, std::string_view pattern, const A&... values) {
  if (!pattern.empty()) out.Printf(pattern, values...);
}

}  // namespace orvane::cades::detail
