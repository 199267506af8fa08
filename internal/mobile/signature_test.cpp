/*
 * Tests CreateMobileSignature end to end. Each test pairs a provider (an OperatorStandIn reached
 * through NewProvider, or LocalProvider signing in process) with a CertificateStore (MemoryStore,
 * FileCertificateStore or none), then calls CreateMobileSignature with SignatureTest::Options. It
 * then checks four things: the progress text captured in out_, how many approvals the operator was
 * asked for, what the store keeps afterwards, and the SignedData itself, read back by Inspect and
 * verified by openssl. Every test shares the clock frozen at FixedTime, the capture out_ and the
 * tsa_ server, whose URL or a token file path selects CAdES-T, while an empty source gives BES.
 */
#include "internal/mobile/signature.h"

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include <filesystem>

#include "internal/base/encoding.h"
#include "internal/base/openssl.h"
#include "internal/mobile/test_fixtures.h"
#include "testing/signature_check.h"
#include "testing/temp_dir.h"
#include "testing/tsa_server.h"

namespace orvane::mobile {
namespace {

namespace fs = std::filesystem;
using namespace test;
using testing::MobileOperator;
using testing::OperatorStandIn;
using testing::TempDir;

// What a SignedData holds, read with OpenSSL's CMS API (an independent reader).
struct Inspected {
  // Number of SignerInfos; when zero, Inspect stops before filling the per-signer fields below.
  int signers = 0;
  // Counts every certificate the SignedData carries, so the tests can require the signer's alone.
  int certificates = 0;
  std::string signatureAlgorithm;  // of the first SignerInfo
  std::string digestAlgorithm;
  Bytes encryptedDigest;
  int unsignedAttributes = 0;
  // Empty when no unsigned attribute of that type exists or its value is not a SEQUENCE.
  std::optional<Bytes> timestampToken;  // the signature-time-stamp attribute's value
  // DER of the first carried certificate, taken as the signer's since the tests expect exactly
  // one.
  Bytes signerCertificate;
};

// The last argument 1 of OBJ_obj2txt forces the dotted numeric form rather than a short name,
// which is why the tests compare against OID strings.
std::string OidName(const X509_ALGOR* alg) {
  const ASN1_OBJECT* obj = nullptr;
  X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
  char buf[128];
  OBJ_obj2txt(buf, sizeof buf, obj, 1);
  return buf;
}

// Returns a default Inspected (all counts zero) when the bytes do not parse as a CMS ContentInfo.
// Only the first SignerInfo is read.
Inspected Inspect(BytesView der) {
  Inspected out;
  const unsigned char* p = der.data();
  base::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  if (!cms) return out;
  STACK_OF(CMS_SignerInfo)* sis = CMS_get0_SignerInfos(cms.get());
  out.signers = sk_CMS_SignerInfo_num(sis);
  // CMS_get1_certs hands back a stack with its own references, hence the pop_free with X509_free
  // below.
  STACK_OF(X509)* certs = CMS_get1_certs(cms.get());
  out.certificates = sk_X509_num(certs);
  if (out.certificates > 0) out.signerCertificate = *x509::Der(sk_X509_value(certs, 0));
  sk_X509_pop_free(certs, X509_free);
  if (out.signers == 0) return out;
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(sis, 0);
  X509_ALGOR* digest = nullptr;
  X509_ALGOR* signature = nullptr;
  CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digest, &signature);
  out.digestAlgorithm = OidName(digest);
  out.signatureAlgorithm = OidName(signature);
  const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(si);
  out.encryptedDigest.assign(ASN1_STRING_get0_data(value),
                             ASN1_STRING_get0_data(value) + ASN1_STRING_length(value));
  out.unsignedAttributes = std::max(0, CMS_unsigned_get_attr_count(si));  // -1: none
  // Index -1 starts the search at the first attribute; a negative result means no timestamp
  // attribute.
  const int at = CMS_unsigned_get_attr_by_NID(si, NID_id_smime_aa_timeStampToken, -1);
  if (at >= 0) {
    X509_ATTRIBUTE* attr = CMS_unsigned_get_attr(si, at);
    ASN1_TYPE* t = X509_ATTRIBUTE_get0_type(attr, 0);
    // For a SEQUENCE, OpenSSL keeps the whole DER encoding in value.sequence, so the bytes copied
    // are the complete TimeStampToken, comparable with what GetTimestampToken returned.
    if (t != nullptr && t->type == V_ASN1_SEQUENCE) {
      out.timestampToken =
          Bytes(t->value.sequence->data, t->value.sequence->data + t->value.sequence->length);
    }
  }
  return out;
}

// Keys are stored exactly as given; the tests read back "5551234567", so CreateMobileSignature
// must normalise the number before calling Load or Save.
class MemoryStore final : public CertificateStore {
 public:
  std::optional<Bytes> Load(std::string_view number) const override {
    auto it = kept.find(std::string(number));
    if (it == kept.end()) return std::nullopt;
    return it->second;
  }
  // Always succeeds and overwrites an earlier entry for the same number.
  Result<void> Save(std::string_view number, BytesView der) override {
    kept[std::string(number)] = Bytes(der.begin(), der.end());
    return {};
  }
  std::map<std::string, Bytes> kept;
};

// A provider that signs here, with the identities given in turn (the last one from then on).
class LocalProvider final : public MobileSignatureProvider {
 public:
  // signers must not be empty. With wrongValue set, every call signs over altered data.
  explicit LocalProvider(std::vector<const pki::Identity*> signers, bool wrongValue = false)
      : signers_(std::move(signers)), wrongValue_(wrongValue) {}
  Result<SignedHash> SignHash(std::string_view, BytesView data) const override {
    // Picks the identity for this call and then stays on the last one: with {rsa, renewed}, call 0
    // uses rsa and calls 1, 2, and so on use renewed.
    const pki::Identity* id = signers_[std::min(calls_, signers_.size() - 1)];
    // Counted before signing, so a call that fails is still counted.
    ++calls_;
    Bytes input(data.begin(), data.end());
    // Flipping the lowest bit of the last byte makes the value cover different data, so it no
    // longer verifies against the signed attributes.
    if (wrongValue_) input.back() ^= 1;
    base::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(id->key.get(), nullptr));
    size_t n = 0;
    // The first EVP_PKEY_sign passes no output buffer and only reports the maximum size in n.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &n, input.data(), input.size()) != 1) {
      return Fail("local signing failed");
    }
    SignedHash out;
    out.signature.resize(n);
    if (EVP_PKEY_sign(ctx.get(), out.signature.data(), &n, input.data(), input.size()) != 1) {
      return Fail("local signing failed");
    }
    // Shrinks to the length the second call actually wrote.
    out.signature.resize(n);
    out.certificate = id->cert.shared();
    return out;
  }
  size_t Calls() const { return calls_; }

 private:
  std::vector<const pki::Identity*> signers_;
  bool wrongValue_;
  // Mutable because SignHash is const, as the interface requires.
  mutable size_t calls_ = 0;
};

