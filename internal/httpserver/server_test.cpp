#include "internal/httpserver/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/openssl.h"
#include "internal/httpserver/admission.h"
#include "internal/httpserver/fileserver.h"
#include "internal/httpserver/test_server.h"
#include "internal/httpserver/test_sync.h"
#include "testing/gate.h"
#include "testing/listener_fault.h"
#include "testing/log_capture.h"
#include "testing/pki.h"
#include "testing/tcp_queues.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace orvane::httpserver {
namespace {

using namespace std::chrono_literals;

using orvane::testing::Gate;

// The raw clients write to sockets the server may already have closed (a deadline passed):
// the write fails with EPIPE, and the test says so, instead of the signal ending the program.
const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

struct RawResponse {
  int status = 0;
  std::string statusLine;
  Headers headers;
  std::string body;
};

// A TCP client (plain, or TLS once StartTls succeeded) that writes bytes as given and reads
// responses, so tests control the exact request text (lower-case methods, pipelining,
// malformed requests).
class RawConn {
 public:
  explicit RawConn(uint16_t port, const char* ip = "127.0.0.1") {
    fd_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // Bounds the blocking TLS handshake and writes, so that a failing test cannot hang.
    timeval limit{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  bool connected() const { return connected_; }

  uint16_t LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  // TLS over this connection, the server's certificate verified against the PEM file ca;
  // false when the handshake fails.
  bool StartTls(const std::string& ca) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_ || SSL_CTX_load_verify_locations(ctx_.get(), ca.c_str(), nullptr) != 1) return false;
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    // Session tickets and the like come back as "no data yet" rather than blocking inside
    // SSL_read until application data arrives; Receive polls again.
    SSL_CTX_clear_mode(ctx_.get(), SSL_MODE_AUTO_RETRY);
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), fd_.get());
    SSL_set1_host(ssl_.get(), "localhost");
    return SSL_connect(ssl_.get()) == 1;
  }
  // Answers the server's close_notify with ours.
  void EndTls() {
    if (ssl_) SSL_shutdown(ssl_.get());
  }
  // The server ended the TLS session with close_notify.
  bool TlsClosedCleanly() const {
    return ssl_ && (SSL_get_shutdown(ssl_.get()) & SSL_RECEIVED_SHUTDOWN) != 0;
  }

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n;
      if (ssl_) {
        n = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
      } else {
        n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      }
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads one response (Content-Length bodies; none for HEAD). nullopt on EOF or time-out.
  std::optional<RawResponse> Read(bool head = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    RawResponse r;
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t eol = head_text.find("\r\n");
    r.statusLine = head_text.substr(0, eol);
    r.status = std::stoi(r.statusLine.substr(9, 3));
    size_t pos = eol == std::string::npos ? head_text.size() : eol + 2;
    while (pos < head_text.size()) {
      size_t next = head_text.find("\r\n", pos);
      if (next == std::string::npos) next = head_text.size();
      std::string line = head_text.substr(pos, next - pos);
      size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.Add(line.substr(0, colon), value);
      pos = next + 2;
    }
    size_t length = 0;
    if (auto cl = r.headers.Get("Content-Length"); cl && !head) length = std::stoul(*cl);
    while (buf_.size() < length) {
      if (!Fill()) return std::nullopt;
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // Sends one request and reads its response.
  std::optional<RawResponse> Exchange(std::string_view request) {
    Send(request);
    return Read();
  }

  // Reads until text has arrived (kept for Read); false at the end of the stream.
  bool ReadUntil(std::string_view text) {
    while (buf_.find(text) == std::string::npos) {
      if (!Fill()) return false;
    }
    return true;
  }

  // True when the server closes the connection, cleanly or not (within a generous limit).
  bool WaitClosed() {
    while (true) {
      ssize_t n = Receive(30000);
      if (n == kNothingYet) return false;
      if (n <= 0) return true;
    }
  }

  // True when the connection ends with a clean end of stream (FIN; close_notify for TLS),
  // false on a reset or an error.
  bool WaitCleanEnd() {
    while (true) {
      ssize_t n = Receive(30000);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }

  // True when nothing arrives for a short while (the connection is left open).
  bool Quiet(std::chrono::milliseconds d = 200ms) {
    return Receive(static_cast<int>(d.count())) == kNothingYet;
  }

  // What has arrived and no Read took (bytes after the last response read).
  std::string_view Unread() const { return buf_; }
  // The ends a client can give its connection: close it (FIN), reset it (RST, as a close with
  // SO_LINGER at zero does), or shut its sending side only and go on reading.
  void Close() { fd_.reset(); }
  void Reset() {
    linger l{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    fd_.reset();
  }
  void ShutdownSend() { ::shutdown(fd_.get(), SHUT_WR); }

 private:
  static constexpr ssize_t kNothingYet = -2;

  bool Fill() { return Receive(30000) > 0; }

  // Appends what arrives within timeoutMs to buf_: the byte count, 0 at a clean end of the
  // stream, -1 on a reset or error, kNothingYet when nothing came.
  ssize_t Receive(int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char c[65536];
    while (true) {
      if (!ssl_ || SSL_pending(ssl_.get()) == 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) {
          return kNothingYet;
        }
      }
      ssize_t n;
      if (ssl_) {
        n = SSL_read(ssl_.get(), c, sizeof c);
        if (n <= 0) {
          int err = SSL_get_error(ssl_.get(), static_cast<int>(n));
          if (err == SSL_ERROR_WANT_READ) continue;  // a record without data (a ticket)
          ERR_clear_error();
          return err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        }
      } else {
        n = ::recv(fd_.get(), c, sizeof c, 0);
        if (n <= 0) return n == 0 ? 0 : -1;
      }
      buf_.append(c, static_cast<size_t>(n));
      return n;
    }
  }

  base::UniqueFd fd_;
  bool connected_ = false;
  std::string buf_;
  base::OpenSslPtr<SSL_CTX, SSL_CTX_free> ctx_;
  base::OpenSslPtr<SSL, SSL_free> ssl_;
};

std::string GetRequest(std::string_view target, std::string_view extra = "") {
  return std::string("GET ") + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" +
         std::string(extra) + "\r\n";
}

TEST(Server, BindReportsThePortAndAddress) {
  Server server([](const Request&) { return Response::Text(200, "hi"); });
  EXPECT_EQ(server.Port(), 0);
  ASSERT_TRUE(server.Bind("127.0.0.1", 0));
  EXPECT_NE(server.Port(), 0);
  EXPECT_EQ(server.Address(), "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_FALSE(server.Tls());
  EXPECT_FALSE(server.Bind("127.0.0.1", 0));  // once bound, stays bound
  ASSERT_TRUE(server.Start());
  RawConn c(server.Port());
  c.Send(GetRequest("/"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hi");
  EXPECT_TRUE(server.Shutdown(5s));
  EXPECT_TRUE(server.Wait());
}

TEST(Server, BindFailuresAreReportedBeforeServing) {
  Running first([](const Request&) { return Response::Text(200, "first"); });
  const uint16_t port = first.port();

  Server second([](const Request&) { return Response::Text(200, "second"); });
  auto bound = second.Bind("127.0.0.1", port);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().Message(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: Address already in use");
  // Serving without a bound listener is refused too.
  EXPECT_FALSE(second.Serve());
  EXPECT_FALSE(second.Start());
  // The same port on every interface overlaps as well.
  Server third([](const Request&) { return Response(); });
  EXPECT_FALSE(third.Bind("0.0.0.0", port));

  // An address that is not on this machine (TEST-NET-1).
  Server fourth([](const Request&) { return Response(); });
  auto foreign = fourth.Bind("192.0.2.1", 0);
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().Message().find("listen tcp 192.0.2.1:0: bind: "), std::string::npos);

  // The first server still answers.
  RawConn c(port);
  c.Send(GetRequest("/"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "first");
}

TEST(Server, EveryMethodReachesTheHandlerAsReceived) {
  std::mutex mu;
  std::vector<std::string> seen;
  Running s([&](const Request& r) {
    std::lock_guard l(mu);
    seen.push_back(r.method);
    return Response::Text(200, r.method);
  });
  const std::vector<std::string> methods = {"GET",   "get",    "POST",     "Post", "BREW",
                                            "PATCH", "DELETE", "M-SEARCH", "PUT",  "OPTIONS"};
  RawConn c(s.port());
  for (const auto& m : methods) {
    c.Send(m + " /any HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r) << m;
    EXPECT_EQ(r->status, 200) << m;
    EXPECT_EQ(r->body, m);
  }
  std::lock_guard l(mu);
  EXPECT_EQ(seen, methods);
}

TEST(Server, RequestFieldsAsReceived) {
  std::promise<Request> got;
  Running s([&](const Request& r) {
    got.set_value(r);
    return Response::Text(200, "ok");
  });
  RawConn c(s.port());
  c.Send(
      "POST /a%20b/c?x=1&y=%zz HTTP/1.1\r\nHost: example\r\nX-Custom: one\r\nX-Other: 1\r\n"
      "x-custom: two\r\n"
      "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  Request req = got.get_future().get();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/a%20b/c?x=1&y=%zz");
  EXPECT_EQ(req.path, "/a b/c");
  EXPECT_EQ(req.rawPath, "/a%20b/c");
  EXPECT_EQ(req.rawQuery, "x=1&y=%zz");
  EXPECT_EQ(req.versionMajor, 1);
  EXPECT_EQ(req.versionMinor, 1);
  // Fields in arrival order, repeated names not grouped.
  EXPECT_EQ(req.headers.items(), (Headers{{"Host", "example"},
                                          {"X-Custom", "one"},
                                          {"X-Other", "1"},
                                          {"x-custom", "two"},
                                          {"Transfer-Encoding", "chunked"}})
                                     .items());
  EXPECT_EQ(req.headers.GetAll("X-CUSTOM"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(req.remoteAddress, "127.0.0.1");
  EXPECT_EQ(req.remotePort, c.LocalPort());
  EXPECT_FALSE(req.tls);
  EXPECT_EQ(req.body, "helloabc");
}

TEST(Server, BinaryBodiesArriveExactly) {
  std::promise<std::string> got;
  Running s([&](const Request& r) {
    got.set_value(r.body);
    return Response::Text(200, r.body, "application/octet-stream");
  });
  std::string body;
  for (int i = 0; i < 70000; ++i) body += static_cast<char>(i * 7);
  RawConn c(s.port());
  c.Send("POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n");
  c.Send(body);
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(got.get_future().get(), body);
  EXPECT_EQ(r->body, body);
}

TEST(Server, DualStackListenerShowsIPv4Peers) {
  std::promise<std::string> got;
  Server server([&](const Request& r) {
    got.set_value(r.remoteAddress);
    return Response::Text(200, "ok");
  });
  if (!server.Bind("", 0)) GTEST_SKIP() << "no listener on every interface here";
  ASSERT_TRUE(server.Start());
  RawConn c(server.Port());
  ASSERT_TRUE(c.connected());
  c.Send(GetRequest("/"));
  ASSERT_TRUE(c.Read());
  EXPECT_EQ(got.get_future().get(), "127.0.0.1");  // not "::ffff:127.0.0.1"
}

TEST(Server, KeepAlivePipeliningAndClose) {
  std::atomic<int> calls{0};
  Running s([&](const Request& r) {
    ++calls;
    return Response::Text(200, r.path);
  });
  RawConn c(s.port());
  c.Send(GetRequest("/one") + GetRequest("/two"));  // pipelined
  auto one = c.Read();
  auto two = c.Read();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->body, "/one");
  EXPECT_EQ(two->body, "/two");
  EXPECT_FALSE(one->headers.Has("Connection"));  // HTTP/1.1 keeps alive by default
  EXPECT_TRUE(one->headers.Has("Date"));
  EXPECT_TRUE(c.Quiet());

  c.Send(GetRequest("/three", "Connection: close\r\n"));
  auto three = c.Read();
  ASSERT_TRUE(three);
  EXPECT_EQ(three->headers.Get("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed());

  RawConn old(s.port());
  old.Send("GET /ten HTTP/1.0\r\n\r\n");
  auto ten = old.Read();
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->statusLine, "HTTP/1.0 200 OK");
  EXPECT_TRUE(old.WaitClosed());
  EXPECT_EQ(calls, 4);
}

TEST(Server, ResponsesCarryStatusReasonAndHeadersSafely) {
  Running s([](const Request& r) {
    Response resp;
    if (r.path == "/custom") {
      resp.status = 299;
      resp.reason = "Fine Thing";
    } else if (r.path == "/unknown") {
      resp.status = 599;
    } else if (r.path == "/inject") {
      resp.headers.Add("X-Bad", "a\r\nSet-Cookie: evil=1");
      resp.headers.Add("Bad Name", "v");
      resp.headers.Add("X-Good", "fine");
      resp.headers.Add("Content-Length", "999");
    } else if (r.path == "/nocontent") {
      resp.status = 204;
      resp.body = "ignored";
    }
    if (resp.body.empty() && resp.status != 204) resp.body = "body";
    return resp;
  });
  RawConn c(s.port());
  c.Send(GetRequest("/custom"));
  EXPECT_EQ(c.Read()->statusLine, "HTTP/1.1 299 Fine Thing");
  c.Send(GetRequest("/unknown"));
  EXPECT_EQ(c.Read()->statusLine, "HTTP/1.1 599 status code 599");
  c.Send(GetRequest("/inject"));
  auto inj = c.Read();
  ASSERT_TRUE(inj);
  EXPECT_FALSE(inj->headers.Has("X-Bad"));
  EXPECT_FALSE(inj->headers.Has("Set-Cookie"));
  EXPECT_FALSE(inj->headers.Has("Bad Name"));
  EXPECT_EQ(inj->headers.Get("X-Good"), "fine");
  EXPECT_EQ(inj->headers.Get("Content-Length"), "4");
  EXPECT_EQ(inj->body, "body");
  c.Send(GetRequest("/nocontent"));
  auto nc = c.Read();
  ASSERT_TRUE(nc);
  EXPECT_EQ(nc->status, 204);
  EXPECT_EQ(nc->body, "");
  c.Send("HEAD /x HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers.Get("Content-Length"), "4");
  // Nothing follows the HEAD response's header: the next response starts right away.
  c.Send(GetRequest("/custom"));
  EXPECT_EQ(c.Read()->statusLine, "HTTP/1.1 299 Fine Thing");
}

TEST(Server, RefusedRequests) {
  std::atomic<int> calls{0};
  ServerOptions o;
  o.limits.maxBodyBytes = 1000;
  o.limits.maxHeaderBytes = 2048;
  Running s(
      [&](const Request&) {
        ++calls;
        return Response::Text(200, "ok");
      },
      o);
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'a'), 413},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" +
           std::string(1001, 'a') + "\r\n0\r\n\r\n",
       413},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4000, 'b') + "\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", 400},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET nopath HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET / HTTP/9.9\r\nHost: x\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n"
       "Content-Length: 2000\r\n\r\n",
       400},
  };
  for (const auto& c : cases) {
    RawConn conn(s.port());
    conn.Send(c.request);
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.request.substr(0, 40);
    EXPECT_EQ(r->status, c.status) << c.request.substr(0, 40);
    EXPECT_EQ(r->headers.Get("Connection"), "close");
    EXPECT_TRUE(conn.WaitClosed());
  }
  EXPECT_EQ(calls, 0);

  // Within the limits the same server answers, and "OPTIONS *" is answered by the server.
  RawConn ok(s.port());
  ok.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'a'));
  EXPECT_EQ(ok.Read()->status, 200);
  ok.Send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  auto star = ok.Read();
  EXPECT_EQ(star->status, 200);
  EXPECT_EQ(star->headers.Get("Content-Length"), "0");
  EXPECT_EQ(calls, 1);
}

TEST(Server, ExpectContinueIsAnswered) {
  ServerOptions o;
  o.limits.maxBodyBytes = 100;
  Running s([](const Request& r) { return Response::Text(200, r.body); }, o);
  RawConn c(s.port());
  c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto cont = c.Read();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  c.Send("hello");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");

  // Too large by its announced length: refused without asking for the body.
  RawConn big(s.port());
  big.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\nExpect: 100-continue\r\n\r\n");
  auto refused = big.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
}

TEST(Server, ASlowRequestDoesNotHoldUpOthers) {
  Gate gate;
  Counter slowStarted;
  Running s([&](const Request& r) {
    if (r.path == "/slow") {
      slowStarted.Add();
      gate.Wait();
    }
    return Response::Text(200, r.path);
  });
  RawConn slow(s.port());
  slow.Send(GetRequest("/slow"));
  ASSERT_TRUE(slowStarted.WaitFor(1));
  // While /slow is still held, other connections get their answers.
  for (int i = 0; i < 3; ++i) {
    RawConn fast(s.port());
    fast.Send(GetRequest("/fast"));
    auto r = fast.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/fast");
  }
  EXPECT_TRUE(slow.Quiet(50ms));
  gate.Open();
  auto r = slow.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/slow");
}

TEST(Server, GracefulShutdownEndsIdleConnectionsAndWaitsForActiveOnes) {
  Gate gate;
  Counter slowStarted;
  Running s([&](const Request& r) {
    if (r.path == "/slow") {
      slowStarted.Add();
      gate.Wait();
    }
    return Response::Text(200, r.path);
  });
  RawConn idle(s.port());  // kept alive after one request
  idle.Send(GetRequest("/first"));
  ASSERT_TRUE(idle.Read());
  RawConn silent(s.port());  // connected, never sent anything
  RawConn busy(s.port());
  busy.Send(GetRequest("/slow"));
  ASSERT_TRUE(slowStarted.WaitFor(1));

  auto shutdown = std::async(std::launch::async, [&] { return s.server.Shutdown(30s); });
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(silent.WaitClosed());
  // No new connections are taken.
  RawConn late(s.port());
  EXPECT_TRUE(!late.connected() || late.WaitClosed());
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout);  // still waiting for /slow

  gate.Open();
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/slow");
  EXPECT_EQ(r->headers.Get("Connection"), "close");
  EXPECT_TRUE(busy.WaitClosed());
  auto result = shutdown.get();
  EXPECT_TRUE(result) << result.error().Message();
  EXPECT_TRUE(s.server.Wait());
  EXPECT_TRUE(s.server.Shutdown(1s));  // a second call is harmless
}

