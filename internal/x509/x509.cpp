#include "internal/x509/x509.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <climits>
#include <ctime>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/openssl.h"
#include "internal/httpclient/client.h"

namespace orvane::x509 {
namespace {

using base::AiaPtr;
using base::Asn1StringPtr;
using base::BioPtr;
using base::BnPtr;
using base::DistPointsPtr;
using base::OpenSslFree;

std::string TextOf(const ASN1_STRING* s) {
  if (s == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

// The value as UTF-8 (BMPString, T61String, UniversalString ... converted by OpenSSL); nullopt
// when OpenSSL cannot convert it: not a string type, or bytes its type does not allow (a
// UTF8String that is not UTF-8, a BMPString of odd length).
std::optional<std::string> Utf8Of(const ASN1_STRING* value) {
  unsigned char* out = nullptr;
  int len = ASN1_STRING_to_UTF8(&out, value);
  OpenSslFree<unsigned char> owner(out);
  if (len < 0 || (len > 0 && out == nullptr)) {
    ERR_clear_error();
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(len));
}

// Text of a name's value as the system shows it: UTF-8, or, where OpenSSL cannot convert it,
// the bytes as they stand (kept rather than dropped, so a broken name still shows something).
std::string ValueText(const ASN1_STRING* value) {
  if (value == nullptr) return {};
  return Utf8Of(value).value_or(TextOf(value));
}

// The last attribute of type nid in the order the name is written.
std::string LastValue(const X509_NAME* name, int nid) {
  if (name == nullptr) return {};
  const X509_NAME_ENTRY* last = nullptr;
  for (int i = 0, n = X509_NAME_entry_count(name); i < n; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)) == nid) last = e;
  }
  return last == nullptr ? std::string() : ValueText(X509_NAME_ENTRY_get_data(last));
}

std::string_view NameDerView(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  size_t len = 0;
  if (name == nullptr || X509_NAME_get0_der(name, &der, &len) != 1 || der == nullptr) {
    ERR_clear_error();
    return {};
  }
  return {reinterpret_cast<const char*>(der), len};
}

// The attribute types that have a short name in the text, in the order the text puts them.
struct KnownType {
  int nid;
  std::string_view label;
};
constexpr std::array<KnownType, 9> kKnownTypes = {{
    {NID_serialNumber, "SERIALNUMBER"},
    {NID_commonName, "CN"},
    {NID_organizationalUnitName, "OU"},
    {NID_organizationName, "O"},
    {NID_postalCode, "POSTALCODE"},
    {NID_streetAddress, "STREET"},
    {NID_localityName, "L"},
    {NID_stateOrProvinceName, "ST"},
    {NID_countryName, "C"},
}};

// RFC 2253 section 2.4: a backslash before , + " \ < > ; anywhere, before a blank or # at the
// start and before a blank at the end. Other bytes (UTF-8 included) are written as they are.
std::string EscapeValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    bool escape = false;
    switch (c) {
      case ',':
      case '+':
      case '"':
      case '\\':
      case '<':
      case '>':
      case ';':
        escape = true;
        break;
      case ' ':
        escape = i == 0 || i + 1 == value.size();
        break;
      case '#':
        escape = i == 0;
        break;
      default:
        break;
    }
    if (escape) out += '\\';
    out += c;
  }
  return out;
}

// X.680 PrintableString: letters, digits, blank and ' ( ) + , - . / : = ?
bool Printable(std::string_view text) {
  for (unsigned char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) {
      switch (c) {
        case ' ':
        case '\'':
        case '(':
        case ')':
        case '+':
        case ',':
        case '-':
        case '.':
        case '/':
        case ':':
        case '=':
        case '?':
          ok = true;
          break;
        default:
          break;
      }
    }
    if (!ok) return false;
  }
  return true;
}

bool DirectoryStringType(int type) {
  switch (type) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_T61STRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_VISIBLESTRING:
      return true;
    default:
      return false;
  }
}

// DER of a name's value through the template that names use (a SEQUENCE or other non-string
// value keeps its whole encoding, header included).
Bytes EncodeNameValue(const ASN1_STRING* value) {
  return base::I2d(i2d_ASN1_PRINTABLE, value, "name value").value_or(Bytes{});
}

// The value of an attribute without a short name, as the text's "#" form wants it: a string
// is written again as a PrintableString when its characters allow, else as a UTF8String, so
// that two certificates spelling one value with different string types give one text. A value
// that is no string (a SEQUENCE, a BIT STRING), or a string OpenSSL cannot convert (a
// UTF8String that is not UTF-8), keeps its DER as it stands.
Bytes UnknownValueDer(const ASN1_STRING* value) {
  std::optional<std::string> text;
  if (DirectoryStringType(ASN1_STRING_type(value))) text = Utf8Of(value);
  if (!text || text->size() > static_cast<size_t>(INT_MAX)) return EncodeNameValue(value);
  Asn1StringPtr again(
      ASN1_STRING_type_new(Printable(*text) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING));
  if (!again || ASN1_STRING_set(again.get(), text->data(), static_cast<int>(text->size())) != 1) {
    ERR_clear_error();
    return EncodeNameValue(value);
  }
  return EncodeNameValue(again.get());
}