class SignatureTest : public ::testing::Test {
 protected:
  // store may be nullptr, which AFailedTimestampFallsBackToBes uses to sign without any kept
  // certificate.
  SignatureOptions Options(CertificateStore* store) {
    SignatureOptions o;
    o.clock = &clock_;
    o.certificates = store;
    o.progress = out_;
    o.timestamp.timeout = std::chrono::seconds(5);
    return o;
  }
  // Checks twice: once without any trust anchor, so only the signature itself is checked, and once
  // against the test root and intermediate. Both checks must give back content_, which shows the
  // content is encapsulated.
  void ExpectVerifies(const MobileSignature& s) {
    using Trust = testing::CmsVerifyCall::Trust;
    auto alone = testing::OpensslCmsVerify({.signature = s.signature, .trust = Trust::kNone});
    EXPECT_TRUE(alone.ok) << alone.output;
    EXPECT_EQ(alone.content, content_);
    auto chained = testing::OpensslCmsVerify({.signature = s.signature, .caPem = ChainPem()});
    EXPECT_TRUE(chained.ok) << chained.output;
    EXPECT_EQ(chained.content, content_);
  }

  // Declared before providerOptions_, which is initialised from clock_ and out_; reordering these
  // members would initialise it from unconstructed objects.
  base::ManualClock clock_{FixedTime()};
  base::ProgressCapture out_;
  mobile::Options providerOptions_ = TestOptions(clock_, out_);
  testing::TsaServer tsa_;
  // 28 bytes of prefix plus 3000 'q' gives the "3028 bytes" that TheProgressLines expects.
  const std::string content_ = "%PDF-1.4 mobil imza belgesi\n" + std::string(3000, 'q');
};

