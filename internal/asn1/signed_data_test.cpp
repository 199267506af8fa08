#include "internal/asn1/signed_data.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "internal/asn1/ec.h"
#include "internal/asn1/oids.h"
#include "internal/asn1/test_pki.h"
#include "internal/base/encoding.h"
#include "internal/base/log.h"
#include "internal/base/openssl.h"
#include "internal/debug/debug.h"
#include "testing/temp_dir.h"

namespace orvane::asn1 {
namespace {

using namespace std::chrono;
using testpki::Issued;
using testpki::SharedPki;

std::string Hex(BytesView b) { return base::HexEncode(b); }

Bytes Content(size_t n = 1000) {
  Bytes c(n);
  for (size_t i = 0; i < n; ++i) c[i] = static_cast<uint8_t>(i * 7 + 3);
  return c;
}

HashFunc HashOf(const Issued& signer) {
  auto info = GetECHashInfo(signer.cert.get());
  return info ? info->HashFunc : HashFunc::kSHA256;
}

const ObjectIdentifier& DigestOIDOf(const Issued& signer) {
  return HashOf(signer) == HashFunc::kSHA384 ? kOIDSHA384 : kOIDSHA256;
}

// A CAdES-BES SignerInfo over the content, signed by OpenSSL.
SignerInfo SignerFor(const Issued& signer, BytesView content) {
  return testpki::SignWithOpenSsl(
      signer, testpki::BaseSignedAttrs(signer, content, HashOf(signer),
                                       time_point_cast<seconds>(system_clock::now())));
}

Bytes Enveloping(const Issued& signer, BytesView content, std::string_view level = "bes",
                 std::span<const Bytes> crls = {}) {
  SignerInfo si = SignerFor(signer, content);
  base::ProgressCapture progress;
  return BuildSignedData(signer.der, content, level, si, crls, DigestOIDOf(signer), progress);
}

Bytes Detached(const Issued& signer, BytesView content) {
  return BuildDetachedSignedData(signer.der, DigestOIDOf(signer), SignerFor(signer, content));
}

Result<Bytes> Merge(BytesView existing, const Issued& signer, BytesView content,
                    std::string* printed = nullptr) {
  SignerInfo si = SignerFor(signer, content);
  base::ProgressCapture progress;
  auto out = AddSignerInfoToExisting(existing, signer.der, si, {}, progress);
  if (printed) *printed = progress.Text();
  return out;
}

nlohmann::json Describe(const orvane::testing::TempDir& dir, BytesView sig) {
  auto r = testpki::DescribeWithPython(dir.path(), sig);
  EXPECT_EQ(r.status, 0) << r.output;
  auto j = nlohmann::json::parse(r.output, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.output;
  return j;
}

std::string SerialHex(const Issued& signer) {
  auto s = SerialNumber(signer.cert.get());
  std::string hex = s ? base::HexEncode(s->Magnitude()) : "";
  // As Python's format(n, "x"): no leading zero digit.
  while (hex.size() > 1 && hex[0] == '0') hex.erase(0, 1);
  return hex;
}

struct FormCase {
  const char* name;
  const Issued* (*signer)();
  bool detached;
};

class NewSignature : public ::testing::TestWithParam<FormCase> {};

TEST_P(NewSignature, VerifiesWithOpensslAndHasTheExpectedStructure) {
  const FormCase& c = GetParam();
  const Issued& signer = *c.signer();
  orvane::testing::TempDir dir;
  Bytes content = Content();
  Bytes sig = c.detached ? Detached(signer, content) : Enveloping(signer, content);

  auto v = testpki::OpensslVerify(dir.path(), sig, c.detached ? &content : nullptr);
  ASSERT_TRUE(v.ok) << v.log;
  EXPECT_EQ(v.content, content);

  nlohmann::json j = Describe(dir, sig);
  EXPECT_EQ(j["content_type"], "1.2.840.113549.1.7.2");
  EXPECT_EQ(j["version"], "v1");
  EXPECT_EQ(j["digest_algorithms"], nlohmann::json::array({DigestOIDOf(signer).ToString()}));
  EXPECT_EQ(j["encap_content_type"], "1.2.840.113549.1.7.1");
  EXPECT_EQ(j["detached"], c.detached);
  EXPECT_EQ(j["content_size"], c.detached ? 0 : content.size());
  EXPECT_EQ(j["crls"], 0);
  // Exactly the signer's certificate, never its chain.
  ASSERT_EQ(j["certificates"].size(), 1u);
  ASSERT_EQ(j["signers"].size(), 1u);
  const auto& s = j["signers"][0];
  EXPECT_EQ(s["version"], "v1");
  EXPECT_EQ(s["serial"], SerialHex(signer));
  EXPECT_EQ(s["digest_algorithm"], DigestOIDOf(signer).ToString());
  EXPECT_EQ(s["signed_attrs"],
            nlohmann::json::array({"1.2.840.113549.1.9.3", "1.2.840.113549.1.9.5",
                                   "1.2.840.113549.1.9.4", "1.2.840.113549.1.9.16.2.47"}));
  EXPECT_EQ(s["unsigned_attrs"], nlohmann::json::array());
  const bool ec = EVP_PKEY_get_base_id(signer.key.get()) == EVP_PKEY_EC;
  EXPECT_EQ(s["signature_parameters"], ec ? "" : "0500");
}

INSTANTIATE_TEST_SUITE_P(
    Signers, NewSignature,
    ::testing::Values(FormCase{"RsaEnveloping", [] { return &SharedPki().rsa; }, false},
                      FormCase{"RsaDetached", [] { return &SharedPki().rsa; }, true},
                      FormCase{"P256Enveloping", [] { return &SharedPki().p256; }, false},
                      FormCase{"P256Detached", [] { return &SharedPki().p256; }, true},
                      FormCase{"P384Enveloping", [] { return &SharedPki().p384; }, false},
                      FormCase{"P384Detached", [] { return &SharedPki().p384; }, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BuildSignedData, ContentOfSixteenMebibytesAndMoreVerifies) {
  // Contents of 2^24 bytes and more need four length octets; with three they would be cut.
  orvane::testing::TempDir dir;
  Bytes content = Content((size_t{1} << 24) + 5);
  Bytes sig = Enveloping(SharedPki().rsa, content);
  EXPECT_GT(sig.size(), content.size());
  auto v = testpki::OpensslVerify(dir.path(), sig);
  ASSERT_TRUE(v.ok) << v.log;
  EXPECT_EQ(v.content, content);
  auto parsed = ParseSignedData(sig);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  ASSERT_TRUE(parsed->EContent);
  EXPECT_EQ(parsed->EContent->size(), content.size());
  // A view into the signature, not a copy.
  EXPECT_GE(parsed->EContent->data(), sig.data());
  EXPECT_LE(parsed->EContent->data() + parsed->EContent->size(), sig.data() + sig.size());
}

TEST(BuildSignedData, DetachedEncapContentInfoIsIdDataAlone) {
  Bytes sig = Detached(SharedPki().rsa, Content());
  auto parsed = ParseSignedData(sig);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(Hex(parsed->ContentInfo), "300b06092a864886f70d010701");
  EXPECT_FALSE(parsed->EContent);
  EXPECT_TRUE(parsed->CRLs.empty());
}

TEST(BuildSignedData, EnvelopingAndDetachedDifferOnlyInTheEncapContentInfo) {
  const Issued& signer = SharedPki().rsa;
  Bytes content = Content(300);
  SignerInfo si = SignerFor(signer, content);
  base::ProgressCapture progress;
  Bytes env = BuildSignedData(signer.der, content, "bes", si, {}, kOIDSHA256, progress);
  Bytes det = BuildDetachedSignedData(signer.der, kOIDSHA256, si);
  auto a = ParseSignedData(env);
  auto b = ParseSignedData(det);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Hex(a->DigestAlgorithms), Hex(b->DigestAlgorithms));
  EXPECT_EQ(Hex(a->Certificates[0]), Hex(b->Certificates[0]));
  EXPECT_EQ(Hex(a->SignerInfos[0]), Hex(b->SignerInfos[0]));
  EXPECT_NE(a->ContentInfo.size(), b->ContentInfo.size());
}

struct CrlCase {
  const char* level;
  size_t crls;
  bool written;
};

class CrlsByLevel : public ::testing::TestWithParam<CrlCase> {};

TEST_P(CrlsByLevel, AreWrittenOnlyOutsideP4AndEsa) {
  const CrlCase& c = GetParam();
  const auto& pki = SharedPki();
  std::vector<Bytes> crls;
  for (size_t i = 0; i < c.crls; ++i)
    crls.push_back(testpki::MakeCRL(pki.intermediate, 100 + static_cast<long>(i)));
  Bytes content = Content(50);
  SignerInfo si = SignerFor(pki.rsa, content);
  base::ProgressCapture progress;
  Bytes sig = BuildSignedData(pki.rsa.der, content, c.level, si, crls, kOIDSHA256, progress);
  std::string out = progress.Text();
  Bytes siDER = Encode(si);
  std::string expected;
  if (c.written) expected += "Including " + std::to_string(c.crls) + " CRLs in SignedData.crls\n";
  expected += "SignerInfo marshalled: " + std::to_string(siDER.size()) + " bytes\n";
  expected += "SignerInfo bytes (first 64): " + Hex(BytesView(siDER).subspan(0, 64)) + "\n";
  EXPECT_EQ(out, expected);
  // Progress lines of the engine: the debug log copies each of them.
  EXPECT_EQ(progress.DebugText(), expected);

  auto parsed = ParseSignedData(sig);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  ASSERT_EQ(parsed->CRLs.size(), c.written ? c.crls : 0);
  for (size_t i = 0; i < parsed->CRLs.size(); ++i) EXPECT_EQ(Hex(parsed->CRLs[i]), Hex(crls[i]));
  orvane::testing::TempDir dir;
  EXPECT_EQ(Describe(dir, sig)["crls"], c.written ? c.crls : 0);
  EXPECT_TRUE(testpki::OpensslVerify(dir.path(), sig).ok);
}

INSTANTIATE_TEST_SUITE_P(Levels, CrlsByLevel,
                         ::testing::Values(CrlCase{"bes", 2, true}, CrlCase{"t", 1, true},
                                           CrlCase{"xlong", 2, true}, CrlCase{"p4", 3, false},
                                           CrlCase{"esa", 3, false}, CrlCase{"P4", 2, true},
                                           CrlCase{"bes", 0, false}, CrlCase{"esa", 0, false}),
                         [](const auto& info) {
                           return std::string(info.param.level) + "_" +
                                  std::to_string(info.param.crls);
                         });

TEST(BuildDetachedSignedData, PrintsNothing) {
  SignerInfo si = SignerFor(SharedPki().rsa, Content());
  ::testing::internal::CaptureStdout();
  BuildDetachedSignedData(SharedPki().rsa.der, kOIDSHA256, si);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(AddSignerInfoToExisting, ParallelSignerVerifiesBesideTheFirst) {
  const auto& pki = SharedPki();
  orvane::testing::TempDir dir;
  Bytes content = Content();
  Bytes first = Enveloping(pki.rsa, content);
  std::string printed;
  auto merged = Merge(first, pki.rsa2, content, &printed);
  ASSERT_TRUE(merged) << merged.error().Message();
  EXPECT_EQ(printed,
            "\n=== Adding Parallel Signature to Existing SignedData ===\n"
            "Existing SignedData: 1 signers, 1 certs\n"
            "New SignedData: 2 signers, 2 certs\n"
            "\u2713 Parallel signature added successfully\n");
  auto v = testpki::OpensslVerify(dir.path(), *merged);
  ASSERT_TRUE(v.ok) << v.log;
  EXPECT_EQ(v.content, content);

  auto before = ParseSignedData(first);
  auto after = ParseSignedData(*merged);
  ASSERT_TRUE(before && after);
  ASSERT_EQ(after->SignerInfos.size(), 2u);
  ASSERT_EQ(after->Certificates.size(), 2u);
  EXPECT_EQ(Hex(after->SignerInfos[0]), Hex(before->SignerInfos[0]));  // the first signer untouched
  EXPECT_EQ(Hex(after->Certificates[1]), Hex(pki.rsa2.der));
  EXPECT_EQ(Hex(after->DigestAlgorithms), Hex(before->DigestAlgorithms));
  EXPECT_EQ(Hex(after->ContentInfo), Hex(before->ContentInfo));
  nlohmann::json j = Describe(dir, *merged);
  ASSERT_EQ(j["signers"].size(), 2u);
  EXPECT_EQ(j["signers"][1]["serial"], SerialHex(pki.rsa2));
}

TEST(AddSignerInfoToExisting, AppendsEvenAnEqualCertificateAndEverySignerVerifies) {
  const auto& pki = SharedPki();
  orvane::testing::TempDir dir;
  Bytes content = Content(4000);
  Bytes sig = Enveloping(pki.rsa, content);
  for (const Issued* next : {&pki.p256, &pki.p384, &pki.rsa}) {
    auto merged = Merge(sig, *next, content);
    ASSERT_TRUE(merged) << merged.error().Message();
    sig = *merged;
  }
  auto parsed = ParseSignedData(sig);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->SignerInfos.size(), 4u);
  ASSERT_EQ(parsed->Certificates.size(), 4u);
  EXPECT_EQ(Hex(parsed->Certificates[3]), Hex(parsed->Certificates[0]));
  auto v = testpki::OpensslVerify(dir.path(), sig);
  ASSERT_TRUE(v.ok) << v.log;
  nlohmann::json j = Describe(dir, sig);
  EXPECT_EQ(j["signers"].size(), 4u);
  EXPECT_EQ(j["digest_algorithms"],
            nlohmann::json::array({"2.16.840.1.101.3.4.2.1", "2.16.840.1.101.3.4.2.2"}));
}

TEST(AddSignerInfoToExisting, DigestAlgorithmsGainTheNewSignersDigest) {
  const auto& pki = SharedPki();
  orvane::testing::TempDir dir;
  Bytes content = Content();
  Bytes first = Enveloping(pki.rsa, content);
  std::string printed;
  auto merged = Merge(first, pki.p384, content, &printed);
  ASSERT_TRUE(merged) << merged.error().Message();
  EXPECT_NE(printed.find(
                "Adding digest algorithm 2.16.840.1.101.3.4.2.2 to SignedData.digestAlgorithms\n"),
            std::string::npos)
      << printed;
  auto parsed = ParseSignedData(*merged);
  ASSERT_TRUE(parsed);
  // A DER SET OF: SHA-256 before SHA-384.
  EXPECT_EQ(Hex(parsed->DigestAlgorithms),
            "311a"
            "300b0609608648016503040201"
            "300b0609608648016503040202");
  auto v = testpki::OpensslVerify(dir.path(), *merged);
  ASSERT_TRUE(v.ok) << v.log;

  // An algorithm already listed (here with a NULL parameter) is not listed twice.
  auto again = Merge(*merged, pki.p256, content, &printed);
  ASSERT_TRUE(again);
  EXPECT_EQ(printed.find("Adding digest algorithm"), std::string::npos);
  EXPECT_EQ(Hex(ParseSignedData(*again)->DigestAlgorithms), Hex(parsed->DigestAlgorithms));
}

TEST(AddSignerInfoToExisting, KeepsADetachedSignatureDetachedAndItsCRLs) {
  const auto& pki = SharedPki();
  orvane::testing::TempDir dir;
  Bytes content = Content();
  Bytes detached = Detached(pki.rsa, content);
  auto merged = Merge(detached, pki.p256, content);
  ASSERT_TRUE(merged) << merged.error().Message();
  auto parsed = ParseSignedData(*merged);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->EContent);
  auto v = testpki::OpensslVerify(dir.path(), *merged, &content);
  ASSERT_TRUE(v.ok) << v.log;

  std::vector<Bytes> crls = {testpki::MakeCRL(pki.root, 5), testpki::MakeCRL(pki.intermediate, 6)};
  Bytes withCrls = Enveloping(pki.rsa, content, "bes", crls);
  auto merged2 = Merge(withCrls, pki.rsa2, content);
  ASSERT_TRUE(merged2);
  auto p2 = ParseSignedData(*merged2);
  ASSERT_TRUE(p2);
  ASSERT_EQ(p2->CRLs.size(), 2u);
  EXPECT_EQ(Hex(p2->CRLs[0]), Hex(crls[0]));
  EXPECT_EQ(Hex(p2->CRLs[1]), Hex(crls[1]));
  ASSERT_TRUE(p2->EContent);
  EXPECT_TRUE(testpki::OpensslVerify(dir.path(), *merged2).ok);
}

TEST(AddSignerInfoToExisting, AddsToASignatureThatOpensslMade) {
  const auto& pki = SharedPki();
  orvane::testing::TempDir dir;
  Bytes content = Content(2000);
  testpki::WriteBytes(dir / "content.bin", content);
  testpki::WriteBytes(dir / "signer.pem", AsBytes(testpki::CertPEM(pki.rsa2.cert.get())));
  {
    base::BioPtr bio(BIO_new_file((dir / "key.pem").c_str(), "w"));
    ASSERT_TRUE(PEM_write_bio_PrivateKey(bio.get(), pki.rsa2.key.get(), nullptr, nullptr, 0,
                                         nullptr, nullptr));
  }
  for (bool detached : {false, true}) {
    auto r = testpki::Run("openssl cms -sign -binary -outform DER -md sha256 -cades " +
                          std::string(detached ? "" : "-nodetach ") + "-signer '" +
                          (dir / "signer.pem").string() + "' -inkey '" +
                          (dir / "key.pem").string() + "' -in '" + (dir / "content.bin").string() +
                          "' -out '" + (dir / "theirs.p7s").string() + "'");
    ASSERT_EQ(r.status, 0) << r.output;
    Bytes theirs = testpki::ReadBytes(dir / "theirs.p7s");
    auto merged = Merge(theirs, pki.p384, content);
    ASSERT_TRUE(merged) << merged.error().Message();
    auto v = testpki::OpensslVerify(dir.path(), *merged, detached ? &content : nullptr);
    ASSERT_TRUE(v.ok) << v.log;
    EXPECT_EQ(Describe(dir, *merged)["signers"].size(), 2u);
  }
}

TEST(AddSignerInfoToExisting, IgnoresBytesAfterTheContentInfo) {
  const auto& pki = SharedPki();
  Bytes content = Content();
  Bytes sig = Enveloping(pki.rsa, content);
  Bytes padded = sig;
  padded.insert(padded.end(), {0x00, 0x00, 0xDE, 0xAD});
  auto merged = Merge(padded, pki.rsa2, content);
  ASSERT_TRUE(merged) << merged.error().Message();
  auto plain = Merge(sig, pki.rsa2, content);
  ASSERT_TRUE(plain);
  auto a = ParseSignedData(*merged);
  ASSERT_TRUE(a);
  orvane::testing::TempDir dir;
  EXPECT_TRUE(testpki::OpensslVerify(dir.path(), *merged).ok);
  EXPECT_EQ(Validate(*merged).has_value(), true);
}

Bytes Wrapped(uint8_t tag, const Bytes& contents) {
  Bytes out = {tag};
  AppendLength(out, contents.size());
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

struct BadCase {
  const char* name;
  Bytes (*input)();   // made when the test runs: some need the test PKI
  const char* error;  // start of the message
};

class RefusedExisting : public ::testing::TestWithParam<BadCase> {};

TEST_P(RefusedExisting, FailsWithTheDecodersMessage) {
  const BadCase& c = GetParam();
  SignerInfo si;
  const Bytes input = c.input();
  base::ProgressCapture progress;
  auto r = AddSignerInfoToExisting(input, SharedPki().rsa.der, si, {}, progress);
  std::string out = progress.Text();
  ASSERT_FALSE(r) << c.name;
  EXPECT_EQ(r.error().Message().substr(0, std::string_view(c.error).size()), c.error)
      << c.name << ": " << r.error().Message();
  EXPECT_EQ(out, "\n=== Adding Parallel Signature to Existing SignedData ===\n");
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes SignedDataOID() { return ObjectId(kOIDSignedData).Encode(); }
Bytes DataOID() { return ObjectId(kOIDData).Encode(); }
Bytes NoSigners() {
  return Wrapped(0x30, Cat({Bytes{0x02, 0x01, 0x01}, Wrapped(0x31, {}), Wrapped(0x30, DataOID())}));
}

std::vector<BadCase> BadCases() {
  return {
      {"text", [] { return ToBytes("hello, world"); },
       "parse ContentInfo: asn1: data truncated at offset 0"},
      {"not a SEQUENCE",
       [] {
         return Bytes{0x04, 0x01, 0x00};
       },
       "parse ContentInfo: asn1: expected SEQUENCE at offset 0, found OCTET STRING"},
      {"empty", [] { return Bytes{}; },
       "parse ContentInfo: asn1: data truncated (no element) at offset 0"},
      {"truncated",
       [] {
         Bytes good = Enveloping(SharedPki().rsa, Content(100));
         return Bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(good.size() / 2));
       },
       "parse ContentInfo: asn1: data truncated at offset 0"},
      {"indefinite length",
       [] {
         Bytes ber = Enveloping(SharedPki().rsa, Content(100));
         ber[1] = 0x80;  // a BER indefinite length where DER has 82 xx xx
         return ber;
       },
       "parse ContentInfo: asn1: indefinite length (not DER) at offset 0"},
      {"no content", [] { return Wrapped(0x30, SignedDataOID()); },
       "parse SignedData: asn1: ContentInfo has no content"},
      {"data content",
       [] {
         return Wrapped(0x30, Cat({DataOID(), Wrapped(0xA0, Wrapped(0x04, {1}))}));
       },
       "parse SignedData: content type 1.2.840.113549.1.7.1 is not signed-data"},
      {"octet string as SignedData",
       [] {
         return Wrapped(0x30, Cat({SignedDataOID(), Wrapped(0xA0, Wrapped(0x04, {1}))}));
       },
       "parse SignedData: asn1: expected SEQUENCE at offset 15, found OCTET STRING"},
      {"no signerInfos",
       [] {
         return Wrapped(0x30, Cat({SignedDataOID(), Wrapped(0xA0, NoSigners())}));
       },
       "parse SignedData: asn1: data truncated (no element)"},
      {"extra field",
       [] {
         Bytes sd =
             Wrapped(0x30, Cat({Bytes{0x02, 0x01, 0x01}, Wrapped(0x31, {}),
                                Wrapped(0x30, DataOID()), Wrapped(0x31, {}), Bytes{0x05, 0x00}}));
         return Wrapped(0x30, Cat({SignedDataOID(), Wrapped(0xA0, sd)}));
       },
       "parse SignedData: asn1: unexpected data after signerInfos"},
      {"extra ContentInfo field",
       [] {
         return Wrapped(0x30, Cat({SignedDataOID(), Wrapped(0xA0, NoSigners()), Bytes{5, 0}}));
       },
       "parse ContentInfo: asn1: unexpected data after ContentInfo"},
  };
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedExisting, ::testing::ValuesIn(BadCases()),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& c : n) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

TEST(ParseSignedData, TakesItsLimitsFromTheStruct) {
  Bytes sig = Enveloping(SharedPki().rsa, Content(100));
  auto tooBig = ParseSignedData(sig, Limits{.maxSize = 100, .maxDepth = 32});
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().Message(), "parse ContentInfo: asn1: input of " +
                                          std::to_string(sig.size()) +
                                          " bytes exceeds the limit of 100 bytes");
  auto shallow = ParseSignedData(sig, Limits{.maxSize = sig.size(), .maxDepth = 2});
  ASSERT_FALSE(shallow);
  EXPECT_EQ(shallow.error().Message().substr(0, 44),
            "parse SignedData: asn1: nesting deeper than ");
  EXPECT_TRUE(ParseSignedData(sig, Limits{.maxSize = sig.size(), .maxDepth = 5}));
}

class ProgressToDebugLog : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("XDG_DATA_HOME", dir_.path().string());
    debug::Init();
  }
  void TearDown() override {
    debug::Disable();
    base::UninstallStructuredLogger();
  }
  orvane::testing::TempDir dir_;
  orvane::testing::ScopedEnv env_;
};

// The default sink: standard output, and the debug log of a session for the engine's lines
// but not for the encoders' diagnostics.
TEST_F(ProgressToDebugLog, CopiesProgressLinesButNotTheEncodersLines) {
  const auto& pki = SharedPki();
  Bytes content = Content(10);
  SignerInfo si = SignerFor(pki.rsa, content);
  debug::Enable(minutes(1));
  ::testing::internal::CaptureStdout();
  EncodeDERSet({MakeAttr(kOIDContentType, kOIDData)}, &debug::StandardProgress());
  Bytes sig =
      BuildSignedData(pki.rsa.der, content, "bes", si, {}, kOIDSHA256, debug::StandardProgress());
  auto merged = AddSignerInfoToExisting(sig, pki.rsa.der, si, {}, debug::StandardProgress());
  const std::string printed = ::testing::internal::GetCapturedStdout();
  debug::Disable();
  ASSERT_TRUE(merged);
  EXPECT_NE(printed.find("  Attr[0] OID: 1.2.840.113549.1.9.3, encoded: 26 bytes\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("\n=== Adding Parallel Signature to Existing SignedData ===\n"),
            std::string::npos)
      << printed;
  std::string log = orvane::testing::ReadTestFile(dir_.path() / "Orvane" / "logs" / "debug.log");
  EXPECT_NE(log.find("SignerInfo marshalled: "), std::string::npos) << log;
  EXPECT_NE(log.find("Existing SignedData: 1 signers, 1 certs"), std::string::npos) << log;
  EXPECT_NE(log.find("\u2713 Parallel signature added successfully"), std::string::npos) << log;
  EXPECT_EQ(log.find("Attr[0] OID"), std::string::npos) << log;
}

}  // namespace
}  // namespace orvane::asn1
