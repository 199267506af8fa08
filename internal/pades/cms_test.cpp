/*
 * Exercises createDetachedCMS and ByteRangeDigestFor against real tokens: each test issues a
 * signer of one key kind under a fresh test CA, loads it into SoftHSM, and signs a digest of
 * content_ taken with the hash the signer demands. The resulting CMS is checked twice, by openssl
 * verification over the detached content and by a small DER walker (Decode, DecodeAttributes,
 * DecodeCertID) that pulls out the SignerInfo fields compared to the expected profile. A loopback
 * TSA supplies timestamps or HTTP errors. Init must run before OpenToken, and both suites skip
 * when SoftHSM2 is absent.
 */
#include "internal/pades/cms.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "internal/asn1/oids.h"
#include "internal/asn1/reader.h"
#include "internal/asn1/signed_data.h"
#include "internal/base/format.h"
#include "internal/base/openssl.h"
#include "internal/base/progress.h"
#include "internal/x509/x509.h"
#include "testing/pkcs11_slots.h"
#include "testing/pki.h"
#include "testing/signature_check.h"
#include "testing/softhsm.h"
#include "testing/tsa_server.h"

namespace orvane::pades {
namespace {

namespace pki = orvane::testing::pki;
using orvane::testing::SoftHsm;
using orvane::testing::TsaMode;
using orvane::testing::TsaServer;

// The PIN both CreateTokenWith and OpenTokenSession use, so the session can log into the token
// just created.
constexpr const char* kPin = "1234";
constexpr const char* kContentType = "1.2.840.113549.1.9.3";
constexpr const char* kMessageDigest = "1.2.840.113549.1.9.4";
constexpr const char* kSigningCertificateV2 = "1.2.840.113549.1.9.16.2.47";
constexpr const char* kSignatureTimeStamp = "1.2.840.113549.1.9.16.2.14";
constexpr const char* kSHA256 = "2.16.840.1.101.3.4.2.1";
constexpr const char* kSHA384 = "2.16.840.1.101.3.4.2.2";
// The SHA-256 DigestInfo prefix of PKCS#1 v1.5 (RFC 8017 9.2 note 1), NULL parameters included.
constexpr uint8_t kSha256DigestInfoPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                               0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                               0x01, 0x05, 0x00, 0x04, 0x20};

// One attribute as the SignerInfo holds it: its type and the elements of its value SET.
struct Attr {
  std::string type;
  std::vector<Bytes> values;
};

// The parts of the one SignerInfo of a detached SignedData that the checks look at.
struct Decoded {
  size_t certificates = 0;
  bool detached = false;
  std::vector<std::string> digestAlgorithms;
  int64_t version = 0;
  std::string digestOID;
  Bytes digestParams;
  Bytes signedSet;  // the signed attributes in their SET form, as the signature covers them
  std::vector<Attr> signedAttrs;
  std::string signatureOID;
  Bytes signatureParams;
  Bytes signature;
  std::optional<std::vector<Attr>> unsignedAttrs;

