#include "internal/revocation/crl.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <optional>
#include <string>

#include "internal/base/format.h"
#include "internal/base/openssl.h"
#include "internal/httpclient/client.h"
#include "internal/revocation/der_walk.h"
#include "internal/revocation/exchange.h"

namespace orvane::revocation {

namespace {

using CrlPtr = base::OpenSslPtr<X509_CRL, X509_CRL_free>;
void FreeDistPoints(CRL_DIST_POINTS* p) { CRL_DIST_POINTS_free(p); }
using DistPointsPtr = base::OpenSslPtr<CRL_DIST_POINTS, FreeDistPoints>;

// The first URI of the first distribution point's full name (RFC 5280 section 4.2.1.13).
std::optional<std::string> FirstCrlUrl(const X509* cert) {
  DistPointsPtr points(static_cast<CRL_DIST_POINTS*>(
      X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr)));
  ERR_clear_error();
  if (!points) return std::nullopt;
  for (int i = 0; i < sk_DIST_POINT_num(points.get()); ++i) {
    const DIST_POINT* point = sk_DIST_POINT_value(points.get(), i);
    if (point == nullptr || point->distpoint == nullptr || point->distpoint->type != 0) continue;
    const GENERAL_NAMES* names = point->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, j);
      if (name == nullptr || name->type != GEN_URI) continue;
      const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
      return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                         static_cast<size_t>(ASN1_STRING_length(uri)));
    }
  }
  return std::nullopt;
}

}  // namespace

Result<Bytes> GetCRL(const X509* certificate, const X509* issuer, base::ProgressSink& progress) {
  const base::Progress out = base::Progress::Plain(progress);
  if (certificate == nullptr || issuer == nullptr) {
    return Fail("certificate and issuer certificate are required");
  }
  const std::optional<std::string> url = FirstCrlUrl(certificate);
  if (!url) return Fail("no CRL distribution points in certificate");
  out.Printf("CRL URL: %s\n", *url);

  httpclient::Request request;
  request.url = *url;
  // A distribution point that answers with an error page is not read: only a CRL is wanted.
  request.onHeaders = [](const httpclient::Response& head) -> Result<void> {
    if (head.status != 200) return Fail(base::Sprintf("CRL HTTP %d", head.status));
    return {};
  };
  auto reply = detail::Exchange(std::move(request), kMaxCRLBytes,
                                {.request = "CRL HTTP request", .read = "read CRL response"});
  if (!reply) return std::unexpected(reply.error());
  const BytesView body = AsBytes(reply->body);

  ERR_clear_error();
  const unsigned char* p = body.data();
  CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(body.size())));
  if (!crl) return Wrap("CRL parse error", base::OpenSslError("malformed CRL", "malformed CRL"));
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
  ERR_clear_error();
  out.Printf("✓ CRL received (%d bytes, issued: %s)\n", body.size(),
             detail::DateOf(X509_CRL_get0_lastUpdate(crl.get())));
  return Bytes(body.begin(), body.end());
}

}  // namespace orvane::revocation
