// How connections end, over real sockets on 127.0.0.1: the lingering close that lets replies
// already written reach a client that reads slowly, the write deadline that cuts a response
// only when it stalls, and the deadline of a new connection that sends nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/files.h"
#include "internal/httpserver/server.h"
#include "internal/httpserver/test_server.h"
#include "testing/pipelined_client.h"

namespace orvane::httpserver {
namespace {

using namespace std::chrono_literals;

const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// A plain client socket connected to port; invalid when the connection failed.
base::UniqueFd Connect(uint16_t port, int receiveBuffer = 0) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (receiveBuffer > 0) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  return fd;
}

// Whether the server ends the connection (end of stream or reset) within limit, reading and
// dropping what it sends meanwhile.
bool EndsWithin(int fd, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

// ---- the lingering close -----------------------------------------------------------------

struct PipelineCase {
  const char* name;
  bool tls;
  size_t requests;  // pipelined; the one at index 500 asks for "Connection: close"
};

class LingeringClose : public ::testing::TestWithParam<PipelineCase> {};

// A client pipelines its requests and reads the replies 64 bytes a millisecond. The server
// answers up to the request that asks for the close, and the rest of the pipeline is still
// coming in when it has written its last reply: every reply written reaches the client, and
// the connection ends with an end of stream (after close_notify on TLS), not a reset.
TEST_P(LingeringClose, EveryReplyWrittenArrivesBeforeTheEnd) {
  const PipelineCase& c = GetParam();
  TlsFiles tls;
  ServerOptions o = c.tls ? tls.Options() : ServerOptions{};
  o.workOf = [](const Request&) { return Work::kQuick; };
  Running s([](const Request&) { return Response::Text(200, std::string(100, 'r')); }, o);

  auto result =
      orvane::testing::RunSlowPipeline(s.port(), "/", c.requests, 500, c.tls ? tls.Cert() : "");
  EXPECT_EQ(result.firstStatusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(result.replies, 501u) << "ended by " << result.end;
  EXPECT_EQ(result.end, "eof");
}

INSTANTIATE_TEST_SUITE_P(Pipelines, LingeringClose,
                         ::testing::Values(PipelineCase{"Plain1000", false, 1000},
                                           PipelineCase{"Plain10000", false, 10000},
                                           PipelineCase{"Tls1000", true, 1000},
                                           PipelineCase{"Tls10000", true, 10000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sends a byte now and then until the server answers with a reset, which it does once it has
// closed its socket; false when limit passes first.
bool ResetWithin(int fd, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (::send(fd, "x", 1, MSG_NOSIGNAL) < 0) return errno == ECONNRESET || errno == EPIPE;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Reads what the server sends until its end of stream (the FIN of its shut sending side).
std::string ReadToEnd(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30'000) <= 0) return got;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

const std::string kCloseRequest = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// A server that answers "ok" and lingers for a while after its last reply, and a plain client
// connected to it.
class LingeringCloseBounds : public ::testing::Test {
 protected:
  void Serve(std::chrono::milliseconds linger) {
    ServerOptions o;
    o.timeouts.linger = linger;
    server_.emplace([](const Request&) { return Response::Text(200, "ok"); }, o);
    client_ = Connect(server_->port());
    ASSERT_TRUE(client_.valid());
  }
  // The client asks for the close and reads until the server's end of stream: the reply
  // arrives whole before it.
  ::testing::AssertionResult AnsweredBeforeTheEnd() {
    if (::send(client_.get(), kCloseRequest.data(), kCloseRequest.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(kCloseRequest.size())) {
      return ::testing::AssertionFailure() << "the request was not sent";
    }
    const std::string got = ReadToEnd(client_.get());
    if (got.find("\r\n\r\nok") == std::string::npos) {
      return ::testing::AssertionFailure() << "read before the end: " << got;
    }
    return ::testing::AssertionSuccess();
  }
  std::optional<Running> server_;
  base::UniqueFd client_;
};

// A client that has its reply but neither closes nor reads on: the connection lingers for
// Timeouts::linger and is then closed, however long the client goes on sending.
TEST_F(LingeringCloseBounds, AClientThatNeverClosesIsLeftAfterTheLingerTime) {
  ASSERT_NO_FATAL_FAILURE(Serve(200ms));
  ASSERT_TRUE(AnsweredBeforeTheEnd());
  EXPECT_TRUE(ResetWithin(client_.get(), 20s));
}

// A client that streams bytes at a lingering connection without reading anything is cut off
// once Limits::maxLingerBytes are dropped, long before the time bound.
TEST_F(LingeringCloseBounds, AClientThatOnlySendsIsCutOffAfterTheByteBound) {
  ASSERT_NO_FATAL_FAILURE(Serve(120s));
  timeval limit{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(client_.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const std::string flood = kCloseRequest + std::string(1 << 20, 'f');
  uint64_t sent = 0;
  bool cut = false;
  while (sent < (uint64_t{256} << 20)) {  // the bound is 1 MiB: far below this
    ssize_t n = ::send(client_.get(), flood.data(), flood.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      cut = errno == ECONNRESET || errno == EPIPE;
      break;
    }
    sent += static_cast<uint64_t>(n);
  }
  EXPECT_TRUE(cut) << "sent " << sent;
}

// Shutdown does not wait out the lingering of a client that has every byte: such a connection
// closes at once, and the shutdown is clean.
TEST_F(LingeringCloseBounds, ShutdownEndsALingeringConnectionWhoseClientHasEverything) {
  ASSERT_NO_FATAL_FAILURE(Serve(120s));
  ASSERT_TRUE(AnsweredBeforeTheEnd());
  auto result = server_->server.Shutdown(20s);
  EXPECT_TRUE(result) << result.error().Message();
}

// ---- the write deadline ------------------------------------------------------------------

class WriteDeadline : public ::testing::TestWithParam<bool> {};

// A response that keeps moving is never cut by the write deadline, however long it takes as a
// whole: 16 MiB (far more than the kernel's send buffer takes) read at about 4 MB/s, over some
// 4 s, against a deadline of 2 s.
TEST_P(WriteDeadline, AResponseThatKeepsMovingIsNotCut) {
  const bool useTls = GetParam();
  TlsFiles tls;
  ServerOptions o = useTls ? tls.Options() : ServerOptions{};
  o.timeouts.write = 2s;
  const std::string body(16 << 20, 'd');
  std::atomic<bool> failed{false};
  Running s(
      [&](const Request&) {
        Response r = Response::Text(200, body);
        r.onWriteError = [&failed](const Error&) { failed = true; };
        return r;
      },
      o);

  // The same slow reader as the pipelines: one request, 16 KiB at a time, 4 ms apart.
  auto result = orvane::testing::RunPipeline({.port = s.port(),
                                              .caFile = useTls ? tls.Cert() : "",
                                              .requests = orvane::testing::PipelinedGets("/", 1, 0),
                                              .readBytes = 16 << 10,
                                              .pause = 4ms,
                                              .receiveBuffer = 16 << 10});
  EXPECT_EQ(result.replies, 1u) << "ended by " << result.end;
  EXPECT_EQ(result.end, "eof");
  EXPECT_FALSE(failed);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WriteDeadline, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// ---- new connections ---------------------------------------------------------------------

// A connection that sends nothing is closed at the deadline of a request's head, not kept as
// long as a connection kept alive between requests may wait.
TEST(NewConnection, ThatSendsNothingIsClosedAtTheHeadDeadline) {
  ServerOptions o;
  o.timeouts.read = 200ms;
  o.timeouts.idle = 120s;
  Running s([](const Request&) { return Response::Text(200, "ok"); }, o);
  auto silent = Connect(s.port());
  ASSERT_TRUE(silent.valid());
  EXPECT_TRUE(EndsWithin(silent.get(), 20s));
}

}  // namespace
}  // namespace orvane::httpserver
