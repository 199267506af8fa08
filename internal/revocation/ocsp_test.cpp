/*
 * Tests the OCSP client against a real responder, then the DER walkers against replies built by
 * hand. The fixture makes a small PKI in a temp directory. The loopback server's handler runs
 * `openssl ocsp` offline on each request body and sends back what it writes. The fields
 * transform_, signer_, extraArgs_ and appended_ change how the responder behaves for each case,
 * and the last* fields record what crossed the wire, guarded by mu_ because the handler runs off
 * the test thread. The rewrite and walker tests use B, Cat and Tlv so that each tag, length and
 * layer error can be reached one at a time.
 */
#include "internal/revocation/ocsp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ocsp.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "internal/asn1/digest.h"
#include "internal/asn1/records.h"
#include "internal/base/openssl.h"
#include "internal/base/progress.h"
#include "testing/loopback_server.h"
#include "testing/process.h"
#include "testing/raw_http_peer.h"
#include "testing/revocation_services.h"
#include "testing/temp_dir.h"

namespace orvane::revocation {
namespace {

using ::testing::HasSubstr;
namespace pki = orvane::testing::pki;
// Content type given to the canned replies that TransportFailures puts on the server.
constexpr const char* kOcspType = "application/ocsp-response";
using pki::CertProfile;
using pki::Identity;
using pki::KeyKind;

// Turns a brace list into Bytes, so an expected encoding can be written as its bytes.
Bytes B(std::initializer_list<uint8_t> b) { return Bytes(b); }
// Concatenates the parts in order; nesting Cat inside Tlv mirrors the DER nesting of the structure
// being built.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Writes the tag byte, then the length as asn1::AppendLength encodes it, then the content. A
// single tag byte is enough for every tag these tests build.
Bytes Tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  asn1::AppendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// The hash AlgorithmIdentifier the client must send, compared byte for byte. It is 13 bytes, two
// fewer than kNullSha256Alg below, and that gap is the 2 bytes the NULL rewrite removes.
const Bytes kSha256Alg =
    B({0x30, 0x0B, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01});
// The 21 bytes that come before the 16-byte nonce at the very end of the request; 21 + 16 = 37 is
// the tail checked in the rewrite test.
const Bytes kNonceExtPrefix = B({0xA2, 0x23, 0x30, 0x21, 0x30, 0x1F, 0x06, 0x09, 0x2B, 0x06, 0x01,
                                 0x05, 0x05, 0x07, 0x30, 0x01, 0x02, 0x04, 0x12, 0x04, 0x10});

// A DER OCSPRequest for the certificates (one Request each), as OpenSSL builds it.
std::string OpenSslRequest(const std::vector<const Identity*>& certs, const Identity& issuer) {
  // OCSP_request_add0_id takes ownership of each CertID, so nothing here frees them. The CertIDs
  // OpenSSL builds carry the hash parameter that RemoveNullFromHashAlgorithmInRequest strips.
  base::OcspRequestPtr req(OCSP_REQUEST_new());
  for (const Identity* c : certs) {
    OCSP_request_add0_id(req.get(),
                         OCSP_cert_to_id(EVP_sha256(), c->cert.get(), issuer.cert.get()));
  }
  // An encoding failure gives an empty string; callers use the result as the body the responder
  // sees.
  auto der = base::I2d(i2d_OCSP_REQUEST, req.get(), "encode OCSP request");
  return der ? std::string(AsText(*der)) : std::string();
}

// `openssl ocsp` as the responder, run offline on each request that reaches the loopback
// server.
class OcspTest : public ::testing::Test {
 protected:
  // unknown_ is issued but left out of index.txt, so openssl answers "unknown" for it. revoked_ is
  // marked revoked. The ca, resp and leaf key pairs are written so that signer_ can pick the
  // signing identity by file name.
  void SetUp() override {
    ca_ = pki::MakeRootCA("Orvane OCSP Test Root", KeyKind::kP256);
    CertProfile responderProfile;
    responderProfile.subject.commonName = "Orvane OCSP Responder";
    responderProfile.extKeyUsage = "OCSPSigning";
    responder_ = pki::Issue(*ca_, responderProfile, KeyKind::kP256);
    good_ = Leaf("Good Signer", 1);
    revoked_ = Leaf("Revoked Signer", 2);
    unknown_ = Leaf("Unknown Signer", 3);
    other_ = Leaf("Other Signer", 4);
    testing::WriteIdentity(dir_.path(), "ca", *ca_);
    testing::WriteIdentity(dir_.path(), "resp", *responder_);
    testing::WriteIdentity(dir_.path(), "leaf", *good_);
    testing::WriteTestFile(dir_ / "index.txt", testing::IndexLine(*good_, false) +
                                                   testing::IndexLine(*revoked_, true) +
                                                   testing::IndexLine(*other_, false));
    // The handler runs the responder for every POST to /ocsp; the URLs embedded in the leaves
    // above only need the server's port, which exists before this line.
    server_.SetHandler("/ocsp", [this](const httpserver::Request& r) { return Respond(r); });
  }

