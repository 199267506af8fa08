/*
 * Tests the router's matching order, redirects and declared Work, the AsHandler copy, CleanPath,
 * StripPrefix, the Response helpers and the Request accessors, all on requests built in memory
 * with no sockets. Get builds a GET whose path and rawPath are equal. Named builds a handler that
 * answers with its name and the path it saw, so each body shows which route served the request and
 * what path reached it.
 */
#include "internal/httpserver/http.h"

#include <gtest/gtest.h>

namespace orvane::httpserver {
namespace {

Request Get(std::string path, std::string query = "") {
  Request r;
  r.method = "GET";
  // path and rawPath start out equal; a test that needs escapes sets rawPath afterwards.
  r.path = r.rawPath = std::move(path);
  r.rawQuery = std::move(query);
  r.target = r.path + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
  return r;
}

Handler Named(std::string name) {
  return [name](const Request& r) { return Response::Text(200, name + " " + r.path); };
}

Router SampleRouter() {
  Router router;
  router.Handle("/ravix/signer/IAmAlive", Named("alive"));
  router.Handle("/health", Named("health"));
  router.HandlePrefix("/releases/", Named("releases"));
  router.HandlePrefix("/releases/beta/", Named("beta"));
  // The "/" prefix takes every clean rooted path that no other route takes, so this router never
  // answers 404. HandlePrefix sorts by length, so "/releases/beta/" still beats the earlier
  // "/releases/".
  router.HandlePrefix("/", Named("root"));
  return router;
}

TEST(Router, ExactRoutesThenLongestPrefix) {
  Router router = SampleRouter();
  struct Case {
    std::string path;
    std::string body;
  } cases[] = {
      {"/ravix/signer/IAmAlive", "alive /ravix/signer/IAmAlive"},
      {"/ravix/signer/IAmAlive/", "root /ravix/signer/IAmAlive/"},  // exact means exact
      {"/ravix/signer/iamalive", "root /ravix/signer/iamalive"},
      {"/health", "health /health"},
      {"/releases/a.zip", "releases /releases/a.zip"},
      {"/releases/beta/b.zip", "beta /releases/beta/b.zip"},
      {"/releases/", "releases /releases/"},
      {"/other", "root /other"},
  };
  // "/ravix/signer/IAmAlive/" misses the exact route, and since it already ends in "/" no
  // bare-prefix redirect applies, so root serves it. Matching is case-sensitive, so the lower-case
  // form also falls to root.
  for (const auto& c : cases) {
    Response resp = router.Serve(Get(c.path));
    EXPECT_EQ(resp.status, 200) << c.path;
    EXPECT_EQ(resp.body, c.body) << c.path;
  }
}

TEST(Router, UnknownPathIsTheStandardNotFound) {
  Router router;
  router.Handle("/ravix/signer/IAmAlive", Named("alive"));
  // With no "/" prefix route nothing takes these paths, and "/ravix/signer/" is not redirected
  // because it already ends in "/".
  for (const char* path : {"/", "/ravix/signer/IAmAlive/", "/ravix/signer/", "/x"}) {
    Response resp = router.Serve(Get(path));
    EXPECT_EQ(resp.status, 404) << path;
    EXPECT_EQ(resp.body, "404 page not found\n");
    EXPECT_EQ(resp.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(resp.headers.Get("X-Content-Type-Options"), "nosniff");
  }
  // The query plays no part in routing.
  EXPECT_EQ(router.Serve(Get("/ravix/signer/IAmAlive", "a=1")).status, 200);

  // The custom handler replaces the plain 404 for every unmatched path.
  router.SetNotFound([](const Request&) { return Response::Text(404, "custom"); });
  EXPECT_EQ(router.Serve(Get("/x")).body, "custom");
}

TEST(Router, UncleanPathsAndBarePrefixesAreRedirected) {
  Router router = SampleRouter();
  struct Case {
    std::string path, query, location;
  } cases[] = {
      {"/releases/../admin/reload", "", "/admin/reload"},
      {"/releases//a.zip", "x=1", "/releases/a.zip?x=1"},
      {"/./health", "", "/health"},
      {"/releases/a b//", "", "/releases/a%20b/"},
      {"/releases", "q=2", "/releases/?q=2"},
      {"/releases/beta", "", "/releases/beta/"},
  };
  // Each unclean path is redirected before any prefix sees it: "/releases/../admin/reload" never
  // reaches the releases route. "/releases/a b//" is cleaned to "/releases/a b/" and then escaped.
  for (const auto& c : cases) {
    Response resp = router.Serve(Get(c.path, c.query));
    EXPECT_EQ(resp.status, 301) << c.path;
    EXPECT_EQ(resp.headers.Get("Location"), c.location) << c.path;
  }
}

TEST(Router, WorkIsWhatTheChosenRouteDeclared) {
  Router router;
  router.Handle("/health", Named("health"), Work::kQuick);
  router.Handle("/sign", Named("sign"));  // blocking unless said otherwise
  router.HandlePrefix("/releases/", Named("releases"), Work::kQuick);
  router.HandlePrefix("/releases/slow/", Named("slow"), Work::kBlocking);
  struct Case {
    std::string path;
    Work work;
  } cases[] = {
      {"/health", Work::kQuick},
      {"/sign", Work::kBlocking},
      {"/releases/a.zip", Work::kQuick},
      {"/releases/slow/b.zip", Work::kBlocking},
      // Answered by the router itself: the redirects and the plain 404.
      {"/releases", Work::kQuick},
      {"/sign/../health", Work::kQuick},
      {"/nothing", Work::kQuick},
      {"relative", Work::kQuick},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(router.WorkFor(Get(c.path)), c.work);
  }
  // A handler for unknown paths is blocking unless declared otherwise.
  router.SetNotFound(Named("missing"));
  // "relative" is not rooted, so it goes straight to the not-found route and takes that route's
  // Work.
  EXPECT_EQ(router.WorkFor(Get("/nothing")), Work::kBlocking);
  EXPECT_EQ(router.WorkFor(Get("relative")), Work::kBlocking);
  router.SetNotFound(Named("missing"), Work::kQuick);
  EXPECT_EQ(router.WorkFor(Get("/nothing")), Work::kQuick);
  EXPECT_EQ(router.Serve(Get("/nothing")).body, "missing /nothing");
}

TEST(Router, AsHandlerServesThroughACopy) {
  Router router;
  router.Handle("/a", Named("a"), Work::kQuick);
  Handler h = router.AsHandler();
  // AsHandler copied the router, so routes added afterwards do not reach h.
  router.Handle("/b", Named("b"));  // later routes do not reach the copy
  EXPECT_EQ(h(Get("/a")).body, "a /a");
  EXPECT_EQ(h(Get("/b")).status, 404);
  // The server reads the routes' Work from it.
  const auto* routed = h.target<detail::RoutedHandler>();
  ASSERT_NE(routed, nullptr);
  EXPECT_EQ(routed->router->WorkFor(Get("/a")), Work::kQuick);
}

TEST(CleanPath, GoRules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},           {"/", "/"},         {"a/b", "/a/b"},      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},   {"/../../x", "/x"}, {"//a//b/", "/a/b/"}, {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"}, {"/..", "/"},
  };
  // ".." never climbs above the root ("/../../x" gives "/x"), and empty or relative input is
  // rooted.
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(StripPrefix, RemovesThePrefixFromBothPaths) {
  Request seen;
  Handler inner = [&](const Request& r) {
    seen = r;
    return Response::Text(200, "ok");
  };
  Handler h = StripPrefix("/releases/", inner);
  Request r = Get("/releases/a b.zip");
  r.rawPath = "/releases/a%20b.zip";
  // The raw prefix matches rawPath as given, so the cut keeps "%20" while path keeps the decoded
  // space.
  EXPECT_EQ(h(r).status, 200);
  EXPECT_EQ(seen.path, "/a b.zip");
  EXPECT_EQ(seen.rawPath, "/a%20b.zip");
  // Stripping "/releases/" from "/releases/" leaves nothing, so a leading "/" is added.
  EXPECT_EQ(h(Get("/releases/")).status, 200);
  EXPECT_EQ(seen.path, "/");
  EXPECT_EQ(h(Get("/other")).status, 404);
}

TEST(Response, HelpersFollowThePlainReplyConventions) {
  Response e = Response::Error(405, "Method not allowed");
  EXPECT_EQ(e.status, 405);
  EXPECT_EQ(e.body, "Method not allowed\n");
  EXPECT_EQ(e.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(e.headers.Get("X-Content-Type-Options"), "nosniff");

  Response t = Response::Text(200, "true", "text/plain");
  EXPECT_EQ(t.body, "true");
  EXPECT_EQ(t.headers.Get("Content-Type"), "text/plain");
  // Only Error adds nosniff; Text sets just the content type.
  EXPECT_FALSE(t.headers.Has("X-Content-Type-Options"));

  Response red = Response::Redirect(302, "/a?b=<c>");
  EXPECT_EQ(red.headers.Get("Location"), "/a?b=<c>");
  EXPECT_NE(red.body.find("&lt;c&gt;"), std::string::npos);
  // With no file set, ReadBody returns body as it is.
  EXPECT_EQ(red.ReadBody().value(), red.body);
}

// The whole link a redirect's body carries, over every character markup gives a meaning to.
TEST(Response, RedirectBodyEscapesTheLocationForHtml) {
  Response red = Response::Redirect(302, "/a?&<>\"'\r\n\tŞ");
  // The five markup characters become entities; CR, LF, tab and non-ASCII pass through, and
  // "Found" is the status text for 302.
  EXPECT_EQ(red.body, "<a href=\"/a?&amp;&lt;&gt;&#34;&#39;\r\n\tŞ\">Found</a>.\n\n");
}

TEST(Request, QueryAndRemoteHostPort) {
  // "+" decodes to a space, and the undecodable "%zz" pair is skipped.
  Request r = Get("/x", "documentPath=http%3A%2F%2Fh%2Fd.pdf&pin=12+34&bad=%zz");
  auto q = r.Query();
  EXPECT_EQ(q.Get("documentPath"), "http://h/d.pdf");
  EXPECT_EQ(q.Get("pin"), "12 34");
  EXPECT_FALSE(q.Has("bad"));
  r.remoteAddress = "127.0.0.1";
  r.remotePort = 5000;
  EXPECT_EQ(r.RemoteHostPort(), "127.0.0.1:5000");
  r.remoteAddress = "::1";
  EXPECT_EQ(r.RemoteHostPort(), "[::1]:5000");
}

}  // namespace
}  // namespace orvane::httpserver
