#pragma once
// A gate that handlers of test servers wait on, so tests decide when a "slow" request ends
// without relying on timing.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orvane::testing {

class Gate {
 public:
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until opened, or until a generous limit passes so that a failing test cannot hang.
  void Wait() {
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(30), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace orvane::testing
