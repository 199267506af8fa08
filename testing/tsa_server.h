#pragma once
// A real RFC 3161 timestamp authority on loopback, for tests: OpenSSL's TS_RESP_CTX signs the
// tokens, our httpserver carries them (127.0.0.1, a port of the system's choosing). The TSA
// certificate (extended key usage timeStamping, critical; "Time Stamp" in its common name) is
// issued by a test root CA, so `openssl ts -verify -CAfile` accepts its tokens.
//
// Failure modes stand in for misbehaving authorities, and RequireIdentity turns the server
// into a stand-in for the national timestamp service: it then re-derives the key of the
// `identity` header from the known password and checks the encrypted digest against the
// request's message imprint.
//
// Thread-safety: the setters may be called from the test while the server runs; each request
// sees the settings as they were when it arrived.
#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/httpserver/http.h"
#include "testing/pki.h"

namespace orvane::testing {

enum class TsaMode {
  kGrant,            // status 0 and a token over the request
  kHttpError,        // HTTP 500 with a text body (SetErrorBody)
  kRejection,        // status 2 (rejection) with a status text and failure info, no token
  kGrantedWithMods,  // status 1 (granted with modifications) and a token
  kStatusOnly,       // status 0 and no token
  kOtherData,        // status 0 and a token whose imprint is over other data
  kOtherNonce,       // status 0 and a token carrying another nonce
  kNoCerts,          // status 0 and a token that carries no certificates
  kRaw,              // the bytes given to SetRawReply, with status 200
};

struct RecordedRequest {
  std::string method;
  std::string target;
  httpserver::Headers headers;
  std::string body;
};

// What the national stand-in found in the `identity` header of a request.
struct IdentityCheck {
  bool ok = false;
  std::string reason;  // why the check failed; empty when ok
  int64_t customerID = 0;
  int64_t iterations = 0;
  Bytes salt;
  Bytes iv;
  Bytes encrypted;
  std::string header;  // the header value as received
};

class TsaServer {
 public:
  // Makes a root CA and the TSA certificate under it, binds and starts serving. Aborts the
  // test program when it cannot (a broken test environment).
  TsaServer();
  // The same with the TSA certificate made from this profile (say, one naming an OCSP
  // responder); the subject, key usages and validity are the profile's.
  explicit TsaServer(const pki::CertProfile& tsaProfile);
  ~TsaServer();
  TsaServer(const TsaServer&) = delete;
  TsaServer& operator=(const TsaServer&) = delete;

  // "http://127.0.0.1:<port>/".
  std::string URL() const;
  // "http://127.0.0.1:<port>": host only, empty path, as the national service's address.
  std::string BaseURL() const;
  uint16_t Port() const;

  void SetMode(TsaMode mode);
  void SetErrorBody(std::string body);  // kHttpError
  void SetRawReply(Bytes body);         // kRaw
  // Waits this long before answering (a slow authority); ended early when the server stops.
  void SetDelay(std::chrono::milliseconds delay);
  // Every request must carry an `identity` header for this customer number and password;
  // others are answered 401 with the text "identity check failed: <reason>".
  void RequireIdentity(int64_t customerID, std::string password);
  // Back to a plain TSA that asks for no identity.
  void ClearIdentity();

  const pki::Identity& CA() const;
  const pki::Identity& Tsa() const;
  // PEM of the root CA, for -CAfile.
  std::string ChainPem() const;

  int RequestCount() const;
  std::optional<RecordedRequest> LastRequest() const;
  // Every request since the server started, in the order they arrived.
  std::vector<RecordedRequest> Requests() const;
  std::optional<IdentityCheck> LastIdentity() const;

  // The handler (also usable without sockets).
  httpserver::Response Serve(const httpserver::Request& request);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The national stand-in's check of one header value against a request body (a DER
// TimeStampReq): ESYAReqEx decoded with OpenSSL's generic ASN.1 parser, PBKDF2-HMAC-SHA-256
// with the record's salt and iteration count, AES-256-CBC decryption with the record's IV,
// PKCS#7 padding checked, the plain text compared with the request's message imprint.
IdentityCheck CheckIdentityHeader(std::string_view header, std::string_view requestBody,
                                  int64_t customerID, std::string_view password);

// `openssl ts -verify -data <data> -in <token> -token_in -CAfile <chain>`: the token's
// signature, its TSA certificate's chain and purpose, and its imprint over the data.
struct OpensslVerdict {
  bool ok = false;  // exit status 0 and "Verification: OK"
  std::string output;
};
OpensslVerdict OpensslTsVerify(BytesView token, BytesView data, const std::string& chainPem);
// The same with the imprint's digest given in hexadecimal (-digest) instead of the data.
OpensslVerdict OpensslTsVerifyDigest(BytesView token, const std::string& hexDigest,
                                     const std::string& chainPem);

}  // namespace orvane::testing