  // Returns the first attribute of the type, or nullptr when the SignerInfo has none; the tests
  // check separately that each type occurs with one value.
  const Attr* Signed(std::string_view type) const {
    for (const Attr& a : signedAttrs) {
      if (a.type == type) return &a;
    }
    return nullptr;
  }
};

// Declares var from a Result-returning expression and returns its error early; it is undefined
// again after DecodeCertID so it stays local to the decoders.
#define TRY(var, expr) \
  auto var = (expr);   \
  if (!var) return std::unexpected(var.error())

// Walks a list of Attribute SEQUENCEs until the reader is exhausted; each value is kept as its
// full DER element, so a value can be compared byte for byte with an Encode() result.
Result<std::vector<Attr>> DecodeAttributes(asn1::Reader list) {
  std::vector<Attr> attrs;
  while (!list.AtEnd()) {
    TRY(seq, list.ReadSequence());
    TRY(type, seq->ReadObjectIdentifier());
    TRY(values, seq->ReadList(asn1::tags::kSet));
    Attr a{type->ToString(), {}};
    for (BytesView v : *values) a.values.emplace_back(v.begin(), v.end());
    attrs.push_back(std::move(a));
  }
  return attrs;
}

// The parameters are whatever follows the OID, as raw DER: empty when absent, the two bytes of a
// DER NULL for the RSA signature algorithm.
Result<std::pair<std::string, Bytes>> DecodeAlgorithm(asn1::Reader& r) {
  TRY(seq, r.ReadSequence());
  TRY(oid, seq->ReadObjectIdentifier());
  BytesView params = seq->Rest();
  return std::make_pair(oid->ToString(), Bytes(params.begin(), params.end()));
}

// Reads the SignerInfo fields strictly in their DER order (version, sid, digest algorithm, [0]
// signed attributes, signature algorithm, signature, optional [1]); any field out of place fails
// the decode.
Result<Decoded> Decode(BytesView cms) {
  TRY(sd, asn1::ParseSignedData(cms));
  Decoded d;
  d.certificates = sd->Certificates.size();
  // Detached means the encapsulated content is absent; the content only reaches openssl through
  // detachedContent.
  d.detached = !sd->EContent.has_value();
  for (const auto& oid : sd->DigestAlgorithmOIDs) d.digestAlgorithms.push_back(oid.ToString());
  // The signer writes exactly one SignerInfo; any other count is a decode error, not a test value.
  if (sd->SignerInfos.size() != 1) return Fail("not one SignerInfo");
  asn1::Reader top(sd->SignerInfos[0]);
  TRY(si, top.ReadSequence());
  TRY(version, si->ReadInt64());
  d.version = *version;
  // The signer identifier is read only to move past it; its contents are not checked here.
  TRY(sid, si->ReadSequence());
  TRY(digestAlg, DecodeAlgorithm(*si));
  std::tie(d.digestOID, d.digestParams) = *digestAlg;
  TRY(signedElem, si->Read(asn1::ContextTag(0)));
  d.signedSet.assign(signedElem->raw.begin(), signedElem->raw.end());
  // Restores the universal SET tag in place of the [0] tag so signedSet holds the bytes that were
  // hashed; the RSA test recomputes the SHA-256 of exactly this.
  d.signedSet[0] = 0x31;
  TRY(signedList, si->Enter(*signedElem));
  TRY(signedAttrs, DecodeAttributes(*signedList));
  d.signedAttrs = std::move(*signedAttrs);
  TRY(sigAlg, DecodeAlgorithm(*si));
  std::tie(d.signatureOID, d.signatureParams) = *sigAlg;
  TRY(signature, si->ReadOctetString());
  d.signature.assign(signature->begin(), signature->end());
  // An absent [1] leaves unsignedAttrs empty, which is how the tests tell a signature without
  // timestamp.
  TRY(unsignedElem, si->ReadOptional(asn1::ContextTag(1)));
  if (*unsignedElem) {
    TRY(unsignedList, si->Enter(**unsignedElem));
    TRY(unsignedAttrs, DecodeAttributes(*unsignedList));
    d.unsignedAttrs = std::move(*unsignedAttrs);
  }
  // Fails when anything follows the unsigned attributes, so an extra trailing field cannot pass
  // unnoticed.
  TRY(end, si->ExpectEnd("SignerInfo"));
  return d;
}

// The ESSCertIDv2 of a signing-certificate-v2 value: its hash algorithm (empty when absent),
// the certificate hash, the directoryName inside the GeneralNames and the serial's DER.
struct CertID {
  std::string hashOID;
  Bytes hash;
  Bytes issuerName;
  Bytes serialDER;
};

// Accepts only a single ESSCertIDv2 and no policies, matching what the signer produces.
Result<CertID> DecodeCertID(BytesView signingCertificateV2) {
  asn1::Reader top(signingCertificateV2);
  TRY(scv2, top.ReadSequence());
  TRY(certs, scv2->ReadSequence());
  TRY(id, certs->ReadSequence());
  if (!certs->AtEnd() || !scv2->AtEnd()) return Fail("more than one ESSCertIDv2 or policies");
  CertID out;
  // The hash algorithm is optional in ESSCertIDv2; only a leading SEQUENCE means it is present,
  // otherwise hashOID stays empty, as the rsa and p256 cases expect.
  TRY(tag, id->PeekTag());
  if (*tag == asn1::tags::kSequence) {
    TRY(alg, DecodeAlgorithm(*id));
    if (!alg->second.empty()) return Fail("hash algorithm with parameters");
    out.hashOID = alg->first;
  }
  TRY(hash, id->ReadOctetString());
  out.hash.assign(hash->begin(), hash->end());
  TRY(issuerSerial, id->ReadSequence());
  TRY(names, issuerSerial->ReadSequence());
  TRY(directoryName, names->Read(asn1::ContextTag(4)));
  // Keeps the contents of the [4] element, the issuer Name encoding itself, so it compares
  // directly with IssuerNameDer.
  out.issuerName.assign(directoryName->contents.begin(), directoryName->contents.end());
  TRY(serial, issuerSerial->Read(asn1::tags::kInteger));
  // Keeps tag and length with the value, matching the form SerialDer returns.
  out.serialDER.assign(serial->raw.begin(), serial->raw.end());
  return out;
}

#undef TRY

// What the RSA key's signature recovers to: the block the token was given to sign.
Bytes RecoverRsa(X509* cert, BytesView signature) {
  // Borrowed from the certificate, so it is not freed here.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  base::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t len = 0;
  // The first call passes no buffer and only learns the maximum length of the recovered block.
  if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
      EVP_PKEY_verify_recover(ctx.get(), nullptr, &len, signature.data(), signature.size()) != 1) {
    // An empty result makes the caller's 51-byte size assertion fail rather than crash.
    return {};
  }
  Bytes out(len);
  if (EVP_PKEY_verify_recover(ctx.get(), out.data(), &len, signature.data(), signature.size()) !=
      1) {
    return {};
  }
  // The second call may recover fewer bytes than the bound the first call gave; the vector is cut
  // to the real length.
  out.resize(len);
  return out;
}

