// Long-term signatures (xlong, p4, esa) over real revocation services on loopback: `openssl
// ocsp` answering per request, CRLs signed by the CAs, the loopback TSA. The structure of the
// results is checked independently by testing/cades_structure.py (asn1crypto).
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>

#include "internal/base/openssl.h"
#include "internal/base/progress.h"
#include "internal/cades/cades.h"
#include "internal/cades/long_term.h"
#include "internal/httpserver/server.h"
#include "testing/loopback_server.h"
#include "testing/pkcs11_slots.h"
#include "testing/pki.h"
#include "testing/process.h"
#include "testing/raw_http_peer.h"
#include "testing/revocation_services.h"
#include "testing/signature_check.h"
#include "testing/softhsm.h"
#include "testing/temp_dir.h"
#include "testing/tsa_server.h"

namespace orvane::cades {
namespace {

namespace fs = std::filesystem;
using orvane::testing::MakeCRL;
namespace pki = orvane::testing::pki;
using orvane::testing::OpensslCmsVerify;
using orvane::testing::RunProgram;
using orvane::testing::SoftHsm;
using orvane::testing::TempDir;
using orvane::testing::TsaServer;
using orvane::testing::WriteTestFile;

// The PIN given to every SoftHSM token made by MakeSigner and used again by Open.
constexpr const char* kPin = "1234";
// Dotted OIDs of the two reference attributes, looked up numerically by UnsignedAttributeValue.
constexpr const char* kCertRefsOID = "1.2.840.113549.1.9.16.2.21";
constexpr const char* kRevRefsOID = "1.2.840.113549.1.9.16.2.22";

using ServiceServer = orvane::testing::LoopbackServer;

// Only the first entry of the signer infos is examined.
CMS_SignerInfo* FirstSigner(CMS_ContentInfo* cms) {
  return sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
}

// The DER of the single value of an unsigned attribute of the first signer, or empty.
Bytes UnsignedAttributeValue(BytesView signature, const char* oid) {
  // d2i advances p; the whole signature must parse as a CMS ContentInfo, or the result is empty.
  const unsigned char* p = signature.data();
  base::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(signature.size())));
  if (!cms) return {};
  CMS_SignerInfo* si = FirstSigner(cms.get());
  base::Asn1ObjectPtr obj(OBJ_txt2obj(oid, 1));
  // -1 starts the search at the first attribute; a missing attribute yields an empty result.
  int idx = CMS_unsigned_get_attr_by_OBJ(si, obj.get(), -1);
  if (idx < 0) return {};
  // Only value 0 of the attribute's SET is taken; i2d re-encodes it with its own tag and length.
  const ASN1_TYPE* t = X509_ATTRIBUTE_get0_type(CMS_unsigned_get_attr(si, idx), 0);
  return base::I2d(i2d_ASN1_TYPE, t, "encode attribute value").value_or(Bytes{});
}

// Overlapping occurrences count, since the search resumes one byte after each match: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// The first line of out that starts with prefix, without its newline; empty when none.
std::string LineStartingWith(const std::string& out, const std::string& prefix) {
  // A match at offset 0 needs no newline. Elsewhere the search includes the preceding newline, so
  // a prefix in the middle of a line is not found.
  size_t at = out.starts_with(prefix) ? 0 : out.find("\n" + prefix);
  if (at == std::string::npos) return {};
  if (!out.starts_with(prefix)) ++at;  // past the newline
  // For a last line without a newline, find returns npos and substr takes the rest of the text.
  return out.substr(at, out.find('\n', at) - at);
}

// Three parent_path calls climb from the test file's directory to the tree root, so this relies on
// __FILE__ holding the source path.
const fs::path kStructureScript =
    fs::path(__FILE__).parent_path().parent_path().parent_path() / "testing" / "cades_structure.py";

