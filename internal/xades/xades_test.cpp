// The XAdES signer against real components: SoftHSM2 tokens with RSA-2048, P-256 and P-384 keys,
// the loopback RFC 3161 authority, and independent readers of the result: xmlsec1 verifies
// every signature (with the signer's certificate, and with the issuing CA as the trust anchor
// for the certificate in ds:KeyInfo), libxml2's Canonical XML 1.0 (python3-lxml, see
// testdata/xades_check.py) recomputes every reference digest from the final document, and
// `openssl ts -verify` checks the signature timestamp against the canonical ds:SignatureValue.
#include "internal/xades/xades.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/progress.h"
#include "internal/pkcs11/session.h"
#include "internal/x509/x509.h"
#include "testing/fake_pkcs11.h"
#include "testing/log_capture.h"
#include "testing/pkcs11_slots.h"
#include "testing/pki.h"
#include "testing/signature_check.h"
#include "testing/softhsm.h"
#include "testing/temp_dir.h"
#include "testing/tsa_server.h"

// Allocations of at least watchFrom bytes made by the thread that set it, counted by the
// replaceable global allocation functions: how a test sees that a large buffer is made once and
// never grown. The aligned forms are not replaced and keep their own pair.
namespace {
thread_local size_t watchFrom = 0;  // 0: not watching
thread_local int largeAllocations = 0;
}  // namespace

