// The address filter against real connections from several source addresses, in a network
// namespace of its own (`unshare -n`): loopback up, and a dummy interface carrying a second
// address of the machine. The test runs itself again inside the namespace; where namespaces
// are not allowed it is skipped with the reason.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "internal/base/files.h"
#include "internal/restapi/test_util.h"
#include "testing/process.h"
#include "testing/softhsm.h"

namespace orvane::restapi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kInside = "ORVANE_RESTAPI_IN_NETNS";
constexpr const char* kSecondAddress = "198.18.0.1";  // the dummy interface's, in the namespace

// One request from source (bound as the client's address) to dest:port; the whole reply, or
// nullopt when the connection is refused.
std::optional<std::string> Exchange(const char* source, const char* dest, int port,
                                    const std::string& request) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &src.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return std::nullopt;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, dest, &dst.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) return std::nullopt;
  (void)!::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  while (true) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 30'000) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
         std::string(extra) + "\r\n";
}

bool RunIp(std::vector<std::string> argv) {
  auto r = orvane::testing::RunProgram(argv);
  if (!r) ADD_FAILURE() << r.error().Message();
  return r.has_value();
}

TEST(AddressFilterInANamespace, RealConnectionsFromAdmittedAndRefusedAddresses) {
  if (std::getenv(kInside) == nullptr) {
    orvane::testing::TempDir dir;
    orvane::testing::SpawnOptions o;
    o.binary = "unshare";
    o.args = {"-n", fs::read_symlink("/proc/self/exe").string(),
              "--gtest_filter=AddressFilterInANamespace.*"};
    o.env[kInside] = "1";
    o.stdoutPath = dir / "out";
    o.stderrToStdout = true;
    orvane::testing::Process p(o);
    if (!p.Started()) GTEST_SKIP() << "unshare cannot be started: " << p.StartError();
    int status = p.Wait();
    std::string out = p.Stdout();
    if (status != 0 && out.find("[==========]") == std::string::npos) {
      GTEST_SKIP() << "network namespaces are not allowed here (unshare -n): " << out;
    }
    EXPECT_EQ(status, 0) << out;
    return;
  }

  // Inside: the loopback interface up, and a second address on a dummy interface (on the
  // loopback one where dummy interfaces cannot be made).
  ASSERT_TRUE(RunIp({"ip", "link", "set", "lo", "up"}));
  if (orvane::testing::RunProgram({"ip", "link", "add", "orvane0", "type", "dummy"})) {
    ASSERT_TRUE(
        RunIp({"ip", "addr", "add", std::string(kSecondAddress) + "/32", "dev", "orvane0"}));
    ASSERT_TRUE(RunIp({"ip", "link", "set", "orvane0", "up"}));
  } else {
    ASSERT_TRUE(RunIp({"ip", "addr", "add", std::string(kSecondAddress) + "/32", "dev", "lo"}));
  }

  struct Case {
    const char* source;
    const char* dest;
    std::string request;
    const char* reply;  // the status line's start; nullptr: no connection
  };
  struct Setting {
    const char* allowed;
    std::vector<Case> cases;
  };
  const std::string probe = Get("/ravix/signer/IAmAlive");
  const std::string preflight =
      "OPTIONS /ravix/signer/IAmAlive HTTP/1.1\r\nHost: x\r\n"
      "Connection: close\r\n\r\n";
  const Setting settings[] = {
      // Listed with blanks around it, and an empty entry beside it: every interface.
      {R"([" 127.0.0.7 ", ""])",
       {
           {"127.0.0.1", "127.0.0.1", probe, "HTTP/1.1 200"},
           {kSecondAddress, kSecondAddress, probe, "HTTP/1.1 200"},  // an interface's own
           {"127.0.0.7", kSecondAddress, probe, "HTTP/1.1 200"},     // listed
           {"127.0.0.9", "127.0.0.1", probe, "HTTP/1.1 403"},
           {"127.0.0.9", "127.0.0.1",
            Get("/ravix/signer/IAmAlive", "X-Forwarded-For: 127.0.0.1\r\n"), "HTTP/1.1 403"},
           {"127.0.0.9", "127.0.0.1", preflight, "HTTP/1.1 200"},  // preflights pass regardless
       }},
      // Only an empty entry: every interface, the machine's own addresses only.
      {R"([""])",
       {
           {kSecondAddress, kSecondAddress, probe, "HTTP/1.1 200"},
           {"127.0.0.7", "127.0.0.1", probe, "HTTP/1.1 403"},
       }},
      // No list: the loopback address alone.
      {"[]",
       {
           {"127.0.0.1", "127.0.0.1", probe, "HTTP/1.1 200"},
           {kSecondAddress, kSecondAddress, probe, nullptr},
       }},
  };
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting.allowed);
    testutil::IsolatedHome home;
    home.WriteConfig(setting.allowed);
    testutil::RunningService s;
    for (const auto& c : setting.cases) {
      SCOPED_TRACE(std::string(c.source) + " -> " + c.dest);
      auto reply = Exchange(c.source, c.dest, s.port(), c.request);
      if (c.reply == nullptr) {
        EXPECT_FALSE(reply.has_value()) << *reply;
        continue;
      }
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->rfind(c.reply, 0), 0u) << *reply;
      EXPECT_NE(reply->find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
      if (std::string_view(c.reply) == "HTTP/1.1 403") {
        EXPECT_EQ(reply->substr(reply->find("\r\n\r\n") + 4), "Forbidden\n");
      }
    }
  }
}

}  // namespace
}  // namespace orvane::restapi
