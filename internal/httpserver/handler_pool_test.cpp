#include "internal/httpserver/handler_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "internal/httpserver/test_sync.h"
#include "testing/gate.h"

namespace orvane::httpserver {
namespace {

using namespace std::chrono_literals;
using orvane::testing::Gate;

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
    ASSERT_TRUE(pool.Submit([&] {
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
  HandlerPool pool({});
  Gate gate;
  Counter started;
  constexpr int kBlocked = 100;
  for (int i = 0; i < kBlocked; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      started.Add();
      gate.Wait();
    }));
  }
  // Every one runs at once: none is queued behind another.
  ASSERT_TRUE(started.WaitFor(kBlocked));
  Counter quick;
  ASSERT_TRUE(pool.Submit([&] { quick.Add(); }));
  EXPECT_TRUE(quick.WaitFor(1));
  EXPECT_EQ(pool.Threads(), static_cast<size_t>(kBlocked + 1));
  gate.Open();
}

TEST(HandlerPool, RefusesPastItsMaximumAndRecovers) {
  HandlerPool pool({.maxThreads = 3});
  Gate gate;
  Counter started;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      started.Add();
      gate.Wait();
    }));
  }
  ASSERT_TRUE(started.WaitFor(3));
  // A refused task is destroyed unrun, with what it owns.
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owned;
  bool ran = false;
  EXPECT_FALSE(pool.Submit([&ran, owned = std::move(owned)] { ran = true; }));
  EXPECT_TRUE(watch.expired());
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return pool.Idle() == 3; }));
  Counter later;
  EXPECT_TRUE(pool.Submit([&] { later.Add(); }));
  EXPECT_TRUE(later.WaitFor(1));
  EXPECT_FALSE(ran);
}

TEST(HandlerPool, IdleThreadsEnd) {
  HandlerPool pool({.idleExit = 10ms});
  Counter done;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Submit([&] { done.Add(); }));
  ASSERT_TRUE(done.WaitFor(4));
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 0; }));
  // And the pool starts threads again when needed.
  ASSERT_TRUE(pool.Submit([&] { done.Add(); }));
  EXPECT_TRUE(done.WaitFor(5));
}

TEST(HandlerPool, JoinWaitsForRunningTasksThenRefuses) {
  HandlerPool pool({});
  Gate gate;
  Counter started;
  std::atomic<int> finished{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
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
  EXPECT_FALSE(pool.Submit([] {}));
  opener.join();
}

}  // namespace
}  // namespace orvane::httpserver
