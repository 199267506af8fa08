// The route table, the reply conventions and the two layers, as handlers without sockets.
#include "internal/restapi/routes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <atomic>
#include <string>
#include <vector>

#include "internal/i18n/i18n.h"
#include "internal/restapi/reply.h"
#include "internal/restapi/server.h"
#include "internal/restapi/signing.h"
#include "internal/restapi/test_util.h"
#include "testing/log_capture.h"

namespace orvane::restapi {
namespace {

using httpserver::Handler;
using httpserver::Request;
using httpserver::Response;
using testutil::MakeRequest;

// One signing route's expectation, listing its keys in the order the handler tests them, as
// BuildRoutes does.
struct RouteCase {
  const char* path;
  std::vector<std::string> keys;  // required, in the order they are tested
};

// The signing routes with their keys, as web pages call them.
const std::vector<RouteCase>& SigningRoutes() {
  // Built once on first use; it holds the eleven signing routes, leaving out the probe,
  // certificate and window routes.
  static const std::vector<RouteCase> routes = {
      {"/ravix/signer/SignDocument", {"documentPath", "pin", "Posturl"}},
      {"/ravix/signer/SignDocumentP4", {"documentPathP4", "pinP4", "PosturlP4"}},
      {"/ravix/signer/BESSinger", {"besdocumentPaths", "BESpin", "PosturlBES"}},
      {"/ravix/signer/MultiDocumentSignP4", {"mdocumentPathsP4", "mpinP4", "PosturlP4"}},
      {"/ravix/signer/MultiDocumentSign", {"mdocumentPaths", "mpin", "Posturl"}},
      {"/ravix/signer/SignDocumentPADES", {"documentPath", "pin", "Posturl"}},
      {"/ravix/signer/SignDocumentPADESESA", {"documentPath", "pin", "Posturl"}},
      {"/ravix/signer/SignDocumentXAdES", {"documentPath", "pin", "Posturl"}},
      {"/ravix/signer/SignDocumentByTC", {"tc", "pin", "documentPath", "Posturl"}},
      {"/ravix/signer/SignDocumentP4ByTC", {"tcP4", "pinP4", "documentPathP4", "PosturlP4"}},
      {"/ravix/signer/SignDocumentESA", {"documentPathP4", "pinP4", "PosturlP4"}},
  };
  return routes;
}

// The machine's own addresses, as getifaddrs lists them (loopback ones left out).
std::vector<std::string> InterfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // If listing fails, the loops that use this list check nothing.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // Only IPv4 addresses are collected; IPv6 interface addresses are not tested.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    if (std::string_view(text).rfind("127.", 0) != 0) out.push_back(text);
  }
  // Freed by hand here, since the list is not held by IfAddrsPtr.
  freeifaddrs(list);
  return out;
}

class RoutesTest : public ::testing::Test {
 protected:
  RoutesTest() {
    ServiceEnv env;
    env.settingsKey = testutil::kTestKey;
    env.tokens.driversDir = home_.Dir() / "drivers";  // no such folder: scans fail, no token
    // Kept in a shared_ptr so the chain's closure shares the table and the tests can still read
    // Routes().
    table_ = std::make_shared<RouteTable>(
        // No flows: the table's own answer for a route without one (501) shows where the
        // route's checks end and its flow would begin.
        BuildRoutes(env, SigningFlows{},
                    [this](const Request& r) { return server_.handleShowWindow(r); }));
    chain_ = CorsLayer(ipFilterMiddleware({" 198.51.100.20 "},
                                          [t = table_](const Request& r) { return t->Serve(r); }));
  }
  // The default peer is the loopback literal, which the address filter admits.
  Response Call(std::string method, std::string target, std::string remote = "127.0.0.1") {
    // A request object of its own, as the server gives one: the signing routes wipe its PIN.
    Request r = MakeRequest(std::move(method), std::move(target), std::move(remote));
    return chain_(r);
  }
  static void ExpectCors(const Response& r) {
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Headers"), "Content-Type, Authorization");
    EXPECT_EQ(r.headers.Get("Access-Control-Max-Age"), "3600");
  }

  testutil::IsolatedHome home_;
  Server server_{0, nullptr};
  std::shared_ptr<RouteTable> table_;
  Handler chain_;
};

