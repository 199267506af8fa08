#include "internal/httpserver/handler_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "internal/httpserver/test_sync.h"
#include "testing/gate.h"
#include "testing/log_capture.h"

namespace orvane::httpserver {
namespace {

using namespace std::chrono_literals;
using orvane::testing::Gate;
constexpr auto kTaken = HandlerPool::Submitted::kTaken;

// Polls cond until it holds, within a generous limit (for states with nothing to wait on).
template <class F>
bool Eventually(F cond) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

TEST(HandlerPool, TasksInTurnReuseOneThread) {
  HandlerPool pool({});
  std::set<std::thread::id> ids;
  for (int i = 0; i < 20; ++i) {
    Counter done;
    std::thread::id id;
    ASSERT_EQ(kTaken, pool.Submit([&] {
      id = std::this_thread::get_id();
      done.Add();
    }));
    ASSERT_TRUE(done.WaitFor(1));
    ASSERT_TRUE(Eventually([&] { return pool.Idle() == 1; }));  // back waiting
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(pool.Threads(), 1u);
}

TEST(HandlerPool, ATaskNeverWaitsBehindBlockedOnes) {
  // The pool is declared last: its destructor waits for the tasks, which use what comes
  // before it.
  Gate gate;
  Counter started, quick;
  HandlerPool pool({});
  constexpr int kBlocked = 100;
  for (int i = 0; i < kBlocked; ++i) {
    ASSERT_EQ(kTaken, pool.Submit([&] {
      started.Add();
      gate.Wait();
    }));
  }
  // Every one runs at once: none is queued behind another.
  ASSERT_TRUE(started.WaitFor(kBlocked));
  ASSERT_EQ(kTaken, pool.Submit([&] { quick.Add(); }));
  EXPECT_TRUE(quick.WaitFor(1));
  EXPECT_EQ(pool.Threads(), static_cast<size_t>(kBlocked + 1));
  gate.Open();
}

TEST(HandlerPool, RefusesPastItsMaximumAndRecovers) {
  Gate gate;
  Counter started, ended, later;
  bool ran = false;
  HandlerPool pool({.maxThreads = 3});
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(kTaken, pool.Submit(
                          [&] {
                            started.Add();
                            gate.Wait();
                          },
                          [&] { ended.Add(); }));
  }
  ASSERT_TRUE(started.WaitFor(3));
  EXPECT_EQ(pool.Running(), 3u);
  // A refused task is destroyed unrun, with what it owns.
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owned;
  EXPECT_EQ(HandlerPool::Submitted::kAtLimit,
            pool.Submit([&ran, owned = std::move(owned)] { ran = true; }));
  EXPECT_TRUE(watch.expired());
  gate.Open();
  // Once the tasks have handed their results on (`then`), they no longer count.
  ASSERT_TRUE(ended.WaitFor(3));
  EXPECT_EQ(kTaken, pool.Submit([&] { later.Add(); }));
  EXPECT_TRUE(later.WaitFor(1));
  EXPECT_FALSE(ran);
}

// A thread busy after its task (handing the result on, destroying what the task owned) is
// neither idle nor running a task: the limit does not count it.
TEST(HandlerPool, TheLimitCountsRunningTasksNotBusyThreads) {
  struct Case {
    const char* name;
    bool inThen;  // the thread is held in `then`, else in destroying the task's captures
  } cases[] = {{"handing the result on", true}, {"destroying the task", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate hold;
    Counter holding;
    struct Held {  // blocks in its destructor until the gate opens
      Gate* gate;
      Counter* holding;
      Held(Gate* g, Counter* h) : gate(g), holding(h) {}
      Held(Held&& o) noexcept : gate(std::exchange(o.gate, nullptr)), holding(o.holding) {}
      ~Held() {
        if (!gate) return;
        holding->Add();
        gate->Wait();
      }
    };
    {
      HandlerPool pool({.maxThreads = 1});
      if (c.inThen) {
        ASSERT_EQ(kTaken, pool.Submit([] {},
                                      [&] {
                                        holding.Add();
                                        hold.Wait();
                                      }));
      } else {
        ASSERT_EQ(kTaken, pool.Submit([held = Held(&hold, &holding)] {}));
      }
      ASSERT_TRUE(holding.WaitFor(1));
      EXPECT_EQ(pool.Running(), 0u);
      Counter second;
      EXPECT_EQ(kTaken, pool.Submit([&] { second.Add(); }));
      EXPECT_TRUE(second.WaitFor(1));
      EXPECT_EQ(pool.Threads(), 2u);  // the busy one and a new one
      hold.Open();
    }
  }
}

TEST(HandlerPool, ATaskThatThrowsIsLoggedAndItsThreadGoesOn) {
  orvane::testing::LogCapture logs;
  Counter thens, after;
  HandlerPool pool({});
  ASSERT_EQ(kTaken,
            pool.Submit([]() { throw std::runtime_error("task broke"); }, [&] { thens.Add(); }));
  ASSERT_TRUE(thens.WaitFor(1));  // `then` runs all the same
  ASSERT_TRUE(Eventually([&] { return pool.Idle() == 1; }));
  ASSERT_EQ(kTaken, pool.Submit([] { throw 42; }, [&] { thens.Add(); }));
  ASSERT_TRUE(thens.WaitFor(2));
  ASSERT_TRUE(Eventually([&] { return pool.Idle() == 1; }));
  ASSERT_EQ(kTaken, pool.Submit([] {},
                                [&] {
                                  thens.Add();
                                  throw std::runtime_error("then broke");
                                }));
  ASSERT_TRUE(thens.WaitFor(3));
  ASSERT_TRUE(Eventually([&] { return pool.Idle() == 1; }));
  ASSERT_EQ(kTaken, pool.Submit([&] { after.Add(); }));
  EXPECT_TRUE(after.WaitFor(1));
  EXPECT_EQ(pool.Threads(), 1u);  // one thread throughout
  auto records = logs.Records("http: handler pool task threw");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_NE(records[0].find("task broke"), std::string::npos) << records[0];
  EXPECT_NE(records[2].find("then broke"), std::string::npos) << records[2];
}

TEST(HandlerPool, AZeroMaximumRefusesEveryTask) {
  HandlerPool pool({.maxThreads = 0});
  bool ran = false;
  EXPECT_EQ(HandlerPool::Submitted::kAtLimit, pool.Submit([&] { ran = true; }));
  EXPECT_EQ(pool.Threads(), 0u);
  EXPECT_FALSE(ran);
}

// Threads end after a short idle time while tasks keep arriving from several threads: a task
// handed to a thread that is about to end still runs, once.
TEST(HandlerPool, SubmitRacingIdleExit) {
  for (auto idleExit : {0ms, 1ms}) {
    SCOPED_TRACE(idleExit.count());
    HandlerPool pool({.idleExit = idleExit});
    std::atomic<int> ran{0};
    std::atomic<int> taken{0};
    {
      std::vector<std::jthread> submitters;
      for (int t = 0; t < 4; ++t) {
        submitters.emplace_back([&] {
          for (int i = 0; i < 300; ++i) {
            Counter done;
            if (pool.Submit([&] {
                  ++ran;
                  done.Add();
                }) == kTaken) {
              ++taken;
              done.WaitFor(1);
            }
          }
        });
      }
    }
    EXPECT_EQ(taken, 1200);
    EXPECT_EQ(ran, 1200);
    EXPECT_TRUE(Eventually([&] { return pool.Threads() == 0; }));
  }
}

// Join while tasks keep arriving: every task taken has run when Join returns, and every task
// after it is refused.
TEST(HandlerPool, JoinRacingSubmit) {
  HandlerPool pool({});
  std::atomic<int> ran{0};
  std::atomic<int> taken{0};
  std::atomic<bool> refused{false};
  Counter some;
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&] {
      while (true) {
        auto r = pool.Submit([&] { ++ran; });
        if (r == HandlerPool::Submitted::kJoining) break;
        if (r == kTaken) ++taken;
        some.Add();
      }
      refused = true;
    });
  }
  ASSERT_TRUE(some.WaitFor(200));
  pool.Join();
  const int ranAtJoin = ran;
  for (auto& t : submitters) t.join();
  EXPECT_TRUE(refused);
  EXPECT_EQ(ranAtJoin, taken);
  EXPECT_EQ(ran, taken);
  EXPECT_EQ(pool.Threads(), 0u);
}

TEST(HandlerPool, IdleThreadsEnd) {
  Counter done;
  HandlerPool pool({.idleExit = 10ms});
  for (int i = 0; i < 4; ++i) ASSERT_EQ(kTaken, pool.Submit([&] { done.Add(); }));
  ASSERT_TRUE(done.WaitFor(4));
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 0; }));
  // And the pool starts threads again when needed.
  ASSERT_EQ(kTaken, pool.Submit([&] { done.Add(); }));
  EXPECT_TRUE(done.WaitFor(5));
}

TEST(HandlerPool, JoinWaitsForRunningTasksThenRefuses) {
  Gate gate;
  Counter started;
  std::atomic<int> finished{0};
  HandlerPool pool({});
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(kTaken, pool.Submit([&] {
      started.Add();
      gate.Wait();
      ++finished;
    }));
  }
  ASSERT_TRUE(started.WaitFor(5));
  std::thread opener([&] { gate.Open(); });
  pool.Join();
  EXPECT_EQ(finished, 5);
  EXPECT_EQ(pool.Threads(), 0u);
  EXPECT_EQ(HandlerPool::Submitted::kJoining, pool.Submit([] {}));
  opener.join();
}

}  // namespace
}  // namespace orvane::httpserver
