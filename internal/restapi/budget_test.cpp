#include "internal/restapi/budget.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace orvane::restapi {
namespace {

using namespace std::chrono_literals;
constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST(DocumentBudget, DefaultIsAGibibyteOrAQuarterOfMemoryAndNeverBelowOneDocument) {
  struct Case {
    uint64_t physical, cap, budget;
  };
  const Case cases[] = {
      {16384 * kMiB, 256 * kMiB, 1024 * kMiB},  // 1 GiB is less than a quarter
      {2048 * kMiB, 256 * kMiB, 512 * kMiB},    // a quarter is less
      {512 * kMiB, 256 * kMiB, 256 * kMiB},     // never below one document at the cap
      {0, 256 * kMiB, 1024 * kMiB},             // memory unknown
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.physical);
    EXPECT_EQ(DefaultDocumentBudget(c.physical, c.cap), c.budget);
  }
  EXPECT_GT(PhysicalMemory(), 0u);
  EXPECT_EQ(DocumentBudget(10, 256 * kMiB).Capacity(), 256 * kMiB);
  EXPECT_EQ(DocumentHoldBytes(3 * kMiB), 3 * kMiB + 4 * kMiB + kMiB);
}

// Room is given in the order of arrival; a wait ends with a refusal at its deadline or when its
// request is stopped; more than the whole budget is admitted when nothing else is held.
TEST(DocumentBudget, WaitsInTurnAndRefusesWhenTheTimePasses) {
  DocumentBudget budget(100);
  const auto later = std::chrono::steady_clock::now() + 30s;
  ASSERT_TRUE(budget.Acquire(60, later, {}));
  EXPECT_FALSE(budget.Acquire(50, std::chrono::steady_clock::now() + 50ms, {}));
  std::stop_source stop;
  auto stopped =
      std::async(std::launch::async, [&] { return budget.Acquire(50, later, stop.get_token()); });
  while (budget.Snapshot().waiting == 0) std::this_thread::yield();
  stop.request_stop();
  EXPECT_FALSE(stopped.get());

  // A large request first in line is not passed by a small one that would fit.
  auto large = std::async(std::launch::async, [&] { return budget.Acquire(90, later, {}); });
  while (budget.Snapshot().waiting == 0) std::this_thread::yield();
  auto small = std::async(std::launch::async, [&] { return budget.Acquire(10, later, {}); });
  while (budget.Snapshot().waiting < 2) std::this_thread::yield();
  EXPECT_EQ(small.wait_for(50ms), std::future_status::timeout);
  budget.Release(60);
  EXPECT_TRUE(large.get());
  EXPECT_TRUE(small.get());
  budget.Release(100);

  EXPECT_TRUE(budget.Acquire(250, later, {}));  // alone
  auto next = std::async(std::launch::async, [&] { return budget.Acquire(1, later, {}); });
  EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout);
  budget.Release(250);
  EXPECT_TRUE(next.get());
  budget.Release(1);
  const auto c = budget.Snapshot();
  EXPECT_EQ(c.held, 0u);
  EXPECT_EQ(c.peakHeld, 250u);
  EXPECT_EQ(c.refused, 2u);
  EXPECT_EQ(c.admitted, 5u);
}

// A hold gives back what it took when it goes, and the room of a document before the next.
TEST(DocumentBudget, AHoldKeepsTheLatestDocumentsRoom) {
  auto budget = std::make_shared<DocumentBudget>(100 * kMiB);
  const auto later = std::chrono::steady_clock::now() + 30s;
  {
    DocumentHold hold(budget);
    EXPECT_EQ(DocumentHold::Current(), &hold);
    ASSERT_TRUE(hold.Take(30 * kMiB, later, {}));
    ASSERT_TRUE(hold.Take(30 * kMiB, later, {}));  // not twice: the first is given back
    EXPECT_EQ(budget->Snapshot().held, DocumentHoldBytes(30 * kMiB));
    hold.ShrinkTo(3 * kMiB);
    EXPECT_EQ(budget->Snapshot().held, DocumentHoldBytes(3 * kMiB));
    ASSERT_TRUE(budget->Acquire(1, later, {}));  // another request's room
    auto refused = hold.Take(60 * kMiB, std::chrono::steady_clock::now() + 10ms, {});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(hold.Refused());
    EXPECT_EQ(refused.error().Message(), kNoRoomText);
    budget->Release(1);
  }
  EXPECT_EQ(DocumentHold::Current(), nullptr);
  EXPECT_EQ(budget->Snapshot().held, 0u);
}

}  // namespace
}  // namespace orvane::restapi
