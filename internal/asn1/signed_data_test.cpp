/*
 * Tests the CMS SignedData builders, parser, locator and merge against each other and against
 * outside tools. Signatures made here are verified by OpenSSL, described as JSON by
 * DescribeWithPython, parsed back with ParseSignedData, and their progress lines compared. The
 * in-memory functions act as the reference: BuildSignedDataParts and AddSignerInfoToLocated must
 * give their bytes and lines in parts, and LocateSignedData must hold the same fields, refuse the
 * same inputs with the same error prefix, and apply its limits only to the bytes it holds. Signers
 * come from a shared test PKI, and malformed DER is built by hand with Wrapped and Cat.
 */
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

// Hex text of the bytes, so that a failed comparison prints readable values instead of raw
// containers.
std::string Hex(BytesView b) { return base::HexEncode(b); }

// Deterministic content: byte i is (i * 7 + 3) cut to eight bits. For example, i = 0 gives 3, i =
// 1 gives 10, and i = 37 gives 262, which becomes 6.
Bytes Content(size_t n = 1000) {
  Bytes c(n);
  for (size_t i = 0; i < n; ++i) c[i] = static_cast<uint8_t>(i * 7 + 3);
  return c;
}

// The hash named by GetECHashInfo for the signer's certificate; when it reports nothing, SHA-256
// is used.
HashFunc HashOf(const Issued& signer) {
  auto info = GetECHashInfo(signer.cert.get());
  return info ? info->HashFunc : HashFunc::kSHA256;
}

// Only SHA-384 maps to its own OID; every other hash gives the SHA-256 OID. Expected
// digestAlgorithms values are taken from here, so they always agree with the builder's input.
const ObjectIdentifier& DigestOIDOf(const Issued& signer) {
  return HashOf(signer) == HashFunc::kSHA384 ? kOIDSHA384 : kOIDSHA256;
}

// A CAdES-BES SignerInfo over the content, signed by OpenSSL.
SignerInfo SignerFor(const Issued& signer, BytesView content) {
  // The signing time is cut to whole seconds. Each call signs anew, so two calls can give
  // different SignerInfos.
  return testpki::SignWithOpenSsl(
      signer, testpki::BaseSignedAttrs(signer, content, HashOf(signer),
                                       time_point_cast<seconds>(system_clock::now())));
}

// The lines BuildSignedData prints go to a throwaway capture. The level defaults to "bes" and the
// CRL list to empty.
Bytes Enveloping(const Issued& signer, BytesView content, std::string_view level = "bes",
                 std::span<const Bytes> crls = {}) {
  SignerInfo si = SignerFor(signer, content);
  base::ProgressCapture progress;
  return BuildSignedData(signer.der, content, level, si, crls, DigestOIDOf(signer), progress);
}

// BuildDetachedSignedData takes no progress sink, so nothing needs capturing here.
Bytes Detached(const Issued& signer, BytesView content) {
  return BuildDetachedSignedData(signer.der, DigestOIDOf(signer), SignerFor(signer, content));
}

// Merges a fresh SignerInfo over content with default Limits. When printed is given it receives
// the captured lines, even if the merge fails.
Result<Bytes> Merge(BytesView existing, const Issued& signer, BytesView content,
                    std::string* printed = nullptr) {
  SignerInfo si = SignerFor(signer, content);
  base::ProgressCapture progress;
  auto out = AddSignerInfoToExisting(existing, signer.der, si, {}, progress);
  if (printed) *printed = progress.Text();
  return out;
}

