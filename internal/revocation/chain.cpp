#include "internal/revocation/chain.h"

#include <algorithm>
#include <optional>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/httpclient/client.h"
#include "internal/x509/x509.h"

namespace orvane::revocation {

namespace {

// What makes a certificate "met before": its DER, or its subject and serial number (a
// re-issued copy of the same CA certificate).
struct Identity {
  Bytes der;
  Bytes subject;
  std::string serial;

  explicit Identity(const X509* cert)
      : der(x509::Der(cert).value_or(Bytes{})),
        subject(x509::SubjectNameDer(cert)),
        serial(x509::SerialHex(cert)) {}
  bool Same(const Identity& other) const {
    return (!der.empty() && der == other.der) ||
           (!subject.empty() && subject == other.subject && serial == other.serial);
  }
};

// Step 3: one plain GET, bounded in time and size. Failures are printed here.
std::optional<x509::IssuerDownload> Fetch(const std::string& url, const IssuerSearchLimits& limits,
                                          const base::Progress& out) {
  auto download = x509::DownloadIssuer(url, limits.Download());
  if (download) return std::move(*download);
  if (download.error().stage == x509::IssuerDownloadFailure::Stage::kBody) {
    out.Printf("⚠ Failed to read response body: %v\n", download.error().error);
  } else {
    out.Printf("⚠ Failed to download from AIA: %v\n", download.error().error);
  }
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
  auto cert = x509::Parse(AsBytes(*data));
  if (!cert) {
    if (file.parseFailed != nullptr) out.Printf(file.parseFailed, cert.error());
    return nullptr;
  }
  out.Printf(file.loaded, x509::SubjectCommonName(cert->get()));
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
  out.Printf("\n=== GetIssuerCertificates: %s ===\n", x509::SubjectCommonName(cert));
  out.Printf("Issuer: %s\n", x509::IssuerCommonName(cert));
  std::vector<std::string> urls = x509::CAIssuerURLs(cert);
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
    if (auto download = Fetch(urls.front(), limits, out)) {
      issuer = x509::DecodeIssuer(*download, out);
    }
    if (issuer) {
      X509* x = issuer->get();
      std::string cn = x509::SubjectCommonName(x);
      out.Printf("✓ Downloaded issuer: %s (Serial: %s)\n", cn, x509::SerialHex(x));
      Identity id(x);
      if (x509::SelfIssued(x)) {
        out.Printf("✓ Reached root CA: %s\n", cn);
        result.push_back(std::move(*issuer));
        found = true;
      } else if (std::any_of(path.begin(), path.end(),
                             [&](const Identity& seen) { return seen.Same(id); })) {
        // A loop of CA-issuer addresses: what was found so far is the chain. The fallback
        // files would only append unrelated certificates to it.
        out.Printf("⚠ Issuer certificate met before, chain ends here: %s (Serial: %s)\n", cn,
                   x509::SerialHex(x));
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
