/*
 * Tests the three operator providers end to end against OperatorStandIn servers, then the pieces
 * they are built from: TurkcellDigest, the three reply readers and BareSignatureValue. The
 * ProviderTest fixture ties a test to one server: StandIn starts a server and fills settings_ from
 * it, and Provider builds a provider from those settings and options_, so StandIn must come first.
 * options_ carries a fixed clock and a capturing progress sink, so transaction IDs, timestamps and
 * every printed line can be compared exactly. Each table-driven test checks a result, and for the
 * network tests also what reached the server and that the AP_PWD never appears in any output or
 * error.
 */
#include "internal/mobile/provider.h"

#include <gtest/gtest.h>

#include "internal/asn1/signer.h"
#include "internal/base/encoding.h"
#include "internal/mobile/requests.h"
#include "internal/mobile/test_fixtures.h"
#include "internal/mobile/values.h"
#include "testing/signature_check.h"

namespace orvane::mobile {
namespace {

using namespace std::chrono_literals;
using namespace test;
using testing::MobileOperator;
using testing::OperatorStandIn;
using testing::SignatureReply;

// Two overloads, so byte buffers and hand-built XML text can both be turned into Base64 with one
// call.
std::string B64(BytesView b) { return base::Base64Encode(b); }
std::string B64(std::string_view s) { return base::Base64Encode(s); }

// The data the CAdES assembly hands over: the DigestInfo of SHA-256(signed).
Bytes DigestInfoOf(std::string_view signed_) {
  // The provider only ever sees this DigestInfo; the text itself is kept by the caller so the
  // returned signature can later be verified over it.
  return asn1::DigestInfoSHA256(testing::Sha256(AsBytes(signed_)));
}

// Each StandIn call replaces the previous server and its settings, so every loop iteration starts
// with an empty request log.
class ProviderTest : public ::testing::Test {
 protected:
  OperatorStandIn& StandIn(MobileOperator op, const pki::Identity& signer,
                           std::vector<pki::Certificate> cas = {}) {
    // Resetting the unique_ptr destroys the previous server, so a reference returned earlier
    // becomes invalid at the next StandIn call.
    standIn_ = std::make_unique<OperatorStandIn>(op, signer, std::move(cas));
    // Provider reads settings_, so a provider built before this line would point at the previous
    // server or at none.
    settings_ = SettingsFor(*standIn_);
    return *standIn_;
  }
  std::unique_ptr<MobileSignatureProvider> Provider(MobileOperator op) {
    // TypeOf turns the test enum into a ProviderType; NewProvider returns nullptr only for
    // kUnknown, which no test here uses.
    return NewProvider(TypeOf(op), settings_, options_);
  }

