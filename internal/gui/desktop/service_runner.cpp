/*
 * Runs each Start of the service on a thread owned by a shared Call record, with mu_ guarding
 * every record, the bind count and the stopping flag. A call's thread marks serving on a
 * successful bind and done with its result when start returns, notifying cv_ each time; Start
 * waits for either of these, or for Stop. Stop refuses new calls, starts the closer once, waits
 * for every call, then joins the finished threads with mu_ released.
 */
#include "internal/gui/desktop/service_runner.h"

#include <algorithm>

namespace orvane::gui {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Clamps to time_point::max when now + limit would overflow, as with milliseconds::max from the
// destructor, so that max means no deadline.
Clock::time_point DeadlineAfter(milliseconds limit) {
  const Clock::time_point now = Clock::now();
  if (limit >= std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - now)) {
    return Clock::time_point::max();
  }
  return now + limit;
}

// Waits on cv until done holds or the deadline passes (none at time_point::max).
template <class Pred>
void WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
               Clock::time_point deadline, Pred done) {
  if (deadline == Clock::time_point::max()) {
    cv.wait(lock, done);
  } else {
    cv.wait_until(lock, deadline, done);
  }
}

}  // namespace

ServiceRunner::~ServiceRunner() { (void)Stop(milliseconds::max()); }

std::list<std::shared_ptr<ServiceRunner::Call>> ServiceRunner::TakeDone() {
  std::list<std::shared_ptr<Call>> done;
  for (auto it = underWay_.begin(); it != underWay_.end();) {
    auto next = std::next(it);
    // The next node is read before the splice, because afterwards it points into done and would
    // walk that list.
    if ((*it)->done) done.splice(done.end(), underWay_, it);
    it = next;
  }
  return done;
}

Result<void> ServiceRunner::Start(milliseconds wait) {
  const Clock::time_point deadline = DeadlineAfter(wait);
  auto call = std::make_shared<Call>();
  std::list<std::shared_ptr<Call>> finished;  // joined on the way out, without mu_
  std::unique_lock lock(mu_);
  if (stopping_) return Fail("the service is stopping");
  finished = TakeDone();
  // The thread holds a raw pointer: its Call stays in underWay_ or a finished list until the
  // thread is joined.
  call->thread = std::jthread([this, c = call.get()] {
    Result<void> r = calls_.start([this, c](const Result<void>& outcome) {
      if (!outcome) return;  // the call returns with it
      {
        std::lock_guard bound(mu_);
        c->serving = true;
        ++binds_;
      }
      cv_.notify_all();
    });
    bool report = false;
    {
      std::lock_guard done(mu_);
      c->result = r;
      c->done = true;
      // A failure goes to failed only when Start already returned without this result.
      report = c->abandoned && !r;
    }
    cv_.notify_all();
    if (report && calls_.failed) calls_.failed(r.error());
  });
  underWay_.push_back(call);
  WaitUntil(cv_, lock, deadline, [&] { return call->done || call->serving || stopping_; });
  if (call->done) return *call->result;
  call->abandoned = true;
  return {};
}

bool ServiceRunner::AllDone() {
  return std::all_of(underWay_.begin(), underWay_.end(), [](const auto& c) { return c->done; });
}

void ServiceRunner::Close(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    const uint64_t closed = binds_;
    lock.unlock();
    calls_.close();
    lock.lock();
    // A call that bound after this close began serves: closed as well.
    if (!cv_.wait(lock, stop, [&] { return AllDone() || binds_ != closed; })) return;
    if (AllDone()) return;
  }
}

bool ServiceRunner::Stop(milliseconds limit) {
  const Clock::time_point deadline = DeadlineAfter(limit);
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  if (!closer_.joinable()) {
    closer_ = std::jthread([this](std::stop_token stop) { Close(stop); });
  }
  WaitUntil(cv_, lock, deadline, [this] { return AllDone(); });
  std::list<std::shared_ptr<Call>> finished = TakeDone();
  const bool left = !underWay_.empty();
  lock.unlock();
  finished.clear();  // joins
  return !left;
}

}  // namespace orvane::gui