// Out of line, so that -Wmismatched-new-delete does not see free() meet an inlined new.
__attribute__((noinline)) void* operator new(std::size_t size) {
  if (watchFrom != 0 && size >= watchFrom) ++largeAllocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  std::fputs("xades_test: out of memory\n", stderr);
  std::abort();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace orvane::xades {
namespace {

namespace fs = std::filesystem;
namespace pki = orvane::testing::pki;
using nlohmann::json;
using orvane::testing::RunProgram;
using orvane::testing::SoftHsm;
using orvane::testing::TempDir;
using orvane::testing::WriteTestFile;

constexpr const char* kPin = "1234";

// 2026-03-01 09:05:00 UTC.
const base::TimePoint kSigningTime = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} +
                                     std::chrono::hours{9} + std::chrono::minutes{5};

std::string Text(BytesView b) { return std::string(AsText(b)); }

fs::path CheckScript() {
  const char* source = std::getenv("ORVANE_SOURCE_DIR");
  const fs::path dir = source != nullptr ? fs::path(source) / "internal" / "xades"
                                         : fs::path(__FILE__).parent_path();
  return dir / "testdata" / "xades_check.py";
}

// ---- the shared fixture: one token per key kind, one authority, one CA ----

struct Signer {
  std::string label;
  pki::Identity identity;
  pkcs11::TokenSession token;
};

struct Shared {
  TempDir dir;
  SoftHsm hsm;
  testing::TsaServer tsa;
  pki::Identity ca = pki::MakeRootCA("Orvane XAdES Test CA", pki::KeyKind::kP256);
  std::unique_ptr<Signer> rsa, p256, p384;
};
Shared* shared = nullptr;

std::unique_ptr<Signer> MakeToken(const std::string& label, pki::KeyKind kind,
                                  const std::string& commonName) {
  auto out = std::make_unique<Signer>(Signer{
      label,
      pki::Issue(shared->ca, pki::SignerProfile(commonName, pki::NationalId(label.size())), kind),
      {}});
  if (auto made = shared->hsm.CreateTokenWith(label, kPin, out->identity); !made) {
    ADD_FAILURE() << made.error().Message();
  }
  return out;
}

// Made by the first test that needs it (the tests of the helpers alone do not), ended with
// the test program.
void MakeShared() {
  if (shared != nullptr || !SoftHsm::Available()) return;
  shared = new Shared();
  // Every token is made before the first session starts the module: SoftHSM reads its token
  // folder when it is initialised.
  shared->rsa = MakeToken("rsa", pki::KeyKind::kRsa2048, "Ayşe Yılmaz RSA");
  shared->p256 = MakeToken("p256", pki::KeyKind::kP256, "Mehmet Demir P-256");
  shared->p384 = MakeToken("p384", pki::KeyKind::kP384, "Zeynep Kaya P-384");
  for (auto* signer : {&shared->rsa, &shared->p256, &shared->p384}) {
    auto session = testing::OpenTokenSession(SoftHsm::kModulePath, (*signer)->label, kPin);
    if (!session) {
      ADD_FAILURE() << session.error().Message();
      continue;
    }
    (*signer)->token = std::move(*session);
  }
}

class SharedEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    delete shared;
    shared = nullptr;
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SharedEnvironment);

// ---- the independent readers ----

struct Verdict {
  bool ok = false;
  std::string output;
};

// xmlsec1 --verify, the key taken from the signer's certificate, or, with anchor, from the
// certificate in ds:KeyInfo, whose chain must lead to anchor. The Id attributes of ds:Object
// and xades:SignedProperties are declared as IDs, since the document has no DTD.
Verdict Xmlsec(const fs::path& dir, BytesView document, const X509* signer, const X509* anchor) {
  WriteTestFile(dir / "verify.xml", Text(document));
  std::vector<std::string> argv = {
      "xmlsec1",      "--verify",
      "--id-attr:Id", std::string(kNamespaceDS) + ":Object",
      "--id-attr:Id", std::string(kNamespaceXAdES) + ":SignedProperties"};
  if (anchor != nullptr) {
    WriteTestFile(dir / "anchor.pem",
                  pki::Certificate(x509::Share(const_cast<X509*>(anchor))).Pem());
    argv.insert(argv.end(), {"--trusted-pem", (dir / "anchor.pem").string()});
  } else {
    WriteTestFile(dir / "signer.pem",
                  pki::Certificate(x509::Share(const_cast<X509*>(signer))).Pem());
    argv.insert(argv.end(), {"--pubkey-cert-pem", (dir / "signer.pem").string()});
  }
  argv.push_back((dir / "verify.xml").string());
  auto run = RunProgram(argv);
  if (!run) return {false, run.error().Message()};
  return {run->find("\nOK\nSignedInfo References (ok/all): 2/2\n") != std::string::npos ||
              run->rfind("OK\nSignedInfo References (ok/all): 2/2\n", 0) == 0,
          *run};
}

struct Reading {
  json facts;
  std::string canonicalSignatureValue;
  Bytes token;  // empty without EncapsulatedTimeStamp
};

// What libxml2 reads in the document (testdata/xades_check.py).
std::optional<Reading> Read(const fs::path& dir, BytesView document) {
  WriteTestFile(dir / "read.xml", Text(document));
  fs::remove(dir / "token.der");
  auto run = RunProgram({"/usr/bin/python3", CheckScript().string(), (dir / "read.xml").string(),
                         (dir / "sv.xml").string(), (dir / "token.der").string()});
  if (!run) {
    ADD_FAILURE() << run.error().Message();
    return std::nullopt;
  }
  Reading r;
  r.facts = json::parse(*run, nullptr, false);
  if (r.facts.is_discarded()) {
    ADD_FAILURE() << "not JSON: " << *run;
    return std::nullopt;
  }
  r.canonicalSignatureValue = testing::ReadTestFile(dir / "sv.xml");
  if (fs::exists(dir / "token.der")) r.token = ToBytes(testing::ReadTestFile(dir / "token.der"));
  return r;
}

// The hash algorithm of the token's message imprint as `openssl ts -reply -text` names it
// ("sha256"), or what went wrong.
std::string ImprintAlgorithm(const fs::path& dir, BytesView token) {
  WriteTestFile(dir / "imprint.tst", Text(token));
  auto run = RunProgram({"openssl", "ts", "-reply", "-in", (dir / "imprint.tst").string(),
                         "-token_in", "-token_out", "-text"});
  if (!run) return run.error().Message();
  constexpr std::string_view kField = "Hash Algorithm: ";
  const size_t at = run->find(kField);
  if (at == std::string::npos) return *run;
  const size_t from = at + kField.size();
  return run->substr(from, run->find('\n', from) - from);
}

// Both references' digests equal the SHA-256 of libxml2's canonical form of what they name,
// and the whole document is in canonical form already.
void ExpectDigestsRecomputed(const json& facts) {
  ASSERT_EQ(facts["references"].size(), 2u) << facts.dump(2);
  const json& data = facts["references"][0];
  const json& props = facts["references"][1];
  EXPECT_EQ(data["id"], "r-id-1");
  EXPECT_EQ(data["uri"], "#id-data-object");
  EXPECT_TRUE(data["type"].is_null());
  EXPECT_EQ(props["uri"], "#id-xades-signed-props");
  EXPECT_EQ(props["type"], std::string(kSignedPropertiesType));
  for (const json& ref : facts["references"]) {
    EXPECT_EQ(ref["digestMethod"], std::string(kDigestSHA256));
    EXPECT_FALSE(ref["transforms"].get<bool>());
    EXPECT_EQ(ref["digestValue"], ref["recomputed"]) << ref["uri"];
  }
  EXPECT_EQ(facts["canonicalizationMethod"], std::string(kC14N));
  EXPECT_TRUE(facts["declaration"].get<bool>());
  EXPECT_TRUE(facts["canonical"].get<bool>()) << "libxml2 would write the document otherwise";
}

class XAdESTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeShared();
    if (shared == nullptr) GTEST_SKIP() << "SoftHSM2 is not installed";
    options_.clock = &clock_;
    options_.progress = progress_;
    options_.timestamp.progress = base::DiscardProgress();
  }

  Result<Bytes> Sign(const Signer& signer, BytesView data, const std::string& source = "",
                     const X509* certificate = nullptr) {
    const pkcs11::TokenSession& t = signer.token;
    return CreateXAdESSignature(t.Context(), t.Session(), t.PrivateKey(),
                                certificate != nullptr ? certificate : t.Certificate(), data,
                                source, "", "", options_);
  }

  // xmlsec1 both ways, the digests recomputed, the data carried; the reading for more checks.
  // byKey: also with the signer's certificate given to xmlsec1 (the chain's verdict covers
  // the signature too, with the key of the certificate in ds:KeyInfo).
  std::optional<Reading> ExpectVerified(BytesView document, const X509* signer, const X509* issuer,
                                        BytesView data, bool byKey = true) {
    if (byKey) {
      Verdict verdict = Xmlsec(dir_.path(), document, signer, nullptr);
      EXPECT_TRUE(verdict.ok) << verdict.output;
    }
    Verdict byChain = Xmlsec(dir_.path(), document, nullptr, issuer);
    EXPECT_TRUE(byChain.ok) << byChain.output;
    auto reading = Read(dir_.path(), document);
    if (!reading) return std::nullopt;
    ExpectDigestsRecomputed(reading->facts);
    if (data.size() <= 2048) {
      EXPECT_EQ(reading->facts["dataHex"], base::HexEncode(data));
    }
    EXPECT_EQ(reading->facts["signingTime"], "2026-03-01T09:05:00Z");
    EXPECT_EQ(reading->facts["serialNumber"], x509::SerialDecimal(signer));
    return reading;
  }

  TempDir dir_;
  base::ManualClock clock_{kSigningTime};
  base::ProgressCapture progress_;
  Options options_;
};

