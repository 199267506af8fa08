// The local signing service under load, for bench/restapi_load.sh: the real restapi::Server on
// 127.0.0.1 and a free port, its signing route SignDocument given a stand-in flow that waits
// until the program ends (a request waiting on a token or a network). With --half-sent N it
// first opens N connections that send half a request head and then nothing, and opens each
// one again as soon as the server closes it at its head limit (30 s), so that N are held for
// the whole run however long it measures; with --slow N it sends N complete SignDocument
// requests and waits until all N wait in the flow. Then it prints "ready <port>" and serves
// until SIGTERM or SIGINT; wrk measures IAmAlive meanwhile. At the end it tells on standard
// error how often a half-sent connection was opened again. With --signing PIN the signing
// routes are the real ones instead, over a SoftHSM2 token whose PIN that is (an RSA-2048 signer
// of a test CA) and timestamp settings pushed without a server, so that SignDocument signs at
// bes-detached what a page names.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/loopback.h"
#include "bench/service_bench_env.h"
#include "internal/base/files.h"
#include "internal/debug/debug.h"
#include "internal/restapi/reply.h"
#include "internal/restapi/server.h"
#include "internal/restapi/signing.h"
#include "internal/restapi/timestamp_settings.h"

namespace {

using namespace orvane;
using namespace std::chrono_literals;

// Connections that each hold half a request head. The server closes one once its head limit
// has passed; a keeper thread then opens it again at once (a connection that cannot be opened
// is tried again every 100 ms), so that the number held stays n.
class HalfSentConnections {
 public:
  HalfSentConnections(uint16_t port, int n) : port_(port) {
    for (int i = 0; i < n; ++i) fds_.push_back(Open());
    for (const auto& fd : fds_) opened_ += fd.valid() ? 1 : 0;
    keeper_ = std::jthread([this](std::stop_token stop) { Keep(stop); });
  }
  // How many of the first n were opened (the keeper has not touched them yet).
  int Opened() const { return opened_; }
  // How many were opened again after the server closed them.
  int Reopened() const { return reopened_; }

 private:
  base::UniqueFd Open() const {
    return bench::SendOnLoopback(port_, "GET /ravix/signer/IAmAlive HTTP/1.1\r\nHost: ben");
  }

  void Keep(std::stop_token stop) {
    std::vector<pollfd> polled(fds_.size());
    while (!stop.stop_requested()) {
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (!fds_[i].valid()) fds_[i] = Open();
        polled[i] = {fds_[i].get(), POLLIN | POLLRDHUP, 0};  // a negative fd is skipped
      }
      if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (polled[i].fd < 0 || polled[i].revents == 0) continue;
        fds_[i] = Open();  // the server ended it: nothing was answered, nothing to read
        ++reopened_;
      }
    }
  }

  const uint16_t port_;
  std::vector<base::UniqueFd> fds_;  // the keeper's once it runs
  int opened_ = 0;
  std::atomic<int> reopened_{0};
  std::jthread keeper_;  // last: stopped and joined first
};

}  // namespace

int main(int argc, char** argv) {
  int halfSent = 0, slow = 0;
  const char* signingPin = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--half-sent" && i + 1 < argc) {
      halfSent = std::atoi(argv[++i]);
    } else if (a == "--slow" && i + 1 < argc) {
      slow = std::atoi(argv[++i]);
    } else if (a == "--signing" && i + 1 < argc) {
      signingPin = argv[++i];
    } else {
      std::fprintf(stderr, "usage: restapi_load [--half-sent N] [--slow N] [--signing PIN]\n");
      return 2;
    }
  }
  // Signals are taken by sigwait below, not by whichever thread they happen to hit.
  sigset_t stopSignals = bench::BlockStopSignals();

  // The process log as the program has it outside a debug session: installed, discarding.
  debug::Init();
  bench::HeldRequests held;
  restapi::ServiceEnv env;
  std::optional<bench::ServiceBenchEnv> tokens;
  if (signingPin != nullptr) {
    if (!tokens.emplace().SetUp("restapi_load", signingPin)) return 1;
    env.tokens.driversDir = tokens->work / "drivers";
    restapi::SetTimestampConfig({"", "", ""});
  } else {
    env.signingFlows = [&held](const restapi::ServiceEnv& e) {
      restapi::SigningFlows flows = restapi::MakeSigningFlows(e);
      flows.SignDocument = [&held](const httpserver::Request& r, const base::QueryValues&) {
        held.Hold(r.stop);
        return restapi::Text(200, "true");
      };
      return flows;
    };
  }
  auto ready = std::make_shared<restapi::ReadyChannel>(1);
  restapi::Server server(0, ready, std::move(env));
  Result<void> served;
  std::thread serving([&] { served = server.Start(); });
  auto bound = ready->Receive(30s);
  if (!bound || !*bound) {
    std::fprintf(stderr, "restapi_load: %s\n",
                 bound ? bound->error().Message().c_str() : "no bind report");
    server.Close();
    serving.join();
    return 1;
  }
  while (server.BoundPort() == 0) std::this_thread::sleep_for(1ms);
  const auto port = static_cast<uint16_t>(server.BoundPort());

  HalfSentConnections halfSentConnections(port, halfSent);
  if (halfSentConnections.Opened() < halfSent) {
    std::fprintf(stderr, "restapi_load: cannot open a half-sent connection\n");
    return 1;
  }
  std::vector<base::UniqueFd> clients;
  for (int i = 0; i < slow; ++i) {
    clients.push_back(
        bench::SendOnLoopback(port,
                              "GET /ravix/signer/SignDocument?documentPath=http://x/a.pdf&pin=1&"
                              "Posturl=http://x/p HTTP/1.1\r\nHost: bench\r\n\r\n"));
  }
  for (const auto& c : clients) {
    if (!c.valid()) {
      std::fprintf(stderr, "restapi_load: cannot open a held connection\n");
      return 1;
    }
  }
  if (int got = held.WaitFor(slow, 60s); got < slow) {
    std::fprintf(stderr, "restapi_load: only %d of %d requests reached the flow\n", got, slow);
    return 1;
  }
  std::printf("ready %u\n", static_cast<unsigned>(port));
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  if (halfSent > 0) {
    std::fprintf(stderr,
                 "restapi_load: %d half-sent connections opened again after the server "
                 "closed them\n",
                 halfSentConnections.Reopened());
  }
  held.Release();
  server.Close();
  serving.join();
  return served ? 0 : 1;
}