std::string DottedOid(const ASN1_OBJECT* obj) {
  char buf[128];
  int len = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  if (len < 0) {
    ERR_clear_error();
    return "?";
  }
  if (static_cast<size_t>(len) < sizeof buf) return std::string(buf, static_cast<size_t>(len));
  std::string big(static_cast<size_t>(len) + 1, '\0');
  OBJ_obj2txt(big.data(), static_cast<int>(big.size()), obj, 1);
  big.resize(static_cast<size_t>(len));
  return big;
}

base::TimePoint FromAsn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return base::TimePoint{};
  }
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// The URIs of the Authority Information Access descriptions with the access method nid.
std::vector<std::string> AccessUrls(const X509* cert, int method) {
  std::vector<std::string> urls;
  if (cert == nullptr) return urls;
  AiaPtr aia(static_cast<AUTHORITY_INFO_ACCESS*>(
      X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr)));
  ERR_clear_error();
  if (!aia) return urls;
  for (int i = 0, n = sk_ACCESS_DESCRIPTION_num(aia.get()); i < n; ++i) {
    const ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia.get(), i);
    if (ad == nullptr || OBJ_obj2nid(ad->method) != method) continue;
    if (ad->location == nullptr || ad->location->type != GEN_URI) continue;
    urls.push_back(TextOf(ad->location->d.uniformResourceIdentifier));
  }
  return urls;
}

// The first PEM block of text, whatever its type.
struct PemBlock {
  std::string type;
  Bytes data;
};

std::optional<PemBlock> FirstPemBlock(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) {
    ERR_clear_error();
    return std::nullopt;
  }
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  OpenSslFree<char> nameOwner(name), headerOwner(header);
  OpenSslFree<unsigned char> dataOwner(data);
  ERR_clear_error();
  if (ok != 1 || name == nullptr) return std::nullopt;
  PemBlock block{name, {}};
  if (data != nullptr && len > 0) block.data.assign(data, data + len);
  return block;
}

}  // namespace

CertificatePtr Own(X509* cert) {
  if (cert == nullptr) return nullptr;
  return CertificatePtr(cert, X509_free);
}

CertificatePtr Share(X509* cert) {
  if (cert == nullptr || X509_up_ref(cert) != 1) return nullptr;
  return Own(cert);
}

Result<CertificatePtr> ParsePrefix(BytesView der, size_t* used) {
  ERR_clear_error();
  if (der.empty()) return Fail("failed to parse certificate: no data");
  if (der.size() > static_cast<size_t>(LONG_MAX))
    return Fail("failed to parse certificate: too long");
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) {
    return std::unexpected(
        base::OpenSslError("failed to parse certificate", "malformed certificate"));
  }
  if (used != nullptr) *used = static_cast<size_t>(p - der.data());
  return Own(cert);
}

Result<CertificatePtr> Parse(BytesView der) {
  size_t used = 0;
  auto cert = ParsePrefix(der, &used);
  if (!cert) return cert;
  // Bytes after the certificate are refused, so that a bundle or a certificate with junk after
  // it is not taken for one clean certificate.
  if (used != der.size()) {
    return Fail(
        base::Sprintf("failed to parse certificate: %d bytes of trailing data", der.size() - used));
  }
  return cert;
}

Result<Certificates> ParseBundle(BytesView der) {
  Certificates certs;
  while (!der.empty()) {
    size_t used = 0;
    auto cert = ParsePrefix(der, &used);
    if (!cert) {
      return std::unexpected(Error::Wrap(
          base::Sprintf("certificate %d of the bundle", certs.size() + 1), cert.error()));
    }
    certs.push_back(std::move(*cert));
    der = der.subspan(used);
  }
  return certs;
}

Result<Bytes> Der(const X509* cert) {
  if (cert == nullptr) return Fail("failed to encode certificate: no certificate");
  return base::I2d(i2d_X509, cert, "failed to encode certificate");
}

Bytes SubjectNameDer(const X509* cert) {
  if (cert == nullptr) return {};
  return ToBytes(NameDerView(X509_get_subject_name(cert)));
}

Bytes IssuerNameDer(const X509* cert) {
  if (cert == nullptr) return {};
  return ToBytes(NameDerView(X509_get_issuer_name(cert)));
}