// ---- each key kind, with and without a timestamp ----

struct KeyCase {
  const char* name;
  std::unique_ptr<Signer> Shared::*signer;
  std::string_view method;
  size_t valueBytes;                // r||s for EC, the modulus length for RSA
  const EVP_MD* (*ecDigest)(void);  // the ECDSA digest; nullptr for RSA (PKCS#1 v1.5, SHA-256)
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class KeyKinds : public XAdESTest, public ::testing::WithParamInterface<KeyCase> {
 protected:
  Signer& Current() { return *(shared->*(GetParam().signer)); }
  void CheckBes();
  void CheckTimestamped();
};

// Without a timestamp source: XAdES-BES, the qualifying properties holding the signed ones
// only.
void KeyKinds::CheckBes() {
  const Signer& signer = Current();
  const Bytes data = ToBytes("Merhaba dünya\n\x00\x01\xFF ve <XML> & \"tırnak\"\r\n");
  auto document = Sign(signer, data);
  ASSERT_TRUE(document) << document.error().Message();
  auto reading = ExpectVerified(*document, signer.identity.cert.get(), shared->ca.cert.get(), data);
  ASSERT_TRUE(reading);
  const json& facts = reading->facts;
  EXPECT_EQ(facts["signatureMethod"], std::string(GetParam().method));
  EXPECT_EQ(facts["signatureValueBytes"], GetParam().valueBytes);
  EXPECT_EQ(facts["qualifyingTarget"], "#id-signature");
  EXPECT_EQ(facts["qualifyingChildren"], json::array({"SignedProperties"}));
  EXPECT_FALSE(facts["timestamp"].get<bool>());
  EXPECT_EQ(Text(*document).find("UnsignedProperties"), std::string::npos);
  EXPECT_EQ(facts["certificate"], base::Base64Encode(signer.identity.cert.Der()));

  // OpenSSL's verdict on the value over libxml2's canonical ds:SignedInfo: it verifies with the
  // method's digest and, for an EC key, not with the other one, so the token was given the
  // digest of that length (48 bytes on P-384) and returned r||s.
  auto signedInfo = base::Base64Decode(facts["signedInfo"].get<std::string>());
  auto value = base::Base64Decode(facts["signatureValue"].get<std::string>());
  ASSERT_TRUE(signedInfo && value);
  X509* cert = signer.identity.cert.get();
  if (GetParam().ecDigest == nullptr) {
    EXPECT_TRUE(testing::VerifySha256(cert, *signedInfo, *value));
  } else {
    const EVP_MD* other = GetParam().ecDigest() == EVP_sha384() ? EVP_sha256() : EVP_sha384();
    EXPECT_TRUE(testing::VerifyEcdsaRaw(cert, GetParam().ecDigest(), *signedInfo, *value));
    EXPECT_FALSE(testing::VerifyEcdsaRaw(cert, other, *signedInfo, *value));
  }

  // The verdicts mean something: one character changed in the data, in the signed
  // properties or in the signature value fails xmlsec1.
  const std::string text = Text(*document);
  for (const std::string& mark :
       {std::string("MimeType=\"application/octet-stream\">"), std::string("<xades:SigningTime>"),
        std::string("Id=\"id-signature-value\">")}) {
    SCOPED_TRACE(mark);
    std::string tampered = text;
    const size_t at = tampered.find(mark);
    ASSERT_NE(at, std::string::npos);
    char& c = tampered[at + mark.size() + 1];
    c = c == '2' ? '3' : '2';
    Verdict verdict = Xmlsec(dir_.path(), AsBytes(tampered), signer.identity.cert.get(), nullptr);
    EXPECT_FALSE(verdict.ok) << verdict.output;
  }
}

// With one: XAdES-T, the token over the canonical ds:SignatureValue element.
void KeyKinds::CheckTimestamped() {
  const Signer& signer = Current();
  const Bytes data = ToBytes("zaman damgalı belge");
  const int before = shared->tsa.RequestCount();
  auto document = Sign(signer, data, shared->tsa.URL());
  ASSERT_TRUE(document) << document.error().Message();
  EXPECT_EQ(shared->tsa.RequestCount(), before + 1);
  auto reading = ExpectVerified(*document, signer.identity.cert.get(), shared->ca.cert.get(), data);
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->facts["qualifyingChildren"],
            json::array({"SignedProperties", "UnsignedProperties"}));
  ASSERT_FALSE(reading->token.empty());
  auto verdict = testing::OpensslTsVerify(reading->token, AsBytes(reading->canonicalSignatureValue),
                                          shared->tsa.ChainPem());
  EXPECT_TRUE(verdict.ok) << verdict.output;
  // The check above digests the data with whatever algorithm the token names; the imprint
  // must be the SHA-256 one.
  EXPECT_EQ(ImprintAlgorithm(dir_.path(), reading->token), "sha256");
  // The element timestamped is the one in the document, declarations and Id included.
  EXPECT_EQ(reading->canonicalSignatureValue.rfind(
                base::Sprintf("<ds:SignatureValue xmlns:ds=\"%s\" xmlns:xades=\"%s\" Id=\"%s\">",
                              kNamespaceDS, kNamespaceXAdES, kSignatureValueId),
                0),
            0u)
      << reading->canonicalSignatureValue;
  // Any other bytes fail the same check: the verdict means something.
  EXPECT_FALSE(testing::OpensslTsVerify(reading->token,
                                        AsBytes(reading->canonicalSignatureValue + " "),
                                        shared->tsa.ChainPem())
                   .ok);
}