TEST_F(SignatureTest, EveryOperatorEveryKeyBothLevels) {
  const Pki& p = SharedPki();
  struct Case {
    const char* name;
    MobileOperator op;
    const pki::Identity* signer;
    std::vector<pki::Certificate> cas;
    std::string algorithm;
  } cases[] = {
      {"Turkcell RSA", MobileOperator::kTurkcell, &p.rsa, {}, "1.2.840.113549.1.1.11"},
      {"Turkcell P-256", MobileOperator::kTurkcell, &p.p256, {}, "1.2.840.10045.4.3.2"},
      {"Vodafone RSA",
       MobileOperator::kVodafone,
       &p.rsa,
       {p.root.cert, p.intermediate.cert},
       "1.2.840.113549.1.1.11"},
      {"Turk Telekom RSA", MobileOperator::kTurkTelekom, &p.rsa, {}, "1.2.840.113549.1.1.11"},
  };
  // A fresh OperatorStandIn and MemoryStore are built for each case and level, so SignatureCount
  // starts at zero each time.
  for (const Case& c : cases) {
    for (bool timestamped : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (timestamped ? " T" : " BES"));
      OperatorStandIn standIn(c.op, *c.signer, c.cas);
      auto provider = NewProvider(TypeOf(c.op), SettingsFor(standIn), providerOptions_);
      MemoryStore store;
      const std::string source = timestamped ? tsa_.URL() : "";

      // No certificate kept: the first approval identifies it, the second signs.
      out_.Clear();
      // The number is spaced, yet the store key checked below is "5551234567": normalisation drops
      // spaces and the leading 0.
      auto first = CreateMobileSignature(*provider, "0555 123 45 67", AsBytes(content_), "doc.pdf",
                                         source, Options(&store));
      ASSERT_TRUE(first) << first.error().Message() << "\n" << out_.Text();
      // Two approvals: the first identifies the certificate, the second signs attributes that name
      // it.
      EXPECT_EQ(standIn.SignatureCount(), 2);
      EXPECT_NE(out_.Text().find("\n=== Step 4: Rebuild SignedAttributes with actual certificate "
                                 "===\nA second approval is needed"),
                std::string::npos);
      EXPECT_EQ(first->timestamped, timestamped);
      EXPECT_EQ(store.kept.at("5551234567"), c.signer->cert.Der());
      ExpectVerifies(*first);

      // Kept: one approval.
      out_.Clear();
      auto second = CreateMobileSignature(*provider, "05551234567", AsBytes(content_), "doc.pdf",
                                          source, Options(&store));
      ASSERT_TRUE(second) << second.error().Message() << "\n" << out_.Text();
      // Cumulative on the same OperatorStandIn: 2 from the first signature plus 1 now.
      EXPECT_EQ(standIn.SignatureCount(), 3);
      EXPECT_EQ(out_.Text().find("Step 4"), std::string::npos) << out_.Text();
      ExpectVerifies(*second);

      const Inspected in = Inspect(second->signature);
      EXPECT_EQ(in.signers, 1);
      // Holds for the Vodafone case too, although its OperatorStandIn is given root and
      // intermediate.
      EXPECT_EQ(in.certificates, 1);  // the signer's alone, however long the chain
      EXPECT_EQ(in.signerCertificate, c.signer->cert.Der());
      EXPECT_EQ(in.signatureAlgorithm, c.algorithm);
      EXPECT_EQ(in.digestAlgorithm, "2.16.840.1.101.3.4.2.1");
      if (timestamped) {
        EXPECT_EQ(in.unsignedAttributes, 1);
        ASSERT_TRUE(in.timestampToken);
        // The token's imprint is the SHA-256 of the bytes in EncryptedDigest.
        auto ts = testing::OpensslTsVerify(*in.timestampToken, in.encryptedDigest, tsa_.ChainPem());
        EXPECT_TRUE(ts.ok) << ts.output;
        EXPECT_NE(out_.Text().find("\n=== Step 7: Build SignerInfo (CAdES-T) ===\n"),
                  std::string::npos);
      } else {
        EXPECT_EQ(in.unsignedAttributes, 0);
        EXPECT_NE(out_.Text().find("\n=== Step 8: Build SignedData (BES) ===\n"),
                  std::string::npos);
      }
    }
  }
}