  std::unique_ptr<OperatorStandIn> standIn_;
  OperatorSettings settings_;
  // FixedTime is also used to build the expected bodies, so the instant and the Turk Telekom
  // transaction ID match byte for byte.
  base::ManualClock clock_{FixedTime()};
  base::ProgressCapture out_;
  // clock_ and out_ are declared above options_, so they are built before TestOptions reads them;
  // reordering the members would break that.
  Options options_ = TestOptions(clock_, out_);
};

TEST_F(ProviderTest, EachOperatorSigns) {
  const Pki& p = SharedPki();
  struct Case {
    const char* name;
    MobileOperator op;
    const pki::Identity* signer;
    std::vector<pki::Certificate> cas;
    std::string sendingLine;
  } cases[] = {
      {"Turkcell RSA",
       MobileOperator::kTurkcell,
       &p.rsa,
       {},
       "Sending signature request to Turkcell..."},
      {"Turkcell P-256",
       MobileOperator::kTurkcell,
       &p.p256,
       {},
       "Sending signature request to Turkcell..."},
      {"Vodafone RSA",
       MobileOperator::kVodafone,
       &p.rsa,
       {p.root.cert, p.intermediate.cert},
       "Sending signature request to Vodafone..."},
      {"Turk Telekom RSA",
       MobileOperator::kTurkTelekom,
       &p.rsa,
       {},
       "Sending signature request to Turk Telekom..."},
      {"Turk Telekom P-256",
       MobileOperator::kTurkTelekom,
       &p.p256,
       {},
       "Sending signature request to Turk Telekom..."},
  };
  // Any text works here: the check below verifies the returned value over SHA-256 of this text,
  // which the DigestInfo carries.
  const std::string signedText = "the DER SET of the signed attributes";
  const Bytes data = DigestInfoOf(signedText);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OperatorStandIn& standIn = StandIn(c.op, *c.signer, c.cas);
    // Cleared per case so front() is this case's first line and the password check covers only
    // this run.
    out_.Clear();
    // The number has spaces, parentheses and a leading 0; it reaches Turkcell and Turk Telekom as
    // 05551234567 and Vodafone as 5551234567, as the fields below expect.
    auto got = Provider(c.op)->SignHash("0 (555) 123 45 67", data);
    ASSERT_TRUE(got) << got.error().Message() << "\n" << out_.Text();
    // For Vodafone the PKCS#7 also carries the root and intermediate certificates from cas, yet
    // the signer's own certificate must be the one returned.
    EXPECT_EQ(*x509::Der(got->certificate.get()), c.signer->cert.Der());
    // The bare value, DER for ECDSA, verifies over what the DigestInfo digests.
    EXPECT_TRUE(testing::VerifySha256(got->certificate.get(), AsBytes(signedText), got->signature));
    // The announcement comes before any reply printing, so it is always the first line.
    EXPECT_EQ(out_.Lines().front(), c.sendingLine);

    // Exactly one request: a provider makes one synchronous call and does not retry.
    auto requests = standIn.Requests();
    ASSERT_EQ(requests.size(), 1u);
    RequestFields f;
    f.apID = OperatorStandIn::APID(c.op);
    f.apPWD = OperatorStandIn::APPWD(c.op);
    f.instant = InstantISO(FixedTime());
    f.msisdn = "05551234567";
    std::string expected;
    switch (c.op) {
      case MobileOperator::kTurkcell:
        // Turkcell takes only the first 30 characters of the UUID and only the digest: in a
        // 51-byte DigestInfo the 32 digest bytes are the last ones, after a 19-byte prefix.
        f.transID = std::string(kFixedUUID).substr(0, 30);
        f.data = B64(BytesView(data).last(32));  // the digest alone
        expected = TurkcellSignatureRequest(f, OperatorStandIn::SignatureProfile());
        break;
      case MobileOperator::kVodafone:
        // Vodafone gets the whole UUID, the number without its leading 0 and the whole DigestInfo.
        f.transID = kFixedUUID;
        f.msisdn = "5551234567";
        f.data = B64(data);
        expected = VodafoneSignatureRequest(
            f, OperatorStandIn::ServiceNamespace(MobileOperator::kVodafone),
            OperatorStandIn::MSSPID());
        break;
      case MobileOperator::kTurkTelekom:
        // Turk Telekom's transaction ID is derived from the time, which the fixed clock makes
        // repeatable.
        f.transID = TurkTelekomTransID(FixedTime());
        f.data = B64(data);
        expected = TurkTelekomSignatureRequest(
            f, OperatorStandIn::ServiceNamespace(MobileOperator::kTurkTelekom));
        break;
    }
    // The expected body is built with the same request builders the provider uses, so this checks
    // the fields the provider fills in, not the template.
    EXPECT_EQ(requests[0].body, expected);
    EXPECT_EQ(requests[0].userAgent, std::string(kUserAgent));
    // The replies echo AP_Info; the password is never shown.
    EXPECT_EQ(out_.Text().find(OperatorStandIn::APPWD(c.op)), std::string::npos) << out_.Text();
  }
}

// After the sending line, the Turkcell reader prints the reply cut to 1000 characters with the
// password masked, then each step of its search, in this order.
TEST_F(ProviderTest, TurkcellShowsItsReplyAndSearch) {
  StandIn(MobileOperator::kTurkcell, SharedPki().rsa);
  ASSERT_TRUE(Provider(MobileOperator::kTurkcell)->SignHash("05551234567", DigestInfoOf("x")));
  const auto lines = out_.Lines();
  ASSERT_GE(lines.size(), 5u) << out_.Text();
  // rfind(prefix, 0) == 0 is a starts-with check; the tests below use it wherever only the start
  // of a text is fixed.
  EXPECT_EQ(lines[1].rfind("Turkcell response (first 1000 chars): <soapenv:Envelope", 0), 0u);
  EXPECT_TRUE(lines[1].ends_with("..."));
  EXPECT_NE(out_.Text().find("AP_PWD=\"********\""), std::string::npos) << out_.Text();
  EXPECT_EQ(lines[2], "Found signature with tag: ns2:Base64Signature");
  EXPECT_EQ(lines[3], "Attempting to extract certificate from Base64Signature (XML format)...");
  EXPECT_EQ(lines[4], "Found certificate in XML signature with tag: <X509Certificate>");
}

// Accepted are exactly 32 bytes, or more than 50 bytes that begin with a DigestInfo holding 32
// bytes; every accepted case must yield the same digest.
TEST(TurkcellDigest, TheHashLengthRule) {
  const Bytes digest(32, 0xAB);
  // 15 header bytes plus 20 filler bytes make 35, which is 50 or less and so fails on length
  // alone.
  Bytes sha1Info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                    0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
  sha1Info.resize(sha1Info.size() + 20, 0x11);
  // 51 bytes plus 2 trailing bytes: 53, over 50, and the DigestInfo still parses, so the tail is
  // ignored and the case passes.
  Bytes withTail = asn1::DigestInfoSHA256(digest);
  withTail.insert(withTail.end(), {0xDE, 0xAD});
  // 19 header bytes plus 64 make 83 bytes, long enough, but the OCTET STRING holds 64 bytes, not
  // 32, so it is rejected.
  Bytes sha512Info = {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                      0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
  sha512Info.resize(sha512Info.size() + 64, 0x22);
  // 51 bytes, long enough, but they do not parse as a DigestInfo, so the length rule alone does
  // not admit them.
  Bytes fiftyOne(51, 0x30);
  struct Case {
    const char* name;
    Bytes data;
    bool ok;
  } cases[] = {
      {"a digest", digest, true},
      {"a SHA-256 DigestInfo", asn1::DigestInfoSHA256(digest), true},
      {"bytes after the DigestInfo", withTail, true},
      {"40 bytes", Bytes(40, 1), false},
      {"a SHA-1 DigestInfo (35 bytes)", sha1Info, false},
      {"a SHA-512 DigestInfo", sha512Info, false},
      {"51 bytes that are no DigestInfo", fiftyOne, false},
      {"nothing", {}, false},
      {"33 bytes", Bytes(33, 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = TurkcellDigest(c.data);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, digest);
    } else {
      ASSERT_FALSE(got);
      // Every rejection reports the input's full size, for example 83 for the SHA-512 case and 0
      // for the empty one.
      EXPECT_EQ(got.error().Message(), "invalid hash length: expected 32 bytes (SHA256), got " +
                                           std::to_string(c.data.size()) + " bytes");
    }
  }
}

// Each case fails at a different stage; the expected request count shows where: 0 means the phone
// number or hash length was rejected before anything was sent.
TEST_F(ProviderTest, Failures) {
  struct Case {
    const char* name;
    MobileOperator op;
    SignatureReply reply;
    std::string message;  // the stand-in's HataMsj
    std::string phone;
    Bytes data;
    std::string error;  // the start of the error text
    int requests;       // that reached the stand-in
  } cases[] = {
      {"Turkcell, 40 bytes", MobileOperator::kTurkcell, SignatureReply::kSign, "", "05551234567",
       Bytes(40, 1), "invalid hash length: expected 32 bytes (SHA256), got 40 bytes", 0},
      {"no number", MobileOperator::kVodafone, SignatureReply::kSign, "", "0555<x>",
       DigestInfoOf("x"), "invalid phone number \"0555<x>\"", 0},
      {"error reply", MobileOperator::kTurkcell, SignatureReply::kErrorReply,
       "Kullanıcı işlemi iptal etti", "05551234567", DigestInfoOf("x"),
       "ZENTUErrorBegin Kullanıcı işlemi iptal etti ZENTUErrorEnd", 1},
      // The service echoes the request's password in its message.
      {"error reply quoting AP_PWD", MobileOperator::kVodafone, SignatureReply::kErrorReply,
       "Geçersiz AP_PWD " + OperatorStandIn::APPWD(MobileOperator::kVodafone), "05551234567",
       DigestInfoOf("x"), "ZENTUErrorBegin Geçersiz AP_PWD ******** ZENTUErrorEnd", 1},
      {"error reply without a message", MobileOperator::kVodafone, SignatureReply::kErrorReply, "",
       "05551234567", DigestInfoOf("x"),
       "ZENTUErrorBegin Unknown error from mobile signature service ZENTUErrorEnd", 1},
      {"HTTP 500", MobileOperator::kTurkTelekom, SignatureReply::kHttp500, "", "05551234567",
       DigestInfoOf("x"),
       "failed to call signature service: HTTP error: 500, body: signature service unavailable; "
       "<AP_Info AP_ID=\"TTSTI\" AP_TransID=\"_17096340309876543\" AP_PWD=\"********\"",
       1},
      {"a slow subscriber", MobileOperator::kTurkcell, SignatureReply::kSlow, "", "05551234567",
       DigestInfoOf("x"), "failed to call signature service: failed to send request: POST ", 1},
      {"an oversized reply", MobileOperator::kVodafone, SignatureReply::kOversize, "",
       "05551234567", DigestInfoOf("x"),
       "failed to call signature service: failed to read response: response body too large "
       "(limit 1048576 bytes)",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the slow subscriber is waited for briefly; a loaded machine may take longer than
    // that to carry the other replies.
    options_.signatureTimeout = c.reply == SignatureReply::kSlow ? 300ms : 10s;
    OperatorStandIn& standIn = StandIn(c.op, SharedPki().rsa);
    standIn.SetSignatureReply(c.reply);
    // An empty message makes the error reply carry no text, which the provider reports as "Unknown
    // error from mobile signature service".
    standIn.SetErrorMessage(c.message);
    standIn.SetDelay(2s);
    out_.Clear();
    auto got = Provider(c.op)->SignHash(c.phone, c.data);
    ASSERT_FALSE(got);
    // Only the start of each error is fixed; the timeout text continues with details of the POST
    // that are not compared.
    EXPECT_EQ(got.error().Message().rfind(c.error, 0), 0u) << got.error().Message();
    // Checked for every case, including the HTTP 500 body that echoes AP_Info and the error
    // message that quotes the password itself.
    EXPECT_EQ(got.error().Message().find(OperatorStandIn::APPWD(c.op)), std::string::npos);
    // The count shows whether the failure came before or after the request left.
    EXPECT_EQ(static_cast<int>(standIn.Requests().size()), c.requests);
  }
}

// A service that answers with a redirect (moved, or taken over) never gets the body with the
// account's password sent on: the redirect is an error naming its status, and the service it
// points to hears nothing. The same holds for the detection queries, which carry the password
// as well.
TEST_F(ProviderTest, ARedirectIsAnErrorAndThePasswordGoesNowhereElse) {
  // detection selects the operator-detection query instead of a signature request; both carry the
  // password.
  struct Case {
    MobileOperator op;
    int status;
    bool detection;
  } cases[] = {
      {MobileOperator::kTurkcell, 307, false},    {MobileOperator::kVodafone, 308, false},
      {MobileOperator::kTurkTelekom, 307, false}, {MobileOperator::kTurkcell, 302, false},
      {MobileOperator::kTurkTelekom, 307, true},  {MobileOperator::kVodafone, 301, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.op) << " " << c.status
                                      << (c.detection ? " detection" : " signature"));
    // A second, separate server that the redirect points to; it must stay silent.
    OperatorStandIn elsewhere(c.op, SharedPki().rsa);
    OperatorStandIn& standIn = StandIn(c.op, SharedPki().rsa);
    standIn.SetRedirect(c.status, c.detection ? elsewhere.QueryURL() : elsewhere.SignatureURL());
    // Initialised to a success holding false, so only an error from either branch passes the
    // ASSERT_FALSE below.
    Result<bool> got = false;
    if (c.detection) {
      // The detection checks share one signature; only Turk Telekom and Vodafone appear, as the
      // case table uses no Turkcell detection.
      auto check = c.op == MobileOperator::kTurkTelekom ? checkTurkTelekom : checkVodafone;
      got = check("05551234567", settings_, options_);
    } else {
      auto signed_ = Provider(c.op)->SignHash("05551234567", DigestInfoOf("x"));
      // The signing result is reduced to Result<bool> so both paths go through the same checks.
      got = signed_ ? Result<bool>(true) : std::unexpected(signed_.error());
    }
    ASSERT_FALSE(got);
    // Detection errors lack the "failed to call signature service: " prefix that SignHash adds
    // around the transport's error.
    const std::string expected = (c.detection ? "" : "failed to call signature service: ") +
                                 ("HTTP error: " + std::to_string(c.status) + ", body: ");
    EXPECT_EQ(got.error().Message().rfind(expected, 0), 0u) << got.error().Message();
    // One request reached the first server and none the second: the redirect was reported, not
    // followed.
    EXPECT_EQ(standIn.Requests().size(), 1u);
    EXPECT_TRUE(elsewhere.Requests().empty());
  }
}

// Turkcell replies made by hand.
std::string TurkcellReply(const std::string& signatureElement) {
  // A minimal envelope without namespace declarations is enough, since the reader searches for
  // tags by name in the text.
  return "<soapenv:Envelope><soapenv:Body><MSS_SignatureResp>" + signatureElement +
         "</MSS_SignatureResp></soapenv:Body></soapenv:Envelope>";
}

TEST(TurkcellReply, Searches) {
  const Pki& p = SharedPki();
  const std::string certB64 = B64(p.rsa.cert.Der());
  // Arbitrary bytes: the readers only extract and decode, so the value need not verify against
  // anything.
  const Bytes value(256, 0x42);
  const std::string document = "<Signature><SignatureValue>" + B64(value) +
                               "</SignatureValue><KeyInfo><X509Data><X509Certificate>" + certB64 +
                               "</X509Certificate></X509Data></KeyInfo></Signature>";
  const std::string keyInfo =
      "<KeyInfo><X509Data><X509Certificate>" + certB64 + "</X509Certificate></X509Data></KeyInfo>";
  // A SignerInfo with signed attributes signs those attributes rather than the data sent, so every
  // reader here must refuse it.
  testing::SignedDataParts withAttrs;
  withAttrs.certificates = {p.rsa.cert.Der()};
  withAttrs.signedAttributes = true;
  struct Case {
    const char* name;
    std::string reply;
    std::string error;  // empty: the signature below
    Bytes signature;
    std::vector<std::string> lines;  // expected among the output lines
  } cases[] = {
      {"a SignatureValue with an Id",
       TurkcellReply("<Base64Signature>" +
                     B64("<Signature><SignatureValue Id=\"sv-1\">\n" + B64(value) +
                         "\n</SignatureValue>" + keyInfo + "</Signature>") +
                     "</Base64Signature>"),
       "",
       value,
       {"Found certificate in XML signature with tag: <X509Certificate>"}},
      {"a SignatureValue with another prefix",
       TurkcellReply("<Base64Signature>" +
                     B64("<ns5:Signature xmlns:ns5=\"http://www.w3.org/2000/09/xmldsig#\">"
                         "<ns5:SignatureValue>" +
                         B64(value) + "</ns5:SignatureValue>" + keyInfo + "</ns5:Signature>") +
                     "</Base64Signature>"),
       "",
       value,
       {}},
      {"a document without SignatureValue",
       TurkcellReply("<Base64Signature>" +
                     B64("<Signature><SignatureValueX>" + B64(value) + "</SignatureValueX>" +
                         keyInfo + "</Signature>") +
                     "</Base64Signature>"),
       "failed to find SignatureValue in signature XML",
       {},
       {}},
      {"a PKCS#7 whose SignerInfo has signed attributes",
       TurkcellReply("<Base64Signature>" +
                     B64(testing::OperatorSignedData(p.rsa, value, withAttrs)) +
                     "</Base64Signature>"),
       "failed to extract signature from PKCS7: the SignerInfo signs attributes of its own",
       {},
       {"Attempting PKCS7 certificate extraction..."}},
      {"the document",
       TurkcellReply("<ns2:Base64Signature>" + B64(document) + "</ns2:Base64Signature>"),
       "",
       value,
       {"Found signature with tag: ns2:Base64Signature",
        "Found certificate in XML signature with tag: <X509Certificate>"}},
      {"a bare SignatureValue, the certificate in the reply",
       TurkcellReply("<ns3:SignatureValue>" + B64(value) + "</ns3:SignatureValue><X509Data>\n" +
                     certB64 + "\n</X509Data>"),
       "",
       value,
       {"Found signature with tag: ns3:SignatureValue",
        "Certificate not found in signature XML, searching in response...",
        "Found certificate in response with tag: X509Data"}},
      {"a PKCS#7 in the signature element",
       TurkcellReply("<Base64Signature>" +
                     B64(testing::VodafoneSignedData(p.rsa, {p.root.cert}, value)) +
                     "</Base64Signature>"),
       "",
       value,
       {"Attempting PKCS7 certificate extraction..."}},
      {"nothing at all",
       "<Envelope><Status>ok</Status></Envelope>",
       "failed to find signature tag in response: tag ns5:SignatureValue not found",
       {},
       {}},
      {"a signature element with attributes",
       TurkcellReply("<Base64Signature Id=\"s\">" + B64(document) + "</Base64Signature>"),
       "failed to find signature tag in response, but 'signature' found in response. Response "
       "preview: ",
       {},
       {}},
      {"not Base64",
       TurkcellReply("<Base64Signature>***</Base64Signature>"),
       "failed to decode signature: illegal base64 data at input byte 0",
       {},
       {}},
      {"no certificate anywhere",
       TurkcellReply("<Base64Signature>" + B64(std::string("<Signature/>")) + "</Base64Signature>"),
       "failed to find certificate in response or signature XML",
       {},
       {"Attempting PKCS7 certificate extraction..."}},
      {"a certificate that is none",
       TurkcellReply("<Base64Signature>" +
                     B64("<X509Certificate>" + B64(std::string("junk")) + "</X509Certificate>") +
                     "</Base64Signature>"),
       "failed to parse certificate: ",
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ProgressCapture out;
    // "pw" is the password to mask; these replies do not contain it, so only the search lines
    // matter here.
    auto got = ReadTurkcellReply(c.reply, "pw", base::Progress::Plain(out));
    const auto lines = out.Lines();
    // Each listed line must appear somewhere in the output; their order and any other lines are
    // not checked.
    for (const std::string& line : c.lines) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n"
                                                                          << out.Text();
    }
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->signature, c.signature);
      // Every successful case yields the RSA certificate, whether it came from the signature
      // document, the reply itself or a PKCS#7.
      EXPECT_EQ(*x509::Der(got->certificate.get()), p.rsa.cert.Der());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message().rfind(c.error, 0), 0u) << got.error().Message();
    }
  }
}