TEST_P(KeyKinds, BesAndTimestampedSignaturesVerify) {
  {
    SCOPED_TRACE("bes");
    CheckBes();
  }
  SCOPED_TRACE("t");
  CheckTimestamped();
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyKinds,
    ::testing::Values(KeyCase{"rsa2048", &Shared::rsa, kSignatureRSASHA256, 256, nullptr},
                      KeyCase{"p256", &Shared::p256, kSignatureECDSASHA256, 64, &EVP_sha256},
                      KeyCase{"p384", &Shared::p384, kSignatureECDSASHA384, 96, &EVP_sha384}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- progress lines ----

TEST_F(XAdESTest, ProgressLinesOfBesAndT) {
  const Signer& signer = *shared->p384;
  const X509* cert = signer.identity.cert.get();
  const Bytes data = ToBytes("abc");
  const std::string object = buildDataObject(data);
  auto props = buildSignedProperties(cert, kSigningTime);
  ASSERT_TRUE(props) << props.error().Message();
  const std::string info = buildSignedInfo(hashB64(object), hashB64(*props), kSignatureECDSASHA384);
  const std::vector<std::string> head = {
      "=== XAdES-T Signature Creation ===",
      "EC key detected: P-384",
      "Signature algorithm: http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha384",
      "Step 1: Encoding data as base64...",
      base::Sprintf("Data object canonical: %d chars", object.size()),
      "Step 2: Building SignedProperties...",
      base::Sprintf("SignedProperties canonical: %d chars", props->size()),
      "Step 3: Computing digests...",
      "Data object digest: " + hashB64(object),
      "SignedProperties digest: " + hashB64(*props),
      "Step 4: Building SignedInfo...",
      base::Sprintf("SignedInfo canonical: %d chars", info.size()),
      "Step 5: Signing with PKCS#11...",
      "Raw signature: 96 bytes",
      "Step 6: Building SignatureValue...",
  };
  auto lines = [&](std::vector<std::string> middle, size_t size) {
    std::vector<std::string> all = head;
    all.insert(all.end(), middle.begin(), middle.end());
    all.push_back("Step 8: Assembling final XML...");
    all.push_back(base::Sprintf("XAdES-T signature created: %d bytes", size));
    all.push_back("=== XAdES-T Signature Complete ===");
    return all;
  };

  auto bes = Sign(signer, data);
  ASSERT_TRUE(bes) << bes.error().Message();
  EXPECT_EQ(progress_.Lines(), lines({"Step 7: No timestamp configured (BES only)"}, bes->size()));

  progress_.Clear();
  auto t = Sign(signer, data, shared->tsa.URL());
  ASSERT_TRUE(t) << t.error().Message();
  auto reading = Read(dir_.path(), *t);
  ASSERT_TRUE(reading);
  EXPECT_EQ(progress_.Lines(),
            lines({"Step 7: Getting timestamp token...",
                   base::Sprintf("Timestamp token: %d bytes", reading->token.size())},
                  t->size()));
}

TEST_F(XAdESTest, LinesGoToTheProcessLogByDefault) {
  testing::LogCapture log;
  Options options;
  options.clock = &clock_;
  auto document = CreateXAdESSignature(shared->rsa->token, ToBytes("x"), "", "", "", options);
  ASSERT_TRUE(document) << document.error().Message();
  for (const char* line :
       {"=== XAdES-T Signature Creation ===", "RSA key detected", "Raw signature: 256 bytes",
        "Step 7: No timestamp configured (BES only)", "=== XAdES-T Signature Complete ==="}) {
    EXPECT_EQ(log.Records(line).size(), 1u) << line << "\n" << log.Text();
  }
}

// ---- the data object ----

// The document written around the data object in place equals the one the helpers assemble
// from whole strings, for sizes around the pieces the base64 text is written in. RSA PKCS#1
// v1.5 signatures are deterministic, so the token signs the same bytes to the same value.
TEST_F(XAdESTest, DocumentWrittenInPlaceEqualsTheHelpersAssembly) {
  const Signer& signer = *shared->rsa;
  const X509* cert = signer.identity.cert.get();
  auto keyInfo = buildKeyInfo(cert);
  ASSERT_TRUE(keyInfo);
  auto props = buildSignedProperties(cert, kSigningTime);
  ASSERT_TRUE(props);
  const size_t piece = 3 * 16 * 1024;
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{2}, size_t{3}, piece - 1, piece, piece + 1, 3 * piece + 2}) {
    SCOPED_TRACE(size);
    Bytes data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 31 + size);
    auto document = Sign(signer, data);
    ASSERT_TRUE(document) << document.error().Message();

    const std::string object = buildDataObject(data);
    const std::string info = buildSignedInfo(hashB64(object), hashB64(*props), kSignatureRSASHA256);
    auto profile = asn1::GetSignerProfile(cert);
    ASSERT_TRUE(profile);
    auto raw =
        asn1::SignOnToken(signer.token, *profile,
                          asn1::SignatureInput(*profile, asn1::Sha256(AsBytes(info))), "Sign");
    ASSERT_TRUE(raw) << raw.error().Message();
    const std::string assembled = assembleXML(info, buildSignatureValue(*raw), *keyInfo, object,
                                              buildQualifyingProperties(*props, ""));
    EXPECT_EQ(Text(*document), assembled);
  }
}

