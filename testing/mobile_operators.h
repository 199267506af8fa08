#pragma once
// Loopback stand-ins for the three mobile operators' signature services (ETSI TS 102 204 over
// SOAP), for tests: each a real HTTP server on 127.0.0.1 (our httpserver, a port of the
// system's choosing) whose paths carry the operator's word, so that the client's header rule
// picks each one's headers.
//
// Each stand-in checks what a real service would refuse: the Content-Type and SOAPAction of
// its dialect (SOAP 1.2 without SOAPAction for Turkcell; SOAP 1.1 with the service namespace
// and the operation for Vodafone and Turk Telekom), and the account's AP_ID and AP_PWD (as
// XML-escaped attribute values). A request that fails a check is answered 400 with the reason.
//
// It signs with a test-PKI key, RSA or EC, in its operator's reply format:
//   Turkcell      Base64Signature holds the Base64 of a small XML signature document whose
//                 SignatureValue signs the 32-byte digest received (PKCS#1 v1.5, or ECDSA as
//                 r||s) and whose X509Certificate is the signer's certificate (Base64 in lines
//                 of 64)
//   Vodafone      Base64Signature holds a DER PKCS#7 SignedData with the CA certificates and
//                 the signer's (CA first) and one SignerInfo, without signed attributes, whose
//                 signature is the PKCS#1 v1.5 signature of the DigestInfo received
//   Turk Telekom  SignatureValue and X509Data directly
// Replies echo the request's AP_Info element (password included), as services do.
//
// Thread-safety: the setters may be called while the server runs; each request sees the
// settings as they were when it arrived.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "testing/pki.h"

namespace orvane::testing {

enum class MobileOperator { kTurkcell, kVodafone, kTurkTelekom };

// How the profile queries (Vodafone: registrations) are answered.
enum class QueryReply {
  kHit,         // the operator's hit text
  kMiss,        // status 200 without it (Turkcell: status 100 without REQUEST_OK; Vodafone:
                // status 100; Turk Telekom: status 105)
  kErrorReply,  // StatusCode "true" and HataMsj (SetErrorMessage)
  kHttp500,
  kSlow,      // the hit, after SetDelay
  kOversize,  // a body of 1 MiB and 64 bytes
};

// How the signature requests are answered.
enum class SignatureReply {
  kSign,
  kErrorReply,  // StatusCode "true" and HataMsj (no HataMsj element when the message is empty)
  kHttp500,
  kSlow,  // the signature, after SetDelay
  kOversize,
  kWrongValue,  // a well-formed reply whose signature value is over other data
};

// What a request carried.
struct OperatorRequest {
  std::string path;
  std::string contentType;
  std::optional<std::string> soapAction;  // nullopt: no such header
  std::string userAgent;
  std::string body;
};

class OperatorStandIn {
 public:
  // Binds and starts serving; aborts the test program when it cannot.
  OperatorStandIn(MobileOperator op, pki::Identity signer, std::vector<pki::Certificate> cas = {});
  ~OperatorStandIn();
  OperatorStandIn(const OperatorStandIn&) = delete;
  OperatorStandIn& operator=(const OperatorStandIn&) = delete;

  MobileOperator Operator() const;
  // The detection address (profile query, or Vodafone's registration) and the signature
  // service address.
  std::string QueryURL() const;
  std::string SignatureURL() const;

  // The account and namespaces the stand-in expects (see MobileOperatorsJson).
  static std::string APID(MobileOperator op);
  static std::string APPWD(MobileOperator op);
  static std::string ServiceNamespace(MobileOperator op);  // Vodafone, Turk Telekom
  static std::string MSSPID();                             // Vodafone
  static std::string SignatureProfile();                   // Turkcell

  void SetQueryReply(QueryReply reply);
  void SetSignatureReply(SignatureReply reply);
  void SetErrorMessage(std::string message);
  void SetDelay(std::chrono::milliseconds delay);
  // Signs from now on with another identity (a renewed certificate).
  void SetSigner(pki::Identity signer);
  // Answers every request from now on with this redirect status and Location (a service moved
  // or taken over); the request is still recorded. A status of 0 ends it.
  void SetRedirect(int status, std::string location);

  int QueryCount() const;
  int SignatureCount() const;
  std::vector<OperatorRequest> Requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A PKCS#7 SignedData as operators send it (detached id-data), signed by signer with the
// signature value given, made of these parts.
struct SignedDataParts {
  std::vector<Bytes> certificates;  // the certificates field's elements, in order
  bool withSignerInfo = true;
  bool bySubjectKeyId = false;    // the signer identifier as [0] subjectKeyIdentifier (version 3)
  bool signedAttributes = false;  // the SignerInfo carries signed attributes of its own
};
Bytes OperatorSignedData(const pki::Identity& signer, Bytes value, const SignedDataParts& parts);
// Vodafone's replies: the CA certificates, then the signer's, and one SignerInfo without
// signed attributes naming the signer by issuer and serial number.
Bytes VodafoneSignedData(const pki::Identity& signer, const std::vector<pki::Certificate>& cas,
                         Bytes value);

// A mobile_operators.json pointing at the stand-ins given, with their accounts, namespaces
// and profile; an operator without a stand-in gets addresses on 127.0.0.1 port 1, where
// nothing listens (its queries fail at once).
std::string MobileOperatorsJson(const OperatorStandIn* turkcell, const OperatorStandIn* vodafone,
                                const OperatorStandIn* turkTelekom);

}  // namespace orvane::testing
