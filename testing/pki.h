#pragma once
// A test PKI made with the OpenSSL API when a test starts: keys, CAs and the certificates they
// issue. Profiles are plain records, so new kinds of certificate (an intermediate CA, an OCSP
// responder, a TSA) are new profiles rather than new code.
//
// Failures of OpenSSL here mean a broken test environment: they print OpenSSL's reasons and
// abort the test program.
#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/clock.h"

namespace orvane::testing::pki {

// kP521: a curve the signature engines refuse.
enum class KeyKind { kRsa2048, kP256, kP384, kP521 };

class Key {
 public:
  static Key Generate(KeyKind kind);
  KeyKind kind() const { return kind_; }
  EVP_PKEY* get() const { return key_.get(); }
  // PKCS#8, unencrypted.
  std::string PrivateKeyPem() const;
  Bytes PrivateKeyDer() const;
  // SubjectPublicKeyInfo.
  Bytes PublicKeyDer() const;

 private:
  Key(std::shared_ptr<EVP_PKEY> key, KeyKind kind) : key_(std::move(key)), kind_(kind) {}
  std::shared_ptr<EVP_PKEY> key_;
  KeyKind kind_;
};

class Certificate {
 public:
  explicit Certificate(std::shared_ptr<X509> cert) : cert_(std::move(cert)) {}
  X509* get() const { return cert_.get(); }
  const std::shared_ptr<X509>& shared() const { return cert_; }
  Bytes Der() const;
  std::string Pem() const;

 private:
  std::shared_ptr<X509> cert_;
};

// One attribute of a name written in full: its type as OpenSSL reads it ("CN", "OU",
// "2.5.4.4", "1.3.6.1.4.1.55555.1"), its UTF-8 value, and whether it joins the RDN before it
// (a multi-valued RDN) instead of starting one of its own.
struct NameAttribute {
  std::string type;
  std::string value;
  bool joinsPrevious = false;
};

struct Name {
  std::string commonName;
  std::string serialNumber;  // 2.5.4.5: the national identity number of a signer
  std::string organization;
  std::string country = "TR";
  // When not empty, the name is exactly these attributes in this order, and the fields above
  // are not used.
  std::vector<NameAttribute> attributes;
};

struct CertProfile {
  Name subject;
  // Unset: one day before the time of issue, and a year after it.
  std::optional<base::TimePoint> notBefore;
  std::optional<base::TimePoint> notAfter;
  std::optional<uint64_t> serial;  // unset: 63 random bits
  bool isCA = false;
  int pathLen = -1;  // CA only; -1: no limit
  // OpenSSL's names, comma-separated. Empty key usage: "keyCertSign,cRLSign" for a CA,
  // "digitalSignature,nonRepudiation" otherwise.
  std::string keyUsage;
  std::string extKeyUsage;  // e.g. "OCSPSigning", "timeStamping"; empty: none
  bool extKeyUsageCritical = false;
  std::string ocspUrl;       // authorityInfoAccess OCSP
  std::string caIssuersUrl;  // authorityInfoAccess caIssuers
  std::string crlUrl;        // cRLDistributionPoints
};

struct Identity {
  Key key;
  Certificate cert;
};

// A self-signed certificate for key (a root CA when profile.isCA).
Identity SelfSigned(const CertProfile& profile, Key key);
// A certificate for key issued by issuer, signed with SHA-256 (SHA-384 for a P-384 issuer).
Identity Issue(const Identity& issuer, const CertProfile& profile, Key key);
inline Identity Issue(const Identity& issuer, const CertProfile& profile, KeyKind kind) {
  return Issue(issuer, profile, Key::Generate(kind));
}

// Profiles.
CertProfile RootCAProfile(const std::string& commonName);
CertProfile IntermediateCAProfile(const std::string& commonName);
// A qualified signer: common name and the national identity number as serialNumber.
CertProfile SignerProfile(const std::string& commonName, const std::string& nationalId);
// A timestamp authority (RFC 3161 section 2.3): extended key usage timeStamping only, marked
// critical, key usage digitalSignature and nonRepudiation.
CertProfile TsaProfile(const std::string& commonName = "Orvane Test Time Stamp Authority");

Identity MakeRootCA(const std::string& commonName, KeyKind kind = KeyKind::kRsa2048);

// An 11-digit Turkish national identity number with valid check digits, made from seed
// (1..999999999): the same seed, the same number.
std::string NationalId(uint32_t seed);

// A small PKI for token tests: one root CA and signers under it.
struct SignerSet {
  Identity ca;
  Identity rsa;                          // RSA-2048, valid
  Identity p256;                         // P-256, valid
  Identity expired;                      // RSA-2048, validity ended yesterday
  std::string rsaId, p256Id, expiredId;  // their national identity numbers
};
SignerSet MakeSignerSet(base::TimePoint now = std::chrono::system_clock::now());

}  // namespace orvane::testing::pki
