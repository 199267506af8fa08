#pragma once
// Makes a listening socket of this process fail for good, as a listener whose socket breaks
// under a server would: shutdown(2) on a listening TCP socket wakes its pending accept, and
// every later one, with EINVAL.
#include <cstdint>

namespace orvane::testing {

// The listening socket of this process on TCP port `port` (any address) shut down; false when
// there is none.
bool FailListener(uint16_t port);

}  // namespace orvane::testing
