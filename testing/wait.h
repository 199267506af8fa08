#pragma once
// Polling for a condition that another process or thread makes true.
#include <atomic>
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

// Runs call on a thread of its own and waits up to limit for it to return: whether it did.
// Then release runs (letting go of whatever may still hold the call) and the thread is joined,
// so a call that does not return fails the test rather than hanging it.
inline bool ReturnsWithin(const std::function<void()>& call, std::chrono::milliseconds limit,
                          const std::function<void()>& release) {
  std::atomic<bool> returned{false};
  std::jthread thread([&] {
    call();
    returned = true;
  });
  const bool ended = WaitFor([&] { return returned.load(); }, limit, std::chrono::milliseconds(5));
  release();
  return ended;
}

}  // namespace orvane::testing
