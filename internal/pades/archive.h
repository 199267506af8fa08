#pragma once
// The archive level of PAdES signatures (level "esa"): a first update with the signature (no
// signature timestamp), then a second with the document security store (ETSI EN 319 142-1
// 5.4: the signer's chain, its OCSP responses and CRLs), the catalog pointing to it, and a
// document timestamp (subfilter ETSI.RFC3161) over the whole document, into whose token the
// timestamp authority's own OCSP response is added (tsa_revocation.h).
//
// Callers recognise the refusals by the phrases "CA certificates required", "signer OCSP
// required" and "revocation data required" in the error text.
//
// Thread-safety: no shared state; the token session must not be used by another task while a
// call runs.
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/pades/pades.h"
#include "internal/pkcs11/session.h"
#include "internal/revocation/chain.h"
#include "internal/revocation/crl.h"
#include "internal/x509/x509.h"

namespace orvane::pades {

// The whole archive road; SignPDF at "esa" calls it.
Result<Bytes> signPDFWithDSS(const pkcs11::TokenSession& token, BytesView pdf,
                             std::string_view timestampSource, std::string_view timestampUser,
                             std::string_view timestampPassword, const Options& options = {});

}  // namespace orvane::pades
