// The real service on a free loopback port, driven by libcurl (httpclient) and curl itself.
#include "internal/restapi/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/memory.h"
#include "internal/debug/debug.h"
#include "internal/httpclient/client.h"
#include "internal/httpserver/server.h"
#include "internal/i18n/i18n.h"
#include "internal/restapi/reply.h"
#include "internal/restapi/signing.h"
#include "internal/restapi/test_util.h"
#include "internal/restapi/timestamp_settings.h"
#include "testing/fake_pkcs11.h"
#include "testing/gate.h"
#include "testing/listener_fault.h"
#include "testing/log_capture.h"
#include "testing/loopback_server.h"
#include "testing/memory_scan.h"
#include "testing/pdf_check.h"
#include "testing/pipelined_client.h"
#include "testing/pki.h"
#include "testing/signing_world.h"
#include "testing/softhsm.h"
#include "testing/tcp_queues.h"
#include "testing/wait.h"
#include "testing/webapp.h"

namespace orvane::restapi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::IsolatedHome;
using testutil::RunningService;

// Under AddressSanitizer the process's writable memory includes terabytes of shadow mappings,
// and freed blocks wait in its quarantine; the memory scans are the plain build's.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

// A plain TCP client on 127.0.0.1 that sends bytes as given.
class Raw {
 public:
  explicit Raw(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool connected() const { return connected_; }
  uint16_t LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  void Send(std::string_view s) { (void)!::send(fd_.get(), s.data(), s.size(), MSG_NOSIGNAL); }
  // Sends a byte now and then until the peer answers with a reset, which it does once it has
  // closed its socket; false when limit passes first.
  bool ResetWithin(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (::send(fd_.get(), "x", 1, MSG_NOSIGNAL) < 0) return errno == ECONNRESET || errno == EPIPE;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // What arrives within limit until text has come (or the peer closes).
  std::string ReadUntil(std::string_view text, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (got_.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }
  // What arrives within limit, until the peer closes: the bytes and whether it closed.
  std::pair<std::string, bool> ReadUntilClosed(std::chrono::milliseconds limit) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_.get(), POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) return {got, true};
      got.append(buf, static_cast<size_t>(n));
    }
    return {got, false};
  }

 private:
  base::UniqueFd fd_;
  bool connected_ = false;
  std::string got_;
};

// The probe as the GUI sends it, on a new connection that asks to be closed after it: whether
// it is answered 200 and closed within limit.
::testing::AssertionResult ProbeAnswered(int port, std::chrono::milliseconds limit = 20s) {
  Raw probe(port);
  probe.Send("GET /ravix/signer/IAmAlive HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto [got, closed] = probe.ReadUntilClosed(limit);
  if (got.rfind("HTTP/1.1 200", 0) != 0 || !closed) {
    return ::testing::AssertionFailure() << "probe: " << got << (closed ? "" : " (not closed)");
  }
  return ::testing::AssertionSuccess();
}

httpclient::Client Curl() { return httpclient::Client({.timeout = 30s}); }

Result<std::string> RunCurl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-sS", "-i", "--noproxy", "*", "--max-time", "30"};
  argv.insert(argv.end(), args.begin(), args.end());
  return orvane::testing::RunProgram(argv);
}

