#include "internal/gui/desktop/service_runner.h"

#include <algorithm>

namespace orvane::gui {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a wait for a bind outcome lasts before the calls' ends are looked at again.
constexpr milliseconds kLook{10};

Clock::time_point DeadlineAfter(milliseconds limit) {
  const Clock::time_point now = Clock::now();
  if (limit >= std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - now)) {
    return Clock::time_point::max();
  }
  return now + limit;
}

}  // namespace

ServiceRunner::~ServiceRunner() { (void)Stop(milliseconds::max()); }

std::list<std::shared_ptr<ServiceRunner::Call>> ServiceRunner::TakeDone() {
  std::list<std::shared_ptr<Call>> done;
  for (auto it = underWay_.begin(); it != underWay_.end();) {
    auto next = std::next(it);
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
  call->thread = std::jthread([this, c = call.get()] {
    Result<void> r = calls_.start();
    bool report = false;
    {
      std::lock_guard done(mu_);
      c->result = r;
      c->done = true;
      report = c->abandoned && !r;
    }
    cv_.notify_all();
    if (report && calls_.failed) calls_.failed(r.error());
  });
  underWay_.push_back(call);
  for (;;) {
    if (call->done) return *call->result;
    const Clock::time_point now = Clock::now();
    if (stopping_ || now >= deadline) break;
    lock.unlock();
    const auto step =
        std::chrono::ceil<milliseconds>(std::min<Clock::duration>(kLook, deadline - now));
    const std::optional<Result<void>> outcome = calls_.bound(step);
    lock.lock();
    if (call->done) return *call->result;
    if (outcome && outcome->has_value()) break;  // serving
  }
  call->abandoned = true;
  return {};
}

bool ServiceRunner::AllDone() {
  return std::all_of(underWay_.begin(), underWay_.end(), [](const auto& c) { return c->done; });
}

void ServiceRunner::Close(std::stop_token stop) {
  calls_.close();
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (AllDone()) return;
    }
    if (stop.stop_requested()) return;
    // A call that bound after the close serves: closed as well.
    if (auto outcome = calls_.bound(kLook); outcome && outcome->has_value()) calls_.close();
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
  auto done = [this] { return AllDone(); };
  if (deadline == Clock::time_point::max()) {
    cv_.wait(lock, done);
  } else {
    cv_.wait_until(lock, deadline, done);
  }
  std::list<std::shared_ptr<Call>> finished = TakeDone();
  const bool left = !underWay_.empty();
  lock.unlock();
  finished.clear();  // joins
  return !left;
}

}  // namespace orvane::gui
