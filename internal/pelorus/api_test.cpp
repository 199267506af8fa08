/*
 * Tests the update server's routes through Server::Handle, and the CORS and log wrappers on their
 * own. ApiTest builds a temporary folder with a fresh signing key, an indented manifest.json at
 * rollout 10 and a ten-byte app.zip, with the clock pinned at kNow, and MakeServer starts a Server
 * over it. MakeRequest fills a Request from a target, and LogCapture collects every log line so
 * tests can check what was and was not written. Several tests run cases in order on one server, so
 * each case sees the state the one before it left.
 */
#include "internal/pelorus/api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "internal/base/log.h"
#include "internal/manifest/verify.h"
#include "internal/pelorus/server.h"
#include "testing/manifest_keys.h"
#include "testing/temp_dir.h"

namespace orvane::pelorus {
namespace {

using testing::ReadTestFile;
using testing::TempDir;
using testing::WriteTestFile;

// The fixed time the clock reports; /health replies and every signed manifest must carry it.
constexpr int64_t kNow = 1778669012;
constexpr const char* kToken = "s3cret-admin-token";

// Splits the target at the first '?' into raw path and raw query before filling the rest.
Request MakeRequest(std::string method, std::string target, std::string body = "",
                    base::HttpHeaders headers = {}) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  r.rawPath = target.substr(0, q);
  // The path is the percent-decoded form, or the raw one when decoding fails, so "/releases/a%20b"
  // becomes "/releases/a b", which the log test looks for.
  r.path = base::PathUnescape(r.rawPath).value_or(r.rawPath);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.remoteAddress = "127.0.0.1";
  r.remotePort = 5555;
  return r;
}

base::HttpHeaders Bearer(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

// Collects the server's log lines for the life of the test.
class LogCapture {
 public:
  // Handlers may log from other threads, so the sink appends under mu_.
  LogCapture() {
    base::SetPlainLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += line;
    });
  }
  // Removing the sink keeps later log lines away from this object once it is destroyed.
  ~LogCapture() { base::SetPlainLogSink(nullptr); }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class ApiTest : public ::testing::Test {
 protected:
  // Each test gets its own key pair, key.pem and release folder, so no state passes between tests.
  ApiTest() : clock_(base::TimePoint(std::chrono::seconds(kNow))) {
    keys_ = orvane::testing::keys::Generate();
    WriteTestFile(dir_ / "key.pem", orvane::testing::keys::Pem(keys_.privateKey));
    manifest::Manifest m;
    m.version = "1.5.0";
    m.build = 150;
    m.rolloutPercentage = 10;
    m.files =
        manifest::FileMap{{"app.zip", {"https://r/releases/app.zip", std::string(64, 'a'), 4}}};
    // Stored indented, unlike the compact signed /manifest reply, so a test can tell the release
    // file, which must come back byte for byte, from the signed reply.
    stored_ = manifest::EncodeManifest(m, base::JsonWriter::Layout::kIndented);
    WriteTestFile(dir_ / "releases" / "manifest.json", stored_);
    WriteTestFile(dir_ / "releases" / "app.zip", "ABCDEFGHIJ");
  }

  // An empty token builds a server that refuses every admin request with 403.
  std::unique_ptr<Server> MakeServer(std::string token = kToken) {
    Config config;
    config.releasesDir = (dir_ / "releases").string();
    config.privateKeyPath = (dir_ / "key.pem").string();
    config.adminToken = std::move(token);
    auto s = Server::New(config, clock_);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  TempDir dir_;
  base::ManualClock clock_;
  orvane::testing::keys::KeyPair keys_;
  std::string stored_;
  // Constructed with the fixture, so lines from server start-up onward are captured.
  LogCapture logs_;
};

TEST_F(ApiTest, HealthAnswersEveryMethod) {
  auto server = MakeServer();
  // Lowercase "get" and an unknown "BREW" still get 200, since /health checks no method.
  for (const char* method : {"GET", "POST", "HEAD", "BREW", "get"}) {
    Response r = server->Handle(MakeRequest(method, "/health"));
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.body,
              "{\"status\":\"ok\",\"time\":\"" + base::FormatRFC3339(clock_.Now()) + "\"}\n");
  }
}

TEST_F(ApiTest, ManifestIsSignedAfreshWithNoCacheHeaders) {
  auto server = MakeServer();
  std::vector<manifest::Manifest> seen;
  // OPTIONS and DELETE get the manifest too, since /manifest checks no method.
  for (const char* method : {"GET", "POST", "OPTIONS", "DELETE"}) {
    Response r = server->Handle(MakeRequest(method, "/manifest?machine_id=abc"));
    ASSERT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(r.headers.Get("Pragma"), "no-cache");
    EXPECT_EQ(r.headers.Get("Expires"), "0");
    ASSERT_EQ(r.body.back(), '\n');
    auto m = manifest::ParseManifest(r.body);
    ASSERT_TRUE(m) << r.body;
    // The reply must be the compact encoding of the manifest it parses to, plus one line feed.
    EXPECT_EQ(r.body, manifest::EncodeManifest(*m) + "\n");
    auto ok = manifest::VerifyManifest(*m, keys_.publicKey, 8760, clock_);
    EXPECT_TRUE(ok) << ok.error().Message();
    EXPECT_EQ(m->timestamp, kNow);
    // Each reply's nonce differs from every earlier one, so each reply is signed anew rather than
    // reused.
    for (const auto& earlier : seen) EXPECT_NE(earlier.nonce, m->nonce);
    seen.push_back(*m);
  }
  // The log line holds the client address and the machine_id query value as it was given.
  EXPECT_NE(logs_.Text().find("Manifest request from 127.0.0.1:5555, machine_id_hash=abc\n"),
            std::string::npos)
      << logs_.Text();
}

TEST_F(ApiTest, RequestValuesCannotForgeLogLines) {
  auto server = MakeServer();
  // %0A decodes to a line feed inside machine_id, followed by text shaped like the time prefix of
  // a log line.
  server->Handle(MakeRequest("GET", "/manifest?machine_id=x%0A2026/01/01%2000:00:00%20forged"));
  std::string text = logs_.Text();
  EXPECT_EQ(text.find("\n2026/01/01 00:00:00 forged"), std::string::npos) << text;
  // The line feed shows up escaped as a backslash and an n, so the whole value stays on one log
  // line.
  EXPECT_NE(text.find("machine_id_hash=x\\n2026/01/01"), std::string::npos) << text;
}

TEST_F(ApiTest, RolloutBodies) {
  auto server = MakeServer();
  // stored is the percentage in service after each case, and cases run in order: the refused cases
  // after the null case expect 0 because that case already set 0, and a refused case never changes
  // the value.
  const struct {
    std::string body;
    int status;
    std::string reply;
    int64_t stored;  // the percentage in service afterwards
  } cases[] = {
      {R"({"percentage":50})", 200, "{\"percentage\":50,\"success\":true}\n", 50},
      {"{}", 200, "{\"percentage\":0,\"success\":true}\n", 0},
      {R"({"percentage":100,"other":[1]} and then anything)", 200,
       "{\"percentage\":100,\"success\":true}\n", 100},
      {R"({"percentage":null})", 200, "{\"percentage\":0,\"success\":true}\n", 0},
      {R"({"percentage":101})", 400, "Percentage must be between 0 and 100\n", 0},
      {R"({"percentage":-1})", 400, "Percentage must be between 0 and 100\n", 0},
      {R"({"percentage":50.5})", 400, "Invalid request body\n", 0},
      {R"({"percentage":"50"})", 400, "Invalid request body\n", 0},
      {R"({"percentage":true})", 400, "Invalid request body\n", 0},
      {R"({"percentage":9223372036854775808})", 400, "Invalid request body\n", 0},
      {R"({"percentage":1e2})", 400, "Invalid request body\n", 0},
      {"", 400, "Invalid request body\n", 0},
      {"not json", 400, "Invalid request body\n", 0},
      {"[50]", 400, "Invalid request body\n", 0},
      {"null", 400, "Invalid request body\n", 0},
      {R"({"percentage":)", 400, "Invalid request body\n", 0},
      {std::string(5000, ' ') + "{}", 400, "Invalid request body\n", 0},
      {"{\"a\":" + std::string(20, '[') + std::string(20, ']') + "}", 400, "Invalid request body\n",
       0},
      {R"({"percentage":25})", 200, "{\"percentage\":25,\"success\":true}\n", 25},
  };
  // 9223372036854775808 is one past the int64 maximum and 1e2 is not written as an integer, so
  // both are invalid; the 5000 spaces pass the 4096-byte limit and the 20 nested brackets the
  // depth of 8.
  for (const auto& c : cases) {
    Response r = server->Handle(MakeRequest("POST", "/admin/rollout", c.body, Bearer(kToken)));
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
    // Refusals are plain text with nosniff; only successful replies are JSON.
    if (c.status == 200) {
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
    }
    EXPECT_EQ(server->Manifests().Current()->rolloutPercentage, c.stored) << c.body;
  }
  // The last accepted value, 25, was written back to manifest.json, not only kept in memory.
  auto onDisk = manifest::ParseManifest(ReadTestFile(dir_ / "releases" / "manifest.json"));
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->rolloutPercentage, 25);
  EXPECT_NE(logs_.Text().find("Rollout updated to 25%\n"), std::string::npos);
  // A GET with the right token passes RequireAdmin and is then refused by the handler's own method
  // check.
  Response get = server->Handle(MakeRequest("GET", "/admin/rollout", "", Bearer(kToken)));
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "Method not allowed\n");
}

