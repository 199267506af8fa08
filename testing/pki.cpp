/*
 * Builds test keys and X.509 certificates directly with OpenSSL. A CertProfile record drives Make,
 * which fills in the serial, validity, names and v3 extensions, then signs with either the
 * subject's own key or an issuer's key. Keys and certificates live in shared_ptrs with OpenSSL
 * free functions, so Identity copies share the underlying objects. Every OpenSSL failure goes
 * through Must or Fatal, which abort, so nothing here returns an error.
 */
#include "testing/pki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

#include "internal/base/openssl.h"

namespace orvane::testing::pki {
namespace {

using namespace std::chrono;

// Prints the failing step and empties OpenSSL's error queue to stderr before aborting, so the
// reason shows in the test log.
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "test PKI: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

template <class T>
T* Must(T* p, const char* what) {
  if (p == nullptr) Fatal(what);
  return p;
}

// For OpenSSL calls that report success as exactly 1; 0 or a negative value aborts.
void Must(int ok, const char* what) {
  if (ok != 1) Fatal(what);
}

using base::BioPtr;

BioPtr MemBio() { return BioPtr(Must(BIO_new(BIO_s_mem()), "BIO_new")); }

// BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied out while the BIO is
// still alive.
Bytes FromBio(const BioPtr& bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return Bytes(reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + n);
}

// The i2d_* encoding of an object; a failure ends the test run.
template <class T>
Bytes I2d(int (*encode)(const T*, unsigned char**), const T* object, const char* what) {
  auto der = base::I2d(encode, object, what);
  if (!der) Fatal(what);
  return std::move(*der);
}

void AddName(X509_NAME* name, const Name& n) {
  // Each explicit attribute is appended (loc -1); set -1 puts it into the previous RDN, and 0
  // starts a new RDN.
  for (const NameAttribute& a : n.attributes) {
    Must(X509_NAME_add_entry_by_txt(name, a.type.c_str(), MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(a.value.data()),
                                    static_cast<int>(a.value.size()), -1, a.joinsPrevious ? -1 : 0),
         "X509_NAME_add_entry_by_txt");
  }
  // The convenience fields apply only when no attributes were given; empty ones are left out, and
  // the order written is C, O, serialNumber, CN.
  if (!n.attributes.empty()) return;
  auto add = [&](const char* field, const std::string& value) {
    if (value.empty()) return;
    Must(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                    0),
         "X509_NAME_add_entry_by_txt");
  };
  add("C", n.country);
  add("O", n.organization);
  add("serialNumber", n.serialNumber);
  add("CN", n.commonName);
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  if (value.empty()) return;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names issuer and subject so extensions such as the key identifiers can read the
  // issuer certificate; for a self-signed certificate both are the same X509.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  base::OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free> ext(
      Must(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()), "X509V3_EXT_conf_nid"));
  Must(X509_add_ext(cert, ext.get(), -1), "X509_add_ext");
}

const EVP_MD* DigestFor(const Key& signer) {
  return signer.kind() == KeyKind::kP384 ? EVP_sha384() : EVP_sha256();
}