// The room reserved with the data object holds everything around it, however long the issuer
// name once escaped and however large a stored token: the document's buffer is the one
// allocation of its size, never grown (which would copy the whole document), and the result
// verifies.
TEST_F(XAdESTest, LongIssuerNamesAndLargeStoredTokensFitTheRoomReserved) {
  const Signer& signer = *shared->rsa;
  // An issuer of 1000 organisation names of 64 "&" each (the longest allowed): some 320 KiB
  // once escaped, from a certificate of some 75 KiB.
  pki::CertProfile caProfile = pki::RootCAProfile("unused");
  caProfile.subject.attributes = {{"CN", "Uzun Adlı CA"}};
  for (int i = 0; i < 1000; ++i) {
    caProfile.subject.attributes.push_back({"O", std::string(64, '&')});
  }
  const pki::Identity longCa = pki::SelfSigned(caProfile, pki::Key::Generate(pki::KeyKind::kP256));
  const pki::Identity longName =
      pki::Issue(longCa, pki::SignerProfile("Signer", pki::NationalId(6)), signer.identity.key);
  // A stored token larger than any reply may be, taken whole from its file. (A reply limit
  // lowered from its 1 MiB keeps the files of this test small.)
  options_.timestamp.maxReplyBytes = 64 * 1024;
  std::string stored(160 * 1024, '\0');
  for (size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<char>(i * 7 + i / 251);
  const fs::path tst = dir_ / "stored.tst";
  WriteTestFile(tst, stored);

  struct Case {
    const char* name;
    const pki::Identity* certified;
    const pki::Identity* issuer;
    std::string source;
  };
  const Case cases[] = {
      {"long escaped issuer name", &longName, &longCa, ""},
      {"stored token over the reply limit", &signer.identity, &shared->ca, tst.string()},
  };
  Bytes data(1 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + i / 4093);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    watchFrom = base::Base64Length(data.size());
    largeAllocations = 0;
    auto document = Sign(signer, data, c.source, c.certified->cert.get());
    watchFrom = 0;
    ASSERT_TRUE(document) << document.error().Message();
    EXPECT_EQ(largeAllocations, 1) << "the document's buffer grew";
    auto reading =
        ExpectVerified(*document, c.certified->cert.get(), c.issuer->cert.get(), data, false);
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->facts["issuerName"], x509::IssuerRFC2253(c.certified->cert.get()));
    EXPECT_EQ(reading->facts["dataSha256"], base::HexEncode(asn1::Sha256(data)));
    if (!c.source.empty()) {
      EXPECT_EQ(Text(reading->token), stored);
    }
  }
}

TEST_F(XAdESTest, EmptyDataGivesAnEmptyDataObject) {
  auto document = Sign(*shared->p256, {});
  ASSERT_TRUE(document) << document.error().Message();
  const std::string text = Text(*document);
  EXPECT_NE(text.find(base::Sprintf("<ds:Object Encoding=\"%sbase64\" Id=\"id-data-object\" "
                                    "MimeType=\"application/octet-stream\"></ds:Object>",
                                    kNamespaceDS)),
            std::string::npos)
      << text;
  auto reading =
      ExpectVerified(*document, shared->p256->identity.cert.get(), shared->ca.cert.get(), {});
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->facts["dataObjectText"], "");
}

// ---- the issuer name ----

struct IssuerCase {
  const char* name;
  std::vector<pki::NameAttribute> issuer;  // the issuing CA's subject, in certificate order
  std::string text;                        // ds:X509IssuerName as written
  std::string parsed;                      // and as an XML parser reads it
};

