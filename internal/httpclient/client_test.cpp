#include "internal/httpclient/client.h"
#include "testing/gate.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <span>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/openssl.h"
#include "internal/httpserver/server.h"
#include "testing/raw_http_peer.h"
#include "testing/temp_dir.h"

namespace orvane::httpclient {
namespace {

using namespace std::chrono_literals;
namespace hs = orvane::httpserver;
namespace fs = std::filesystem;

using orvane::testing::Gate;

// What the server saw.
class Recorder {
 public:
  void Add(const hs::Request& r) {
    std::lock_guard l(mu_);
    requests_.push_back(r);
    cv_.notify_all();
  }
  std::vector<hs::Request> All() {
    std::lock_guard l(mu_);
    return requests_;
  }
  hs::Request Last() {
    std::lock_guard l(mu_);
    return requests_.empty() ? hs::Request() : requests_.back();
  }
  bool WaitFor(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 30s, [&] { return requests_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<hs::Request> requests_;
};

hs::Router TestRoutes(Recorder& rec, Gate& gate) {
  hs::Router r;
  r.Handle("/echo", [&rec](const hs::Request& req) {
    rec.Add(req);
    return hs::Response::Text(200, "ok");
  });
  r.Handle("/method", [&rec](const hs::Request& req) {
    rec.Add(req);
    return hs::Response::Text(200, req.method);
  });
  r.HandlePrefix("/r/", [](const hs::Request& req) {
    int n = std::stoi(req.path.substr(3));
    if (n == 0) return hs::Response::Text(200, "done");
    hs::Response resp = hs::Response::Redirect(302, "/r/" + std::to_string(n - 1));
    resp.body = "redirect body " + std::to_string(n);
    return resp;
  });
  r.Handle("/to-file",
           [](const hs::Request&) { return hs::Response::Redirect(302, "file:///etc/passwd"); });
  r.Handle("/big",
           [](const hs::Request&) { return hs::Response::Text(200, std::string(5000, 'x')); });
  r.Handle("/cap",
           [](const hs::Request&) { return hs::Response::Text(200, std::string(1000, 'y')); });
  r.Handle("/slow", [&rec, &gate](const hs::Request& req) {
    rec.Add(req);
    gate.Wait();
    return hs::Response::Text(200, "slow");
  });
  r.Handle("/fast", [](const hs::Request&) { return hs::Response::Text(200, "fast"); });
  r.Handle("/to-slow", [](const hs::Request&) { return hs::Response::Redirect(302, "/slow"); });
  r.Handle("/reason", [](const hs::Request&) {
    hs::Response resp = hs::Response::Text(299, "odd");
    resp.reason = "Fine Thing";
    resp.headers.Add("X-Multi", "1");
    resp.headers.Add("X-Multi", "2");
    return resp;
  });
  return r;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<hs::Server>(TestRoutes(rec_, gate_).AsHandler());
    ASSERT_TRUE(server_->Bind("127.0.0.1", 0));
    ASSERT_TRUE(server_->Start());
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port());
  }
  void TearDown() override {
    gate_.Open();
    server_.reset();
  }
  std::string Url(std::string_view path) const { return base_ + std::string(path); }

