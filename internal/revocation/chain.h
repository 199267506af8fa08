#pragma once
// The issuer chain of a certificate, found over the network: the Authority Information
// Access "CA issuers" address (RFC 5280 section 4.2.2.1) of the certificate is downloaded,
// then that of each downloaded issuer, until a self-issued root. Where a level yields
// nothing, the CA certificates that the installation keeps in "drivers/" under the working
// directory stand in.
//
// Progress goes through the sink given to the call, each line marked for the debug log (a
// debug session copies them).
//
// Thread-safety: no state between calls; GetIssuerCertificates may run on many threads at
// once.
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/progress.h"
#include "internal/debug/debug.h"
#include "internal/x509/x509.h"

namespace orvane::revocation {

// Bounds of one search, so that a hostile or broken CA-issuer server cannot hold a signing
// request for ever, fill memory or send the walk round in circles.
struct IssuerSearchLimits {
  // Issuers downloaded at most, one per level; the walk stops after this many.
  int maxDepth = 8;
  // Whole exchange of each download, redirects included.
  std::chrono::milliseconds downloadTimeout{30'000};
  // Largest body accepted from a CA-issuer address, and largest fallback file read.
  uint64_t maxBodyBytes = 1024 * 1024;

  // The bounds of one download (x509::DownloadIssuer).
  x509::IssuerDownloadLimits Download() const { return {downloadTimeout, maxBodyBytes}; }
};

// Owned certificates, the toolbox's: each holds its own reference and frees it with its last
// copy.
using x509::CertificatePtr;
using x509::Certificates;

// Names of the fallback files, relative to the working directory.
inline constexpr std::string_view kDriversFolder = "drivers";
inline constexpr std::string_view kIntermediateCAFile = "eimzatrCert.cer";
inline constexpr std::string_view kRootCAFile = "eimzatrKokCert.cer";
inline constexpr std::string_view kIssuerFile = "issuer.cer";

// The issuers of certificate, nearest first; empty when none was found (never an error:
// the callers decide what a missing chain means). The certificates are not checked against
// each other; only a self-issued one (raw issuer equal to raw subject) ends the walk as the
// root. A null certificate gives an empty list.
//
// Each level downloads the first CA-issuer address only (http and https), and decodes the
// body as DER, else as PEM (first block), else as Base64 (one certificate, or the first of
// concatenated DER certificates). A level that finds nothing takes drivers/eimzatrCert.cer
// and drivers/eimzatrKokCert.cer, or failing both drivers/issuer.cer.
//
// The walk ends, returning what it has found so far, when it downloads a certificate it met
// before (the same DER, or the same subject and serial number: a loop of CA-issuer
// addresses) or when it has downloaded limits.maxDepth issuers. Neither case consults the
// fallback files.
Certificates GetIssuerCertificates(const X509* certificate, const IssuerSearchLimits& limits,
                                   base::ProgressSink& progress);
inline Certificates GetIssuerCertificates(const CertificatePtr& certificate,
                                          const IssuerSearchLimits& limits,
                                          base::ProgressSink& progress) {
  return GetIssuerCertificates(certificate.get(), limits, progress);
}

}  // namespace orvane::revocation