  // Embeds the loopback /ocsp address unless another is given; TransportFailures passes broken or
  // comma-joined addresses here.
  Identity Leaf(const std::string& name, uint32_t seed, std::string ocspUrl = "") {
    CertProfile p = pki::SignerProfile(name, pki::NationalId(seed));
    p.ocspUrl = ocspUrl.empty() ? server_.URL("/ocsp") : ocspUrl;
    return pki::Issue(*ca_, p, KeyKind::kP256);
  }

  // Holds mu_ for the whole exchange so that Nonce() and the last* fields never see a
  // half-recorded request.
  httpserver::Response Respond(const httpserver::Request& request) {
    std::lock_guard lock(mu_);
    // Records the client's own bytes before any transform, so Nonce() still returns the nonce that
    // was sent even when openssl is shown a different request.
    lastRequest_ = request.body;
    lastContentType_ = request.headers.Get("Content-Type").value_or("");
    const std::string body = transform_ ? transform_(request.body) : request.body;
    testing::WriteTestFile(dir_ / "req.der", body);
    // Removing the old reply first keeps a failed run from sending back the previous case's
    // response.
    std::filesystem::remove(dir_ / "resp.der");
    std::vector<std::string> argv = {"openssl",  "ocsp",
                                     "-index",   (dir_ / "index.txt").string(),
                                     "-CA",      (dir_ / "ca.pem").string(),
                                     "-rsigner", (dir_ / (signer_ + ".pem")).string(),
                                     "-rkey",    (dir_ / (signer_ + ".key")).string(),
                                     "-reqin",   (dir_ / "req.der").string(),
                                     "-respout", (dir_ / "resp.der").string()};
    argv.insert(argv.end(), extraArgs_.begin(), extraArgs_.end());
    httpserver::Response r;
    // A failing openssl run becomes an HTTP 500 carrying its message, and the test fails even if
    // the client's error happened to match.
    if (auto run = testing::RunProgram(argv); !run) {
      r.status = 500;
      r.body = run.error().Message();
      ADD_FAILURE() << "openssl ocsp failed: " << r.body;
      return r;
    }
    // appended_ goes after the DER so the client's trailing-data check can be reached.
    r.body = testing::ReadTestFile(dir_ / "resp.der") + appended_;
    lastResponse_ = r.body;
    return r;
  }

  // Runs GetOCSPResponse with standard output captured.
  Result<Bytes> Ask(const Identity& cert, const Identity& issuer) {
    base::ProgressCapture progress;
    auto result = GetOCSPResponse(cert.cert.get(), issuer.cert.get(), progress);
    output_ = progress.Text();
    return result;
  }

  // Takes the last 16 bytes of the recorded request. This holds only because the nonce extension
  // is the final element of the request, as the expected layout in the first test shows. It
  // requires that a request has arrived.
  Bytes Nonce() const {
    std::lock_guard lock(mu_);
    return Bytes(lastRequest_.end() - 16, lastRequest_.end());
  }

