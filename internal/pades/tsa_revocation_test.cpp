#include "internal/pades/tsa_revocation.h"

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>

#include "internal/asn1/digest.h"
#include "internal/base/openssl.h"
#include "internal/base/progress.h"
#include "internal/timestamp/records.h"
#include "internal/timestamp/timestamp.h"
#include "internal/timestamp/token_parts.h"
#include "testing/loopback_server.h"
#include "testing/pki.h"
#include "testing/revocation_services.h"
#include "testing/signature_check.h"
#include "testing/softhsm.h"
#include "testing/temp_dir.h"
#include "testing/tsa_server.h"

namespace orvane::pades {
namespace {

namespace fs = std::filesystem;
namespace pki = orvane::testing::pki;
using orvane::testing::TempDir;
using orvane::testing::TsaMode;
using orvane::testing::TsaServer;
using orvane::testing::WriteTestFile;

constexpr const char* kRevocationValuesOID = "1.2.840.113549.1.9.16.2.24";
const Bytes kData = ToBytes("the signature value under the document timestamp");

// A small well-formed Attribute { OID, SET { OCTET STRING } } with a private arc.
Bytes TestAttribute(const std::string& arc, size_t valueSize = 4) {
  auto oid = asn1::ObjectIdentifier::FromText("1.3.6.1.4.1.99999.105." + arc);
  EXPECT_TRUE(oid.has_value());
  return asn1::Sequence({asn1::ObjectId(oid.value_or(asn1::ObjectIdentifier{})),
                         asn1::Set({asn1::OctetString(Bytes(valueSize, 0x5A))})})
      .Encode();
}

// The first SignerInfo of a token: its raw bytes and its elements as they stand.
struct FirstSigner {
  BytesView raw;
  std::vector<BytesView> elements;
  BytesView others;  // the SignerInfos after it
};
FirstSigner WalkFirstSigner(BytesView token) {
  FirstSigner out;
  auto parts = timestamp::SplitToken(token);
  EXPECT_TRUE(parts.has_value());
  if (!parts) return out;
  asn1::Reader top(parts->signerInfos);
  auto set = top.ReadSet();
  EXPECT_TRUE(set.has_value());
  if (!set) return out;
  auto first = set->Read(asn1::tags::kSequence);
  EXPECT_TRUE(first.has_value());
  if (!first) return out;
  out.raw = first->raw;
  out.others = set->Rest();
  asn1::Reader si(first->contents);
  while (!si.AtEnd()) {
    auto e = si.Read();
    EXPECT_TRUE(e.has_value());
    if (!e) break;
    out.elements.push_back(e->raw);
  }
  return out;
}

// The elements inside the [1] unsigned attributes of a walked SignerInfo (empty when none).
std::vector<Bytes> UnsignedAttributes(const FirstSigner& si) {
  std::vector<Bytes> out;
  if (si.elements.empty() || si.elements.back()[0] != 0xA1) return out;
  asn1::Reader r(si.elements.back());
  auto list = r.ReadList(asn1::ContextTag(1));
  EXPECT_TRUE(list.has_value());
  for (BytesView e : list.value_or(std::vector<BytesView>{})) out.emplace_back(e.begin(), e.end());
  return out;
}

// A token of the parts with the first SignerInfo made of these elements, the other SignerInfos
// after it; the certificate and CRL lists written even when empty when asked.
Bytes TokenWith(timestamp::TokenParts parts, const std::vector<BytesView>& siElements,
                BytesView others = {}, bool emptyCertList = false) {
  std::vector<asn1::Value> si;
  for (BytesView e : siElements) si.push_back(asn1::Value::RawView(e));
  std::vector<asn1::Value> infos;
  infos.push_back(asn1::Sequence(std::move(si)));
  if (!others.empty()) infos.push_back(asn1::Value::RawView(others));
  const Bytes signerInfos = asn1::Set(std::move(infos)).Encode();
  parts.signerInfos = signerInfos;
  if (!emptyCertList) return timestamp::JoinToken(parts);
  std::vector<asn1::Value> members;
  members.push_back(asn1::IntegerValue(parts.version));
  members.push_back(asn1::Value::RawView(parts.digestAlgorithms));
  members.push_back(asn1::Value::RawView(parts.encapContentInfo));
  members.push_back(asn1::Value::Constructed(asn1::ContextTag(0), {}));
  members.push_back(asn1::Value::Constructed(asn1::ContextTag(1), {}));
  members.push_back(asn1::Value::RawView(signerInfos));
  return asn1::Sequence({asn1::ObjectId(parts.contentType),
                         asn1::Explicit(0, asn1::Sequence(std::move(members)))})
      .Encode();
}

class TsaRevocationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    services_ = new testing::LoopbackServer();
    dir_ = new TempDir();
    pki::CertProfile profile = pki::TsaProfile();
    profile.ocspUrl = services_->URL("/tsa-ocsp");
    profile.caIssuersUrl = services_->URL("/tsa-ca.cer");
    ocspTsa_ = new TsaServer(profile);
    plainTsa_ = new TsaServer();
    ServeOcsp(*ocspTsa_);
    const Bytes caDer = ocspTsa_->CA().cert.Der();
    services_->SetHandler("/tsa-ca.cer", [caDer](const httpserver::Request&) {
      if (!serveIssuer_) return httpserver::Response::Text(404, "gone");
      httpserver::Response r;
      r.body = std::string(AsText(caDer));
      return r;
    });
  }
  static void TearDownTestSuite() {
    delete ocspTsa_;
    delete plainTsa_;
    delete services_;
    delete dir_;
  }
  void SetUp() override {
    serveIssuer_ = true;
    ocspDown_ = false;
  }