std::vector<IssuerCase> IssuerCases() {
  const pki::NameAttribute tr{"C", "TR"};
  return {
      {"double quote",
       {tr, {"O", "Kalite \"A\" A.Ş."}, {"CN", "Test CA"}},
       "CN=Test CA,O=Kalite \\\"A\\\" A.Ş.,C=TR",
       "CN=Test CA,O=Kalite \\\"A\\\" A.Ş.,C=TR"},
      {"less than and ampersand, CN first",
       {{"O", "A<B"}, {"CN", "R&D"}},
       "CN=R&amp;D,O=A\\&lt;B",
       "CN=R&D,O=A\\<B"},
      {"greater than, semicolon, backslash, comma",
       {{"O", "x>y;z\\w,v"}},
       "O=x\\&gt;y\\;z\\\\w\\,v",
       "O=x\\>y\\;z\\\\w\\,v"},
      {"plus in a value",
       {tr, {"CN", "İmza+Zaman CA"}},
       "CN=İmza\\+Zaman CA,C=TR",
       "CN=İmza\\+Zaman CA,C=TR"},
      {"multi-valued RDNs",
       {tr, {"OU", "Birim 1"}, {"OU", "Birim 2", true}, {"CN", "Kök", false}, {"O", "Org", true}},
       "CN=Kök,OU=Birim 1+OU=Birim 2,O=Org,C=TR",
       "CN=Kök,OU=Birim 1+OU=Birim 2,O=Org,C=TR"},
      {"Turkish letters",
       {tr, {"L", "Çankırı"}, {"CN", "Türkiye Güvenli Şifre ÖĞÜ ıİ"}},
       "CN=Türkiye Güvenli Şifre ÖĞÜ ıİ,L=Çankırı,C=TR",
       "CN=Türkiye Güvenli Şifre ÖĞÜ ıİ,L=Çankırı,C=TR"},
      {"types outside the list, the last first",
       {tr, {"2.5.4.97", "NTRTR-0123456789"}, {"CN", "Org CA"}, {"2.5.4.4", "Ş"}},
       "CN=Org CA,C=TR,2.5.4.4=#0c02c59e,2.5.4.97=#13104e545254522d30313233343536373839",
       "CN=Org CA,C=TR,2.5.4.4=#0c02c59e,2.5.4.97=#13104e545254522d30313233343536373839"},
      {"leading hash, blanks at both ends",
       {{"CN", "#1 Kök "}, {"O", " Org"}},
       "CN=\\#1 Kök\\ ,O=\\ Org",
       "CN=\\#1 Kök\\ ,O=\\ Org"},
      {"carriage return, line feed and tab",
       {{"CN", "Satır\r\nİki\tÜç"}},
       "CN=Satır&#xD;\nİki\tÜç",
       "CN=Satır\r\nİki\tÜç"},
      {"a declaration's text in a value",
       {{"CN", std::string(" xmlns:ds=\"") + std::string(kNamespaceDS) + "\""}},
       std::string("CN=\\ xmlns:ds=\\\"") + std::string(kNamespaceDS) + "\\\"",
       std::string("CN=\\ xmlns:ds=\\\"") + std::string(kNamespaceDS) + "\\\""},
      {"inner declaration's text",
       {{"CN", "a xmlns:ds= b"}},
       "CN=a xmlns:ds= b",
       "CN=a xmlns:ds= b"},
  };
}

TEST_F(XAdESTest, IssuerNamesWrittenAsTheRuleSaysAndTheSignaturesVerify) {
  const Signer& signer = *shared->rsa;
  for (const IssuerCase& c : IssuerCases()) {
    SCOPED_TRACE(c.name);
    pki::CertProfile caProfile = pki::RootCAProfile("unused");
    caProfile.subject.attributes = c.issuer;
    const pki::Identity ca = pki::SelfSigned(caProfile, pki::Key::Generate(pki::KeyKind::kP256));
    // The token's key, certified by this issuer.
    const pki::Identity cert =
        pki::Issue(ca, pki::SignerProfile("Signer", pki::NationalId(3)), signer.identity.key);

    auto text = IssuerNameText(cert.cert.get());
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, c.text);
    auto props = buildSignedProperties(cert.cert.get(), kSigningTime);
    ASSERT_TRUE(props);
    EXPECT_NE(props->find("<ds:X509IssuerName>" + c.text + "</ds:X509IssuerName>"),
              std::string::npos)
        << *props;

    auto document = Sign(signer, ToBytes("veri"), "", cert.cert.get());
    ASSERT_TRUE(document) << document.error().Message();
    auto reading =
        ExpectVerified(*document, cert.cert.get(), ca.cert.get(), ToBytes("veri"), false);
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->facts["issuerName"], c.parsed);
  }
}

// A name that XML 1.0 cannot carry is refused before the token is asked to sign.
TEST_F(XAdESTest, IssuerNamesXmlCannotCarryAreRefusedBeforeSigning) {
  struct Case {
    const char* name;
    std::string commonName;
    std::string want;
  };
  const Case cases[] = {
      {"C0 control",
       "Kötü\x01"
       "CA",
       "issuer name: character U+0001 at byte 9 is not allowed in XML 1.0"},
      {"NUL", std::string("a\0b", 3),
       "issuer name: character U+0000 at byte 4 is not allowed in XML 1.0"},
      {"vertical tab", "a\vb", "issuer name: character U+000B at byte 4 is not allowed in XML 1.0"},
      {"escape", "\x1b[2J", "issuer name: character U+001B at byte 3 is not allowed in XML 1.0"},
      {"U+FFFE", "a\xEF\xBF\xBE",
       "issuer name: character U+FFFE at byte 4 is not allowed in XML 1.0"},
      {"U+FFFF", "\xEF\xBF\xBF",
       "issuer name: character U+FFFF at byte 3 is not allowed in XML 1.0"},
  };
  const Signer& signer = *shared->rsa;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pki::CertProfile caProfile = pki::RootCAProfile("unused");
    caProfile.subject.attributes = {{"CN", c.commonName}};
    const pki::Identity ca = pki::SelfSigned(caProfile, pki::Key::Generate(pki::KeyKind::kP256));
    const pki::Identity cert =
        pki::Issue(ca, pki::SignerProfile("Signer", pki::NationalId(4)), signer.identity.key);
    progress_.Clear();
    auto document = Sign(signer, ToBytes("veri"), shared->tsa.URL(), cert.cert.get());
    ASSERT_FALSE(document);
    EXPECT_EQ(document.error().Message(), c.want);
    const std::vector<std::string> lines = progress_.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Step 2: Building SignedProperties...") << progress_.Text();
  }
}

