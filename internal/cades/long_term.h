#pragma once
// The long-term steps of the CAdES pipelines: the validation data of the signer's chain
// (OCSP responses, CRLs, their references and values), the enrichment of the signature
// timestamp at the national levels, and the archive timestamp.
#include <openssl/x509.h>

#include <vector>

#include "internal/asn1/records.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/cades/cades.h"
#include "internal/revocation/chain.h"

namespace orvane::cades::detail {

// Which pipeline runs the step: they differ in some progress lines and texts.
enum class Pipeline { kNew, kParallel };

// The five unsigned attributes of CAdES-X-Long, in order: signature-time-stamp,
// complete-certificate-refs, complete-revocation-refs, certificate-values, revocation-values.
// The chain is the signer's issuers, nearest first, and not empty. Errors carry the phrases
// "signer OCSP required" and "revocation data required".
Result<std::vector<asn1::Attribute>> ValidationData(Level level, Pipeline pipeline,
                                                    const revocation::CertificatePtr& signer,
                                                    const revocation::Certificates& chain,
                                                    BytesView token);

// The token with the timestamp authority's issuer and, when one can be had, a CRL for the
// authority's certificate added; the token as given when anything fails.
Bytes EnrichTimestampToken(Bytes token, const revocation::Certificates& chain,
                           const Options& options);

// The archive-time-stamp-v2 attribute over the SignerInfo and the parts of the SignedData
// that BuildSignedData writes, added to the unsigned attributes, which are re-encoded as a DER
// SET. Errors: "archive timestamp required for esa signature: %v".
Result<void> AddArchiveTimestamp(asn1::SignerInfo& signerInfo,
                                 std::vector<asn1::Attribute>& unsignedAttrs,
                                 BytesView signerCertDer, BytesView content,
                                 std::string_view timestampSource, std::string_view user,
                                 std::string_view password, const Options& options);

}  // namespace orvane::cades::detail
