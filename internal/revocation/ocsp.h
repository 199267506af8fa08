#pragma once
// OCSP (RFC 6960): the client that asks a certificate's responder for its status, and small
// walkers that take pieces out of a DER OCSPResponse exactly as the responder encoded them
// (for the ES-XL references and values).
//
// The walkers never read past their input: every length met is checked against the element
// that holds it. Progress and diagnostic lines go through the sink given to the call, never
// marked for the debug log.
//
// Thread-safety: pure functions and per-call clients; safe on any thread.
#include <openssl/x509.h>

#include "internal/asn1/der.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/progress.h"
#include "internal/debug/debug.h"
#include "internal/revocation/chain.h"

namespace orvane::revocation {

// Largest OCSP reply body accepted.
inline constexpr uint64_t kMaxOCSPResponseBytes = 4 * 1024 * 1024;

// The CertID of a single response (RFC 6960 section 4.1.1).
struct OCSPCertID {
  Bytes HashAlgorithm;  // the AlgorithmIdentifier element as encoded, parameters and all
  Bytes IssuerNameHash;
  Bytes IssuerKeyHash;
  asn1::Integer SerialNumber;
};

// One element as it stands: its identifier, its contents and its complete encoding.
struct RawElement {
  asn1::Tag tag;
  Bytes contents;
  Bytes fullBytes;
};

// Asks certificate's first OCSP responder (SHA-256 CertID, 16-byte nonce, no signature) and
// returns the whole DER OCSPResponse when it is successful, basic, holds one single response
// signed by issuer or by a responder certificate that issuer issued for OCSP signing, answers
// for this very certificate, echoes no nonce other than the one sent, and says good. Errors
// include "create HTTP request: %v" (an address that cannot be sent), "OCSP HTTP request: %v"
// (no reply), "read OCSP response: %v", "OCSP HTTP %d" (after the body is read) and
// "OCSP parse error: %v". Prints "OCSP URL: %s" and the status line.
Result<Bytes> GetOCSPResponse(const X509* certificate, const X509* issuer,
                              base::ProgressSink& progress);

// The request rewrites: the first Request's SHA-256 hashAlgorithm without its NULL parameter
// (the input unchanged when there is nothing to rewrite; a rewrite prints its sizes), and a
// nonce extension (1.3.6.1.5.5.7.48.1.2) appended to the TBSRequest.
Result<Bytes> RemoveNullFromHashAlgorithmInRequest(BytesView request, base::ProgressSink& progress);
Result<Bytes> AddNonceToOCSPRequest(BytesView request, BytesView nonce);

// The BasicOCSPResponse DER inside an OCSPResponse; empty when any layer is missing or does
// not decode. Neither the status nor the response type is examined.
Bytes ExtractBasicOCSPResponse(BytesView ocspResponse);
// The certificates the responder sent along (possibly none); unparsable ones are skipped. When
// there are any, prints what it found.
Result<Certificates> ExtractOCSPCerts(BytesView ocspResponse, base::ProgressSink& progress);
// The ResponderID element ([1] byName or [2] byKey).
Result<RawElement> ExtractOCSPResponderID(BytesView ocspResponse);
// The CertID of the first single response.
Result<OCSPCertID> ExtractOCSPCertID(BytesView ocspResponse);
// The nonce the responder echoed; empty when there is none.
Result<Bytes> ExtractOCSPNonce(BytesView ocspResponse);

}  // namespace orvane::revocation
