// The real service on a free loopback port, driven by libcurl (httpclient) and curl itself.
#include "internal/restapi/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/debug/debug.h"
#include "internal/httpclient/client.h"
#include "internal/i18n/i18n.h"
#include "internal/restapi/signing.h"
#include "internal/restapi/test_util.h"
#include "internal/restapi/timestamp_settings.h"
#include "testing/gate.h"
#include "testing/log_capture.h"
#include "testing/pki.h"
#include "testing/softhsm.h"

namespace orvane::restapi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::IsolatedHome;
using testutil::RunningService;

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
  void Send(std::string_view s) { (void)!::send(fd_.get(), s.data(), s.size(), MSG_NOSIGNAL); }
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
  // Three connections hold every place: a fourth client waits in the listen queue until one
  // ends, and is then served.
  ServiceEnv env;
  env.limits.maxConnections = 3;
  RunningService s(env);
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Raw>(s.port()));
    held.back()->Send("GET /ravix/signer/IAmAlive HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(held.back()->ReadUntil("\r\n\r\nOK", 30s).find("\r\n\r\nOK"), std::string::npos);
  }
  Raw waiting(s.port());
  ASSERT_TRUE(waiting.connected());
  waiting.Send("GET /ravix/signer/IAmAlive HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(waiting.ReadUntilClosed(150ms).first, "");
  held.pop_back();  // one place comes free
  auto [got, closed] = waiting.ReadUntilClosed(30s);
  EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos) << got;
  EXPECT_TRUE(closed);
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

}  // namespace
}  // namespace orvane::restapi