// ---- refusals and failures ----

TEST_F(XAdESTest, KeyOnAnotherCurveFailsWithTheProfilesError) {
  const pki::Identity p521 =
      pki::Issue(shared->ca, pki::SignerProfile("P-521", pki::NationalId(5)), pki::KeyKind::kP521);
  const int before = shared->tsa.RequestCount();
  auto document = Sign(*shared->rsa, ToBytes("veri"), shared->tsa.URL(), p521.cert.get());
  ASSERT_FALSE(document);
  EXPECT_EQ(document.error().Message(), "EC hash info: unsupported EC curve: P-521");
  EXPECT_EQ(progress_.Lines(), std::vector<std::string>{"=== XAdES-T Signature Creation ==="});
  EXPECT_EQ(shared->tsa.RequestCount(), before);
}

TEST_F(XAdESTest, TokenFailuresEndTheCall) {
  const pkcs11::TokenSession& t = shared->rsa->token;
  auto badKey = CreateXAdESSignature(t.Context(), t.Session(), CK_INVALID_HANDLE, t.Certificate(),
                                     ToBytes("veri"), "", "", "", options_);
  ASSERT_FALSE(badKey);
  EXPECT_EQ(badKey.error().Message().rfind("SignInit: pkcs11: 0x", 0), 0u)
      << badKey.error().Message();
  EXPECT_TRUE(badKey.error().Code());
  EXPECT_EQ(progress_.Lines().back(), "Step 5: Signing with PKCS#11...");

  pkcs11::TokenSession ended;
  auto none = CreateXAdESSignature(ended, ToBytes("veri"), "", "", "", options_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no token session");
  auto noCert = CreateXAdESSignature(t.Context(), t.Session(), t.PrivateKey(), nullptr,
                                     ToBytes("veri"), "", "", "", options_);
  ASSERT_FALSE(noCert);
  EXPECT_EQ(noCert.error().Message(), "no signing certificate");
  // The session stays the caller's, open and usable.
  EXPECT_TRUE(Sign(*shared->rsa, ToBytes("veri")));
}

// A token whose C_Sign fails, or whose ECDSA value is not r||s of the curve's size (a P-384 key
// behind a P-256 certificate gives 96 bytes, which would make a document that does not
// verify), ends the call at step 5: no timestamp is asked for and no document is made.
TEST_F(XAdESTest, SignFailuresAndValuesOfTheWrongLengthEndTheCall) {
  struct Case {
    const char* name;
    CK_KEY_TYPE keyType;
    std::string keyPem;
    const pki::Identity* certified;
    CK_RV sign;
    std::string want;
  };
  const Case cases[] = {
      {"C_Sign fails", CKK_RSA, shared->rsa->identity.key.PrivateKeyPem(), &shared->rsa->identity,
       CKR_DEVICE_ERROR, "Sign: pkcs11: 0x30: CKR_DEVICE_ERROR"},
      {"r||s of another curve", CKK_EC, shared->p384->identity.key.PrivateKeyPem(),
       &shared->p256->identity, CKR_OK,
       "Sign: raw ECDSA signature length 96, expected 64 for 256-bit curve"},
  };
  int installed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeSlot slot;
    slot.label = "fake";
    slot.pin = kPin;
    slot.sign = c.sign;
    const Bytes id = {0x01};
    slot.objects = {testing::FakeObject::PrivateKey(c.keyType, id, c.keyPem),
                    testing::FakeObject::Certificate(c.certified->cert.Der(), id, "signer")};
    testing::FakeScenario scenario;
    scenario.slots = {slot};
    const fs::path module = testing::FakeModule::Install(
        dir_.path(), base::Sprintf("sign%d.so", ++installed), scenario);
    auto token = pkcs11::InitPKCS11(module.string(), kPin);
    ASSERT_TRUE(token) << token.error().Message();
    const int before = shared->tsa.RequestCount();
    progress_.Clear();
    auto document =
        CreateXAdESSignature(*token, ToBytes("veri"), shared->tsa.URL(), "", "", options_);
    ASSERT_FALSE(document);
    EXPECT_EQ(document.error().Message(), c.want);
    EXPECT_EQ(progress_.Lines().back(), "Step 5: Signing with PKCS#11...");
    EXPECT_EQ(shared->tsa.RequestCount(), before);
  }
}