struct KeyCase {
  const char* label;
  pki::KeyKind kind;
  asn1::HashFunc hash;
  size_t digestSize;
  const char* digestOID;
  const char* signatureOID;
  bool nullParams;                 // the signature algorithm's parameters are NULL (RSA)
  const char* essHashOID;          // "": the ESSCertIDv2 leaves its hash algorithm out
  std::vector<std::string> lines;  // of a signature without timestamp
};

void PrintTo(const KeyCase& k, std::ostream* os) { *os << k.label; }

// The raw signature sizes are the token's output before DER wrapping: 256 bytes for a 2048-bit RSA
// key (2048 / 8), 64 for P-256 as r and s of 32 bytes each, 96 for P-384 as two 48-byte halves.
const KeyCase kKeys[] = {
    {"rsa",
     pki::KeyKind::kRsa2048,
     asn1::HashFunc::kSHA256,
     32,
     kSHA256,
     "1.2.840.113549.1.1.11",
     true,
     "",
     {"PAdES: Raw signature: 256 bytes"}},
    {"p256",
     pki::KeyKind::kP256,
     asn1::HashFunc::kSHA256,
     32,
     kSHA256,
     "1.2.840.10045.4.3.2",
     false,
     "",
     {"PAdES: EC curve P-256, using SHA-256", "PAdES: Raw signature: 64 bytes"}},
    {"p384",
     pki::KeyKind::kP384,
     asn1::HashFunc::kSHA384,
     48,
     kSHA384,
     "1.2.840.10045.4.3.3",
     false,
     kSHA384,
     {"PAdES: EC curve P-384, using SHA-384", "PAdES: Raw signature: 96 bytes"}},
};