  Recorder rec_;
  Gate gate_;
  std::unique_ptr<hs::Server> server_;
  std::string base_;
};

std::vector<std::string> Names(const hs::Headers& h) {
  std::vector<std::string> out;
  for (const auto& [n, v] : h.items()) out.push_back(n);
  return out;
}

TEST_F(ClientTest, HeadersAreSentExactlyAsGiven) {
  Client client;
  Request req;
  req.url = Url("/echo");
  req.headers.Add("X-One", "1");
  req.headers.Add("x-two", "b");
  req.headers.Add("X-One", "2");
  req.headers.Add("X-Empty", "");
  auto resp = client.Do(req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  hs::Request seen = rec_.Last();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.headers.items(),
            (hs::Headers{{"Host", "127.0.0.1:" + std::to_string(server_->Port())},
                         {"X-One", "1"},
                         {"x-two", "b"},
                         {"X-One", "2"},
                         {"X-Empty", ""}})
                .items());

  // A POST adds Content-Length, and nothing else of libcurl's own (no Accept, no Expect,
  // no form Content-Type), even for a body large enough for libcurl to want Expect.
  std::string body;
  for (int i = 0; i < 1536 * 1024; ++i) body += static_cast<char>(i % 251);
  Request post;
  post.method = "POST";
  post.url = Url("/echo");
  post.body = body;
  post.headers.Add("X-Order", "kept");
  ASSERT_TRUE(client.Do(post));
  seen = rec_.Last();
  EXPECT_EQ(seen.body, body);
  EXPECT_EQ(seen.headers.Get("Content-Length"), std::to_string(body.size()));
  std::vector<std::string> names = Names(seen.headers);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Length", "Host", "X-Order"}));

  // The same bytes sent from the caller's own memory: exactly these, body left unused; an
  // empty view is an empty body (never one that libcurl reads from elsewhere).
  const Bytes owned = ToBytes(body);
  Request fromView;
  fromView.method = "POST";
  fromView.url = Url("/echo");
  fromView.body = "not sent";
  fromView.bodyView = owned;
  ASSERT_TRUE(client.Do(fromView));
  EXPECT_EQ(rec_.Last().body, body);
  fromView.bodyView = BytesView();
  ASSERT_TRUE(client.Do(fromView));
  EXPECT_EQ(rec_.Last().body, "");
  EXPECT_EQ(rec_.Last().headers.Get("Content-Length"), "0");

  // The convenience POST sets the given Content-Type; a user agent only when configured.
  Client agent(ClientOptions{.userAgent = "Orvane-Updater/1.0"});
  ASSERT_TRUE(agent.Post(Url("/echo"), "<x/>", "text/xml"));
  seen = rec_.Last();
  EXPECT_EQ(seen.headers.Get("Content-Type"), "text/xml");
  EXPECT_EQ(seen.headers.Get("User-Agent"), "Orvane-Updater/1.0");
  EXPECT_FALSE(seen.headers.Has("Accept"));
  EXPECT_EQ(seen.body, "<x/>");
}

TEST_F(ClientTest, EveryMethodIsSentAsGiven) {
  Client client;
  for (const char* m : {"get", "BREW", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD"}) {
    Request req;
    req.method = m;
    req.url = Url("/method");
    auto resp = client.Do(req);
    ASSERT_TRUE(resp) << m << ": " << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(rec_.Last().method, m);
    if (std::string_view(m) != "HEAD") {
      EXPECT_EQ(resp->body, m);
    }
  }
}

TEST_F(ClientTest, BasicAuthAndNoCredentialsInErrors) {
  Client client;
  Request req;
  req.url = Url("/echo");
  req.user = "alice";
  req.password = "s3cret:pw";
  ASSERT_TRUE(client.Do(req));
  EXPECT_EQ(rec_.Last().headers.Get("Authorization"),
            "Basic " + base::Base64Encode(std::string_view("alice:s3cret:pw")));

  // A port nobody listens on: the error names method and URL, never the credentials.
  hs::Server closed([](const hs::Request&) { return hs::Response(); });
  ASSERT_TRUE(closed.Bind("127.0.0.1", 0));
  std::string port = std::to_string(closed.Port());
  ASSERT_TRUE(closed.Shutdown(1s));
  Request bad;
  bad.url = "http://bob:hunter22@127.0.0.1:" + port + "/tsa?x=1";
  bad.user = "alice";
  bad.password = "s3cret:pw";
  auto r = client.Do(bad);
  ASSERT_FALSE(r);
  const std::string& text = r.error().Message();
  EXPECT_EQ(text.rfind("GET http://127.0.0.1:" + port + "/tsa?x=1: ", 0), 0u) << text;
  EXPECT_NE(text.find("Couldn't connect"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter22"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("bob"), std::string::npos) << text;
}

TEST(RedactUrl, RemovesUserInformation) {
  EXPECT_EQ(RedactUrl("http://u:p@h:1/a@b?c=@"), "http://h:1/a@b?c=@");
  EXPECT_EQ(RedactUrl("https://u@h/"), "https://h/");
  EXPECT_EQ(RedactUrl("http://h/x"), "http://h/x");
  EXPECT_EQ(RedactUrl("not a url"), "not a url");
  EXPECT_EQ(RedactUrl("//u:p@h/x"), "//h/x");  // a network-path reference
}

TEST_F(ClientTest, RedirectsAreFollowedWithinTheLimit) {
  Client client;
  auto ten = client.Get(Url("/r/10"));
  ASSERT_TRUE(ten) << ten.error().Message();
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "done");  // nothing of the redirect bodies
  EXPECT_EQ(ten->finalUrl, Url("/r/0"));

  auto eleven = client.Get(Url("/r/11"));
  ASSERT_FALSE(eleven);
  EXPECT_NE(eleven.error().Message().find("Maximum (10) redirects followed"), std::string::npos)
      << eleven.error().Message();

  Client two(ClientOptions{.maxRedirects = 2});
  EXPECT_TRUE(two.Get(Url("/r/2")));
  EXPECT_FALSE(two.Get(Url("/r/3")));

  Client none(ClientOptions{.followRedirects = false});
  auto first = none.Get(Url("/r/1"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 302);
  EXPECT_EQ(first->headers.Get("Location"), "/r/0");
  EXPECT_EQ(first->body, "redirect body 1");
}

TEST_F(ClientTest, OnlyHttpAndHttpsAreSpoken) {
  Client client;
  auto toFile = client.Get(Url("/to-file"));
  ASSERT_FALSE(toFile);
  EXPECT_NE(toFile.error().Message().find("file"), std::string::npos) << toFile.error().Message();
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    auto r = client.Get(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().Message().rfind(std::string("GET ") + url + ": ", 0), 0u);
  }
}

// URLs libcurl would read more into than they say: it would guess a scheme for a URL without
// one and look the name up, and take "http:x" and "http:///x" for a request to the host x.
// They fail before anything is looked up or sent.
TEST(Client, OnlyUrlsNamingHttpOrHttpsAndAHostAreSent) {
  struct Case {
    std::string url, reason;
  };
  const Case cases[] = {
      {"manifest.json", "unsupported protocol scheme \"\""},
      {"?machine_id=1", "unsupported protocol scheme \"\""},
      {"127.0.0.1:1/x", "unsupported protocol scheme \"\""},
      {"FTP://127.0.0.1/x", "unsupported protocol scheme \"ftp\""},
      {"mailto:someone", "unsupported protocol scheme \"mailto\""},
      {"http:x", "no host in request URL"},
      {"https:/x", "no host in request URL"},
      {"http:///x", "no host in request URL"},
      {"http://u:pw@:80/x", "no host in request URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = Client().Get(c.url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "GET " + RedactUrl(c.url) + ": " + c.reason);
  }
}

TEST_F(ClientTest, BodyCap) {
  Client capped(ClientOptions{.maxBodyBytes = 1000});
  auto big = capped.Get(Url("/big"));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Message().find("response body too large"), std::string::npos)
      << big.error().Message();
  auto exact = capped.Get(Url("/cap"));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), 1000u);
  EXPECT_FALSE(exact->truncated);

  Client cut(ClientOptions{.maxBodyBytes = 1000, .truncateLongBodies = true});
  auto part = cut.Get(Url("/big"));
  ASSERT_TRUE(part) << part.error().Message();
  EXPECT_EQ(part->body, std::string(1000, 'x'));
  EXPECT_TRUE(part->truncated);
}

TEST(ClientServer, AnOversizedUploadGetsTheServersRefusal) {
  hs::ServerOptions o;
  o.limits.maxBodyBytes = 1000;
  hs::Server server([](const hs::Request&) { return hs::Response::Text(200, "taken"); }, o);
  ASSERT_TRUE(server.Bind("127.0.0.1", 0));
  ASSERT_TRUE(server.Start());
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/upload";
  auto over = Client().Post(url, std::string(1001, 'u'), "text/xml");
  ASSERT_TRUE(over) << over.error().Message();
  EXPECT_EQ(over->status, 413);
  // Far over the limit, the server drains only so much of the upload before it closes, and a
  // client still sending then meets the reset: the refusal or that failure, nothing else.
  auto huge = Client().Post(url, std::string(size_t{4} << 20, 'u'), "text/xml");
  if (huge) {
    EXPECT_EQ(huge->status, 413);
  } else {
    EXPECT_THAT(huge.error().Message(), ::testing::AnyOf(::testing::HasSubstr("Send failure"),
                                                         ::testing::HasSubstr("Connection reset")));
  }
  auto small = Client().Post(url, std::string(1000, 'u'), "text/xml");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, "taken");
}

// Answers one connection with canned bytes, for replies our server would not send.
class CannedServer {
 public:
  explicit CannedServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_.get(), 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this] {
      base::UniqueFd conn(::accept(fd_.get(), nullptr, nullptr));
      if (!conn.valid()) return;
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
        if (n <= 0) return;
        got.append(buf, static_cast<size_t>(n));
      }
      ::send(conn.get(), reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::shutdown(conn.get(), SHUT_WR);
      while (::recv(conn.get(), buf, sizeof buf, 0) > 0) {
      }
    });
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::string reply_;
  base::UniqueFd fd_;
  uint16_t port_ = 0;
  std::jthread thread_;
};

