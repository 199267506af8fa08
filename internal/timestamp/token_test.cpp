/*
 * Tests ExtractTimestampCerts and EnhanceTimestampToken on tokens that a loopback TSA produces
 * in-process, by calling its Serve method directly rather than over sockets. Helpers make a token
 * in a chosen TSA mode, a CRL signed by the TSA's CA, and a list of the SignedData members with
 * their raw bytes. The tests compare those members before and after enhancement, run openssl's
 * timestamp verification on the results, and check that a table of malformed inputs fails in both
 * tools with the expected layer prefix and prints nothing.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "internal/asn1/digest.h"
#include "internal/asn1/reader.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/openssl.h"
#include "internal/base/progress.h"
#include "internal/httpserver/http.h"
#include "internal/timestamp/timestamp.h"
#include "testing/tsa_server.h"

namespace orvane::timestamp {
namespace {

using orvane::testing::TsaMode;
using orvane::testing::TsaServer;

// Token hashes these bytes, and the openssl verification is later given the same bytes, so both
// must refer to this one constant.
const Bytes kData = ToBytes("the signature value to be timestamped");

class TokenToolsTest : public ::testing::Test {
 protected:
  // A single TSA server is shared by all tests of the suite. Token sets the mode for each call and
  // restores kGrant afterwards, so one test's mode never leaks into the next.
  static void SetUpTestSuite() { tsa_ = new TsaServer(); }
  static void TearDownTestSuite() {
    delete tsa_;
    tsa_ = nullptr;
  }

  // A token made by the loopback TSA over kData, without sockets.
  static Bytes Token(TsaMode mode = TsaMode::kGrant) {
    tsa_->SetMode(mode);
    // The request carries the SHA-256 digest of kData, taken here as the caller of
    // GetTimestampTokenForDigest would.
    auto req = NewTimeStampReq(asn1::Sha256(kData));
    EXPECT_TRUE(req.has_value());
    auto der = EncodeTimeStampReq(*req);
    EXPECT_TRUE(der.has_value());
    httpserver::Request r;
    r.method = "POST";
    r.body = std::string(AsText(*der));
    httpserver::Response resp = tsa_->Serve(r);
    EXPECT_EQ(resp.status, 200);
    // The server answers with a TimeStampResp, and the token is cut out of that response.
    auto token = extractTimeStampTokenFromResponse(AsBytes(resp.body));
    EXPECT_TRUE(token.has_value());
    tsa_->SetMode(TsaMode::kGrant);
    // On failure an empty token is returned, so the calling test fails at its own assertions
    // rather than crashing.
    return token.value_or(Bytes{});
  }

  static Bytes CertDer(X509* cert) {
    auto der = x509::Der(cert);
    EXPECT_TRUE(der.has_value());
    return der.value_or(Bytes{});
  }

  // A CRL of the TSA's root CA, signed with its key.
  static Bytes MakeCrl() {
    // The CRL is v2 (version value 1), issued under the CA's subject name, valid from now for
    // seven days, with no revoked entries.
    const auto& ca = tsa_->CA();
    base::CrlPtr crl(X509_CRL_new());
    EXPECT_EQ(X509_CRL_set_version(crl.get(), 1), 1);
    EXPECT_EQ(X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca.cert.get())), 1);
    base::Asn1TimePtr now(ASN1_TIME_adj(nullptr, time(nullptr), 0, 0));
    base::Asn1TimePtr next(ASN1_TIME_adj(nullptr, time(nullptr), 7, 0));
    EXPECT_EQ(X509_CRL_set1_lastUpdate(crl.get(), now.get()), 1);
    EXPECT_EQ(X509_CRL_set1_nextUpdate(crl.get(), next.get()), 1);
    EXPECT_GT(X509_CRL_sign(crl.get(), ca.key.get(), EVP_sha256()), 0);
    auto der = base::I2d(i2d_X509_CRL, crl.get(), "encode CRL");
    EXPECT_TRUE(der.has_value());
    return der.value_or(Bytes{});
  }

  // Owned by the suite. It is created in SetUpTestSuite and deleted in TearDownTestSuite.
  static TsaServer* tsa_;
};
TsaServer* TokenToolsTest::tsa_ = nullptr;

// The SignedData of a token, element by element.
struct Walk {
  Bytes contentType;
  std::vector<asn1::Tag> tags;
  std::vector<Bytes> raws;
};
// Assumes a well-formed token, because the Enter and Read results are used without checks. Members
// come out in order: version, digestAlgorithms, encapContentInfo, then [0] and [1] when present,
// then signerInfos.
Walk WalkSignedData(BytesView token) {
  Walk w;
  asn1::Reader top(token);
  auto ci = top.Read(asn1::tags::kSequence);
  EXPECT_TRUE(ci.has_value());
  EXPECT_TRUE(top.AtEnd());
  auto ciBody = top.Enter(*ci);
  auto oid = ciBody->Read(asn1::tags::kObjectIdentifier);
  w.contentType.assign(oid->raw.begin(), oid->raw.end());
  auto content = ciBody->Read(asn1::ContextTag(0));
  auto inner = ciBody->Enter(*content);
  auto sd = inner->Read(asn1::tags::kSequence);
  auto sdBody = inner->Enter(*sd);
  while (!sdBody->AtEnd()) {
    auto e = sdBody->Read();
    EXPECT_TRUE(e.has_value());
    if (!e) break;
    w.tags.push_back(e->tag);
    w.raws.emplace_back(e->raw.begin(), e->raw.end());
  }
  return w;
}

// In grant mode the token carries the TSA's certificate first and the CA's certificate second.
TEST_F(TokenToolsTest, ExtractsTheCertificatesATokenCarries) {
  const Bytes token = Token();
  auto certs = ExtractTimestampCerts(token);
  ASSERT_TRUE(certs.has_value()) << certs.error().Message();
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ(X509_cmp((*certs)[0].get(), tsa_->Tsa().cert.get()), 0);
  EXPECT_EQ(X509_cmp((*certs)[1].get(), tsa_->CA().cert.get()), 0);
}

TEST_F(TokenToolsTest, ATokenWithoutCertificatesGivesAnEmptyList) {
  auto certs = ExtractTimestampCerts(Token(TsaMode::kNoCerts));
  ASSERT_TRUE(certs.has_value()) << certs.error().Message();
  EXPECT_TRUE(certs->empty());
}

// The TSA's DER is already minimal and has no empty lists, so rebuilding it with nothing added
// must give identical bytes in both modes.
TEST_F(TokenToolsTest, EnhancingWithTwoEmptyListsGivesTheSameBytes) {
  for (TsaMode mode : {TsaMode::kGrant, TsaMode::kNoCerts}) {
    const Bytes token = Token(mode);
    base::ProgressCapture progress;
    auto out = EnhanceTimestampToken(token, {}, {}, progress);
    std::string printed = progress.Text();
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_EQ(*out, token);
    const int certs = mode == TsaMode::kGrant ? 2 : 0;
    EXPECT_EQ(printed, base::Sprintf("Enhancing timestamp token: current %d certs, 0 CRLs\n"
                                     "Enhanced timestamp token: now %d certs, 0 CRLs\n",
                                     certs, certs));
  }
}

TEST_F(TokenToolsTest, OneCertificateOnATokenWithoutCertificatesGoesBeforeSignerInfos) {
  const Bytes token = Token(TsaMode::kNoCerts);
  const Walk before = WalkSignedData(token);
  // The kNoCerts token has no [0] or [1] list, so signerInfos sits at index 3.
  ASSERT_EQ(before.tags.size(), 4u);  // version, digestAlgorithms, encapContentInfo, signerInfos

  std::vector<std::shared_ptr<X509>> add{tsa_->Tsa().cert.shared()};
  base::ProgressCapture progress;
  auto out = EnhanceTimestampToken(token, add, {}, progress);
  std::string printed = progress.Text();
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(printed,
            "Enhancing timestamp token: current 0 certs, 0 CRLs\n"
            "Enhanced timestamp token: now 1 certs, 0 CRLs\n");

  const Walk after = WalkSignedData(*out);
  ASSERT_EQ(after.tags.size(), 5u);
  EXPECT_EQ(after.contentType, before.contentType);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(after.raws[i], before.raws[i]) << i;
  EXPECT_EQ(after.tags[3], asn1::ContextTag(0));
  // The new list starts with the constructed context-specific tag 0.
  EXPECT_EQ(after.raws[3][0], 0xA0);
  asn1::Reader certsReader(after.raws[3]);
  auto certsElement = certsReader.Read();
  ASSERT_TRUE(certsElement.has_value());
  const Bytes certDer = CertDer(tsa_->Tsa().cert.get());
  // The [0] contents are exactly the certificate's DER, with no extra wrapping around it.
  EXPECT_EQ(Bytes(certsElement->contents.begin(), certsElement->contents.end()), certDer);
  EXPECT_EQ(after.raws[4], before.raws[3]);  // signerInfos unchanged

  auto verdict = orvane::testing::OpensslTsVerify(*out, kData, tsa_->ChainPem());
  EXPECT_TRUE(verdict.ok) << verdict.output;
  // Without the certificate, openssl cannot find the signer.
  EXPECT_FALSE(orvane::testing::OpensslTsVerify(token, kData, tsa_->ChainPem()).ok);

  auto certs = ExtractTimestampCerts(*out);
  ASSERT_TRUE(certs.has_value());
  ASSERT_EQ(certs->size(), 1u);
  EXPECT_EQ(X509_cmp((*certs)[0].get(), tsa_->Tsa().cert.get()), 0);
}

// The grant token already holds two certificates, so adding the CA again gives three, with the
// duplicate kept. The same CRL given twice gives two adjacent copies in [1].
TEST_F(TokenToolsTest, CertificatesAndCrlsAreAppendedInOrderAndTheTokenStillVerifies) {
  const Bytes token = Token();
  const Bytes crl = MakeCrl();
  std::vector<std::shared_ptr<X509>> add{tsa_->CA().cert.shared()};
  std::vector<Bytes> crls{crl, crl};
  base::ProgressCapture progress;
  auto out = EnhanceTimestampToken(token, add, crls, progress);
  std::string printed = progress.Text();
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(printed,
            "Enhancing timestamp token: current 2 certs, 0 CRLs\n"
            "Enhanced timestamp token: now 3 certs, 2 CRLs\n");

  const Walk w = WalkSignedData(*out);
  ASSERT_EQ(w.tags.size(), 6u);
  EXPECT_EQ(w.tags[3], asn1::ContextTag(0));
  EXPECT_EQ(w.tags[4], asn1::ContextTag(1));
  asn1::Reader crlList(w.raws[4]);
  auto crlElement = crlList.Read();
  ASSERT_TRUE(crlElement.has_value());
  Bytes expected = crl;
  expected.insert(expected.end(), crl.begin(), crl.end());
  // The [1] contents are the two CRLs back to back, in the order given.
  EXPECT_EQ(Bytes(crlElement->contents.begin(), crlElement->contents.end()), expected);

  auto certs = ExtractTimestampCerts(*out);
  ASSERT_TRUE(certs.has_value());
  ASSERT_EQ(certs->size(), 3u);  // not de-duplicated
  EXPECT_EQ(X509_cmp((*certs)[2].get(), tsa_->CA().cert.get()), 0);

  auto verdict = orvane::testing::OpensslTsVerify(*out, kData, tsa_->ChainPem());
  EXPECT_TRUE(verdict.ok) << verdict.output;

  // Enhancing again keeps what is there.
  progress.Clear();
  // Enhancing with the same two CRLs again appends after the two already present, so the list
  // holds four copies of the same size.
  auto twice = EnhanceTimestampToken(*out, {}, crls, progress);
  ASSERT_TRUE(twice.has_value());
  auto again = WalkSignedData(*twice);
  asn1::Reader crlList2(again.raws[4]);
  auto four = crlList2.Read();
  ASSERT_TRUE(four.has_value());
  EXPECT_EQ(four->contents.size(), 4 * crl.size());
}

TEST_F(TokenToolsTest, ContentBeyondSixteenMebibytesGetsLongerLengths) {
  // A CRL-sized element above 2^24 bytes: the enhanced token's lengths need four octets, and
  // the token still reads back with everything signed unchanged.
  const size_t bigSize = (size_t{1} << 24) + 100;
  // 0x30 is followed by 0x84, meaning four length octets follow. The loop writes bigSize
  // big-endian for shifts 24, 16, 8 and 0: 16,777,316 becomes 01 00 00 64. The contents are zero
  // bytes, which the CRL check accepts because it only requires one SEQUENCE element.
  Bytes big = {0x30, 0x84};
  for (int shift = 24; shift >= 0; shift -= 8) big.push_back(uint8_t(bigSize >> shift));
  big.resize(big.size() + bigSize, 0x00);
  const Bytes token = Token();
  base::ProgressCapture progress;
  auto out = EnhanceTimestampToken(token, {}, std::vector<Bytes>{big}, progress);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  // The outer ContentInfo now needs a four-octet length as well.
  EXPECT_EQ((*out)[0], 0x30);
  EXPECT_EQ((*out)[1], 0x84);
  const Walk before = WalkSignedData(token);
  const Walk after = WalkSignedData(*out);
  ASSERT_EQ(after.tags.size(), 6u);
  // The grant token has [0] at index 3, so after adding [1] the signerInfos moves from index 4 to
  // index 5.
  EXPECT_EQ(after.raws[2], before.raws[2]);
  EXPECT_EQ(after.raws[5], before.raws[4]);
  // One tag byte, plus the 0x84 byte, plus four length octets, gives the 2 + 4 header around the
  // CRL.
  EXPECT_EQ(after.raws[4].size(), 2 + 4 + big.size());
  auto certs = ExtractTimestampCerts(*out);
  ASSERT_TRUE(certs.has_value());
  EXPECT_EQ(certs->size(), 2u);
}

// Builds a token by hand whose certificates list has a non-certificate element before the TSA's
// certificate. Only the second element should be extracted.
TEST_F(TokenToolsTest, ElementsThatAreNotCertificatesAreSkipped) {
  // The certificates field with an attribute-certificate-like element in front.
  const Bytes token = Token(TsaMode::kNoCerts);
  const Walk w = WalkSignedData(token);
  const Bytes certDer = CertDer(tsa_->Tsa().cert.get());
  using namespace asn1;
  std::vector<Value> members;
  members.push_back(Value::Raw(w.raws[0]));
  members.push_back(Value::Raw(w.raws[1]));
  members.push_back(Value::Raw(w.raws[2]));
  members.push_back(Value::Constructed(
      ContextTag(0), {Value::Raw({0x30, 0x03, 0x02, 0x01, 0x01}), Value::Raw(certDer)}));
  // The kNoCerts walk has signerInfos at index 3, so it goes after the new [0] list.
  members.push_back(Value::Raw(w.raws[3]));
  Bytes odd =
      Sequence({Value::Raw(w.contentType), Explicit(0, Sequence(std::move(members)))}).Encode();
  auto certs = ExtractTimestampCerts(odd);
  ASSERT_TRUE(certs.has_value()) << certs.error().Message();
  EXPECT_EQ(certs->size(), 1u);
}

// name becomes the test's suffix, hex is the input token, and prefix is the start that the error
// message must have.
struct HostileToken {
  const char* name;
  const char* hex;
  const char* prefix;
};

class HostileTokenTest : public ::testing::TestWithParam<HostileToken> {};

// Both tools go through ParseToken, so they fail with the same prefix. EnhanceTimestampToken
// prints nothing because parsing comes before its progress lines.
TEST_P(HostileTokenTest, IsRefusedByBothTools) {
  auto bytes = base::HexDecode(GetParam().hex);
  ASSERT_TRUE(bytes.has_value());
  auto certs = ExtractTimestampCerts(*bytes);
  ASSERT_FALSE(certs.has_value());
  EXPECT_TRUE(certs.error().Message().starts_with(GetParam().prefix)) << certs.error().Message();
  base::ProgressCapture progress;
  auto out = EnhanceTimestampToken(*bytes, {}, {}, progress);
  EXPECT_EQ(progress.Text(), "");
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Message().starts_with(GetParam().prefix)) << out.error().Message();
}

// The first six cases fail in the ContentInfo layer and the rest in the SignedData layer. The
// lambda turns each name into the test name.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileTokenTest,
    ::testing::Values(HostileToken{"empty", "", "parse timestamp ContentInfo: "},
                      HostileToken{"not_a_sequence", "0400", "parse timestamp ContentInfo: "},
                      HostileToken{"no_content_type", "3000", "parse timestamp ContentInfo: "},
                      HostileToken{"truncated", "308201000609", "parse timestamp ContentInfo: "},
                      HostileToken{"length_overflow", "3089ffffffffffffffffff00",
                                   "parse timestamp ContentInfo: "},
                      HostileToken{"indefinite", "30800609608648016503040201a0000000",
                                   "parse timestamp ContentInfo: "},
                      HostileToken{"no_content", "300b06092a864886f70d010702",
                                   "parse SignedData: the ContentInfo has no content"},
                      HostileToken{"content_not_a_sequence", "300f06092a864886f70d010702a0023100",
                                   "parse SignedData: "},
                      HostileToken{"signed_data_truncated",
                                   "301106092a864886f70d010702a00430020201", "parse SignedData: "},
                      HostileToken{"no_signer_infos",
                                   "301806092a864886f70d010702a00b3009020101310030020600",
                                   "parse SignedData: "},
                      HostileToken{"inner_length_overflow",
                                   "301606092a864886f70d010702a0093007020101318fffff",
                                   "parse SignedData: "}),
    [](const auto& info) { return std::string(info.param.name); });

// Each cut, from a single byte to all but the last byte, is a proper prefix that ends inside the
// token's DER, and each must be refused.
TEST_F(TokenToolsTest, TruncatedRealTokensAreRefused) {
  const Bytes token = Token();
  for (size_t cut : {size_t{1}, size_t{10}, token.size() / 2, token.size() - 1}) {
    Bytes part(token.begin(), token.begin() + cut);
    EXPECT_FALSE(ExtractTimestampCerts(part).has_value()) << cut;
  }
}

}  // namespace
}  // namespace orvane::timestamp