TEST(TurkcellReply, PreviewsAndFullResponse) {
  // 300 bytes without a signature element but with the word: the whole reply as preview.
  std::string reply = "<Status><StatusMessage>Signature pending</StatusMessage></Status>";
  // Padded to exactly 300 bytes, below both the 500-byte preview and the 1000-character display
  // limit, so the whole reply appears in both.
  reply += std::string(300 - reply.size(), ' ');
  base::ProgressCapture out;
  auto got = ReadTurkcellReply(reply, "pw", base::Progress::Plain(out));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "failed to find signature tag in response, but 'signature' found in response. "
            "Response preview: " +
                reply);
  EXPECT_EQ(out.Lines()[0], "Turkcell response: " + reply);

  // A long one: the first 500 bytes as preview, the first 1000 shown.
  std::string longReply = "signature" + std::string(1200, 'y');
  // The long reply starts with "signature" and has no signature element, so it takes the same
  // error path as the first one.
  out.Clear();
  got = ReadTurkcellReply(longReply, "pw", base::Progress::Plain(out));
  ASSERT_FALSE(got);
  // The preview stops at 500 bytes while the display stops at 1000 with "..." added; the two
  // limits differ.
  EXPECT_TRUE(got.error().Message().ends_with("Response preview: " + longReply.substr(0, 500)));
  EXPECT_EQ(out.Lines()[0],
            "Turkcell response (first 1000 chars): " + longReply.substr(0, 1000) + "...");

  // No certificate: the whole response, or its first 2000 bytes.
  const std::string noCert =
      "<Base64Signature>" + B64(std::string("<Signature/>")) + "</Base64Signature>";
  // Without padding the reply stays under 2000 bytes and is shown whole; 2500 bytes of padding
  // push it past the limit, so it is cut and marked.
  for (size_t pad : {size_t{0}, size_t{2500}}) {
    const std::string r = noCert + std::string(pad, 'z');
    out.Clear();
    EXPECT_FALSE(ReadTurkcellReply(r, "pw", base::Progress::Plain(out)));
    const std::string last = out.Lines().back();
    EXPECT_EQ(last, pad == 0 ? "Full response: " + r
                             : "Full response (first 2000 chars): " + r.substr(0, 2000) + "...");
  }
}