TEST_F(ApiTest, ReloadReadsTheFileAgainAndKeepsTheOldOneOnFailure) {
  auto server = MakeServer();
  Response get = server->Handle(MakeRequest("GET", "/admin/reload", "", Bearer(kToken)));
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "Method not allowed\n");

  // A copy of the manifest in service with only its version changed, written in the compact
  // layout.
  manifest::Manifest next = *server->Manifests().Current();
  next.version = "1.6.0";
  WriteTestFile(dir_ / "releases" / "manifest.json", manifest::EncodeManifest(next));
  Response ok = server->Handle(MakeRequest("POST", "/admin/reload", "", Bearer(kToken)));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(ok.body, "{\"success\":true}\n");
  EXPECT_EQ(server->Manifests().Current()->version, "1.6.0");
  EXPECT_NE(logs_.Text().find("Manifest reloaded\n"), std::string::npos);

  // A file that cannot be parsed makes the reload fail with 500, the parse error only in the log,
  // and 1.6.0 stays in service.
  WriteTestFile(dir_ / "releases" / "manifest.json", "{broken");
  Response bad = server->Handle(MakeRequest("POST", "/admin/reload", "", Bearer(kToken)));
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "Failed to reload manifest\n");
  EXPECT_NE(logs_.Text().find("Error reloading manifest: failed to parse manifest: "),
            std::string::npos);
  EXPECT_EQ(server->Manifests().Current()->version, "1.6.0");
}