class CmsFixture {
 protected:
  // Replaces the placeholder CA with a fresh root and points the timestamp options at the loopback
  // TSA before any token is made.
  void Init() {
    ca_ = pki::MakeRootCA("Orvane Test Root CA");
    options_.timestamp.timeout = std::chrono::milliseconds(10'000);
    // Were the signer ever to fall back on the national service, the loopback TSA would count
    // the request.
    options_.timestamp.nationalURL = tsa_.BaseURL();
    // Progress goes to the capture, so tests can compare the signer's printed lines exactly.
    options_.progress = progress_;
  }

  // A token holding a new signer of the kind, and a session on it.
  pkcs11::TokenSession OpenToken(const std::string& label, pki::KeyKind kind) {
    pki::Identity id =
        pki::Issue(ca_, pki::SignerProfile("Ayşe Yılmaz " + label, pki::NationalId(7)), kind);
    // On failure a default session is returned, which the caller's ASSERT_TRUE(token.Active())
    // then rejects.
    if (auto made = hsm_.CreateTokenWith(label, kPin, id); !made) {
      ADD_FAILURE() << made.error().Message();
      return {};
    }
    auto session = testing::OpenTokenSession(SoftHsm::kModulePath, label, kPin);
    if (!session) {
      ADD_FAILURE() << session.error().Message();
      return {};
    }
    return std::move(*session);
  }

  // The digest of the content, as the caller of the signer computes it.
  Bytes DigestOfContent(const pkcs11::TokenSession& token) {
    auto hash = ByteRangeDigestFor(token.Certificate());
    EXPECT_TRUE(hash) << hash.error().Message();
    // Falls back to SHA-256 only so the test can go on after the EXPECT has already recorded the
    // failure.
    return asn1::Digest(hash.value_or(asn1::HashFunc::kSHA256), AsBytes(content_));
  }

  // openssl cms -verify over the detached content; with cades, also the ESS signing
  // certificate's binding to the signer.
  void ExpectOpensslVerifies(BytesView cms, bool cades) {
    using Trust = testing::CmsVerifyCall::Trust;
    // The trust PEM includes the TSA chain so that a CMS carrying a signature timestamp also
    // verifies.
    auto verdict = testing::OpensslCmsVerify({.signature = cms,
                                              .detachedContent = AsBytes(content_),
                                              .trust = cades ? Trust::kCades : Trust::kChain,
                                              .caPem = ca_.cert.Pem() + tsa_.ChainPem()});
    EXPECT_TRUE(verdict.ok) << verdict.output;
  }

  SoftHsm hsm_;
  TsaServer tsa_;
  // Replaced in Init; the initializer only gives the member a value before then.
  pki::Identity ca_ = pki::MakeRootCA("unused");
  base::ProgressCapture progress_;
  Options options_;
  const std::string content_ = "%PDF-1.7 byte ranges: bir belge, iki aralık.\n";
};

class CmsKeyTest : public CmsFixture, public ::testing::TestWithParam<KeyCase> {
 protected:
  static void SetUpTestSuite() {
    // Skipping in SetUpTestSuite skips every test of the suite at once on machines without
    // SoftHSM2.
    if (!SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 is not installed";
  }
  void SetUp() override { Init(); }
};

// Instances are named by label, giving test names such as
// Keys/CmsKeyTest.DetachedCMSVerifiesWithTheKeysProfile/p384.
INSTANTIATE_TEST_SUITE_P(Keys, CmsKeyTest, ::testing::ValuesIn(kKeys),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_P(CmsKeyTest, DetachedCMSVerifiesWithTheKeysProfile) {
  const KeyCase& k = GetParam();
  pkcs11::TokenSession token = OpenToken(k.label, k.kind);
  ASSERT_TRUE(token.Active());
  auto hash = ByteRangeDigestFor(token.Certificate());
  ASSERT_TRUE(hash) << hash.error().Message();
  EXPECT_EQ(*hash, k.hash);
  const Bytes digest = DigestOfContent(token);
  ASSERT_EQ(digest.size(), k.digestSize);

  // Level bes with an empty source: the signer must neither require nor fetch a timestamp.
  auto cms = createDetachedCMS(token, digest, "bes", "", "", "", options_);
  ASSERT_TRUE(cms) << cms.error().Message();
  // The exact line list also proves that nothing about timestamps was printed.
  EXPECT_EQ(progress_.Lines(), k.lines);
  ExpectOpensslVerifies(*cms, false);
  ExpectOpensslVerifies(*cms, true);

  auto d = Decode(*cms);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_TRUE(d->detached);
  EXPECT_EQ(d->certificates, 1u);
  EXPECT_EQ(d->digestAlgorithms, std::vector<std::string>{k.digestOID});
  EXPECT_EQ(d->version, 1);
  EXPECT_EQ(d->digestOID, k.digestOID);
  EXPECT_TRUE(d->digestParams.empty());
  EXPECT_EQ(d->signatureOID, k.signatureOID);
  EXPECT_EQ(d->signatureParams, k.nullParams ? Bytes({0x05, 0x00}) : Bytes{});
  EXPECT_FALSE(d->unsignedAttrs.has_value());

  // Exactly the three attributes, in DER SET order: no signing-time, no policy.
  std::vector<std::string> types;
  for (const Attr& a : d->signedAttrs) types.push_back(a.type);
  // Sorted as strings, the expected order is signing-certificate-v2 first, because its OID
  // continues with 16 where the other two continue with 3 and 4.
  std::vector<std::string> sorted = types;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted,
            (std::vector<std::string>{kSigningCertificateV2, kContentType, kMessageDigest}));
  for (const Attr& a : d->signedAttrs) EXPECT_EQ(a.values.size(), 1u) << a.type;
  const Attr* md = d->Signed(kMessageDigest);
  ASSERT_NE(md, nullptr);
  // The attribute value is the digest wrapped as a DER OCTET STRING, compared against the
  // encoder's own output.
  EXPECT_EQ(md->values[0], asn1::OctetStringView(digest).Encode());
  const Attr* ct = d->Signed(kContentType);
  ASSERT_NE(ct, nullptr);
  EXPECT_EQ(ct->values[0], asn1::ObjectId(asn1::kOIDData).Encode());

  const Attr* sc = d->Signed(kSigningCertificateV2);
  ASSERT_NE(sc, nullptr);
  auto id = DecodeCertID(sc->values[0]);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->hashOID, k.essHashOID);
  // The certificate hash uses the key's hash, so it is 32 bytes for rsa and p256 and 48 for p384.
  EXPECT_EQ(id->hash, asn1::Digest(k.hash, token.CertificateDer()));
  EXPECT_EQ(id->hash.size(), k.digestSize);
  EXPECT_EQ(id->issuerName, x509::IssuerNameDer(token.Certificate()));
  EXPECT_EQ(id->serialDER, x509::SerialDer(token.Certificate()).value_or(Bytes{}));