TEST(Server, ShutdownClosesWhatOutlivesTheLimit) {
  Gate gate;
  Counter started;
  Running s([&](const Request&) {
    started.Add();
    gate.Wait();
    return Response::Text(200, "late");
  });
  RawConn busy(s.port());
  busy.Send(GetRequest("/stuck"));
  ASSERT_TRUE(started.WaitFor(1));
  auto result = s.server.Shutdown(100ms);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().Message().find("1 connections still open"), std::string::npos)
      << result.error().Message();
  EXPECT_TRUE(busy.WaitClosed());
  gate.Open();  // the handler ends later; the server's destructor waits for it
}

TEST(Server, ServeOnTheCallersThread) {
  Server server([](const Request&) { return Response::Text(200, "here"); });
  ASSERT_TRUE(server.Bind("127.0.0.1", 0));
  auto serving = std::async(std::launch::async, [&] { return server.Serve(); });
  RawConn c(server.Port());
  c.Send(GetRequest("/"));
  ASSERT_TRUE(c.Read());
  EXPECT_TRUE(server.Shutdown(5s));
  EXPECT_TRUE(serving.get());
}

TEST(Server, ShutdownBeforeServing) {
  Server server([](const Request&) { return Response(); });
  ASSERT_TRUE(server.Bind("127.0.0.1", 0));
  EXPECT_TRUE(server.Shutdown(1s));
  EXPECT_TRUE(server.Serve());  // returns at once: already shut down
}