  testing::TempDir dir_;
  testing::LoopbackServer server_;
  // Optional because each Identity is created in SetUp rather than at construction.
  std::optional<Identity> ca_, responder_, good_, revoked_, unknown_, other_;
  // Mutable so that the const Nonce() can lock it.
  mutable std::mutex mu_;
  // When set, replaces the request body openssl reads, so the reply can answer a different request
  // than the one sent.
  std::function<std::string(std::string)> transform_;
  // Base name of the .pem/.key pair in dir_ that signs the reply.
  std::string signer_ = "resp";
  // The default -ndays 7 gives the reply a next-update time. Cases that replace these arguments
  // drop it, and the key-id case then expects "valid until 0001-01-01" to be printed.
  std::vector<std::string> extraArgs_ = {"-ndays", "7"};
  // Raw bytes glued after the reply body.
  std::string appended_;
  std::string lastRequest_, lastResponse_, lastContentType_;
  std::string output_;
};

TEST_F(OcspTest, GoodStatusSendsTheExactRequestAndKeepsTheReplyAsSent) {
  auto response = Ask(*good_, *ca_);
  ASSERT_TRUE(response) << response.error().Message() << "\n" << output_;
  EXPECT_EQ(AsText(*response), lastResponse_);
  EXPECT_EQ(lastContentType_, "application/ocsp-request");

  // The request, rebuilt independently: SHA-256 without NULL, the hashes of the issuer's raw
  // subject and of its key bits, the serial, and the nonce extension; no signature.
  const unsigned char* nameDer = nullptr;
  size_t nameLen = 0;
  // X509_NAME_get0_der returns 1 on success and yields the subject exactly as encoded, which is
  // what the issuer name hash covers.
  ASSERT_EQ(X509_NAME_get0_der(X509_get_subject_name(ca_->cert.get()), &nameDer, &nameLen), 1);
  // The key hash covers the BIT STRING's data only, without its tag and length.
  const ASN1_BIT_STRING* keyBits = X509_get0_pubkey_bitstr(ca_->cert.get());
  auto serial = asn1::SerialNumber(good_->cert.get());
  ASSERT_TRUE(serial);
  const Bytes nonce = Nonce();
  const Bytes certId = Tlv(
      0x30,
      Cat({kSha256Alg, Tlv(0x04, asn1::Sha256(BytesView(nameDer, nameLen))),
           Tlv(0x04, asn1::Sha256(BytesView(keyBits->data, static_cast<size_t>(keyBits->length)))),
           Tlv(0x02, serial->Contents())}));
  // From the outside in: OCSPRequest, TBSRequest, requestList, one Request wrapping the CertID,
  // then the nonce extension. Nothing follows the TBSRequest because no signature is sent.
  const Bytes expected =
      Tlv(0x30, Tlv(0x30, Cat({Tlv(0x30, Tlv(0x30, certId)), Cat({kNonceExtPrefix, nonce})})));
  // The sizes are compared first so that a mismatch reads clearly before the byte-by-byte
  // comparison.
  EXPECT_EQ(AsBytes(lastRequest_).size(), expected.size());
  EXPECT_TRUE(std::ranges::equal(AsBytes(lastRequest_), expected));

  EXPECT_THAT(output_, HasSubstr("OCSP URL: " + server_.URL("/ocsp") + "\n"));
  EXPECT_THAT(output_, HasSubstr("DEBUG: Removed NULL from hashAlgorithm ("));
  // The date shows a 20xx year because the default -ndays 7 gives the reply a next-update time.
  EXPECT_TRUE(std::regex_search(
      output_,
      std::regex("✓ Certificate status: Good \\(valid until 20[0-9]{2}-[0-9]{2}-[0-9]{2}\\)\n")))
      << output_;

  // The walkers on the same reply.
  auto id = ExtractOCSPCertID(*response);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->IssuerNameHash, asn1::Sha256(BytesView(nameDer, nameLen)));
  EXPECT_EQ(id->SerialNumber, *serial);
  // openssl echoes the algorithm of the request, as it was encoded there.
  EXPECT_EQ(id->HashAlgorithm, kSha256Alg);
  auto echoed = ExtractOCSPNonce(*response);
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_EQ(*echoed, nonce);
  auto responderId = ExtractOCSPResponderID(*response);
  ASSERT_TRUE(responderId) << responderId.error().Message();
  // openssl names the responder by subject unless told -resp_key_id, so the [1] choice is expected
  // here.
  EXPECT_EQ(responderId->tag, asn1::ContextTag(1));
  EXPECT_EQ(responderId->fullBytes[0], 0xA1);
  base::ProgressCapture progress;
  auto certs = ExtractOCSPCerts(*response, progress);
  const std::string certsOutput = progress.Text();
  ASSERT_TRUE(certs) << certs.error().Message();
  ASSERT_EQ(certs->size(), 1u);
  // The responder certificate openssl attaches is the only one, and it is returned unchanged.
  EXPECT_EQ(X509_cmp(certs->front().get(), responder_->cert.get()), 0);
  EXPECT_THAT(certsOutput, HasSubstr("    DEBUG: ExtractOCSPCerts - Found 1 certificates\n"
                                     "      1. Orvane OCSP Responder\n"));
  // The basic layer must decode on its own with OpenSSL, which shows the walker cut it out at the
  // right boundaries.
  const Bytes basic = ExtractBasicOCSPResponse(*response);
  const unsigned char* p = basic.data();
  base::OcspBasicPtr decoded(d2i_OCSP_BASICRESP(nullptr, &p, static_cast<long>(basic.size())));
  EXPECT_NE(decoded, nullptr);
}

// The number in each error is the status the responder gave: revoked_ is revoked in the index, and
// unknown_ is missing from it.
TEST_F(OcspTest, RevokedAndUnknownAreRefusedWithTheirStatus) {
  struct Case {
    const Identity* cert;
    const char* error;
  } cases[] = {{&*revoked_, "certificate status: 1 (not Good)"},
               {&*unknown_, "certificate status: 2 (not Good)"}};
  for (const Case& c : cases) {
    auto response = Ask(*c.cert, *ca_);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().Message(), c.error);
    // No success mark may be printed for a refused status.
    EXPECT_THAT(output_, ::testing::Not(HasSubstr("✓")));
  }
}