Identity Make(const CertProfile& p, Key key, X509* issuerCert, const Key& issuerKey) {
  std::shared_ptr<X509> cert(Must(X509_new(), "X509_new"), X509_free);
  X509* x = cert.get();
  Must(X509_set_version(x, 2), "X509_set_version");

  uint64_t serial = 0;
  if (p.serial) {
    serial = *p.serial;
  } else {
    Must(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial), "RAND_bytes");
    // Clears the top bit and sets the low one, so the value stays below 2^63 and is never zero;
    // e.g. 0xFFFFFFFFFFFFFFFE becomes 0x7FFFFFFFFFFFFFFF.
    serial = (serial >> 1) | 1;
  }
  base::OpenSslPtr<BIGNUM, BN_free> bn(Must(BN_new(), "BN_new"));
  Must(BN_set_word(bn.get(), serial), "BN_set_word");
  Must(BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x)) != nullptr ? 1 : 0,
       "BN_to_ASN1_INTEGER");

  auto now = system_clock::now();
  // An explicit profile time wins even when it lies in the past, which is how expired certificates
  // are made.
  auto nb = p.notBefore.value_or(now - hours(24));
  auto na = p.notAfter.value_or(now + hours(24 * 365));
  Must(ASN1_TIME_set(X509_getm_notBefore(x), system_clock::to_time_t(nb)) != nullptr ? 1 : 0,
       "notBefore");
  Must(ASN1_TIME_set(X509_getm_notAfter(x), system_clock::to_time_t(na)) != nullptr ? 1 : 0,
       "notAfter");

  AddName(X509_get_subject_name(x), p.subject);
  X509* issuer = issuerCert != nullptr ? issuerCert : x;
  Must(X509_set_issuer_name(x, X509_get_subject_name(issuer)), "X509_set_issuer_name");
  Must(X509_set_pubkey(x, key.get()), "X509_set_pubkey");

  if (p.isCA) {
    std::string bc = "critical,CA:TRUE";
    // A negative pathLen leaves pathlen out; 0 gives "critical,CA:TRUE,pathlen:0".
    if (p.pathLen >= 0) bc += ",pathlen:" + std::to_string(p.pathLen);
    AddExt(x, issuer, NID_basic_constraints, bc);
  } else {
    AddExt(x, issuer, NID_basic_constraints, "critical,CA:FALSE");
  }
  std::string ku = p.keyUsage;
  if (ku.empty()) ku = p.isCA ? "keyCertSign,cRLSign" : "digitalSignature,nonRepudiation";
  AddExt(x, issuer, NID_key_usage, "critical," + ku);
  if (!p.extKeyUsage.empty()) {
    AddExt(x, issuer, NID_ext_key_usage,
           (p.extKeyUsageCritical ? "critical," : "") + p.extKeyUsage);
  }
  // The subject key identifier goes in before the authority key identifier, whose keyid:always
  // value comes from the issuer; for a self-signed certificate that issuer is this certificate.
  AddExt(x, issuer, NID_subject_key_identifier, "hash");
  AddExt(x, issuer, NID_authority_key_identifier, "keyid:always");
  std::string aia;
  if (!p.ocspUrl.empty()) aia = "OCSP;URI:" + p.ocspUrl;
  if (!p.caIssuersUrl.empty()) {
    if (!aia.empty()) aia += ",";
    aia += "caIssuers;URI:" + p.caIssuersUrl;
  }
  AddExt(x, issuer, NID_info_access, aia);
  if (!p.crlUrl.empty()) AddExt(x, issuer, NID_crl_distribution_points, "URI:" + p.crlUrl);

  // A self-signed certificate is signed with its own key and issuerKey is not read; an issued one
  // uses the issuer's key, and the digest follows that signer's kind.
  const Key& signer = issuerCert != nullptr ? issuerKey : key;
  if (X509_sign(x, signer.get(), DigestFor(signer)) <= 0) Fatal("X509_sign");
  return Identity{std::move(key), Certificate(std::move(cert))};
}

}  // namespace

// The RSA bit count is cast to size_t because EVP_PKEY_Q_keygen reads it as a variadic argument; a
// failed generation aborts.
Key Key::Generate(KeyKind kind) {
  EVP_PKEY* raw = nullptr;
  switch (kind) {
    case KeyKind::kRsa2048:
      raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
      break;
    case KeyKind::kP256:
      raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case KeyKind::kP384:
      raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
      break;
    case KeyKind::kP521:
      raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521");
      break;
  }
  return Key(std::shared_ptr<EVP_PKEY>(Must(raw, "EVP_PKEY_Q_keygen"), EVP_PKEY_free), kind);
}

std::string Key::PrivateKeyPem() const {
  BioPtr bio = MemBio();
  Must(PEM_write_bio_PKCS8PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr),
       "PEM_write_bio_PKCS8PrivateKey");
  Bytes b = FromBio(bio);
  return std::string(b.begin(), b.end());
}

Bytes Key::PrivateKeyDer() const {
  BioPtr bio = MemBio();
  Must(i2d_PKCS8PrivateKey_bio(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr),
       "i2d_PKCS8PrivateKey_bio");
  return FromBio(bio);
}

Bytes Key::PublicKeyDer() const { return I2d<EVP_PKEY>(i2d_PUBKEY, key_.get(), "i2d_PUBKEY"); }

Bytes Certificate::Der() const { return I2d<X509>(i2d_X509, cert_.get(), "i2d_X509"); }

std::string Certificate::Pem() const {
  BioPtr bio = MemBio();
  Must(PEM_write_bio_X509(bio.get(), cert_.get()), "PEM_write_bio_X509");
  Bytes b = FromBio(bio);
  return std::string(b.begin(), b.end());
}

// With a null issuer certificate, Make signs with its own key parameter, so the last argument is
// not read.
Identity SelfSigned(const CertProfile& profile, Key key) {
  return Make(profile, std::move(key), nullptr, key);
}

