#pragma once
// Polling for a condition that another process or thread makes true.
#include <chrono>
#include <functional>
#include <thread>

namespace orvane::testing {

// Asks done() every interval until it holds (true) or limit has passed; done() is asked once
// more at the end, so a condition that came true during the last pause still counts.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit,
                    std::chrono::milliseconds interval = std::chrono::milliseconds(50)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(interval);
  }
  return done();
}

}  // namespace orvane::testing