// Pins both the count of routes and their registration order.
TEST_F(RoutesTest, SeventeenRoutesInTheirOrder) {
  std::vector<std::string> paths;
  for (const auto& r : table_->Routes()) paths.push_back(r.path);
  const std::vector<std::string> expected = {"/ravix/signer/IAmAlive",
                                             "/ravix/signer/LogCurrentDYS",
                                             "/ravix/signer/InitiliazeCert",
                                             "/ravix/signer/SignDocument",
                                             "/ravix/signer/SignDocumentP4",
                                             "/ravix/signer/BESSinger",
                                             "/ravix/signer/MultiDocumentSignP4",
                                             "/ravix/signer/MultiDocumentSign",
                                             "/ravix/signer/GetCertificates",
                                             "/ravix/signer/SetCertificateByTC",
                                             "/ravix/signer/SignDocumentPADES",
                                             "/ravix/signer/SignDocumentPADESESA",
                                             "/ravix/signer/SignDocumentXAdES",
                                             "/ravix/signer/SignDocumentByTC",
                                             "/ravix/signer/SignDocumentP4ByTC",
                                             "/ravix/signer/SignDocumentESA",
                                             "/show-window"};
  EXPECT_EQ(paths, expected);
}

// Every route refuses every method but "GET" with the plain error reply, behind the CORS
// headers.
TEST_F(RoutesTest, OnlyGetIsAccepted) {
  for (const auto& route : table_->Routes()) {
    // "get" shows that the method comparison is case-sensitive, and "BREW" that unknown methods
    // are refused the same way.
    for (const char* method : {"POST", "get", "HEAD", "PUT", "DELETE", "BREW"}) {
      SCOPED_TRACE(route.path + " " + method);
      // The query lacks some required keys, so a 405 rather than a 400 shows that the method is
      // checked before the keys.
      Response r = Call(method, route.path + "?pin=1&tc=2&documentPath=x");
      EXPECT_EQ(r.status, 405);
      EXPECT_EQ(r.body, "Method not allowed\n");
      EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
      ExpectCors(r);
    }
  }
}

// A preflight is answered by the CORS layer alone: any path, any address, with its query.
TEST_F(RoutesTest, PreflightsAreAnsweredBeforeTheFilterAndTheRoutes) {
  // An empty peer would get a 403 from the address filter, so a 200 for every pair shows that
  // preflights never reach it.
  for (const char* path : {"/ravix/signer/SignDocument", "/no/such/path", "/show-window", "*x"}) {
    for (const char* remote : {"127.0.0.1", "198.51.100.99", ""}) {
      SCOPED_TRACE(std::string(path) + " from " + remote);
      Response r = Call("OPTIONS", std::string(path) + "?pin=1", remote);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "");
      ExpectCors(r);
    }
  }
}

TEST_F(RoutesTest, ProbeRepliesAndExactPaths) {
  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  // Paths are compared exactly: a trailing slash, another case, a dot segment or a doubled slash
  // each give 404.
  const Case cases[] = {
      {"/ravix/signer/IAmAlive", 200, "OK"},
      {"/ravix/signer/IAmAlive?anything=at&all", 200, "OK"},
      {"/ravix/signer/LogCurrentDYS?x=1", 200, "OK"},
      {"/ravix/signer/IAmAlive/", 404, "404 page not found\n"},
      {"/ravix/signer/iamalive", 404, "404 page not found\n"},
      {"/ravix/signer/./IAmAlive", 404, "404 page not found\n"},
      {"/ravix//signer/IAmAlive", 404, "404 page not found\n"},
      {"/ravix/signer/", 404, "404 page not found\n"},
      {"/", 404, "404 page not found\n"},
      {"/ravix/signer/%49AmAlive", 200, "OK"},  // the path is matched decoded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response r = Call("GET", c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    ExpectCors(r);
    if (c.status == 200) {
      // The probe's 200 reply has "text/plain" without the charset that the error replies carry.
      EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain");
    }
  }
}

// The keys of each signing route are tested in their order; the first one absent or empty is
// named; once all are there the flow runs (none here: 501).
TEST_F(RoutesTest, FirstMissingKeyDecidesThenTheFlowAnswers) {
  // The prefix is looked up through i18n, so the test holds for any translation.
  const std::string missing = i18n::T("api.missing_param") + ": ";
  for (const auto& route : SigningRoutes()) {
    SCOPED_TRACE(route.path);
    std::string query;
    for (const std::string& key : route.keys) {
      // The query grows key by key. The first call sends "documentPath=" and expects that key
      // named; the second sends "documentPath=v&pin=" and expects "pin".
      Response r = Call("GET", std::string(route.path) + "?" + query + key + "=");
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, missing + key);  // empty counts as missing; no line feed
      EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain");
      ExpectCors(r);
      query += key + "=v&";
    }
    // With every key set to "v", the checks pass, and SigningFlows{} has no flow, so the reply is
    // 501.
    Response r = Call("GET", std::string(route.path) + "?" + query);
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(r.body, "not in this build");
  }
}