TEST(Server, IdleDeadlineClosesSilentConnections) {
  ServerOptions o;
  o.timeouts.idle = 100ms;
  Running s([](const Request&) { return Response::Text(200, "ok"); }, o);
  RawConn silent(s.port());
  EXPECT_TRUE(silent.WaitClosed());
  RawConn used(s.port());
  used.Send(GetRequest("/"));
  ASSERT_TRUE(used.Read());
  EXPECT_TRUE(used.WaitClosed());  // and after a request, too
}

// A client that stops reading: the write deadline ends the response, and its sender hears of
// it.
TEST(Server, AResponseThatCannotBeWrittenTellsItsSender) {
  ServerOptions o;
  o.timeouts.write = 200ms;
  std::promise<std::string> failed;
  Running s(
      [&failed](const Request&) {
        Response r = Response::Text(200, std::string(64 << 20, 'x'));
        r.onWriteError = [&failed](const Error& e) { failed.set_value(e.Message()); };
        return r;
      },
      o);
  RawConn stalled(s.port());
  stalled.Send(GetRequest("/"));
  auto reported = failed.get_future();
  ASSERT_EQ(reported.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(reported.get().rfind("write: ", 0), 0u);
}

TEST(Server, ReadDeadlineClosesATricklingRequest) {
  ServerOptions o;
  o.timeouts.read = 200ms;
  Running s([](const Request&) { return Response::Text(200, "ok"); }, o);
  RawConn c(s.port());
  c.Send("GET / HTTP/1.1\r\nHo");  // and never the rest
  EXPECT_TRUE(c.WaitClosed());
}

TEST(Server, BadTlsFilesFailTheBind) {
  orvane::testing::TempDir dir;
  orvane::testing::WriteTestFile(dir / "cert.pem", "not a certificate");
  ServerOptions o;
  o.tlsCertFile = (dir / "cert.pem").string();
  o.tlsKeyFile = (dir / "key.pem").string();
  Server server([](const Request&) { return Response(); }, o);
  auto r = server.Bind("127.0.0.1", 0);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("load TLS certificate " + o.tlsCertFile), std::string::npos)
      << r.error().Message();
}

TEST(Server, FileBodiesAreStreamed) {
  orvane::testing::TempDir dir;
  std::string big;
  for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i) big += static_cast<char>('a' + i % 26);
  orvane::testing::WriteTestFile(dir / "release.zip", big);
  Router router;
  router.HandlePrefix("/releases/", StripPrefix("/releases/", FileServer(dir.path())));
  Running s(router.AsHandler());
  RawConn c(s.port());
  c.Send(GetRequest("/releases/release.zip"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), big.size());
  EXPECT_TRUE(r->body == big);
  c.Send(GetRequest("/releases/release.zip", "Range: bytes=1048576-1048580\r\n"));
  auto part = c.Read();
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, big.substr(1048576, 5));
  c.Send("HEAD /releases/release.zip HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers.Get("Content-Length"), std::to_string(big.size()));
  c.Send(GetRequest("/releases"));
  auto moved = c.Read();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 301);
  EXPECT_EQ(moved->headers.Get("Location"), "/releases/");
}

// A router with a quick route, a blocking one that returns at once, and a blocking one whose
// handlers wait on a gate.
struct HeldRoutes {
  StopGate gate;
  Counter entered;
  Counter stopped;   // handlers that returned because Request::stop was requested
  Counter returned;  // handlers that returned, for whatever reason

  Handler Make() {
    Router router;
    router.Handle(
        "/quick", [](const Request&) { return Response::Text(200, "quick"); }, Work::kQuick);
    router.Handle("/other", [](const Request&) { return Response::Text(200, "other"); });
    router.Handle("/block", [this](const Request& r) {
      entered.Add();
      if (!gate.Wait(r.stop) && r.stop.stop_requested()) stopped.Add();
      returned.Add();
      return Response::Text(200, "released");
    });
    return router.AsHandler();
  }

  // Opens n connections that each send one /block request, and waits until every handler
  // is waiting; empty when they did not all arrive.
  std::vector<std::unique_ptr<RawConn>> Hold(uint16_t port, int n) {
    const int before = entered.Count();
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < n; ++i) {
      conns.push_back(std::make_unique<RawConn>(port));
      conns.back()->Send(GetRequest("/block"));
    }
    if (!entered.WaitFor(before + n)) conns.clear();
    return conns;
  }
};

// A server on the routes above.
struct HeldServer {
  explicit HeldServer(ServerOptions o = {}) : s(routes.Make(), std::move(o)) {}
  uint16_t port() const { return s.port(); }
  HeldRoutes routes;
  Running s;
};

TEST(Server, QuickAndOtherRoutesAnswerWhileManyRequestsAreBlocked) {
  HeldServer h;
  auto blocked = h.routes.Hold(h.port(), 200);
  ASSERT_EQ(blocked.size(), 200u);
  // The quick route and another blocking route answer new connections meanwhile.
  for (const char* path : {"/quick", "/other"}) {
    SCOPED_TRACE(path);
    RawConn c(h.port());
    for (int i = 0; i < 5; ++i) {
      c.Send(GetRequest(path));
      auto r = c.Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, std::string(path).substr(1));
    }
  }
  // Those answers came while every blocked handler was still waiting.
  EXPECT_EQ(h.routes.returned.Count(), 0);
  h.routes.gate.Open();
  for (auto& c : blocked) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "released");
  }
  EXPECT_EQ(h.routes.stopped.Count(), 0);
}

TEST(Server, GracefulShutdownWaitsForBlockedHandlers) {
  HeldServer h;
  auto blocked = h.routes.Hold(h.port(), 20);
  ASSERT_EQ(blocked.size(), 20u);
  RawConn idle(h.port());
  idle.Send(GetRequest("/quick"));
  ASSERT_TRUE(idle.Read());

  auto shutdown = std::async(std::launch::async, [&] { return h.s.server.Shutdown(30s); });
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout);  // the blocked ones remain
  h.routes.gate.Open();
  for (auto& c : blocked) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "released");
    EXPECT_EQ(r->headers.Get("Connection"), "close");
    EXPECT_TRUE(c->WaitClosed());
  }
  auto result = shutdown.get();
  EXPECT_TRUE(result) << result.error().Message();
  EXPECT_EQ(h.routes.stopped.Count(), 0);  // they ended on their own, not stopped
}

TEST(Server, ShutdownPastItsLimitStopsBlockedHandlers) {
  HeldServer h;
  auto blocked = h.routes.Hold(h.port(), 5);
  ASSERT_EQ(blocked.size(), 5u);
  auto result = h.s.server.Shutdown(100ms);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().Message().find("5 connections still open"), std::string::npos)
      << result.error().Message();
  // Request::stop reached every one; their responses are dropped with the connections.
  EXPECT_TRUE(h.routes.stopped.WaitFor(5));
  for (auto& c : blocked) {
    EXPECT_FALSE(c->Read());
    EXPECT_TRUE(c->WaitClosed());
  }
}

TEST(Server, DestructionStopsBlockedHandlersAndWaitsForThem) {
  HeldRoutes routes;  // outlives the server
  auto s = std::make_unique<Running>(routes.Make());
  auto blocked = routes.Hold(s->port(), 3);
  ASSERT_EQ(blocked.size(), 3u);
  s.reset();
  EXPECT_EQ(routes.stopped.Count(), 3);  // all returned before the destructor did
  for (auto& c : blocked) EXPECT_TRUE(c->WaitClosed());
}

TEST(Server, DestructionWaitsForAHandlerThatIgnoresTheStop) {
  StopGate never;
  Counter started;
  Counter sawStop;
  Gate release;
  std::atomic<bool> returned{false};
  auto s = std::make_unique<Running>([&](const Request& r) {
    started.Add();
    never.Wait(r.stop);
    sawStop.Add();
    release.Wait();  // goes on after the stop, until the helper below opens it
    returned = true;
    return Response::Text(200, "late");
  });
  RawConn c(s->port());
  c.Send(GetRequest("/"));
  std::thread helper([&] {
    if (sawStop.WaitFor(1)) release.Open();
  });
  ASSERT_TRUE(started.WaitFor(1));
  s.reset();
  EXPECT_TRUE(returned);
  helper.join();
}