TEST(ClientCanned, ChunkedBodyOverTheCapAndFoldedHeaders) {
  std::string chunk(600, 'z');
  std::string reply =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Fold: a\r\n  b\r\n\r\n258\r\n" + chunk +
      "\r\n258\r\n" + chunk + "\r\n0\r\nX-Trailer: t\r\n\r\n";
  {
    CannedServer s(reply);
    auto r = Client(ClientOptions{.maxBodyBytes = 1000}).Get(s.Url());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("response body too large"), std::string::npos);
  }
  {
    CannedServer s(reply);
    auto r = Client().Get(s.Url());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, chunk + chunk);
    EXPECT_EQ(r->headers.Get("X-Fold"), "a b");
    EXPECT_FALSE(r->headers.Has("X-Trailer"));
  }
}

// A reply whose body length cannot be told for certain (RFC 9112 section 6.3: Content-Length
// beside Transfer-Encoding, differing or malformed Content-Length values) is refused as soon as
// its head is in: neither onHeaders nor onBodyChunk sees anything of it. Repeated equal values
// are one length.
TEST(ClientCanned, AmbiguousFramingIsRefusedBeforeTheBody) {
  const std::string body(1000, 'b');
  std::string chunked = "3e8\r\n" + body + "\r\n0\r\n\r\n";
  struct Case {
    std::string head, payload, error;
  } cases[] = {
      {"Content-Length: 1\r\nTransfer-Encoding: chunked", chunked,
       "ambiguous response framing: Content-Length with Transfer-Encoding"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 1000", chunked,
       "ambiguous response framing: Content-Length with Transfer-Encoding"},
      {"Content-Length: 1\r\nContent-Length: 1000", body,
       "ambiguous response framing: Content-Length \"1\" and \"1000\""},
      {"Content-Length: 1000, 1", body,
       "ambiguous response framing: Content-Length \"1000\" and \"1\""},
      {"Content-Length: 1e3", body, "invalid response framing: Content-Length \"1e3\""},
      {"Content-Length: 1000\r\nContent-Length: 1000", body, ""},
      {"Content-Length: 1000, 1000", body, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    CannedServer s("HTTP/1.1 200 OK\r\n" + c.head + "\r\n\r\n" + c.payload);
    Request req;
    req.url = s.Url();
    bool sawHead = false;
    uint64_t pieces = 0;
    req.onHeaders = [&](const Response&) -> Result<void> {
      sawHead = true;
      return {};
    };
    req.onBodyChunk = [&](std::string_view piece) -> Result<void> {
      pieces += piece.size();
      return {};
    };
    auto r = Client().Do(req);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(pieces, body.size());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "GET " + s.Url() + ": " + c.error);
    EXPECT_FALSE(sawHead);
    EXPECT_EQ(pieces, 0u);
  }
}

