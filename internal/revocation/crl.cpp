/*
 * GetCRL fetches the CRL named by the first distribution-point URI of a certificate and checks it
 * against the issuer's key. detail::Exchange does the download with a kMaxCRLBytes cap, and a
 * header hook stops any reply other than 200 before its body is read. The body must be one DER CRL
 * with no trailing bytes and a signature that verifies under the issuer's public key. On success
 * the issue time is printed and the raw DER returned; every failure returns a Fail or Wrap error
 * instead.
 */
#include "internal/revocation/crl.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/openssl.h"
#include "internal/httpclient/client.h"
#include "internal/revocation/exchange.h"
#include "internal/x509/x509.h"

namespace orvane::revocation {

Result<Bytes> GetCRL(const X509* certificate, const X509* issuer, base::ProgressSink& progress) {
  const base::Progress out = base::Progress::Plain(progress);
  // The issuer is needed for signature verification, so both pointers must be non-null.
  if (certificate == nullptr || issuer == nullptr) {
    return Fail("certificate and issuer certificate are required");
  }
  // The first URI of the distribution points (RFC 5280 section 4.2.1.13).
  const std::vector<std::string> urls = x509::CRLDistributionPoints(certificate);
  if (urls.empty()) return Fail("no CRL distribution points in certificate");
  const std::string& url = urls.front();
  out.Printf("CRL URL: %s\n", url);

  httpclient::Request request;
  request.url = url;
  // A distribution point that answers with an error page is not read: only a CRL is wanted.
  request.onHeaders = [](const httpclient::Response& head) -> Result<void> {
    if (head.status != 200) return Fail(base::Sprintf("CRL HTTP %d", head.status));
    return {};
  };
  auto reply = detail::Exchange(std::move(request), kMaxCRLBytes,
                                {.request = "CRL HTTP request", .read = "read CRL response"});
  if (!reply) return std::unexpected(reply.error());
  const BytesView body = AsBytes(reply->body);

  // Empties OpenSSL's error queue, so it holds only errors raised by the parse below.
  ERR_clear_error();
  const unsigned char* p = body.data();
  base::CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(body.size())));
  if (!crl) return Wrap("CRL parse error", base::OpenSslError("malformed CRL", "malformed CRL"));
  // d2i_X509_CRL advances p past the bytes it consumed. For a 500-byte body whose CRL ends at byte
  // 498, the message reports 2 bytes of trailing data.
  if (p != body.data() + body.size()) {
    return Fail(
        base::Sprintf("CRL parse error: %d bytes of trailing data", body.data() + body.size() - p));
  }
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  if (key == nullptr) {
    return Wrap("CRL signature verification failed",
                base::OpenSslError("issuer public key unreadable"));
  }
  if (X509_CRL_verify(crl.get(), key) != 1) {
    return Wrap("CRL signature verification failed",
                base::OpenSslError("signature does not match the issuer's key",
                                   "signature does not match the issuer's key"));
  }
  // Clears anything queued during parsing and verification before the success path.
  ERR_clear_error();
  out.Printf("✓ CRL received (%d bytes, issued: %s)\n", body.size(),
             detail::DateOf(X509_CRL_get0_lastUpdate(crl.get())));
  return Bytes(body.begin(), body.end());
}

}  // namespace orvane::revocation