TEST(Server, ManyConnectionsAcrossTheIoThreads) {
  std::mutex mu;
  std::set<std::thread::id> quickThreads;
  std::set<std::thread::id> blockingThreads;
  auto record = [&](std::set<std::thread::id>& into, const Request& r) {
    {
      std::lock_guard l(mu);
      into.insert(std::this_thread::get_id());
    }
    return Response::Text(200, r.path + "?" + r.rawQuery);
  };
  Router router;
  router.Handle(
      "/quick", [&](const Request& r) { return record(quickThreads, r); }, Work::kQuick);
  router.Handle("/blocking", [&](const Request& r) { return record(blockingThreads, r); });
  ServerOptions o;
  o.ioThreads = 4;
  Running s(router.AsHandler(), o);

  constexpr int kClients = 8, kConnsPerClient = 8, kRounds = 25;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      std::vector<std::unique_ptr<RawConn>> conns;
      for (int i = 0; i < kConnsPerClient; ++i)
        conns.push_back(std::make_unique<RawConn>(s.port()));
      for (int round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < conns.size(); ++i) {
          std::string target = std::string(round % 2 ? "/blocking" : "/quick") +
                               "?c=" + std::to_string(client) + "." + std::to_string(i) + "." +
                               std::to_string(round);
          conns[i]->Send(GetRequest(target));
          auto r = conns[i]->Read();
          if (r && r->status == 200 && r->body == target) ++answered;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered, kClients * kConnsPerClient * kRounds);
  std::lock_guard l(mu);
  // The connections were spread over every I/O thread; blocking handlers ran elsewhere.
  EXPECT_EQ(quickThreads.size(), 4u);
  for (auto id : blockingThreads) EXPECT_EQ(quickThreads.count(id), 0u);
}

TEST(Server, AHandlerThatThrowsIsAnswered500) {
  orvane::testing::LogCapture logs;
  Router router;
  struct Case {
    std::string path;
    Work work;
    bool standard;  // a std::exception, else something else
  } cases[] = {
      {"/quick/std", Work::kQuick, true},
      {"/quick/other", Work::kQuick, false},
      {"/blocking/std", Work::kBlocking, true},
      {"/blocking/other", Work::kBlocking, false},
  };
  for (const auto& c : cases) {
    bool standard = c.standard;
    router.Handle(
        c.path,
        [standard](const Request&) -> Response {
          if (standard) throw std::runtime_error("broken handler");
          throw 42;
        },
        c.work);
  }
  router.Handle("/fine", [](const Request&) { return Response::Text(200, "fine"); });
  Running s(router.AsHandler());
  RawConn conn(s.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    conn.Send(GetRequest(c.path));
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "Internal Server Error\n");
    // The connection stays usable.
    conn.Send(GetRequest("/fine"));
    auto fine = conn.Read();
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->body, "fine");
  }
  auto records = logs.Records("http handler threw");
  EXPECT_EQ(records.size(), 4u);
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const std::string& line) {
                            return line.find("broken handler") != std::string::npos;
                          }),
            2);
}

