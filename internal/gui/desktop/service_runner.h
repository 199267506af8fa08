#pragma once
// The local service's Start calls in the desktop program, each on a thread the runner owns:
// the first one and the window's restarts. At Quit the runner closes the service and waits,
// within a limit, for every call to return, so that the requests under way are answered and
// the threads joined; a call still under way past the limit is the process end's to cut.
//
// Thread-safety: every member may be called from any thread.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/error.h"

namespace orvane::gui {

class ServiceRunner {
 public:
  // The service as the runner uses it.
  struct Calls {
    // Binds and serves on the calling thread until serving ends; at once (success) while
    // another call is starting or serving.
    std::function<Result<void>()> start;
    // Waits up to the given time for the next bind outcome that a call reports (success: it
    // serves; or its bind error); nullopt when none came.
    std::function<std::optional<Result<void>>(std::chrono::milliseconds)> bound;
    // Ends serving: the serving start returns (requests under way are answered first).
    std::function<void()> close;
    // Told of a failed call whose result Start did not hand back (it returned after the
    // wait). May be empty.
    std::function<void(const Error&)> failed;
  };

  explicit ServiceRunner(Calls calls) : calls_(std::move(calls)) {}
  // Stop without a limit: closes the service and joins every call.
  ~ServiceRunner();
  ServiceRunner(const ServiceRunner&) = delete;
  ServiceRunner& operator=(const ServiceRunner&) = delete;

  // Begins a call on a thread of its own and waits up to wait: success once the service
  // serves, the call's result when it returns first, success when the wait ends (still
  // starting). After Stop has begun: "the service is stopping", with no call.
  Result<void> Start(std::chrono::milliseconds wait);
  // Refuses new calls and waits up to limit for every call to return while a thread of the
  // runner's closes the service (again whenever a call reports a bind meanwhile): a close may
  // itself wait for requests under way past any limit. The calls that returned are joined;
  // true when none is left.
  bool Stop(std::chrono::milliseconds limit);

 private:
  struct Call {
    std::jthread thread;
    bool done = false;  // the call returned; result set
    std::optional<Result<void>> result;
    bool abandoned = false;  // Start's wait ended first: a failure goes to Calls::failed
  };

  // The calls that returned, taken out of the list (to be joined without mu_).
  std::list<std::shared_ptr<Call>> TakeDone();

  bool AllDone();  // mu_ held
  // The closer's work: close, then close again after each bind until every call returned.
  void Close(std::stop_token stop);

  const Calls calls_;
  std::mutex mu_;
  std::condition_variable cv_;  // a call returned, or Stop began
  std::list<std::shared_ptr<Call>> underWay_;
  bool stopping_ = false;
  std::jthread closer_;  // from the first Stop; last, so that it ends first
};

}  // namespace orvane::gui