// A body that comes slower than the floor over a window is ended with the reason; one that
// keeps to it is read whole, and so is one whose own callback held it (a caller waiting is no
// server that is slow). Without a floor a slow body is read whole.
TEST(ClientRaw, ABodySlowerThanTheFloorIsEnded) {
  using namespace std::chrono_literals;
  const ClientOptions floor{.minBodyBytesPerSecond = 1000, .minBodyRateWindow = 300ms};
  {
    orvane::testing::RawHttpPeer trickle({.head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n",
                                          .bodyBytes = 100,
                                          .pieceBytes = 1,
                                          .pause = 50ms});
    auto r = Client(floor).Get(trickle.URL("/"));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(),
                ::testing::MatchesRegex(".*: reply body too slow: [0-9] bytes in 300ms, less "
                                        "than 1000 bytes a second"));
    EXPECT_LT(trickle.BodyBytesSent(), 100u);
  }
  {
    orvane::testing::RawHttpPeer steady({.head = "HTTP/1.1 200 OK\r\nContent-Length: 6000\r\n",
                                         .bodyBytes = 6000,
                                         .pieceBytes = 200,
                                         .pause = 20ms});
    auto r = Client(floor).Get(steady.URL("/"));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body.size(), 6000u);
    Request req;
    req.url = steady.URL("/");
    bool waited = false;
    req.onBodyChunk = [&](std::string_view) -> Result<void> {
      if (!waited) std::this_thread::sleep_for(700ms);
      waited = true;
      return {};
    };
    EXPECT_TRUE(Client(floor).Do(req));
  }
  orvane::testing::RawHttpPeer slow({.head = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n",
                                     .bodyBytes = 8,
                                     .pieceBytes = 1,
                                     .pause = 50ms});
  auto r = Client().Get(slow.URL("/"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "dddddddd");
}