bool SelfIssued(const X509* cert) {
  if (cert == nullptr) return false;
  std::string_view subject = NameDerView(X509_get_subject_name(cert));
  return !subject.empty() && subject == NameDerView(X509_get_issuer_name(cert));
}

std::string LastCommonName(const X509_NAME* name) { return LastValue(name, NID_commonName); }

std::string SubjectCommonName(const X509* cert) {
  return cert == nullptr ? std::string() : LastCommonName(X509_get_subject_name(cert));
}

std::string IssuerCommonName(const X509* cert) {
  return cert == nullptr ? std::string() : LastCommonName(X509_get_issuer_name(cert));
}

std::string SubjectSerialNumber(const X509* cert) {
  return cert == nullptr ? std::string() : LastValue(X509_get_subject_name(cert), NID_serialNumber);
}

std::string NameRFC2253(const X509_NAME* name) {
  if (name == nullptr) return {};
  std::array<std::string, kKnownTypes.size()> known;
  std::vector<std::string> others;
  for (int i = 0, n = X509_NAME_entry_count(name); i < n; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const ASN1_OBJECT* type = X509_NAME_ENTRY_get_object(e);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(e);
    const int nid = OBJ_obj2nid(type);
    size_t k = 0;
    while (k < kKnownTypes.size() && kKnownTypes[k].nid != nid) ++k;
    if (k < kKnownTypes.size()) {
      std::string& component = known[k];
      if (!component.empty()) component += '+';
      component += kKnownTypes[k].label;
      component += '=';
      component += EscapeValue(ValueText(value));
    } else {
      others.push_back(DottedOid(type) + "=#" + base::HexEncode(UnknownValueDer(value)));
    }
  }
  std::string out;
  auto add = [&out](std::string_view component) {
    if (!out.empty()) out += ',';
    out += component;
  };
  for (const std::string& component : known) {
    if (!component.empty()) add(component);
  }
  for (auto it = others.rbegin(); it != others.rend(); ++it) add(*it);
  return out;
}

std::string SubjectRFC2253(const X509* cert) {
  return cert == nullptr ? std::string() : NameRFC2253(X509_get_subject_name(cert));
}

std::string IssuerRFC2253(const X509* cert) {
  return cert == nullptr ? std::string() : NameRFC2253(X509_get_issuer_name(cert));
}

std::string SerialDecimal(const X509* cert) {
  const ASN1_INTEGER* serial = cert == nullptr ? nullptr : X509_get0_serialNumber(cert);
  if (serial == nullptr) return "<nil>";
  BnPtr bn(ASN1_INTEGER_to_BN(serial, nullptr));
  OpenSslFree<char> dec(bn ? BN_bn2dec(bn.get()) : nullptr);
  if (!dec) {
    ERR_clear_error();
    return "<nil>";
  }
  return dec.get();
}

std::string SerialHex(const X509* cert) {
  const ASN1_INTEGER* serial = cert == nullptr ? nullptr : X509_get0_serialNumber(cert);
  if (serial == nullptr) return "?";
  BnPtr bn(ASN1_INTEGER_to_BN(serial, nullptr));
  OpenSslFree<char> hex(bn ? BN_bn2hex(bn.get()) : nullptr);
  if (!hex) {
    ERR_clear_error();
    return "?";
  }
  // BN_bn2hex writes whole bytes ("0A"); the number itself has no leading zeros.
  std::string s(hex.get());
  std::string sign;
  if (!s.empty() && s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  size_t digits = s.find_first_not_of('0');
  return sign + (digits == std::string::npos ? std::string("0") : s.substr(digits));
}

Result<Bytes> SerialDer(const X509* cert) {
  const ASN1_INTEGER* serial = cert == nullptr ? nullptr : X509_get0_serialNumber(cert);
  if (serial == nullptr) return Fail("failed to read the certificate's serial number");
  return base::I2d(i2d_ASN1_INTEGER, serial, "failed to read the certificate's serial number");
}

base::TimePoint NotBefore(const X509* cert) {
  return cert == nullptr ? base::TimePoint{} : FromAsn1Time(X509_get0_notBefore(cert));
}

base::TimePoint NotAfter(const X509* cert) {
  return cert == nullptr ? base::TimePoint{} : FromAsn1Time(X509_get0_notAfter(cert));
}

std::string KeyAlgorithmName(const X509* cert) {
  EVP_PKEY* key = cert == nullptr ? nullptr : X509_get0_pubkey(cert);
  if (key == nullptr) {
    ERR_clear_error();
    return "unknown";
  }
  const char* name = EVP_PKEY_get0_type_name(key);
  return name != nullptr ? name : "unknown";
}

std::string SignatureAlgorithmName(const X509* cert) {
  int nid = cert == nullptr ? NID_undef : X509_get_signature_nid(cert);
  const char* name = nid != NID_undef ? OBJ_nid2ln(nid) : nullptr;
  return name != nullptr ? name : "unknown";
}

std::vector<std::string> OCSPURLs(const X509* cert) { return AccessUrls(cert, NID_ad_OCSP); }

std::vector<std::string> CAIssuerURLs(const X509* cert) {
  return AccessUrls(cert, NID_ad_ca_issuers);
}

std::vector<std::string> CRLDistributionPoints(const X509* cert) {
  std::vector<std::string> urls;
  if (cert == nullptr) return urls;
  DistPointsPtr points(static_cast<CRL_DIST_POINTS*>(
      X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr)));
  ERR_clear_error();
  if (!points) return urls;
  for (int i = 0, n = sk_DIST_POINT_num(points.get()); i < n; ++i) {
    const DIST_POINT* point = sk_DIST_POINT_value(points.get(), i);
    // Only a fullName (type 0); a name relative to the CRL issuer is no address.
    if (point == nullptr || point->distpoint == nullptr || point->distpoint->type != 0) continue;
    const GENERAL_NAMES* names = point->distpoint->name.fullname;
    for (int j = 0, m = sk_GENERAL_NAME_num(names); j < m; ++j) {
      const GENERAL_NAME* general = sk_GENERAL_NAME_value(names, j);
      if (general == nullptr || general->type != GEN_URI) continue;
      urls.push_back(TextOf(general->d.uniformResourceIdentifier));
    }
  }
  return urls;
}