// The query rules: decoded, "+" a blank, an undecodable pair absent, the first of repeated
// keys, exact case.
TEST_F(RoutesTest, QueryRules) {
  struct Case {
    const char* query;
    const char* missing;  // nullptr: all keys there
  };
  // A blank from "%20" or "+" counts as present; "%zz" makes the pair absent; of repeated keys
  // only the first counts; keys match by exact case.
  const Case cases[] = {
      {"documentPath=a&pin=1&Posturl=p", nullptr},
      {"documentPath=%20&pin=+&Posturl=p", nullptr},  // a blank is not empty
      {"documentPath=a&pin=%zz&Posturl=p", "pin"},    // undecodable: skipped as absent
      {"documentPath=&documentPath=a&pin=1&Posturl=p", "documentPath"},  // the first counts
      {"documentPath=a&documentPath=&pin=1&Posturl=p", nullptr},
      {"DocumentPath=a&pin=1&Posturl=p", "documentPath"},  // exact case
      {"documentPath=a&pin=1&postUrl=p", "Posturl"},
      {"pin=1&Posturl=p&xlong=true", "documentPath"},
      {"", "documentPath"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Response r = Call("GET", std::string("/ravix/signer/SignDocument?") + c.query);
    if (c.missing == nullptr) {
      EXPECT_EQ(r.status, 501);
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, i18n::T("api.missing_param") + ": " + c.missing);
    }
  }
}

// A flow given to the table gets the decoded query once the keys are there.
TEST_F(RoutesTest, SigningFlowsPlugIntoTheTable) {
  ServiceEnv env;
  // Real flows are built from an empty env, and then the one under test is replaced.
  SigningFlows flows = MakeSigningFlows(env);
  std::string seen;
  flows.SignDocumentByTC = [&seen](const Request&, const base::QueryValues& q) {
    // Records "tc" and the optional "xlong"; an absent "xlong" shows as "-".
    seen = q.Get("tc").value_or("") + "|" + q.Get("xlong").value_or("-");
    return Text(200, "true");
  };
  // No window handler is passed, since /show-window is never called here.
  RouteTable t = BuildRoutes(env, flows, nullptr);
  Request request = MakeRequest(
      "GET", "/ravix/signer/SignDocumentByTC?tc=12345678901&pin=1&documentPath=d&Posturl=p");
  Response r = t.Serve(request);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "true");
  EXPECT_EQ(seen, "12345678901|-");
  // WorkFor reads only the path: a signing route is blocking, while the probe and an unknown path
  // are quick.
  EXPECT_EQ(t.WorkFor(MakeRequest("GET", "/ravix/signer/SignDocumentByTC")),
            httpserver::Work::kBlocking);
  EXPECT_EQ(t.WorkFor(MakeRequest("GET", "/ravix/signer/IAmAlive")), httpserver::Work::kQuick);
  EXPECT_EQ(t.WorkFor(MakeRequest("GET", "/nowhere")), httpserver::Work::kQuick);
}

TEST_F(RoutesTest, AddressFilter) {
  orvane::testing::LogCapture log;
  struct Case {
    const char* remote;
    bool admitted;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"::1", true},
      {"198.51.100.20", true},  // listed, with blanks around the entry
      {"198.51.100.2", false},
      {"198.51.100.200", false},
      {"127.0.0.2", false},  // on the loopback network, but no interface's address
      {"", false},           // no host to judge
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    Response r = Call("GET", "/ravix/signer/IAmAlive", c.remote);
    if (c.admitted) {
      EXPECT_EQ(r.status, 200);
    } else {
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, "Forbidden\n");
      EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
      ExpectCors(r);
    }
  }
  // Every non-loopback IPv4 interface address must be admitted, even though it is not in the
  // allowed list.
  for (const std::string& own : InterfaceAddresses()) {  // an interface's address is admitted
    EXPECT_EQ(Call("GET", "/ravix/signer/IAmAlive", own).status, 200) << own;
  }
  // One warning per refused host that could be split off; X-Forwarded-For admits nobody.
  Request forwarded = MakeRequest("GET", "/ravix/signer/IAmAlive", "198.51.100.2");
  // The peer is a refused host, and the header names loopback; the 403 shows that the filter reads
  // only the peer address.
  forwarded.headers.Add("X-Forwarded-For", "127.0.0.1");
  EXPECT_EQ(chain_(forwarded).status, 403);
  std::string text = log.Text();
  EXPECT_NE(text.find("[WARN] REST API: blocked request from 198.51.100.200"), std::string::npos);
  size_t warnings = 0;
  for (const auto& line : log.Lines()) {
    if (line.find("blocked request from") != std::string::npos) ++warnings;
  }
  EXPECT_EQ(warnings, 4u);
}