TEST(Server, BlockingHandlersPastTheLimitAreRefused) {
  orvane::testing::LogCapture logs;
  ServerOptions o;
  o.maxBlockingHandlers = 2;
  HeldServer h(o);
  auto blocked = h.routes.Hold(h.port(), 2);
  ASSERT_EQ(blocked.size(), 2u);
  for (const char* path : {"/block", "/other"}) {
    SCOPED_TRACE(path);
    RawConn c(h.port());
    c.Send(GetRequest(path));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->headers.Get("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
  // One line each; lines of different I/O threads come in batches, not in the order logged.
  auto refusals = logs.Records("http: blocking handlers at their limit; request refused");
  ASSERT_EQ(refusals.size(), 2u);
  auto block = std::find_if(refusals.begin(), refusals.end(), [](const std::string& line) {
    return line.find("path=/block ") != std::string::npos;
  });
  ASSERT_NE(block, refusals.end()) << refusals[0];
  EXPECT_NE(block->find("limit=2"), std::string::npos) << *block;
  RawConn quick(h.port());  // quick routes do not count
  quick.Send(GetRequest("/quick"));
  EXPECT_EQ(quick.Read()->status, 200);
  h.routes.gate.Open();
  for (auto& c : blocked) EXPECT_EQ(c->Read()->body, "released");
  // A handler stops counting against the limit before its response is handed back: once
  // the client has read it, blocking routes answer again, at the first attempt.
  for (int i = 0; i < 5; ++i) {
    RawConn c(h.port());
    c.Send(GetRequest("/other"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

// A blocking handler whose client has gone (closed, reset, or shut its sending side with
// nothing more to send) is told at once through Request::stop, and its place among
// maxBlockingHandlers is given back when it returns: the next request is served, not refused.
// Bytes the client sent after its request (a pipelined one, here or on their way) are no end:
// the handler runs on, and both requests are answered in turn.
TEST(Server, AHandlerWhoseClientHasGoneIsStoppedAndGivesItsPlaceBack) {
  enum class End { kClose, kReset, kShutdownSend, kNone };
  struct Case {
    const char* name;
    const char* pipelinedWithRequest;  // sent with the request: read along with it
    const char* pipelinedAfter;        // sent once the handler runs: left in the socket
    End end;
    bool stopped;
  };
  const Case cases[] = {
      {"closed", "", "", End::kClose, true},
      {"reset", "", "", End::kReset, true},
      {"sending side shut", "", "", End::kShutdownSend, true},
      {"reset behind a pipelined request", "", "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n",
       End::kReset, true},
      {"pipelined request on its way", "", "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n", End::kNone,
       false},
      {"pipelined request read, then the sending side shut",
       "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n", "", End::kShutdownSend, false},
      {"pipelined request on its way, then the sending side shut", "",
       "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n", End::kShutdownSend, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    o.maxBlockingHandlers = 1;
    HeldServer h(o);
    RawConn client(h.port());
    client.Send(GetRequest("/block") + c.pipelinedWithRequest);
    ASSERT_TRUE(h.routes.entered.WaitFor(1));
    client.Send(c.pipelinedAfter);
    switch (c.end) {
      case End::kClose:
        client.Close();
        break;
      case End::kReset:
        client.Reset();
        break;
      case End::kShutdownSend:
        client.ShutdownSend();
        break;
      case End::kNone:
        break;
    }
    if (c.stopped) {
      ASSERT_TRUE(h.routes.stopped.WaitFor(1)) << "the handler was not told its client had gone";
      ASSERT_TRUE(h.routes.returned.WaitFor(1));
      // Its place comes back once its (unsendable) response has reached its I/O thread.
      std::optional<RawResponse> next;
      ASSERT_TRUE(orvane::testing::WaitFor(
          [&] {
            RawConn other(h.port());
            other.Send(GetRequest("/other"));
            next = other.Read();
            return next && next->status != 503;
          },
          30s))
          << "the handler's place was not given back";
      EXPECT_EQ(next->status, 200);
      EXPECT_EQ(next->body, "other");
    } else {
      EXPECT_TRUE(client.Quiet(300ms));
      EXPECT_EQ(h.routes.stopped.Count(), 0);
      h.routes.gate.Open();
      auto first = client.Read();
      ASSERT_TRUE(first);
      EXPECT_EQ(first->body, "released");
      auto second = client.Read();
      ASSERT_TRUE(second) << "the pipelined request was lost";
      EXPECT_EQ(second->body, "quick");
    }
  }
}

// StopHandlers tells every blocking handler under way, and every one that begins later, to
// stop, while their responses are still written: a server about to shut down has its waits
// end and its replies go out before it closes.
TEST(Server, HandlersToldToStopStillAnswer) {
  HeldServer h;
  auto blocked = h.routes.Hold(h.port(), 3);
  ASSERT_EQ(blocked.size(), 3u);
  h.s.server.StopHandlers();
  ASSERT_TRUE(h.routes.stopped.WaitFor(3));
  for (auto& c : blocked) {
    auto r = c->Read();
    ASSERT_TRUE(r) << "a stopped handler's response was dropped";
    EXPECT_EQ(r->body, "released");
  }
  RawConn later(h.port());
  later.Send(GetRequest("/block"));
  ASSERT_TRUE(h.routes.stopped.WaitFor(4)) << "a handler begun after StopHandlers ran on";
  auto r = later.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "released");
  auto result = h.s.server.Shutdown(30s);
  EXPECT_TRUE(result) << result.error().Message();
}

TEST(Server, ZeroBlockingHandlersServesOnlyQuickRoutes) {
  orvane::testing::LogCapture logs;
  ServerOptions o;
  o.maxBlockingHandlers = 0;
  HeldServer h(o);
  RawConn c(h.port());
  c.Send(GetRequest("/quick"));
  auto quick = c.Read();
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->status, 200);
  c.Send(GetRequest("/other"));
  auto other = c.Read();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 503);
  EXPECT_TRUE(c.WaitClosed());
  auto refusals = logs.Records("http: blocking handlers at their limit; request refused");
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_NE(refusals[0].find("limit=0"), std::string::npos) << refusals[0];
}

// A plain handler (layers around its own routing) has its quick requests run on the I/O
// thread through workOf: with no blocking handler allowed, those are served and the others
// refused.
TEST(Server, WorkOfDeclaresThePlainHandlersQuickRequests) {
  ServerOptions o;
  o.maxBlockingHandlers = 0;
  o.workOf = [](const Request& r) { return r.path == "/quick" ? Work::kQuick : Work::kBlocking; };
  Running s([](const Request& r) { return Response::Text(200, r.path); }, o);
  RawConn c(s.port());
  auto quick = c.Exchange(GetRequest("/quick"));
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->status, 200);
  EXPECT_EQ(quick->body, "/quick");
  auto other = c.Exchange(GetRequest("/other"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 503);
}

using orvane::testing::ServerHasRead;

// Options for the bound's tests: "/slow" is blocking, the rest quick.
ServerOptions BoundOptions(size_t bound) {
  ServerOptions o;
  o.maxConnections = bound;
  o.workOf = [](const Request& r) { return r.path == "/slow" ? Work::kBlocking : Work::kQuick; };
  return o;
}
// A handler for the bound's tests: "/slow" blocks until gate opens (counted in started), the
// rest answers at once on the I/O thread.
Handler GatedHandler(Gate& gate, Counter& started) {
  return [&gate, &started](const Request& r) {
    if (r.path == "/slow") {
      started.Add();
      gate.Wait();
    }
    return Response::Text(200, "ok");
  };
}

// Past the bound a new connection is read all the same: the connection that has waited
// longest without a complete request is closed for it, one waiting for its next request
// before one that has sent half a head, and a half-sent head (or a head whose body is still
// due) before any connection whose handler runs.
TEST(Server, PastTheBoundTheConnectionWaitingLongestMakesRoom) {
  {
    Gate gate;
    Counter started;
    Running s(GatedHandler(gate, started), BoundOptions(3));
    RawConn half(s.port());
    half.Send("GET / HTTP/1.1\r\nHo");  // the oldest, but it has begun a request
    RawConn idleOld(s.port());
    ASSERT_TRUE(idleOld.Exchange(GetRequest("/")));
    RawConn idleNew(s.port());
    ASSERT_TRUE(idleNew.Exchange(GetRequest("/")));
    RawConn fresh(s.port());
    auto r = fresh.Exchange(GetRequest("/"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(idleOld.WaitClosed());
    // The others were kept: the later idle one and the half-sent head are still served.
    ASSERT_TRUE(idleNew.Exchange(GetRequest("/")));
    half.Send("st: x\r\n\r\n");
    auto rest = half.Read();
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->status, 200);
  }
  // A request whose head has come but whose body has not is unfinished as well.
  for (const char* unfinished :
       {"GET / HTTP/1.1\r\nHo", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"}) {
    SCOPED_TRACE(unfinished);
    Gate gate;
    Counter started;
    Running s(GatedHandler(gate, started), BoundOptions(2));
    RawConn busy(s.port());
    busy.Send(GetRequest("/slow"));
    ASSERT_TRUE(started.WaitFor(1));
    RawConn half(s.port());
    half.Send(unfinished);
    ASSERT_TRUE(ServerHasRead(s.port(), half.LocalPort()));
    RawConn fresh(s.port());
    auto r = fresh.Exchange(GetRequest("/"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Answered and kept alive, fresh then waits longest for a request of its own: the next
    // client closes it (and half, had fresh been read one past the bound), never the
    // connection whose handler runs.
    RawConn next(s.port());
    ASSERT_TRUE(next.Exchange(GetRequest("/")));
    EXPECT_TRUE(half.WaitClosed());
    EXPECT_TRUE(fresh.WaitClosed());
    gate.Open();
    auto slow = busy.Read();
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->status, 200);
  }
}

// Clients that stop reading their replies hold connections whose writes cannot end: past the
// bound those count as waiting for their next request and make room, whether a pipelined
// request waits behind the reply or not, so the next client is served.
TEST(Server, RepliesNeverReadMakeRoom) {
  Router router;
  router.Handle(
      "/big", [](const Request&) { return Response::Text(200, std::string(16 << 20, 'b')); },
      Work::kQuick);
  router.Handle(
      "/", [](const Request&) { return Response::Text(200, "ok"); }, Work::kQuick);
  ServerOptions o;
  o.maxConnections = 1;
  Running s(router.AsHandler(), o);
  // Each asks for a reply far larger than the socket buffers, with another request behind it,
  // and reads nothing.
  std::vector<std::unique_ptr<RawConn>> unread;
  for (int i = 0; i < 2; ++i) {
    unread.push_back(std::make_unique<RawConn>(s.port()));
    unread.back()->Send(GetRequest("/big") + GetRequest("/big"));
    ASSERT_TRUE(ServerHasRead(s.port(), unread.back()->LocalPort()));
  }
  RawConn fresh(s.port());
  auto r = fresh.Exchange(GetRequest("/", "Connection: close\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

// Connections whose handlers run are never closed for room: with every place so taken, new
// clients wait (at most one is read past the bound), the running handlers answer, and then
// every waiting client is served, each taking the place of one that has been answered.
TEST(Server, ConnectionsWithRunningHandlersAreNeverClosedForRoom) {
  Gate gate;
  Counter started;
  Running s(GatedHandler(gate, started), BoundOptions(2));
  RawConn first(s.port());
  RawConn second(s.port());
  first.Send(GetRequest("/slow"));
  second.Send(GetRequest("/slow"));
  ASSERT_TRUE(started.WaitFor(2));
  std::vector<std::unique_ptr<RawConn>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<RawConn>(s.port()));
    ASSERT_TRUE(waiting.back()->connected());  // the kernel's queue takes them
    waiting.back()->Send(GetRequest("/"));
  }
  gate.Open();
  for (RawConn* busy : {&first, &second}) {
    auto r = busy->Read();
    ASSERT_TRUE(r) << "a connection with a running handler was closed";
    EXPECT_EQ(r->status, 200);
  }
  for (auto& w : waiting) {
    auto r = w->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(started.Count(), 2);
}

// A connection whose own thread lets go of it while room is being made at the bound ends
// there and then, and accepting goes on: room-making never holds the last reference to a
// connection under the lock that the connection's end takes. The seam holds room-making at the
// oldest connection (new and silent, so spared) until its client has gone and its thread has
// let go of it. Run in a child process: a server stalled for good would keep the test waiting.
TEST(Server, AConnectionEndingWhileRoomIsMadeNeverStallsAccepting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit status: 0 when a client after it was served, else the step that failed (ended
  // at once: a stalled server would keep its destructor waiting).
  auto check = []() -> int {
    Counter entered;
    detail::roomMakingSeam = [&entered](uint64_t id, const std::function<long()>& othersHolding) {
      if (id != 0 || entered.Count() > 0) return;
      entered.Add();
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (othersHolding() > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
    };
    Running s([](const Request&) { return Response::Text(200, "ok"); }, BoundOptions(1));
    auto first = std::make_unique<RawConn>(s.port());
    RawConn second(s.port());  // past the bound: room is made, and the seam holds it at first
    if (!entered.WaitFor(1)) std::_Exit(2);
    first.reset();
    RawConn third(s.port());
    third.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto r = third.Read();
    if (!r || r->status != 200) std::_Exit(3);
    return 0;
  };
  EXPECT_EXIT(std::_Exit(check()), ::testing::ExitedWithCode(0), "");
}

TEST(Server, AQuickHandlerThatBlocksHoldsOnlyItsIoThread) {
  orvane::testing::LogCapture logs;
  Gate gate;
  Counter stuck;
  Router router;
  router.Handle(
      "/stuck",
      [&](const Request&) {
        stuck.Add();
        gate.Wait();
        return Response::Text(200, "unstuck");
      },
      Work::kQuick);
  router.Handle(
      "/quick", [](const Request&) { return Response::Text(200, "quick"); }, Work::kQuick);
  ServerOptions o;
  o.ioThreads = 2;
  o.quickHandlerWarning = 1ms;
  Running s(router.AsHandler(), o);
  // Connections go to the I/O threads in turn: a and c share one, b has the other.
  RawConn a(s.port());
  a.Send(GetRequest("/stuck"));
  ASSERT_TRUE(stuck.WaitFor(1));
  RawConn b(s.port());
  RawConn c(s.port());
  c.Send(GetRequest("/quick"));
  b.Send(GetRequest("/quick"));
  auto rb = b.Read();
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->body, "quick");
  EXPECT_TRUE(c.Quiet(50ms));  // waits for /stuck, which holds its I/O thread
  gate.Open();
  EXPECT_EQ(a.Read()->body, "unstuck");
  EXPECT_EQ(c.Read()->body, "quick");
  auto records = logs.Records("http: quick handler held its I/O thread");
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const std::string& line) {
    return line.find("path=/stuck") != std::string::npos;
  })) << logs.Text();
}

TEST(Server, APipelineMixingBlockingAndQuickRequestsKeepsItsOrder) {
  Gate gate;
  Counter slowEntered;
  Router router;
  router.Handle(
      "/quick", [](const Request& r) { return Response::Text(200, "quick " + r.rawQuery); },
      Work::kQuick);
  router.Handle("/slow", [&](const Request& r) {
    slowEntered.Add();
    gate.Wait();
    return Response::Text(200, "slow " + r.rawQuery);
  });
  router.Handle("/other",
                [](const Request& r) { return Response::Text(200, "other " + r.rawQuery); });
  Running s(router.AsHandler());
  const std::vector<std::pair<std::string, std::string>> exchanges = {
      {"/quick?1", "quick 1"}, {"/slow?2", "slow 2"},   {"/quick?3", "quick 3"},
      {"/other?4", "other 4"}, {"/quick?5", "quick 5"}, {"/slow?6", "slow 6"},
      {"/other?7", "other 7"}, {"/quick?8", "quick 8"},
  };
  std::string pipeline;
  for (const auto& [target, body] : exchanges) pipeline += GetRequest(target);
  RawConn c(s.port());
  c.Send(pipeline);
  for (size_t i = 0; i < exchanges.size(); ++i) {
    SCOPED_TRACE(exchanges[i].first);
    // The first slow request is held until it runs, with the quick ones behind it sent.
    if (i == 1) {
      ASSERT_TRUE(slowEntered.WaitFor(1));
      gate.Open();
    }
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, exchanges[i].second);
  }
}

Handler TlsRoutes() {
  Router router;
  auto describe = [](std::string_view what, const Request& r) {
    return Response::Text(200, std::string(what) + (r.tls ? " over TLS" : " in the clear"));
  };
  router.Handle(
      "/quick", [describe](const Request& r) { return describe("quick", r); }, Work::kQuick);
  router.Handle("/blocking", [describe](const Request& r) { return describe("blocking", r); });
  return router.AsHandler();
}

TEST(Server, TlsConnectionsCarryQuickAndBlockingRequestsAndEndWithCloseNotify) {
  TlsFiles tls;
  Running s(TlsRoutes(), tls.Options());
  EXPECT_TRUE(s.server.Tls());
  RawConn c(s.port());
  ASSERT_TRUE(c.StartTls(tls.Cert()));
  for (int round = 0; round < 3; ++round) {
    for (const char* path : {"/quick", "/blocking"}) {
      SCOPED_TRACE(path);
      c.Send(GetRequest(path));
      auto r = c.Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, std::string(path + 1) + " over TLS");
      EXPECT_FALSE(r->headers.Has("Connection"));  // kept alive
    }
  }
  c.Send(GetRequest("/blocking") + GetRequest("/quick") + GetRequest("/blocking"));  // pipelined
  for (const char* body : {"blocking over TLS", "quick over TLS", "blocking over TLS"}) {
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, body);
  }

  // A graceful shutdown ends the idle session with close_notify, not a bare end of stream.
  auto shutdown = std::async(std::launch::async, [&] { return s.server.Shutdown(30s); });
  EXPECT_TRUE(c.WaitCleanEnd());
  EXPECT_TRUE(c.TlsClosedCleanly());
  c.EndTls();
  auto result = shutdown.get();
  EXPECT_TRUE(result) << result.error().Message();
}

// One connection's exchange: bytes sent at once, the replies that come back for them in order,
// and then whether the server closes the connection or answers a further request on it.
struct FramingReply {
  int status;
  std::string body;  // none is read for a reply to HEAD
  bool head = false;
  std::string statusLine = "";  // checked when given
};
struct FramingCase {
  std::string name;  // the test's
  std::string bytes;
  std::vector<FramingReply> replies;
  bool closes;
};

std::string Chunked(std::string_view target, std::string_view chunks,
                    std::string_view fields = "") {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(fields) +
         "Transfer-Encoding: chunked\r\n\r\n" + std::string(chunks);
}
std::string WithCoding(std::string_view codings, std::string_view body,
                       std::string_view fields = "") {
  return "POST /coded HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + std::string(codings) + "\r\n" +
         std::string(fields) + "\r\n" + std::string(body);
}
// A request hidden in the body of another, for a server that frames that body otherwise.
const std::string kHidden = GetRequest("/hidden");

// With a head limit of 2048 bytes and a body limit of 1000.
std::vector<FramingCase> FramingCases() {
  const std::string overLimit(4000, 'e');
  std::string manyExtensions;
  for (int i = 0; i < 30; ++i) manyExtensions += "1;e=" + std::string(96, 'e') + "\r\na\r\n";
  const std::string badHeader = "GET /bad HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n";
  return {
      // Framing the server reads.
      {"ExtensionAndTrailerRead",
       Chunked("/c", "5;name=value\r\nhello\r\n0\r\nX-T: 1\r\n\r\n"),
       {{200, "POST /c hello"}},
       false},
      {"ChunkedInAnyCase",
       WithCoding("Chunked", "3\r\nabc\r\n0\r\n\r\n"),
       {{200, "POST /coded abc"}},
       false},
      {"Http10NeedsNoHost",
       "GET /old HTTP/1.0\r\n\r\n",
       {{200, "GET /old", false, "HTTP/1.0 200 OK"}},
       true},
      {"AbsoluteFormWithHost",
       "GET http://h/abs HTTP/1.1\r\nHost: h\r\n\r\n",
       {{200, "GET /abs"}},
       false},
      // RFC 9112 section 6.1: Transfer-Encoding in HTTP/1.0 is faulty framing.
      {"Http10TransferEncodingKeepAlive",
       "POST /old HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n" +
           kHidden,
       {{400, "Bad Request\n"}},
       true},
      // RFC 9112 section 6.3: chunked not the final coding; the body is not a request.
      {"Gzip", WithCoding("gzip", kHidden), {{400, "Bad Request\n"}}, true},
      {"Identity", WithCoding("identity", kHidden), {{400, "Bad Request\n"}}, true},
      {"Xchunked", WithCoding("xchunked", kHidden), {{400, "Bad Request\n"}}, true},
      {"ChunkedThenGzip", WithCoding("chunked, gzip", kHidden), {{400, "Bad Request\n"}}, true},
      {"ChunkedTwice", WithCoding("chunked, chunked", kHidden), {{400, "Bad Request\n"}}, true},
      {"GzipFramedByContentLength",
       WithCoding("gzip", kHidden, "Content-Length: " + std::to_string(kHidden.size()) + "\r\n"),
       {{400, "Bad Request\n"}},
       true},
      // A coding the server cannot undo before the chunked one.
      {"GzipThenChunked",
       WithCoding("gzip, chunked", "3\r\nabc\r\n0\r\n\r\n"),
       {{400, "Bad Request\n"}},
       true},
      {"GzipAndChunkedInTwoFields",
       WithCoding("gzip", "3\r\nabc\r\n0\r\n\r\n", "Transfer-Encoding: chunked\r\n"),
       {{400, "Bad Request\n"}},
       true},
      // RFC 9112 section 3.2.
      {"Http11WithoutHost", "GET /a HTTP/1.1\r\n\r\n" + kHidden, {{400, "Bad Request\n"}}, true},
      {"EmptyHost", "GET /a HTTP/1.1\r\nHost:\r\n\r\n" + kHidden, {{400, "Bad Request\n"}}, true},
      {"TwoHosts",
       "GET /a HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + kHidden,
       {{400, "Bad Request\n"}},
       true},
      {"TwoHostsInHttp10",
       "GET /a HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n",
       {{400, "Bad Request\n"}},
       true},
      // Chunk extensions and trailers count against the head limit.
      {"ExtensionOverHeadLimit",
       Chunked("/c", "5;e=" + overLimit + "\r\nhello\r\n0\r\n\r\n"),
       {{431, "Request Header Fields Too Large\n"}},
       true},
      {"TrailerOverHeadLimit",
       Chunked("/c", "5\r\nhello\r\n0\r\nX-T: " + overLimit + "\r\n\r\n"),
       {{431, "Request Header Fields Too Large\n"}},
       true},
      {"ExtensionsAddingUpPastHeadLimit",
       Chunked("/c", manyExtensions + "0\r\n\r\n"),
       {{431, "Request Header Fields Too Large\n"}},
       true},
      {"HeadAndTrailerAddingUpPastHeadLimit",
       Chunked("/c", "5\r\nhello\r\n0\r\nX-T: " + std::string(1000, 't') + "\r\n\r\n",
               "X-Pad: " + std::string(1200, 'p') + "\r\n"),
       {{431, "Request Header Fields Too Large\n"}},
       true},
      {"ExtensionRefusedBeforeItEnds",
       Chunked("/c", "5;e=" + overLimit),
       {{431, "Request Header Fields Too Large\n"}},
       true},
      {"TrailerRefusedBeforeItEnds",
       Chunked("/c", "5\r\nhello\r\n0\r\nX-T: " + overLimit),
       {{431, "Request Header Fields Too Large\n"}},
       true},
      // Each request's exchange starts afresh: what a HEAD or an HTTP/1.0 request before it was
      // does not shape the reply to the next.
      {"RefusalAfterHeadHasItsBody",
       "HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n" + badHeader,
       {{200, "", true}, {400, "Bad Request\n"}},
       true},
      {"Status413AfterHeadHasItsBody",
       "HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n"
       "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n",
       {{200, "", true}, {413, "Request Entity Too Large\n"}},
       true},
      {"RefusedHeadHasNoBody",
       "HEAD /big HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n",
       {{413, "", true}},
       true},
      {"RefusalAfterHttp10SpeaksHttp11",
       "GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + badHeader,
       {{200, "GET /old", false, "HTTP/1.0 200 OK"},
        {400, "Bad Request\n", false, "HTTP/1.1 400 Bad Request"}},
       true},
  };
}

Response Echo(const Request& r) {
  std::string text = r.method + " " + r.path;
  if (!r.body.empty()) text += " " + r.body;
  if (r.headers.Has("X-T")) text += " X-T";
  return Response::Text(200, text);
}

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class Framing : public ::testing::TestWithParam<std::tuple<FramingCase, bool>> {};

TEST_P(Framing, RequestsAreFramedOrRefusedAsRfc9112Says) {
  const auto& [c, tls] = GetParam();
  TlsFiles files;
  ServerOptions o = tls ? files.Options() : ServerOptions{};
  o.limits.maxHeaderBytes = 2048;
  o.limits.maxBodyBytes = 1000;
  std::atomic<int> hidden{0};
  Running s(
      [&](const Request& r) {
        if (r.path == "/hidden") ++hidden;
        return Echo(r);
      },
      o);
  RawConn conn(s.port());
  if (tls) {
    ASSERT_TRUE(conn.StartTls(files.Cert()));
  }
  conn.Send(c.bytes);
  for (const auto& want : c.replies) {
    auto r = conn.Read(want.head);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, want.status);
    EXPECT_EQ(r->body, want.body);
    if (!want.statusLine.empty()) {
      EXPECT_EQ(r->statusLine, want.statusLine);
    }
  }
  if (c.closes) {
    EXPECT_TRUE(conn.WaitClosed());
    EXPECT_EQ(conn.Unread(), "");
  } else {
    auto after = conn.Exchange(GetRequest("/after"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "GET /after");
  }
  EXPECT_EQ(hidden, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Framing,
                         ::testing::Combine(::testing::ValuesIn(FramingCases()), ::testing::Bool()),
                         [](const auto& info) {
                           return std::get<0>(info.param).name +
                                  (std::get<1>(info.param) ? "Tls" : "Plain");
                         });

TEST(Server, TlsHandshakeDeadlineClosesASilentClient) {
  TlsFiles tls;
  ServerOptions o = tls.Options();
  // Long enough for the second client's handshake on a loaded machine under the sanitizers.
  o.timeouts.tlsHandshake = 1s;
  Running s(TlsRoutes(), o);
  RawConn silent(s.port());  // connected, never starts its handshake
  EXPECT_TRUE(silent.WaitClosed());
  // A client that does complete its handshake is served past that deadline's reach.
  RawConn c(s.port());
  ASSERT_TRUE(c.StartTls(tls.Cert()));
  c.Send(GetRequest("/quick"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "quick over TLS");
}

TEST(Server, ShutdownDuringATlsHandshake) {
  TlsFiles tls;
  Running s(TlsRoutes(), tls.Options());
  RawConn midway(s.port());
  // A TLS record header announcing a 255-byte handshake message, and one byte of it.
  midway.Send(std::string_view("\x16\x03\x01\x00\xff\x01", 6));
  // Accepted after the one above: once it is served, that one has been taken too.
  RawConn served(s.port());
  ASSERT_TRUE(served.StartTls(tls.Cert()));
  served.Send(GetRequest("/blocking"));
  ASSERT_TRUE(served.Read());

  auto shutdown = std::async(std::launch::async, [&] { return s.server.Shutdown(30s); });
  EXPECT_TRUE(midway.WaitClosed());  // a handshake in progress counts as idle
  EXPECT_TRUE(served.WaitCleanEnd());
  EXPECT_TRUE(served.TlsClosedCleanly());
  served.EndTls();
  auto result = shutdown.get();
  EXPECT_TRUE(result) << result.error().Message();
}

// What the senders of dropped responses heard, through onWriteError.
struct Reported {
  std::function<void(const Error&)> Hook() {
    return [this](const Error& e) {
      {
        std::lock_guard l(mu);
        errors.push_back(e.Message());
      }
      count.Add();
    };
  }
  std::vector<std::string> Errors() {
    std::lock_guard l(mu);
    return errors;
  }
  std::mutex mu;
  std::vector<std::string> errors;
  Counter count;
};

TEST(Server, ResponsesDroppedByAForcedStopTellTheirSenders) {
  struct Case {
    const char* name;
    bool destroy;     // the server is destroyed, else Shutdown's limit passes
    bool returnLate;  // the handlers return only after that, else on Request::stop
  } cases[] = {
      {"Shutdown; handlers return on the stop", false, false},
      {"Shutdown; handlers return after it ended", false, true},
      {"destruction; handlers return on the stop", true, false},
      {"destruction; handlers return while it waits", true, true},
  };
  constexpr int kHandlers = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StopGate never;
    Gate late;
    Counter entered, sawStop;
    Reported reported;
    const bool returnLate = c.returnLate;
    auto s = std::make_unique<Running>([&](const Request& r) {
      entered.Add();
      never.Wait(r.stop);
      sawStop.Add();
      if (returnLate) late.Wait();
      Response resp = Response::Text(200, "too late");
      resp.onWriteError = reported.Hook();
      return resp;
    });
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < kHandlers; ++i) {
      conns.push_back(std::make_unique<RawConn>(s->port()));
      conns.back()->Send(GetRequest("/"));
    }
    ASSERT_TRUE(entered.WaitFor(kHandlers));
    if (c.destroy) {
      std::thread opener([&] {
        if (sawStop.WaitFor(kHandlers)) late.Open();
      });
      s.reset();
      opener.join();
      // Every sender heard of it before the destructor returned.
      EXPECT_EQ(reported.count.Count(), kHandlers);
    } else {
      EXPECT_FALSE(s->server.Shutdown(100ms));
      late.Open();
      EXPECT_TRUE(reported.count.WaitFor(kHandlers));  // the server still exists
    }
    for (auto& conn : conns) EXPECT_FALSE(conn->Read());
    s.reset();
    EXPECT_EQ(reported.count.Count(), kHandlers);  // once each
    for (const auto& e : reported.Errors()) {
      EXPECT_EQ(e, "server stopped before the response was written");
    }
  }
}

TEST(Server, AnOnWriteErrorThatThrowsDoesNotStopTheServer) {
  orvane::testing::LogCapture logs;
  ServerOptions o;
  o.ioThreads = 1;  // the one I/O thread carries the failed write and the next request
  o.timeouts.write = 200ms;
  Counter calls;
  Router router;
  struct Case {
    std::string path;
    Work work;
    bool standard;  // throws a std::exception, else something else
  } cases[] = {
      {"/stalled/quick", Work::kQuick, true},
      {"/stalled/blocking", Work::kBlocking, false},
  };
  for (const auto& c : cases) {
    const bool standard = c.standard;
    router.Handle(
        c.path,
        [&calls, standard](const Request&) {
          Response r = Response::Text(200, std::string(64 << 20, 'x'));
          r.onWriteError = [&calls, standard](const Error&) {
            calls.Add();
            if (standard) throw std::runtime_error("sender broke");
            throw 42;
          };
          return r;
        },
        c.work);
  }
  router.Handle(
      "/fine", [](const Request&) { return Response::Text(200, "fine"); }, Work::kQuick);
  Running s(router.AsHandler(), o);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].path);
    RawConn stalled(s.port());  // never reads: the write deadline ends the response
    stalled.Send(GetRequest(cases[i].path));
    ASSERT_TRUE(calls.WaitFor(static_cast<int>(i) + 1));
    auto fine = RawConn(s.port()).Exchange(GetRequest("/fine"));
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->body, "fine");
  }
  auto records = logs.Records("http: onWriteError threw");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].find("sender broke"), std::string::npos) << records[0];
}