TEST_F(ClientTest, ReasonPhraseAndRepeatedHeaders) {
  Client client;
  auto r = client.Get(Url("/reason"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 299);
  EXPECT_EQ(r->reason, "Fine Thing");
  EXPECT_EQ(r->StatusLine(), "299 Fine Thing");
  EXPECT_EQ(r->headers.GetAll("x-multi"), (std::vector<std::string>{"1", "2"}));
  auto missing = client.Get(Url("/nowhere"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->StatusLine(), "404 Not Found");
  EXPECT_EQ(missing->body, "404 page not found\n");
}

TEST_F(ClientTest, WholeExchangeTimeout) {
  Client client(ClientOptions{.timeout = 300ms});
  auto r = client.Get(Url("/slow"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("Timeout was reached"), std::string::npos)
      << r.error().Message();
  EXPECT_EQ(r.error().Message().rfind("GET " + Url("/slow") + ": ", 0), 0u);
}

TEST_F(ClientTest, ResponseHeaderTimeout) {
  Client client(ClientOptions{.timeout = 30s, .responseHeaderTimeout = 200ms});
  auto r = client.Get(Url("/slow"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("timeout awaiting response headers"), std::string::npos)
      << r.error().Message();
}

// The limit counts from the request that is waiting: after a redirect, the redirected one.
TEST_F(ClientTest, ResponseHeaderTimeoutAfterARedirect) {
  Client client(ClientOptions{.timeout = 30s, .responseHeaderTimeout = 300ms});
  auto r = client.Get(Url("/to-slow"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "GET " + Url("/to-slow") + ": timeout awaiting response headers (300ms)");
  EXPECT_EQ(rec_.All().size(), 1u);  // the redirected request was sent
}

TEST_F(ClientTest, OneDeadlineSpansSeveralRequests) {
  Client client(ClientOptions{.timeout = 30s});
  Request req;
  req.url = Url("/slow");
  req.deadline = Deadline::After(300ms);
  auto first = client.Do(req);
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().Message().find("deadline exceeded"), std::string::npos)
      << first.error().Message();
  ASSERT_TRUE(rec_.WaitFor(1));

  // curl's own timer may fire a millisecond or so before the clock says the deadline has
  // passed (both count whole milliseconds); the second request is made once it has.
  while (!req.deadline->Expired()) std::this_thread::sleep_for(1ms);
  req.url = Url("/echo");  // would answer at once, but the deadline has passed
  auto second = client.Do(req);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "GET " + Url("/echo") + ": deadline exceeded");
  EXPECT_EQ(rec_.All().size(), 1u);  // the second request never left

  req.deadline = Deadline::After(30s);
  EXPECT_TRUE(client.Do(req));
}

TEST_F(ClientTest, ASlowRequestDoesNotHoldUpAnother) {
  Client client;
  auto slow = std::async(std::launch::async, [&] { return client.Get(Url("/slow")); });
  ASSERT_TRUE(rec_.WaitFor(1));
  auto fast = client.Get(Url("/fast"));
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "fast");
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  gate_.Open();
  auto done = slow.get();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "slow");
}

TEST_F(ClientTest, CancelStopsTheExchange) {
  Client client;
  std::stop_source stop;
  Request req;
  req.url = Url("/slow");
  req.cancel = stop.get_token();
  auto pending = std::async(std::launch::async, [&] { return client.Do(req); });
  ASSERT_TRUE(rec_.WaitFor(1));
  stop.request_stop();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("request cancelled"), std::string::npos);
}

// A request made without a token of its own, by code that a task runs under a scope: the
// task's stop ends it. Outside the scope, and on other threads, requests go on.
TEST_F(ClientTest, ACancelScopeStopsTheThreadsRequests) {
  Client client;
  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] {
    CancelScope scope(stop.get_token());
    return client.Get(Url("/slow"));
  });
  ASSERT_TRUE(rec_.WaitFor(1));
  EXPECT_TRUE(client.Get(Url("/fast")));  // this thread's request is not in the scope
  stop.request_stop();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("request cancelled"), std::string::npos);

  {
    CancelScope outer(stop.get_token());
    {
      CancelScope inner{std::stop_token()};  // the innermost scope counts
      EXPECT_TRUE(client.Get(Url("/fast")));
    }
    auto stopped = client.Get(Url("/fast"));
    ASSERT_FALSE(stopped);
    EXPECT_NE(stopped.error().Message().find("request cancelled"), std::string::npos);
  }
  EXPECT_TRUE(client.Get(Url("/fast")));
}

TEST_F(ClientTest, StreamedBodies) {
  Client client;
  Request req;
  req.url = Url("/big");
  std::vector<int> statuses;
  std::string collected;
  req.onHeaders = [&](const Response& head) -> Result<void> {
    statuses.push_back(head.status);
    EXPECT_EQ(head.headers.Get("Content-Length"), "5000");
    EXPECT_TRUE(collected.empty());
    return {};
  };
  req.onBodyChunk = [&](std::string_view piece) -> Result<void> {
    collected.append(piece);
    return {};
  };
  auto r = client.Do(req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(statuses, std::vector<int>{200});
  EXPECT_EQ(collected, std::string(5000, 'x'));
  EXPECT_TRUE(r->body.empty());

  // Redirects are followed before anything is handed over.
  Request redirected;
  redirected.url = Url("/r/2");
  statuses.clear();
  std::string pieces;
  redirected.onHeaders = [&](const Response& head) -> Result<void> {
    statuses.push_back(head.status);
    return {};
  };
  redirected.onBodyChunk = [&](std::string_view piece) -> Result<void> {
    pieces.append(piece);
    return {};
  };
  ASSERT_TRUE(client.Do(redirected));
  EXPECT_EQ(statuses, std::vector<int>{200});
  EXPECT_EQ(pieces, "done");

  // The callbacks' errors come back unchanged and stop the exchange.
  Request refused;
  refused.url = Url("/nowhere");
  refused.onHeaders = [](const Response& head) -> Result<void> {
    if (head.status != 200) return Fail("server returned status " + std::to_string(head.status));
    return {};
  };
  refused.onBodyChunk = [](std::string_view) -> Result<void> {
    ADD_FAILURE() << "no body expected";
    return {};
  };
  auto e = client.Do(refused);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "server returned status 404");
}