TEST(VodafoneAndTurkTelekomReplies, Refusals) {
  const Pki& p = SharedPki();
  testing::SignedDataParts withAttrs;
  withAttrs.certificates = {p.rsa.cert.Der()};
  withAttrs.signedAttributes = true;
  struct Case {
    const char* name;
    bool vodafone;
    std::string reply;
    std::string error;
  } cases[] = {
      {"no Base64Signature", true, "<MSS_Signature/>",
       "failed to find Base64Signature in response: tag Base64Signature not found"},
      {"not Base64", true, "<Base64Signature>@@@@</Base64Signature>",
       "failed to decode signature: illegal base64 data at input byte 0"},
      {"no PKCS#7", true, "<Base64Signature>" + B64(std::string("text")) + "</Base64Signature>",
       "failed to extract certificate from PKCS7: certificate not found in PKCS7 data: "},
      {"signed attributes of its own", true,
       "<Base64Signature>" + B64(testing::OperatorSignedData(p.rsa, Bytes(256, 1), withAttrs)) +
           "</Base64Signature>",
       "failed to extract signature from PKCS7: the SignerInfo signs attributes of its own"},
      {"no SignatureValue", false, "<X509Data>" + B64(p.rsa.cert.Der()) + "</X509Data>",
       "failed to find SignatureValue in response: tag SignatureValue not found"},
      {"no X509Data", false, "<ns2:SignatureValue>AAAA</ns2:SignatureValue>",
       "failed to find X509Data in response: tag X509Data not found"},
      {"a bad certificate text", false,
       "<SignatureValue>AAAA</SignatureValue><X509Data>%%</X509Data>",
       "failed to decode certificate: illegal base64 data at input byte 0"},
      {"a certificate that is none", false,
       "<SignatureValue>AAAA</SignatureValue><X509Data>AAAA</X509Data>",
       "failed to parse certificate: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case goes to one reader; the Vodafone field chooses which.
    auto got = c.vodafone ? ReadVodafoneReply(c.reply) : ReadTurkTelekomReply(c.reply);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message().rfind(c.error, 0), 0u) << got.error().Message();
  }
  // The ns2 prefix is read first.
  auto tt = ReadTurkTelekomReply(
      "<ns2:SignatureValue>AQID</ns2:SignatureValue><SignatureValue>"
      "BAUG</SignatureValue><ns2:X509Data>" +
      B64(p.rsa.cert.Der()) + "</ns2:X509Data>");
  // The reply holds both an ns2:SignatureValue and a plain SignatureValue; the result {1, 2, 3}
  // comes from the ns2 one.
  ASSERT_TRUE(tt) << tt.error().Message();
  EXPECT_EQ(tt->signature, (Bytes{1, 2, 3}));
}

// 64 bytes as r||s for P-256: r is bytes 1 to 32 and s bytes 33 to 64, and both lead with a byte
// below 0x80, so neither INTEGER needs a sign octet.
TEST(BareSignatureValue, EcdsaBecomesDer) {
  const Pki& p = SharedPki();
  Bytes raw(64);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i + 1);
  auto der = BareSignatureValue(raw, p.p256.cert.get());
  ASSERT_TRUE(der) << der.error().Message();
  EXPECT_EQ(der->front(), 0x30);
  // 2 bytes of SEQUENCE header plus two INTEGERs of 2 + 32 bytes each: 2 + 34 + 34 = 70.
  EXPECT_EQ(der->size(), 70u);  // two 32-byte INTEGERs without sign octets
  // Already DER: unchanged.
  auto again = BareSignatureValue(*der, p.p256.cert.get());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *der);
  // Neither r||s nor DER.
  auto bad = BareSignatureValue(Bytes(63, 1), p.p256.cert.get());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("invalid ECDSA signature value: ", 0), 0u);
  // RSA: as it stands.
  EXPECT_EQ(*BareSignatureValue(Bytes(63, 1), p.rsa.cert.get()), Bytes(63, 1));
}

}  // namespace
}  // namespace orvane::mobile
