// The HTTP server with a quick route beside a blocking one, for bench/pelorus_load.sh: /quick
// answers a short text on the I/O threads; /block is a blocking route whose handlers wait
// until the program ends. With --blocked N the program first opens N connections and sends
// each a /block request, waits until all N handlers are waiting, and only then prints
// "ready <port>"; it serves on 127.0.0.1 until SIGTERM or SIGINT, then releases the blocked
// handlers and stops. wrk measures /quick meanwhile.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bench/loopback.h"
#include "internal/base/files.h"
#include "internal/httpserver/http.h"
#include "internal/httpserver/server.h"

namespace {

using namespace orvane;
using namespace std::chrono_literals;

}  // namespace

int main(int argc, char** argv) {
  int blocked = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--blocked" && i + 1 < argc) {
      blocked = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: httpserver_load [--blocked N]\n");
      return 2;
    }
  }
  // Signals are taken by sigwait below, not by whichever thread they happen to hit.
  sigset_t stopSignals = bench::BlockStopSignals();

  bench::HeldRequests held;
  httpserver::Router router;
  router.Handle(
      "/quick", [](const httpserver::Request&) { return httpserver::Response::Text(200, "ok\n"); },
      httpserver::Work::kQuick);
  router.Handle("/block", [&held](const httpserver::Request& r) {
    held.Hold(r.stop);
    return httpserver::Response::Text(200, "released\n");
  });
  httpserver::Server server(router.AsHandler());
  if (auto r = server.Bind("127.0.0.1", 0); !r) {
    std::fprintf(stderr, "httpserver_load: %s\n", r.error().Message().c_str());
    return 1;
  }
  if (auto r = server.Start(); !r) {
    std::fprintf(stderr, "httpserver_load: %s\n", r.error().Message().c_str());
    return 1;
  }

  std::vector<base::UniqueFd> clients;
  for (int i = 0; i < blocked; ++i) {
    base::UniqueFd fd =
        bench::SendOnLoopback(server.Port(), "GET /block HTTP/1.1\r\nHost: bench\r\n\r\n");
    if (!fd.valid()) {
      std::fprintf(stderr, "httpserver_load: cannot send blocked request %d\n", i + 1);
      return 1;
    }
    clients.push_back(std::move(fd));
  }
  if (int got = held.WaitFor(blocked, 60s); got < blocked) {
    std::fprintf(stderr, "httpserver_load: only %d of %d requests reached /block\n", got, blocked);
    return 1;
  }
  std::printf("ready %u\n", static_cast<unsigned>(server.Port()));
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  held.Release();
  if (auto r = server.Shutdown(5s); !r) {
    std::fprintf(stderr, "httpserver_load: %s\n", r.error().Message().c_str());
    return 1;
  }
  return 0;
}
