#pragma once
// CRLs and OCSP responses for tests, made the way a CA makes them: CRLs signed with the OpenSSL
// API, a real OCSP responder (`openssl ocsp` run offline over each request) answering from
// PKI files in the layout of `openssl ca` and `openssl ocsp` (PEM certificates and keys,
// index.txt). The loopback servers that carry them are testing/loopback_server.h.
#include <filesystem>
#include <string>

#include "internal/base/bytes.h"
#include "internal/httpserver/http.h"
#include "testing/pki.h"

namespace orvane::testing {

// A DER CRL issued and signed by issuer, listing no revoked certificate (RFC 5280 5.1), valid
// from a day ago for a week. A CRL OpenSSL cannot make means a broken test environment: the
// reason is printed and the program aborts (as testing/pki.h does).
Bytes MakeCRL(const pki::Identity& issuer);

// The serial number in whole bytes ("0A"), as `openssl ocsp` looks serial numbers up in
// index.txt.
std::string SerialHex(const X509* cert);

// Writes <name>.pem and <name>.key.
void WriteIdentity(const std::filesystem::path& dir, const std::string& name,
                   const pki::Identity& id);

// One line of an `openssl ca` database: valid, or revoked (with a reason code, which makes
// the CRL entry carry an extension, unless withReason is false).
std::string IndexLine(const pki::Identity& id, bool revoked, bool withReason = true);

// A real OCSP responder: `openssl ocsp` run offline over one request, answering from the files
// in work (index.txt, and ca.pem and ca.key of the CA that signs as the responder). The reply
// carries the DER response, or is a 500 with the command's output, which is also appended to
// *error when given. Calls that share work must not overlap.
httpserver::Response OpensslOcspReply(const std::filesystem::path& work, const std::string& request,
                                      std::string* error = nullptr);

// One "good" response of `openssl ocsp` for signer, signed by ca as the responder, to a request
// without a nonce, made in work: a responder that answers every request with it gives the same
// bytes each time (an echoed nonce would differ), for signatures compared byte for byte. Empty
// when openssl fails (its output is in work/ocsp.log).
Bytes FixedOcspResponse(const std::filesystem::path& work, const pki::Identity& ca,
                        const pki::Identity& signer);

}  // namespace orvane::testing