TEST_F(SignatureTest, TheProgressLines) {
  const Pki& p = SharedPki();
  // No CA list is passed here, unlike the Vodafone cases.
  OperatorStandIn standIn(MobileOperator::kTurkTelekom, p.rsa);
  auto provider = NewProvider(ProviderType::kTurkTelekom, SettingsFor(standIn), providerOptions_);
  MemoryStore store;
  // Prefilled, so one approval suffices and Step 4 never appears between Step 3 and Step 5.
  store.kept["5551234567"] = p.rsa.cert.Der();
  auto got = CreateMobileSignature(*provider, "05551234567", AsBytes(content_), "doc.pdf", "",
                                   Options(&store));
  ASSERT_TRUE(got) << got.error().Message();
  const std::string text = out_.Text();
  const std::string hash = base::HexEncode(testing::Sha256(AsBytes(content_)));
  // rfind with position 0 only matches at the start, so this is a starts-with check.
  EXPECT_EQ(text.rfind("\n=== Mobile Signature Mode (BES) ===\nPhone number: 05551234567\nFile: "
                       "doc.pdf (3028 bytes)\n\n=== Step 1: Hash content ===\nContent hash "
                       "(SHA-256): " +
                           hash + "\n\n=== Step 2: Build SignedAttributes ===\n",
                       0),
            0u)
      << text;
  const std::string received =
      "\n=== Step 3: Requesting Mobile Signature ===\n"
      "Sending signature request to mobile signature service...\n"
      "Please approve the signature request on your mobile device.\n"
      "Sending signature request to Turk Telekom...\n"
      "✓ Mobile signature received\n"
      "Certificate: Mobil İmzacı\n"
      "Serial: " +
      x509::SerialDecimal(p.rsa.cert.get()) +
      "\n"
      "Issuer: Orvane Mobile Test Sub CA\n"
      "T.C. Kimlik No: " +
      p.rsaId +
      "\n"
      "Signature length: 256 bytes\n"
      "\n=== Step 5: Get Certificate Chain ===\n";
  EXPECT_NE(text.find(received), std::string::npos) << text;
  EXPECT_NE(text.find("1. Signer: Mobil İmzacı\n\n=== Step 7: Build SignerInfo (BES) ===\n\n=== "
                      "Step 8: Build SignedData (BES) ===\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Timestamp"), std::string::npos);
  // The signing time is the clock's: 2024-03-05 10:20:30 UTC as UTCTime.
  EXPECT_NE(std::search(got->signature.begin(), got->signature.end(), std::begin("240305102030Z"),
                        std::end("240305102030Z") - 1),
            got->signature.end());
}

TEST_F(SignatureTest, ARenewedCertificateNeedsASecondApproval) {
  const Pki& p = SharedPki();
  OperatorStandIn standIn(MobileOperator::kVodafone, p.renewed, {p.intermediate.cert});
  auto provider = NewProvider(ProviderType::kVodafone, SettingsFor(standIn), providerOptions_);
  MemoryStore store;
  // Prefilled with the older certificate while the OperatorStandIn signs with p.renewed, so the
  // first reply mismatches the attributes and forces a rebuild.
  store.kept["5551234567"] = p.rsa.cert.Der();  // last time's certificate
  auto got = CreateMobileSignature(*provider, "05551234567", AsBytes(content_), "doc.pdf", "",
                                   Options(&store));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(standIn.SignatureCount(), 2);
  EXPECT_NE(out_.Text().find("⚠ The operator signed with another certificate than the one kept for "
                             "this phone number.\n"),
            std::string::npos);
  EXPECT_EQ(Inspect(got->signature).signerCertificate, p.renewed.cert.Der());
  // The kept entry is replaced by the certificate that actually signed.
  EXPECT_EQ(store.kept.at("5551234567"), p.renewed.cert.Der());
  ExpectVerifies(*got);
}