  // `openssl ocsp` answering for the TSA certificate, signed by the TSA's root CA.
  static void ServeOcsp(const TsaServer& tsa) {
    const fs::path work = *dir_ / "ocsp";
    fs::create_directories(work);
    WriteTestFile(work / "index.txt", orvane::testing::IndexLine(tsa.Tsa(), false));
    orvane::testing::WriteIdentity(work, "ca", tsa.CA());
    services_->SetHandler("/tsa-ocsp", [work](const httpserver::Request& r) {
      if (ocspDown_) return httpserver::Response::Text(500, "responder down");
      static std::mutex mu;
      std::lock_guard lock(mu);
      return orvane::testing::OpensslOcspReply(work, r.body);
    });
  }

  // A token made by the TSA over kData, without sockets.
  static Bytes Token(TsaServer& tsa, TsaMode mode = TsaMode::kGrant) {
    tsa.SetMode(mode);
    auto req = timestamp::NewTimeStampReq(asn1::Sha256(kData));
    EXPECT_TRUE(req.has_value());
    auto der = timestamp::EncodeTimeStampReq(*req);
    EXPECT_TRUE(der.has_value());
    httpserver::Request r;
    r.method = "POST";
    r.body = std::string(AsText(*der));
    httpserver::Response resp = tsa.Serve(r);
    tsa.SetMode(TsaMode::kGrant);
    EXPECT_EQ(resp.status, 200);
    auto token = timestamp::extractTimeStampTokenFromResponse(AsBytes(resp.body));
    EXPECT_TRUE(token.has_value());
    return token.value_or(Bytes{});
  }

  // `openssl cms -verify` of the token's SignerInfo against the TSA's chain (its signature over
  // the signed attributes, the message digest of the TSTInfo), and `openssl ts -verify`.
  static void ExpectVerifies(BytesView token, const TsaServer& tsa) {
    auto cms = testing::OpensslCmsVerify({.signature = token,
                                          .trust = testing::CmsVerifyCall::Trust::kChain,
                                          .caPem = tsa.ChainPem()});
    EXPECT_TRUE(cms.ok) << cms.output;
    auto verdict = testing::OpensslTsVerify(token, kData, tsa.ChainPem());
    EXPECT_TRUE(verdict.ok) << verdict.output;
  }

