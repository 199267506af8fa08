#pragma once
// RFC 3161 timestamps for the signature engines: GetTimestampToken turns bytes into a
// timestamp token over their SHA-256 digest, from a stored token (a ".tst" file), from the
// national timestamp service (kamusm.h) or from any RFC 3161 authority over HTTP(S); and two
// tools work on finished tokens (the certificates a token carries; adding certificates and
// CRLs to a token without touching what its signer signed).
//
// Tokens are the DER bytes of a CMS ContentInfo (signed data) exactly as the authority or the
// file delivered them; the caller owns them.
//
// Progress lines go through the sink of the call's options (Options::progress), never marked
// for the debug log; every value in them (a URL, a user name, a path) has its control
// characters escaped. Nothing is kept between calls, no task is started; calls may run
// concurrently and share nothing but the random source.
#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/progress.h"
#include "internal/debug/debug.h"
#include "internal/timestamp/kamusm.h"
#include "internal/timestamp/records.h"
#include "internal/x509/x509.h"
#include "orvane/build_settings.h"

namespace orvane::timestamp {

// How the HTTP exchanges run. The defaults are the production values; tests point the
// national road at a loopback stand-in and shorten the time-out.
struct Options {
  // The whole exchange: connecting, sending, waiting for and reading the reply.
  std::chrono::milliseconds timeout{30'000};
  // Reply bodies longer than this fail with "read response: ..." (a token is a few KiB).
  uint64_t maxReplyBytes = 1024 * 1024;
  // ".tst" files longer than this fail with "read timestamp file: ...".
  size_t maxTokenFileBytes = 16 * 1024 * 1024;
  // Where the national service's requests go (plain HTTP, empty path).
  std::string nationalURL = settings::kNationalTimestampURL;
  // Where the progress lines go; must outlive the call.
  std::reference_wrapper<base::ProgressSink> progress = debug::StandardProgress();
};

// The one entry point. source is
// - a path whose last element ends in ".tst" (exactly, lower case): the file holds a token,
//   or a TimeStampResp of status 0 from which the token is cut; data, user and password are
//   not used and the token is not compared with the data;
// - otherwise a text containing "kamusm" in any case: GetTimestampTokenKAMUSM;
// - otherwise the URL of an RFC 3161 authority: GetTimestampTokenStandard.
// The data is hashed here (SHA-256); pass the bytes to be timestamped, not a digest.
Result<Bytes> GetTimestampToken(std::string_view source, BytesView data, std::string_view user,
                                std::string_view password, const Options& options = {});

// GetTimestampToken over data whose SHA-256 digest the caller has taken already (data made of
// parts, hashed as they go by, never copied into one buffer).
Result<Bytes> GetTimestampTokenForDigest(std::string_view source, BytesView sha256,
                                         std::string_view user, std::string_view password,
                                         const Options& options = {});
// The RFC 3161 exchange with any authority: POST of the 79-byte request with Content-Type
// "application/timestamp-query", basic authentication only when user and password are both
// non-empty. The token returned has been checked to carry the imprint and nonce sent.
// Errors: "marshal TSReq: %v", "create request: %v", "HTTP POST: %v", "read response: %v",
// "HTTP %d: %s" (status code, status line), "parse TSResp: %v", "TSA error: status %d",
// "extract timestamp token: %v", "check timestamp token: %v".
Result<Bytes> GetTimestampTokenStandard(std::string_view url, BytesView data, std::string_view user,
                                        std::string_view password, const Options& options = {});

// The national timestamp service (options.nationalURL), with the customer number taken from
// the digits of user (CustomerNumberFromUserName) and the password (the build's default
// password when empty) proven in the `identity` header (CreateKAMUSMAuth). Errors as
// GetTimestampTokenStandard, "HTTP %d: %s\nResponse: %s" for a status other than 200, plus
// "create auth: %v" and the customer number's error.
Result<Bytes> GetTimestampTokenKAMUSM(BytesView data, std::string_view user,
                                      std::string_view password, const Options& options = {});

// Checks that a token's TSTInfo carries the request's message imprint and nonce. Errors: "parse
// token: ...", "message imprint does not match the request", "nonce does not match the
// request", "no nonce in the token".
Result<void> CheckTokenMatchesRequest(BytesView token, const TimeStampReq& req);

// The certificates a token carries, parsed, in order; elements of the certificates field that
// are not X.509 certificates are skipped. A token without certificates gives an empty list.
// Errors: "parse timestamp ContentInfo: %v", "parse SignedData: %v".
Result<x509::Certificates> ExtractTimestampCerts(BytesView token);

// The token with the certificates' DER appended to its certificates field and the CRLs to its
// crls field (after those present, in the given order, not de-duplicated). The signed parts
// (encapContentInfo, signerInfos) and digestAlgorithms are copied byte for byte, so the
// signature stays valid; a DER token with two empty lists comes back unchanged. Lengths are
// minimal DER of any size. Prints "Enhancing timestamp token: current %d certs, %d CRLs" and
// "Enhanced timestamp token: now %d certs, %d CRLs" through progress. Errors: those of
// ExtractTimestampCerts, and a certificate that cannot be encoded, or a CRL that is not one DER
// element.
Result<Bytes> EnhanceTimestampToken(BytesView token, std::span<const x509::CertificatePtr> certs,
                                    std::span<const Bytes> crls, base::ProgressSink& progress);

}  // namespace orvane::timestamp