TEST_F(SignatureTest, RefusedSignatures) {
  const Pki& p = SharedPki();
  struct Case {
    const char* name;
    // Held by value in each Case, so each case counts its own calls.
    LocalProvider provider;
    std::string error;
    size_t calls;
  } cases[] = {
      // The second reply names yet another certificate than the attributes.
      {"the certificate changes again", LocalProvider({&p.rsa, &p.renewed}),
       "mobile signature failed: the operator signed with another certificate (Mobil İmzacı, "
       "serial " +
           x509::SerialDecimal(p.renewed.cert.get()) + ") than the one the signed attributes name",
       2},
      {"a value over other data", LocalProvider({&p.rsa}, true),
       "mobile signature failed: the signature value does not verify with the signer's "
       "certificate",
       2},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore store;
    auto got = CreateMobileSignature(c.provider, "05551234567", AsBytes(content_), "doc.pdf", "",
                                     Options(&store));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_EQ(c.provider.Calls(), c.calls);
    // Nothing is saved when the signature is refused, even though a certificate was identified on
    // the first call.
    EXPECT_TRUE(store.kept.empty());
  }
  // The operator's failure, wrapped; nothing kept.
  OperatorStandIn standIn(MobileOperator::kTurkcell, p.rsa);
  standIn.SetSignatureReply(testing::SignatureReply::kErrorReply);
  standIn.SetErrorMessage("İşlem zaman aşımına uğradı");
  auto provider = NewProvider(ProviderType::kTurkcell, SettingsFor(standIn), providerOptions_);
  MemoryStore store;
  auto got = CreateMobileSignature(*provider, "05551234567", AsBytes(content_), "doc.pdf", "",
                                   Options(&store));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "mobile signature failed: ZENTUErrorBegin İşlem zaman aşımına uğradı ZENTUErrorEnd");
  EXPECT_TRUE(store.kept.empty());
  // The operator's wrong value through a stand-in, with the certificate kept.
  standIn.SetSignatureReply(testing::SignatureReply::kWrongValue);
  // With a kept certificate only one approval is asked for, and its value fails verification.
  store.kept["5551234567"] = p.rsa.cert.Der();
  got = CreateMobileSignature(*provider, "05551234567", AsBytes(content_), "doc.pdf", "",
                              Options(&store));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Contains("does not verify")) << got.error().Message();
}

TEST_F(SignatureTest, AFailedTimestampFallsBackToBes) {
  const Pki& p = SharedPki();
  // The TSA answers 500, so the T-level attempt fails after the signature value exists.
  tsa_.SetMode(testing::TsaMode::kHttpError);
  LocalProvider provider({&p.anonymous});
  auto got = CreateMobileSignature(provider, "05551234567", AsBytes(content_), "doc.pdf",
                                   tsa_.URL(), Options(nullptr));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->timestamped);
  const std::string text = out_.Text();
  // The heading names the level that was requested, not the one produced.
  EXPECT_EQ(text.rfind("\n=== Mobile Signature Mode (CAdES-T) ===\n", 0), 0u);
  EXPECT_NE(text.find("Timestamp source: " + tsa_.URL() + "\n"), std::string::npos);
  EXPECT_NE(text.find("\n=== Step 6: Getting Timestamp Token ===\n"), std::string::npos);
  EXPECT_NE(text.find("⚠ Timestamp failed: HTTP 500: 500 Internal Server Error\n"
                      "Creating BES signature without timestamp...\n\n"
                      "=== Step 7: Build SignerInfo (BES) ===\n\n"
                      "=== Step 8: Build SignedData (BES) ===\n"),
            std::string::npos)
      << text;
  // A signer without a national identity number: no such line.
  EXPECT_EQ(text.find("T.C. Kimlik No"), std::string::npos);
  EXPECT_EQ(Inspect(got->signature).unsignedAttributes, 0);
  // No store: every signature needs the second approval.
  EXPECT_EQ(provider.Calls(), 2u);
  ExpectVerifies(*got);
}

TEST_F(SignatureTest, AStoredTokenMustCoverThisSignatureValue) {
  const Pki& p = SharedPki();
  // Holds the token files, one per case.
  TempDir dir;
  MemoryStore store;
  store.kept["5551234567"] = p.rsa.cert.Der();
  LocalProvider provider({&p.rsa});
  // RSA PKCS#1 v1.5 over the same attributes (one clock, one kept certificate) gives the same
  // value at every signing, so a token can be made for it beforehand.
  auto bes = CreateMobileSignature(provider, "05551234567", AsBytes(content_), "doc.pdf", "",
                                   Options(&store));
  ASSERT_TRUE(bes) << bes.error().Message();
  const Bytes value = Inspect(bes->signature).encryptedDigest;
  timestamp::Options ts;
  ts.progress = out_;
  ts.timeout = std::chrono::seconds(5);
  struct Case {
    const char* file;
    Bytes data;  // what the stored token covers
    bool covers;
  } cases[] = {
      {"another-signature.tst", ToBytes("another signature value"), false},
      {"this-signature.tst", value, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto token = timestamp::GetTimestampToken(tsa_.URL(), c.data, "", "", ts);
    ASSERT_TRUE(token) << token.error().Message();
    const fs::path file = dir / c.file;
    testing::WriteTestFile(file, std::string(AsText(*token)));
    out_.Clear();
    // A file path as the timestamp source makes CreateMobileSignature read the token from the file
    // instead of asking a TSA.
    auto got = CreateMobileSignature(provider, "05551234567", AsBytes(content_), "doc.pdf",
                                     file.string(), Options(&store));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->timestamped, c.covers);
    const Inspected in = Inspect(got->signature);
    // Equal in both cases, which confirms the signing is repeatable as assumed above.
    EXPECT_EQ(in.encryptedDigest, value);
    if (c.covers) {
      // The stored token is embedded byte for byte, not re-requested.
      EXPECT_EQ(in.timestampToken, *token);
      EXPECT_NE(out_.Text().find("✓ CAdES-T signature (timestamp added)\n"), std::string::npos);
    } else {
      EXPECT_EQ(in.unsignedAttributes, 0);
      EXPECT_NE(out_.Text().find("raw token)\n"
                                 "⚠ Timestamp failed: the timestamp token does not cover this "
                                 "signature value: message imprint does not match the request\n"
                                 "Creating BES signature without timestamp...\n\n"
                                 "=== Step 7: Build SignerInfo (BES) ===\n"),
                std::string::npos)
          << out_.Text();
    }
    ExpectVerifies(*got);
  }
}