TEST(Service, ProbeAndConventionsOverLibcurlAndCurl) {
  IsolatedHome home;
  ServiceEnv env;
  env.signingFlows = [](const ServiceEnv&) { return SigningFlows{}; };  // the table's 501
  RunningService s(env);
  ASSERT_GT(s.port(), 0);
  auto r = Curl().Get(s.Url("/ravix/signer/IAmAlive?x=1"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "OK");
  EXPECT_EQ(r->headers.Get("Content-Type"), "text/plain");
  EXPECT_EQ(r->headers.Get("Access-Control-Allow-Origin"), "*");

  struct Case {
    std::vector<std::string> args;
    std::string status;  // the status line's start
    std::string body;
  };
  const Case cases[] = {
      {{"-X", "POST", s.Url("/ravix/signer/SignDocument")}, "HTTP/1.1 405", "Method not allowed\n"},
      {{"-X", "get", s.Url("/ravix/signer/IAmAlive")}, "HTTP/1.1 405", "Method not allowed\n"},
      {{"-X", "OPTIONS", s.Url("/no/such/path")}, "HTTP/1.1 200", ""},
      {{s.Url("/ravix/signer/IAmAlive/")}, "HTTP/1.1 404", "404 page not found\n"},
      {{s.Url("/ravix/signer/LogCurrentDYS")}, "HTTP/1.1 200", "OK"},
      {{s.Url("/ravix/signer/SignDocument?documentPath=a&pin=1")},
       "HTTP/1.1 400",
       i18n::T("api.missing_param") + ": Posturl"},
      {{s.Url("/ravix/signer/SignDocumentESA?documentPathP4=a&pinP4=1&PosturlP4=p")},
       "HTTP/1.1 501",
       "not in this build"},
      {{s.Url("/show-window")}, "HTTP/1.1 500", "GUI not initialized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto out = RunCurl(c.args);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->rfind(c.status, 0), 0u) << *out;
    EXPECT_NE(out->find("Access-Control-Max-Age: 3600\r\n"), std::string::npos) << *out;
    size_t head = out->find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_EQ(out->substr(head + 4), c.body);
  }
}

// The probe's reply and a preflight's, byte for byte as pages and the GUI receive them (only
// the date masked), on one kept-alive connection.
TEST(Service, ProbeRepliesKeepTheirBytes) {
  IsolatedHome home;
  RunningService s;
  ASSERT_GT(s.port(), 0);
  Raw c(s.port());
  ASSERT_TRUE(c.connected());
  c.Send(
      "GET /ravix/signer/IAmAlive HTTP/1.1\r\nHost: x\r\n\r\n"
      "OPTIONS /ravix/signer/IAmAlive HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string cors =
      "Access-Control-Allow-Origin: *\r\n"
      "Access-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS\r\n"
      "Access-Control-Allow-Headers: Content-Type, Authorization\r\n"
      "Access-Control-Max-Age: 3600\r\n";
  const std::string expected = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + cors +
                               "Date: <date>\r\nContent-Length: 2\r\n\r\nOK"
                               "HTTP/1.1 200 OK\r\n" +
                               cors + "Date: <date>\r\nContent-Length: 0\r\n\r\n";
  std::string got;
  for (auto end = std::chrono::steady_clock::now() + 20s;
       got.size() < expected.size() && std::chrono::steady_clock::now() < end;) {
    got = std::regex_replace(c.ReadUntil("Content-Length: 0\r\n\r\n", 100ms),
                             std::regex("\r\nDate: [^\r]*\r\n"), "\r\nDate: <date>\r\n");
  }
  EXPECT_EQ(got, expected);
}

// Start's states: a second Start while one is starting or serving returns at once, puts
// nothing on the ready queue and changes nothing.
TEST(Service, SecondStartWhileStartingOrRunning) {
  IsolatedHome home;
  orvane::testing::Gate release;
  std::atomic<bool> inStart{false};
  ServiceEnv env;
  env.signingFlows = [&](const ServiceEnv& e) {
    inStart = true;
    release.Wait();  // holds the first Start in its starting state
    return MakeSigningFlows(e);
  };
  auto ready = std::make_shared<ReadyChannel>(1);
  Server server(0, ready, env);
  Result<void> first;
  std::thread t([&] { first = server.Start(); });
  while (!inStart) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(server.Start());  // starting: at once, no error
  EXPECT_FALSE(server.IsRunning());
  EXPECT_EQ(ready->Size(), 0u);
  release.Open();
  auto bound = ready->Receive(30s);
  ASSERT_TRUE(bound);
  EXPECT_TRUE(*bound);
  while (!server.IsRunning()) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(server.Start());  // running: the same
  EXPECT_EQ(ready->Size(), 0u);
  EXPECT_TRUE(server.IsRunning());
  server.Close();
  t.join();
  EXPECT_TRUE(first);
  EXPECT_FALSE(server.IsRunning());
}

// A failed bind is logged, offered without waiting (dropped when the queue is full) and
// returned; the service is stopped again and may be started later.
TEST(Service, BindFailureWithAFullReadyQueue) {
  IsolatedHome home;
  orvane::testing::LogCapture log;
  RunningService holder;  // holds the port
  auto ready = std::make_shared<ReadyChannel>(1);
  ASSERT_TRUE(ready->Offer(Fail("unread")));
  Server second(holder.port(), ready);
  const std::string expected =
      "listen tcp 127.0.0.1:" + std::to_string(holder.port()) + ": bind: Address already in use";
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = second.Start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), expected);
    EXPECT_FALSE(second.IsRunning());
    EXPECT_EQ(ready->Size(), 1u);
  }
  EXPECT_EQ(ready->Receive(0ms)->error().Message(), "unread");
  auto r = second.Start();  // with room, the error is offered
  ASSERT_FALSE(r);
  auto offered = ready->Receive(0ms);
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->error().Message(), expected);
  EXPECT_NE(log.Text().find("REST API: TCP bind failed on 127.0.0.1:" +
                            std::to_string(holder.port()) + ": " + expected),
            std::string::npos)
      << log.Text();
  Server invalid(70000, nullptr);
  EXPECT_EQ(invalid.Start().error().Message(), "listen tcp: address 70000: invalid port");
}