std::expected<IssuerDownload, IssuerDownloadFailure> DownloadIssuer(
    std::string_view url, const IssuerDownloadLimits& limits) {
  using Stage = IssuerDownloadFailure::Stage;
  httpclient::ClientOptions options;
  options.timeout = limits.timeout;
  options.connectTimeout = limits.timeout;
  options.maxBodyBytes = limits.maxBodyBytes;
  // Cut at the cap instead of failing, so that an oversized reply is told apart from a
  // transport failure; a cut body is refused below as a read failure.
  options.truncateLongBodies = true;
  httpclient::Client client(options);

  httpclient::Request request;
  request.url = std::string(url);
  bool headersIn = false;
  request.onHeaders = [&headersIn](const httpclient::Response&) -> Result<void> {
    headersIn = true;
    return {};
  };
  auto response = client.Do(request);
  if (!response) {
    // Once the status line and header fields are in, what fails is reading the body.
    return std::unexpected(
        IssuerDownloadFailure{headersIn ? Stage::kBody : Stage::kTransport, response.error()});
  }
  if (response->truncated) {
    return std::unexpected(IssuerDownloadFailure{
        Stage::kBody,
        Error(base::Sprintf("response body too large (limit %d bytes)", limits.maxBodyBytes))});
  }
  return IssuerDownload{std::move(response->body),
                        response->headers.Get("Content-Type").value_or("")};
}

std::optional<CertificatePtr> DecodeIssuer(const IssuerDownload& download,
                                           const base::Progress& progress) {
  const std::string& body = download.body;
  progress.Printf("  Downloaded %d bytes, Content-Type: %s\n", body.size(), download.contentType);
  progress.Printf("  First 100 bytes (hex): %x...\n", std::string_view(body).substr(0, 100));

  auto der = Parse(AsBytes(body));
  if (der) {
    progress.Printf("  ✓ DER parsing successful\n");
    return std::move(*der);
  }
  Error lastError = der.error();
  progress.Printf("  DER parsing failed: %v\n", lastError);

  if (body.find("-----BEGIN CERTIFICATE-----") != std::string::npos) {
    progress.Printf("  Trying PEM decode...\n");
    if (auto block = FirstPemBlock(body); block && block->type == "CERTIFICATE") {
      auto pem = Parse(block->data);
      if (pem) {
        progress.Printf("  ✓ PEM decode successful\n");
        return std::move(*pem);
      }
      lastError = pem.error();
    }
  }

  progress.Printf("  Trying Base64 decode...\n");
  std::string text;
  text.reserve(body.size());
  for (char c : body) {
    if (c != '\n' && c != '\r' && c != ' ') text += c;
  }
  if (auto decoded = base::Base64Decode(text)) {
    auto one = Parse(*decoded);
    if (one) return std::move(*one);
    lastError = one.error();
    progress.Printf("  Trying as certificate bundle...\n");
    auto bundle = ParseBundle(*decoded);
    if (bundle && !bundle->empty()) {
      if (bundle->size() > 1) {
        progress.Printf("  Found %d certificates in bundle, using first one\n", bundle->size());
      }
      return std::move(bundle->front());
    }
    if (!bundle) lastError = bundle.error();
  }
  progress.Printf("⚠ Failed to parse downloaded certificate (tried DER, Base64): %v\n", lastError);
  return std::nullopt;
}

}  // namespace orvane::x509