TEST_F(ApiTest, AdminRoutesNeedTheBearerToken) {
  auto server = MakeServer();
  // Each header is refused for its own reason: none at all, a wrong, longer or shorter token, the
  // Basic scheme, "Bearer" alone, "Bearer " with an empty token, no space after the scheme, and a
  // token with no scheme.
  const std::vector<base::HttpHeaders> refused = {
      {},
      Bearer("wrong"),
      Bearer(std::string(kToken) + "x"),
      Bearer(std::string(kToken).substr(1)),
      {{"Authorization", std::string("Basic ") + kToken}},
      {{"Authorization", std::string("Bearer")}},
      {{"Authorization", std::string("Bearer ")}},
      {{"Authorization", std::string("Bearer") + kToken}},
      {{"Authorization", kToken}},
  };
  for (const char* path : {"/admin/rollout", "/admin/reload"}) {
    // GET is refused with 401 as well, not 405, because the token is checked before the handler's
    // method check.
    for (const char* method : {"POST", "GET"}) {
      for (const auto& headers : refused) {
        Response r = server->Handle(MakeRequest(method, path, R"({"percentage":77})", headers));
        EXPECT_EQ(r.status, 401) << path << " " << method;
        EXPECT_EQ(r.body, "Unauthorized\n");
        EXPECT_EQ(r.headers.Get("WWW-Authenticate"), "Bearer realm=\"pelorus\"");
      }
    }
  }
  // No refused request reached the handler, so the rollout is still the fixture's 10.
  EXPECT_EQ(server->Manifests().Current()->rolloutPercentage, 10);
  // The scheme matches in any case, and extra spaces before and after the token are dropped.
  const std::vector<base::HttpHeaders> admitted = {
      Bearer(kToken),
      {{"Authorization", std::string("bearer ") + kToken}},
      {{"Authorization", std::string("BEARER   ") + kToken + " "}},
  };
  for (const auto& headers : admitted) {
    Response r =
        server->Handle(MakeRequest("POST", "/admin/rollout", R"({"percentage":77})", headers));
    EXPECT_EQ(r.status, 200);
  }
  EXPECT_EQ(server->Manifests().Current()->rolloutPercentage, 77);
  // The token never appears in the log, whether the request was admitted or refused.
  EXPECT_EQ(logs_.Text().find(kToken), std::string::npos) << logs_.Text();
}

