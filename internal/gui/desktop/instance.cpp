#include "internal/gui/desktop/instance.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "internal/base/files.h"
#include "internal/httpclient/client.h"

namespace orvane::gui {
namespace {

// The lock, held until the process ends.
base::UniqueFd gLock;

bool ListenAbstract(const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The abstract namespace: a leading zero byte, then the name; the address length counts
  // exactly the bytes used (no terminating zero).
  if (name.empty() || name.size() + 1 > sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  // Close-on-exec: a program started from here must not hold the lock after this one ends.
  base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0) return false;
  if (listen(fd.get(), 1) != 0) return false;
  gLock = std::move(fd);
  return true;
}

}  // namespace

bool checkSingleInstance(const std::string& lockName, int port,
                         std::chrono::milliseconds showWindowTimeout) {
  if (ListenAbstract(lockName)) return true;
  bringExistingWindowToFront(port, showWindowTimeout);
  return false;
}

void bringExistingWindowToFront(int port, std::chrono::milliseconds timeout) {
  httpclient::ClientOptions options;
  options.timeout = timeout;
  options.connectTimeout = timeout;
  options.maxBodyBytes = 4096;
  options.truncateLongBodies = true;
  (void)httpclient::Client(options).Get("http://localhost:" + std::to_string(port) +
                                        "/show-window");
}

}  // namespace orvane::gui