  // The OCSP responses of the token's revocation-values attribute, read with OpenSSL.
  static std::vector<Bytes> OcspResponsesOf(BytesView token) {
    std::vector<Bytes> out;
    const unsigned char* p = token.data();
    base::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(token.size())));
    EXPECT_TRUE(cms != nullptr);
    if (!cms) return out;
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
    base::Asn1ObjectPtr obj(OBJ_txt2obj(kRevocationValuesOID, 1));
    const int idx = CMS_unsigned_get_attr_by_OBJ(si, obj.get(), -1);
    EXPECT_GE(idx, 0);
    if (idx < 0) return out;
    const ASN1_TYPE* t = X509_ATTRIBUTE_get0_type(CMS_unsigned_get_attr(si, idx), 0);
    const Bytes values = base::I2d(i2d_ASN1_TYPE, t, "attribute value").value_or(Bytes{});
    // RevocationValues ::= SEQUENCE { crlVals [0] OPTIONAL, ocspVals [1] SEQUENCE OF
    // BasicOCSPResponse OPTIONAL } (RFC 5126 6.3.4, explicit tags).
    asn1::Reader r(values);
    auto seq = r.ReadSequence();
    EXPECT_TRUE(seq.has_value());
    if (!seq) return out;
    EXPECT_FALSE(seq->ReadOptional(asn1::ContextTag(0)).value_or(std::nullopt).has_value());
    auto ocspVals = seq->ReadExplicit(1);
    EXPECT_TRUE(ocspVals.has_value());
    if (!ocspVals) return out;
    auto list = ocspVals->ReadList(asn1::tags::kSequence);
    EXPECT_TRUE(list.has_value());
    for (BytesView e : list.value_or(std::vector<BytesView>{}))
      out.emplace_back(e.begin(), e.end());
    return out;
  }

  // Whether a BasicOCSPResponse answers "good" for the TSA certificate (its CertID, in the
  // hash algorithm the request chose, names the TSA certificate under its root).
  static bool AnswersGoodFor(BytesView basic, const TsaServer& tsa) {
    const unsigned char* p = basic.data();
    OCSP_BASICRESP* resp = d2i_OCSP_BASICRESP(nullptr, &p, static_cast<long>(basic.size()));
    if (resp == nullptr) return false;
    bool good = false;
    for (int i = 0; i < OCSP_resp_count(resp) && !good; ++i) {
      OCSP_SINGLERESP* single = OCSP_resp_get0(resp, i);
      auto* id = const_cast<OCSP_CERTID*>(OCSP_SINGLERESP_get0_id(single));
      ASN1_OBJECT* md = nullptr;
      OCSP_id_get0_info(nullptr, &md, nullptr, nullptr, id);
      OCSP_CERTID* want =
          OCSP_cert_to_id(EVP_get_digestbyobj(md), tsa.Tsa().cert.get(), tsa.CA().cert.get());
      int reason = 0;
      good = want != nullptr && OCSP_id_cmp(want, id) == 0 &&
             OCSP_single_get0_status(single, &reason, nullptr, nullptr, nullptr) ==
                 V_OCSP_CERTSTATUS_GOOD;
      OCSP_CERTID_free(want);
    }
    OCSP_BASICRESP_free(resp);
    return good;
  }

  static timestamp::TokenParts Parts(BytesView token) {
    auto parts = timestamp::SplitToken(token);
    EXPECT_TRUE(parts.has_value());
    return parts.value_or(timestamp::TokenParts{});
  }

  static inline testing::LoopbackServer* services_ = nullptr;
  static inline TempDir* dir_ = nullptr;
  static inline TsaServer* ocspTsa_ = nullptr;
  static inline TsaServer* plainTsa_ = nullptr;
  static inline std::atomic<bool> serveIssuer_{true};
  static inline std::atomic<bool> ocspDown_{false};
};

// The authority's OCSP response lands in the first SignerInfo; everything it signed, and
// every other element, keeps its bytes, so both openssl verifiers still accept the token. The
// issuer comes from the token's certificates or, when the token lacks it, from the TSA
// certificate's CA-issuer address.
TEST_F(TsaRevocationTest, TokenCarriesTheAuthoritysOcspResponse) {
  const Bytes full = Token(*ocspTsa_);
  timestamp::TokenParts parts = Parts(full);
  ASSERT_EQ(parts.certificates.size(), 2u);  // the TSA certificate and its root
  timestamp::TokenParts tsaOnly = parts;
  tsaOnly.certificates.resize(1);
  const Bytes withoutRoot = timestamp::JoinToken(tsaOnly);
  struct Case {
    const char* name;
    BytesView token;
  } cases[] = {{"issuer in the token", full}, {"issuer downloaded", withoutRoot}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ProgressCapture progress;
    Options options;
    options.progress = progress;
    auto out = injectTSARevocationValues(c.token, options);
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    const std::string text = progress.Text();
    EXPECT_NE(text.find("Fetching OCSP for TSA cert: Orvane Test Time Stamp Authority\n"),
              std::string::npos)
        << text;
    ExpectVerifies(*out, *ocspTsa_);

    std::vector<Bytes> responses = OcspResponsesOf(*out);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_TRUE(AnswersGoodFor(responses[0], *ocspTsa_));

    // Every element before the unsigned attributes as received; the attribute is the only one.
    FirstSigner before = WalkFirstSigner(c.token);
    FirstSigner after = WalkFirstSigner(*out);
    ASSERT_EQ(after.elements.size(), before.elements.size() + 1);
    for (size_t i = 0; i < before.elements.size(); ++i) {
      EXPECT_TRUE(std::ranges::equal(after.elements[i], before.elements[i])) << i;
    }
    std::vector<Bytes> attrs = UnsignedAttributes(after);
    ASSERT_EQ(attrs.size(), 1u);
    timestamp::TokenParts in = Parts(c.token), got = Parts(*out);
    EXPECT_TRUE(std::ranges::equal(got.encapContentInfo, in.encapContentInfo));
    EXPECT_TRUE(std::ranges::equal(got.digestAlgorithms, in.digestAlgorithms));
    ASSERT_EQ(got.certificates.size(), in.certificates.size());
    for (size_t i = 0; i < in.certificates.size(); ++i) {
      EXPECT_TRUE(std::ranges::equal(got.certificates[i], in.certificates[i]));
    }
    // The progress line counts the bytes of the response as the responder sent it; the
    // attribute holds its BasicOCSPResponse.
    EXPECT_NE(text.find("TSA OCSP response: "), std::string::npos) << text;
  }
}

