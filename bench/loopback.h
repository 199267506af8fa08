#pragma once
// Small pieces of the loopback load programs (httpserver_load, restapi_load).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdint>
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

}  // namespace orvane::bench