TEST_F(XAdESTest, TimestampFailuresAreFatalAndKeepThePasswordOut) {
  const std::string password = "Gizli-Parola-42";
  testing::LogCapture log;
  struct Case {
    const char* name;
    testing::TsaMode mode;
    std::string want;
  };
  const Case cases[] = {
      {"rejection", testing::TsaMode::kRejection, "timestamp: TSA error: status 2"},
      {"HTTP error", testing::TsaMode::kHttpError,
       "timestamp: HTTP 500: 500 Internal Server Error"},
      {"no token", testing::TsaMode::kStatusOnly,
       "timestamp: extract timestamp token: no TimeStampToken in response"},
  };
  const pkcs11::TokenSession& t = shared->p256->token;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shared->tsa.SetMode(c.mode);
    progress_.Clear();
    auto document = CreateXAdESSignature(t, ToBytes("veri"), shared->tsa.URL(), "kullanici",
                                         password, options_);
    ASSERT_FALSE(document);
    EXPECT_EQ(document.error().Message(), c.want);
    EXPECT_EQ(progress_.Lines().back(), "Step 7: Getting timestamp token...");
    EXPECT_EQ(document.error().Message().find(password), std::string::npos);
    EXPECT_EQ(progress_.Text().find(password), std::string::npos);
  }
  shared->tsa.SetMode(testing::TsaMode::kGrant);
  auto document =
      CreateXAdESSignature(t, ToBytes("veri"), shared->tsa.URL(), "kullanici", password, options_);
  ASSERT_TRUE(document) << document.error().Message();
  auto request = shared->tsa.LastRequest();
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->headers.Get("Authorization"));
  EXPECT_EQ(Text(*document).find(password), std::string::npos);
  EXPECT_EQ(progress_.Text().find(password), std::string::npos);
  EXPECT_EQ(log.Text().find(password), std::string::npos);
}

// ---- the helpers ----

TEST(XmlEscape, ContentAsCanonicalXmlWritesIt) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"a&b<c>d", "a&amp;b&lt;c&gt;d"},
      {"\"quoted\" 'single'", "\"quoted\" 'single'"},
      {"cr\rlf\ntab\t", "cr&#xD;lf\ntab\t"},
      {"&amp;", "&amp;amp;"},
      {"]]>", "]]&gt;"},
      {"Şğüöçıİ €𝄞", "Şğüöçıİ €𝄞"},
      {"\x7F\xC2\x85", "\x7F\xC2\x85"},                 // DEL and NEL are XML 1.0 characters
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                 // U+FFFD
      {"&<>\"'\r\n\tŞ", "&amp;&lt;&gt;\"'&#xD;\n\tŞ"},  // every special at once
  };
  for (const Case& c : cases) {
    auto r = xmlEscape(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.out);
  }
  const std::pair<std::string, std::string> refused[] = {
      {"a\x08", "character U+0008 at byte 1 is not allowed in XML 1.0"},
      {"\x1F", "character U+001F at byte 0 is not allowed in XML 1.0"},
      {"ab\xFF", "invalid UTF-8 at byte 2"},
      {"\xC3", "invalid UTF-8 at byte 0"},
      {"\xED\xA0\x80", "invalid UTF-8 at byte 0"},  // a UTF-16 surrogate
      {"\xC0\xBC", "invalid UTF-8 at byte 0"},      // an overlong "<"
  };
  for (const auto& [in, want] : refused) {
    auto r = xmlEscape(in);
    ASSERT_FALSE(r) << base::HexEncode(AsBytes(in));
    EXPECT_EQ(r.error().Message(), want);
  }
}

TEST(StripNsDeclarations, OnlyTheTwoDeclarationsOfStartTags) {
  const std::string ds = base::Sprintf(" xmlns:ds=\"%s\"", kNamespaceDS);
  const std::string xa = base::Sprintf(" xmlns:xades=\"%s\"", kNamespaceXAdES);
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"<ds:A" + ds + xa + " Id=\"x\"><ds:B" + ds + "></ds:B></ds:A>",
       "<ds:A Id=\"x\"><ds:B></ds:B></ds:A>"},
      {"<a>text" + ds + "</a>", "<a>text" + ds + "</a>"},
      {"<a b=\"" + ds + "\"></a>", "<a b=\"" + ds + "\"></a>"},
      {"<a xmlns:ds=\"other\"></a>", "<a xmlns:ds=\"other\"></a>"},
      {"<a" + xa + ">" + xa + "<b" + xa + "/></a>", "<a>" + xa + "<b/></a>"},
      {"no tags", "no tags"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(stripNsDeclarations(c.in), c.out) << c.in;
}

TEST(Helpers, DigestTimeAndFragments) {
  EXPECT_EQ(hashB64("abc"), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  EXPECT_EQ(hashB64(""), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  EXPECT_EQ(SigningTimeText(kSigningTime + std::chrono::milliseconds(999)), "2026-03-01T09:05:00Z");
  EXPECT_EQ(buildUnsignedProperties("VE9LRU4="),
            base::Sprintf("<xades:UnsignedProperties><xades:UnsignedSignatureProperties>"
                          "<xades:SignatureTimeStamp><ds:CanonicalizationMethod Algorithm=\"%s\">"
                          "</ds:CanonicalizationMethod><xades:EncapsulatedTimeStamp>VE9LRU4="
                          "</xades:EncapsulatedTimeStamp></xades:SignatureTimeStamp>"
                          "</xades:UnsignedSignatureProperties></xades:UnsignedProperties>",
                          kC14N));
  const std::string props = base::Sprintf(
      "<xades:SignedProperties xmlns:ds=\"%s\" xmlns:xades=\"%s\" Id=\"id-xades-signed-props\">"
      "</xades:SignedProperties>",
      kNamespaceDS, kNamespaceXAdES);
  EXPECT_EQ(buildQualifyingProperties(props, ""),
            "<xades:QualifyingProperties Target=\"#id-signature\"><xades:SignedProperties "
            "Id=\"id-xades-signed-props\"></xades:SignedProperties></xades:QualifyingProperties>");
}

}  // namespace
}  // namespace orvane::xades
