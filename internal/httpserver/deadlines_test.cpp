#include "internal/httpserver/deadlines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/log.h"
#include "testing/wait.h"

namespace orvane::httpserver::detail {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// A connection as the ticker sees it, with the moments its deadline was said to have passed.
class FakeConnection final : public Timed {
 public:
  explicit FakeConnection(SteadyTime deadline = SteadyTime::max()) : deadline_(deadline) {}
  SteadyTime Deadline() const override { return deadline_; }
  bool Ended() const override { return ended_; }
  void DeadlinePassed() override {
    told_.push_back(steady_clock::now());
    ended_ = true;
    if (onTold_) onTold_();
  }
  void End() { ended_ = true; }
  void OnTold(std::function<void()> f) { onTold_ = std::move(f); }
  const std::vector<SteadyTime>& Told() const { return told_; }

 private:
  SteadyTime deadline_;
  bool ended_ = false;
  std::vector<SteadyTime> told_;
  std::function<void()> onTold_;
};

// Runs the context until it has no work left; false when that takes unreasonably long (a
// ticker that never stops).
bool RunsOut(boost::asio::io_context& ctx) {
  return orvane::testing::ReturnsWithin([&] { ctx.run(); }, 30s, [&] { ctx.stop(); });
}

TEST(Deadlines, WhenADeadlineHasPassed) {
  const SteadyTime now = steady_clock::now();
  const struct {
    SteadyTime deadline;
    bool passed;
  } cases[] = {
      {SteadyTime::max(), false},
      {now + 1ms, false},
      {now, true},
      {now - 1ns, true},
  };
  for (const auto& c : cases) EXPECT_EQ(DeadlineHasPassed(c.deadline, now), c.passed);
}

// Each passed deadline is told once, never before it has passed; a connection without one is
// never told. Once nothing is watched the ticker stops, and the thread runs out of work.
TEST(Deadlines, PassedDeadlinesAreToldOnceAndNeverEarly) {
  boost::asio::io_context ctx{1};
  DeadlineTicker ticker(ctx);
  const SteadyTime now = steady_clock::now();
  auto soon = std::make_shared<FakeConnection>(now + 150ms);
  auto later = std::make_shared<FakeConnection>(now + 2 * kDeadlineTick + 150ms);
  auto none = std::make_shared<FakeConnection>();
  later->OnTold([&] { none->End(); });
  boost::asio::post(ctx, [&] {
    for (const auto& c : {soon, later, none}) ticker.Watch(c);
  });
  ASSERT_TRUE(RunsOut(ctx));
  for (const auto& c : {soon, later}) {
    ASSERT_EQ(c->Told().size(), 1u);
    EXPECT_GE(c->Told()[0], c->Deadline());
  }
  EXPECT_TRUE(none->Told().empty());
  EXPECT_EQ(ticker.Watched(), 0u);
}

// A connection that ends (or goes) is forgotten; PruneSoon forgets it without waiting for the
// next tick, and with nothing left the ticker stops.
TEST(Deadlines, EndedAndGoneConnectionsAreForgotten) {
  for (const bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "gone" : "ended");
    boost::asio::io_context ctx{1};
    DeadlineTicker ticker(ctx);
    auto c = std::make_shared<FakeConnection>(steady_clock::now() + 1h);
    boost::asio::post(ctx, [&] {
      ticker.Watch(c);
      if (gone) {
        c.reset();
      } else {
        c->End();
      }
      ticker.PruneSoon();
    });
    ASSERT_TRUE(RunsOut(ctx));
    EXPECT_EQ(ticker.Watched(), 0u);
  }
}

// A tick stopped early (its connections ended) and started again keeps the bound: the next tick
// comes at most a tick after the line or connection that starts it, not a tick after the
// stopped one was due.
TEST(Deadlines, ATickStartedAgainComesWithinATick) {
  for (const bool line : {false, true}) {
    SCOPED_TRACE(line ? "a line" : "a connection");
    boost::asio::io_context ctx{1};
    DeadlineTicker ticker(ctx);
    auto ended = std::make_shared<FakeConnection>(steady_clock::now() + 1h);
    auto next = std::make_shared<FakeConnection>(steady_clock::now() + 1h);
    SteadyTime after{}, due{};
    boost::asio::post(ctx, [&] {
      ticker.Watch(ended);  // a tick is due a tick from now
      ended->End();
      ticker.PruneSoon();  // runs next: nothing is left, the tick is stopped
      boost::asio::post(ctx, [&] {
        if (line) {
          ticker.LinePending();
        } else {
          ticker.Watch(next);
        }
        after = steady_clock::now();
        due = ticker.NextTick();
        next->End();
        ticker.PruneSoon();
      });
    });
    ASSERT_TRUE(RunsOut(ctx));
    EXPECT_LE(due, after + kDeadlineTick)
        << std::chrono::duration_cast<std::chrono::milliseconds>(due - after).count()
        << " ms after it was started";
  }
}

// Lines logged on the ticker's thread are written out by its tick, which runs for them although
// no connection is watched, and then stops.
TEST(Deadlines, TheTickWritesOutTheThreadsBatchedLines) {
  std::mutex mu;
  std::string text;
  base::SetPlainLogSink([&](std::string_view s) {
    std::lock_guard lock(mu);
    text += s;
  });
  boost::asio::io_context ctx{1};
  DeadlineTicker ticker(ctx);
  std::atomic<bool> ran{false};
  bool written = false;
  std::thread io([&] {
    base::LogBatch batch([&] { ticker.LinePending(); });
    boost::asio::post(ctx, [] { base::Logf("a request line"); });
    ctx.run();
    ran = true;
    std::lock_guard lock(mu);  // the batch still lives: only the tick can have written it
    written = text.find(" a request line\n") != std::string::npos;
  });
  EXPECT_TRUE(orvane::testing::WaitFor([&] { return ran.load(); }, 30s, 5ms));
  ctx.stop();  // a ticker that never stopped
  io.join();
  EXPECT_TRUE(written) << text;
  base::SetPlainLogSink(nullptr);
}

}  // namespace
}  // namespace orvane::httpserver::detail
