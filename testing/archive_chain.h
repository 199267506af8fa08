#pragma once
// The archive level's services for tests and benchmarks: root -> issuing CA -> signer, the
// certificates naming CA-issuer (AIA), OCSP and CRL addresses on a loopback server, `openssl
// ocsp` run offline over each request behind a loopback handler, and CRLs signed by the CAs.
// The time the responders take is counted, so a benchmark can tell the signature's own cost from
// the network waits.
//
// Thread-safety: MakeChain before any request; the counters may be read from any thread.
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "internal/base/bytes.h"
#include "testing/loopback_server.h"
#include "testing/pki.h"
#include "testing/temp_dir.h"

namespace orvane::testing {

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
  void MakeChain(const ChainCase& c);

  const pki::Identity& Signer() const { return signer_; }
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
  void Crl(const std::string& path, const std::string& of, const pki::Identity& issuer);

  // `openssl ocsp` run offline over each request, signed by ca, "good" for subject; or a
  // responder that answers 500. The handler holds mu_ throughout, so the work files of one
  // path are never shared by two requests.
  void Responder(const std::string& path, Ocsp mode, const pki::Identity& ca,
                 const pki::Identity& subject);

  TempDir dir_;
  LoopbackServer services_;
  std::mutex mu_;
  int ocspHits_ = 0;
  std::chrono::nanoseconds ocspTime_{0};
  pki::Identity root_ = pki::MakeRootCA("unused");
  pki::Identity ca_ = root_;
  pki::Identity signer_ = root_;
  std::map<std::string, Bytes> crls_;
  std::string chainPem_;
};

}  // namespace orvane::testing
