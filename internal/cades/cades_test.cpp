/*
 * Runs the CAdES engine end to end against SoftHSM2 tokens, a local timestamp server and a
 * loopback server that serves the CA certificate and OCSP answers. The CadesTest fixture makes a
 * fresh root CA for each test. MakeToken issues a signer certificate into a new token, Open logs
 * into a token found by its label, and options_ sends every progress line into progress_ so tests
 * can search it. Signatures are checked with openssl cms and ts verification, by reading
 * attributes through OpenSSL's CMS API, and by comparing the engine's progress lines and refusal
 * messages.
 */
#include "internal/cades/cades.h"

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "internal/asn1/signed_data.h"
#include "internal/base/byte_source.h"
#include "internal/base/clock.h"
#include "internal/base/openssl.h"
#include "internal/base/progress.h"
#include "internal/httpserver/server.h"
#include "testing/loopback_server.h"
#include "testing/pkcs11_slots.h"
#include "testing/pki.h"
#include "testing/revocation_services.h"
#include "testing/signature_check.h"
#include "testing/softhsm.h"
#include "testing/temp_dir.h"
#include "testing/tsa_server.h"

namespace orvane::cades {
namespace {

namespace pki = orvane::testing::pki;
using orvane::testing::OpensslCmsVerify;
using orvane::testing::ReadTestFile;
using orvane::testing::SoftHsm;
using orvane::testing::TempDir;
using orvane::testing::TsaMode;
using orvane::testing::TsaServer;
using orvane::testing::WriteTestFile;

// The PIN given to every token MakeToken creates and to every login in Open.
constexpr const char* kPin = "1234";

// Serves the CA certificate at /ca.cer (a CA-issuer address in the signers' certificates) and
// the OCSP responder.
using IssuerServer = orvane::testing::LoopbackServer;

// Holds the parsed ContentInfo in a shared_ptr so copies of Signed share it; the SignerInfo
// pointers Signer returns point into that object and are valid only while it lives.
struct Signed {
  std::shared_ptr<CMS_ContentInfo> cms;
  CMS_SignerInfo* Signer(int i) const {
    return sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), i);
  }
  int SignerCount() const { return sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())); }
};

// A parse failure is recorded as a non-fatal test failure, and the returned Signed then holds
// null.
Signed ParseCms(BytesView der) {
  const unsigned char* p = der.data();
  base::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  EXPECT_NE(cms, nullptr);
  return Signed{std::shared_ptr<CMS_ContentInfo>(std::move(cms))};
}

// The DER of the single value of an unsigned attribute, or empty.
Bytes UnsignedAttributeValue(CMS_SignerInfo* si, const char* oid) {
  // With no_name set to 1, OBJ_txt2obj accepts only dotted numeric text, the form every caller
  // passes.
  base::Asn1ObjectPtr obj(OBJ_txt2obj(oid, 1));
  // The search starts at the first attribute (lastpos -1), so only the first attribute of that
  // type is read.
  int idx = CMS_unsigned_get_attr_by_OBJ(si, obj.get(), -1);
  if (idx < 0) return {};
  X509_ATTRIBUTE* attr = CMS_unsigned_get_attr(si, idx);
  // Only the attribute's first value is encoded; an encoding failure also gives empty bytes, which
  // callers treat as absent.
  const ASN1_TYPE* t = X509_ATTRIBUTE_get0_type(attr, 0);
  return base::I2d(i2d_ASN1_TYPE, t, "encode attribute value").value_or(Bytes{});
}

// The raw signatureValue octets of a SignerInfo, which a signature timestamp's imprint covers.
Bytes SignatureValue(CMS_SignerInfo* si) {
  ASN1_OCTET_STRING* sig = CMS_SignerInfo_get0_signature(si);
  return Bytes(sig->data, sig->data + sig->length);
}

