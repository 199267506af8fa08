#pragma once
// The values of the four unsigned attributes of the CAdES extended long form (RFC 5126 6.2
// and 6.3, explicit tags): complete-certificate-references, complete-revocation-references,
// certificate-values and revocation-values. Each builder returns the DER of the one element
// that the caller puts into the attribute's SET; the attribute identifiers, the SET and the
// choice of certificates and revocation data belong to the caller.
//
// The builders never fail: a part that cannot be read falls back to a simpler form with a
// warning, and a part that cannot be written as valid DER is left out (the output always
// passes asn1::Validate). Diagnostic lines go through the sink given to each builder, never
// marked for the debug log.
//
// The hash of every reference is SHA-384 when the signer's certificate holds a P-384 key,
// else SHA-256.
//
// Pure functions apart from those lines: no state, no locks; any thread.
#include <openssl/x509.h>

#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/progress.h"
#include "internal/debug/debug.h"
#include "internal/revocation/chain.h"
#include "internal/revocation/crl.h"

namespace orvane::xlong {

using revocation::CertificatePtr;
using revocation::Certificates;
using revocation::CertRevData;

// SEQUENCE OF OtherCertID { OtherHash of the certificate's DER, IssuerSerial }, one per
// certificate in order (null entries are skipped); an empty list gives 30 00.
Bytes BuildCertificateRefs(const Certificates& certs, const X509* signerCert,
                           base::ProgressSink& progress);

// SEQUENCE OF CrlOcspRef, one per entry in order. issuerCerts[i] is the issuer of entry i
// (the list may be shorter, entries may be null); it serves a diagnostic line only. Every
// CrlOcspRef carries a [1] OcspListID, empty when the entry has no usable OCSP response.
Bytes BuildRevocationRefs(const std::vector<CertRevData>& revData, const Certificates& issuerCerts,
                          const X509* signerCert, base::ProgressSink& progress);

// SEQUENCE OF Certificate, the DER of each in order (null entries skipped).
Bytes BuildCertificateValues(const Certificates& certs, base::ProgressSink& progress);

// RevocationValues: [0] SEQUENCE OF CertificateList when crls has entries, [1] SEQUENCE OF
// BasicOCSPResponse when ocspResponses has entries. Empty entries are skipped, and so are
// entries that are not one valid DER element (a CRL) or hold no valid BasicOCSPResponse.
Bytes BuildRevocationValues(const std::vector<Bytes>& crls, const std::vector<Bytes>& ocspResponses,
                            base::ProgressSink& progress);

}  // namespace orvane::xlong