TEST_F(OcspTest, ResponderSignatures) {
  // A leaf certificate of the same CA without the OCSP-signing purpose, and an OCSP
  // responder of another CA.
  testing::WriteIdentity(dir_.path(), "leaf", *good_);
  // This CA and its responder are unrelated to ca_, so its signature must not be accepted.
  auto foreignCa = pki::MakeRootCA("Foreign Root", KeyKind::kP256);
  CertProfile foreignProfile;
  foreignProfile.subject.commonName = "Foreign Responder";
  foreignProfile.extKeyUsage = "OCSPSigning";
  testing::WriteIdentity(dir_.path(), "foreign",
                         pki::Issue(foreignCa, foreignProfile, KeyKind::kP256));
  struct Case {
    std::string name, signer;
    std::vector<std::string> args;
    std::string error;  // empty: accepted
    std::string printed;
  } cases[] = {
      {"delegated", "resp", {"-ndays", "7"}, "", ""},
      {"ca-signed", "ca", {"-ndays", "7"}, "", ""},
      {"by key id", "ca", {"-resp_key_id"}, "", "(valid until 0001-01-01)"},
      {"leaf without OCSP signing", "leaf", {}, "not authorised for OCSP signing", ""},
      {"other CA's responder", "foreign", {}, "not issued by the issuer", ""},
      {"responder certificate left out", "resp", {"-resp_no_certs"}, "neither the issuer", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    signer_ = c.signer;
    extraArgs_ = c.args;
    auto response = Ask(*good_, *ca_);
    if (c.error.empty()) {
      ASSERT_TRUE(response) << response.error().Message();
      EXPECT_THAT(output_, HasSubstr(c.printed));
    } else {
      ASSERT_FALSE(response);
      EXPECT_THAT(response.error().Message(), HasSubstr("OCSP parse error: "));
      EXPECT_THAT(response.error().Message(), HasSubstr(c.error));
    }
  }
  // Runs the key-id case again to look at the ResponderID, which is the [2] byKey choice here.
  signer_ = "ca";
  extraArgs_ = {"-resp_key_id"};
  auto response = Ask(*good_, *ca_);
  ASSERT_TRUE(response);
  auto responderId = ExtractOCSPResponderID(*response);
  ASSERT_TRUE(responderId) << responderId.error().Message();
  EXPECT_EQ(responderId->tag, asn1::ContextTag(2));
  EXPECT_EQ(responderId->fullBytes[0], 0xA2);
}

TEST_F(OcspTest, RepliesThatDoNotAnswerTheRequestAreRefused) {
  // other_ is good in the index, so its reply would pass on status alone; only the CertID
  // comparison can refuse it.
  const std::string otherRequest = OpenSslRequest({&*other_}, *ca_);
  const std::string twoRequests = OpenSslRequest({&*good_, &*other_}, *ca_);
  struct Case {
    std::string name;
    std::function<std::string(std::string)> transform;
    std::string appended;
    std::string error;
  } cases[] = {
      {"another certificate", [&](std::string) { return otherRequest; }, "",
       "OCSP response is not for the certificate asked about"},
      {"another nonce",
       [](std::string r) {
         // The nonce is the request's last element, so flipping the low bit of its final byte
         // makes openssl echo a nonce that is one bit off.
         r.back() ^= 0x01;
         return r;
       },
       "", "OCSP response nonce does not match the request"},
      {"two single responses", [&](std::string) { return twoRequests; }, "",
       "OCSP parse error: 2 single responses, expected one"},
      {"trailing bytes", nullptr, "x", "OCSP parse error: trailing data after the OCSP response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transform_ = c.transform;
    appended_ = c.appended;
    auto response = Ask(*good_, *ca_);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().Message(), c.error);
  }
  // A responder that echoes no nonce is not refused for it.
  const std::string withoutNonce = OpenSslRequest({&*good_}, *ca_);
  transform_ = [&](std::string) { return withoutNonce; };
  appended_.clear();
  auto response = Ask(*good_, *ca_);
  ASSERT_TRUE(response) << response.error().Message();
  auto echoed = ExtractOCSPNonce(*response);
  ASSERT_TRUE(echoed);
  EXPECT_TRUE(echoed->empty());
}

TEST_F(OcspTest, TransportFailures) {
  // The canned bodies: a 500 error, bytes that are not DER, and a five-byte OCSPResponse that
  // holds only a status, which the client reports as 3.
  server_.PutReply("/500", httpserver::Response::Text(500, "oops"));
  server_.Put("/garbage", AsBytes("not DER"), kOcspType);
  server_.Put("/trylater", Bytes{0x30, 0x03, 0x0A, 0x01, 0x03}, kOcspType);
  // A reply whose body breaks off after its first bytes.
  testing::RawHttpPeer broken({.head =
                                   "HTTP/1.1 200 OK\r\nContent-Type: application/ocsp-response\r\n"
                                   "Content-Length: 5000\r\n",
                               .bodyBytes = 100,
                               .closeAfterBody = true});
  struct Case {
    std::string url, error;
  } cases[] = {
      {server_.URL("/500"), "OCSP HTTP 500"},
      {server_.URL("/garbage"), "OCSP parse error: "},
      {server_.URL("/trylater"), "OCSP parse error: response status 3"},
      {"http://127.0.0.1:1/ocsp", "OCSP HTTP request: POST http://127.0.0.1:1/ocsp: "},
      {broken.URL("/ocsp"), "read OCSP response: POST " + broken.URL("/ocsp") + ": "},
      // Addresses no request can be made of: nothing is sent.
      {server_.URL("/oc sp"), "create HTTP request: parse \"" + server_.URL("/oc sp") +
                                  "\": invalid character \" \" in URL"},
      {server_.URL("/ocsp\x01"), "create HTTP request: parse \"" + server_.URL("/ocsp") +
                                     "\\x01\": net/url: invalid control character in URL"},
  };
  // Each case gets a leaf of its own; ++seed starts them at 11.
  uint32_t seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto response = Ask(Leaf("Signer", ++seed, c.url), *ca_);
    ASSERT_FALSE(response);
    EXPECT_THAT(response.error().Message(), ::testing::StartsWith(c.error));
  }
  // Without an address; with two, only the first is asked.
  CertProfile bare = pki::SignerProfile("No OCSP", pki::NationalId(20));
  auto response = Ask(pki::Issue(*ca_, bare, KeyKind::kP256), *ca_);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().Message(), "no OCSP server in certificate");
  // The joined string gives the certificate two OCSP addresses with /500 first. A zero hit count
  // on /ocsp shows the second is never tried.
  auto two = Leaf("Two", 21, server_.URL("/500") + ",OCSP;URI:" + server_.URL("/ocsp"));
  response = Ask(two, *ca_);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().Message(), "OCSP HTTP 500");
  EXPECT_EQ(server_.Hits("/ocsp"), 0);
  // A missing certificate is refused before any network use.
  EXPECT_EQ(GetOCSPResponse(nullptr, ca_->cert.get(), base::DiscardProgress()).error().Message(),
            "certificate and issuer certificate are required");
}

