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
#include "internal/pades/reader.h"
#include "internal/pkcs11/session.h"
#include "internal/revocation/chain.h"
#include "internal/revocation/crl.h"
#include "internal/x509/x509.h"

namespace orvane::pades {

// The whole archive road; SignPDF at "esa" calls it. owned: the buffer pdf views, given up to
// be appended to (update::Layout::Document); the second update is appended to the first's
// output in place either way.
Result<Bytes> signPDFWithDSS(const pkcs11::TokenSession& token, BytesView pdf,
                             std::string_view timestampSource, std::string_view timestampUser,
                             std::string_view timestampPassword, const Options& options = {},
                             Bytes* owned = nullptr);

// Capacity of the document timestamp's /Contents in bytes (twice as many hexadecimal digits).
inline constexpr size_t kDocTimestampCapacity = 16384;

// The first update: SignPDF's signature update at the capacity of bes (16384 bytes) with no
// signature timestamp, which the document timestamp replaces. A document whose object numbers
// leave no room for the archive update after it is refused before it is signed. Errors:
// "ParsePDF: %w", "document too large for an update: its objects would be numbered up to %d,
// past the highest object number %d", "preparePDF: %w", "ComputeByteRangeHash: %w",
// "createDetachedCMS: %w", "BES CMS (%d bytes) exceeds placeholder (%d bytes)".
Result<Bytes> signPDFBES(const pkcs11::TokenSession& token, BytesView pdf,
                         const Options& options = {}, Bytes* owned = nullptr);

// The validation data of a signer: its issuers, nearest first (the signer not included), and
// one record per certificate of the list signer + issuers, in that order.
struct ValidationData {
  revocation::Certificates chain;
  std::vector<revocation::CertRevData> revocation;
};
// Each certificate's OCSP response (its issuer the next of the list, the last its own), or,
// when it names no responder or (for an issuer) its responder fails, its CRL. The signer's own
// status is required. Errors: "CA certificates required for PAdES ESA but could not be
// retrieved (check AIA or place files in drivers/)", "signer OCSP required for PAdES ESA: %v",
// "revocation data required for PAdES ESA: %v" (a signer with neither a responder nor a CRL
// it can be given).
Result<ValidationData> collectIssuerCertsAndRevocation(const X509* certificate,
                                                       const Options& options = {});

// The second update over the first update's output: the document security store, the
// catalog pointing to it, the document timestamp's widget (on the first page, which is
// rewritten with it in /Annots) and dictionary, the token filled in. Errors: "ParsePDF for
// DSS: %w", "doc TS sig object size changed after ByteRange fill-in: %d → %d", "total length
// mismatch: expected %d, got %d", "document timestamp: %w", "doc TS token (%d bytes) exceeds
// placeholder (%d bytes)", and those of buildDSSCatalog and buildUpdatedPage.
Result<Bytes> addDSSAndDocumentTimestamp(BytesView document, const X509* certificate,
                                         const revocation::Certificates& chain,
                                         std::string_view timestampSource,
                                         const std::vector<revocation::CertRevData>& revocation,
                                         std::string_view timestampUser,
                                         std::string_view timestampPassword,
                                         const Options& options = {}, Bytes* owned = nullptr);

// The new catalog object: the document's catalog with every entry kept, /AcroForm set by
// buildUpdatedAcroForm and /DSS set to dssObjNum. Errors: "catalog /Pages cannot be read: %w",
// "catalog %d: %w", and those of buildUpdatedAcroForm.
Result<std::string> buildDSSCatalog(const PDFContext& context, int64_t catalogObjNum,
                                    int64_t dssObjNum, int64_t widgetObjNum,
                                    const ReaderLimits& limits = {});
// The catalog's form dictionary (inline or referenced; a new one when absent) with the widget
// appended to its fields (inline or referenced) and /SigFlags 3, every other entry kept.
// Errors: "catalog /AcroForm: %w", "/AcroForm /Fields: %w", and the dictionary's syntax errors.
Result<std::string> buildUpdatedAcroForm(const PDFContext& context, std::string_view catalogText,
                                         int64_t widgetObjNum, const ReaderLimits& limits = {});

}  // namespace orvane::pades