  if (k.kind == pki::KeyKind::kRsa2048) {
    // What the token signed: the 51-byte DigestInfo over the SET's SHA-256.
    Bytes block = RecoverRsa(token.Certificate(), d->signature);
    ASSERT_EQ(block.size(), 51u);
    EXPECT_TRUE(std::equal(std::begin(kSha256DigestInfoPrefix), std::end(kSha256DigestInfoPrefix),
                           block.begin()));
    // 19 prefix bytes plus the 32-byte SHA-256 make the 51; the tail past offset 19 must be the
    // hash of the signed attributes in SET form.
    EXPECT_EQ(Bytes(block.begin() + 19, block.end()), asn1::Sha256(d->signedSet));
  }
}

TEST_P(CmsKeyTest, SignatureTimestampCoversTheSignatureValue) {
  const KeyCase& k = GetParam();
  pkcs11::TokenSession token = OpenToken(k.label, k.kind);
  ASSERT_TRUE(token.Active());
  const Bytes digest = DigestOfContent(token);
  // Level t with a working TSA: the timestamp is required and must arrive as the single unsigned
  // attribute.
  auto cms = createDetachedCMS(token, digest, "t", tsa_.URL(), "", "", options_);
  ASSERT_TRUE(cms) << cms.error().Message();
  ExpectOpensslVerifies(*cms, true);
  const std::string out = progress_.Text();
  EXPECT_NE(out.find("PAdES: Getting signature timestamp...\n"), std::string::npos) << out;
  EXPECT_NE(out.find("PAdES: Signature timestamp received: "), std::string::npos) << out;

  auto d = Decode(*cms);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->signedAttrs.size(), 3u);
  ASSERT_TRUE(d->unsignedAttrs.has_value());
  ASSERT_EQ(d->unsignedAttrs->size(), 1u);
  const Attr& ts = d->unsignedAttrs->front();
  EXPECT_EQ(ts.type, kSignatureTimeStamp);
  ASSERT_EQ(ts.values.size(), 1u);
  // The size the signer printed must equal the timestamp token's size as stored in the attribute.
  EXPECT_NE(out.find(base::Sprintf("PAdES: Signature timestamp received: %d bytes\n",
                                   ts.values[0].size())),
            std::string::npos);
  // Checks the timestamp's message imprint against the signature value, not against the content.
  auto verdict = testing::OpensslTsVerify(ts.values[0], d->signature, tsa_.ChainPem());
  EXPECT_TRUE(verdict.ok) << verdict.output;
}

class CmsLevelTest : public CmsFixture, public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 is not installed";
  }
  void SetUp() override { Init(); }
};