TEST_F(ApiTest, WithoutAConfiguredTokenEveryAdminRequestIsForbidden) {
  // An empty token leaves the server with no digest.
  auto server = MakeServer("");
  for (const char* path : {"/admin/rollout", "/admin/reload"}) {
    // Bearer("") and Bearer("anything") also get 403: with no token configured the header is never
    // read.
    for (const auto& headers : {base::HttpHeaders{}, Bearer(""), Bearer("anything")}) {
      Response r = server->Handle(MakeRequest("POST", path, R"({"percentage":5})", headers));
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, "Forbidden\n");
    }
  }
  EXPECT_EQ(server->Manifests().Current()->rolloutPercentage, 10);
}

TEST_F(ApiTest, CorsAndLogLayers) {
  // calls counts how many requests get past CorsMiddleware.
  int calls = 0;
  Handler inner = [&](const Request&) {
    ++calls;
    return Response::Error(404, "404 page not found");
  };
  Handler h = LogMiddleware(CorsMiddleware(inner));
  // OPTIONS is answered by CorsMiddleware itself: inner is not called and the body is empty.
  Response options = h(MakeRequest("OPTIONS", "/releases/any/thing"));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.body, "");
  // The GET reaches inner, and its 404 still carries the CORS headers checked below.
  Response get = h(MakeRequest("GET", "/releases/a%20b"));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(get.status, 404);
  for (const Response* r : {&options, &get}) {
    EXPECT_EQ(r->headers.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r->headers.Get("Access-Control-Allow-Methods"), "GET, OPTIONS");
    EXPECT_EQ(r->headers.Get("Access-Control-Allow-Headers"), "Accept, Content-Type");
  }
  std::string text = logs_.Text();
  EXPECT_NE(text.find(" OPTIONS /releases/any/thing 127.0.0.1:5555 "), std::string::npos) << text;
  // The log shows the decoded path "a b", taken from the request's unescaped path.
  EXPECT_NE(text.find(" GET /releases/a b 127.0.0.1:5555 "), std::string::npos) << text;
}

TEST_F(ApiTest, RoutesAndReleaseFiles) {
  auto server = MakeServer();
  Response unknown = server->Handle(MakeRequest("GET", "/nothing"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");
  // The bare folder path is redirected to the same path with a trailing slash.
  Response bare = server->Handle(MakeRequest("GET", "/releases"));
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.headers.Get("Location"), "/releases/");

  // manifest.json as stored, unsigned.
  Response stored = server->Handle(MakeRequest("GET", "/releases/manifest.json"));
  EXPECT_EQ(stored.status, 200);
  // The file comes back byte for byte as stored, indented and unsigned, unlike the /manifest
  // reply.
  EXPECT_EQ(stored.ReadBody().value_or(""), stored_);
  EXPECT_EQ(stored.headers.Get("Access-Control-Allow-Origin"), "*");

  Response range =
      server->Handle(MakeRequest("GET", "/releases/app.zip", "", {{"Range", "bytes=2-4"}}));
  EXPECT_EQ(range.status, 206);
  // bytes=2-4 is inclusive: offsets 2, 3 and 4 of "ABCDEFGHIJ" give the three bytes "CDE", with
  // status 206.
  EXPECT_EQ(range.ReadBody().value_or(""), "CDE");

  Response missing = server->Handle(MakeRequest("GET", "/releases/missing.zip"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers.Get("Access-Control-Allow-Origin"), "*");
  // OPTIONS on a file that does not exist is still 200 with no body, since CorsMiddleware answers
  // before any file is looked up.
  Response options = server->Handle(MakeRequest("OPTIONS", "/releases/missing.zip"));
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.BodySize(), 0u);
}

// The release files answer any method: GET, HEAD and OPTIONS mean what they say, and every
// other method is served as GET; each request is logged with the method it came with.
TEST_F(ApiTest, ReleaseFilesAnswerEveryMethod) {
  auto server = MakeServer();
  // Every method, lowercase "get" included, is served as a GET; the request body is ignored and no
  // Allow header is sent.
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "BREW", "get"}) {
    SCOPED_TRACE(method);
    Response r = server->Handle(MakeRequest(method, "/releases/app.zip", "ignored body"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.ReadBody().value_or(""), "ABCDEFGHIJ");
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_FALSE(r.headers.Has("Allow"));
    Response range =
        server->Handle(MakeRequest(method, "/releases/app.zip", "", {{"Range", "bytes=2-4"}}));
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.ReadBody().value_or(""), "CDE");
    Response missing = server->Handle(MakeRequest(method, "/releases/missing.zip"));
    EXPECT_EQ(missing.status, 404);
    // The log line holds the method as sent, not the GET it was served as.
    EXPECT_NE(logs_.Text().find(std::string(" ") + method + " /releases/app.zip 127.0.0.1:5555 "),
              std::string::npos);
  }
  Response head = server->Handle(MakeRequest("HEAD", "/releases/app.zip"));
  EXPECT_EQ(head.status, 200);
  // value_or("10") lets a HEAD reply pass whether it has no Content-Length header or one that says
  // 10.
  EXPECT_EQ(head.headers.Get("Content-Length").value_or("10"), "10");

  // A conditional GET may be answered 304; for any other method If-Modified-Since is not
  // looked at (RFC 9110 section 13.1.3).
  const base::HttpHeaders later{{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}};
  // The If-Modified-Since time is later than the file's, so the GET gets 304; the POST is served
  // as a GET without that header and gets the full body.
  EXPECT_EQ(server->Handle(MakeRequest("GET", "/releases/app.zip", "", later)).status, 304);
  Response post = server->Handle(MakeRequest("POST", "/releases/app.zip", "", later));
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.ReadBody().value_or(""), "ABCDEFGHIJ");
}