TEST(Server, ShutdownRacingNewConnections) {
  Router router;
  router.Handle(
      "/quick", [](const Request&) { return Response::Text(200, "quick"); }, Work::kQuick);
  router.Handle("/blocking", [](const Request&) { return Response::Text(200, "blocking"); });
  Running s(router.AsHandler());
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  Counter answered;
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] {
      const char* path = i % 2 ? "/quick" : "/blocking";
      while (!done) {
        RawConn c(s.port());
        c.Send(GetRequest(path) + GetRequest(path));
        // Each answer is whole and right; a connection may end without one.
        for (int k = 0; k < 2; ++k) {
          auto r = c.Read();
          if (!r) break;
          if (r->status != 200 || r->body != path + 1) ++wrong;
          answered.Add();
        }
      }
    });
  }
  ASSERT_TRUE(answered.WaitFor(100));  // the clients are in full swing
  auto result = s.server.Shutdown(30s);
  done = true;
  for (auto& t : clients) t.join();
  EXPECT_TRUE(result) << result.error().Message();
  EXPECT_EQ(wrong, 0);
}

TEST(Server, DestructionRacingNewRequestsStopsEveryHandler) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    StopGate never;
    Counter entered;
    std::atomic<int> unstopped{0};  // handlers that returned without Request::stop
    auto s = std::make_unique<Running>([&](const Request& r) {
      entered.Add();
      never.Wait(r.stop);
      if (!r.stop.stop_requested()) ++unstopped;
      return Response::Text(200, "x");
    });
    const uint16_t port = s->port();
    std::atomic<bool> done{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back([&] {
        std::vector<std::unique_ptr<RawConn>> open;
        while (!done) {
          open.push_back(std::make_unique<RawConn>(port));
          open.back()->Send(GetRequest("/"));
          if (open.size() > 50) open.erase(open.begin());
        }
      });
    }
    ASSERT_TRUE(entered.WaitFor(20));
    s.reset();  // while requests keep arriving
    done = true;
    for (auto& t : clients) t.join();
    EXPECT_EQ(unstopped, 0);
  }
}