// ---- request rewrites ----

TEST(OcspRequestTest, RemoveNullRewritesOnlySha256WithNull) {
  auto ca = pki::MakeRootCA("Rewrite Root", KeyKind::kP256);
  CertProfile p = pki::SignerProfile("Rewrite Signer", pki::NationalId(5));
  auto leaf = pki::Issue(ca, p, KeyKind::kP256);
  // The OpenSSL-built request carries the hash parameter, so exactly 2 bytes should disappear: 15
  // bytes for kNullSha256Alg against 13 for kSha256Alg.
  const std::string built = OpenSslRequest({&leaf}, ca);
  base::ProgressCapture progress;
  auto rewritten = RemoveNullFromHashAlgorithmInRequest(AsBytes(built), progress);
  const std::string printed = progress.Text();
  ASSERT_TRUE(rewritten) << rewritten.error().Message();
  EXPECT_EQ(rewritten->size(), built.size() - 2);
  EXPECT_EQ(printed,
            base::Sprintf("DEBUG: Removed NULL from hashAlgorithm (%d bytes -> %d bytes)\n",
                          built.size(), built.size() - 2));
  // These are the first four bytes of kSha256Alg; finding them shows the algorithm element now has
  // the shorter length.
  const Bytes certIdStart = B({0x30, 0x0B, 0x06, 0x09});
  EXPECT_NE(
      std::search(rewritten->begin(), rewritten->end(), certIdStart.begin(), certIdStart.end()),
      rewritten->end());

  // Nothing to rewrite: SHA-256 already without NULL, SHA-1.
  base::OcspRequestPtr req(OCSP_REQUEST_new());
  OCSP_request_add0_id(req.get(), OCSP_cert_to_id(EVP_sha1(), leaf.cert.get(), ca.cert.get()));
  auto sha1Der = base::I2d(i2d_OCSP_REQUEST, req.get(), "encode OCSP request");
  ASSERT_TRUE(sha1Der) << sha1Der.error().Message();
  const Bytes sha1 = std::move(*sha1Der);
  // A second pass over the rewritten request, and a request using another hash, both come back
  // unchanged and print nothing.
  for (const Bytes& input : {*rewritten, sha1}) {
    base::ProgressCapture progress;
    auto same = RemoveNullFromHashAlgorithmInRequest(input, progress);
    EXPECT_EQ(progress.Text(), "");
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, input);
  }

  // With the nonce the request has the layout of the wire.
  const Bytes nonce(16, 0x5A);
  auto withNonce = AddNonceToOCSPRequest(*rewritten, nonce);
  ASSERT_TRUE(withNonce);
  const unsigned char* q = withNonce->data();
  base::OcspRequestPtr parsed(d2i_OCSP_REQUEST(nullptr, &q, static_cast<long>(withNonce->size())));
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(q, withNonce->data() + withNonce->size());
  EXPECT_GE(OCSP_REQUEST_get_ext_by_NID(parsed.get(), NID_id_pkix_OCSP_Nonce, -1), 0);
  EXPECT_TRUE(std::ranges::equal(BytesView(*withNonce).last(37), Cat({kNonceExtPrefix, nonce})));
}

