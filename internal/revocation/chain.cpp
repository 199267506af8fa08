#include "internal/revocation/chain.h"

#include "internal/base/openssl.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <optional>

#include "internal/base/bytes.h"
#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/httpclient/client.h"

namespace orvane::revocation {

namespace {

using base::OpenSslPtr;

using BioPtr = OpenSslPtr<BIO, BIO_free_all>;
using BnPtr = OpenSslPtr<BIGNUM, BN_free>;
using AiaPtr = OpenSslPtr<AUTHORITY_INFO_ACCESS, AUTHORITY_INFO_ACCESS_free>;

void FreeOpenSslText(char* p) { OPENSSL_free(p); }
void FreeOpenSslBytes(unsigned char* p) { OPENSSL_free(p); }
using OpenSslText = OpenSslPtr<char, FreeOpenSslText>;
using OpenSslBytes = OpenSslPtr<unsigned char, FreeOpenSslBytes>;

// "<what>: <OpenSSL's reasons>", emptying the thread's error queue.
Error OpenSslError(std::string_view what) {
  return base::OpenSslError(what, "malformed certificate");
}

CertificatePtr Own(X509* cert) { return CertificatePtr(cert, X509_free); }

// One certificate at the start of der; *used tells how many bytes it took.
Result<CertificatePtr> ParseOne(BytesView der, size_t* used) {
  ERR_clear_error();
  if (der.empty()) return Fail("failed to parse certificate: no data");
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return std::unexpected(OpenSslError("failed to parse certificate"));
  *used = static_cast<size_t>(p - der.data());
  return Own(cert);
}

// The whole of der as one certificate: trailing bytes are refused, so that a bundle or a
// certificate with junk after it is not taken for a clean DER reply.
Result<CertificatePtr> ParseCertificate(BytesView der) {
  size_t used = 0;
  auto cert = ParseOne(der, &used);
  if (!cert) return cert;
  if (used != der.size()) {
    return Fail(
        base::Sprintf("failed to parse certificate: %d bytes of trailing data", der.size() - used));
  }
  return cert;
}

// der as a concatenation of DER certificates, as some CA-issuer servers send a chain; any
// element that is not a certificate fails the whole.
Result<Certificates> ParseCertificateBundle(BytesView der) {
  Certificates certs;
  while (!der.empty()) {
    size_t used = 0;
    auto cert = ParseOne(der, &used);
    if (!cert) {
      return std::unexpected(Error::Wrap(
          base::Sprintf("certificate %d of the bundle", certs.size() + 1), cert.error()));
    }
    certs.push_back(std::move(*cert));
    der = der.subspan(used);
  }
  return certs;
}

// The last common name of the name, as UTF-8 (the attribute the rest of the system shows);
// empty when there is none.
std::string CommonName(const X509_NAME* name) {
  if (name == nullptr) return {};
  const X509_NAME_ENTRY* last = nullptr;
  for (int i = 0, n = X509_NAME_entry_count(name); i < n; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)) == NID_commonName) last = e;
  }
  if (last == nullptr) return {};
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(last);
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, value);
  if (len < 0) {
    ERR_clear_error();
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                       static_cast<size_t>(ASN1_STRING_length(value)));
  }
  OpenSslBytes owner(utf8);
  return std::string(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
}

std::string SubjectCN(const X509* cert) { return CommonName(X509_get_subject_name(cert)); }
std::string IssuerCN(const X509* cert) { return CommonName(X509_get_issuer_name(cert)); }