class LongTermTest : public ::testing::Test {
 protected:
  // GTEST_SKIP here skips every test in the suite when the SoftHSM module is missing.
  static void SetUpTestSuite() {
    if (!SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 is not installed";
  }

  // Each test gets a 10 s timeout for timestamp requests, copied into every Sign call.
  void SetUp() override { options_.timestamp.timeout = std::chrono::milliseconds(10'000); }

  // A root CA served at /root.cer; crlPath, when given, is its CRL distribution point (a
  // CRL it signs itself, served there).
  pki::Identity MakeRoot(const std::string& name, const std::string& crlPath = "") {
    pki::CertProfile profile = pki::RootCAProfile(name);
    // The CRL address must be on the profile before issuing, since it goes into the certificate.
    if (!crlPath.empty()) profile.crlUrl = services_.URL(crlPath);
    pki::Identity root = pki::SelfSigned(profile, pki::Key::Generate(pki::KeyKind::kRsa2048));
    // Every root is served at the same path, so each test makes one root.
    services_.Put("/root.cer", root.cert.Der());
    if (!crlPath.empty()) services_.Put(crlPath, MakeCRL(root));
    // chainPem_ gathers every root and CA certificate for the OpenSSL verification.
    chainPem_ += root.cert.Pem();
    return root;
  }

  // A CA under issuer, served at certPath and pointing at issuerPath.
  pki::Identity MakeIntermediate(const pki::Identity& issuer, const std::string& name,
                                 const std::string& certPath, const std::string& issuerPath,
                                 const std::string& ocspPath, const std::string& crlPath) {
    pki::CertProfile profile = pki::IntermediateCAProfile(name);
    // The CA-issuer address points at the issuer's served certificate, so the chain can be fetched
    // by following it.
    profile.caIssuersUrl = services_.URL(issuerPath);
    if (!ocspPath.empty()) profile.ocspUrl = services_.URL(ocspPath);
    if (!crlPath.empty()) profile.crlUrl = services_.URL(crlPath);
    pki::Identity ca = pki::Issue(issuer, profile, pki::KeyKind::kRsa2048);
    services_.Put(certPath, ca.cert.Der());
    // The CRL at this CA's distribution point is signed by its issuer, since that CRL covers the
    // CA's own status.
    if (!crlPath.empty()) services_.Put(crlPath, MakeCRL(issuer));
    chainPem_ += ca.cert.Pem();
    return ca;
  }

  // A signer issued by issuer (served at issuerPath), in a new token. Tokens are made before
  // any session opens: SoftHSM reads its tokens when the module starts.
  pki::Identity MakeSigner(const std::string& label, const pki::Identity& issuer,
                           const std::string& issuerPath, const std::string& ocspPath,
                           const std::string& crlPath, pki::KeyKind kind = pki::KeyKind::kRsa2048) {
    pki::CertProfile profile = pki::SignerProfile("Ayşe Yılmaz " + label, pki::NationalId(7));
    profile.caIssuersUrl = services_.URL(issuerPath);
    if (!ocspPath.empty()) profile.ocspUrl = services_.URL(ocspPath);
    if (!crlPath.empty()) profile.crlUrl = services_.URL(crlPath);
    pki::Identity id = pki::Issue(issuer, profile, kind);
    // The same for the signer: its issuer signs the CRL at the signer's distribution point.
    if (!crlPath.empty()) services_.Put(crlPath, MakeCRL(issuer));
    // ADD_FAILURE is non-fatal, so the identity is still returned and the test fails later, when
    // it signs.
    auto made = hsm_.CreateTokenWith(label, kPin, id);
    if (!made) ADD_FAILURE() << made.error().Message();
    return id;
  }

  pkcs11::TokenSession Open(const std::string& label) {
    // The token is found by its label; each failure records a test failure and returns an empty
    // session.
    auto slot = testing::FindTokenSlot(SoftHsm::kModulePath, label);
    if (!slot) {
      ADD_FAILURE() << slot.error().Message();
      return {};
    }
    auto session = pkcs11::InitPKCS11WithSlot(SoftHsm::kModulePath, kPin, slot->index);
    if (!session) {
      ADD_FAILURE() << session.error().Message();
      return {};
    }
    return std::move(*session);
  }

  // A real OCSP responder at path: `openssl ocsp` run offline over each request, the response
  // signed by ca (who also stands as responder), "good" for each of subjects.
  void ServeOcsp(const std::string& path, const pki::Identity& ca,
                 std::vector<pki::Identity> subjects) {
    // A counter gives each responder its own working directory, so several responders can run in
    // one test.
    const fs::path work = dir_ / ("ocsp" + std::to_string(ocspCount_++));
    fs::create_directories(work);
    std::string index;
    for (const auto& id : subjects) index += orvane::testing::IndexLine(id, false);
    WriteTestFile(work / "index.txt", index);
    WriteTestFile(work / "ca.pem", ca.cert.Pem());
    WriteTestFile(work / "ca.key", ca.key.PrivateKeyPem());
    // The handler captures work by value and runs OpenSSL on each request body; errors gather in
    // ocspErrors_ for failure messages.
    services_.SetHandler(path, [this, work](const httpserver::Request& r) {
      // The lock serializes the OpenSSL runs and the shared error text across concurrent requests.
      std::lock_guard lock(ocspMu_);
      return orvane::testing::OpensslOcspReply(work, r.body, &ocspErrors_);
    });
  }

  // Signs content_ at level, capturing the progress lines.
  Result<Bytes> Sign(const std::string& label, const std::string& level, std::string& out) {
    pkcs11::TokenSession token = Open(label);
    base::ProgressCapture progress;
    // Options are copied so that each call's capture replaces only its own sink.
    Options options = options_;
    options.progress = progress;
    auto sig = CreateCAdESSignature(token, AsBytes(content_), "doc.txt", tsa_.URL(), level, "", "",
                                    options);
    // out is filled before returning, so it is available even when signing fails.
    out = progress.Text();
    // Only a successful signature is written, as label.p7s, the file StructureProblems reads by
    // the same label; Sign must therefore come first.
    if (sig) WriteTestFile(dir_ / (label + ".p7s"), std::string(AsText(*sig)));
    return sig;
  }

  void ExpectOpensslVerifies(BytesView signature) {
    // The trust set is the test chain plus the TSA's chain; the extracted content must equal
    // content_ byte for byte.
    auto verdict = OpensslCmsVerify({.signature = signature, .caPem = chainPem_ + tsa_.ChainPem()});
    ASSERT_TRUE(verdict.ok) << verdict.output;
    EXPECT_EQ(verdict.content, content_);
  }

  // The independent structure check; an empty result is a pass, otherwise its report.
  std::string StructureProblems(const std::string& label, std::vector<std::string> args = {}) {
    // python3 runs the script on the signature path plus any extra flags.
    std::vector<std::string> argv = {"/usr/bin/python3", kStructureScript.string(),
                                     (dir_ / (label + ".p7s")).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProgram(argv);
    // A failing run returns its error message as the report; any success counts as no problems.
    if (!r) return r.error().Message();
    return {};
  }

  TempDir dir_;
  SoftHsm hsm_;
  TsaServer tsa_;
  ServiceServer services_;
  std::mutex ocspMu_;
  std::string ocspErrors_;
  int ocspCount_ = 0;
  std::string chainPem_;
  Options options_;
  // Non-ASCII UTF-8 text, so the content is carried and compared byte for byte.
  const std::string content_ = "Sözleşme metni: uzun süreli imza.\n";
};

// root (CRL only) -> intermediate (OCSP by the root) -> signer (OCSP by the intermediate).
TEST_F(LongTermTest, TwoCAChainGetsOCSPForSignerAndIntermediateAndCRLForRoot) {
  // Only the root has a CRL address. Both responders are started after the certificates exist,
  // because their index files list the issued subjects.
  pki::Identity root = MakeRoot("Orvane Test Root CA", "/root.crl");
  pki::Identity ca =
      MakeIntermediate(root, "Orvane Test Issuing CA", "/ca.cer", "/root.cer", "/ocsp-root", "");
  pki::Identity signer = MakeSigner("chain", ca, "/ca.cer", "/ocsp-ca", "");
  ServeOcsp("/ocsp-root", root, {ca});
  ServeOcsp("/ocsp-ca", ca, {signer});

  std::string out;
  auto sig = Sign("chain", "xlong", out);
  ASSERT_TRUE(sig) << sig.error().Message() << "\n" << ocspErrors_ << out;
  ExpectOpensslVerifies(*sig);
  // The labels follow the collection order: Signer, CA[0] (the intermediate), then CA[1] (the
  // root).
  const size_t signerOcsp = out.find("Getting OCSP for Signer certificate...\n");
  const size_t caOcsp = out.find("Getting OCSP for CA[0] certificate...\n");
  const size_t rootCrl = out.find("Getting CRL for CA[1] certificate...\n");
  ASSERT_NE(signerOcsp, std::string::npos) << out;
  ASSERT_NE(caOcsp, std::string::npos) << out;
  ASSERT_NE(rootCrl, std::string::npos) << out;
  EXPECT_LT(signerOcsp, caOcsp);
  EXPECT_LT(caOcsp, rootCrl);
  // Two OCSP answers and one CRL: the intermediate's OCSP succeeds, so its CRL is never requested.
  EXPECT_EQ(Count(out, "  ✓ OCSP received ("), 2u) << out;
  EXPECT_EQ(Count(out, "  ✓ CRL received ("), 1u) << out;
  EXPECT_EQ(out.find("Getting CRL for CA[0]"), std::string::npos) << out;
  EXPECT_EQ(out.find("⚠ OCSP failed"), std::string::npos) << out;
  EXPECT_NE(out.find("✓✓✓ CAdES-X Long format completed! ✓✓✓"), std::string::npos);
  // The responder's certificates are read from the signer's response for the references and
  // again for the values, each time where that step says so.
  const size_t found = out.find("    DEBUG: ExtractOCSPCerts - Found ");
  // The second search starts past the first match, to find the later extraction.
  const size_t foundAgain = out.find("    DEBUG: ExtractOCSPCerts - Found ", found + 1);
  ASSERT_NE(foundAgain, std::string::npos) << out;
  // The first extraction must fall between the step 9 heading and the certificate refs, and the
  // second between the values heading and the responder count line.
  EXPECT_LT(out.find("\n=== Step 9: Adding X-Long Validation Attributes ===\n"), found);
  EXPECT_LT(found, out.find("Building certificate-refs ("));
  EXPECT_LT(out.find("Embedding certificate-values (CAs + OCSP Responder)...\n"), foundAgain);
  EXPECT_LT(foundAgain, out.find("  ✓ Found "));
  EXPECT_EQ(StructureProblems("chain", {"--chain", "2"}), "");
}

TEST_F(LongTermTest, FailingCAOCSPFallsBackToTheCAsCRL) {
  pki::Identity root = MakeRoot("Orvane Test Root CA");
  pki::Identity ca = MakeIntermediate(root, "Orvane Test Issuing CA", "/ca.cer", "/root.cer",
                                      "/ocsp-root", "/ca.crl");
  pki::Identity signer = MakeSigner("fallback", ca, "/ca.cer", "/ocsp-ca", "");
  // The root's responder always answers 500, so the intermediate's OCSP fails and must fall back
  // to /ca.crl.
  services_.SetHandler("/ocsp-root", [](const httpserver::Request&) {
    return httpserver::Response::Text(500, "responder down");
  });
  ServeOcsp("/ocsp-ca", ca, {signer});

  std::string out;
  auto sig = Sign("fallback", "xlong", out);
  ASSERT_TRUE(sig) << sig.error().Message() << "\n" << ocspErrors_ << out;
  ExpectOpensslVerifies(*sig);
  const size_t ask = out.find("Getting OCSP for CA[0] certificate...\n");
  // Each search starts from the previous match, so the three lines must appear in this order.
  const size_t failed = out.find("  ⚠ OCSP failed:", ask);
  const size_t crl = out.find("Getting CRL for CA[0] certificate...\n", failed);
  ASSERT_NE(ask, std::string::npos) << out;
  ASSERT_NE(failed, std::string::npos) << out;
  ASSERT_NE(crl, std::string::npos) << out;
  EXPECT_NE(out.find("  ✓ CRL received (", crl), std::string::npos) << out;
  EXPECT_EQ(StructureProblems("fallback", {"--chain", "2"}), "");
}

TEST_F(LongTermTest, SignerWithoutOCSPResponderGetsItsCRL) {
  pki::Identity root = MakeRoot("Orvane Test Root CA");
  // Issued directly by the root, with no OCSP address and only a CRL.
  MakeSigner("crlonly", root, "/root.cer", "", "/signer.crl");
  std::string out;
  auto sig = Sign("crlonly", "xlong", out);
  ASSERT_TRUE(sig) << sig.error().Message() << "\n" << out;
  ExpectOpensslVerifies(*sig);
  EXPECT_NE(out.find("Getting CRL for Signer certificate...\n"), std::string::npos) << out;
  // No responder means no OCSP attempt at all for the signer.
  EXPECT_EQ(out.find("Getting OCSP for Signer"), std::string::npos) << out;
  EXPECT_NE(out.find("  ✓ CRL received ("), std::string::npos) << out;
  EXPECT_EQ(StructureProblems("crlonly", {"--chain", "1"}), "");
}

TEST_F(LongTermTest, P384SignerReferencesWithSHA384Throughout) {
  pki::Identity root = MakeRoot("Orvane Test Root CA", "/root.crl");
  // A P-384 key, for which both references must hash with SHA-384.
  pki::Identity signer = MakeSigner("p384", root, "/root.cer", "/ocsp", "", pki::KeyKind::kP384);
  ServeOcsp("/ocsp", root, {signer});

  std::string out;
  auto sig = Sign("p384", "xlong", out);
  ASSERT_TRUE(sig) << sig.error().Message() << "\n" << ocspErrors_ << out;
  ExpectOpensslVerifies(*sig);
  // Both reference attributes name SHA-384 and never SHA-256 (its OID appears nowhere in them).
  const Bytes sha384 = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};
  const Bytes sha256 = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
  // Each attribute's DER is searched as text for the encoded algorithm identifiers.
  for (const char* oid : {kCertRefsOID, kRevRefsOID}) {
    SCOPED_TRACE(oid);
    Bytes refs = UnsignedAttributeValue(*sig, oid);
    ASSERT_FALSE(refs.empty());
    std::string text(AsText(refs));
    EXPECT_GT(Count(text, std::string(AsText(sha384))), 0u);
    EXPECT_EQ(Count(text, std::string(AsText(sha256))), 0u);
  }
  // The independent walk checks algorithm and length of every hash, and the hashes themselves.
  EXPECT_EQ(StructureProblems("p384", {"--chain", "1", "--ref-hash", "sha384"}), "");
  // Run with the wrong expected hash, the script must report a mismatch, which shows the check can
  // fail.
  const std::string wrong = StructureProblems("p384", {"--chain", "1", "--ref-hash", "sha256"});
  EXPECT_NE(wrong.find("hash algorithm sha384, want sha256"), std::string::npos) << wrong;
}

TEST_F(LongTermTest, ArchiveTimestampAndReferencesCheckIndependently) {
  pki::Identity root = MakeRoot("Orvane Test Root CA", "/root.crl");
  pki::Identity ca =
      MakeIntermediate(root, "Orvane Test Issuing CA", "/ca.cer", "/root.cer", "/ocsp-root", "");
  pki::Identity signer = MakeSigner("esa", ca, "/ca.cer", "/ocsp-ca", "");
  ServeOcsp("/ocsp-root", root, {ca});
  ServeOcsp("/ocsp-ca", ca, {signer});

  std::string out;
  // The esa level adds the archive timestamp on top of the long-term attributes.
  auto sig = Sign("esa", "esa", out);
  ASSERT_TRUE(sig) << sig.error().Message() << "\n" << ocspErrors_ << out;
  ExpectOpensslVerifies(*sig);
  EXPECT_NE(out.find("  ✓ Archive timestamp added to UnsignedAttrs (DER SET encoded)"),
            std::string::npos)
      << out;
  EXPECT_EQ(StructureProblems("esa", {"--chain", "2", "--ref-hash", "sha256", "--archive"}), "");

  // The check bites: one changed byte of the enveloped content breaks the archive imprint.
  std::string tampered(AsText(*sig));
  // The content appears verbatim inside the signature; flipping the low bit of its first byte
  // changes only the hashed content.
  size_t at = tampered.find(content_);
  ASSERT_NE(at, std::string::npos);
  tampered[at] ^= 0x01;
  WriteTestFile(dir_ / "tampered.p7s", tampered);
  // No --ref-hash this time; only the archive imprint failure is looked for.
  const std::string broken = StructureProblems("tampered", {"--chain", "2", "--archive"});
  EXPECT_NE(broken.find("FAIL: archive timestamp imprint "), std::string::npos) << broken;
}

TEST_F(LongTermTest, TimestampAuthorityCAIsValuedButNotReferenced) {
  pki::Identity root = MakeRoot("Orvane Test Root CA");
  // The name contains "Time Stamp", so the reference builder treats this CA as a timestamp
  // authority; with no OCSP address it is checked by CRL.
  pki::Identity tsCa = MakeIntermediate(root, "Orvane Test Time Stamp CA", "/tsca.cer", "/root.cer",
                                        "", "/tsca.crl");
  // There is no OCSP anywhere, so no responder certificates join the references.
  MakeSigner("tsachain", tsCa, "/tsca.cer", "", "/signer.crl");
  std::string out;
  auto sig = Sign("tsachain", "xlong", out);
  ASSERT_TRUE(sig) << sig.error().Message() << "\n" << out;
  ExpectOpensslVerifies(*sig);
  EXPECT_NE(out.find("  ⚠ Skipping TSA certificate from CompleteCertificateRefs: Orvane Test Time "
                     "Stamp CA\n"),
            std::string::npos)
      << out;
  // Only one certificate is skipped, because the root's name contains neither phrase.
  EXPECT_EQ(Count(out, "⚠ Skipping TSA certificate"), 1u);
  // The root alone is referenced; the Time Stamp CA and the root are both values.
  EXPECT_TRUE(LineStartingWith(out, "  ✓ certificate-refs prepared (").ends_with(", 1 certs)"))
      << out;
  EXPECT_TRUE(LineStartingWith(out, "  ✓ certificate-values prepared (").ends_with(", 2 certs)"))
      << out;
  EXPECT_EQ(StructureProblems("tsachain", {"--chain", "2"}), "");
}

// The enrichment of the national levels' token when the authority's issuer is neither among
// the token's certificates nor in the signer's chain: the authority certificate's CA-issuer
// addresses are tried in order until one gives a certificate.
class EnrichmentTest : public ::testing::Test {
 protected:
  // Static, so the root and the bare token are made once for the suite; they are held by raw
  // pointers and freed in TearDownTestSuite.
  static void SetUpTestSuite() {
    root_ = new pki::Identity(pki::MakeRootCA("Enrichment Root CA", pki::KeyKind::kP256));
    // A real token that carries no certificate; the authority certificate each case needs is
    // added to it.
    TsaServer tsa;
    // This TSA issues tokens without certificates and lives only for this setup.
    tsa.SetMode(testing::TsaMode::kNoCerts);
    timestamp::Options options;
    options.progress = base::DiscardProgress();
    auto token = timestamp::GetTimestampToken(tsa.URL(), AsBytes("enrichment"), "", "", options);
    ASSERT_TRUE(token) << token.error().Message();
    bareToken_ = new Bytes(std::move(*token));
  }
  static void TearDownTestSuite() {
    delete root_;
    delete bareToken_;
  }

  // The bare token with one authority certificate, issued by the root and naming the
  // CA-issuer addresses in order.
  static Bytes TokenWithAuthority(const std::vector<std::string>& caIssuers) {
    pki::CertProfile profile = pki::TsaProfile("Enrichment Time Stamp Authority");
    // The profile's text goes into OpenSSL's extension configuration, where a comma starts
    // another access description.
    for (const std::string& url : caIssuers) {
      // Each further address is joined as a new access description, so the certificate lists the
      // addresses in the given order.
      if (!profile.caIssuersUrl.empty()) profile.caIssuersUrl += ",caIssuers;URI:";
      profile.caIssuersUrl += url;
    }
    pki::Identity authority = pki::Issue(*root_, profile, pki::KeyKind::kP256);
    // The bare token has no certificates, so the authority becomes the first one, which
    // EnrichTimestampToken treats as the authority.
    const x509::CertificatePtr added[] = {authority.cert.shared()};
    auto token = timestamp::EnhanceTimestampToken(*bareToken_, added, {}, base::DiscardProgress());
    EXPECT_TRUE(token) << token.error().Message();
    return token.value_or(Bytes{});
  }

  static std::string ClosedUrl() {
    // A port reported free, with no listener started on it, so a request to it fails in transport.
    return base::Sprintf("http://127.0.0.1:%d/root.cer", int{orvane::testing::FreeLoopbackPort()});
  }

  static pki::Identity* root_;
  static Bytes* bareToken_;
  ServiceServer services_;
};
pki::Identity* EnrichmentTest::root_ = nullptr;
Bytes* EnrichmentTest::bareToken_ = nullptr;

// An expected progress line: the whole line, or its start when the rest is a peer's text.
struct ExpectedLine {
  std::string text;
  // With whole false, the line only has to start with text.
  bool whole = true;
};
ExpectedLine Starting(std::string text) { return {std::move(text), false}; }

void ExpectLines(const std::vector<std::string>& lines, const std::vector<ExpectedLine>& expected,
                 const std::string& all) {
  // The line count is asserted first, so a missing or extra line stops the check before lines are
  // compared one by one.
  ASSERT_EQ(lines.size(), expected.size()) << all;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (expected[i].whole) {
      EXPECT_EQ(lines[i], expected[i].text) << "line " << i << "\n" << all;
    } else {
      EXPECT_TRUE(lines[i].starts_with(expected[i].text)) << "line " << i << "\n" << all;
    }
  }
}

// The empty chain and the bare token leave no local issuer, so every case starts with these three
// lines.
const std::vector<ExpectedLine> kEnrichmentHead = {
    {"P4 mode: Enhancing timestamp token with issuer cert and CRLs"},
    {"  Timestamp cert: Enrichment Time Stamp Authority"},
    {"  Timestamp cert issuer not found locally, checking AIA extension..."},
};

TEST_F(EnrichmentTest, EachFailedAddressIsNamedByWhereItFailed) {
  const std::string closed = ClosedUrl();
  // A head announcing 2000 bytes, 100 of them sent, then the connection closed.
  orvane::testing::RawHttpPeer cut(
      {.head = "HTTP/1.1 200 OK\r\nContent-Type: application/pkix-cert\r\nContent-Length: 2000\r\n",
       .bodyBytes = 100,
       .closeAfterBody = true});
  // Served for the over-the-cap case: the full root certificate is larger than the 64-byte limit.
  services_.Put("/root.cer", root_->cert.Der());
  services_.Put("/page.html", ToBytes("<html><body>moved</body></html>"), "text/html");

  struct Case {
    const char* name;
    std::string url;
    uint64_t maxBodyBytes;
    ExpectedLine failure;
  };
  // One case per failure stage: transport, a body cut short, a body over the cap, and a body that
  // is not a certificate.
  const Case cases[] = {
      {"transport", closed, 1024 * 1024,
       Starting("    ⚠ Failed to download issuer cert: GET " + closed + ": ")},
      {"body cut short", cut.URL("/root.cer"), 1024 * 1024,
       Starting("    ⚠ Failed to read issuer cert: ")},
      {"body over the cap",
       services_.URL("/root.cer"),
       64,
       {"    ⚠ Failed to read issuer cert: response body too large (limit 64 bytes)"}},
      {"not a certificate", services_.URL("/page.html"), 1024 * 1024,
       Starting("    ⚠ Failed to parse issuer cert: failed to parse certificate: ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh authority certificate that names only that case's address.
    const Bytes token = TokenWithAuthority({c.url});
    base::ProgressCapture progress;
    Options options;
    options.progress = progress;
    // maxBodyBytes feeds the issuer download limit, and 64 makes the root certificate too large.
    options.issuers.maxBodyBytes = c.maxBodyBytes;
    const Bytes result = detail::EnrichTimestampToken(token, {}, options);
    EXPECT_EQ(result, token) << "a failed enrichment leaves the token as it came";
    std::vector<ExpectedLine> expected = kEnrichmentHead;
    expected.push_back({"  Found CA Issuers URL: " + c.url});
    expected.push_back(c.failure);
    expected.push_back({"  ⚠ Could not find timestamp cert issuer"});
    ExpectLines(progress.Lines(), expected, progress.Text());
    EXPECT_EQ(progress.DebugText(), progress.Text()) << "every line goes to the debug log";
  }
  // Finish closes the peer; fewer bytes than the announced 2000 shows the body was cut.
  cut.Finish();
  EXPECT_LT(cut.BodyBytesSent(), 2000u);
}

TEST_F(EnrichmentTest, NextAddressAfterAFailureGivesTheIssuerWhateverTheStatus) {
  const std::string closed = ClosedUrl();
  // The certificate comes with an error status: only the body counts.
  services_.SetHandler("/root.cer", [this](const httpserver::Request&) {
    httpserver::Response r;
    r.status = 404;
    const Bytes der = root_->cert.Der();
    r.body.assign(der.begin(), der.end());
    return r;
  });
  const std::string good = services_.URL("/root.cer");
  // The closed address comes first, so its failure must be followed by a try at the good one.
  const Bytes token = TokenWithAuthority({closed, good});
  base::ProgressCapture progress;
  Options options;
  options.progress = progress;
  const Bytes result = detail::EnrichTimestampToken(token, {}, options);

  std::vector<ExpectedLine> expected = kEnrichmentHead;
  expected.push_back({"  Found CA Issuers URL: " + closed});
  expected.push_back(Starting("    ⚠ Failed to download issuer cert: GET " + closed + ": "));
  expected.push_back({"  Found CA Issuers URL: " + good});
  expected.push_back({"    ✓ Downloaded issuer cert: Enrichment Root CA"});
  expected.push_back({"  Using timestamp cert issuer: Enrichment Root CA"});
  // These two lines come from EnhanceTimestampToken itself: one certificate before and two after.
  // There are no CRLs, since no CRL attempt line appears for the authority.
  expected.push_back({"Enhancing timestamp token: current 1 certs, 0 CRLs"});
  expected.push_back({"Enhanced timestamp token: now 2 certs, 0 CRLs"});
  expected.push_back({base::Sprintf("  ✓ Timestamp token enhanced (%d bytes)", result.size())});
  ExpectLines(progress.Lines(), expected, progress.Text());

  auto certs = timestamp::ExtractTimestampCerts(result);
  ASSERT_TRUE(certs) << certs.error().Message();
  ASSERT_EQ(certs->size(), 2u);
  // The downloaded root is appended after the authority certificate.
  EXPECT_EQ(X509_cmp((*certs)[1].get(), root_->cert.get()), 0);
}

}  // namespace
}  // namespace orvane::cades
