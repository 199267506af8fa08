// libFuzzer target: the certificate toolbox over bytes from outside (a token's CKA_VALUE, a
// CA-issuer server's reply, the certificates inside signatures): parsing, the name text, the
// common name and serial, the addresses, and the issuer body's DER/PEM/Base64 decoding.
//
// Invariants: a prefix parse never claims more bytes than it was given; a whole parse succeeds
// only when the prefix took every byte; a certificate is self-issued exactly when its raw
// subject is non-empty and equals its raw issuer; a decoded issuer body yields a certificate
// that encodes again.
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/base/openssl.h"
#include "internal/base/progress.h"
#include "internal/x509/x509.h"

namespace {

using namespace orvane;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void Touch(const X509* cert) {
  (void)x509::SubjectRFC2253(cert);
  (void)x509::IssuerRFC2253(cert);
  (void)x509::SubjectCommonName(cert);
  (void)x509::IssuerCommonName(cert);
  (void)x509::SubjectSerialNumber(cert);
  (void)x509::SerialDecimal(cert);
  (void)x509::SerialHex(cert);
  (void)x509::SerialDer(cert);
  (void)x509::NotBefore(cert);
  (void)x509::NotAfter(cert);
  (void)x509::KeyAlgorithmName(cert);
  (void)x509::SignatureAlgorithmName(cert);
  (void)x509::OCSPURLs(cert);
  (void)x509::CAIssuerURLs(cert);
  (void)x509::CRLDistributionPoints(cert);
  Bytes subject = x509::SubjectNameDer(cert);
  Check(x509::SelfIssued(cert) == (!subject.empty() && subject == x509::IssuerNameDer(cert)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const BytesView input(data, size);
  size_t used = 0;
  auto prefix = x509::ParsePrefix(input, &used);
  auto whole = x509::Parse(input);
  if (prefix) {
    Check(used > 0 && used <= size);
    Touch(prefix->get());
    Check(whole.has_value() == (used == size));
  } else {
    Check(!whole.has_value());
  }
  (void)x509::ParseBundle(input);

  // A Name on its own, as the inside of a certificate would hold it.
  const unsigned char* p = data;
  base::OpenSslPtr<X509_NAME, X509_NAME_free> name(
      d2i_X509_NAME(nullptr, &p, static_cast<long>(size)));
  if (name) {
    (void)x509::NameRFC2253(name.get());
    (void)x509::LastCommonName(name.get());
  }

  const x509::IssuerDownload download{std::string(reinterpret_cast<const char*>(data), size),
                                      "application/octet-stream"};
  auto decoded = x509::DecodeIssuer(download, base::Progress::Plain(base::DiscardProgress()));
  if (decoded) {
    Check(*decoded != nullptr);
    Check(x509::Der(decoded->get()).has_value());
  }
  return 0;
}
