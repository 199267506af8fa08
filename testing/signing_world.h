#pragma once
// The world of the signing-route tests, made once per test program: a root and issuing CA
// with CA-issuer, OCSP and CRL services on loopback (testing/archive_chain.h), two signers on
// two SoftHSM2 tokens of one module in a drivers folder, the loopback timestamp authority, the
// web-application stand-in, and the independent verifiers of each signature family.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/httpclient/client.h"
#include "testing/archive_chain.h"
#include "testing/pki.h"
#include "testing/softhsm.h"
#include "testing/temp_dir.h"
#include "testing/tsa_server.h"
#include "testing/webapp.h"

namespace orvane::testing {

class SigningWorld : public ArchiveChain {
 public:
  // Both tokens take the same PIN: the automatic driver search opens the module's first listed
  // slot, and which of the two SoftHSM lists first is its choice.
  static constexpr const char* kPin = "482913";

  // nullptr when SoftHSM2 is not installed.
  static SigningWorld* Get();

  const std::filesystem::path& Drivers() const { return drivers_; }
  const pki::Identity& Alpha() const { return signer_; }
  const pki::Identity& Beta() const { return beta_; }
  // The signer on the module's first listed slot: the one the automatic search opens.
  const pki::Identity& AutoSigner() const { return autoAlpha_ ? signer_ : beta_; }
  // A third signer of the same CA, on no token (for signatures made outside).
  const pki::Identity& Third() const { return third_; }
  std::string AlphaTC() const;
  std::string BetaTC() const;
  // Root and issuing CA, for -CAfile.
  const std::string& ChainPem() const { return chainPem_; }
  TsaServer& Tsa() { return tsa_; }
  WebApp& App() { return *app_; }
  const std::filesystem::path& Work() const { return work_.path(); }

 private:
  SigningWorld();
  std::unique_ptr<SoftHsm> hsm_;
  pki::Identity beta_ = root_;
  pki::Identity third_ = root_;
  TsaServer tsa_;
  std::unique_ptr<WebApp> app_;
  TempDir work_;
  std::filesystem::path drivers_;
  bool autoAlpha_ = true;
};

// `openssl cms -verify -inform DER -binary -cades -CAfile <chain> -purpose any` with the
// content given for a detached signature: the content recovered (or given) must equal content,
// and the signers' certificates (-signer) must be those given, in any order.
::testing::AssertionResult CadesVerifies(BytesView signature, BytesView content, bool detached,
                                         const std::vector<const pki::Identity*>& signers);
// testing/cades_structure.py over a long-term signature with the arguments given.
::testing::AssertionResult CadesStructureOk(BytesView signature,
                                            const std::vector<std::string>& args);
// Whether the DER holds an attribute of this OID (the encoded identifier searched for).
bool HasAttribute(BytesView der, std::string_view dottedOid);
// `xmlsec1 --verify` of a XAdES document against the signer's certificate.
::testing::AssertionResult XadesVerifies(BytesView document, const pki::Identity& signer);

// A GET with a 2-minute limit.
Result<httpclient::Response> Get(const std::string& url);
// "path?k1=v1&k2=v2" with each value form-encoded.
std::string Target(std::string_view path,
                   const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace orvane::testing