// The serial number in upper-case hexadecimal without leading zeros ("-" first when
// negative, as some old CAs issued).
std::string SerialHex(const X509* cert) {
  BnPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  if (!bn) {
    ERR_clear_error();
    return "?";
  }
  OpenSslText hex(BN_bn2hex(bn.get()));
  if (!hex) {
    ERR_clear_error();
    return "?";
  }
  std::string s(hex.get());
  std::string sign;
  if (!s.empty() && s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  size_t digits = s.find_first_not_of('0');
  s = digits == std::string::npos ? "0" : s.substr(digits);
  return sign + s;
}

std::string_view NameDer(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  size_t len = 0;
  if (name == nullptr || X509_NAME_get0_der(name, &der, &len) != 1 || der == nullptr) {
    ERR_clear_error();
    return {};
  }
  return {reinterpret_cast<const char*>(der), len};
}

// Self-issued (RFC 5280 section 3.2): raw issuer and raw subject equal byte for byte.
bool SelfIssued(const X509* cert) {
  std::string_view subject = NameDer(X509_get_subject_name(cert));
  return !subject.empty() && subject == NameDer(X509_get_issuer_name(cert));
}

// The caIssuers URIs of the Authority Information Access extension, in certificate order.
std::vector<std::string> CaIssuerUrls(const X509* cert) {
  std::vector<std::string> urls;
  AiaPtr aia(static_cast<AUTHORITY_INFO_ACCESS*>(
      X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr)));
  ERR_clear_error();
  if (!aia) return urls;
  for (int i = 0, n = sk_ACCESS_DESCRIPTION_num(aia.get()); i < n; ++i) {
    const ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia.get(), i);
    if (ad == nullptr || OBJ_obj2nid(ad->method) != NID_ad_ca_issuers) continue;
    if (ad->location == nullptr || ad->location->type != GEN_URI) continue;
    const ASN1_IA5STRING* uri = ad->location->d.uniformResourceIdentifier;
    urls.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                      static_cast<size_t>(ASN1_STRING_length(uri)));
  }
  return urls;
}

// What makes a certificate "met before": its DER, or its subject and serial number (a
// re-issued copy of the same CA certificate).
struct Identity {
  std::string der;
  std::string subject;
  std::string serial;

  explicit Identity(const X509* cert)
      : subject(NameDer(X509_get_subject_name(cert))), serial(SerialHex(cert)) {
    unsigned char* out = nullptr;
    int len = i2d_X509(cert, &out);
    if (len > 0) {
      OpenSslBytes owner(out);
      der.assign(reinterpret_cast<const char*>(out), static_cast<size_t>(len));
    } else {
      ERR_clear_error();
    }
  }
  bool Same(const Identity& other) const {
    return (!der.empty() && der == other.der) ||
           (!subject.empty() && subject == other.subject && serial == other.serial);
  }
};

struct Download {
  std::string body;
  std::string contentType;
};

// Step 3: one plain GET, bounded in time and size. Failures are printed here.
std::optional<Download> Fetch(const std::string& url, const IssuerSearchLimits& limits,
                              const base::Progress& out) {
  httpclient::ClientOptions options;
  options.timeout = limits.downloadTimeout;
  options.connectTimeout = limits.downloadTimeout;
  options.maxBodyBytes = limits.maxBodyBytes;
  // Cut at the cap instead of failing, so that an oversized reply is told apart from a
  // transport failure; a cut body is refused below.
  options.truncateLongBodies = true;
  httpclient::Client client(options);

  httpclient::Request request;
  request.url = url;
  bool headersIn = false;
  request.onHeaders = [&headersIn](const httpclient::Response&) -> Result<void> {
    headersIn = true;
    return {};
  };
  auto response = client.Do(request);
  if (!response) {
    // Once the status line and header fields are in, what fails is reading the body.
    if (headersIn) {
      out.Printf("⚠ Failed to read response body: %v\n", response.error());
    } else {
      out.Printf("⚠ Failed to download from AIA: %v\n", response.error());
    }
    return std::nullopt;
  }
  if (response->truncated) {
    out.Printf("⚠ Failed to read response body: %v\n",
               base::Sprintf("response body too large (limit %d bytes)", limits.maxBodyBytes));
    return std::nullopt;
  }
  return Download{std::move(response->body), response->headers.Get("Content-Type").value_or("")};
}

struct PemBlock {
  std::string type;
  Bytes data;
};