TEST_F(SignatureTest, OneNumberHoweverWrittenKeepsOneCertificate) {
  TempDir dir;
  const fs::path folder = dir / "mobile_certs";
  // Unlike MemoryStore, a real folder lets the test count the files written.
  FileCertificateStore store(folder);
  LocalProvider provider({&SharedPki().rsa});
  // All four spellings normalise to the same key, so only the first needs identification: 2 + 1 +
  // 1 + 1 = 5 calls below.
  for (const char* number : {"05551234567", "+90 555 123 45 67", "5551234567", "905551234567"}) {
    SCOPED_TRACE(number);
    auto got =
        CreateMobileSignature(provider, number, AsBytes(content_), "doc.pdf", "", Options(&store));
    ASSERT_TRUE(got) << got.error().Message();
  }
  // Two approvals for the first signature, one for each later spelling.
  EXPECT_EQ(provider.Calls(), 5u);
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{"5551234567.der"});
}

TEST(CertificateFiles, KeptPerNumber) {
  TempDir dir;
  // A nested, not yet existing folder: Save creates the whole path.
  const fs::path folder = dir / "Orvane" / "mobile_certs";
  FileCertificateStore store(folder);
  const Bytes der = SharedPki().rsa.cert.Der();
  // Empty folder: Load gives nothing rather than an error.
  EXPECT_FALSE(store.Load("05551234567"));
  ASSERT_TRUE(store.Save("05551234567", der));
  EXPECT_EQ(store.Load("05551234567"), der);
  // The file is readable and writable by its owner only, and the folder below is owner-only too.
  EXPECT_EQ(fs::status(folder / "05551234567.der").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  // FileCertificateStore itself does not normalise: "+905551234567" is its own file beside
  // "05551234567.der".
  ASSERT_TRUE(store.Save("+905551234567", der));
  EXPECT_TRUE(fs::exists(folder / "+905551234567.der"));
  // Nothing that is no number names a file.
  for (const char* bad :
       {"../05551234567", "0555/1", "", "+", "0555.der", "1234567890123456789012345678901234"}) {
    // Each name is refused both for writing and for reading, covering path separators, a dot,
    // empty or bare "+", and an over-long number.
    EXPECT_FALSE(store.Save(bad, der)) << bad;
    EXPECT_FALSE(store.Load(bad)) << bad;
  }
  // Only the two valid saves left files, so none of the refused names wrote anything.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

TEST_F(SignatureTest, AnUnreadableKeptCertificateIsPassedOver) {
  TempDir dir;
  FileCertificateStore store(dir / "mobile_certs");
  // Save accepts any bytes; only reading the certificate back during signing rejects them.
  ASSERT_TRUE(store.Save("5551234567", ToBytes("not a certificate")));
  LocalProvider provider({&SharedPki().rsa});
  auto got = CreateMobileSignature(provider, "05551234567", AsBytes(content_), "doc.pdf", "",
                                   Options(&store));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_NE(out_.Text().find("⚠ Ignoring the certificate kept for this phone number: failed to "
                             "parse certificate: "),
            std::string::npos)
      << out_.Text();
  // The unparsable entry is treated as absent, so identification takes a second approval.
  EXPECT_EQ(provider.Calls(), 2u);
  // The unreadable entry is overwritten with the certificate that signed.
  EXPECT_EQ(store.Load("5551234567"), SharedPki().rsa.cert.Der());
}

}  // namespace
}  // namespace orvane::mobile
