#include "internal/httpserver/deadlines.h"

#include <boost/asio/post.hpp>

#include "internal/base/log.h"

namespace orvane::httpserver::detail {

DeadlineTicker::DeadlineTicker(boost::asio::io_context& ctx) : ctx_(ctx), timer_(ctx) {}

void DeadlineTicker::Watch(std::weak_ptr<Timed> connection) {
  watched_.push_back(std::move(connection));
  if (armed_ == 0) Arm();
}

void DeadlineTicker::LinePending() {
  if (armed_ == 0 && !ticking_) Arm();
}

void DeadlineTicker::Arm() {
  // Ticks keep their cadence; after a pause the first comes a tick from now at the latest. A
  // tick stopped before it came (PruneSoon) is still due when it was, not a tick after that.
  const SteadyTime now = std::chrono::steady_clock::now();
  SteadyTime at = next_ > now ? next_ : next_ + kDeadlineTick;
  if (at <= now) at = now + kDeadlineTick;
  next_ = at;
  const uint64_t wait = ++waits_;
  armed_ = wait;
  timer_.expires_at(at);
  timer_.async_wait([this, wait](const boost::system::error_code&) {
    if (armed_ != wait) return;  // cancelled
    armed_ = 0;
    Tick();
  });
}

void DeadlineTicker::Tick() {
  ticking_ = true;
  const SteadyTime now = std::chrono::steady_clock::now();
  // By index: nothing a connection does when told adds to the list, but a closing may be the
  // end of its last owner, which is fine while the list stays as it is.
  for (size_t i = 0; i < watched_.size(); ++i) {
    std::shared_ptr<Timed> c = watched_[i].lock();
    if (!c || c->Ended()) continue;
    if (DeadlineHasPassed(c->Deadline(), now)) {
      c->DeadlinePassed();
    } else {
      c->Ticked();
    }
  }
  ticking_ = false;
  Forget();
  base::FlushThreadLog();
  if (!watched_.empty()) Arm();
}

void DeadlineTicker::Forget() {
  std::erase_if(watched_, [](const std::weak_ptr<Timed>& w) {
    std::shared_ptr<Timed> c = w.lock();
    return !c || c->Ended();
  });
}

void DeadlineTicker::PruneSoon() {
  if (pruneQueued_) return;
  pruneQueued_ = true;
  boost::asio::post(ctx_, [this] {
    pruneQueued_ = false;
    Forget();
    if (!watched_.empty()) return;
    base::FlushThreadLog();
    if (armed_ != 0) {
      armed_ = 0;
      timer_.cancel();
    }
  });
}

}  // namespace orvane::httpserver::detail
