#pragma once
// What the kernel holds for a loopback TCP connection of this machine, from /proc/net/tcp: so
// that tests of a server wait for the fact that it has read a client's bytes rather than for a
// while.
#include <cstdint>

namespace orvane::testing {

// Whether the server has taken every byte the client on clientPort sent to serverPort off its
// socket (the receive queue of the server's end, IPv4, is empty), waiting up to ten seconds for
// it: the server's I/O thread has then looked for that connection's request.
bool ServerHasRead(uint16_t serverPort, uint16_t clientPort);

}  // namespace orvane::testing