Identity Issue(const Identity& issuer, const CertProfile& profile, Key key) {
  return Make(profile, std::move(key), issuer.cert.get(), issuer.key);
}

CertProfile RootCAProfile(const std::string& commonName) {
  CertProfile p;
  p.subject = {commonName, "", "Orvane Test PKI", "TR"};
  p.isCA = true;
  p.notBefore = system_clock::now() - hours(24 * 30);
  p.notAfter = system_clock::now() + hours(24 * 3650);
  return p;
}

CertProfile IntermediateCAProfile(const std::string& commonName) {
  CertProfile p = RootCAProfile(commonName);
  // pathLen 0 lets this CA issue end-entity certificates but no further CA.
  p.pathLen = 0;
  return p;
}

CertProfile SignerProfile(const std::string& commonName, const std::string& nationalId) {
  CertProfile p;
  p.subject = {commonName, nationalId, "", "TR"};
  return p;
}

CertProfile TsaProfile(const std::string& commonName) {
  CertProfile p;
  p.subject = {commonName, "", "Orvane Test PKI", "TR"};
  // keyUsage stays empty, so Make uses the non-CA default.
  p.extKeyUsage = "timeStamping";
  p.extKeyUsageCritical = true;
  return p;
}

Identity MakeRootCA(const std::string& commonName, KeyKind kind) {
  return SelfSigned(RootCAProfile(commonName), Key::Generate(kind));
}

std::string NationalId(uint32_t seed) {
  // Nine digits, the first not zero, then the two check digits of the identity number:
  // d10 = (7 * (d1 + d3 + d5 + d7 + d9) - (d2 + d4 + d6 + d8)) mod 10, d11 = (d1 + ... + d10)
  // mod 10.
  uint32_t base = 100000000u + (seed % 900000000u);
  // seed modulo 900000000, plus 100000000, keeps base within nine digits with a nonzero first
  // digit.
  int d[11];
  for (int i = 8; i >= 0; --i) {
    d[i] = static_cast<int>(base % 10);
    base /= 10;
  }
  // Example: seed 12345678 gives base 112345678; odd-position digits sum 21 and even ones 16, so
  // d10 = (147 - 16) mod 10 = 1; the digit sum 38 gives d11 = 8, so "11234567818".
  int odd = d[0] + d[2] + d[4] + d[6] + d[8];
  int even = d[1] + d[3] + d[5] + d[7];
  // odd * 7 - even can be negative, e.g. 7 - 36 = -29, and C++ % keeps the sign, so adding 10
  // before the second % yields 0..9.
  d[9] = ((odd * 7 - even) % 10 + 10) % 10;
  int sum = 0;
  for (int i = 0; i < 10; ++i) sum += d[i];
  d[10] = sum % 10;
  std::string out;
  for (int v : d) out += static_cast<char>('0' + v);
  return out;
}

// Each signer starts as a generated key with a null certificate. Issue then builds the certificate
// for that same key and replaces the placeholder; the copied Key shares its EVP_PKEY.
SignerSet MakeSignerSet(base::TimePoint now) {
  // Fixed seeds give the same three identity numbers on every run.
  SignerSet set{MakeRootCA("Orvane Test Root CA"),
                Identity{Key::Generate(KeyKind::kRsa2048), Certificate(nullptr)},
                Identity{Key::Generate(KeyKind::kP256), Certificate(nullptr)},
                Identity{Key::Generate(KeyKind::kRsa2048), Certificate(nullptr)},
                NationalId(12345678),
                NationalId(23456789),
                NationalId(34567890)};
  CertProfile rsa = SignerProfile("Ayse Yilmaz", set.rsaId);
  rsa.notBefore = now - hours(24 * 10);
  rsa.notAfter = now + hours(24 * 365);
  set.rsa = Issue(set.ca, rsa, set.rsa.key);
  CertProfile p256 = SignerProfile("Mehmet Demir", set.p256Id);
  p256.notBefore = rsa.notBefore;
  p256.notAfter = rsa.notAfter;
  set.p256 = Issue(set.ca, p256, set.p256.key);
  CertProfile expired = SignerProfile("Fatma Kaya", set.expiredId);
  // Valid from 400 days to one day before now, so it has already expired at now.
  expired.notBefore = now - hours(24 * 400);
  expired.notAfter = now - hours(24);
  set.expired = Issue(set.ca, expired, set.expired.key);
  return set;
}

}  // namespace orvane::testing::pki