// removeError is matched as a prefix and addError exactly. An empty addError marks inputs whose
// OCSPRequest and TBSRequest layers are sound; the nonce adder looks no deeper, so it succeeds
// while the NULL remover fails further in.
TEST(OcspRequestTest, MalformedRequestsAreRefused) {
  const Bytes nonce(16, 1);
  struct Case {
    Bytes input;
    std::string removeError, addError;
  } cases[] = {
      {B({}), "invalid OCSPRequest: not a SEQUENCE", "invalid OCSPRequest: not a SEQUENCE"},
      {B({0x30}), "invalid OCSPRequest: not a SEQUENCE", "invalid OCSPRequest: not a SEQUENCE"},
      {B({0x31, 0x00}), "invalid OCSPRequest: not a SEQUENCE",
       "invalid OCSPRequest: not a SEQUENCE"},
      {B({0x30, 0x03, 0x02, 0x01, 0x00}), "invalid TBSRequest: not a SEQUENCE",
       "invalid TBSRequest: not a SEQUENCE"},
      {B({0x30, 0x82, 0x01}), "malformed OCSPRequest", "invalid OCSPRequest length"},
      {B({0x30, 0x00}), "invalid TBSRequest: not a SEQUENCE", "invalid OCSPRequest length"},
      {B({0x30, 0x05, 0x30, 0x09, 0x30, 0x00, 0x00}), "malformed OCSPRequest",
       "invalid TBSRequest length"},
      {B({0x30, 0x02, 0x30, 0x00}), "expected SEQUENCE for requestList",
       "invalid TBSRequest length"},
      {B({0x30, 0x04, 0x30, 0x02, 0x30, 0x00}), "expected SEQUENCE for Request", ""},
      {B({0x30, 0x06, 0x30, 0x04, 0x30, 0x02, 0x30, 0x00}), "expected SEQUENCE for CertID", ""},
      {B({0x30, 0x08, 0x30, 0x06, 0x30, 0x04, 0x30, 0x02, 0x30, 0x00}),
       "expected SEQUENCE for hashAlgorithm", ""},
      {B({0x30, 0x08, 0x30, 0x06, 0x30, 0x04, 0x30, 0x02, 0x30, 0x7F}), "malformed OCSPRequest",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    auto removed = RemoveNullFromHashAlgorithmInRequest(c.input, base::DiscardProgress());
    ASSERT_FALSE(removed);
    EXPECT_THAT(removed.error().Message(), ::testing::StartsWith(c.removeError));
    auto added = AddNonceToOCSPRequest(c.input, nonce);
    if (c.addError.empty()) {
      EXPECT_TRUE(added);
    } else {
      ASSERT_FALSE(added);
      EXPECT_EQ(added.error().Message(), c.addError);
    }
  }
}

// ---- walkers on hand-made responses ----

const Bytes kResponderByName = B({0xA1, 0x02, 0x30, 0x00});
const Bytes kProducedAt = Tlv(0x18, ToBytes("20260101000000Z"));
const Bytes kNullSha256Alg =
    B({0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00});
// The two hashes are filled with different bytes so a test can tell which field the walker put
// where.
Bytes CertIdBytes(uint8_t serial) {
  return Tlv(0x30, Cat({kNullSha256Alg, Tlv(0x04, Bytes(32, 0x11)), Tlv(0x04, Bytes(32, 0x22)),
                        B({0x02, 0x01, serial})}));
}
// A SingleResponse made of a CertID, a two-byte status element, and kProducedAt reused as its
// time.
Bytes Single(uint8_t serial) {
  return Tlv(0x30, Cat({CertIdBytes(serial), B({0x80, 0x00}), kProducedAt}));
}
Bytes Extension(const Bytes& oid, const Bytes& value) {
  return Tlv(0x30, Cat({Tlv(0x06, oid), Tlv(0x04, value)}));
}
const Bytes kNonceOidBytes = B({0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x02});
const Bytes kOtherOidBytes = B({0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x03});
// Wraps the extensions in [1] and a SEQUENCE, the way ResponseData carries them after the
// responses.
Bytes Extensions(std::initializer_list<Bytes> exts) { return Tlv(0xA1, Tlv(0x30, Cat(exts))); }

// An OCSPResponse around the ResponseData content and optional certs content.
Bytes ResponseAround(const Bytes& tbsContent, const Bytes& certsContent = {}) {
  Bytes basic =
      Cat({Tlv(0x30, tbsContent), B({0x30, 0x03, 0x06, 0x01, 0x2A}), B({0x03, 0x02, 0x00, 0x01})});
  if (!certsContent.empty()) basic = Cat({basic, Tlv(0xA0, certsContent)});
  const Bytes responseBytes =
      Tlv(0x30, Cat({Tlv(0x06, B({0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x01})),
                     Tlv(0x04, Tlv(0x30, basic))}));
  return Tlv(0x30, Cat({B({0x0A, 0x01, 0x00}), Tlv(0xA0, responseBytes)}));
}

TEST(OcspWalkersTest, HandMadeResponses) {
  const Bytes nonce(16, 0x77);
  const Bytes nonceExt = Extension(kNonceOidBytes, Tlv(0x04, nonce));
  const Bytes otherExt = Extension(kOtherOidBytes, B({0x05, 0x00}));
  // Holds serials 7 and 9; the CertID walker must return the first.
  const Bytes responses = Tlv(0x30, Cat({Single(7), Single(9)}));
  struct Case {
    std::string name;
    Bytes tbs;
    std::string certIdError;     // empty: serial 7 expected
    std::string responderError;  // empty: by name expected
    // An empty nonceResult means the nonce walker's outcome is not checked for that case.
    std::string nonceResult;     // "nonce", "none", or an error
  } cases[] = {
      {"plain", Cat({kResponderByName, kProducedAt, responses, Extensions({nonceExt})}), "", "",
       "nonce"},
      {"with version",
       Cat({B({0xA0, 0x03, 0x02, 0x01, 0x00}), kResponderByName, kProducedAt, responses,
            Extensions({otherExt, nonceExt})}),
       "", "", "nonce"},
      {"other extension only",
       Cat({kResponderByName, kProducedAt, responses, Extensions({otherExt})}), "", "", "none"},
      {"no extensions", Cat({kResponderByName, kProducedAt, responses}), "", "", "none"},
      {"raw nonce octets",
       Cat({kResponderByName, kProducedAt, responses,
            Extensions({Extension(kNonceOidBytes, nonce)})}),
       "", "", "none"},
      {"version length missing", B({0xA0, 0x82, 0x01}), "invalid version length encoding",
       "invalid version length encoding", "invalid version length encoding"},
      {"one byte", B({0xA1}), "ResponseData too short to contain ResponderID",
       "ResponseData too short to contain ResponderID", "none"},
      {"wrong responder tag", Cat({B({0xA3, 0x00}), kProducedAt}),
       "expected ResponderID with tag [1] or [2], got 0xa3",
       "expected ResponderID with tag [1] or [2], got 0xa3", "none"},
      {"responder length missing", B({0xA1, 0x84, 0x01}), "invalid ResponderID length encoding",
       "invalid ResponderID length encoding", "none"},
      {"responder past the data", B({0xA1, 0x10, 0x30, 0x00}),
       "ResponseData too short for ResponderID content",
       "ResponseData too short for ResponderID content", "none"},
      {"responder length not minimal", Cat({B({0xA1, 0x81, 0x02, 0x30, 0x00}), kProducedAt}),
       "ResponseData too short to contain responses", "failed to unmarshal ResponderID: ", ""},
      {"no producedAt", kResponderByName, "ResponseData too short to contain producedAt", "",
       "none"},
      {"wrong producedAt tag", Cat({kResponderByName, B({0x17, 0x00})}),
       "expected GeneralizedTime for producedAt, got 0x17", "", "none"},
      {"producedAt length missing", Cat({kResponderByName, B({0x18, 0x81})}),
       "invalid producedAt length encoding", "", "none"},
      {"no responses", Cat({kResponderByName, kProducedAt}), "ResponseData too short", "", "none"},
      {"responses not a SEQUENCE", Cat({kResponderByName, kProducedAt, B({0x31, 0x00})}),
       "expected SEQUENCE for responses, got 0x31", "", "none"},
      {"responses one byte", Cat({kResponderByName, kProducedAt, B({0x30})}),
       "expected SEQUENCE for responses, got 0x30", "", "none"},
      {"responses length missing", Cat({kResponderByName, kProducedAt, B({0x30, 0x83, 0x00})}),
       "invalid responses length encoding", "", "none"},
      {"responses past the data", Cat({kResponderByName, kProducedAt, B({0x30, 0x7F, 0x30})}),
       "ResponseData too short for responses content", "", "none"},
      {"empty responses", Cat({kResponderByName, kProducedAt, B({0x30, 0x00})}),
       "responses hold no SingleResponse", "", "none"},
      {"single not a SEQUENCE", Cat({kResponderByName, kProducedAt, Tlv(0x30, B({0x04, 0x00}))}),
       "expected SEQUENCE for SingleResponse, got 0x04", "", "none"},
      {"single length missing", Cat({kResponderByName, kProducedAt, Tlv(0x30, B({0x30, 0x82}))}),
       "invalid SingleResponse length encoding", "", "none"},
      {"single past responses", Cat({kResponderByName, kProducedAt, Tlv(0x30, B({0x30, 0x40}))}),
       "responses too short for SingleResponse content", "", "none"},
      {"bad CertID",
       Cat({kResponderByName, kProducedAt, Tlv(0x30, Tlv(0x30, B({0x02, 0x01, 0x01})))}),
       "failed to parse CertID: ", "", "none"},
      {"extensions not DER",
       Cat({kResponderByName, kProducedAt, responses, B({0xA1, 0x02, 0x30, 0x09})}), "", "",
       "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes response = ResponseAround(c.tbs);
    auto id = ExtractOCSPCertID(response);
    if (c.certIdError.empty()) {
      ASSERT_TRUE(id) << id.error().Message();
      EXPECT_EQ(id->SerialNumber, asn1::Integer::FromInt64(7));
      EXPECT_EQ(id->HashAlgorithm, kNullSha256Alg);
      EXPECT_EQ(id->IssuerKeyHash, Bytes(32, 0x22));
    } else {
      ASSERT_FALSE(id);
      EXPECT_THAT(id.error().Message(), ::testing::StartsWith(c.certIdError));
    }
    auto responder = ExtractOCSPResponderID(response);
    if (c.responderError.empty()) {
      ASSERT_TRUE(responder) << responder.error().Message();
      EXPECT_EQ(responder->fullBytes, kResponderByName);
      EXPECT_EQ(responder->contents, B({0x30, 0x00}));
    } else {
      ASSERT_FALSE(responder);
      EXPECT_THAT(responder.error().Message(), ::testing::StartsWith(c.responderError));
    }
    auto got = ExtractOCSPNonce(response);
    if (c.nonceResult == "nonce") {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, nonce);
    } else if (c.nonceResult == "none") {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_TRUE(got->empty());
    } else if (!c.nonceResult.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.nonceResult);
    }
  }
}

