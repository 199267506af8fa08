/*
 * Produces the revocation material the tests serve. MakeCRL builds and signs an empty CRL in
 * memory with the OpenSSL API, while the OCSP helpers run the `openssl ocsp` command over files in
 * a work folder. WriteIdentity and IndexLine lay out those files (ca.pem, ca.key, index.txt), and
 * OpensslOcspReply answers one request from them. FixedOcspResponse builds its own request with
 * the same tool and passes it to OpensslOcspReply. A failed command becomes a 500 reply or an
 * empty result, not an exception.
 */
#include "testing/revocation_services.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "internal/base/format.h"
#include "internal/base/openssl.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace orvane::testing {

Bytes MakeCRL(const pki::Identity& issuer) {
  base::CrlPtr crl(X509_CRL_new());
  X509_CRL_set_version(crl.get(), 1);  // v2
  X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer.cert.get()));
  // Both times are offsets in days from the current time: lastUpdate one day back, nextUpdate
  // seven days ahead.
  base::Asn1TimePtr last(ASN1_TIME_adj(nullptr, time(nullptr), -1, 0));
  base::Asn1TimePtr next(ASN1_TIME_adj(nullptr, time(nullptr), 7, 0));
  X509_CRL_set1_lastUpdate(crl.get(), last.get());
  X509_CRL_set1_nextUpdate(crl.get(), next.get());
  // A signing failure and an encoding failure are folded into one Result, so the single check
  // below handles both.
  auto der = X509_CRL_sign(crl.get(), issuer.key.get(), EVP_sha256()) > 0
                 ? base::I2d(i2d_X509_CRL, crl.get(), "encode CRL")
                 : Result<Bytes>(std::unexpected(base::OpenSslError("sign CRL")));
  if (!der) {
    std::fprintf(stderr, "MakeCRL: %s\n", der.error().Message().c_str());
    std::abort();
  }
  return std::move(*der);
}

std::string SerialHex(const X509* cert) {
  base::BnPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  base::OpenSslFree<char> hex(BN_bn2hex(bn.get()));
  // BN_bn2hex gives uppercase hex in whole bytes. A null result becomes an empty string, which
  // matches no serial in index.txt.
  return hex ? std::string(hex.get()) : std::string();
}

void WriteIdentity(const std::filesystem::path& dir, const std::string& name,
                   const pki::Identity& id) {
  WriteTestFile(dir / (name + ".pem"), id.cert.Pem());
  WriteTestFile(dir / (name + ".key"), id.key.PrivateKeyPem());
}

std::string IndexLine(const pki::Identity& id, bool revoked, bool withReason) {
  const char* when = withReason ? "240101000000Z,keyCompromise" : "240101000000Z";
  // The fields are tab-separated in the order of an `openssl ca` database: status R or V, the
  // fixed expiry, the revocation field (empty when valid), the serial, the file name "unknown",
  // and a subject built from the serial rather than from the certificate's name.
  return base::Sprintf("%s\t301231235959Z\t%s\t%s\tunknown\t/CN=%s\n", revoked ? "R" : "V",
                       revoked ? when : "", SerialHex(id.cert.get()), SerialHex(id.cert.get()));
}

httpserver::Response OpensslOcspReply(const std::filesystem::path& work, const std::string& request,
                                      std::string* error) {
  WriteTestFile(work / "req.der", request);
  const std::string ca = (work / "ca.pem").string();
  // The CA's own certificate and key are given as the responder signer, so work needs no separate
  // responder certificate.
  auto run = RunProgram({"openssl", "ocsp", "-index", (work / "index.txt").string(), "-CA", ca,
                         "-rsigner", ca, "-rkey", (work / "ca.key").string(), "-reqin",
                         (work / "req.der").string(), "-respout", (work / "resp.der").string()});
  if (!run) {
    const std::string message = run.error().Message();
    if (error) *error += message + "\n";
    return httpserver::Response::Text(500, message);
  }
  httpserver::Response resp;
  resp.headers.Set("Content-Type", "application/ocsp-response");
  resp.body = ReadTestFile(work / "resp.der");
  return resp;
}

Bytes FixedOcspResponse(const std::filesystem::path& work, const pki::Identity& ca,
                        const pki::Identity& signer) {
  // index.txt lists only the signer, as valid, so the response reports it as good.
  WriteTestFile(work / "index.txt", IndexLine(signer, false));
  WriteIdentity(work, "ca", ca);
  WriteIdentity(work, "signer", signer);
  // -no_nonce keeps the request free of a nonce, so the response carries no echoed nonce and is
  // the same each time.
  auto run = RunProgram({"openssl", "ocsp", "-issuer", (work / "ca.pem").string(), "-cert",
                         (work / "signer.pem").string(), "-no_nonce", "-reqout",
                         (work / "request.der").string()});
  if (!run) {
    WriteTestFile(work / "ocsp.log", run.error().Message());
    return {};
  }
  std::string error;
  httpserver::Response reply = OpensslOcspReply(work, ReadTestFile(work / "request.der"), &error);
  // Any status other than 200 means openssl failed. The output it appended to error is kept in
  // ocsp.log.
  if (reply.status != 200) {
    WriteTestFile(work / "ocsp.log", error);
    return {};
  }
  return Bytes(reply.body.begin(), reply.body.end());
}

}  // namespace orvane::testing
