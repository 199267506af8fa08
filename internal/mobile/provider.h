#pragma once
// The operators' signature services behind one interface. Each provider record sends the
// synchronous ETSI TS 102 204 MSS_Signature request of its operator, in that operator's SOAP
// dialect, waits for the subscriber's approval on the phone, and returns the bare signature
// value with the signer's certificate found in the reply.
//
// Reply formats (what the providers rely on):
//   Turkcell      Base64Signature: the Base64 of an XML signature document whose
//                 SignatureValue is the signature of the 32-byte digest sent (PKCS#1 v1.5, or
//                 ECDSA as r||s) and whose X509Certificate is the signer's certificate
//   Vodafone      Base64Signature: a DER PKCS#7 SignedData whose one SignerInfo, without
//                 signed attributes, signs the DigestInfo sent; the certificates may include
//                 CA certificates, in any order
//   Turk Telekom  SignatureValue and X509Data directly, each Base64
// An ECDSA value given as r||s is returned in its DER form (RFC 3279 2.2.3), ready for a
// SignerInfo.
//
// The phone number is cleaned and checked (values.h) before anything is sent, and every
// operator gets the cleaned number (Vodafone by its MSISDN rule). Request bodies: requests.h;
// the transport: transport.h.
//
// Thread-safety: a provider record is a plain value; SignHash is const, blocks on the caller's
// task and shares nothing, so records may be used from several tasks at once.
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/progress.h"
#include "internal/mobile/detect.h"
#include "internal/mobile/options.h"
#include "internal/mobile/settings.h"
#include "internal/mobile/transport.h"
#include "internal/x509/x509.h"

namespace orvane::mobile {

struct SignedHash {
  Bytes signature;  // the bare signature value (DER for ECDSA)
  x509::CertificatePtr certificate;
};

class MobileSignatureProvider {
 public:
  virtual ~MobileSignatureProvider() = default;
  // Has the operator sign data (a 51-byte SHA-256 DigestInfo from the CAdES assembly). The
  // errors, in order: the phone number's, Turkcell's hash length, "failed to call signature
  // service: %w" around the transport's, the operator's own failure report (checkForError),
  // then those of the reply reader.
  virtual Result<SignedHash> SignHash(std::string_view phoneNumber, BytesView data) const = 0;
};

// What the three records share: the service address, the application-provider password
// (AP_PWD) and identifier (AP_ID), the namespaces of the header rule, the options.
struct ProviderRecord {
  std::string APIEndpoint;
  std::string APIKey;    // AP_PWD: a credential, never shown
  std::string ClientID;  // AP_ID
  ServiceNamespaces Namespaces;
  Options options;
};

class TurkcellProvider final : public MobileSignatureProvider, public ProviderRecord {
 public:
  std::string SignatureProfile;
  Result<SignedHash> SignHash(std::string_view phoneNumber, BytesView data) const override;
};

class VodafoneProvider final : public MobileSignatureProvider, public ProviderRecord {
 public:
  std::string MSSPID;
  Result<SignedHash> SignHash(std::string_view phoneNumber, BytesView data) const override;
};

class TurkTelekomProvider final : public MobileSignatureProvider, public ProviderRecord {
 public:
  Result<SignedHash> SignHash(std::string_view phoneNumber, BytesView data) const override;
};

// The records filled from the operator's settings.
TurkcellProvider NewTurkcellProvider(const OperatorSettings& settings, const Options& options = {});
VodafoneProvider NewVodafoneProvider(const OperatorSettings& settings, const Options& options = {});
TurkTelekomProvider NewTurkTelekomProvider(const OperatorSettings& settings,
                                           const Options& options = {});
// The record of that operator; nullptr for kUnknown.
std::unique_ptr<MobileSignatureProvider> NewProvider(ProviderType type,
                                                     const OperatorSettings& settings,
                                                     const Options& options = {});

// The 32-byte digest that Turkcell's request carries: data of exactly 32 bytes is that
// digest; data longer than 50 bytes that begins with a DigestInfo (SEQUENCE { algorithm,
// OCTET STRING }) holding 32 bytes gives those (bytes after the SEQUENCE are ignored).
// Anything else: "invalid hash length: expected 32 bytes (SHA256), got %d bytes".
Result<Bytes> TurkcellDigest(BytesView data);

// The reply readers, called after checkForError. The Turkcell reader prints the reply and its
// search through out (password: the AP_PWD, kept out of what is shown). Errors, among others:
// "failed to find signature tag in response: %w", "failed to decode signature: %w",
// "failed to find certificate in response or signature XML", "failed to parse certificate:
// ..." (Turkcell); "failed to find Base64Signature in response: %w", "failed to extract
// certificate from PKCS7: %w" (Vodafone); "failed to find SignatureValue in response: %w",
// "failed to find X509Data in response: %w", "failed to decode certificate: %w" (Turk
// Telekom).
Result<SignedHash> ReadTurkcellReply(std::string_view reply, std::string_view password,
                                     const base::Progress& out);
Result<SignedHash> ReadVodafoneReply(std::string_view reply);
Result<SignedHash> ReadTurkTelekomReply(std::string_view reply);

// The signature value as a SignerInfo holds it: for an EC key an r||s value becomes the DER
// SEQUENCE { r, s } (a value already in that form stays as it is); for any other key the value
// unchanged. Errors: "invalid ECDSA signature value: %w".
Result<Bytes> BareSignatureValue(Bytes value, const X509* cert);

}  // namespace orvane::mobile
