#pragma once
// Certificate revocation lists (RFC 5280 section 5) fetched as validation data for long-term
// signatures: the first CRL distribution point of a certificate is downloaded and the CRL's
// signature checked against the issuer's key. The certificate is not looked up in the CRL;
// the bytes are kept exactly as the server sent them, so that the hashes in the ES-XL
// references match the embedded values.
//
// Progress lines go through the sink given to the call, never marked for the debug log.
//
// Thread-safety: no state between calls; each call has its own HTTP client.
#include <openssl/x509.h>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/progress.h"
#include "internal/debug/debug.h"

namespace orvane::revocation {

// The revocation data of one certificate; either or both may be empty.
struct CertRevData {
  Bytes CrlBytes;   // the DER CRL as downloaded
  Bytes OcspBytes;  // the whole DER OCSPResponse as downloaded
};

// Largest CRL body accepted (national CAs publish CRLs of some megabytes).
inline constexpr uint64_t kMaxCRLBytes = 64 * 1024 * 1024;

// The DER CRL of certificate's first CRL distribution point, verified with issuer's public
// key. Only http and https addresses can be fetched; the exchange is limited to 30 seconds.
// Errors: "no CRL distribution points in certificate", "CRL HTTP request: %v" (no reply),
// "CRL HTTP %d" (a status other than 200; its body is not read), "read CRL response: %v",
// "CRL parse error: %v", "CRL signature verification failed: %v". Prints "CRL URL: %s" and
// "✓ CRL received (%d bytes, issued: %s)".
Result<Bytes> GetCRL(const X509* certificate, const X509* issuer, base::ProgressSink& progress);

}  // namespace orvane::revocation
