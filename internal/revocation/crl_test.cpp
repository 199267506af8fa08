#include "internal/revocation/crl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "internal/base/openssl.h"
#include "internal/base/progress.h"
#include "internal/httpserver/http.h"
#include "testing/loopback_server.h"
#include "testing/process.h"
#include "testing/raw_http_peer.h"
#include "testing/revocation_services.h"
#include "testing/temp_dir.h"

namespace orvane::revocation {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace pki = orvane::testing::pki;
constexpr const char* kCrlType = "application/pkix-crl";
using pki::CertProfile;
using pki::Identity;
using pki::KeyKind;

// CRLs made by `openssl ca -gencrl` and served from a loopback server.
class CrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = pki::MakeRootCA("Orvane CRL Test Root", KeyKind::kP256);
    // Same subject, another key: its CRLs name our CA but are not signed by it.
    impostor_ = pki::MakeRootCA("Orvane CRL Test Root", KeyKind::kP256);
    CertProfile p = pki::SignerProfile("CRL Signer", pki::NationalId(7));
    p.crlUrl = server_.URL("/ca.crl");
    signer_ = pki::Issue(*ca_, p, KeyKind::kP256);
    CertProfile r = pki::SignerProfile("Revoked Signer", pki::NationalId(8));
    revoked_ = pki::Issue(*ca_, r, KeyKind::kP256);
  }

  // A CRL of the identity's database; v2 (CRL number and authority key identifier) or v1.
  std::string MakeCrl(const Identity& ca, const std::string& name, bool v2, bool der) {
    const std::filesystem::path dir = dir_ / name;
    std::filesystem::create_directories(dir);
    testing::WriteIdentity(dir, "ca", ca);
    testing::WriteTestFile(dir / "index.txt", testing::IndexLine(*revoked_, true, v2));
    std::string config = base::Sprintf(
        "[ca]\ndefault_ca = CA_default\n[CA_default]\ndatabase = %s\ncertificate = %s\n"
        "private_key = %s\ndefault_md = sha256\ndefault_crl_days = 30\n",
        (dir / "index.txt").string(), (dir / "ca.pem").string(), (dir / "ca.key").string());
    if (v2) {
      testing::WriteTestFile(dir / "crlnumber", "01\n");
      config += base::Sprintf(
          "crlnumber = %s\ncrl_extensions = crl_ext\n[crl_ext]\n"
          "authorityKeyIdentifier = keyid:always\n",
          (dir / "crlnumber").string());
    }
    testing::WriteTestFile(dir / "ca.cnf", config);
    auto made =
        testing::RunProgram({"openssl", "ca", "-batch", "-gencrl", "-config",
                             (dir / "ca.cnf").string(), "-out", (dir / "crl.pem").string()});
    EXPECT_TRUE(made) << made.error().Message();
    if (!der) return testing::ReadTestFile(dir / "crl.pem");
    auto converted = testing::RunProgram({"openssl", "crl", "-in", (dir / "crl.pem").string(),
                                          "-outform", "DER", "-out", (dir / "crl.der").string()});
    EXPECT_TRUE(converted) << converted.error().Message();
    return testing::ReadTestFile(dir / "crl.der");
  }

  Result<Bytes> Fetch(const Identity& cert) {
    base::ProgressCapture progress;
    auto result = GetCRL(cert.cert.get(), ca_->cert.get(), progress);
    output_ = progress.Text();
    // The clients' lines stay on standard output: the debug log does not copy them.
    EXPECT_EQ(progress.DebugText(), "");
    return result;
  }

  // A signer whose CRL distribution point is url.
  Identity SignerWithCrlAt(const std::string& url) {
    CertProfile p = pki::SignerProfile("CRL Signer", pki::NationalId(7));
    p.crlUrl = url;
    return pki::Issue(*ca_, p, KeyKind::kP256);
  }

  testing::TempDir dir_;
  testing::LoopbackServer server_;
  std::optional<Identity> ca_, impostor_, signer_, revoked_;
  std::string output_;
};