class CadesTest : public ::testing::Test {
 protected:
  // Without a SoftHSM2 installation every test of the suite is skipped rather than failed.
  static void SetUpTestSuite() {
    if (!SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 is not installed";
  }

  void SetUp() override {
    // Each test gets its own root CA, and the issuer server serves its DER at /ca.cer, the address
    // MakeToken writes into signer certificates.
    ca_ = pki::MakeRootCA("Orvane Test Root CA");
    issuers_.Put("/ca.cer", ca_.cert.Der(), "application/pkix-cert");
    // A ten-second ceiling on each timestamp request to the local server.
    options_.timestamp.timeout = std::chrono::milliseconds(10'000);
    // Rebinds the engine's sink to the capture, so each call's lines can later be read with
    // Text(), Lines() or DebugText().
    options_.progress = progress_;
  }

  // A token holding a signer of the given kind; withAia names the CA-issuer address. Tokens
  // are made before any session opens: SoftHSM reads its tokens when the module starts. The
  // signer's common name is "Ayşe Yılmaz <label>" unless one is given.
  void MakeToken(const std::string& label, pki::KeyKind kind, bool withAia = true,
                 const std::string& ocspPath = "", const std::string& commonName = "") {
    // By default the common name ends with the label, so each token's signer can be told apart in
    // the progress lines.
    pki::CertProfile profile = pki::SignerProfile(
        commonName.empty() ? "Ayşe Yılmaz " + label : commonName, pki::NationalId(42));
    if (withAia) profile.caIssuersUrl = issuers_.URL("/ca.cer");
    if (!ocspPath.empty()) profile.ocspUrl = issuers_.URL(ocspPath);
    pki::Identity id = pki::Issue(ca_, profile, kind);
    // signers_ feeds the OCSP index that ServeOcsp rebuilds, so every identity issued here is
    // answered as good, whenever it was issued.
    signers_.push_back(id);
    auto made = hsm_.CreateTokenWith(label, kPin, id);
    // The ASSERT leaves only MakeToken; the test goes on and fails again when it tries to open the
    // token.
    ASSERT_TRUE(made) << made.error().Message();
  }

  // Finds the slot holding the labelled token and logs in with kPin. On any failure it records the
  // error and returns a default TokenSession, which is why a test can check Active() on it.
  pkcs11::TokenSession Open(const std::string& label) {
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

  // Makes the token and opens it at once, for tests that need only one signer.
  pkcs11::TokenSession OpenToken(const std::string& label, pki::KeyKind kind, bool withAia = true) {
    MakeToken(label, kind, withAia);
    return Open(label);
  }

  // openssl cms -verify with the whole chain; content is the detached content, if any.
  void ExpectOpensslVerifies(BytesView signature, const std::string& content, bool detached) {
    // The CA and the timestamp server's chain are passed together, so the timestamp tokens
    // embedded in a signature verify as well as the signer.
    auto verdict = OpensslCmsVerify(
        {.signature = signature,
         .detachedContent = detached ? std::optional<BytesView>(AsBytes(content)) : std::nullopt,
         .caPem = ca_.cert.Pem() + tsa_.ChainPem()});
    ASSERT_TRUE(verdict.ok) << verdict.output;
    // openssl returns the content it verified: the caller's copy for a detached signature, the
    // enveloped copy otherwise.
    EXPECT_EQ(verdict.content, content);
  }

  TempDir dir_;
  SoftHsm hsm_;
  TsaServer tsa_;
  IssuerServer issuers_;
  // A real OCSP responder: `openssl ocsp` run offline over each request, signing with the CA
  // key and answering "good" for every signer made so far.
  void ServeOcsp(const std::string& path) {
    // The handler reads signers_ when each request arrives, so signers issued after ServeOcsp is
    // called are still answered.
    issuers_.SetHandler(path, [this](const httpserver::Request& r) {
      // Every request rewrites the same three files in dir_ and then runs openssl over them; the
      // lock stops two requests from interleaving those steps.
      std::lock_guard lock(ocspMu_);
      std::string index;
      for (const auto& id : signers_) index += orvane::testing::IndexLine(id, false);
      WriteTestFile(dir_ / "index.txt", index);
      WriteTestFile(dir_ / "ca.pem", ca_.cert.Pem());
      WriteTestFile(dir_ / "ca.key", ca_.key.PrivateKeyPem());
      return orvane::testing::OpensslOcspReply(dir_.path(), r.body);
    });
  }

  pki::Identity ca_ = pki::MakeRootCA("unused");
  std::vector<pki::Identity> signers_;
  std::mutex ocspMu_;
  // Every line of the engine during the test (options_ sends them here).
  base::ProgressCapture progress_;
  Options options_;
  // Non-ASCII UTF-8 text, so the content bytes signed and compared include multi-byte characters.
  const std::string content_ = "Sözleşme metni: imzalanacak içerik.\n";
};

TEST_F(CadesTest, EnvelopingAndDetachedSignaturesVerifyForEveryKeyKind) {
  for (auto [label, kind] :
       {std::pair{"rsa", pki::KeyKind::kRsa2048}, std::pair{"p256", pki::KeyKind::kP256},
        std::pair{"p384", pki::KeyKind::kP384}}) {
    // Names the key kind in any failure raised inside this iteration.
    SCOPED_TRACE(label);
    // Each key kind gets its own token and session.
    pkcs11::TokenSession token = OpenToken(label, kind);
    auto bes =
        CreateCAdESSignature(token, AsBytes(content_), "doc.txt", "", "bes", "", "", options_);
    ASSERT_TRUE(bes) << bes.error().Message();
    ExpectOpensslVerifies(*bes, content_, false);
    auto detached = CreateCAdESSignature(token, AsBytes(content_), "doc.txt", "", "bes-detached",
                                         "", "", options_);
    ASSERT_TRUE(detached) << detached.error().Message();
    ExpectOpensslVerifies(*detached, content_, true);
    auto parsed = asn1::ParseSignedData(*detached);
    ASSERT_TRUE(parsed);
    // At bes-detached the SignedData holds no eContent.
    EXPECT_FALSE(parsed->EContent.has_value());

    Signed s = ParseCms(*bes);
    X509_ALGOR* digestAlg = nullptr;
    CMS_SignerInfo_get0_algs(s.Signer(0), nullptr, nullptr, &digestAlg, nullptr);
    // The digest follows the key: SHA-384 for P-384, SHA-256 for RSA-2048 and P-256.
    EXPECT_EQ(OBJ_obj2nid(digestAlg->algorithm),
              kind == pki::KeyKind::kP384 ? NID_sha384 : NID_sha256);
    // bes without a timestamp source: four signed attributes and no unsigned attribute set at all,
    // which OpenSSL reports as -1.
    EXPECT_EQ(CMS_signed_get_attr_count(s.Signer(0)), 4);
    EXPECT_EQ(CMS_unsigned_get_attr_count(s.Signer(0)), -1);
  }
}

TEST_F(CadesTest, TimestampedSignatureCarriesATokenOverTheSignatureValue) {
  pkcs11::TokenSession token = OpenToken("tsa", pki::KeyKind::kP256);
  auto sig =
      CreateCAdESSignature(token, AsBytes(content_), "doc.txt", tsa_.URL(), "t", "", "", options_);
  ASSERT_TRUE(sig) << sig.error().Message();
  ExpectOpensslVerifies(*sig, content_, false);
  Signed s = ParseCms(*sig);
  // At t the signature timestamp is the only unsigned attribute.
  EXPECT_EQ(CMS_unsigned_get_attr_count(s.Signer(0)), 1);
  Bytes tokenDer = UnsignedAttributeValue(s.Signer(0), "1.2.840.113549.1.9.16.2.14");
  ASSERT_FALSE(tokenDer.empty());
  // The token's imprint is over the signature value (the DER ECDSA signature), not the content.
  auto verdict = testing::OpensslTsVerify(tokenDer, SignatureValue(s.Signer(0)), tsa_.ChainPem());
  EXPECT_TRUE(verdict.ok) << verdict.output;
}

TEST_F(CadesTest, LevelsDecideWhatATimestampFailureMeans) {
  pkcs11::TokenSession token = OpenToken("levels", pki::KeyKind::kRsa2048);
  // From here on every timestamp request gets an HTTP error, so each case shows how a level treats
  // a failed timestamp.
  tsa_.SetMode(TsaMode::kHttpError);
  struct Case {
    std::string level;
    bool useTsa;
    std::string error;  // empty: success
    int unsignedCount;  // -1: none
    int signedCount;
  };
  // Each row gives the level, whether the failing server is named, the expected error prefix, and
  // the attribute counts on success. For example, bes with the server only warns and signs with
  // four signed and no unsigned attributes, while t with the server stops with "HTTP 500" in the
  // message. p4 without a source adds the policy as a fifth signed attribute, and esa without a
  // source is refused for its archive timestamp. Upper-case keywords fall back to bes, so even the
  // failing server does not stop them.
  const Case cases[] = {
      {"bes", true, "", -1, 4},
      {"t", true, "timestamp required for t signature: HTTP 500", 0, 0},
      {"xlong", true, "timestamp required for xlong signature: ", 0, 0},
      {"esa", true, "timestamp required for esa signature: ", 0, 0},
      {"t", false, "", -1, 4},
      {"xlong", false, "", -1, 4},
      {"p4", false, "", -1, 5},
      {"esa", false, "archive timestamp required for esa signature: ", 0, 0},
      {"XLONG", true, "", -1, 4},  // not a keyword: behaves as bes
      {"P4", false, "", -1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level + (c.useTsa ? " with TSA" : " without TSA"));
    auto sig = CreateCAdESSignature(token, AsBytes(content_), "doc.txt", c.useTsa ? tsa_.URL() : "",
                                    c.level, "", "", options_);
    if (!c.error.empty()) {
      ASSERT_FALSE(sig);
      // Only the prefix is fixed; the rest of the message comes from the failing service.
      EXPECT_TRUE(sig.error().Message().starts_with(c.error)) << sig.error().Message();
      continue;
    }
    ASSERT_TRUE(sig) << sig.error().Message();
    Signed s = ParseCms(*sig);
    EXPECT_EQ(CMS_signed_get_attr_count(s.Signer(0)), c.signedCount);
    EXPECT_EQ(CMS_unsigned_get_attr_count(s.Signer(0)), c.unsignedCount);
  }
}

// The five X-Long attributes in their order, then (at esa) the archive timestamp.
std::vector<std::string> UnsignedTypes(BytesView signature, int signer) {
  // Lists a signer's unsigned attribute types in the order OpenSSL holds them after parsing the
  // DER.
  Signed s = ParseCms(signature);
  std::vector<std::string> types;
  CMS_SignerInfo* si = s.Signer(signer);
  for (int i = 0; i < CMS_unsigned_get_attr_count(si); ++i) {
    char buf[80];
    // With no_name set to 1 the type is written as dotted numbers, the form the tests compare
    // against; the 80-byte buffer truncates anything longer.
    OBJ_obj2txt(buf, sizeof buf, X509_ATTRIBUTE_get0_object(CMS_unsigned_get_attr(si, i)), 1);
    types.push_back(buf);
  }
  return types;
}

TEST_F(CadesTest, LongTermLevelsCarryValidationData) {
  // The handler is in place before the tokens exist; it reads signers_ on every request.
  ServeOcsp("/ocsp");
  // Both tokens are created before either session opens, and both certificates name the same OCSP
  // path.
  MakeToken("xl", pki::KeyKind::kP256, true, "/ocsp");
  MakeToken("par", pki::KeyKind::kRsa2048, true, "/ocsp");
  pkcs11::TokenSession token = Open("xl");
  pkcs11::TokenSession second = Open("par");
  const std::vector<std::string> xlong = {
      "1.2.840.113549.1.9.16.2.14", "1.2.840.113549.1.9.16.2.21", "1.2.840.113549.1.9.16.2.22",
      "1.2.840.113549.1.9.16.2.23", "1.2.840.113549.1.9.16.2.24"};
  for (const char* level : {"xlong", "p4", "esa"}) {
    SCOPED_TRACE(level);
    // Cleared for each level, so the lines searched belong to this call only.
    progress_.Clear();
    auto sig = CreateCAdESSignature(token, AsBytes(content_), "doc.txt", tsa_.URL(), level, "", "",
                                    options_);
    std::string out = progress_.Text();
    // On failure, the OCSP helper's error file and the captured lines are printed to show which
    // service failed.
    ASSERT_TRUE(sig) << sig.error().Message() << ReadTestFile(dir_ / "ocsp_error.txt") << out;
    ExpectOpensslVerifies(*sig, content_, false);
    std::vector<std::string> types = UnsignedTypes(*sig, 0);
    if (std::string(level) == "esa") {
      // DER SET order, the archive timestamp among them.
      ASSERT_EQ(types.size(), 6u);
      EXPECT_NE(std::find(types.begin(), types.end(), "1.2.840.113549.1.9.16.2.48"), types.end());
      // The archive token's imprint is the hash the pipeline printed.
      const std::string marker = "  [ESA] Archive hash (DSS v2): ";
      size_t at = out.find(marker);
      ASSERT_NE(at, std::string::npos);
      // The 64 characters after the marker are taken as the digest the archive token has to carry.
      std::string digest = out.substr(at + marker.size(), 64);
      Bytes archive =
          UnsignedAttributeValue(ParseCms(*sig).Signer(0), "1.2.840.113549.1.9.16.2.48");
      ASSERT_FALSE(archive.empty());
      auto verified = orvane::testing::OpensslTsVerifyDigest(archive, digest, tsa_.ChainPem());
      EXPECT_TRUE(verified.ok) << verified.output;
    } else {
      // Below esa, exactly the five X-Long attributes and nothing else.
      EXPECT_EQ(types, xlong);
    }
    EXPECT_NE(out.find("Getting OCSP for Signer certificate...\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  ✓ OCSP received ("), std::string::npos) << out;
    EXPECT_NE(out.find("✓✓✓ CAdES-X Long format completed! ✓✓✓"), std::string::npos);
    // Both p4 and esa print the line about the enhanced timestamp token.
    if (std::string(level) != "xlong") {
      EXPECT_NE(out.find("P4 mode: Enhancing timestamp token with issuer cert and CRLs"),
                std::string::npos);
    }
    // The new pipeline's own lines of the validation data.
    for (const char* line : {"\n=== Step 8: Building CAdES-X Long (Validation Data) ===\n",
                             "\n=== Step 9: Adding X-Long Validation Attributes ===\n",
                             "Building certificate-refs (hash references to CA certs + OCSP "
                             "Responder + timestamp certs)...\n",
                             " CrlOcspRef entries)\n", "    DEBUG: RevocationValues: ",
                             "✓ Timestamp attribute added to signature\n",
                             "✓ revocation-values added to signature\n"}) {
      EXPECT_NE(out.find(line), std::string::npos) << line;
    }
    // The create pipeline prints each attribute it adds, never the parallel pipeline's one-line
    // summary.
    EXPECT_EQ(out.find("✓ X-Long validation data added"), std::string::npos);

    // A parallel signer at the same level: the p4 form (no archive timestamp), in sequence order.
    progress_.Clear();
    // The RSA-2048 second token signs at the same level over the signature just made.
    auto merged =
        AddParallelSignature(second, AsBytes(content_), tsa_.URL(), *sig, level, "", "", options_);
    ASSERT_TRUE(merged) << merged.error().Message();
    ExpectOpensslVerifies(*merged, content_, false);
    // The new signer, index 1, gets the five X-Long attributes even at esa.
    EXPECT_EQ(UnsignedTypes(*merged, 1), xlong);
    // Its shorter lines: no step headings, the short announcements, one line for all five.
    const std::string parallel = progress_.Text();
    for (const char* line :
         {"=== Creating New SignerInfo for Parallel Signature ===\n",
          "RSA key detected, using CKM_RSA_PKCS mechanism...\n",
          "\n=== Getting Certificate Chain ===\n", "\n=== Getting Timestamp Token ===\n",
          "\n=== Building CAdES-X Long Validation Data ===\n",
          "\n=== Adding X-Long Validation Attributes ===\n", "\nBuilding certificate-refs...\n",
          "\nBuilding revocation-refs...\n", " bytes)\nEmbedding certificate-values...\n",
          "\nEmbedding revocation-values...\n", "✓ X-Long validation data added\n",
          "\nUnsignedAttrs: 5 attributes\n",
          "\n✓ New SignerInfo created with full X-Long/P4 attributes\n",
          "✓ Parallel signature added successfully\n"}) {
      EXPECT_NE(parallel.find(line), std::string::npos) << line;
    }
    // Its SET line has no blank line before it.
    EXPECT_EQ(parallel.find("\n\nSignedAttrs as SET (for hash): "), std::string::npos);
    EXPECT_NE(parallel.find("\nSignedAttrs as SET (for hash): "), std::string::npos);
    // None of the create pipeline's step headings, per-attribute lines or DigestInfo dump may
    // appear in the parallel output.
    for (const char* line :
         {"=== Step", "added to signature", "DEBUG: RevocationValues[",
          "DEBUG: RevocationValues: ", "CrlOcspRef entries", "DigestInfo:", "SignedAttrs as [0]"}) {
      EXPECT_EQ(parallel.find(line), std::string::npos) << line;
    }
  }
}

TEST_F(CadesTest, LongTermLevelsNeedTheSignersRevocationData) {
  // This certificate names no OCSP responder, so revocation data is available for no certificate.
  MakeToken("norev", pki::KeyKind::kRsa2048);                           // no OCSP responder, no CRL
  // The OCSP address points at a path the issuer server has no handler for.
  MakeToken("badocsp", pki::KeyKind::kRsa2048, true, "/missing-ocsp");  // answers 404
  {
    pkcs11::TokenSession token = Open("norev");
    auto sig = CreateCAdESSignature(token, AsBytes(content_), "doc.txt", tsa_.URL(), "xlong", "",
                                    "", options_);
    ASSERT_FALSE(sig);
    // The whole message is fixed, with no service text appended.
    EXPECT_EQ(sig.error().Message(),
              "revocation data required for xlong signature but not available for any certificate");
  }
  {
    pkcs11::TokenSession token = Open("badocsp");
    auto sig = CreateCAdESSignature(token, AsBytes(content_), "doc.txt", tsa_.URL(), "p4", "", "",
                                    options_);
    ASSERT_FALSE(sig);
    // A failed signer OCSP refuses p4, and the failure is appended after the fixed prefix.
    EXPECT_TRUE(sig.error().Message().starts_with("signer OCSP required for p4 signature: "))
        << sig.error().Message();
  }
}

TEST_F(CadesTest, LongTermLevelsNeedTheIssuerChain) {
  // Without a CA-issuer address the issuer chain cannot be fetched.
  pkcs11::TokenSession token = OpenToken("noaia", pki::KeyKind::kRsa2048, /*withAia=*/false);
  auto sig = CreateCAdESSignature(token, AsBytes(content_), "doc.txt", tsa_.URL(), "xlong", "", "",
                                  options_);
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().Message(),
            "CA certificates required for xlong signature but could not be retrieved (AIA "
            "download failed, no fallback in drivers/ folder)");
  // Without a timestamp source the same signer still signs, with signed attributes only.
  auto plain =
      CreateCAdESSignature(token, AsBytes(content_), "doc.txt", "", "xlong", "", "", options_);
  ASSERT_TRUE(plain) << plain.error().Message();
}

TEST_F(CadesTest, P4AssertsTheNationalSignaturePolicy) {
  pkcs11::TokenSession token = OpenToken("policy", pki::KeyKind::kP256);
  // Even with no timestamp source, p4 adds the policy as a fifth signed attribute.
  auto sig = CreateCAdESSignature(token, AsBytes(content_), "doc.txt", "", "p4", "", "", options_);
  ASSERT_TRUE(sig) << sig.error().Message();
  ExpectOpensslVerifies(*sig, content_, false);
  Signed s = ParseCms(*sig);
  ASSERT_EQ(CMS_signed_get_attr_count(s.Signer(0)), 5);
  base::Asn1ObjectPtr policy(OBJ_txt2obj("1.2.840.113549.1.9.16.2.15", 1));
  int idx = CMS_signed_get_attr_by_OBJ(s.Signer(0), policy.get(), -1);
  ASSERT_GE(idx, 0);
  X509_ATTRIBUTE* attr = CMS_signed_get_attr(s.Signer(0), idx);
  auto der = base::I2d(i2d_ASN1_TYPE, X509_ATTRIBUTE_get0_type(attr, 0), "encode policy");
  ASSERT_TRUE(der) << der.error().Message();
  // SignaturePolicyId starts with the policy OID 2.16.792.1.61.0.1.5070.3.3.1.
  Bytes oid =
      asn1::ObjectId(*asn1::ObjectIdentifier::FromText("2.16.792.1.61.0.1.5070.3.3.1")).Encode();
  // Text views let std::string::find look for the OID's DER bytes anywhere in the encoded
  // attribute value.
  EXPECT_NE(std::string(AsText(*der)).find(std::string(AsText(oid))), std::string::npos);
}

TEST_F(CadesTest, ParallelSignatureAddsASignerAndKeepsTheFirst) {
  // The two signers use different key kinds, so their digest algorithms differ.
  MakeToken("first", pki::KeyKind::kRsa2048);
  MakeToken("second", pki::KeyKind::kP384);
  pkcs11::TokenSession first = Open("first");
  pkcs11::TokenSession second = Open("second");
  // Both sessions must be open before any signing starts.
  ASSERT_TRUE(first.Active() && second.Active());
  for (const char* form : {"bes", "bes-detached"}) {
    SCOPED_TRACE(form);
    const bool detached = std::string(form) == "bes-detached";
    auto existing =
        CreateCAdESSignature(first, AsBytes(content_), "doc.txt", "", form, "", "", options_);
    ASSERT_TRUE(existing) << existing.error().Message();
    // Adding at bes-detached never changes the form of the existing signature.
    auto merged = AddParallelSignature(second, AsBytes(content_), tsa_.URL(), *existing,
                                       "bes-detached", "", "", options_);
    ASSERT_TRUE(merged) << merged.error().Message();
    // Verification follows the existing signature's form, not the level that was asked for.
    ExpectOpensslVerifies(*merged, content_, detached);
    auto before = asn1::ParseSignedData(*existing);
    auto after = asn1::ParseSignedData(*merged);
    ASSERT_TRUE(before && after);
    ASSERT_EQ(after->SignerInfos.size(), 2u);
    // The first SignerInfo is carried over byte for byte.
    EXPECT_TRUE(std::ranges::equal(after->SignerInfos[0], before->SignerInfos[0]));
    // eContent is present exactly when the existing signature was enveloping.
    EXPECT_EQ(after->EContent.has_value(), !detached);
    EXPECT_EQ(after->Certificates.size(), 2u);
    // The P-384 signer brings SHA-384 into digestAlgorithms.
    EXPECT_EQ(after->DigestAlgorithmOIDs.size(), 2u);
    Signed s = ParseCms(*merged);
    // A timestamp source was given, so at this level the new signer carries only its signature
    // timestamp.
    EXPECT_EQ(CMS_unsigned_get_attr_count(s.Signer(1)), 1);  // the signature timestamp
  }
}

// In memory and over sources alike: content other than the enveloped one (of another size, or
// of the same size), and bytes that are no signature, are refused before the token signs.
TEST_F(CadesTest, ParallelSignatureRefusesBeforeTheTokenSigns) {
  pkcs11::TokenSession token = OpenToken("refuse", pki::KeyKind::kP256);
  auto existing =
      CreateCAdESSignature(token, AsBytes(content_), "doc.txt", "", "bes", "", "", options_);
  ASSERT_TRUE(existing);
  std::string sameSize = content_;
  // Flipping the low bit of the last character keeps the length, so the refusal cannot rest on
  // size alone.
  sameSize.back() ^= 1;
  const std::string garbage = "not a signature";
  struct Case {
    std::string content;
    BytesView existing;
    std::string error;  // the message, or its start
  } cases[] = {
      {"other content", *existing,
       "content differs from the content enveloped in the existing signature"},
      {sameSize, *existing, "content differs from the content enveloped in the existing signature"},
      {content_, AsBytes(garbage), "parse ContentInfo: "},
  };
  for (const Case& c : cases) {
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(c.error + (streamed ? " streamed" : " in memory"));
      progress_.Clear();
      // Both overloads see the same bytes: the in-memory call directly, the streamed one through
      // MemorySource.
      const base::MemorySource content(AsBytes(c.content));
      const base::MemorySource existingSource(c.existing);
      std::optional<Error> refused;
      if (streamed) {
        auto r = AddParallelSignature(token, content, "", existingSource, "bes", "", "", options_);
        if (!r) refused = r.error();
      } else {
        auto r = AddParallelSignature(token, AsBytes(c.content), "", c.existing, "bes", "", "",
                                      options_);
        if (!r) refused = r.error();
      }
      ASSERT_TRUE(refused);
      EXPECT_TRUE(refused->Message().starts_with(c.error)) << refused->Message();
      // The token prints its raw signature line only when it signs, so its absence shows the
      // refusal came first.
      EXPECT_EQ(progress_.Text().find("Raw signature length"), std::string::npos)
          << "the token signed";
    }
  }
}

// Over a file read in blocks where it lies, the engine gives the bytes it returns in memory:
// at bes-detached (no content in the signature), at esa (the content read once more for the
// archive timestamp), and parallel signatures over a detached and an enveloping one.
TEST_F(CadesTest, StreamedSignaturesAreTheBytesReturnedInMemory) {
  // A responder that answers with one response made beforehand, and a stored token: both
  // signatures compared carry the same ones.
  MakeToken("streamed", pki::KeyKind::kRsa2048, true, "/fixed-ocsp");
  // One OCSP response is built beforehand and served as static bytes, so every call embeds the
  // same response.
  const Bytes ocsp = orvane::testing::FixedOcspResponse(dir_ / "ocsp", ca_, signers_.back());
  ASSERT_FALSE(ocsp.empty()) << ReadTestFile(dir_ / "ocsp" / "ocsp.log");
  issuers_.Put("/fixed-ocsp", ocsp, "application/ocsp-response");
  {
    timestamp::Options ts;
    ts.progress = progress_;
    // A token fetched once over the content is stored in a file; that file's path then serves as
    // the timestamp source, so each call carries the same token.
    auto token = timestamp::GetTimestampToken(tsa_.URL(), AsBytes(content_), "", "", ts);
    ASSERT_TRUE(token) << token.error().Message();
    WriteTestFile(dir_ / "stamp.tst", std::string(AsText(*token)));
  }
  const std::string stamp = (dir_ / "stamp.tst").string();
  // A manual clock fixed at the current second gives every call the same signing time.
  base::ManualClock clock(
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
  options_.clock = &clock;
  pkcs11::TokenSession token = Open("streamed");

  std::string content = content_;
  while (content.size() < 2 * base::ByteSource::kBlockSize + 99) content += content_;
  WriteTestFile(dir_ / "doc.bin", content);
  auto opened = base::FileSource::Open(dir_ / "doc.bin");
  ASSERT_TRUE(opened && *opened);
  const base::FileSource& file = **opened;

  // Joins the parts into one buffer. A failure is recorded and gives empty bytes, which then fail
  // the comparison.
  auto joined = [](Result<asn1::SignatureParts> parts) -> Bytes {
    EXPECT_TRUE(parts) << parts.error().Message();
    if (!parts) return {};
    auto bytes = parts->Join();
    EXPECT_TRUE(bytes) << bytes.error().Message();
    return bytes ? *bytes : Bytes{};
  };
  for (const char* level : {"bes-detached", "esa"}) {
    SCOPED_TRACE(level);
    // Only esa takes the stored token; bes-detached runs without a timestamp source.
    const std::string source = std::string(level) == "esa" ? stamp : "";
    auto inMemory =
        CreateCAdESSignature(token, AsBytes(content), "doc.bin", source, level, "", "", options_);
    ASSERT_TRUE(inMemory) << inMemory.error().Message();
    const Bytes streamed =
        joined(CreateCAdESSignature(token, file, "doc.bin", source, level, "", "", options_));
    // The comparison is byte for byte, so the streamed path must give exactly the in-memory DER.
    EXPECT_TRUE(streamed == *inMemory);

    // The same signature as an existing one, read from its own file.
    WriteTestFile(dir_ / "existing.p7s", std::string(AsText(*inMemory)));
    auto existing = base::FileSource::Open(dir_ / "existing.p7s");
    ASSERT_TRUE(existing && *existing);
    // An xlong parallel signer over the in-memory existing signature and one over the file-backed
    // copy must also match byte for byte.
    auto merged =
        AddParallelSignature(token, AsBytes(content), stamp, *inMemory, "xlong", "", "", options_);
    ASSERT_TRUE(merged) << merged.error().Message();
    const Bytes mergedStreamed =
        joined(AddParallelSignature(token, file, stamp, **existing, "xlong", "", "", options_));
    EXPECT_TRUE(mergedStreamed == *merged);
    // The merge keeps the detached form, so openssl needs the content only at bes-detached.
    ExpectOpensslVerifies(mergedStreamed, content, std::string(level) == "bes-detached");
  }
}

TEST_F(CadesTest, ProgressLinesNameTheSteps) {
  pkcs11::TokenSession token = OpenToken("lines", pki::KeyKind::kRsa2048);
  progress_.Clear();
  // Every line goes through the call's sink, those of the services it calls included: nothing
  // reaches standard output on its own.
  ::testing::internal::CaptureStdout();
  auto sig =
      CreateCAdESSignature(token, AsBytes(content_), "doc.txt", tsa_.URL(), "t", "", "", options_);
  // Nothing may reach standard output directly during the call.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  std::string out = progress_.Text();
  ASSERT_TRUE(sig) << sig.error().Message();
  for (const char* line :
       {"\n=== Step 1: Hash content ===\n",
        "Content hash (SHA-256): ", "\n=== Step 3: Build SignedAttributes ===\n",
        "RSA key detected, creating DigestInfo structure (required for CKM_RSA_PKCS)...\n",
        "DigestInfo: 3031300d060960864801650304020105000420", "(51 bytes)\n",
        "✓ Raw signature length: 256 bytes\n", "1. Signer: Ayşe Yılmaz lines\n",
        "2. Issuer: Orvane Test Root CA (Serial: ", "✓ Timestamp token received (",
        "✓ Timestamp token prepared\n",
        "\n✓ CAdES-T signature (timestamp only, no validation data)\n",
        "\nUnsignedAttrs: 1 attributes, ", "  [0] 1.2.840.113549.1.9.16.2.14\n",
        "\n=== Step 11: Build SignedData ===\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  // The services' and the encoder's lines are there too, in the same sink.
  for (const char* line :
       {"\n=== GetIssuerCertificates: Ayşe Yılmaz lines ===\n", "Sending RFC 3161 TimeStampReq to ",
        "✓ Timestamp received\n", "  Attr[0] OID: 1.2.840.113549.1.9.3, encoded: 26 bytes\n",
        "SignerInfo marshalled: "}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  // The debug log copies the engine's and the chain search's lines, not those of the
  // timestamp client and the encoders.
  const std::string debug = progress_.DebugText();
  for (const char* line :
       {"=== Step 1: Hash content ===\n", "1. Signer: Ayşe Yılmaz lines\n",
        "=== GetIssuerCertificates: Ayşe Yılmaz lines ===\n", "✓ Timestamp token received (",
        "SignerInfo marshalled: ", "\n=== Step 11: Build SignedData ===\n"}) {
    EXPECT_NE(debug.find(line), std::string::npos) << line;
  }
  // The timestamp client's and the encoders' lines stay out of the debug log.
  for (const char* line :
       {"Sending RFC 3161 TimeStampReq", "✓ Timestamp received", "Attr[0] OID", "First 32 bytes"}) {
    EXPECT_EQ(debug.find(line), std::string::npos) << line;
  }
}

// A signer's name comes from the certificate: its line breaks and escape sequences are printed
// as escapes, so it cannot forge a line of the signature's progress.
TEST_F(CadesTest, CertificateNamesNeverStartALine) {
  const std::string forged = "✓✓✓ CAdES-X Long format completed! ✓✓✓";
  // The common name holds a newline, the forged completion line, a carriage return and a terminal
  // sequence that erases a line.
  MakeToken("evil", pki::KeyKind::kP256, true, "", "Evil\n" + forged + "\r\x1b[2K");
  pkcs11::TokenSession token = Open("evil");
  progress_.Clear();
  auto sig =
      CreateCAdESSignature(token, AsBytes(content_), "doc.txt", tsa_.URL(), "t", "", "", options_);
  ASSERT_TRUE(sig) << sig.error().Message();
  // The same name as it should be printed, with each control character replaced by its backslash
  // escape.
  const std::string shown = "Evil\\n" + forged + "\\r\\x1b[2K";
  const std::vector<std::string> lines = progress_.Lines();
  // The escaped name appears whole on the signer line and in the chain search's heading.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "1. Signer: " + shown), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "=== GetIssuerCertificates: " + shown + " ==="),
            lines.end());
  // No captured line may start with the forged text or keep a raw carriage return or escape
  // character.
  for (const std::string& line : lines) {
    EXPECT_FALSE(line.starts_with(forged)) << line;
    EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << line;
  }
  // The debug log is held to the same rule.
  EXPECT_EQ(progress_.DebugText().find_first_of("\r\x1b"), std::string::npos);
}

}  // namespace
}  // namespace orvane::cades
