#include "internal/pkcs11/certificate.h"

#include "internal/base/openssl.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <ctime>

namespace orvane::pkcs11 {
namespace {

std::string NameEntry(const X509_NAME* name, int nid) {
  if (name == nullptr) return "";
  int idx = X509_NAME_get_index_by_NID(name, nid, -1);
  if (idx < 0) return "";
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

base::TimePoint FromAsn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return base::TimePoint{};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string FormatUTC(base::TimePoint t, const char* layout) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

}  // namespace

Result<std::shared_ptr<X509>> ParseCertificateDer(BytesView der) {
  ERR_clear_error();
  const unsigned char* p = der.data();
  X509* raw = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (raw == nullptr) return Fail("x509: " + DrainOpenSslErrors("malformed certificate"));
  std::shared_ptr<X509> cert(raw, X509_free);
  if (p != der.data() + der.size()) return Fail("x509: trailing data");
  return cert;
}

std::string SubjectCommonName(const X509* cert) {
  return NameEntry(X509_get_subject_name(cert), NID_commonName);
}
std::string IssuerCommonName(const X509* cert) {
  return NameEntry(X509_get_issuer_name(cert), NID_commonName);
}
std::string SubjectSerialNumber(const X509* cert) {
  return NameEntry(X509_get_subject_name(cert), NID_serialNumber);
}

std::string SerialDecimal(const X509* cert) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  if (serial == nullptr) return "<nil>";
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  if (bn == nullptr) return "<nil>";
  char* dec = BN_bn2dec(bn);
  std::string out = dec != nullptr ? dec : "<nil>";
  OPENSSL_free(dec);
  BN_free(bn);
  return out;
}

base::TimePoint NotBefore(const X509* cert) { return FromAsn1Time(X509_get0_notBefore(cert)); }
base::TimePoint NotAfter(const X509* cert) { return FromAsn1Time(X509_get0_notAfter(cert)); }

std::string KeyAlgorithmName(const X509* cert) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr) return "unknown";
  const char* name = EVP_PKEY_get0_type_name(key);
  return name != nullptr ? name : "unknown";
}

std::string SignatureAlgorithmName(const X509* cert) {
  int nid = X509_get_signature_nid(cert);
  const char* name = nid != NID_undef ? OBJ_nid2ln(nid) : nullptr;
  return name != nullptr ? name : "unknown";
}

CertificateInfo MakeCertificateInfo(std::shared_ptr<X509> cert, Bytes der, base::TimePoint now) {
  CertificateInfo info;
  const X509* c = cert.get();
  info.Subject = SubjectCommonName(c);
  info.Issuer = IssuerCommonName(c);
  info.Serial = SerialDecimal(c);
  info.TCKimlikNo = SubjectSerialNumber(c);
  info.ValidFrom = NotBefore(c);
  info.ValidTo = NotAfter(c);
  info.IsValid = now > info.ValidFrom && now < info.ValidTo;
  info.Certificate = std::move(cert);
  info.Der = std::move(der);
  return info;
}

std::string FormatDateUTC(base::TimePoint t) { return FormatUTC(t, "%Y-%m-%d"); }
std::string FormatDateTimeUTC(base::TimePoint t) { return FormatUTC(t, "%Y-%m-%d %H:%M:%S"); }

}  // namespace orvane::pkcs11