// The describer's output is parsed without exceptions. A nonzero status or bad JSON is recorded as
// a non-fatal failure and a discarded value is returned, so the caller's later lookups fail too.
nlohmann::json Describe(const orvane::testing::TempDir& dir, BytesView sig) {
  auto r = testpki::DescribeWithPython(dir.path(), sig);
  EXPECT_EQ(r.status, 0) << r.output;
  auto j = nlohmann::json::parse(r.output, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.output;
  return j;
}

// Serial magnitude as hex, trimmed to the describer's form. Magnitude bytes 01 2a give "012a" and
// then "12a". A lone "0" stays, and an absent serial gives "".
std::string SerialHex(const Issued& signer) {
  auto s = SerialNumber(signer.cert.get());
  std::string hex = s ? base::HexEncode(s->Magnitude()) : "";
  // As Python's format(n, "x"): no leading zero digit.
  while (hex.size() > 1 && hex[0] == '0') hex.erase(0, 1);
  return hex;
}

// One enveloping-or-detached case. The signer is a function, so SharedPki is reached when the test
// runs rather than when cases are listed.
struct FormCase {
  const char* name;
  const Issued* (*signer)();
  bool detached;
};

class NewSignature : public ::testing::TestWithParam<FormCase> {};

// Each form is checked three ways: OpenSSL verifies it, it has the expected structure, and it
// carries exactly one signer over the signer's digest.
TEST_P(NewSignature, VerifiesWithOpensslAndHasTheExpectedStructure) {
  const FormCase& c = GetParam();
  const Issued& signer = *c.signer();
  orvane::testing::TempDir dir;
  Bytes content = Content();
  Bytes sig = c.detached ? Detached(signer, content) : Enveloping(signer, content);

  // A detached signature needs the content handed to verify separately. Either way, verify reports
  // the content it checked, which must equal the original.
  auto v = testpki::OpensslVerify(sig, c.detached ? &content : nullptr);
  ASSERT_TRUE(v.ok) << v.output;
  EXPECT_EQ(v.content, AsText(content));

  nlohmann::json j = Describe(dir, sig);
  EXPECT_EQ(j["content_type"], "1.2.840.113549.1.7.2");
  EXPECT_EQ(j["version"], "v1");
  EXPECT_EQ(j["digest_algorithms"], nlohmann::json::array({DigestOIDOf(signer).ToString()}));
  EXPECT_EQ(j["encap_content_type"], "1.2.840.113549.1.7.1");
  EXPECT_EQ(j["detached"], c.detached);
  // The describer counts no content bytes for a detached signature.
  EXPECT_EQ(j["content_size"], c.detached ? 0 : content.size());
  EXPECT_EQ(j["crls"], 0);
  // Exactly the signer's certificate, never its chain.
  ASSERT_EQ(j["certificates"].size(), 1u);
  ASSERT_EQ(j["signers"].size(), 1u);
  const auto& s = j["signers"][0];
  EXPECT_EQ(s["version"], "v1");
  EXPECT_EQ(s["serial"], SerialHex(signer));
  EXPECT_EQ(s["digest_algorithm"], DigestOIDOf(signer).ToString());
  // The signed attribute OIDs are expected in this order. No unsigned attributes are expected.
  EXPECT_EQ(s["signed_attrs"],
            nlohmann::json::array({"1.2.840.113549.1.9.3", "1.2.840.113549.1.9.5",
                                   "1.2.840.113549.1.9.4", "1.2.840.113549.1.9.16.2.47"}));
  EXPECT_EQ(s["unsigned_attrs"], nlohmann::json::array());
  // An RSA signature algorithm is expected with a NULL parameter (05 00), and an EC one with none,
  // told apart by the key type.
  const bool ec = EVP_PKEY_get_base_id(signer.key.get()) == EVP_PKEY_EC;
  EXPECT_EQ(s["signature_parameters"], ec ? "" : "0500");
}

// Three signers by two forms gives six cases, each named by FormCase.name.
INSTANTIATE_TEST_SUITE_P(
    Signers, NewSignature,
    ::testing::Values(FormCase{"RsaEnveloping", [] { return &SharedPki().rsa; }, false},
                      FormCase{"RsaDetached", [] { return &SharedPki().rsa; }, true},
                      FormCase{"P256Enveloping", [] { return &SharedPki().p256; }, false},
                      FormCase{"P256Detached", [] { return &SharedPki().p256; }, true},
                      FormCase{"P384Enveloping", [] { return &SharedPki().p384; }, false},
                      FormCase{"P384Detached", [] { return &SharedPki().p384; }, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Two checks at this size: the content survives verification whole, and EContent is a view into
// the signature's bytes.
TEST(BuildSignedData, ContentOfSixteenMebibytesAndMoreVerifies) {
  // Contents of 2^24 bytes and more need four length octets; with three they would be cut.
  Bytes content = Content((size_t{1} << 24) + 5);
  Bytes sig = Enveloping(SharedPki().rsa, content);
  EXPECT_GT(sig.size(), content.size());
  auto v = testpki::OpensslVerify(sig);
  ASSERT_TRUE(v.ok) << v.output;
  EXPECT_EQ(v.content, AsText(content));
  // Default Limits take a signature of over 16 MiB here.
  auto parsed = ParseSignedData(sig);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  ASSERT_TRUE(parsed->EContent);
  EXPECT_EQ(parsed->EContent->size(), content.size());
  // A view into the signature, not a copy.
  EXPECT_GE(parsed->EContent->data(), sig.data());
  EXPECT_LE(parsed->EContent->data() + parsed->EContent->size(), sig.data() + sig.size());
}

// A detached signature's encapContentInfo must hold the content type alone, and the builder writes
// no CRLs.
TEST(BuildSignedData, DetachedEncapContentInfoIsIdDataAlone) {
  Bytes sig = Detached(SharedPki().rsa, Content());
  auto parsed = ParseSignedData(sig);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(Hex(parsed->ContentInfo), "300b06092a864886f70d010701");
  EXPECT_FALSE(parsed->EContent);
  EXPECT_TRUE(parsed->CRLs.empty());
}

// The same SignerInfo goes to both builders, so any difference between the two can only come from
// the encapContentInfo.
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
  // Only the encapContentInfo's size is compared, as it holds the content in one form and not in
  // the other.
  EXPECT_NE(a->ContentInfo.size(), b->ContentInfo.size());
}

// `written` says whether the crls field must appear, with `crls` CRLs in it, for this level.
struct CrlCase {
  const char* level;
  size_t crls;
  bool written;
};

class CrlsByLevel : public ::testing::TestWithParam<CrlCase> {};

// The printed lines are expected in full, both on the capture and on its debug copy. The CRL line
// appears only when CRLs are written.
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
  // The SignerInfo's DER, whose size and first 64 bytes the builder reports.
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
  // When the level suppresses CRLs the field is absent, so none are parsed.
  ASSERT_EQ(parsed->CRLs.size(), c.written ? c.crls : 0);
  for (size_t i = 0; i < parsed->CRLs.size(); ++i) EXPECT_EQ(Hex(parsed->CRLs[i]), Hex(crls[i]));
  orvane::testing::TempDir dir;
  EXPECT_EQ(Describe(dir, sig)["crls"], c.written ? c.crls : 0);
  EXPECT_TRUE(testpki::OpensslVerify(sig).ok);
}

// "P4" in capitals still writes CRLs, so the level is compared case-sensitively. With zero CRLs
// there is no "Including" line even at "bes".
INSTANTIATE_TEST_SUITE_P(Levels, CrlsByLevel,
                         ::testing::Values(CrlCase{"bes", 2, true}, CrlCase{"t", 1, true},
                                           CrlCase{"xlong", 2, true}, CrlCase{"p4", 3, false},
                                           CrlCase{"esa", 3, false}, CrlCase{"P4", 2, true},
                                           CrlCase{"bes", 0, false}, CrlCase{"esa", 0, false}),
                         [](const auto& info) {
                           // Level and count together form the case name, since "bes" and "esa"
                           // each appear twice.
                           return std::string(info.param.level) + "_" +
                                  std::to_string(info.param.crls);
                         });

// The detached builder must write nothing to standard output.
TEST(BuildDetachedSignedData, PrintsNothing) {
  SignerInfo si = SignerFor(SharedPki().rsa, Content());
  ::testing::internal::CaptureStdout();
  BuildDetachedSignedData(SharedPki().rsa.der, kOIDSHA256, si);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// A second RSA signer merged into an enveloping signature. Everything outside the added signer and
// certificate must stay as it was.
TEST(AddSignerInfoToExisting, ParallelSignerVerifiesBesideTheFirst) {
  const auto& pki = SharedPki();
  orvane::testing::TempDir dir;
  Bytes content = Content();
  Bytes first = Enveloping(pki.rsa, content);
  std::string printed;
  auto merged = Merge(first, pki.rsa2, content, &printed);
  ASSERT_TRUE(merged) << merged.error().Message();
  // The banner, then the counts before and after, then the closing line. No "Adding digest
  // algorithm" line is expected, since the second signer's digest is already listed.
  EXPECT_EQ(printed,
            "\n=== Adding Parallel Signature to Existing SignedData ===\n"
            "Existing SignedData: 1 signers, 1 certs\n"
            "New SignedData: 2 signers, 2 certs\n"
            "\u2713 Parallel signature added successfully\n");
  auto v = testpki::OpensslVerify(*merged);
  ASSERT_TRUE(v.ok) << v.output;
  EXPECT_EQ(v.content, AsText(content));

  auto before = ParseSignedData(first);
  auto after = ParseSignedData(*merged);
  ASSERT_TRUE(before && after);
  ASSERT_EQ(after->SignerInfos.size(), 2u);
  ASSERT_EQ(after->Certificates.size(), 2u);
  EXPECT_EQ(Hex(after->SignerInfos[0]), Hex(before->SignerInfos[0]));  // the first signer untouched
  // The new signer's certificate goes after the existing one.
  EXPECT_EQ(Hex(after->Certificates[1]), Hex(pki.rsa2.der));
  // The digestAlgorithms SET is kept byte for byte when nothing needs adding.
  EXPECT_EQ(Hex(after->DigestAlgorithms), Hex(before->DigestAlgorithms));
  EXPECT_EQ(Hex(after->ContentInfo), Hex(before->ContentInfo));
  nlohmann::json j = Describe(dir, *merged);
  ASSERT_EQ(j["signers"].size(), 2u);
  EXPECT_EQ(j["signers"][1]["serial"], SerialHex(pki.rsa2));
}

// Signers are added in turn: P-256, P-384, then the first RSA key again. That last merge must
// append a certificate equal to the first.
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
  auto v = testpki::OpensslVerify(sig);
  ASSERT_TRUE(v.ok) << v.output;
  nlohmann::json j = Describe(dir, sig);
  EXPECT_EQ(j["signers"].size(), 4u);
  // Four signers over three keys need only two digest algorithms, each listed once.
  EXPECT_EQ(j["digest_algorithms"],
            nlohmann::json::array({"2.16.840.1.101.3.4.2.1", "2.16.840.1.101.3.4.2.2"}));
}

// A P-384 signer brings a digest the existing SET lacks, and the merge prints that it adds it.
TEST(AddSignerInfoToExisting, DigestAlgorithmsGainTheNewSignersDigest) {
  const auto& pki = SharedPki();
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
  auto v = testpki::OpensslVerify(*merged);
  ASSERT_TRUE(v.ok) << v.output;

  // An algorithm already listed (here with a NULL parameter) is not listed twice.
  auto again = Merge(*merged, pki.p256, content, &printed);
  ASSERT_TRUE(again);
  EXPECT_EQ(printed.find("Adding digest algorithm"), std::string::npos);
  // The SET after this third signer equals the SET after the second.
  EXPECT_EQ(Hex(ParseSignedData(*again)->DigestAlgorithms), Hex(parsed->DigestAlgorithms));
}

// Two properties: a detached signature stays detached through a merge, and the CRLs of an
// enveloping one are kept in order.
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
  auto v = testpki::OpensslVerify(*merged, &content);
  ASSERT_TRUE(v.ok) << v.output;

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
  EXPECT_TRUE(testpki::OpensslVerify(*merged2).ok);
}

// A signature that `openssl cms -sign` made over content with the second RSA signer's key, in
// dir: enveloping or detached. Empty when openssl fails.
Bytes OpensslSigned(const orvane::testing::TempDir& dir, BytesView content, bool detached) {
  // Writes the content, the second RSA signer's certificate and its unencrypted key into dir for
  // the command line.
  const auto& pki = SharedPki();
  testpki::WriteBytes(dir / "content.bin", content);
  testpki::WriteBytes(dir / "signer.pem", AsBytes(testpki::CertPEM(pki.rsa2.cert.get())));
  {
    // The block ends bio before the command runs.
    base::BioPtr bio(BIO_new_file((dir / "key.pem").c_str(), "w"));
    EXPECT_TRUE(PEM_write_bio_PrivateKey(bio.get(), pki.rsa2.key.get(), nullptr, nullptr, 0,
                                         nullptr, nullptr));
  }
  // -binary signs the bytes as given, -md sha256 fixes the digest, and -cades adds the CAdES
  // signing-certificate attribute. -nodetach is added only for the enveloping form.
  std::vector<std::string> argv = {"openssl", "cms", "-sign",  "-binary", "-outform",
                                   "DER",     "-md", "sha256", "-cades"};
  if (!detached) argv.push_back("-nodetach");
  argv.insert(argv.end(),
              {"-signer", (dir / "signer.pem").string(), "-inkey", (dir / "key.pem").string(),
               "-in", (dir / "content.bin").string(), "-out", (dir / "theirs.p7s").string()});
  auto r = orvane::testing::RunProgram(argv);
  EXPECT_TRUE(r) << r.error().Message();
  // An empty result signals failure, and callers assert against it.
  return r ? testpki::ReadBytes(dir / "theirs.p7s") : Bytes{};
}

// The merge must also accept signatures made elsewhere, in both forms.
TEST(AddSignerInfoToExisting, AddsToASignatureThatOpensslMade) {
  const auto& pki = SharedPki();
  orvane::testing::TempDir dir;
  Bytes content = Content(2000);
  for (bool detached : {false, true}) {
    Bytes theirs = OpensslSigned(dir, content, detached);
    ASSERT_FALSE(theirs.empty());
    auto merged = Merge(theirs, pki.p384, content);
    ASSERT_TRUE(merged) << merged.error().Message();
    auto v = testpki::OpensslVerify(*merged, detached ? &content : nullptr);
    ASSERT_TRUE(v.ok) << v.output;
    EXPECT_EQ(Describe(dir, *merged)["signers"].size(), 2u);
  }
}

// Four stray bytes after the ContentInfo must not stop the merge, and the merged result must still
// verify.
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
  EXPECT_TRUE(testpki::OpensslVerify(*merged).ok);
  EXPECT_EQ(Validate(*merged).has_value(), true);
}