// Each failure names its cause, and the caller keeps the token it had.
TEST_F(TsaRevocationTest, FailuresNameTheirCause) {
  const Bytes full = Token(*ocspTsa_);
  timestamp::TokenParts tsaOnly = Parts(full);
  tsaOnly.certificates.resize(1);
  const Bytes withoutRoot = timestamp::JoinToken(tsaOnly);
  struct Case {
    const char* name;
    Bytes token;
    bool issuerServed;
    bool ocspDown;
    std::string error;  // the whole text, or its start when it ends in ": "
  } cases[] = {
      {"no certificates", Token(*ocspTsa_, TsaMode::kNoCerts), true, false,
       "no TSA certs in token: the token carries no certificates"},
      {"not a token", ToBytes("not DER"), true, false,
       "no TSA certs in token: parse timestamp ContentInfo: "},
      {"no OCSP address", Token(*plainTsa_), true, false, "no TSA cert with OCSP URL found"},
      {"issuer nowhere", withoutRoot, false, false, "TSA issuer cert not found"},
      {"responder down", full, true, true, "get TSA OCSP: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serveIssuer_ = c.issuerServed;
    ocspDown_ = c.ocspDown;
    base::ProgressCapture progress;
    Options options;
    options.progress = progress;
    auto out = injectTSARevocationValues(c.token, options);
    ASSERT_FALSE(out.has_value());
    const std::string message = out.error().Message();
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(c.error)) << message;
      EXPECT_GT(message.size(), c.error.size()) << message;
    } else {
      EXPECT_EQ(message, c.error);
    }
  }
}

// Earlier unsigned attributes stay, in their order (not sorted), before the new one; the
// signature still verifies after each addition.
TEST_F(TsaRevocationTest, EarlierUnsignedAttributesKeepTheirOrder) {
  const Bytes token = Token(*plainTsa_);
  // Their encodings sort the other way round, so a SET OF sort would swap them.
  const Bytes a = TestAttribute("9", 6), b = TestAttribute("1", 3), c = TestAttribute("5");
  auto once = injectUnsignedAttrIntoTSToken(token, a);
  ASSERT_TRUE(once.has_value()) << once.error().Message();
  auto twice = injectUnsignedAttrIntoTSToken(*once, b);
  ASSERT_TRUE(twice.has_value()) << twice.error().Message();
  auto thrice = injectUnsignedAttrIntoTSToken(*twice, c);
  ASSERT_TRUE(thrice.has_value()) << thrice.error().Message();
  EXPECT_EQ(UnsignedAttributes(WalkFirstSigner(*thrice)), (std::vector<Bytes>{a, b, c}));
  ExpectVerifies(*thrice, *plainTsa_);
}

// With two SignerInfos only the first changes; the second is copied byte for byte.
TEST_F(TsaRevocationTest, SecondSignerInfoKeepsItsBytes) {
  const Bytes token = Token(*ocspTsa_);
  const Bytes other = Token(*plainTsa_);
  FirstSigner first = WalkFirstSigner(token);
  FirstSigner second = WalkFirstSigner(other);
  const Bytes twoSigners = TokenWith(Parts(token), first.elements, second.raw);
  const Bytes attr = TestAttribute("2");
  auto out = injectUnsignedAttrIntoTSToken(twoSigners, attr);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  FirstSigner got = WalkFirstSigner(*out);
  EXPECT_TRUE(std::ranges::equal(got.others, second.raw));
  EXPECT_EQ(UnsignedAttributes(got), std::vector<Bytes>{attr});
}