TEST(OcspWalkersTest, OuterLayers) {
  // An OCSPResponse holding only a status and no responseBytes. The CertID and nonce walkers fail
  // through ExtractBasicOCSPResponse, while the ResponderID and certs walkers report their own
  // parse messages.
  const Bytes unsuccessful = B({0x30, 0x03, 0x0A, 0x01, 0x01});
  EXPECT_TRUE(ExtractBasicOCSPResponse(unsuccessful).empty());
  EXPECT_EQ(ExtractOCSPCertID(unsuccessful).error().Message(),
            "failed to extract BasicOCSPResponse");
  EXPECT_EQ(ExtractOCSPNonce(unsuccessful).error().Message(),
            "failed to extract BasicOCSPResponse");
  EXPECT_EQ(ExtractOCSPResponderID(unsuccessful).error().Message(),
            "failed to parse OCSPResponse: <nil>");
  EXPECT_EQ(ExtractOCSPCerts(unsuccessful, base::DiscardProgress()).error().Message(),
            "failed to parse OCSPResponse: <nil>");
  EXPECT_THAT(ExtractOCSPCerts(B({0x04, 0x00}), base::DiscardProgress()).error().Message(),
              ::testing::StartsWith("failed to parse OCSPResponse: "));
  // An empty ResponseData gets through the outer layers but not the BasicOCSPResponse decode.
  EXPECT_EQ(ExtractOCSPCerts(ResponseAround({}), base::DiscardProgress()).error().Message(),
            "failed to parse BasicOCSPResponse: <nil>");

  // certs: none (nothing printed), and one unparsable among two.
  const Bytes tbs = Cat({kResponderByName, kProducedAt, Tlv(0x30, Single(7))});
  base::ProgressCapture progress;
  auto none = ExtractOCSPCerts(ResponseAround(tbs), progress);
  EXPECT_EQ(progress.Text(), "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto ca = pki::MakeRootCA("Certs Root", KeyKind::kP256);
  const Bytes good = ca.cert.Der();
  // A SEQUENCE holding one INTEGER is not a certificate, so it is skipped and the good one kept
  // wherever the bad one sits.
  const Bytes bad = Tlv(0x30, B({0x02, 0x01, 0x01}));
  for (int badIndex : {0, 1}) {
    const Bytes list = badIndex == 0 ? Cat({bad, good}) : Cat({good, bad});
    base::ProgressCapture progress;
    auto certs = ExtractOCSPCerts(ResponseAround(tbs, Tlv(0x30, list)), progress);
    const std::string printed = progress.Text();
    ASSERT_TRUE(certs) << certs.error().Message();
    ASSERT_EQ(certs->size(), 1u);
    // The warning counts certificates from 0, while the list of found ones is numbered from 1.
    EXPECT_THAT(printed, HasSubstr(base::Sprintf(
                             "    ⚠ Failed to parse certificate %d in OCSP response: ", badIndex)));
    EXPECT_THAT(printed, HasSubstr("    DEBUG: ExtractOCSPCerts - First byte: 0x30\n"));
    EXPECT_THAT(printed, HasSubstr("      1. Certs Root\n"));
  }
  // The certs content is not a SEQUENCE, so the whole call fails instead of skipping.
  auto broken = ExtractOCSPCerts(ResponseAround(tbs, B({0x04, 0x00})), base::DiscardProgress());
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(),
              ::testing::StartsWith("failed to unmarshal SEQUENCE OF Certificate: "));
}