// A hand-built TLV: the tag, AppendLength's length octets, then the contents.
Bytes Wrapped(uint8_t tag, const Bytes& contents) {
  Bytes out = {tag};
  AppendLength(out, contents.size());
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

// An input the merge must refuse, and the start of the error it must give.
struct BadCase {
  const char* name;
  Bytes (*input)();   // made when the test runs: some need the test PKI
  const char* error;  // start of the message
};

class RefusedExisting : public ::testing::TestWithParam<BadCase> {};

// An empty SignerInfo is enough, since every input must fail in parsing before the SignerInfo is
// used. Only the banner is printed first.
TEST_P(RefusedExisting, FailsWithTheDecodersMessage) {
  const BadCase& c = GetParam();
  SignerInfo si;
  const Bytes input = c.input();
  base::ProgressCapture progress;
  auto r = AddSignerInfoToExisting(input, SharedPki().rsa.der, si, {}, progress);
  std::string out = progress.Text();
  ASSERT_FALSE(r) << c.name;
  // Only the prefix is compared, since some messages continue with details.
  EXPECT_EQ(r.error().Message().substr(0, std::string_view(c.error).size()), c.error)
      << c.name << ": " << r.error().Message();
  EXPECT_EQ(out, "\n=== Adding Parallel Signature to Existing SignedData ===\n");
}

// Concatenates the parts in order.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The encoded OID element, tag and length included: 11 bytes here, as the offsets in these cases
// rely on.
Bytes SignedDataOID() { return ObjectId(kOIDSignedData).Encode(); }
Bytes DataOID() { return ObjectId(kOIDData).Encode(); }
// A SignedData with version 1, an empty digestAlgorithms SET, an encapContentInfo with id-data
// alone, and nothing after: no certificates and no signerInfos.
Bytes NoSigners() {
  return Wrapped(0x30, Cat({Bytes{0x02, 0x01, 0x01}, Wrapped(0x31, {}), Wrapped(0x30, DataOID())}));
}

// Shared by the merge test and the locator test. Each input is built when its case runs.
std::vector<BadCase> BadCases() {
  return {
      {"text", [] { return ToBytes("hello, world"); },
       "parse ContentInfo: asn1: data truncated at offset 0"},
      {"not a SEQUENCE",
       [] {
         // An OCTET STRING of one byte where the ContentInfo SEQUENCE belongs.
         return Bytes{0x04, 0x01, 0x00};
       },
       "parse ContentInfo: asn1: expected SEQUENCE at offset 0, found OCTET STRING"},
      {"empty", [] { return Bytes{}; },
       "parse ContentInfo: asn1: data truncated (no element) at offset 0"},
      {"truncated",
       [] {
         Bytes good = Enveloping(SharedPki().rsa, Content(100));
         // The first half of a valid signature: the outer length claims more bytes than remain.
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
         // A well-formed ContentInfo of type id-data, refused for its type.
         return Wrapped(0x30, Cat({DataOID(), Wrapped(0xA0, Wrapped(0x04, {1}))}));
       },
       "parse SignedData: content type 1.2.840.113549.1.7.1 is not signed-data"},
      {"octet string as SignedData",
       [] {
         // The [0] holds an OCTET STRING. Its offset is 2 (ContentInfo header) + 11 (OID) + 2 ([0]
         // header) = 15, as the message states.
         return Wrapped(0x30, Cat({SignedDataOID(), Wrapped(0xA0, Wrapped(0x04, {1}))}));
       },
       "parse SignedData: asn1: expected SEQUENCE at offset 15, found OCTET STRING"},
      {"no signerInfos",
       [] {
         // The SignedData ends after the encapContentInfo, so the reader finds no element where
         // signerInfos should be.
         return Wrapped(0x30, Cat({SignedDataOID(), Wrapped(0xA0, NoSigners())}));
       },
       "parse SignedData: asn1: data truncated (no element)"},
      {"extra field",
       [] {
         // An empty signerInfos SET followed by a stray NULL inside the SignedData.
         Bytes sd =
             Wrapped(0x30, Cat({Bytes{0x02, 0x01, 0x01}, Wrapped(0x31, {}),
                                Wrapped(0x30, DataOID()), Wrapped(0x31, {}), Bytes{0x05, 0x00}}));
         return Wrapped(0x30, Cat({SignedDataOID(), Wrapped(0xA0, sd)}));
       },
       "parse SignedData: asn1: unexpected data after signerInfos"},
      {"extra ContentInfo field",
       [] {
         // A NULL after the [0] inside the ContentInfo. It is reported against the ContentInfo,
         // not the SignedData.
         return Wrapped(0x30, Cat({SignedDataOID(), Wrapped(0xA0, NoSigners()), Bytes{5, 0}}));
       },
       "parse ContentInfo: asn1: unexpected data after ContentInfo"},
  };
}

// Test names must be alphanumeric, so "not a SEQUENCE" becomes "not_a_SEQUENCE".
INSTANTIATE_TEST_SUITE_P(Table, RefusedExisting, ::testing::ValuesIn(BadCases()),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& c : n) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

// maxSize bounds the whole input before any parsing. maxDepth 2 fails inside the SignedData, while
// 5 is deep enough for this signature.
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

// ---- the forms over a content that stays where it lies ----

Bytes Joined(const SignatureParts& parts) {
  auto joined = parts.Join();
  EXPECT_TRUE(joined) << joined.error().Message();
  return joined ? *joined : Bytes{};
}

// BuildSignedDataParts gives the bytes of BuildSignedData, in parts around the content, with
// the same lines, at every size of the length octets (those of the content's OCTET STRING and
// those of the elements around it), with and without CRLs.
TEST(SignedDataParts, AreTheBytesOfBuildSignedData) {
  const auto& pki = SharedPki();
  // A raw SEQUENCE of 300 bytes standing in a CRL slot. The builder copies CRLs as given, so it
  // need not be a real CRL.
  const Bytes crl = Wrapped(0x30, Bytes(300, 0x11));
  const std::vector<Bytes> crls = {crl, crl};
  // Sizes at each change of length form: 127/128 (short to long), 255/256, 65535/65536, and 2^24 -
  // 1 / 2^24.
  std::vector<size_t> sizes = {
      0, 1, 127, 128, 255, 256, 65535, 65536, 70000, 1000, size_t{1} << 24, (size_t{1} << 24) - 1};
  // Contents around which the outer elements' lengths change form.
  for (size_t s = 65536 - 2200; s < 65536 - 1500; s += 37) sizes.push_back(s);
  for (size_t size : sizes) {
    for (const char* level : {"bes", "p4"}) {
      SCOPED_TRACE(std::to_string(size) + " " + level);
      const Bytes content = Content(size);
      // The signature is over fixed text, not the content. Only bytes are compared here, never
      // verified.
      const SignerInfo si = SignerFor(pki.rsa, AsBytes(std::string_view("fixed")));
      base::ProgressCapture whole, cut;
      const Bytes expected =
          BuildSignedData(pki.rsa.der, content, level, si, crls, kOIDSHA256, whole);
      const base::MemorySource source(content);
      const SignatureParts parts =
          BuildSignedDataParts(pki.rsa.der, source, {HashFunc::kSHA256, Sha256(content)}, level, si,
                               crls, kOIDSHA256, cut);
      // The parts name the given source and cover all of it.
      EXPECT_EQ(parts.content, &source);
      EXPECT_EQ(parts.offset, 0u);
      EXPECT_EQ(parts.length, size);
      EXPECT_EQ(parts.Size(), expected.size());
      // Head and tail stay small at every size, so the content is never copied into them.
      EXPECT_LT(parts.head.size() + parts.tail.size(), 5000u);
      // Compared with == so that a failure does not print megabytes.
      EXPECT_TRUE(Joined(parts) == expected);
      // Cutting into parts must not change the printed lines.
      EXPECT_EQ(cut.Text(), whole.Text());
    }
  }
}

// The content is read again when the parts are written, and hashed as it is copied: a content
// that no longer gives the digest that was signed (the new signature's, or the new signer's of a
// merge) fails the write with the source's error before the tail, and so does one given no
// digest. The same bytes unchanged are written whole.
TEST(SignedDataParts, TheCopyMustGiveTheDigestThatWasSigned) {
  const auto& pki = SharedPki();
  // Three million bytes, enough to span more than two blocks of the source.
  const Bytes original = Content(3 * 1000 * 1000);
  const SignerInfo si = SignerFor(pki.rsa, original);
  struct Row {
    const char* name;
    bool merge;
    bool change;
    bool digest;
  } rows[] = {
      {"new, unchanged", false, false, true},  {"new, changed", false, true, true},
      {"new, no digest", false, false, false}, {"merged, unchanged", true, false, true},
      {"merged, changed", true, true, true},   {"merged, no digest", true, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The source's bytes: the content itself, or a signature enveloping it.
    Bytes bytes = row.merge ? Enveloping(pki.rsa, original) : original;
    const base::MemorySource source(bytes);
    // The no-digest rows give empty digest bytes.
    ContentDigest digest{HashFunc::kSHA256, row.digest ? Sha256(original) : Bytes{}};
    SignatureParts parts;
    base::ProgressCapture quiet;
    if (row.merge) {
      auto located = LocateSignedData(source);
      ASSERT_TRUE(located) << located.error().Message();
      parts = AddSignerInfoToLocated(*located, source, pki.rsa2.der, SignerFor(pki.rsa2, original),
                                     digest, {}, quiet);
    } else {
      parts = BuildSignedDataParts(pki.rsa.der, source, digest, "bes", si, {}, kOIDSHA256, quiet);
    }
    // At least two whole blocks come before the changed byte, so the change is met only after
    // earlier blocks were already written.
    ASSERT_GT(parts.length, 2 * base::ByteSource::kBlockSize);
    // One byte in the last block of the content, after the first pass.
    if (row.change) bytes[parts.offset + parts.length - 10] ^= 0x01;
    uint64_t written = 0;
    // The writer only counts bytes, to show how far the copy got.
    auto wrote = parts.WriteTo([&](BytesView block) -> Result<void> {
      written += block.size();
      return {};
    });
    // Unchanged content with its digest is written whole, head, content and tail.
    if (row.digest && !row.change) {
      ASSERT_TRUE(wrote) << wrote.error().Message();
      EXPECT_EQ(written, parts.Size());
      continue;
    }
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error().Message(), row.change ? "the content changed while it was read"
                                                  : "signature parts: no digest of the content");
    // The failure comes before the tail: at most head and content were written, and no tail byte.
    EXPECT_LT(written, parts.Size() - parts.tail.size() + 1);
  }
}

// The fields of two parses, the views compared by their bytes.
void ExpectSameFields(const ParsedSignedData& a, const ParsedSignedData& b) {
  // Bytes are compared rather than views, since the two parses point into different buffers.
  auto same = [](BytesView x, BytesView y) { return std::ranges::equal(x, y); };
  EXPECT_EQ(a.ContentType, b.ContentType);
  EXPECT_EQ(a.Version, b.Version);
  EXPECT_TRUE(same(a.DigestAlgorithms, b.DigestAlgorithms));
  EXPECT_EQ(a.DigestAlgorithmOIDs, b.DigestAlgorithmOIDs);
  EXPECT_EQ(a.EContentType, b.EContentType);
  auto list = [&](const std::vector<BytesView>& x, const std::vector<BytesView>& y) {
    ASSERT_EQ(x.size(), y.size());
    for (size_t i = 0; i < x.size(); ++i) EXPECT_TRUE(same(x[i], y[i])) << i;
  };
  list(a.Certificates, b.Certificates);
  list(a.CRLs, b.CRLs);
  list(a.SignerInfos, b.SignerInfos);
}

// What a new SHA-384 signer takes of a parsed signature's enveloped content (nothing when it is
// detached).
ContentDigest EnvelopedDigest(const ParsedSignedData& parsed) {
  return {HashFunc::kSHA384, parsed.EContent ? Sha384(*parsed.EContent) : Bytes{}};
}

// A located signature holds what ParseSignedData reads, the enveloped content located where it
// stands, and its merge gives the bytes and lines of AddSignerInfoToExisting.
void ExpectLocatedAsParsed(BytesView sig, const Limits& limits = {}) {
  auto parsed = ParseSignedData(sig, limits);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  const base::MemorySource source(sig);
  auto located = LocateSignedData(source, limits);
  ASSERT_TRUE(located) << located.error().Message();
  ExpectSameFields(located->fields, *parsed);
  ASSERT_EQ(located->content.has_value(), parsed->EContent.has_value());
  if (parsed->EContent) {
    // The content's offset is where EContent's view starts within the signature.
    EXPECT_EQ(located->content->offset,
              static_cast<uint64_t>(parsed->EContent->data() - sig.data()));
    EXPECT_EQ(located->content->length, parsed->EContent->size());
    // What is held excludes the content's octets, so it is at most the signature's size less the
    // content's length.
    EXPECT_LT(located->head.size() + located->tail.size(),
              sig.size() - located->content->length + 1);
  } else {
    // With no content, the located encapContentInfo is all of it, as parsed.
    EXPECT_TRUE(std::ranges::equal(located->fields.ContentInfo, parsed->ContentInfo));
  }
  const auto& pki = SharedPki();
  // Signed over other text: only bytes are compared after this point.
  const SignerInfo si = SignerFor(pki.p384, AsBytes(std::string_view("another")));
  base::ProgressCapture inMemory, inPlace;
  auto merged = AddSignerInfoToExisting(sig, pki.p384.der, si, limits, inMemory);
  ASSERT_TRUE(merged) << merged.error().Message();
  const SignatureParts parts = AddSignerInfoToLocated(*located, source, pki.p384.der, si,
                                                      EnvelopedDigest(*parsed), limits, inPlace);
  // The parts of the located merge must join to the in-memory merge's bytes.
  EXPECT_TRUE(Joined(parts) == *merged);
  EXPECT_EQ(inPlace.Text(), inMemory.Text());
  if (parsed->EContent) {
    // The merged parts leave the enveloped content in the source, never copying it into head or
    // tail.
    EXPECT_EQ(parts.length, parsed->EContent->size());
  }
}

TEST(LocateSignedData, HoldsWhatParseSignedDataReads) {
  const auto& pki = SharedPki();
  const Bytes content = Content(3000);
  const Bytes crl = Wrapped(0x30, Bytes(300, 0x11));
  const std::vector<Bytes> crls = {crl};
  const Bytes enveloping = Enveloping(pki.rsa, content);
  auto twoSigners = Merge(Enveloping(pki.p256, content, "bes", crls), pki.rsa2, content);
  ASSERT_TRUE(twoSigners);
  Bytes padded = enveloping;
  padded.insert(padded.end(), {0x00, 0x00, 0xDE, 0xAD});
  struct Case {
    const char* name;
    Bytes sig;
  } cases[] = {
      {"enveloping", enveloping},
      {"empty content", Enveloping(pki.rsa, {})},
      {"detached", Detached(pki.p384, content)},
      {"two signers and a CRL", *twoSigners},
      {"bytes after the ContentInfo", padded},
      {"large content", Enveloping(pki.rsa, Content(3 << 20))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectLocatedAsParsed(c.sig);
  }
}

// Signatures OpenSSL made, in both forms, must locate as they parse.
TEST(LocateSignedData, HoldsWhatParseSignedDataReadsOfOpensslsSignatures) {
  orvane::testing::TempDir dir;
  for (bool detached : {false, true}) {
    SCOPED_TRACE(detached);
    Bytes theirs = OpensslSigned(dir, Content(2000), detached);
    ASSERT_FALSE(theirs.empty());
    ExpectLocatedAsParsed(theirs);
  }
}

// What ParseSignedData refuses, LocateSignedData refuses, with an error of the same part
// ("parse ContentInfo: " or "parse SignedData: "), and what one takes the other takes with the
// same fields.
void ExpectLocatedAgrees(BytesView input, const std::string& name) {
  auto parsed = ParseSignedData(input);
  const base::MemorySource source(input);
  auto located = LocateSignedData(source);
  ASSERT_EQ(parsed.has_value(), located.has_value())
      << name << ": " << (parsed ? located.error().Message() : parsed.error().Message());
  if (!parsed) {
    const std::string& a = parsed.error().Message();
    const std::string& b = located.error().Message();
    EXPECT_EQ(a.substr(0, a.find(':')), b.substr(0, b.find(':')))
        << name << ": " << a << " / " << b;
  } else {
    ExpectSameFields(located->fields, *parsed);
  }
}

// Outside input, held to ParseSignedData: the table of refused signatures, then every cut and
// many changed bytes of a signature with two signers and a CRL.
TEST(LocateSignedData, RefusesWhatParseSignedDataRefuses) {
  // Each input is checked with ExpectLocatedAgrees.
  auto agree = ExpectLocatedAgrees;
  for (const BadCase& c : BadCases()) agree(c.input(), c.name);

  const auto& pki = SharedPki();
  const Bytes content = Content(300);
  const std::vector<Bytes> crls = {Wrapped(0x30, Bytes(40, 0x11))};
  auto sig = Merge(Enveloping(pki.p256, content, "bes", crls), pki.rsa, content);
  ASSERT_TRUE(sig);
  // Every prefix, from empty up to one byte short of the whole.
  for (size_t n = 0; n < sig->size(); ++n) {
    agree(BytesView(*sig).first(n), "cut at " + std::to_string(n));
  }
  for (size_t at = 0; at < sig->size(); ++at) {
    // Each byte gets its low bit, its top bit and all its bits flipped, three inputs per byte.
    for (uint8_t change : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
      Bytes changed = *sig;
      changed[at] ^= change;
      agree(changed, "byte " + std::to_string(at) + " ^ " + std::to_string(change));
    }
  }
}

// The identifier octet and eight length octets of an element at `offset` whose end, offset + 10
// + length, passes 2^64 and comes round to `end` of the input.
Bytes HeaderComingRoundTo(uint8_t tag, uint64_t offset, uint64_t end) {
  // A ten-byte header: the tag, 0x88 (eight length octets follow), then the length. For offset 39
  // and end 35, the length is 35 - 39 - 10, which wraps to 2^64 - 14; then 39 + 10 + (2^64 - 14)
  // wraps to 35.
  const uint64_t length = end - offset - 10;  // modulo 2^64
  Bytes out = {tag, 0x88};
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(length >> shift));
  return out;
}

// An 87-byte ContentInfo whose encapContentInfo, eContent and content OCTET STRING state lengths
// of nearly 2^64 bytes that, added to their offsets, all come round to offset 35: inside the
// digest algorithm's parameters, where four bytes read as signerInfos, SET { SEQUENCE { up to
// the end } }. Every length but those three is true.
//
//   0 30 55  ContentInfo                 39 30 88 ..  encapContentInfo, "ending" at 35
//   2 06 09  id-signedData               49 06 09     id-data
//  13 A0 53  [0]                         60 A0 88 ..  [0] eContent, "ending" at 35
//  15 30 51  SignedData                  70 04 88 ..  OCTET STRING, "ending" at 35
//  17 02 01 01  version                  80 seven bytes of content, up to 87
//  20 31 11 30 0F 06 09 <sha256>  digestAlgorithms, then at 35: 31 32 30 30
Bytes ContentComingRound() {
  const Bytes sha256 = ObjectId(kOIDSHA256).Encode();
  // At offset 35 these read as a SET of length 50, ending at 35 + 2 + 50 = 87, that opens a
  // SEQUENCE of length 48, ending at 37 + 2 + 48 = 87.
  const Bytes hidden = {0x31, 87 - 37, 0x30, 87 - 39};
  const Bytes algorithms = Wrapped(0x31, Wrapped(0x30, Cat({sha256, hidden})));
  const Bytes sd = Wrapped(
      0x30,
      Cat({Bytes{0x02, 0x01, 0x01}, algorithms, HeaderComingRoundTo(0x30, 39, 35), DataOID(),
           HeaderComingRoundTo(0xA0, 60, 35), HeaderComingRoundTo(0x04, 70, 35), Bytes(7, 0x5A)}));
  Bytes out = Wrapped(0x30, Cat({SignedDataOID(), Wrapped(0xA0, sd)}));
  // The offsets in the layout above hold only at this total size.
  EXPECT_EQ(out.size(), 87u);
  return out;
}

// Lengths that run past 2^64, whose ends computed as offset + header + length come round within
// the source: each element's length is held to its enclosing element and to the source, so
// LocateSignedData refuses them as ParseSignedData does, in the same words, whether the source
// is read in one piece or its head first.
TEST(LocateSignedData, RefusesLengthsThatComeRoundPast2To64) {
  const auto& pki = SharedPki();
  const Bytes round = ContentComingRound();
  Bytes roundThenMore = round;
  // The same input followed by 70000 zero bytes, so the source is larger than the first bytes
  // read.
  roundThenMore.resize(round.size() + 70000, 0x00);
  const Bytes sig = Enveloping(pki.rsa, Content(300));
  // A valid signature whose ContentInfo states a length coming round to offset 5.
  Bytes infoComingRound = HeaderComingRoundTo(0x30, 0, 5);
  infoComingRound.insert(infoComingRound.end(), sig.begin() + 4, sig.end());
  // The original header must be 30 82 plus two length octets, so dropping four bytes removes
  // exactly that header.
  ASSERT_EQ(sig[1], 0x82);
  // digestAlgorithms, read whole from the head first (at 20, coming round to 3), with 70000
  // bytes after the ContentInfo.
  const Bytes sd = Wrapped(
      0x30, Cat({Bytes{0x02, 0x01, 0x01}, HeaderComingRoundTo(0x31, 20, 3), Bytes(10, 0x30)}));
  Bytes algorithmsComingRound = Wrapped(0x30, Cat({SignedDataOID(), Wrapped(0xA0, sd)}));
  ASSERT_EQ(algorithmsComingRound.size(), 40u);
  algorithmsComingRound.resize(70040, 0x00);
  struct Case {
    const char* name;
    Bytes input;
  } cases[] = {
      {"the content and what encloses it", round},
      {"the same with 70000 bytes after the ContentInfo", roundThenMore},
      {"the ContentInfo", infoComingRound},
      {"digestAlgorithms, the head read first", algorithmsComingRound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseSignedData(c.input);
    ASSERT_FALSE(parsed);
    const base::MemorySource source(c.input);
    auto located = LocateSignedData(source);
    // If the locator wrongly accepts, the content range it found is printed.
    EXPECT_FALSE(located) << "located, content at "
                          << (located->content ? located->content->offset : 0) << ", "
                          << (located->content ? located->content->length : 0) << " bytes";
    // The error checks below apply only when the locator refused.
    if (located) continue;
    // Not just the same part: the very same message.
    EXPECT_EQ(located.error().Message(), parsed.error().Message());
    ExpectLocatedAgrees(c.input, c.name);
  }
}

// The head grows to take fields before the content that do not fit in the first read.
TEST(LocateSignedData, ReadsOnWhenTheFieldsBeforeTheContentAreLarge) {
  const auto& pki = SharedPki();
  std::vector<Value> algorithms;
  for (int i = 0; i < 8000; ++i) {
    algorithms.push_back(ToValue(AlgorithmWithoutParams(
        *ObjectIdentifier::FromText("1.3.6.1.4.1.99999." + std::to_string(i)))));
  }
  const Bytes content = Content(5000);
  const SignerInfo signer = SignerFor(pki.rsa, content);  // ToValue views its fields
  std::vector<Value> encap;
  encap.push_back(ObjectId(kOIDData));
  encap.push_back(Explicit(0, OctetStringView(content)));
  std::vector<Value> sd;
  sd.push_back(IntegerValue(1));
  sd.push_back(Set(std::move(algorithms)));
  sd.push_back(Sequence(std::move(encap)));
  // The certificates field [0], holding the signer's DER as given.
  sd.push_back(Value::Constructed(ContextTag(0), {Value::RawView(pki.rsa.der)}));
  sd.push_back(Set({ToValue(signer)}));
  std::vector<Value> ci;
  ci.push_back(ObjectId(kOIDSignedData));
  ci.push_back(Explicit(0, Sequence(std::move(sd))));
  const Bytes sig = Sequence(std::move(ci)).Encode();
  // The signature must exceed 100000 bytes for the head to need more than one read.
  ASSERT_GT(sig.size(), 100'000u);
  ExpectLocatedAsParsed(sig);
}

// The limits bound what is held beside the content, not the source: a large content passes a
// limit that ParseSignedData applies to the whole, large fields beside it do not.
TEST(LocateSignedData, TakesItsLimitsForWhatItHolds) {
  const auto& pki = SharedPki();
  const Bytes sig = Enveloping(pki.rsa, Content(1 << 20));
  const Limits small{.maxSize = 64 * 1024, .maxDepth = 32};
  // ParseSignedData applies maxSize to the whole signature of over 1 MiB, so it refuses.
  ASSERT_FALSE(ParseSignedData(sig, small));
  const base::MemorySource source(sig);
  auto located = LocateSignedData(source, small);
  ASSERT_TRUE(located) << located.error().Message();
  EXPECT_EQ(located->content->length, 1u << 20);

  const Limits tiny{.maxSize = 1000, .maxDepth = 32};
  // A 1000-byte limit is smaller than the fields held beside the content, so the locator refuses
  // with a "parse SignedData:" error naming the limit.
  auto refused = LocateSignedData(source, tiny);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().substr(0, 17), "parse SignedData:")
      << refused.error().Message();
  EXPECT_NE(refused.error().Message().find("exceeds the limit of 1000 bytes"), std::string::npos)
      << refused.error().Message();

  // maxDepth applies as in ParseSignedData: 2 fails inside the SignedData, 5 is enough.
  auto shallow = LocateSignedData(source, Limits{.maxSize = sig.size(), .maxDepth = 2});
  ASSERT_FALSE(shallow);
  EXPECT_EQ(shallow.error().Message().substr(0, 44),
            "parse SignedData: asn1: nesting deeper than ");
  EXPECT_TRUE(LocateSignedData(source, Limits{.maxSize = sig.size(), .maxDepth = 5}));
}

// Points XDG_DATA_HOME at a temporary directory so the debug log is written under it. TearDown
// switches debug off and removes the structured logger before the directory goes.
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
  // A debug session must be enabled before the calls whose lines it copies.
  debug::Enable(minutes(1));
  ::testing::internal::CaptureStdout();
  // An encoder diagnostic printed through the same sink. It must reach standard output but not the
  // log.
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
  // The log file lies under the data home set in SetUp.
  std::string log = orvane::testing::ReadTestFile(dir_.path() / "Orvane" / "logs" / "debug.log");
  EXPECT_NE(log.find("SignerInfo marshalled: "), std::string::npos) << log;
  EXPECT_NE(log.find("Existing SignedData: 1 signers, 1 certs"), std::string::npos) << log;
  EXPECT_NE(log.find("\u2713 Parallel signature added successfully"), std::string::npos) << log;
  // The encoder's line must be absent from the log, even though it was printed through the same
  // sink.
  EXPECT_EQ(log.find("Attr[0] OID"), std::string::npos) << log;
}

}  // namespace
}  // namespace orvane::asn1
