#pragma once
// The local service's Start calls in the desktop program, each on a thread the runner owns:
// the first one and the window's restarts. At Quit the runner closes the service and waits,
// within a limit, for every call to return, so that the requests under way are answered and
// the threads joined; a call still under way past the limit is the process end's to cut.
//
// Each call tells the runner its own bind outcome, and the runner counts the binds: a Start
// waits for its own call, and the close at Quit follows every bind, so no waiter can take an
// outcome that another one waits for.
//
// Thread-safety: every member may be called from any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
  // A call's bind outcome: success (it serves), or the bind's error.
  using BindReport = std::function<void(const Result<void>&)>;

  // The service as the runner uses it.
  struct Calls {
    // Binds and serves on the calling thread until serving ends, telling the given report its
    // bind outcome as soon as it is known; at once (success, nothing told) while another call
    // is starting or serving.
    std::function<Result<void>(const BindReport&)> start;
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
  // runner's closes the service (again after every bind that a call reports from the moment
  // a close began): a close may itself wait for requests under way past any limit. The calls
  // that returned are joined; true when none is left.
  bool Stop(std::chrono::milliseconds limit);

 private:
  struct Call {
    std::jthread thread;
    bool serving = false;  // the call reported a bind
    bool done = false;     // the call returned; result set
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
  std::condition_variable_any cv_;  // a call bound or returned, or Stop began
  std::list<std::shared_ptr<Call>> underWay_;
  uint64_t binds_ = 0;  // the binds that calls reported
  bool stopping_ = false;
  std::jthread closer_;  // from the first Stop; last, so that it ends first
};

}  // namespace orvane::gui
