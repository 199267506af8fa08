/*
 * Builds a three-level test chain and serves it on the loopback server: MakeChain issues root,
 * issuing CA and signer, publishes their certificates and CRLs under fixed paths, and installs the
 * OCSP handlers the case asks for. Crl keeps each CRL both in crls_ and on the server. Responder
 * writes an openssl work directory and registers a handler that counts hits and time under mu_.
 */
#include "testing/archive_chain.h"

#include "testing/revocation_services.h"

namespace orvane::testing {

void ArchiveChain::MakeChain(const ChainCase& c) {
  pki::CertProfile rootProfile = pki::RootCAProfile("Orvane Test Root CA");
  // The URL goes into the profile before issuing, so it is part of the certificate; the CRL itself
  // is made and published only after all three certificates exist.
  if (c.rootCrl) rootProfile.crlUrl = services_.URL("/root.crl");
  root_ = pki::SelfSigned(rootProfile, pki::Key::Generate(pki::KeyKind::kRsa2048));
  services_.Put("/root.cer", root_.cert.Der());

  pki::CertProfile caProfile = pki::IntermediateCAProfile("Orvane Test Issuing CA");
  caProfile.caIssuersUrl = services_.URL("/root.cer");
  if (c.caOcsp != Ocsp::kNone) caProfile.ocspUrl = services_.URL("/ocsp-root");
  if (c.caCrl) caProfile.crlUrl = services_.URL("/ca.crl");
  ca_ = pki::Issue(root_, caProfile, pki::KeyKind::kRsa2048);
  services_.Put("/ca.cer", ca_.cert.Der());

  pki::CertProfile signerProfile = pki::SignerProfile("Ayşe Yılmaz Arşiv", pki::NationalId(7));
  if (c.signerAIA) signerProfile.caIssuersUrl = services_.URL("/ca.cer");
  if (c.signerOcsp != Ocsp::kNone) signerProfile.ocspUrl = services_.URL("/ocsp-ca");
  if (c.signerCrl) signerProfile.crlUrl = services_.URL("/signer.crl");
  signer_ = pki::Issue(ca_, signerProfile, pki::KeyKind::kRsa2048);

  if (c.rootCrl) Crl("/root.crl", "root", root_);
  if (c.caCrl) Crl("/ca.crl", "ca", root_);
  if (c.signerCrl) Crl("/signer.crl", "signer", ca_);
  Responder("/ocsp-root", c.caOcsp, root_, ca_);
  Responder("/ocsp-ca", c.signerOcsp, ca_, signer_);
  // Only root and CA go into chainPem_; the signer's certificate is not part of it.
  chainPem_ = root_.cert.Pem() + ca_.cert.Pem();
}

void ArchiveChain::Crl(const std::string& path, const std::string& of,
                       const pki::Identity& issuer) {
  crls_[of] = MakeCRL(issuer);
  services_.Put(path, crls_[of]);
}

void ArchiveChain::Responder(const std::string& path, Ocsp mode, const pki::Identity& ca,
                             const pki::Identity& subject) {
  if (mode == Ocsp::kNone) return;
  // The responder's files, written once: every request is answered from the same ones.
  const std::filesystem::path work = dir_ / ("ocsp" + path.substr(6));
  std::filesystem::create_directories(work);
  WriteTestFile(work / "index.txt", IndexLine(subject, false));
  WriteTestFile(work / "ca.pem", ca.cert.Pem());
  WriteTestFile(work / "ca.key", ca.key.PrivateKeyPem());
  services_.SetHandler(path, [this, mode, work](const httpserver::Request& r) {
    std::lock_guard lock(mu_);
    const auto start = std::chrono::steady_clock::now();
    // Declared after the lock, so its destructor runs before the lock is released and adds the
    // elapsed time while mu_ is still held, on the 500 path as on the normal one.
    struct Count {
      ArchiveChain* self;
      std::chrono::steady_clock::time_point start;
      ~Count() { self->ocspTime_ += std::chrono::steady_clock::now() - start; }
    } count{this, start};
    ++ocspHits_;
    if (mode == Ocsp::kFailing) return httpserver::Response::Text(500, "responder down");
    return OpensslOcspReply(work, r.body);
  });
}

}  // namespace orvane::testing
