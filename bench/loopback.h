#pragma once
// Small pieces of the loopback load programs (httpserver_load, restapi_load).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string_view>

#include "internal/base/files.h"

namespace orvane::bench {

// A connection to 127.0.0.1:port that has sent bytes; invalid when either step failed.
inline base::UniqueFd SendOnLoopback(uint16_t port, std::string_view bytes) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  if (::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(bytes.size())) {
    return {};
  }
  return fd;
}

// SIGTERM and SIGINT blocked in every thread (to be taken by sigwait), SIGPIPE ignored; the
// set to wait for.
inline sigset_t BlockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return stop;
}

// Requests held in a handler until the program ends: handlers call Hold, main waits until
// enough of them are held, then Release lets them all go.
class HeldRequests {
 public:
  // Counts the caller as held and waits until Release (or stop).
  void Hold(std::stop_token stop) {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return released_; });
  }
  // Whether n requests are held within limit; the number held.
  int WaitFor(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return waiting_ >= n; });
    return waiting_;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int waiting_ = 0;
  bool released_ = false;
};

}  // namespace orvane::bench