TEST(Server, ConcurrentShutdownsBothWaitForTheEnd) {
  HeldServer h;
  auto blocked = h.routes.Hold(h.port(), 1);
  ASSERT_EQ(blocked.size(), 1u);
  auto first = std::async(std::launch::async, [&] { return h.s.server.Shutdown(30s); });
  auto second = std::async(std::launch::async, [&] { return h.s.server.Shutdown(30s); });
  // Neither returns while the blocked request is in progress.
  EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout);
  h.routes.gate.Open();
  auto r = blocked[0]->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "released");
  EXPECT_EQ(r->headers.Get("Connection"), "close");
  auto a = first.get();
  auto b = second.get();
  EXPECT_TRUE(a) << a.error().Message();
  EXPECT_TRUE(b) << b.error().Message();
  EXPECT_TRUE(h.s.server.Wait());
}

TEST(Server, ShutdownFromAHandler) {
  Server* server = nullptr;
  Counter blockingDone;
  std::string blockingResult;
  Router router;
  router.Handle(
      "/quick",
      [&](const Request&) {
        auto r = server->Shutdown(1s);
        return Response::Text(200, r ? "stopped" : r.error().Message());
      },
      Work::kQuick);
  router.Handle("/blocking", [&](const Request&) {
    auto r = server->Shutdown(100ms);
    blockingResult = r ? "stopped" : r.error().Message();
    blockingDone.Add();
    return Response::Text(200, "after the shutdown");
  });
  Running s(router.AsHandler());
  server = &s.server;
  // On an I/O thread it would wait for that very thread: refused.
  RawConn quick(s.port());
  quick.Send(GetRequest("/quick"));
  auto r = quick.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "http server shutdown: called on one of the server's I/O threads");
  // From a blocking handler it waits for that very request until its limit, closes it and
  // returns; the handler's response is dropped.
  RawConn blocking(s.port());
  blocking.Send(GetRequest("/blocking"));
  ASSERT_TRUE(blockingDone.WaitFor(1));
  EXPECT_NE(blockingResult.find("1 connections still open"), std::string::npos) << blockingResult;
  EXPECT_FALSE(blocking.Read());
  EXPECT_TRUE(quick.WaitClosed());
}

