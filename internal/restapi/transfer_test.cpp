// Document transfer against the loopback web-application stand-in: download outcomes, the
// bounds on downloads and uploads, the upload URL and headers, the two naming rules, and the
// content of ".p7s" documents.
#include "internal/restapi/transfer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/asn1/der.h"
#include "internal/base/files.h"
#include "internal/i18n/i18n.h"
#include "internal/restapi/p7s.h"
#include "testing/pki.h"
#include "testing/raw_http_peer.h"
#include "testing/softhsm.h"
#include "testing/temp_dir.h"
#include "testing/webapp.h"

namespace orvane::restapi {
namespace {

using namespace std::chrono_literals;
using orvane::testing::WebApp;

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

TEST(DocumentNames, BothRules) {
  struct Case {
    const char* url;
    const char* cades;
    const char* extract;
  };
  const Case cases[] = {
      {"http://h/docs/report.pdf", "report", "report"},
      {"http://h/docs/archive.tar.gz", "archive.tar", "archive.tar"},
      {"http://h/v1.2/doc", "signed_document", "doc"},  // the last "." in a folder name
      {"http://h/docs/", "signed_document", ""},        // ends in "/"
      {"noslash.pdf", "signed_document", "signed_document"},
      {"http://h/a/.hidden", "", ""},
      {"http://h/d/login loginforvexlo.txt?x=1", "login loginforvexlo", "login loginforvexlo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(CAdESDocumentName(c.url), c.cades);
    EXPECT_EQ(extractFilename(c.url), c.extract);
  }
  EXPECT_EQ(RemoveAll("ab-loginforvexlo-LOGINFORVEXLO-loginforvexlologinforvexlo", "loginforvexlo"),
            "ab--LOGINFORVEXLO-");
}

class TransferTest : public ::testing::Test {
 protected:
  static Transfer Quick() {
    TransferLimits l;
    l.downloadTimeout = 1500ms;
    l.maxDocumentBytes = 1 << 20;
    l.uploadTimeout = 1500ms;
    return Transfer(l);
  }
  WebApp app_;
};

TEST_F(TransferTest, DownloadOutcomes) {
  app_.Serve("/doc.txt", "hello");
  app_.Serve("/created", "x", "text/plain", 201);
  app_.Serve("/empty", "", "text/plain", 204);
  app_.ServeSlow("/slow", 10s, "late");
  app_.ServeRedirect("/to-doc", app_.URL("/doc.txt"));
  app_.ServeRedirect("/to-ftp", "ftp://127.0.0.1/doc.txt");
  app_.ServeRedirect("/to-file", "file:///etc/hostname");
  app_.Serve("/big", std::string((1 << 20) + 1, 'b'));
  Transfer t = Quick();

  auto ok = t.downloadDocument(app_.URL("/doc.txt"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(AsText(*ok), "hello");
  auto redirected = t.downloadDocument(app_.URL("/to-doc"));
  ASSERT_TRUE(redirected) << redirected.error().Message();
  EXPECT_EQ(AsText(*redirected), "hello");

  const std::string failed = i18n::T("api.download_failed") + ": ";
  const std::string httpError = i18n::T("api.download_http_error") + ": HTTP ";
  struct Case {
    std::string url;
    std::string prefix;  // the error text's start
    std::string holds;   // and a part of its reason
  };
  const Case cases[] = {
      {app_.URL("/missing"), httpError + "404", ""},
      {app_.URL("/created"), httpError + "201", ""},
      {app_.URL("/empty"), httpError + "204", ""},
      {app_.URL("/slow"), failed, "Timeout"},
      {app_.URL("/to-ftp"), failed, ""},
      {app_.URL("/to-file"), failed, ""},
      {app_.URL("/big"), failed, "response body too large"},
      {"ftp://127.0.0.1/doc.txt", failed, "unsupported protocol scheme"},
      {"file:///etc/hostname", failed, "unsupported protocol scheme"},
      {"", failed, ""},
      {"http://127.0.0.1:1/x", failed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = t.downloadDocument(c.url);
    ASSERT_FALSE(r);
    EXPECT_TRUE(StartsWith(r.error().Message(), c.prefix)) << r.error().Message();
    EXPECT_NE(r.error().Message().find(c.holds), std::string::npos) << r.error().Message();
  }
  EXPECT_EQ(app_.Hits("/to-ftp"), 1);
}

// With the service's own limits: a body announced over 256 MiB is refused at its head, long
// before it could be read.
TEST_F(TransferTest, AnnouncedBodyOverTheCapIsRefusedAtOnce) {
  orvane::testing::RawHttpPeer peer(
      {.head = "HTTP/1.1 200 OK\r\nContent-Length: 268435457\r\n", .bodyBytes = 1000});
  Transfer t;
  EXPECT_EQ(t.limits().maxDocumentBytes, uint64_t{256} << 20);
  auto r = t.downloadDocument(peer.URL("/huge.pdf"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(StartsWith(r.error().Message(), i18n::T("api.download_failed") + ": "));
  EXPECT_NE(r.error().Message().find("too large"), std::string::npos) << r.error().Message();
}

// Cut off mid-body after the 200 head: the body's read failed.
TEST_F(TransferTest, BodyCutOffIsAReadError) {
  orvane::testing::RawHttpPeer peer(
      {.head = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nConnection: close\r\n", .bodyBytes = 3});
  TransferLimits l;
  l.downloadTimeout = 800ms;
  auto r = Transfer(l).downloadDocument(peer.URL("/cut"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(StartsWith(r.error().Message(), i18n::T("api.download_read_error") + ": "))
      << r.error().Message();
}

TEST_F(TransferTest, UploadUrlHeadersAndOutcomes) {
  Transfer t = Quick();
  const std::string prefix = app_.URL("/up?app=1") + "?fileGuid=";
  ASSERT_TRUE(t.postFileV2(prefix, "my doc&x", AsBytes("SIG")));
  auto ups = app_.Uploads();
  ASSERT_EQ(ups.size(), 1u);
  // The post URL, "?fileGuid=", the name and "?dummy", nothing escaped but the blank.
  EXPECT_EQ(ups[0].target, "/up?app=1?fileGuid=my%20doc&x?dummy");
  EXPECT_EQ(ups[0].headers.Get("Content-Type"), "text/xml");
  EXPECT_FALSE(ups[0].headers.Has("User-Agent"));
  EXPECT_FALSE(ups[0].headers.Has("Accept"));
  EXPECT_EQ(ups[0].body, "SIG");

  // Every byte arrives as it was, a signed document's worth of them.
  Bytes signedDoc(3u << 20);
  for (size_t i = 0; i < signedDoc.size(); ++i) signedDoc[i] = static_cast<uint8_t>(i * 31 % 251);
  app_.ClearUploads();
  ASSERT_TRUE(t.postFileV2(prefix, "doc", signedDoc));
  ups = app_.Uploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_TRUE(ups[0].body == AsText(signedDoc));

  app_.SetUploadReply(204);
  EXPECT_TRUE(t.postFileV2(prefix, "n", AsBytes("x")));
  app_.SetUploadReply(500);
  auto failed = t.postFileV2(prefix, "n", AsBytes("x"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), i18n::T("api.post_http_error") + ": HTTP 500");
  app_.SetUploadReply(200, 10s);
  auto slow = t.postFileV2(prefix, "n", AsBytes("x"));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(StartsWith(slow.error().Message(), i18n::T("api.post_failed") + ": "))
      << slow.error().Message();
  auto bad = t.postFileV2("not a url?fileGuid=", "n", AsBytes("x"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(StartsWith(bad.error().Message(), i18n::T("api.post_create_failed") + ": "))
      << bad.error().Message();
  auto ftp = t.postFileV2("ftp://127.0.0.1/up?fileGuid=", "n", AsBytes("x"));
  ASSERT_FALSE(ftp);
  EXPECT_TRUE(StartsWith(ftp.error().Message(), i18n::T("api.post_failed") + ": "));
  TransferLimits defaults;
  EXPECT_EQ(defaults.uploadConnectTimeout, 30s);
  EXPECT_EQ(defaults.uploadTimeout, 10min);
  EXPECT_EQ(defaults.downloadTimeout, 60s);
}

// An upload answered with a redirect is followed as HTTP clients follow one: a 301, 302 or 303
// with a GET of the page it names (Post/Redirect/Get), a 307 with the POST and its body again;
// at most 10 redirects, and only to http and https.
TEST_F(TransferTest, UploadFollowsRedirects) {
  Transfer t = Quick();
  app_.Serve("/thanks", "received, thank you");
  const std::string prefix = app_.URL("/up") + "?fileGuid=";
  const std::string failed = i18n::T("api.post_failed") + ": ";
  struct Case {
    int status;
    std::string location;
    std::string error;  // the start of the error text; empty: success
    size_t posts;       // uploads the stand-in took, each with the whole body
    int pageHits;
  };
  const Case cases[] = {
      {303, app_.URL("/thanks"), "", 1, 1},
      {302, app_.URL("/thanks"), "", 1, 1},
      {301, "/thanks", "", 1, 1},                // a reference relative to the upload URL
      {307, app_.URL("/again"), failed, 11, 0},  // every POST is answered 307: the limit
      {303, "ftp://127.0.0.1/thanks", failed, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.location);
    app_.ClearUploads();
    const int hits = app_.Hits("/thanks");
    app_.SetUploadReply(c.status, {}, c.location);
    auto r = t.postFileV2(prefix, "doc", AsBytes("the signature"));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(StartsWith(r.error().Message(), c.error)) << r.error().Message();
    }
    auto ups = app_.Uploads();
    EXPECT_EQ(ups.size(), c.posts);
    for (const auto& up : ups) EXPECT_EQ(up.body, "the signature");
    EXPECT_EQ(app_.Hits("/thanks") - hits, c.pageHits);
  }
}

// ".p7s" documents: the enveloped content of an `openssl cms -sign` signature, and the texts of
// the ones that have none or are no CMS.
TEST(P7S, ContentOfEnvelopingAndDetachedSignatures) {
  namespace pki = orvane::testing::pki;
  orvane::testing::TempDir dir;
  auto ca = pki::MakeRootCA("P7S CA");
  auto signer =
      pki::Issue(ca, pki::SignerProfile("P7S Signer", pki::NationalId(3)), pki::KeyKind::kP256);
  orvane::testing::WriteTestFile(dir / "cert.pem", signer.cert.Pem());
  orvane::testing::WriteTestFile(dir / "key.pem", signer.key.PrivateKeyPem());
  orvane::testing::WriteTestFile(dir / "doc.txt", "the content");
  for (const char* form : {"-nodetach", ""}) {
    std::vector<std::string> argv = {"openssl",  "cms",
                                     "-sign",    "-binary",
                                     "-outform", "DER",
                                     "-signer",  (dir / "cert.pem").string(),
                                     "-inkey",   (dir / "key.pem").string(),
                                     "-in",      (dir / "doc.txt").string(),
                                     "-out",     (dir / "sig.p7s").string()};
    if (*form) argv.push_back(form);
    ASSERT_TRUE(orvane::testing::RunProgram(argv));
    Bytes p7s = ToBytes(orvane::testing::ReadTestFile(dir / "sig.p7s"));
    auto content = extractOriginalContentFromP7S(p7s);
    if (*form) {
      ASSERT_TRUE(content) << content.error().Message();
      EXPECT_EQ(AsText(*content), "the content");
      // Bytes after the ContentInfo are ignored.
      Bytes trailing = p7s;
      trailing.push_back(0);
      EXPECT_TRUE(extractOriginalContentFromP7S(trailing));
    } else {
      ASSERT_FALSE(content);
      EXPECT_EQ(content.error().Message(), "no embedded content found in p7s (detached signature)");
    }
  }
  struct Case {
    Bytes input;
    const char* prefix;
  };
  const Case cases[] = {
      {ToBytes("not der at all"), "failed to parse ContentInfo: "},
      {{}, "failed to parse ContentInfo: "},
      {{0x30, 0x03, 0x06, 0x01, 0x2a}, "failed to parse SignedData: "},  // no content
      {{0x30, 0x09, 0x06, 0x01, 0x2a, 0xa0, 0x04, 0x30},
       "failed to parse ContentInfo: "},  // cut short
      {{0x30, 0x09, 0x06, 0x01, 0x2a, 0xa0, 0x04, 0x30, 0x02, 0x02, 0x01},
       "failed to parse SignedData: "},  // a bad version
      {{0x30, 0x0a, 0x06, 0x01, 0x2a, 0xa0, 0x05, 0x30, 0x03, 0x02, 0x01, 0x01},
       "failed to parse SignedData: "},  // a version and nothing after it
  };
  for (const auto& c : cases) {
    auto r = extractOriginalContentFromP7S(c.input);
    ASSERT_FALSE(r);
    EXPECT_TRUE(StartsWith(r.error().Message(), c.prefix)) << r.error().Message();
  }
}

}  // namespace
}  // namespace orvane::restapi