TEST_F(ClientTest, BadRequestsAreRefusedBeforeSending) {
  Client client;
  struct Case {
    Request req;
    std::string phrase;
  };
  std::vector<Case> cases;
  {
    Request r;
    r.url = Url("/echo");
    r.headers.Add("X-Bad", "a\r\nInjected: 1");
    cases.push_back({r, "invalid header field \"X-Bad\""});
  }
  {
    Request r;
    r.url = Url("/echo");
    r.method = "BAD METHOD";
    cases.push_back({r, "invalid method"});
  }
  {
    Request r;
    r.url = Url("/echo");
    r.timeout = 0ms;
    cases.push_back({r, "no time-out set"});
  }
  {
    Request r;
    cases.push_back({r, "empty URL"});
  }
  for (const auto& c : cases) {
    auto r = client.Do(c.req);
    ASSERT_FALSE(r) << c.phrase;
    EXPECT_NE(r.error().Message().find(c.phrase), std::string::npos) << r.error().Message();
  }
  EXPECT_TRUE(rec_.All().empty());
}

TEST_F(ClientTest, EnvironmentProxiesAreIgnoredAndExplicitOnesUsed) {
  orvane::testing::ScopedEnv env;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    env.Set(name, "http://127.0.0.1:9");  // discard port: nothing answers there
  }
  env.Set("no_proxy", "").Set("NO_PROXY", "");
  auto direct = Client().Get(Url("/echo"));
  ASSERT_TRUE(direct) << direct.error().Message();

  // With an explicit proxy (our server standing in for one), the request goes to it in
  // absolute form.
  Client viaProxy(ClientOptions{.proxy = base_});
  auto proxied = viaProxy.Get("http://update.example/echo");
  ASSERT_TRUE(proxied) << proxied.error().Message();
  hs::Request seen = rec_.Last();
  EXPECT_EQ(seen.target, "http://update.example/echo");
  EXPECT_EQ(seen.headers.Get("Host"), "update.example");
}

// A self-signed certificate for 127.0.0.1, made with the OpenSSL API.
struct TlsFiles {
  std::string cert;
  std::string key;
};

using KeyPtr = base::PkeyPtr;
using CertPtr = base::X509Ptr;
using BioPtr = base::BioPtr;
using ExtPtr = base::OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free>;

TlsFiles MakeSelfSigned(const fs::path& dir) {
  KeyPtr key(EVP_EC_gen("P-256"));
  CertPtr x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  const std::pair<int, const char*> exts[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
      {NID_subject_key_identifier, "hash"},
      {NID_subject_alt_name, "IP:127.0.0.1"},
  };
  for (const auto& [nid, value] : exts) {
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    X509_add_ext(x.get(), ext.get(), -1);
  }
  X509_sign(x.get(), key.get(), EVP_sha256());
  TlsFiles files{(dir / "cert.pem").string(), (dir / "key.pem").string()};
  BioPtr cert(BIO_new_file(files.cert.c_str(), "w"));
  PEM_write_bio_X509(cert.get(), x.get());
  BioPtr keyOut(BIO_new_file(files.key.c_str(), "w"));
  PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return files;
}

TEST(ClientTls, RoundTripWithATrustedSelfSignedCertificate) {
  orvane::testing::TempDir dir;
  TlsFiles files = MakeSelfSigned(dir.path());
  std::promise<bool> sawTls;
  hs::ServerOptions o;
  o.tlsCertFile = files.cert;
  o.tlsKeyFile = files.key;
  hs::Server server(
      [&](const hs::Request& r) {
        sawTls.set_value(r.tls);
        return hs::Response::Text(200, "secure");
      },
      o);
  ASSERT_TRUE(server.Bind("127.0.0.1", 0));
  EXPECT_TRUE(server.Tls());
  ASSERT_TRUE(server.Start());
  const std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/";

  Client trusting(ClientOptions{.caFile = files.cert, .minTls12 = true});
  auto r = trusting.Get(url);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "secure");
  EXPECT_TRUE(sawTls.get_future().get());

  // Without the certificate among its trusted ones the client refuses the server.
  auto refused = Client(ClientOptions{.caFile = files.key}).Get(url);
  EXPECT_FALSE(refused);
  // And plain HTTP to the TLS port gets no answer it could take.
  EXPECT_FALSE(Client(ClientOptions{.timeout = 5s})
                   .Get("http://127.0.0.1:" + std::to_string(server.Port()) + "/"));
  EXPECT_TRUE(server.Shutdown(5s));
}