// The first PEM block of text, whatever its type.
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
  OpenSslText nameOwner(name), headerOwner(header);
  OpenSslBytes dataOwner(data);
  ERR_clear_error();
  if (ok != 1 || name == nullptr) return std::nullopt;
  PemBlock block{name, {}};
  if (data != nullptr && len > 0) block.data.assign(data, data + len);
  return block;
}

// Step 4: DER, else PEM, else Base64 (one certificate or a bundle). Prints its progress.
std::optional<CertificatePtr> DecodeIssuer(const Download& download, const base::Progress& out) {
  const std::string& body = download.body;
  out.Printf("  Downloaded %d bytes, Content-Type: %s\n", body.size(), download.contentType);
  out.Printf("  First 100 bytes (hex): %x...\n", std::string_view(body).substr(0, 100));

  auto der = ParseCertificate(AsBytes(body));
  if (der) {
    out.Printf("  ✓ DER parsing successful\n");
    return std::move(*der);
  }
  Error lastError = der.error();
  out.Printf("  DER parsing failed: %v\n", lastError);

  if (body.find("-----BEGIN CERTIFICATE-----") != std::string::npos) {
    out.Printf("  Trying PEM decode...\n");
    if (auto block = FirstPemBlock(body); block && block->type == "CERTIFICATE") {
      auto pem = ParseCertificate(block->data);
      if (pem) {
        out.Printf("  ✓ PEM decode successful\n");
        return std::move(*pem);
      }
      lastError = pem.error();
    }
  }

  out.Printf("  Trying Base64 decode...\n");
  std::string text;
  text.reserve(body.size());
  for (char c : body) {
    if (c != '\n' && c != '\r' && c != ' ') text += c;
  }
  if (auto decoded = base::Base64Decode(text)) {
    auto one = ParseCertificate(*decoded);
    if (one) return std::move(*one);
    lastError = one.error();
    out.Printf("  Trying as certificate bundle...\n");
    auto bundle = ParseCertificateBundle(*decoded);
    if (bundle && !bundle->empty()) {
      if (bundle->size() > 1) {
        out.Printf("  Found %d certificates in bundle, using first one\n", bundle->size());
      }
      return std::move(bundle->front());
    }
    if (!bundle) lastError = bundle.error();
  }
  out.Printf("⚠ Failed to parse downloaded certificate (tried DER, Base64): %v\n", lastError);
  return std::nullopt;
}

struct FallbackFile {
  std::string_view name;
  const char* notFound;  // nullptr: failures are silent
  const char* parseFailed;
  const char* loaded;
};

CertificatePtr LoadFallback(const FallbackFile& file, const IssuerSearchLimits& limits,
                            const base::Progress& out) {
  // The folder name, "/" and the file name: relative to the working directory.
  std::string path = std::string(kDriversFolder) + "/" + std::string(file.name);
  auto data = base::ReadFileLimited(path, static_cast<size_t>(limits.maxBodyBytes));
  if (!data) {
    if (file.notFound != nullptr) out.Printf(file.notFound, path);
    return nullptr;
  }
  auto cert = ParseCertificate(AsBytes(*data));
  if (!cert) {
    if (file.parseFailed != nullptr) out.Printf(file.parseFailed, cert.error());
    return nullptr;
  }
  out.Printf(file.loaded, SubjectCN(cert->get()));
  return std::move(*cert);
}

// Step 6: the CA certificates the installation keeps, taken whatever certificate's issuer
// was sought.
Certificates Fallback(const IssuerSearchLimits& limits, const base::Progress& out) {
  out.Println("Falling back to loading certificates from drivers/ folder...");
  Certificates result;
  if (auto c = LoadFallback(
          {kIntermediateCAFile, "⚠ Intermediate CA not found: %s\n",
           "⚠ Failed to parse intermediate CA: %v\n", "✓ Loaded intermediate CA: %s\n"},
          limits, out)) {
    result.push_back(std::move(c));
  }
  if (auto c = LoadFallback({kRootCAFile, "⚠ Root CA not found: %s\n",
                             "⚠ Failed to parse root CA: %v\n", "✓ Loaded root CA: %s\n"},
                            limits, out)) {
    result.push_back(std::move(c));
  }
  if (result.empty()) {
    if (auto c = LoadFallback({kIssuerFile, nullptr, nullptr, "✓ Loaded issuer (fallback): %s\n"},
                              limits, out)) {
      result.push_back(std::move(c));
    }
  }
  return result;
}

