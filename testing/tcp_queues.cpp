/*
 * Polls /proc/net/tcp every 2 ms, for up to ten seconds, until the server's end of the given
 * loopback connection shows an empty receive queue.
 */
#include "testing/tcp_queues.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "testing/wait.h"

namespace orvane::testing {

bool ServerHasRead(uint16_t serverPort, uint16_t clientPort) {
  using namespace std::chrono_literals;
  return WaitFor(
      [&] {
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);  // the column names
        while (std::getline(table, line)) {
          // Fields are hexadecimal (0F4C is port 3916). The entry whose local port is serverPort
          // is the server's end, and rx is its receive queue.
          unsigned local = 0, remote = 0, tx = 0, rx = 0, state = 0;
          // "  0: 0100007F:0F4C 0100007F:C350 01 00000000:00000000 ..."
          if (std::sscanf(line.c_str(), " %*u: %*8x:%4x %*8x:%4x %2x %8x:%8x", &local, &remote,
                          &state, &tx, &rx) == 5 &&
              local == serverPort && remote == clientPort && rx == 0) {
            return true;
          }
        }
        return false;
      },
      10s, 2ms);
}

}  // namespace orvane::testing