TEST_F(CmsLevelTest, LevelsDecideWhatAMissingOrFailedTimestampMeans) {
  pkcs11::TokenSession token = OpenToken("levels", pki::KeyKind::kP256);
  ASSERT_TRUE(token.Active());
  const Bytes digest = DigestOfContent(token);
  // A loopback port with nothing behind it.
  const std::string unreachable =
      base::Sprintf("http://127.0.0.1:%d/", testing::FreeLoopbackPort());
  enum class Source { kNone, kUnreachable, kFailing };
  struct Case {
    std::string level;
    Source source;
    std::string error;  // empty: a signature without timestamp; else the start of the error
    bool signs;         // the token signed
  };
  const Case cases[] = {
      {"bes", Source::kUnreachable, "", true},
      {"bes", Source::kFailing, "", true},
      {"bes", Source::kNone, "", true},
      {"", Source::kNone, "", true},
      {"T", Source::kNone, "", true},  // not a keyword: behaves as bes
      {"t", Source::kUnreachable, "timestamp required for PAdES t: HTTP POST: ", true},
      {"t", Source::kFailing, "timestamp required for PAdES t: HTTP 500", true},
      {"esa", Source::kUnreachable, "timestamp required for PAdES esa: HTTP POST: ", true},
      {"t", Source::kNone, "timestamp required for PAdES t: no timestamp source", false},
      {"esa", Source::kNone, "timestamp required for PAdES esa: no timestamp source", false},
  };
  for (const Case& c : cases) {
    const std::string source = c.source == Source::kNone          ? ""
                               : c.source == Source::kUnreachable ? unreachable
                                                                  : tsa_.URL();
    SCOPED_TRACE("level \"" + c.level + "\" source \"" + source + "\"");
    // The mode is set per case so a kFailing case does not leave the TSA returning errors for
    // later cases.
    tsa_.SetMode(c.source == Source::kFailing ? TsaMode::kHttpError : TsaMode::kGrant);
    progress_.Clear();
    const int requestsBefore = tsa_.RequestCount();
    auto cms = createDetachedCMS(token, digest, c.level, source, "user", "secret", options_);
    const std::string out = progress_.Text();
    // Only the t and esa cases with no source are refused before the token signs; every other case
    // reaches the raw signature line.
    EXPECT_EQ(out.find("PAdES: Raw signature: ") != std::string::npos, c.signs) << out;
    EXPECT_EQ(out.find("PAdES: Getting signature timestamp...\n") != std::string::npos,
              c.source != Source::kNone)
        << out;
    // The timestamp password must never appear in printed progress, whatever the outcome.
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
    if (c.source == Source::kNone) {
      EXPECT_EQ(tsa_.RequestCount(), requestsBefore) << "a timestamp service was contacted";
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(cms);
      EXPECT_TRUE(cms.error().Message().starts_with(c.error)) << cms.error().Message();
      if (c.source == Source::kNone) {
        // With no source the cause is fixed text, so the whole message is known; otherwise only
        // its start is.
        EXPECT_EQ(cms.error().Message(), c.error);
      }
      // A required timestamp that fails ends the call with an error and never prints the
      // continuing-without warning.
      EXPECT_EQ(out.find("PAdES: Timestamp failed"), std::string::npos) << out;
      EXPECT_EQ(cms.error().Message().find("secret"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(cms) << cms.error().Message();
    ExpectOpensslVerifies(*cms, true);
    auto d = Decode(*cms);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_FALSE(d->unsignedAttrs.has_value());
    EXPECT_EQ(d->signedAttrs.size(), 3u);
    const bool warned =
        out.find("PAdES: Timestamp failed (continuing without): ") != std::string::npos;
    // The warning appears exactly when a source was given and failed; a missing source stays
    // silent.
    EXPECT_EQ(warned, c.source != Source::kNone) << out;
    EXPECT_EQ(out.find("PAdES: Signature timestamp received"), std::string::npos) << out;
  }
}

TEST_F(CmsLevelTest, DigestOfTheWrongLengthIsRefusedBeforeTheTokenSigns) {
  pkcs11::TokenSession token = OpenToken("p384", pki::KeyKind::kP384);
  ASSERT_TRUE(token.Active());
  // A SHA-256 digest for a P-384 signer, whose SignerInfo names SHA-384.
  const Bytes digest = asn1::Sha256(AsBytes(content_));
  auto cms = createDetachedCMS(token, digest, "bes", "", "", "", options_);
  ASSERT_FALSE(cms);
  EXPECT_EQ(cms.error().Message(), "byte-range digest of 32 bytes, expected 48");
  // No raw signature line proves the token was never asked to sign.
  EXPECT_EQ(progress_.Text().find("PAdES: Raw signature"), std::string::npos);
}

}  // namespace
}  // namespace orvane::pades
