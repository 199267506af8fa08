#pragma once
// The long-term steps of the CAdES pipelines: the validation data of the signer's chain
// (OCSP responses, CRLs, their references and values), the enrichment of the signature
// timestamp at the national levels, and the archive timestamp.
//
// Every step prints through options.progress (or the sink it is given), its lines marked for
// the debug log; the services it calls get the same sink.
#include <openssl/x509.h>

#include <optional>
#include <vector>

#include "internal/asn1/records.h"
#include "internal/base/byte_source.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/progress.h"
#include "internal/cades/cades.h"
#include "internal/cades/transcript.h"
#include "internal/revocation/chain.h"
#include "internal/revocation/crl.h"

namespace orvane::cades::detail {

// The timestamp options of a call, with the call's sink.
timestamp::Options TimestampOptions(const Options& options);

// The revocation data of the signer and of each chain certificate, signer first, one entry
// each: an OCSP response where the certificate names a responder, else (or when a CA's
// responder fails) a CRL. The chain is the signer's issuers, nearest first, and not empty.
// Errors: "signer OCSP required for %s signature: %v" and the transcript's noRevocationData.
Result<std::vector<revocation::CertRevData>> CollectRevocationData(
    Level level, const Transcript& transcript, const revocation::CertificatePtr& signer,
    const revocation::Certificates& chain, base::ProgressSink& progress);

// What the references name and the two reference values.
struct References {
  // The chain less the timestamp authorities' certificates, then the certificates of the
  // signer's OCSP response.
  revocation::Certificates certificates;
  // The signer's revocation data, then one entry per referenced certificate (that of the chain
  // certificate with its serial number; empty for the others): the order the revocation values
  // follow.
  std::vector<revocation::CertRevData> revocation;
  Bytes certificateRefs;  // complete-certificate-refs
  Bytes revocationRefs;   // complete-revocation-refs
};

// The references over the collected revocation data (one entry per certificate of the signer
// and its chain, signer first).
References BuildReferences(const Transcript& transcript, const revocation::CertificatePtr& signer,
                           const revocation::Certificates& chain,
                           const std::vector<revocation::CertRevData>& collected,
                           base::ProgressSink& progress);

struct Values {
  Bytes certificateValues;  // the whole chain, then the responder's certificates
  Bytes revocationValues;   // the CRLs and OCSP responses, in the order of the references
};

Values BuildValues(const Transcript& transcript, const revocation::Certificates& chain,
                   const References& references, base::ProgressSink& progress);

// The five unsigned attributes of CAdES-X-Long, in order: signature-time-stamp (the token),
// complete-certificate-refs, complete-revocation-refs, certificate-values, revocation-values.
std::vector<asn1::Attribute> XLongAttributes(const Transcript& transcript, BytesView token,
                                             const References& references, const Values& values,
                                             base::ProgressSink& progress);

// The three steps and the attributes, one after the other.
Result<std::vector<asn1::Attribute>> ValidationData(Level level, const Transcript& transcript,
                                                    const revocation::CertificatePtr& signer,
                                                    const revocation::Certificates& chain,
                                                    BytesView token, base::ProgressSink& progress);

// The token with the timestamp authority's issuer and, when one can be had, a CRL for the
// authority's certificate added; the token as given when anything fails.
Bytes EnrichTimestampToken(Bytes token, const revocation::Certificates& chain,
                           const Options& options);

// The archive-time-stamp-v2 attribute over the SignerInfo and the parts of the SignedData
// that BuildSignedData writes, added to the unsigned attributes, which are re-encoded as a DER
// SET. The content is read once more, in blocks. Errors: "archive timestamp required for esa
// signature: %v".
Result<void> AddArchiveTimestamp(asn1::SignerInfo& signerInfo,
                                 std::vector<asn1::Attribute>& unsignedAttrs,
                                 BytesView signerCertDer, const base::ByteSource& content,
                                 std::string_view timestampSource, std::string_view user,
                                 std::string_view password, const Options& options);

}  // namespace orvane::cades::detail
