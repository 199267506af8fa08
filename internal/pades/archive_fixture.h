#pragma once
// The archive level's services for tests and benchmarks: root -> issuing CA -> signer, the
// certificates naming CA-issuer (AIA), OCSP and CRL addresses on a loopback server, `openssl
// ocsp` run offline over each request behind a loopback handler, and CRLs signed by the CAs.
// The time the responders take is counted, so a benchmark can tell the signature's own cost from
// the network waits.
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "internal/httpserver/server.h"
#include "internal/revocation/revocation_test_util.h"
#include "testing/loopback_server.h"
#include "testing/pki.h"
#include "testing/softhsm.h"
#include "testing/temp_dir.h"

namespace orvane::pades::testutil {

// Revocation services of one certificate of the chain.
enum class Ocsp { kNone, kGood, kFailing };
struct ChainCase {
  std::string name;
  Ocsp signerOcsp = Ocsp::kGood;
  bool signerCrl = false;
  Ocsp caOcsp = Ocsp::kGood;
  bool caCrl = false;
  bool rootCrl = true;
  bool signerAIA = true;  // false: no chain can be found
};

class ArchiveChain {
 public:
  ArchiveChain() = default;
  ArchiveChain(const ArchiveChain&) = delete;
  ArchiveChain& operator=(const ArchiveChain&) = delete;

  // The chain with the services the case names. CRLs are kept in crls_ by the certificate
  // whose status they give ("signer", "ca", "root").
  void MakeChain(const ChainCase& c) {
    namespace pki = orvane::testing::pki;
    pki::CertProfile rootProfile = pki::RootCAProfile("Orvane Test Root CA");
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
    chainPem_ = root_.cert.Pem() + ca_.cert.Pem();
  }

  const orvane::testing::pki::Identity& Signer() const { return signer_; }
  int OcspHits() {
    std::lock_guard lock(mu_);
    return ocspHits_;
  }
  // The time the OCSP handlers spent answering, summed over every request so far.
  std::chrono::nanoseconds OcspTime() {
    std::lock_guard lock(mu_);
    return ocspTime_;
  }

 protected:
  void Crl(const std::string& path, const std::string& of,
           const orvane::testing::pki::Identity& issuer) {
    crls_[of] = revocation::testutil::MakeCRL(issuer);
    services_.Put(path, crls_[of]);
  }

  // `openssl ocsp` run offline over each request, signed by ca, "good" for subject; or a
  // responder that answers 500. The handler holds mu_ throughout, so the work files of one
  // path are never shared by two requests.
  void Responder(const std::string& path, Ocsp mode, const orvane::testing::pki::Identity& ca,
                 const orvane::testing::pki::Identity& subject) {
    using orvane::testing::ReadTestFile;
    using orvane::testing::WriteTestFile;
    if (mode == Ocsp::kNone) return;
    services_.SetHandler(path, [this, mode, work = dir_ / ("ocsp" + path.substr(6)), ca,
                                subject](const httpserver::Request& r) {
      std::lock_guard lock(mu_);
      const auto start = std::chrono::steady_clock::now();
      struct Count {
        ArchiveChain* self;
        std::chrono::steady_clock::time_point start;
        ~Count() { self->ocspTime_ += std::chrono::steady_clock::now() - start; }
      } count{this, start};
      ++ocspHits_;
      if (mode == Ocsp::kFailing) return httpserver::Response::Text(500, "responder down");
      std::filesystem::create_directories(work);
      WriteTestFile(work / "index.txt", revocation::testutil::IndexLine(subject, false));
      WriteTestFile(work / "ca.pem", ca.cert.Pem());
      WriteTestFile(work / "ca.key", ca.key.PrivateKeyPem());
      return revocation::testutil::OpensslOcspReply(work, r.body);
    });
  }

  orvane::testing::TempDir dir_;
  orvane::testing::LoopbackServer services_;
  std::mutex mu_;
  int ocspHits_ = 0;
  std::chrono::nanoseconds ocspTime_{0};
  orvane::testing::pki::Identity root_ = orvane::testing::pki::MakeRootCA("unused");
  orvane::testing::pki::Identity ca_ = root_;
  orvane::testing::pki::Identity signer_ = root_;
  std::map<std::string, Bytes> crls_;
  std::string chainPem_;
};

}  // namespace orvane::pades::testutil
