/*
 * Builds the shared signing test world and the assertion helpers that check its signatures with
 * outside tools. SigningWorld starts from the chain that MakeChain sets up and adds two signers.
 * It puts Alpha and Beta on SoftHSM tokens and links the module into a drivers folder.
 * CadesVerifies, CadesStructureOk and XadesVerifies run openssl, a Python script and xmlsec1, and
 * turn their results into gtest assertions. Get and Target are small HTTP helpers.
 */
#include "testing/signing_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "internal/asn1/der.h"
#include "internal/base/httputil.h"
#include "internal/xades/xades.h"
#include "testing/pkcs11_slots.h"
#include "testing/signature_check.h"

namespace orvane::testing {

namespace fs = std::filesystem;

SigningWorld* SigningWorld::Get() {
  // A function-local static: the world is created on the first call only, and only when SoftHSM is
  // available. Every later call returns the same pointer, nullptr included.
  static SigningWorld* world = SoftHsm::Available() ? new SigningWorld() : nullptr;
  return world;
}

SigningWorld::SigningWorld() {
  MakeChain({.name = "signing"});
  // A second signer under the same CA, with an OCSP responder of its own.
  pki::CertProfile beta = pki::SignerProfile("Mehmet Öztürk İkinci", pki::NationalId(8));
  beta.caIssuersUrl = services_.URL("/ca.cer");
  beta.ocspUrl = services_.URL("/ocsp-ca-beta");
  beta_ = pki::Issue(ca_, beta, pki::KeyKind::kP256);
  // Beta's responder answers good for beta_ at the path set in its profile. The third signer gets
  // no OCSP URL.
  Responder("/ocsp-ca-beta", Ocsp::kGood, ca_, beta_);
  pki::CertProfile third = pki::SignerProfile("Zeynep Üçüncü", pki::NationalId(9));
  third.caIssuersUrl = services_.URL("/ca.cer");
  third_ = pki::Issue(ca_, third, pki::KeyKind::kRsa2048);

  // The tokens are made only after the signers are issued, since each token imports its identity's
  // key and certificate.
  hsm_ = std::make_unique<SoftHsm>();
  auto a = hsm_->CreateTokenWith("alpha", kPin, signer_);
  auto b = hsm_->CreateTokenWith("beta", kPin, beta_);
  auto slot = a && b ? FindTokenSlot(SoftHsm::kModulePath, "alpha")
                     : Result<TokenSlot>(std::unexpected(Error("no tokens")));
  // Without the alpha slot the world cannot be built, so the failure is recorded and the program
  // aborts.
  if (!slot) {
    ADD_FAILURE() << slot.error().Message();
    std::abort();
  }
  // The token SoftHSM lists at index 0 is the one the automatic search opens, and AutoSigner
  // follows this flag.
  autoAlpha_ = slot->index == 0;
  drivers_ = work_ / "drivers";
  fs::create_directories(drivers_);
  // The drivers folder holds a symlink named softhsm2.so that points to the real module.
  hsm_->LinkModule(drivers_, "softhsm2.so");
  app_ = std::make_unique<WebApp>();
}

std::string SigningWorld::AlphaTC() const { return pki::NationalId(7); }
std::string SigningWorld::BetaTC() const { return pki::NationalId(8); }

::testing::AssertionResult CadesVerifies(BytesView signature, BytesView content, bool detached,
                                         const std::vector<const pki::Identity*>& signers) {
  CmsVerdict verdict = OpensslCmsVerify(
      {.signature = signature,
       .detachedContent = detached ? std::optional<BytesView>(content) : std::nullopt,
       .caPem = SigningWorld::Get()->ChainPem()});
  if (!verdict.ok) return ::testing::AssertionFailure() << verdict.output;
  // This is also checked for enveloping signatures; then content is compared with what openssl
  // extracted from the signature.
  if (verdict.content != AsText(content)) {
    return ::testing::AssertionFailure() << "the signed content differs";
  }
  const std::string& got = verdict.signers;
  for (const pki::Identity* s : signers) {
    if (got.find(s->cert.Pem()) == std::string::npos) {
      return ::testing::AssertionFailure() << "signer missing: " << s->cert.Pem();
    }
  }
  // Each given signer must appear, and the count of certificates must equal the number given. For
  // example, two expected signers and three certificates fail as "3 signers, expected 2".
  size_t count = 0;
  for (size_t at = got.find("BEGIN CERTIFICATE"); at != std::string::npos;
       at = got.find("BEGIN CERTIFICATE", at + 1)) {
    ++count;
  }
  if (count != signers.size()) {
    return ::testing::AssertionFailure() << count << " signers, expected " << signers.size();
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult CadesStructureOk(BytesView signature,
                                            const std::vector<std::string>& args) {
  TempDir dir;
  WriteTestFile(dir / "sig.der", std::string(AsText(signature)));
  std::vector<std::string> argv = {"/usr/bin/python3", ORVANE_CADES_STRUCTURE_SCRIPT,
                                   (dir / "sig.der").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = RunProgram(argv);
  if (!run) return ::testing::AssertionFailure() << run.error().Message();
  // On success, the script's output is carried in the assertion message.
  return ::testing::AssertionSuccess() << *run;
}

bool HasAttribute(BytesView der, std::string_view dottedOid) {
  auto oid = asn1::ObjectIdentifier::FromText(dottedOid);
  if (!oid) return false;
  Bytes encoded = asn1::ObjectId(*oid).Encode();
  // The encoded OID is searched for anywhere in der, so a match need not sit inside an attribute.
  return std::search(der.begin(), der.end(), encoded.begin(), encoded.end()) != der.end();
}

::testing::AssertionResult XadesVerifies(BytesView document, const pki::Identity& signer) {
  TempDir dir;
  WriteTestFile(dir / "doc.xml", std::string(AsText(document)));
  WriteTestFile(dir / "signer.pem", signer.cert.Pem());
  // The --id-attr options tell xmlsec1 to treat the Id attributes of ds:Object and
  // SignedProperties as IDs, so references by Id resolve.
  auto run = RunProgram(
      {"xmlsec1", "--verify", "--id-attr:Id", std::string(xades::kNamespaceDS) + ":Object",
       "--id-attr:Id", std::string(xades::kNamespaceXAdES) + ":SignedProperties",
       "--pubkey-cert-pem", (dir / "signer.pem").string(), (dir / "doc.xml").string()});
  if (!run) return ::testing::AssertionFailure() << run.error().Message();
  // Both references must check, which xmlsec1 reports as "2/2"; a zero exit status alone is not
  // enough.
  if (run->find("SignedInfo References (ok/all): 2/2") == std::string::npos) {
    return ::testing::AssertionFailure() << *run;
  }
  return ::testing::AssertionSuccess();
}

// Each call builds a new client with its own options.
Result<httpclient::Response> Get(const std::string& url) {
  httpclient::ClientOptions o;
  o.timeout = std::chrono::minutes(2);
  return httpclient::Client(o).Get(url);
}

std::string Target(std::string_view path,
                   const std::vector<std::pair<std::string, std::string>>& query) {
  std::string t(path);
  char sep = '?';
  // The first pair is preceded by '?' and the rest by '&'. For example, {{"a","1"},{"b","2"}} on
  // "/sign" gives "/sign?a=1&b=2", and an empty query returns the path unchanged. Keys are not
  // escaped.
  for (const auto& [k, v] : query) {
    t += sep;
    t += k + "=" + base::QueryEscape(v);
    sep = '&';
  }
  return t;
}

}  // namespace orvane::testing
