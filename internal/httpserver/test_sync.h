#pragma once
// Synchronisation for the tests of this package: counted events and a gate that listens to
// Request::stop, both bounded by a generous limit so that a failing test cannot hang.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace orvane::httpserver {

// Counts events and lets a test wait for a number of them.
class Counter {
 public:
  void Add() {
    std::lock_guard l(mu_);
    ++n_;
    cv_.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return n_ >= n; });
  }
  int Count() {
    std::lock_guard l(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// A gate that a blocking handler waits on until a test opens it or the server requests
// Request::stop; bounded by a generous limit so that a failing test cannot hang.
class StopGate {
 public:
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True when opened, false when stopped (or at the limit).
  bool Wait(std::stop_token stop) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, stop, std::chrono::seconds(30), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
};

}  // namespace orvane::httpserver