// A TCP listener on 127.0.0.1 that never accepts and never speaks: the kernel completes each
// TCP handshake into the accept queue, and a TLS ClientHello gets no answer. With a queue of
// one that is already taken (`fill`), further connection attempts are not answered at all.
class SilentListener {
 public:
  explicit SilentListener(bool fill) {
    fd_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_.get(), 0), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (fill) {
      filler_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      EXPECT_EQ(::connect(filler_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
  }
  std::string HttpsUrl() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  base::UniqueFd fd_;
  base::UniqueFd filler_;
  uint16_t port_ = 0;
};

// The TLS handshake has a limit of its own: a server that accepts and never completes the
// handshake is left after that limit, long before the connect limit (or the sum of both,
// which is libcurl's bound on its connection phase); and a connection that never comes up is
// left after the connect limit. The limits are kept to about a second, so the margins here
// are wide.
TEST(ClientTls, HandshakeAndConnectLimitsAreKeptApart) {
  struct Case {
    const char* name;
    bool acceptQueueFull;  // no TCP connection comes up
    std::chrono::milliseconds connect, tls;
    std::string reason;
  };
  const Case cases[] = {
      {"silent after TCP", false, 30s, 1s, "TLS handshake timeout (1s)"},
      {"no TCP connection", true, 1s, 30s, "TCP connect timeout (1s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilentListener server(c.acceptQueueFull);
    Client client(
        ClientOptions{.timeout = 120s, .connectTimeout = c.connect, .tlsHandshakeTimeout = c.tls});
    const auto start = std::chrono::steady_clock::now();
    auto r = client.Get(server.HttpsUrl());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "GET " + server.HttpsUrl() + ": " + c.reason);
    EXPECT_LT(took, 20s);
  }
}

// A server that takes the TCP connection and never completes the TLS handshake, reached
// through a redirect: the handshake limit holds for the redirected request as it does for the
// first, from plain http and from https. Without it the connect limit, or the sum of both,
// would end the wait.
TEST(ClientTls, HandshakeLimitHoldsAfterARedirect) {
  orvane::testing::TempDir dir;
  TlsFiles files = MakeSelfSigned(dir.path());
  for (bool fromHttps : {false, true}) {
    SCOPED_TRACE(fromHttps ? "from https" : "from http");
    // A listener of its own for each case: its accept queue holds one connection.
    SilentListener silent(false);
    hs::ServerOptions options;
    if (fromHttps) {
      options.tlsCertFile = files.cert;
      options.tlsKeyFile = files.key;
    }
    hs::Server server(
        [&](const hs::Request&) { return hs::Response::Redirect(302, silent.HttpsUrl()); },
        options);
    ASSERT_TRUE(server.Bind("127.0.0.1", 0));
    ASSERT_TRUE(server.Start());
    const std::string url = std::string(fromHttps ? "https" : "http") +
                            "://127.0.0.1:" + std::to_string(server.Port()) + "/go";
    Client client(ClientOptions{
        .timeout = 120s, .connectTimeout = 30s, .tlsHandshakeTimeout = 1s, .caFile = files.cert});
    const auto start = std::chrono::steady_clock::now();
    auto r = client.Get(url);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "GET " + url + ": TLS handshake timeout (1s)");
    EXPECT_LT(took, 20s);
  }
}

// A reply that takes longer than both connection limits is no handshake or connect failure:
// the handshake is over once it has ended, however late the progress function first sees the
// connection, and a redirected request on the connection already up has nothing to wait for.
TEST(ClientTls, ASlowReplyIsNoConnectionFailure) {
  orvane::testing::TempDir dir;
  TlsFiles files = MakeSelfSigned(dir.path());
  hs::Router routes;
  routes.Handle("/late", [](const hs::Request&) {
    std::this_thread::sleep_for(2500ms);
    return hs::Response::Text(200, "late");
  });
  routes.Handle("/to-late",
                [](const hs::Request&) { return hs::Response::Redirect(302, "/late"); });
  hs::Server plain(routes.AsHandler());
  hs::ServerOptions tlsOptions;
  tlsOptions.tlsCertFile = files.cert;
  tlsOptions.tlsKeyFile = files.key;
  hs::Server secure(routes.AsHandler(), tlsOptions);
  for (hs::Server* s : {&plain, &secure}) {
    ASSERT_TRUE(s->Bind("127.0.0.1", 0));
    ASSERT_TRUE(s->Start());
  }
  const std::string http = "http://127.0.0.1:" + std::to_string(plain.Port());
  const std::string https = "https://127.0.0.1:" + std::to_string(secure.Port());
  for (const std::string& url :
       {https + "/late", https + "/to-late", http + "/late", http + "/to-late"}) {
    SCOPED_TRACE(url);
    Client client(ClientOptions{
        .timeout = 60s, .connectTimeout = 1s, .tlsHandshakeTimeout = 1s, .caFile = files.cert});
    auto r = client.Get(url);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, "late");
  }
}

