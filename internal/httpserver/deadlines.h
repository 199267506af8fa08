#pragma once
// Private to the httpserver package (Asio inside): the deadlines of one I/O thread's
// connections.
//
// A timer armed for every read and every write costs a system call each time (the reactor
// re-arms its timerfd whenever the earliest timer changes), so connections keep no timer of
// their own: each holds its deadline as a plain time point, and one coarse timer per I/O thread
// ticks every kDeadlineTick while the thread carries connections. At each tick the connections
// whose deadline has passed are told so (the others are asked to look at their sockets, Ticked);
// a deadline is thus met at most one tick late, never early. The tick also writes out the thread's
// batched log lines (base::LogBatch), so that none waits longer than a tick, and ticks on while
// lines wait even when no connection is left.
//
// When nothing is watched and no line waits, the timer is not armed: an idle I/O thread wakes
// for nothing, and one winding down (no work left but the timer) returns from run().
//
// Thread-safety: a DeadlineTicker and the Timed it watches are used on its I/O thread only.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/httpserver/admission.h"

namespace orvane::httpserver::detail {

inline constexpr std::chrono::milliseconds kDeadlineTick{100};

// What the ticker asks of a watched connection.
class Timed {
 public:
  // When its deadline passes; SteadyTime::max() while it has none.
  virtual SteadyTime Deadline() const = 0;
  // Closed: it needs no deadline any more and is forgotten.
  virtual bool Ended() const = 0;
  // Its deadline has passed (it closes itself).
  virtual void DeadlinePassed() = 0;
  // At every tick while it is watched, has not ended and its deadline has not passed: a
  // connection whose handler runs looks here for the end of its client.
  virtual void Ticked() {}

 protected:
  ~Timed() = default;
};

// Whether a deadline has passed at now (none, SteadyTime::max(), never does).
inline bool DeadlineHasPassed(SteadyTime deadline, SteadyTime now) {
  return deadline != SteadyTime::max() && deadline <= now;
}

class DeadlineTicker {
 public:
  explicit DeadlineTicker(boost::asio::io_context& ctx);
  DeadlineTicker(const DeadlineTicker&) = delete;
  DeadlineTicker& operator=(const DeadlineTicker&) = delete;

  // Watches a connection until it has ended (or is gone); ticking starts if it had stopped.
  void Watch(std::weak_ptr<Timed> connection);
  // A log line waits in this thread's batch: ticking starts if it had stopped.
  void LinePending();
  // Soon (from the thread's queue, never inside a tick): forgets the connections that have
  // ended, and when none is left writes out the waiting lines and stops ticking. For a thread
  // winding down, so that it need not wait for the next tick to return from run().
  void PruneSoon();

  size_t Watched() const { return watched_.size(); }
  // When the next tick is due (meaningful while one is armed).
  SteadyTime NextTick() const { return next_; }

 private:
  void Arm();
  void Tick();
  // Forgets the ended connections.
  void Forget();

  boost::asio::io_context& ctx_;
  boost::asio::steady_timer timer_;
  std::vector<std::weak_ptr<Timed>> watched_;
  SteadyTime next_{};
  uint64_t armed_ = 0;  // the wait that counts (0: none); a cancelled one is ignored
  uint64_t waits_ = 0;
  bool ticking_ = false;      // inside Tick
  bool pruneQueued_ = false;  // PruneSoon has posted its pass
};

}  // namespace orvane::httpserver::detail