// The reply is on its way when writing it fails: the server can only say so.
TEST_F(ApiTest, ManifestReplyThatCannotBeWrittenIsLogged) {
  auto server = MakeServer();
  Response r = server->Handle(MakeRequest("GET", "/manifest"));
  EXPECT_EQ(r.status, 200);
  // The write-error hook is set on the reply, and nothing is logged until it is called.
  ASSERT_TRUE(r.onWriteError);
  EXPECT_EQ(logs_.Text().find("Error encoding manifest"), std::string::npos);
  // Calling the hook by hand, as a failed write would, must log the error text.
  r.onWriteError(Error("write: Broken pipe"));
  EXPECT_NE(logs_.Text().find("Error encoding manifest: write: Broken pipe"), std::string::npos)
      << logs_.Text();
}

TEST_F(ApiTest, ReleaseFilesNeverLeaveTheFolder) {
  // A file outside the release folder, reachable through a file symlink and through a symlink to
  // the whole temp folder, which also holds key.pem.
  WriteTestFile(dir_ / "secret.txt", "outside");
  std::filesystem::create_symlink(dir_ / "secret.txt", dir_ / "releases" / "link.txt");
  std::filesystem::create_directory_symlink(dir_.path(), dir_ / "releases" / "up");
  auto server = MakeServer();
  // Each target tries a different way out of the folder: symlinks, dot segments plain or
  // percent-encoded, an encoded backslash and an encoded NUL.
  const char* targets[] = {
      "/releases/link.txt",       "/releases/up/secret.txt",   "/releases/up/key.pem",
      "/releases/%2e%2e/key.pem", "/releases/..%2fkey.pem",    "/releases/%2E%2E%2Fsecret.txt",
      "/releases/../key.pem",     "/releases/a/../../key.pem", "/releases/..%5ckey.pem",
      "/releases/%00/secret.txt",
  };
  for (const char* target : targets) {
    Response r = server->Handle(MakeRequest("GET", target));
    // Any of 400, 404 or 301 is accepted here; 200 never is.
    EXPECT_TRUE(r.status == 400 || r.status == 404 || r.status == 301) << target << " " << r.status;
    if (r.status == 301) {
      // The router sends unclean paths to their clean form, which stays under the root.
      auto location = r.headers.Get("Location").value_or("");
      Response followed = server->Handle(MakeRequest("GET", location));
      EXPECT_NE(followed.status, 200) << target << " -> " << location;
    }
    std::string body = r.ReadBody().value_or("");
    // No reply body may hold the outside file's text or the private key's PEM marker.
    EXPECT_EQ(body.find("outside"), std::string::npos) << target;
    EXPECT_EQ(body.find("PRIVATE KEY"), std::string::npos) << target;
  }
}

}  // namespace
}  // namespace orvane::pelorus