// The listen address follows allowed_remote_ips: any entry, even an empty one, opens every
// interface; no list, an empty one or unreadable settings keep the loopback address.
TEST(Service, ListenAddressByTheList) {
  struct Case {
    const char* name;
    const char* allowed;  // nullptr: no config.json; "dir": one that cannot be read
    const char* line;
  };
  const Case cases[] = {
      {"no-file", nullptr, "REST API: Listening on http://127.0.0.1:0 (allowed remote IPs: [])"},
      {"null", "null", "REST API: Listening on http://127.0.0.1:0 (allowed remote IPs: [])"},
      {"empty", "[]", "REST API: Listening on http://127.0.0.1:0 (allowed remote IPs: [])"},
      {"unreadable", "dir", "REST API: Listening on http://127.0.0.1:0 (allowed remote IPs: [])"},
      {"blank-entry", R"([""])",
       "REST API: Listening on http://0.0.0.0:0 (allowed remote IPs: [])"},
      {"two", R"(["198.51.100.20", " 198.51.100.21 "])",
       "REST API: Listening on http://0.0.0.0:0 (allowed remote IPs: [198.51.100.20  "
       "198.51.100.21 ])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IsolatedHome home;
    if (c.allowed != nullptr && std::string_view(c.allowed) == "dir") {
      orvane::testing::WriteTestFile(home.ConfigFile() / "x", "");
    } else if (c.allowed != nullptr) {
      home.WriteConfig(c.allowed);
    }
    orvane::testing::LogCapture log;
    RunningService s;
    EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
    auto r = Curl().Get(s.Url("/ravix/signer/IAmAlive"));  // loopback works either way
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST(Service, LimitsOnSlowAndManyClients) {
  ServiceLimits defaults;
  EXPECT_EQ(defaults.headTimeout, 30s);
  EXPECT_EQ(defaults.idleTimeout, 60s);
  EXPECT_EQ(defaults.writeTimeout, 30s);
  EXPECT_EQ(defaults.maxConnections, 1000u);
  EXPECT_EQ(defaults.maxHeadBytes, 1u << 20);
  EXPECT_EQ(defaults.maxBodyBytes, 64u << 10);
  EXPECT_EQ(defaults.descriptorReserve, 256u);

  IsolatedHome home;
  {
    ServiceEnv env;
    env.limits.headTimeout = 300ms;
    env.limits.idleTimeout = 300ms;
    RunningService s(env);
    Raw half(s.port());
    half.Send("GET /ravix/signer/IAmAlive HTTP/1.1\r\nHo");  // and never the rest
    Raw silent(s.port());
    EXPECT_TRUE(half.ReadUntilClosed(30s).second);
    EXPECT_TRUE(silent.ReadUntilClosed(30s).second);
  }
  // Three connections hold every place, kept alive or half-sent: a fourth client is read all the
  // same, and the kept-alive connection that has waited longest is closed for it.
  ServiceEnv env;
  env.limits.maxConnections = 3;
  RunningService s(env);
  Raw half(s.port());
  half.Send("GET /ravix/signer/IAmAlive HTTP/1.1\r\nHo");
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 2; ++i) {
    idle.push_back(std::make_unique<Raw>(s.port()));
    idle.back()->Send("GET /ravix/signer/IAmAlive HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(idle.back()->ReadUntil("\r\n\r\nOK", 30s).find("\r\n\r\nOK"), std::string::npos);
  }
  EXPECT_TRUE(ProbeAnswered(s.port(), 30s));
  EXPECT_TRUE(idle.front()->ReadUntilClosed(30s).second);
}

// A page's client pipelines 10,000 probes, the 500th asking for the close, and reads the replies
// slowly: every reply the service wrote arrives before an end of stream, though the rest of the
// pipeline was still coming in.
TEST(Service, PipelinedRepliesAllArriveBeforeTheClose) {
  IsolatedHome home;
  RunningService s;
  auto result = orvane::testing::RunSlowPipeline(static_cast<uint16_t>(s.port()),
                                                 "/ravix/signer/IAmAlive", 10000, 500);
  EXPECT_EQ(result.firstStatusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(result.replies, 501u) << "ended by " << result.end;
  EXPECT_EQ(result.end, "eof");
}

// Requests carrying a PIN (and a settings push) leave no trace of it, nor of the password or
// the settings key, in the process log (the debug log of a session) or the signature log.
TEST(Service, NoPinReachesAnyLog) {
  IsolatedHome home;
  debug::Init();
  debug::Enable(std::chrono::hours(1));
  ASSERT_TRUE(debug::IsEnabled());
  detail::ResetTimestampConfigForTesting();
  {
    RunningService s;
    const std::string pin = "PIN-5827-SECRET";
    std::vector<std::string> targets = {
        "/ravix/signer/SignDocument?documentPath=http://127.0.0.1:9/a.pdf&pin=" + pin +
            "&Posturl=http://p",
        "/ravix/signer/SignDocument?pin=" + pin,
        "/ravix/signer/SignDocumentByTC?tc=1&pin=" + pin + "&documentPath=d&Posturl=p",
        "/ravix/signer/MultiDocumentSign?mdocumentPaths=a,b&mpin=" + pin + "&Posturl=p",
        "/ravix/signer/BESSinger?besdocumentPaths=a&BESpin=" + pin + "&PosturlBES=p",
        "/ravix/signer/SetCertificateByTC?tc=12345678901&pin=" + pin,
        "/ravix/signer/GetCertificates?pin=" + pin,
        "/ravix/signer/IAmAlive?pin=" + pin,
        "/ravix/signer/IAmAlive/?pin=" + pin,
        "/show-window?pin=" + pin,
    };
    for (const auto& t : targets) {
      EXPECT_TRUE(Curl().Get(s.Url(t)));
      EXPECT_TRUE(RunCurl({"-X", "POST", s.Url(t)}));
      EXPECT_TRUE(RunCurl({"-X", "OPTIONS", s.Url(t)}));
    }
    const std::string password = "TSA-PASSWORD-3318";
    auto push = testutil::OpenSslEncrypt("http://tsa.test") + "timestamp" +
                testutil::OpenSslEncrypt("tsa-user") + "timestamp" +
                testutil::OpenSslEncrypt(password);
    auto pushed = Curl().Get(
        s.Url("/ravix/signer/InitiliazeCert?timestamp=" + base::QueryEscape(push) + "&pin=" + pin));
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->body, "true");
    debug::Disable();
    std::string debugLog = orvane::testing::ReadTestFile(home.LogDir() / "debug.log");
    std::string signatureLog = home.SignatureLog();
    for (const std::string* secret : {&pin, &password}) {
      EXPECT_EQ(debugLog.find(*secret), std::string::npos) << debugLog;
      EXPECT_EQ(signatureLog.find(*secret), std::string::npos) << signatureLog;
    }
    EXPECT_EQ(debugLog.find(testutil::kTestKey), std::string::npos);
    // The lines were written, without their queries.
    EXPECT_NE(debugLog.find("[DEBUG] GET /ravix/signer/SignDocument from 127.0.0.1:"),
              std::string::npos);
    EXPECT_NE(debugLog.find("Timestamp configuration initialized: URL=http://tsa.test, "
                            "Username=tsa-user"),
              std::string::npos);
    EXPECT_NE(signatureLog.find("SetCertificateByTC request from 127.0.0.1: tc=12345678901"),
              std::string::npos);
  }
  debug::Init(base::SystemClock());
  base::UninstallStructuredLogger();
  detail::ResetTimestampConfigForTesting();
}

// Once the routes have them, the bytes of requests carrying a PIN are wiped wherever the
// service held them: the connection's read buffer (also while it waits, kept alive, for the
// next request), what a closing connection still reads and drops, the parsed request and the
// decoded query. No copy is left in the process's writable memory, freed or in use, the dead
// frames of every thread's stack included.
TEST(Service, NoPinOutlivesItsRequestInMemory) {
  if (kAddressSanitizer) GTEST_SKIP() << "the memory scan does not run under AddressSanitizer";
  IsolatedHome home;
  detail::ResetTimestampConfigForTesting();
  RunningService s;
  // A PIN of its own (short enough to live inside a string's own bytes), kept only masked.
  std::string masked;
  {
    std::string pin = "Q";
    for (int i = 0; i < 14; ++i) pin += "abcdefghijkmnpqrstuvwxyz23456789"[(std::rand() + i) % 32];
    masked = orvane::testing::MaskSecret(pin);
    base::Wipe(pin);
  }
  auto request = [&](std::string_view route, std::string_view key, bool close) {
    // Built in one buffer of its own, wiped once sent (a formatter would leave a copy on the
    // stack).
    std::string pin = orvane::testing::MaskSecret(masked);
    std::string text;
    text.reserve(512);
    text.append("GET /ravix/signer/").append(route);
    text.append("?documentPath=http://127.0.0.1:9/a.pdf&").append(key).append("=").append(pin);
    text.append("&Posturl=http://p HTTP/1.1\r\nHost: x\r\n");
    if (close) text.append("Connection: close\r\n");
    text.append("\r\n");
    base::Wipe(pin);
    return text;
  };
  for (int round = 0; round < 10; ++round) {
    for (auto [route, key] :
         {std::pair{"SignDocument", "pin"}, std::pair{"SignDocumentPADES", "pin"},
          std::pair{"BESSinger", "BESpin"}, std::pair{"IAmAlive", "pin"}}) {
      Raw once(s.port());
      std::string text = request(route, key, true);
      once.Send(text);
      base::Wipe(text);
      EXPECT_TRUE(once.ReadUntilClosed(30s).second);
      // A copy in a dead frame lasts only until its thread's later calls reach that deep, so
      // the first requests are looked for as each ends, before the others cover their traces.
      if (round == 0) {
        EXPECT_EQ(orvane::testing::CountInProcessMemory(masked), 0) << route;
      }
    }
  }
  {
    // A request that comes while its connection closes is read and dropped.
    Raw late(s.port());
    std::string text = request("IAmAlive", "pin", true);
    late.Send(text);
    base::Wipe(text);
    EXPECT_TRUE(late.ReadUntilClosed(30s).second);
    text = request("SignDocument", "pin", true);
    late.Send(text);
    base::Wipe(text);
    EXPECT_TRUE(late.ResetWithin(30s));
    EXPECT_EQ(orvane::testing::CountInProcessMemory(masked), 0);
  }
  {
    // A connection kept alive after its request: it waits for the next one.
    Raw kept(s.port());
    std::string text = request("SignDocument", "pin", false);
    kept.Send(text);
    base::Wipe(text);
    EXPECT_NE(kept.ReadUntil("\r\n\r\n", 30s).find("HTTP/1.1 500"), std::string::npos);
    EXPECT_EQ(orvane::testing::CountInProcessMemory(masked), 0);
  }
  EXPECT_EQ(orvane::testing::CountInProcessMemory(masked), 0);
  detail::ResetTimestampConfigForTesting();
}

// Real signings: each document downloads and each PIN reaches the token's C_Login on
// SoftHSM2, the right one (signed and posted) and a wrong one (refused by the token), on the
// CAdES, PAdES and XAdES routes. Once they are done no copy of either PIN is left in the
// process's writable memory, freed or in use, the dead frames of every thread's stack included.
TEST(Service, NoPinOutlivesARealSigningInMemory) {
  if (kAddressSanitizer) GTEST_SKIP() << "the memory scan does not run under AddressSanitizer";
  auto* world = orvane::testing::SigningWorld::Get();
  if (world == nullptr) GTEST_SKIP() << "SoftHSM2 is not installed";
  IsolatedHome home;
  detail::ResetTimestampConfigForTesting();
  SetTimestampConfig({world->Tsa().URL(), "", ""});
  // Two PINs of their own, kept only masked.
  auto makePin = [](char first) {
    std::string pin(1, first);
    for (int i = 0; i < 14; ++i) pin += "abcdefghijkmnpqrstuvwxyz23456789"[(std::rand() + i) % 32];
    std::string masked = orvane::testing::MaskSecret(pin);
    base::Wipe(pin);
    return masked;
  };
  const std::string right = makePin('R');
  const std::string wrong = makePin('W');
  // The token is made in a child process, so that this one never holds the PIN in the clear
  // outside the requests.
  orvane::testing::SoftHsm hsm;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool made =
        hsm.CreateTokenWith("Scan", orvane::testing::MaskSecret(right), world->Alpha()).has_value();
    ::_exit(made ? 0 : 1);
  }
  int childStatus = 0;
  ASSERT_EQ(::waitpid(child, &childStatus, 0), child);
  ASSERT_TRUE(WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0);
  const fs::path drivers = home.Dir() / "drivers";
  fs::create_directories(drivers);
  hsm.LinkModule(drivers, "softhsm2.so");
  ServiceEnv env;
  env.tokens.driversDir = drivers;
  RunningService s(env);
  auto& app = world->App();
  app.Serve("/scan/doc.txt", "a document signed for the memory scan");
  app.Serve("/scan/form.pdf", orvane::testing::CorpusFile("sample.pdf").value());
  app.Serve("/scan/data.xml", "<a>scan</a>");
  app.ClearUploads();
  struct Route {
    const char* route;
    const char* document;
    const char* pin;
    const char* post;
    const char* path;
  } routes[] = {
      {"SignDocument", "documentPath", "pin", "Posturl", "/scan/doc.txt"},
      {"BESSinger", "besdocumentPaths", "BESpin", "PosturlBES", "/scan/doc.txt"},
      {"SignDocumentPADES", "documentPath", "pin", "Posturl", "/scan/form.pdf"},
      {"SignDocumentXAdES", "documentPath", "pin", "Posturl", "/scan/data.xml"},
  };
  auto request = [&](const Route& r, const std::string& masked, int n) {
    // Built in one buffer of its own, wiped once sent (a formatter would leave a copy on the
    // stack).
    std::string pin = orvane::testing::MaskSecret(masked);
    std::string text;
    text.reserve(1024);
    text.append("GET /ravix/signer/").append(r.route).append("?").append(r.document).append("=");
    text.append(app.URL(r.path)).append("&").append(r.pin).append("=").append(pin);
    text.append("&").append(r.post).append("=").append(app.URL("/scanned/" + std::to_string(n)));
    text.append(" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    base::Wipe(pin);
    return text;
  };
  int n = 0;
  for (int round = 0; round < 3; ++round) {
    for (const Route& r : routes) {
      for (const std::string* masked : {&right, &wrong}) {
        SCOPED_TRACE(std::string(r.route) + (masked == &right ? ", right PIN" : ", wrong PIN"));
        Raw once(s.port());
        std::string text = request(r, *masked, n++);
        once.Send(text);
        base::Wipe(text);
        auto [reply, closed] = once.ReadUntilClosed(60s);
        EXPECT_TRUE(closed);
        EXPECT_TRUE(reply.starts_with(masked == &right ? "HTTP/1.1 200" : "HTTP/1.1 500")) << reply;
        // A copy in a dead frame lasts only until its thread's later calls reach that deep, so
        // the first requests are looked for as each ends.
        if (round == 0) {
          EXPECT_EQ(orvane::testing::CountInProcessMemory(right), 0);
          EXPECT_EQ(orvane::testing::CountInProcessMemory(wrong), 0);
        }
      }
    }
  }
  EXPECT_EQ(orvane::testing::CountInProcessMemory(right), 0);
  EXPECT_EQ(orvane::testing::CountInProcessMemory(wrong), 0);
  // Each right-PIN request was signed and posted, by the token's signer.
  auto ups = app.Uploads();
  app.ClearUploads();
  EXPECT_EQ(ups.size(), 12u);
  for (const auto& up : ups) {
    const int at = std::stoi(up.path.substr(std::string("/scanned/").size()));
    const Route& r = routes[(at / 2) % 4];
    SCOPED_TRACE(r.route);
    EXPECT_EQ(at % 2, 0);
    if (std::string_view(r.route) == "SignDocumentXAdES") {
      EXPECT_TRUE(orvane::testing::XadesVerifies(ToBytes(up.body), world->Alpha()));
    } else if (std::string_view(r.route) == "SignDocumentPADES") {
      EXPECT_TRUE(up.body.starts_with("%PDF-"));
    } else {
      EXPECT_TRUE(orvane::testing::CadesVerifies(
          ToBytes(up.body), AsBytes(std::string("a document signed for the memory scan")),
          std::string_view(r.route) == "SignDocument", {&world->Alpha()}));
    }
  }
  detail::ResetTimestampConfigForTesting();
}

// X-Forwarded-For names the client in the signature log, escaped.
TEST(Service, ForwardedForIsEscapedInTheSignatureLog) {
  IsolatedHome home;
  RunningService s;
  httpclient::Request req;
  req.url = s.Url("/ravix/signer/SetCertificateByTC?tc=55");
  req.headers.Add("X-Forwarded-For", "203.0.113.9\tforged line, 10.0.0.1");
  auto r = Curl().Do(req);
  ASSERT_TRUE(r);
  std::string log = home.SignatureLog();
  EXPECT_NE(log.find("SetCertificateByTC request from 203.0.113.9\\tforged line: tc=55"),
            std::string::npos)
      << log;
}

// The certificate routes over a real SoftHSM2 token in the drivers folder.
TEST(Service, CertificateRoutesOverSoftHsm) {
  if (!orvane::testing::SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 is not installed";
  IsolatedHome home;
  auto set = orvane::testing::pki::MakeSignerSet();
  orvane::testing::SoftHsm hsm;
  ASSERT_TRUE(hsm.CreateTokenWith("Orvane Test", "502817", set.rsa));
  fs::path drivers = home.Dir() / "drivers";
  fs::create_directories(drivers);
  hsm.LinkModule(drivers, "softhsm2.so");
  ServiceEnv env;
  env.tokens.driversDir = drivers;
  RunningService s(env);
  auto got = RunCurl({s.Url("/ravix/signer/GetCertificates")});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_NE(got->find("Content-Type: application/json\r\n"), std::string::npos) << *got;
  EXPECT_NE(got->find(R"({"count":1,"has_default":false,"success":true,"tckns":[")" + set.rsaId +
                      "\"]}\n"),
            std::string::npos)
      << *got;
  auto setReply = Curl().Get(s.Url("/ravix/signer/SetCertificateByTC?tc=" + set.rsaId));
  ASSERT_TRUE(setReply);
  EXPECT_EQ(setReply->status, 200) << setReply->body;
  auto again = Curl().Get(s.Url("/ravix/signer/GetCertificates"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body,
            R"({"count":1,"has_default":true,"success":true,"tckns":[")" + set.rsaId + "\"]}\n");
}

// The connections served at once under an open-file limit: the configured bound, but never so
// many that the rest of the process is left fewer descriptors than the reserve; and the
// requests that may wait in blocking handlers among them.
TEST(Service, ConnectionBoundUnderTheOpenFileLimit) {
  struct Case {
    uint64_t openFiles;
    size_t maxConnections;
    size_t bound;
  };
  const Case cases[] = {
      {UINT64_MAX, 1000, 1000},                     // unlimited
      {1048576, 1000, 1000},                        // a raised limit
      {1256, 1000, 1000},       {1024, 1000, 768},  // a desktop's default soft limit
      {400, 1000, 144},         {300, 1000, 75},    // a quarter of a limit barely above the reserve
      {256, 1000, 64},          {3, 1000, 1},      {0, 1000, 1}, {1024, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.openFiles);
    ServiceLimits limits;
    limits.maxConnections = c.maxConnections;
    EXPECT_EQ(ConnectionBound(limits, c.openFiles), c.bound);
  }
  const std::pair<size_t, size_t> handlers[] = {
      {1000, 750}, {768, 576}, {144, 108}, {8, 6}, {4, 3}, {3, 2}, {2, 1}, {1, 1},
  };
  for (const auto& [bound, limit] : handlers) {
    SCOPED_TRACE(bound);
    EXPECT_EQ(BlockingHandlerBound(bound), limit);
  }
}

// Under a low hard limit (400 descriptors) the service serves 144 connections at once. Clients
// that hold more than that, kept alive after a request and with half-sent heads, cannot lock
// the probe out: each new connection is read, the one that has waited longest closed for it;
// and the process still opens files. Run in a child process, since a hard limit cannot be
// raised again.
TEST(Service, HeldConnectionsPastTheBoundNeverLockTheProbeOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit status: 0 when every step held, else the step that did not.
  auto check = []() -> int {
    rlimit low{400, 400};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 2;
    IsolatedHome home;
    RunningService s;
    std::vector<std::unique_ptr<Raw>> held;
    for (int i = 0; i < 100; ++i) {
      held.push_back(std::make_unique<Raw>(s.port()));
      held.back()->Send("GET /ravix/signer/IAmAlive HTTP/1.1\r\nHost: x\r\n\r\n");
      if (held.back()->ReadUntil("\r\n\r\nOK", 30s).find("\r\n\r\nOK") == std::string::npos) {
        std::fprintf(stderr, "connection %d not served\n", i);
        return 3;
      }
    }
    for (int i = 0; i < 100; ++i) {
      held.push_back(std::make_unique<Raw>(s.port()));
      if (!held.back()->connected()) return 4;
      held.back()->Send("GET /ravix/signer/IAmAlive HTTP/1.1\r\nHost: x\r\nX-Held: ");
    }
    for (int round = 0; round < 3; ++round) {
      if (auto answered = ProbeAnswered(s.port(), 5s); !answered) {
        std::fprintf(stderr, "probe %d: %s\n", round, answered.message());
        return 5;
      }
    }
    // The first kept-alive connections were closed for room.
    if (!held.front()->ReadUntilClosed(5s).second) return 6;
    base::UniqueFd file(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return 7;
    return 0;
  };
  EXPECT_EXIT(std::_Exit(check()), ::testing::ExitedWithCode(0), "");
}

// A request whose head has come but whose body has not (stalled, or trickled a byte at a time)
// may be closed for room like a half-sent head: clients holding more of them than the bound
// never lock the probe out, and the one that has waited longest is closed for it.
TEST(Service, UnfinishedBodiesPastTheBoundNeverLockTheProbeOut) {
  IsolatedHome home;
  for (const bool trickled : {false, true}) {
    SCOPED_TRACE(trickled ? "trickled" : "stalled");
    ServiceEnv env;
    env.limits.maxConnections = 8;
    env.limits.headTimeout = 120s;  // none of them is ended by its deadline meanwhile
    RunningService s(env);
    // Each head is read before the next client comes, so that the oldest is the one closed.
    std::vector<std::unique_ptr<Raw>> bodies;
    for (int i = 0; i < 10; ++i) {
      bodies.push_back(std::make_unique<Raw>(s.port()));
      ASSERT_TRUE(bodies.back()->connected());
      bodies.back()->Send(
          "POST /ravix/signer/IAmAlive HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
      ASSERT_TRUE(orvane::testing::ServerHasRead(static_cast<uint16_t>(s.port()),
                                                 bodies.back()->LocalPort()));
    }
    std::jthread trickle;
    if (trickled) {
      trickle = std::jthread([&bodies](std::stop_token stop) {
        while (!stop.stop_requested()) {
          for (auto& b : bodies) b->Send("b");
          std::this_thread::sleep_for(200ms);
        }
      });
    }
    EXPECT_TRUE(ProbeAnswered(s.port()));
    EXPECT_TRUE(bodies.front()->ReadUntilClosed(20s).second);
  }
}

// Requests that wait in their handlers hold their connections, which are never closed for room;
// so past a limit below the bound further ones are refused with 503 at once, and the probe is
// still answered. Here signing requests whose document server takes the connection and never
// answers: under a bound of 8 the limit is 6.
TEST(Service, RequestsWaitingInHandlersPastTheirLimitAreRefusedAtOnce) {
  IsolatedHome home;
  base::UniqueFd documents(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::bind(documents.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(documents.get(), 64), 0);  // connections complete in the backlog, unanswered
  socklen_t len = sizeof a;
  ::getsockname(documents.get(), reinterpret_cast<sockaddr*>(&a), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const std::string sign = "GET /ravix/signer/SignDocumentP4?documentPathP4=" + url +
                           "/a.pdf&pinP4=1&PosturlP4=" + url + "/p HTTP/1.1\r\nHost: x\r\n\r\n";

  ServiceEnv env;
  env.limits.maxConnections = 8;
  RunningService s(env);
  std::vector<std::unique_ptr<Raw>> requests;
  for (int i = 0; i < 10; ++i) {
    requests.push_back(std::make_unique<Raw>(s.port()));
    ASSERT_TRUE(requests.back()->connected());
    requests.back()->Send(sign);
  }
  // The four past the limit are answered at once; the six others wait for their documents.
  const std::string refusal = "too many requests are in progress at once; try again later\n";
  std::vector<std::string> answers(requests.size());
  int answered = 0;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (answered < 4 && std::chrono::steady_clock::now() < until) {
    for (size_t i = 0; i < requests.size(); ++i) {
      if (!answers[i].empty()) continue;
      std::string got = requests[i]->ReadUntil(refusal, 10ms);
      if (got.find(refusal) == std::string::npos) continue;
      answers[i] = std::move(got);
      ++answered;
    }
  }
  ASSERT_EQ(answered, 4);
  for (const auto& got : answers) {
    if (got.empty()) continue;
    EXPECT_EQ(got.rfind("HTTP/1.1 503", 0), 0u) << got;
    EXPECT_NE(got.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\n\r\n" + refusal), std::string::npos) << got;
  }
  EXPECT_TRUE(ProbeAnswered(s.port()));
  // The six still wait: one more is refused too.
  Raw more(s.port());
  more.Send(sign);
  EXPECT_EQ(more.ReadUntil(refusal, 20s).rfind("HTTP/1.1 503", 0), 0u);
}

// GET-only routes need no body: a small one is read and dropped (the route answers 405), a
// large one is refused with 413 as soon as its length is known, before it is sent. A head of
// up to 1 MiB (a query naming hundreds of documents) is served. The replies that the HTTP layer
// makes itself carry the four CORS headers like every other reply.
TEST(Service, BodiesHeadsAndTheHttpLayersOwnReplies) {
  IsolatedHome home;
  ServiceEnv env;
  env.signingFlows = [](const ServiceEnv&) {
    SigningFlows flows;
    flows.SignDocument = [](const httpserver::Request&,
                            const base::QueryValues&) -> httpserver::Response {
      throw std::runtime_error("flow broke");
    };
    return flows;
  };
  RunningService s(env);
  std::string chunked =
      "POST /ravix/signer/IAmAlive HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 8; ++i) chunked += "4000\r\n" + std::string(0x4000, 'c') + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string status;
    std::string body;  // empty: not checked
  };
  const Case cases[] = {
      {"small body",
       "POST /ravix/signer/IAmAlive HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n"
       "Connection: close\r\n\r\n" +
           std::string(1000, 'b'),
       "HTTP/1.1 405", "Method not allowed\n"},
      // Only the head is sent: the refusal does not wait for the body.
      {"announced large body",
       "POST /ravix/signer/SignDocument HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n",
       "HTTP/1.1 413", "Request Entity Too Large\n"},
      {"chunked large body", chunked, "HTTP/1.1 413", "Request Entity Too Large\n"},
      {"200 KiB query",
       "GET /ravix/signer/IAmAlive?q=" + std::string(200 << 10, 'q') +
           " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200", "OK"},
      {"head over 1 MiB",
       "GET /ravix/signer/IAmAlive HTTP/1.1\r\nHost: x\r\nX-Big: " +
           std::string((1 << 20) + 16, 'h') + "\r\n\r\n",
       "HTTP/1.1 431", ""},
      {"malformed", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400", "Bad Request\n"},
      {"throwing flow",
       "GET /ravix/signer/SignDocument?documentPath=a&pin=1&Posturl=p HTTP/1.1\r\nHost: x\r\n"
       "Connection: close\r\n\r\n",
       "HTTP/1.1 500", "Internal Server Error\n"},
  };
  orvane::testing::LogCapture log;  // takes the thrown flow's record
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw raw(s.port());
    raw.Send(c.request);
    auto [got, closed] = raw.ReadUntilClosed(30s);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got.rfind(c.status, 0), 0u) << got.substr(0, 200);
    for (const char* field : {"Access-Control-Allow-Origin: *\r\n",
                              "Access-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS\r\n",
                              "Access-Control-Allow-Headers: Content-Type, Authorization\r\n",
                              "Access-Control-Max-Age: 3600\r\n"}) {
      EXPECT_NE(got.find(field), std::string::npos) << field << got.substr(0, 400);
    }
    if (!c.body.empty()) {
      size_t head = got.find("\r\n\r\n");
      ASSERT_NE(head, std::string::npos);
      EXPECT_EQ(got.substr(head + 4), c.body);
    }
  }
}

// A handler may run as long as it needs: a flow that outlasts the head, idle and write limits
// is still answered, and its connection serves the next request.
TEST(Service, AHandlerOutlastingTheConnectionLimitsIsAnswered) {
  IsolatedHome home;
  ServiceEnv env;
  env.limits.headTimeout = 300ms;
  env.limits.idleTimeout = 300ms;
  env.limits.writeTimeout = 300ms;
  env.signingFlows = [](const ServiceEnv&) {
    SigningFlows flows;
    flows.SignDocument = [](const httpserver::Request&, const base::QueryValues&) {
      std::this_thread::sleep_for(1200ms);  // a token or a network taking its time
      return Text(200, "true");
    };
    return flows;
  };
  RunningService s(env);
  Raw raw(s.port());
  raw.Send(
      "GET /ravix/signer/SignDocument?documentPath=a&pin=1&Posturl=p HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = raw.ReadUntil("\r\n\r\ntrue", 30s);
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  EXPECT_NE(got.find("\r\n\r\ntrue"), std::string::npos) << got;
  raw.Send("GET /ravix/signer/IAmAlive HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(raw.ReadUntil("\r\n\r\nOK", 30s).find("\r\n\r\nOK"), std::string::npos);
}

// A listener that fails for good stops the service at once: IsRunning turns false and Start
// binds the same port again, while the request under way is still answered and only then the
// first Start returns the listener's error. An idle kept-alive connection holds nothing up.
TEST(Service, AFailedListenerStopsTheServiceAtOnce) {
  IsolatedHome home;
  orvane::testing::Gate release;
  std::atomic<int> inFlow{0};
  ServiceEnv env;
  env.settingsKey = testutil::kTestKey;
  env.signingFlows = [&](const ServiceEnv&) {
    SigningFlows flows;
    flows.SignDocument = [&](const httpserver::Request&, const base::QueryValues&) {
      ++inFlow;
      release.Wait();
      return Text(200, "true");
    };
    return flows;
  };
  // A port of its own, so that the second Start binds the very port the first had.
  int port = 0;
  {
    httpserver::Server probe([](const httpserver::Request&) { return httpserver::Response{}; });
    ASSERT_TRUE(probe.Bind("127.0.0.1", 0));
    port = probe.Port();
  }
  auto ready = std::make_shared<ReadyChannel>(1);
  Server server(port, ready, env);
  Result<void> first, second;
  std::atomic<bool> firstDone{false}, secondDone{false};
  std::thread firstRun([&] {
    first = server.Start();
    firstDone = true;
  });
  std::thread secondRun;
  // Whatever fails below, both runs end: the flow is let go and serving closed until each
  // Start has returned.
  struct Ending {
    orvane::testing::Gate& release;
    Server& server;
    std::vector<std::pair<std::thread*, std::atomic<bool>*>> runs;
    ~Ending() {
      release.Open();
      for (auto [thread, done] : runs) {
        if (!thread->joinable()) continue;
        while (!*done) {
          server.Close();
          std::this_thread::sleep_for(2ms);
        }
        thread->join();
      }
    }
  } ending{release, server, {{&firstRun, &firstDone}, {&secondRun, &secondDone}}};
  auto bound = ready->Receive(30s);
  ASSERT_TRUE(bound && *bound);
  ASSERT_TRUE(orvane::testing::WaitFor([&] { return server.IsRunning(); }, 30s, 1ms));

  Raw idle(port);
  idle.Send("GET /ravix/signer/IAmAlive HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(idle.ReadUntil("\r\n\r\nOK", 30s).find("\r\n\r\nOK"), std::string::npos);
  Raw busy(port);
  busy.Send(
      "GET /ravix/signer/SignDocument?documentPath=a&pin=1&Posturl=p HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(orvane::testing::WaitFor([&] { return inFlow == 1; }, 30s, 1ms));

  ASSERT_TRUE(orvane::testing::FailListener(static_cast<uint16_t>(port)));
  ASSERT_TRUE(orvane::testing::WaitFor([&] { return !server.IsRunning(); }, 30s, 1ms));
  EXPECT_FALSE(firstDone);  // still answering the request under way
  EXPECT_TRUE(idle.ReadUntilClosed(30s).second);

  secondRun = std::thread([&] {
    second = server.Start();
    secondDone = true;
  });
  auto rebound = ready->Receive(30s);
  ASSERT_TRUE(rebound);
  EXPECT_TRUE(*rebound) << rebound->error().Message();
  ASSERT_TRUE(orvane::testing::WaitFor([&] { return server.IsRunning(); }, 30s, 1ms));

  release.Open();
  std::string answered = busy.ReadUntil("\r\n\r\ntrue", 30s);
  EXPECT_NE(answered.find("\r\n\r\ntrue"), std::string::npos) << answered;
  firstRun.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message().rfind("accept on 127.0.0.1:" + std::to_string(port) + ": ", 0),
            0u)
      << first.error().Message();
  // The second run is not disturbed by the first one's end.
  EXPECT_TRUE(server.IsRunning());
  auto probe = Curl().Get("http://127.0.0.1:" + std::to_string(port) + "/ravix/signer/IAmAlive");
  ASSERT_TRUE(probe) << probe.error().Message();
  EXPECT_EQ(probe->body, "OK");
  server.Close();
  secondRun.join();
  EXPECT_TRUE(second) << second.error().Message();
}

// The web-login guard over the real service: a card whose PIN is locked is refused before
// C_Login, on the configured driver's path and on the search by national number, with the
// translated locked-PIN text and no upload.
TEST(Service, LockedPinIsRefusedBeforeTheLogin) {
  IsolatedHome home;
  detail::ResetTimestampConfigForTesting();
  SetTimestampConfig({"", "", ""});
  auto set = orvane::testing::pki::MakeSignerSet();
  orvane::testing::WebApp app;
  app.Serve("/d/doc.txt", "the document");
  struct Case {
    const char* route;
    std::string query;
  };
  const std::string doc = base::QueryEscape(app.URL("/d/doc.txt"));
  const std::string up = base::QueryEscape(app.URL("/up"));
  const Case cases[] = {
      {"SignDocument", "documentPath=" + doc + "&pin=1234&Posturl=" + up},
      {"SignDocumentByTC", "tc=" + set.rsaId + "&pin=1234&documentPath=" + doc + "&Posturl=" + up},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    orvane::testing::FakeSlot slot;
    slot.id = 1;
    slot.description = "Fake Reader";
    slot.label = "AKIS";
    slot.pin = "1234";
    slot.tokenFlags = CKF_USER_PIN_LOCKED;
    slot.objects.push_back(
        orvane::testing::FakeObject::PrivateKey(CKK_RSA, {}, set.rsa.key.PrivateKeyPem()));
    slot.objects.push_back(orvane::testing::FakeObject::Certificate(set.rsa.cert.Der()));
    orvane::testing::FakeScenario scenario;
    scenario.slots = {slot};
    const fs::path drivers = home.Dir() / ("drivers" + std::to_string(++n));
    const fs::path module =
        orvane::testing::FakeModule::Install(drivers, "card" + std::to_string(n) + ".so", scenario);
    ServiceEnv env;
    env.tokens.driversDir = drivers;
    RunningService s(env);
    auto r = Curl().Get(s.Url("/ravix/signer/" + std::string(c.route) + "?" + c.query));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, i18n::T("error.pin_locked"));
    EXPECT_EQ(orvane::testing::FakeModule::Calls(module, "C_Login"), 0);
  }
  EXPECT_EQ(app.UploadCount(), 0u);
  detail::ResetTimestampConfigForTesting();
}

// A page that aborts its fetches: signing requests, with the right PIN, whose document server
// has not answered yet, each closed by its client while the service waits for the document.
// Each handler is told at once: its download ends and it returns, giving its place among the
// blocking handlers back, and once the documents do come no PIN is presented and nothing is
// uploaded for them. A signing after them is served, not refused for want of places, and is
// the only login and the only upload.
TEST(Service, ASigningWhoseClientHasGonePresentsNoPINAndGivesItsPlaceBack) {
  IsolatedHome home;
  detail::ResetTimestampConfigForTesting();
  SetTimestampConfig({"", "", ""});
  auto set = orvane::testing::pki::MakeSignerSet();
  orvane::testing::FakeSlot slot;
  slot.id = 1;
  slot.description = "Fake Reader";
  slot.label = "AKIS";
  slot.pin = "1234";
  slot.objects.push_back(
      orvane::testing::FakeObject::PrivateKey(CKK_RSA, {}, set.rsa.key.PrivateKeyPem()));
  slot.objects.push_back(orvane::testing::FakeObject::Certificate(set.rsa.cert.Der()));
  orvane::testing::FakeScenario scenario;
  scenario.slots = {slot};
  const fs::path drivers = home.Dir() / "drivers";
  const fs::path module = orvane::testing::FakeModule::Install(drivers, "card.so", scenario);

  orvane::testing::Gate documents;
  struct OpenAtEnd {
    orvane::testing::Gate& gate;
    ~OpenAtEnd() { gate.Open(); }
  } openAtEnd{documents};
  orvane::testing::LoopbackServer held;
  held.SetHandler("/held.txt", [&](const httpserver::Request&) {
    documents.Wait();
    return httpserver::Response::Text(200, "a document that came too late");
  });
  orvane::testing::WebApp app;
  app.Serve("/d/doc.txt", "the document");

  ServiceEnv env;
  env.tokens.driversDir = drivers;
  env.limits.maxConnections = 4;  // three places for blocking handlers
  ASSERT_EQ(BlockingHandlerBound(ConnectionBound(env.limits, base::OpenFileLimit())), 3u);
  RunningService s(env);
  orvane::testing::LogCapture logs;
  auto completed = [&] {
    int n = 0;
    for (const std::string& line : logs.Lines()) {
      if (line.find("GET /ravix/signer/SignDocument completed") != std::string::npos) ++n;
    }
    return n;
  };
  const std::string up = base::QueryEscape(app.URL("/up"));
  const std::string aborted =
      "GET /ravix/signer/SignDocument?documentPath=" + base::QueryEscape(held.URL("/held.txt")) +
      "&pin=1234&Posturl=" + up + " HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 3; ++i) {
    Raw page(s.port());
    page.Send(aborted);
    ASSERT_TRUE(orvane::testing::WaitFor([&] { return held.Hits("/held.txt") == i + 1; }, 30s));
  }  // each closed while its document is awaited
  // Well inside the 30 s after which the held documents would come all the same.
  EXPECT_TRUE(orvane::testing::WaitFor([&] { return completed() == 3; }, 20s))
      << "the handlers were not told that their clients had gone";
  documents.Open();

  std::optional<Result<httpclient::Response>> signing;
  EXPECT_TRUE(orvane::testing::WaitFor(
      [&] {
        signing =
            Curl().Get(s.Url("/ravix/signer/SignDocument?documentPath=" +
                             base::QueryEscape(app.URL("/d/doc.txt")) + "&pin=1234&Posturl=" + up));
        return *signing && (*signing)->status != 503;
      },
      30s))
      << "the places of the handlers whose clients had gone were not given back";
  ASSERT_TRUE(signing && *signing);
  EXPECT_EQ((*signing)->status, 200) << (*signing)->body;
  EXPECT_EQ((*signing)->body, "true");
  EXPECT_EQ(orvane::testing::FakeModule::Calls(module, "C_Login"), 1);
  EXPECT_EQ(app.UploadCount(), 1u);
  detail::ResetTimestampConfigForTesting();
}

}  // namespace
}  // namespace orvane::restapi
