/*
 * Walks this process's open descriptors to find the listening TCP socket bound to a given port and
 * shuts it down, so pending and later accepts on it fail.
 */
#include "testing/listener_fault.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace orvane::testing {

bool FailListener(uint16_t port) {
  std::error_code ec;
  // With the error_code form a failure to list /proc/self/fd throws nothing: the loop runs zero
  // times and false comes back.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0) {
      continue;
    }
    sockaddr_storage addr{};
    socklen_t addrLen = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addrLen) != 0) continue;
    uint16_t bound = 0;
    if (addr.ss_family == AF_INET) {
      bound = ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
    } else if (addr.ss_family == AF_INET6) {
      bound = ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
    }
    // Only the first listening socket found on the port is shut down.
    if (bound == port) return ::shutdown(fd, SHUT_RDWR) == 0;
  }
  return false;
}

}  // namespace orvane::testing