// Shutdown begins while a response built before it is still being written: the response goes
// out whole, and the connection then ends with a FIN (the client's unread pipelined request
// drained first), not with a reset that could destroy the response at the client.
TEST(Server, AResponseUnderWayWhenShutdownBeginsEndsCleanly) {
  const std::string big(64 << 20, 'x');  // more than the socket buffers hold
  Router router;
  router.Handle("/big", [&](const Request&) { return Response::Text(200, big); });
  router.Handle(
      "/small", [](const Request&) { return Response::Text(200, "small"); }, Work::kQuick);
  Running s(router.AsHandler());
  RawConn idle(s.port());
  idle.Send(GetRequest("/small"));
  ASSERT_TRUE(idle.Read());
  RawConn c(s.port());
  c.Send(GetRequest("/big"));
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n"));  // under way, without "Connection: close"
  c.Send(GetRequest("/small"));          // waits, unread, in the server's socket
  auto shutdown = std::async(std::launch::async, [&] { return s.server.Shutdown(30s); });
  ASSERT_TRUE(idle.WaitClosed());  // the shutdown has begun
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body == big);
  EXPECT_TRUE(c.WaitCleanEnd());
  EXPECT_FALSE(c.Read());  // the pipelined request was not answered
  auto result = shutdown.get();
  EXPECT_TRUE(result) << result.error().Message();
}

// The replies that the server makes itself carry ServerOptions::ownReplyHeaders (replacing a
// field of the same name); a handler's replies stay as the handler made them.
TEST(Server, OwnRepliesCarryTheOwnReplyHeaders) {
  orvane::testing::LogCapture logs;  // takes the thrown handler's record
  Router router;
  router.Handle(
      "/throw", [](const Request&) -> Response { throw std::runtime_error("broken"); },
      Work::kQuick);
  router.Handle("/blocking", [](const Request&) { return Response::Text(200, "blocking"); });
  router.Handle(
      "/fine", [](const Request&) { return Response::Text(200, "fine"); }, Work::kQuick);
  ServerOptions o;
  o.limits.maxBodyBytes = 1000;
  o.limits.maxHeaderBytes = 2048;
  o.maxBlockingHandlers = 0;  // every blocking request is refused with 503
  o.ownReplyHeaders = {{"Access-Control-Allow-Origin", "*"},
                       {"Content-Type", "text/plain; from=server"}};
  Running s(router.AsHandler(), o);
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET / HTTP/9.9\r\nHost: x\r\n\r\n", 400},
      {"POST /fine HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n", 413},
      {"GET /fine HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4000, 'b') + "\r\n\r\n", 431},
      {GetRequest("/blocking"), 503},
      {GetRequest("/throw"), 500},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 30));
    RawConn conn(s.port());
    auto r = conn.Exchange(c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->headers.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r->headers.GetAll("Content-Type"),
              std::vector<std::string>{"text/plain; from=server"});
  }
  RawConn conn(s.port());
  auto fine = conn.Exchange(GetRequest("/fine"));
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->body, "fine");
  EXPECT_FALSE(fine->headers.Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(fine->headers.Get("Content-Type"), "text/plain; charset=utf-8");
}

// A listener that fails for good (its socket shut down under the server): onAcceptFailed
// hears of it at once, with the port free again; an idle kept-alive connection is closed, a
// request under way still gets its response (ending its connection), and Serve returns the
// error once that connection has ended.
TEST(Server, AFailedListenerWindsDownItsConnections) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> failed;
  ServerOptions o;
  o.onAcceptFailed = [&](const Error& e) {
    std::lock_guard lock(mu);
    failed = e.Message();
    cv.notify_all();
  };
  HeldServer h(o);
  const uint16_t port = h.port();
  auto idle = std::make_unique<RawConn>(port);
  auto first = idle->Exchange(GetRequest("/quick"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  auto busy = h.routes.Hold(port, 1);
  ASSERT_EQ(busy.size(), 1u);

  ASSERT_TRUE(orvane::testing::FailListener(port));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return failed.has_value(); }));
  }
  EXPECT_TRUE(failed->starts_with("accept on 127.0.0.1:" + std::to_string(port) + ": ")) << *failed;
  Server again([](const Request&) { return Response::Text(200, "again"); });
  auto rebound = again.Bind("127.0.0.1", port);
  EXPECT_TRUE(rebound) << rebound.error().Message();
  EXPECT_TRUE(idle->WaitClosed());

  h.routes.gate.Open();
  auto answered = busy[0]->Read();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->body, "released");
  EXPECT_EQ(answered->headers.Get("Connection"), "close");
  EXPECT_TRUE(busy[0]->WaitClosed());
  idle.reset();  // what a server that kept them open would wait for
  busy.clear();
  auto served = h.s.server.Wait();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().Message(), *failed);
}

// Shutdown and Wait called on the serving thread itself (from onAcceptFailed) fail at once,
// since they would wait for that very thread to end serving; serving then ends as it would.
// Run in a child process: a server waiting for itself would never end.
TEST(Server, ShutdownOrWaitOnTheServingThreadFailsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit status: 0 when both failed at once, else the step that did not hold (ended at
  // once: a stalled server would keep its destructor waiting).
  auto check = []() -> int {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::pair<std::string, std::string>> said;
    Server* server = nullptr;
    ServerOptions o;
    o.onAcceptFailed = [&](const Error&) {
      auto shut = server->Shutdown(1s);
      auto waited = server->Wait();
      std::lock_guard lock(mu);
      said.emplace(shut ? "" : shut.error().Message(), waited ? "" : waited.error().Message());
      cv.notify_all();
    };
    Running s([](const Request&) { return Response::Text(200, "ok"); }, o);
    server = &s.server;
    if (!orvane::testing::FailListener(s.port())) std::_Exit(2);
    {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, 10s, [&] { return said.has_value(); })) std::_Exit(3);
    }
    if (said->first != "http server shutdown: called on the server's serving thread") return 4;
    if (said->second != "http server wait: called on the server's serving thread") return 5;
    if (s.server.Wait()) return 6;  // serving ended with the listener's error
    return 0;
  };
  EXPECT_EXIT(std::_Exit(check()), ::testing::ExitedWithCode(0), "");
}

// The lines that handlers log are all written by the time Shutdown returns, each whole, also
// when the stop comes under load: the quick routes' (run on the I/O threads) and the blocking
// routes' alike, to the plain log and to a structured one.
TEST(Server, AStopUnderLoadLosesNoLogLine) {
  for (const bool structured : {false, true}) {
    SCOPED_TRACE(structured ? "structured log" : "plain log");
    std::mutex mu;
    std::string text;
    std::optional<orvane::testing::LogCapture> capture;
    if (structured) {
      capture.emplace();
    } else {
      base::SetPlainLogSink([&](std::string_view s) {
        std::lock_guard lock(mu);
        text += s;
      });
    }
    Counter logged;
    Router router;
    for (const Work work : {Work::kQuick, Work::kBlocking}) {
      router.Handle(
          work == Work::kQuick ? "/quick" : "/blocking",
          [&logged](const Request& r) {
            base::Logf("served %s", r.rawQuery);
            logged.Add();
            return Response::Text(200, "ok");
          },
          work);
    }
    ServerOptions o;
    o.ioThreads = 2;
    Running s(router.AsHandler(), o);
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back([&, i] {
        RawConn c(s.port());
        const char* path = i % 2 == 0 ? "/quick" : "/blocking";
        for (int n = 0;; ++n) {
          c.Send(GetRequest(base::Sprintf("%s?c%d-%d", path, i, n)));
          auto r = c.Read();
          if (!r || r->status != 200) return;
          ++answered;
          if (r->headers.Get("Connection") == "close") return;
        }
      });
    }
    EXPECT_TRUE(logged.WaitFor(2000));
    auto stopped = s.server.Shutdown(10s);
    EXPECT_TRUE(stopped) << stopped.error().Message();
    const int count = logged.Count();  // no handler runs any more
    std::vector<std::string> lines;
    if (structured) {
      for (auto& line : capture->Lines()) {
        if (line.find(" msg=\"served ") != std::string::npos) lines.push_back(line);
      }
    } else {
      std::lock_guard lock(mu);
      for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.find(" served ") != std::string::npos) lines.push_back(line);
        start = end + 1;
      }
    }
    for (auto& t : clients) t.join();
    if (!structured) base::SetPlainLogSink(nullptr);
    const std::regex whole(structured ? R"(^time=\S+ level=INFO msg="served c\d-\d+"$)"
                                      : R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d served c\d-\d+$)");
    EXPECT_EQ(static_cast<int>(lines.size()), count);
    EXPECT_GE(count, answered.load());
    std::set<std::string> distinct;
    for (const auto& line : lines) {
      EXPECT_TRUE(std::regex_match(line, whole)) << line;
      distinct.insert(line.substr(line.find("served ")));
    }
    EXPECT_EQ(distinct.size(), lines.size());  // no line twice
  }
}

}  // namespace
}  // namespace orvane::httpserver