TEST(ClientIP, ForwardedForThenPeer) {
  struct Case {
    const char* xff;  // nullptr: no header
    const char* remote;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, "127.0.0.1", "127.0.0.1"},
      {"", "127.0.0.1", "127.0.0.1"},
      {" 203.0.113.7 , 10.0.0.1", "127.0.0.1", "203.0.113.7"},
      {"203.0.113.8", "::1", "203.0.113.8"},
      {" , 10.0.0.1", "127.0.0.1", ""},
      {nullptr, "::1", "::1"},
      {nullptr, "", ":50123"},  // no host: the remote address unchanged
  };
  // ":50123" is the host-and-port text of a request with no host, which clientIP falls back to.
  for (const auto& c : cases) {
    Request r = MakeRequest("GET", "/", c.remote);
    if (c.xff != nullptr) r.headers.Add("X-Forwarded-For", c.xff);
    EXPECT_EQ(clientIP(r), c.expected) << (c.xff ? c.xff : "(none)");
  }
}

TEST(IsLocalIP, LoopbackAndInterfaceAddresses) {
  for (const std::string& own : InterfaceAddresses()) EXPECT_TRUE(isLocalIP(own)) << own;
  EXPECT_TRUE(isLocalIP("127.0.0.1"));
  EXPECT_TRUE(isLocalIP("::1"));
  EXPECT_FALSE(isLocalIP("127.0.0.2"));
  EXPECT_FALSE(isLocalIP("198.51.100.1"));
  EXPECT_FALSE(isLocalIP(""));
  // Compared as text with no name lookup, so "localhost" is not local.
  EXPECT_FALSE(isLocalIP("localhost"));
}

// Implements WindowShower, so the server can call it. The counter is atomic because handlers may
// run on other threads.
struct Shower : WindowShower {
  void ShowWindowSafely() override { ++calls; }
  std::atomic<int> calls{0};
};
// Does not implement WindowShower, so storing it leaves the window without a shower.
struct NoShower {
  int x = 0;
};

TEST_F(RoutesTest, ShowWindow) {
  orvane::testing::LogCapture log;
  // No window has been stored yet, so the object is empty and the route answers 500.
  Response before = Call("GET", "/show-window");
  EXPECT_EQ(before.status, 500);
  EXPECT_EQ(before.body, "GUI not initialized");
  EXPECT_EQ(before.headers.Get("Content-Type"), "text/plain");
  EXPECT_NE(log.Text().find("show-window called but GUI is nil"), std::string::npos);

  server_.SetWindow(std::make_shared<NoShower>());
  Response other = Call("GET", "/show-window");
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(other.body, "GUI does not support ShowWindowSafely");
  EXPECT_NE(log.Text().find("show-window: GUI does not implement WindowShower interface"),
            std::string::npos);

  auto shower = std::make_shared<Shower>();
  server_.SetWindow(shower);
  Response shown = Call("GET", "/show-window");
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(shown.body, "OK");
  EXPECT_EQ(shower->calls, 1);
  EXPECT_NE(log.Text().find("show-window: Calling ShowWindowSafely()"), std::string::npos);

  // Passed as a raw pointer; it stays alive because the local outlives every call below.
  Shower plain;  // not owned by the server
  server_.SetWindow(&plain);
  EXPECT_EQ(Call("GET", "/show-window").status, 200);
  EXPECT_EQ(plain.calls, 1);
  // A typed null pointer clears the window again, bringing back the "not initialized" reply.
  server_.SetWindow(static_cast<Shower*>(nullptr));
  EXPECT_EQ(Call("GET", "/show-window").body, "GUI not initialized");
}

// The layers' lines name method, path and peer, escaped; never the query.
TEST_F(RoutesTest, LogLinesAreEscapedAndCarryNoQuery) {
  orvane::testing::LogCapture log;
  // "%0A" in the path decodes to a line break; the escaped log must not let "forged" start a line
  // of its own.
  Call("GET", "/ravix/signer/SignDocument%0Aforged=1?pin=SECRET-7391&documentPath=x");
  Call("OPTIONS", "/x?pin=SECRET-7391");
  // A refused host also logs only its address and no query.
  Call("GET", "/ravix/signer/IAmAlive?pin=SECRET-7391", "198.51.100.5");
  std::string text = log.Text();
  EXPECT_EQ(text.find("SECRET-7391"), std::string::npos) << text;
  // rfind at position 0 checks only the start of each line.
  for (const std::string& line : log.Lines()) EXPECT_NE(line.rfind("forged", 0), 0u) << line;
  // The CORS line names the peer with its port, since it logs RemoteHostPort rather than clientIP.
  EXPECT_NE(text.find("[DEBUG] GET /ravix/signer/SignDocument\\\\nforged=1 from 127.0.0.1:50123"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[DEBUG] CORS preflight request handled"), std::string::npos);
  EXPECT_NE(text.find("[DEBUG] GET /ravix/signer/IAmAlive completed"), std::string::npos);
}

}  // namespace
}  // namespace orvane::restapi