// One level of the walk. path holds the certificate of this level and those below it (the
// starting certificate first), for the repeat check.
Certificates Walk(const X509* cert, int level, std::vector<Identity>& path,
                  const IssuerSearchLimits& limits, const base::Progress& out) {
  out.Printf("\n=== GetIssuerCertificates: %s ===\n", SubjectCN(cert));
  out.Printf("Issuer: %s\n", IssuerCN(cert));
  std::vector<std::string> urls = CaIssuerUrls(cert);
  out.Printf("AIA URLs count: %d\n", urls.size());

  Certificates result;
  bool found = false;
  if (urls.empty()) {
    out.Printf("⚠ No AIA URL found in certificate!\n");
  } else {
    // Only the first address: CAs list their preferred one first, and trying every address
    // of every level would multiply the time a broken chain can take.
    out.Printf("Downloading issuer certificate from AIA: %s\n",
               httpclient::RedactUrl(urls.front()));
    std::optional<CertificatePtr> issuer;
    if (auto download = Fetch(urls.front(), limits, out)) issuer = DecodeIssuer(*download, out);
    if (issuer) {
      X509* x = issuer->get();
      std::string cn = SubjectCN(x);
      out.Printf("✓ Downloaded issuer: %s (Serial: %s)\n", cn, SerialHex(x));
      Identity id(x);
      if (SelfIssued(x)) {
        out.Printf("✓ Reached root CA: %s\n", cn);
        result.push_back(std::move(*issuer));
        found = true;
      } else if (std::any_of(path.begin(), path.end(),
                             [&](const Identity& seen) { return seen.Same(id); })) {
        // A loop of CA-issuer addresses: what was found so far is the chain. The fallback
        // files would only append unrelated certificates to it.
        out.Printf("⚠ Issuer certificate met before, chain ends here: %s (Serial: %s)\n", cn,
                   SerialHex(x));
        if (level > 1) return result;
        found = true;  // nothing found, but no fallback either
      } else if (level >= std::max(1, limits.maxDepth)) {
        out.Printf("⚠ Issuer chain reached the limit of %d levels, chain ends here: %s\n",
                   std::max(1, limits.maxDepth), cn);
        result.push_back(std::move(*issuer));
        found = true;
      } else {
        path.push_back(std::move(id));
        Certificates rest = Walk(x, level + 1, path, limits, out);
        path.pop_back();
        result.push_back(std::move(*issuer));
        for (auto& c : rest) result.push_back(std::move(c));
        found = true;
      }
    }
  }
  if (!found) result = Fallback(limits, out);

  if (!result.empty()) {
    out.Printf("✓ Certificate chain built: %d issuer(s)\n", result.size());
  } else {
    out.Println("⚠ No CA certificates found!");
    out.Println("  Certificate chain could not be built from AIA or local files.");
    out.Println("  Please ensure the signer certificate has valid AIA URLs,");
    out.Println("  or place CA files in drivers/ folder:");
    out.Println("  - eimzatrCert.cer (Intermediate CA)");
    out.Println("  - eimzatrKokCert.cer (Root CA)");
  }
  return result;
}

}  // namespace

Certificates GetIssuerCertificates(const X509* certificate, const IssuerSearchLimits& limits,
                                   base::ProgressSink& progress) {
  const base::Progress out = base::Progress::Logged(progress);
  if (certificate == nullptr) {
    out.Printf("⚠ GetIssuerCertificates: no certificate given\n");
    return {};
  }
  std::vector<Identity> path;
  path.emplace_back(certificate);
  return Walk(certificate, 1, path, limits, out);
}

}  // namespace orvane::revocation