// A certificate (or CRL) list present but empty is not written back.
TEST_F(TsaRevocationTest, EmptyListsAreNotWrittenBack) {
  const Bytes token = Token(*plainTsa_);
  timestamp::TokenParts parts = Parts(token);
  parts.certificates.clear();
  parts.crls.clear();
  const Bytes withEmpty = TokenWith(parts, WalkFirstSigner(token).elements, {}, true);
  ASSERT_EQ(Parts(withEmpty).certificates.size(), 0u);
  auto out = injectUnsignedAttrIntoTSToken(withEmpty, TestAttribute("3"));
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  // The SignedData's members: version, digestAlgorithms, encapContentInfo, signerInfos.
  asn1::Reader top(*out);
  auto ci = top.ReadSequence();
  ASSERT_TRUE(ci.has_value());
  ASSERT_TRUE(ci->ReadObjectIdentifier().has_value());
  auto content = ci->ReadExplicit(0);
  ASSERT_TRUE(content.has_value());
  auto sd = content->ReadSequence();
  ASSERT_TRUE(sd.has_value());
  std::vector<uint8_t> tagBytes;
  while (!sd->AtEnd()) {
    auto e = sd->Read();
    ASSERT_TRUE(e.has_value());
    tagBytes.push_back(e->raw[0]);
  }
  EXPECT_EQ(tagBytes, (std::vector<uint8_t>{0x02, 0x31, 0x30, 0x31}));
}