// Every prefix of a response, and every single-byte corruption of it, is refused or yields
// a piece; nothing reads past the input (the fuzz target covers the rest).
TEST(OcspWalkersTest, TruncatedAndCorruptedInputs) {
  const Bytes nonce(16, 0x42);
  const Bytes full = ResponseAround(
      Cat({B({0xA0, 0x03, 0x02, 0x01, 0x00}), kResponderByName, kProducedAt, Tlv(0x30, Single(7)),
           Extensions({Extension(kNonceOidBytes, Tlv(0x04, nonce))})}));
  // n stays below the full size, so every prefix is truncated somewhere and each walker must
  // refuse it.
  for (size_t n = 0; n < full.size(); ++n) {
    const Bytes prefix(full.begin(), full.begin() + static_cast<long>(n));
    SCOPED_TRACE(n);
    EXPECT_TRUE(ExtractBasicOCSPResponse(prefix).empty());
    EXPECT_FALSE(ExtractOCSPCertID(prefix));
    EXPECT_FALSE(ExtractOCSPNonce(prefix));
    EXPECT_FALSE(ExtractOCSPResponderID(prefix));
    EXPECT_FALSE(ExtractOCSPCerts(prefix, base::DiscardProgress()));
  }
  for (size_t i = 0; i < full.size(); ++i) {
    // The replacement bytes include the largest short-form length (0x7F), the indefinite form
    // (0x80) and a four-byte long form (0x84). Results are discarded; each call only has to
    // return.
    for (uint8_t value :
         {uint8_t{0x00}, uint8_t{0x7F}, uint8_t{0x80}, uint8_t{0x84}, uint8_t{0xFF}}) {
      Bytes copy = full;
      copy[i] = value;
      (void)ExtractBasicOCSPResponse(copy);
      (void)ExtractOCSPCertID(copy);
      (void)ExtractOCSPNonce(copy);
      (void)ExtractOCSPResponderID(copy);
      (void)ExtractOCSPCerts(copy, base::DiscardProgress());
    }
  }
  // The untouched input must still yield the nonce, so the prefix failures come from truncation
  // and not from a bad base response.
  auto whole = ExtractOCSPNonce(full);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, nonce);
}

}  // namespace
}  // namespace orvane::revocation
