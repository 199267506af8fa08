#pragma once
// X.509 certificates for every package: one parser, one owner type, and the pieces of a
// certificate that the system shows or follows (names, serial number, validity, the addresses
// of its OCSP responder, its issuer and its CRLs), with OpenSSL underneath.
//
// Names follow one rule everywhere: a name's common name is its last CN attribute in the order
// the name is written (so "CN=a,CN=b" in DER order gives "b"), as UTF-8.
//
// Thread-safety: pure functions over certificates that are not changed after parsing; a
// CertificatePtr may be shared between threads.
#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/progress.h"

namespace orvane::x509 {

// A parsed certificate. Copies share one reference; the last one frees it (X509_free).
using CertificatePtr = std::shared_ptr<X509>;
using Certificates = std::vector<CertificatePtr>;

// Takes over the caller's reference (nullptr gives an empty pointer).
CertificatePtr Own(X509* cert);
// A new reference to a certificate held elsewhere (X509_up_ref).
CertificatePtr Share(X509* cert);

// Exactly one DER certificate; bytes after it are refused. Errors read
// "failed to parse certificate: <OpenSSL's reasons>" or
// "failed to parse certificate: %d bytes of trailing data".
Result<CertificatePtr> Parse(BytesView der);
// The certificate at the start of der; *used is set to the bytes it took.
Result<CertificatePtr> ParsePrefix(BytesView der, size_t* used);
// A concatenation of DER certificates (as some CA-issuer servers send a chain); an element
// that is not a certificate fails the whole ("certificate %d of the bundle: ...").
Result<Certificates> ParseBundle(BytesView der);

// The certificate's DER encoding.
Result<Bytes> Der(const X509* cert);

// The DER of the subject and issuer Names, exactly as the certificate holds them; empty when
// they cannot be read.
Bytes SubjectNameDer(const X509* cert);
Bytes IssuerNameDer(const X509* cert);
// Self-issued (RFC 5280 section 3.2): raw issuer and raw subject equal byte for byte.
bool SelfIssued(const X509* cert);

// The last CN of the name, as UTF-8; empty when it has none.
std::string LastCommonName(const X509_NAME* name);
std::string SubjectCommonName(const X509* cert);
std::string IssuerCommonName(const X509* cert);
// The subject's serialNumber attribute (2.5.4.5; the national identity number in national
// certificates), the last one by the same rule; empty when absent.
std::string SubjectSerialNumber(const X509* cert);

// The name as RFC 2253 text in this order: SERIALNUMBER, CN, OU, O, POSTALCODE, STREET, L, ST,
// C, each type one component whose several values are joined by "+" in the certificate's
// order; then the attributes of other types, the last in the certificate first, each as its
// dotted OID, "=#" and the lower-case hex of its value's DER (a PrintableString when its
// characters allow, else a UTF8String). In values a backslash goes before "," "+" """ "\"
// "<" ">" ";", before a blank or "#" at the start and before a blank at the end. Components are
// joined by "," without blanks.
std::string NameRFC2253(const X509_NAME* name);
std::string SubjectRFC2253(const X509* cert);
std::string IssuerRFC2253(const X509* cert);

// The serial number in decimal ("-" first when negative); "<nil>" when it cannot be read.
std::string SerialDecimal(const X509* cert);
// In upper-case hexadecimal without leading zeros ("-" first when negative); "?" when it
// cannot be read.
std::string SerialHex(const X509* cert);
// The DER INTEGER (tag, length, contents) of the serial number.
Result<Bytes> SerialDer(const X509* cert);

base::TimePoint NotBefore(const X509* cert);
base::TimePoint NotAfter(const X509* cert);

// OpenSSL's names: "RSA", "EC", "ED25519"; "sha256WithRSAEncryption", "ecdsa-with-SHA256";
// "unknown" when there is none.
std::string KeyAlgorithmName(const X509* cert);
std::string SignatureAlgorithmName(const X509* cert);

// The URIs of the Authority Information Access extension (RFC 5280 4.2.2.1) with the method
// id-ad-ocsp, and with id-ad-caIssuers, in certificate order; the fullName URIs of the CRL
// distribution points (4.2.1.13), in order. Empty when the extension is absent or unreadable.
std::vector<std::string> OCSPURLs(const X509* cert);
std::vector<std::string> CAIssuerURLs(const X509* cert);
std::vector<std::string> CRLDistributionPoints(const X509* cert);

// The issuer download: a plain GET of a CA-issuer address, bounded in time and size.
struct IssuerDownloadLimits {
  std::chrono::milliseconds timeout{30'000};  // the whole exchange, redirects included
  uint64_t maxBodyBytes = 1024 * 1024;        // a longer body is a read failure
};

struct IssuerDownload {
  std::string body;         // whatever arrived, whatever the status
  std::string contentType;  // the Content-Type header, empty when absent
};

// Where a download failed: before the reply's head arrived (the transport), or while its body
// was read (a broken body, or one over the cap: "response body too large (limit %d bytes)").
struct IssuerDownloadFailure {
  enum class Stage { kTransport, kBody };
  Stage stage = Stage::kTransport;
  Error error;
};

std::expected<IssuerDownload, IssuerDownloadFailure> DownloadIssuer(
    std::string_view url, const IssuerDownloadLimits& limits = {});

// The downloaded body as a certificate, trying DER, then the first PEM block (only when the
// body holds "-----BEGIN CERTIFICATE-----"), then Base64 with line feeds, carriage returns and
// blanks removed (one certificate, else the first of a bundle), with the issuer-chain search's
// progress lines: "  Downloaded %d bytes, Content-Type: %s", "  First 100 bytes (hex): %x...",
// "  ✓ DER parsing successful", "  DER parsing failed: %v", "  Trying PEM decode...",
// "  ✓ PEM decode successful", "  Trying Base64 decode...", "  Trying as certificate
// bundle...", "  Found %d certificates in bundle, using first one" and, when nothing worked,
// "⚠ Failed to parse downloaded certificate (tried DER, Base64): %v".
std::optional<CertificatePtr> DecodeIssuer(const IssuerDownload& download,
                                           const base::Progress& progress);

}  // namespace orvane::x509