// Lengths of any size: a SignerInfo past 65535 bytes (three length octets) and past 16 MiB
// (four) is written in the minimal DER form and verifies.
TEST_F(TsaRevocationTest, LongLengthsAreMinimalDER) {
  const Bytes token = Token(*plainTsa_);
  struct Case {
    size_t valueSize;
    uint8_t lengthForm;  // the SignerInfo's first length octet
  } cases[] = {{70'000, 0x83}, {(size_t{1} << 24) + 10, 0x84}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.valueSize);
    const Bytes attr = TestAttribute("4", c.valueSize);
    auto out = injectUnsignedAttrIntoTSToken(token, attr);
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_TRUE(asn1::Validate(*out).has_value());
    FirstSigner got = WalkFirstSigner(*out);
    ASSERT_FALSE(got.raw.empty());
    EXPECT_EQ(got.raw[1], c.lengthForm);
    EXPECT_EQ(UnsignedAttributes(got), std::vector<Bytes>{attr});
    EXPECT_EQ((*out)[1], c.lengthForm);  // the ContentInfo too
    ExpectVerifies(*out, *plainTsa_);
  }
}

// A token cut at every position, as a whole and inside its first SignerInfo (the outer
// layers re-wrapped around the cut), fails with the error of the element that was cut.
TEST_F(TsaRevocationTest, TruncatedTokensNameTheElement) {
  const Bytes attr = TestAttribute("6");
  auto withUnsigned = injectUnsignedAttrIntoTSToken(Token(*plainTsa_), attr);
  ASSERT_TRUE(withUnsigned.has_value());
  const Bytes& token = *withUnsigned;
  for (size_t n = 0; n < token.size(); ++n) {
    auto out = injectUnsignedAttrIntoTSToken(BytesView(token).first(n), attr);
    ASSERT_FALSE(out.has_value()) << n;
    EXPECT_TRUE(out.error().Message().starts_with("parse ContentInfo: ")) << n;
  }

  FirstSigner si = WalkFirstSigner(token);
  ASSERT_EQ(si.elements.size(), 7u);  // version .. unsignedAttrs
  const char* names[] = {"version", "sid", "digestAlg",    "signedAttrs",
                         "sigAlg",  "sig", "unsignedAttrs"};
  Bytes contents;
  std::vector<size_t> ends;
  for (BytesView e : si.elements) {
    contents.insert(contents.end(), e.begin(), e.end());
    ends.push_back(contents.size());
  }
  const timestamp::TokenParts parts = Parts(token);
  for (size_t n = 0; n <= contents.size(); ++n) {
    const Bytes cut = TokenWith(parts, {BytesView(contents).first(n)});
    auto out = injectUnsignedAttrIntoTSToken(cut, attr);
    size_t element = 0;
    while (element < ends.size() && ends[element] <= n) ++element;
    const size_t start = element == 0 ? 0 : ends[element - 1];
    if (element == ends.size() || (element == 6 && n == start)) {
      EXPECT_TRUE(out.has_value()) << n;  // whole, or cut just before the unsigned attributes
      continue;
    }
    // Cut just before the optional signed attributes: the walk looks for sigAlg there.
    if (element == 3 && n == start) element = 4;
    ASSERT_FALSE(out.has_value()) << n;
    const std::string want = std::string("parse SI ") + names[element] + ": ";
    EXPECT_TRUE(out.error().Message().starts_with(want)) << n << ": " << out.error().Message();
  }
}

// Wrong tags and huge length fields at each layer give that layer's error.
TEST_F(TsaRevocationTest, HostileTokensNameTheLayer) {
  const Bytes token = Token(*plainTsa_);
  const timestamp::TokenParts parts = Parts(token);
  const FirstSigner si = WalkFirstSigner(token);
  ASSERT_EQ(si.elements.size(), 6u);
  auto replaced = [&](size_t index, const Bytes& element) {
    std::vector<BytesView> elements = si.elements;
    elements[index] = element;
    return TokenWith(parts, elements);
  };
  auto signerInfosAre = [&](const Bytes& set) {
    timestamp::TokenParts p = parts;
    p.signerInfos = set;
    return timestamp::JoinToken(p);
  };
  const Bytes hugeUnsigned = {0xA1, 0x84, 0x7F, 0xFF, 0xFF, 0xFF};
  std::vector<BytesView> withHugeUnsigned = si.elements;
  withHugeUnsigned.push_back(hugeUnsigned);
  auto retagged = [](Bytes der, uint8_t tag) {
    der[0] = tag;
    return der;
  };
  const Bytes octets = {0x04, 0x01, 0x00};
  const Bytes hugeSig = {0x04, 0x84, 0x7F, 0xFF, 0xFF, 0xFF, 0x00};
  const Bytes hugeSequence = {0x30, 0x88, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  Bytes hugeSigner = {0x31, 0x06, 0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF};
  struct Case {
    const char* name;
    Bytes token;
    std::string error;  // the whole text, or its start when it ends in ": "
  } cases[] = {
      {"empty input", {}, "parse ContentInfo: "},
      {"ContentInfo as a SET", retagged(token, 0x31), "parse ContentInfo: "},
      {"huge ContentInfo length", hugeSequence, "parse ContentInfo: "},
      {"indefinite length", {0x30, 0x80, 0x00, 0x00}, "parse ContentInfo: "},
      {"no content", asn1::Sequence({asn1::ObjectId(parts.contentType)}).Encode(),
       "parse SignedData: "},
      {"SignerInfos not a SET", signerInfosAre(retagged(Bytes(si.raw.begin(), si.raw.end()), 0x30)),
       "parse SignedData: "},
      {"empty SignerInfos", signerInfosAre({0x31, 0x00}), "empty SignerInfos"},
      {"SignerInfo as an INTEGER", signerInfosAre({0x31, 0x03, 0x02, 0x01, 0x01}),
       "parse first SignerInfo: "},
      {"huge SignerInfo length", signerInfosAre(hugeSigner), "parse first SignerInfo: "},
      {"version as OCTET STRING", replaced(0, octets), "parse SI version: "},
      {"sid as OCTET STRING", replaced(1, octets), "parse SI sid: "},
      {"digestAlg as OCTET STRING", replaced(2, octets), "parse SI digestAlg: "},
      {"sigAlg as OCTET STRING", replaced(4, octets), "parse SI sigAlg: "},
      {"sig as SEQUENCE", replaced(5, {0x30, 0x00}), "parse SI sig: "},
      {"huge sig length", replaced(5, hugeSig), "parse SI sig: "},
      {"huge unsignedAttrs length", TokenWith(parts, withHugeUnsigned), "parse SI unsignedAttrs: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = injectUnsignedAttrIntoTSToken(c.token, TestAttribute("7"));
    ASSERT_FALSE(out.has_value());
    const std::string message = out.error().Message();
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(c.error)) << message;
    } else {
      EXPECT_EQ(message, c.error);
    }
  }
  // An attribute that is not one DER element is refused before anything is written.
  auto bad = injectUnsignedAttrIntoTSToken(token, Bytes{0x30, 0x05, 0x00});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("parse attribute: ")) << bad.error().Message();
}

}  // namespace
}  // namespace orvane::pades