TEST_F(CrlTest, DerCrlsOfTheIssuerAreReturnedAsSent) {
  for (bool v2 : {false, true}) {
    SCOPED_TRACE(v2 ? "v2" : "v1");
    const std::string crl = MakeCrl(*ca_, v2 ? "v2" : "v1", v2, /*der=*/true);
    server_.Put("/ca.crl", AsBytes(crl), kCrlType);
    auto got = Fetch(*signer_);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(AsText(*got), crl);
    const unsigned char* p = got->data();
    base::CrlPtr parsed(d2i_X509_CRL(nullptr, &p, static_cast<long>(got->size())));
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(X509_CRL_get_version(parsed.get()), v2 ? 1 : 0);
    // The revoked certificate is listed; the CRL is returned all the same.
    EXPECT_EQ(sk_X509_REVOKED_num(X509_CRL_get_REVOKED(parsed.get())), 1);
    EXPECT_THAT(output_, HasSubstr("CRL URL: " + server_.URL("/ca.crl") + "\n"));
    EXPECT_TRUE(
        std::regex_search(output_, std::regex(base::Sprintf("✓ CRL received \\(%d bytes, issued: "
                                                            "20[0-9]{2}-[0-9]{2}-[0-9]{2}\\)\n",
                                                            crl.size()))))
        << output_;
  }
}

TEST_F(CrlTest, BadCrlsAreRefused) {
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  } cases[] = {
      {"PEM", MakeCrl(*ca_, "pem", true, false), 200, "CRL parse error: "},
      {"v1 PEM", MakeCrl(*ca_, "pem1", false, false), 200, "CRL parse error: "},
      {"wrong key", MakeCrl(*impostor_, "impostor", true, true), 200,
       "CRL signature verification failed: "},
      {"trailing bytes", MakeCrl(*ca_, "trailing", true, true) + "x", 200,
       "CRL parse error: 1 bytes of trailing data"},
      {"empty", "", 200, "CRL parse error: "},
      {"not found", "gone", 404, "CRL HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.PutReply("/ca.crl", httpserver::Response::Text(c.status, c.body, kCrlType));
    auto got = Fetch(*signer_);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), StartsWith(c.error));
    EXPECT_THAT(output_, ::testing::Not(HasSubstr("✓")));
  }
}

// The exchange fails at three points, each with its own text: no reply, a reply whose status
// is not 200 (refused as soon as the status is known), a body that breaks off.
TEST_F(CrlTest, ExchangeFailuresAreToldApart) {
  // Larger than the cap: had the 404's body been read, the failure would have been the cap.
  const size_t large = kMaxCRLBytes + (16u << 20);
  struct Case {
    std::string name, head;
    size_t body;
    std::string error;  // the whole text, or with the URL and ": " after it, its start
    bool wholeText;
  } cases[] = {
      {"body breaks off", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n", 1000,
       "read CRL response: GET ", false},
      {"404 with a large body",
       base::Sprintf("HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\n"
                     "Content-Length: %d\r\n",
                     large),
       large, "CRL HTTP 404", true},
      {"no reply", "", 0, "CRL HTTP request: GET ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The connection is closed after the body, whatever the head announced.
    testing::RawHttpPeer raw({.head = c.head, .bodyBytes = c.body, .closeAfterBody = true});
    const std::string url = raw.URL("/ca.crl");
    auto got = Fetch(SignerWithCrlAt(url));
    ASSERT_FALSE(got);
    if (c.wholeText) {
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      EXPECT_THAT(got.error().Message(), StartsWith(c.error + url + ": "));
    }
    EXPECT_THAT(output_, ::testing::Not(HasSubstr("✓")));
    raw.Finish();
    // Only the refused reply is left unread: the client hangs up before its body is all sent.
    EXPECT_EQ(raw.ClientsGone(), c.body == large ? 1u : 0u);
    if (c.body == large) {
      EXPECT_LT(raw.BodyBytesSent(), large);
    }
  }
}

TEST_F(CrlTest, OnlyTheFirstDistributionPointIsTried) {
  server_.Put("/ca.crl", AsBytes(MakeCrl(*ca_, "first", true, true)), kCrlType);
  CertProfile p = pki::SignerProfile("LDAP First", pki::NationalId(9));
  p.crlUrl = "ldap://127.0.0.1/cn=crl,URI:" + server_.URL("/ca.crl");
  auto got = Fetch(pki::Issue(*ca_, p, KeyKind::kP256));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), StartsWith("CRL HTTP request: "));
  EXPECT_EQ(server_.Hits("/ca.crl"), 0);

  got = Fetch(*revoked_);  // no distribution point
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "no CRL distribution points in certificate");
  EXPECT_EQ(GetCRL(signer_->cert.get(), nullptr, base::DiscardProgress()).error().Message(),
            "certificate and issuer certificate are required");
}

}  // namespace
}  // namespace orvane::revocation