// A URL and what a check says of it: the reason it is refused, or empty when it passes.
struct UrlCase {
  std::string url;
  std::string reason;
};

void ExpectVerdicts(Result<void> (*check)(std::string_view), std::span<const UrlCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = check(c.url);
    if (c.reason.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), base::Sprintf("parse %q: %s", c.url, c.reason));
    }
  }
}

// Which URLs a request can be made for.
TEST(CheckURL, RefusesWhatNoRequestCanBeMadeFor) {
  const UrlCase cases[] = {
      {"http://127.0.0.1:8080/releases/app.zip", ""},
      {"https://user:pa%20ss@example.com/a%2Fb?q=%zz&x#frag", ""},
      {"http://[::1]:443/", ""},
      {"http://t\xC3\xBCrk.example/", ""},
      {"HTTP://Example.COM", ""},
      {"ftp://example.com/x", ""},  // well-formed; which schemes are spoken is Do's to say
      {"", "empty URL"},
      {"http://h/\r\n", "net/url: invalid control character in URL"},
      {"://h/", "missing protocol scheme"},
      {"h/path", "missing protocol scheme"},
      {"-x://h/", "missing protocol scheme"},
      {"mailto:someone", "missing host"},
      {"http://", "missing host"},
      {"http://:80/", "missing host"},
      {"http://h:8o/", "invalid port \":8o\" after host"},
      {"http://[::1", "missing ']' in host"},
      {"http://[::1]80/", "invalid port \"80\" after host"},
      {"http://a{b}/", "invalid character \"{\" in host name"},
      {"http://a\"b/", "invalid character \"\\\"\" in host name"},
      {"http://u\"@h/", "net/url: invalid userinfo"},
      {"http://h%2/", "invalid URL escape \"%2\""},
      {"http://h/%GG", "invalid URL escape \"%GG\""},
      {"http://h/#%", "invalid URL escape \"%\""},
      {"http://h/a b", "invalid character \" \" in URL"},
  };
  ExpectVerdicts(CheckURL, cases);
}

TEST(CheckURL, ErrorsLeaveThePasswordOut) {
  auto r = CheckURL("http://user:s3cret@h:8o/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "parse \"http://user:xxxxx@h:8o/\": invalid port \":8o\" after host");
}

TEST(CheckURLSyntax, TakesRelativeReferencesButNotWhatCannotBeWritten) {
  EXPECT_TRUE(CheckURLSyntax("token.TST"));
  EXPECT_TRUE(CheckURLSyntax("mailto:someone"));
  EXPECT_FALSE(CheckURLSyntax(""));
  EXPECT_FALSE(CheckURLSyntax("tsa.example/a b"));
  EXPECT_FALSE(CheckURLSyntax("http://h/\n"));
  EXPECT_FALSE(CheckURLSyntax("http://h:8o/"));
}

// Whatever parses as a URI reference passes, however little of a server it names; only what
// cannot be read as one is refused.
TEST(CheckURLReference, RefusesOnlyWhatDoesNotParse) {
  const UrlCase cases[] = {
      {"", ""},
      {"manifest.json", ""},
      {"/manifest?x=1", ""},
      {"//update.example/manifest", ""},
      {"http:x", ""},
      {"mailto:someone", ""},
      {"http:///x", ""},
      {"http://a<b>\"c/manifest", ""},
      {"http://h/a b?c d#e f", ""},
      {"http://h/?q=%zz", ""},  // the query is not read
      {"http:%zz", ""},         // nor is an opaque URL
      {"http://h/\x01", "net/url: invalid control character in URL"},
      {":x", "missing protocol scheme"},
      {"://h/", "missing protocol scheme"},
      {"1a:b", "first path segment in URL cannot contain colon"},
      {"-x://h/", "first path segment in URL cannot contain colon"},
      {"http://h:8o/", "invalid port \":8o\" after host"},
      {"http://[::1", "missing ']' in host"},
      {"http://a{b}/", "invalid character \"{\" in host name"},
      {"http://bad host/", "invalid character \" \" in host name"},
      {"http://u\"@h/", "net/url: invalid userinfo"},
      {"http://h%2/", "invalid URL escape \"%2\""},
      {"http://h/%GG", "invalid URL escape \"%GG\""},
      {"rel/%zz", "invalid URL escape \"%zz\""},
      {"mailto:x#%", "invalid URL escape \"%\""},
  };
  ExpectVerdicts(CheckURLReference, cases);
}

}  // namespace
}  // namespace orvane::httpclient
