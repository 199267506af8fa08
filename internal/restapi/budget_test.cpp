#include "internal/restapi/budget.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "testing/wait.h"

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

const auto kLater = std::chrono::steady_clock::now() + 10min;

bool Waiting(const DocumentBudget& budget) {
  return orvane::testing::WaitFor([&] { return budget.Snapshot().waiting > 0; }, 30s, 1ms);
}

std::chrono::steady_clock::time_point Soon() { return std::chrono::steady_clock::now() + 50ms; }

TEST(DocumentBudget, ArrivedRoomIsCountedInSteps) {
  constexpr uint64_t kStep = 64 << 10;
  EXPECT_EQ(ArrivedRoom(1, 100 * kMiB), kStep);
  EXPECT_EQ(ArrivedRoom(kStep, 100 * kMiB), kStep);
  EXPECT_EQ(ArrivedRoom(kStep + 1, 100 * kMiB), 2 * kStep);
  EXPECT_EQ(ArrivedRoom(16 * kMiB, 100 * kMiB), 16 * kMiB);
  EXPECT_EQ(ArrivedRoom(16 * kMiB + 1, 100 * kMiB), 18 * kMiB);  // steps of an eighth
  EXPECT_EQ(ArrivedRoom(10, 20), 20u);                           // never past the ceiling...
  EXPECT_EQ(ArrivedRoom(30, 20), kStep);                         // ...unless the bytes are
}

// What a download holds is what has arrived, whatever was announced: a server that announces
// 114 MB and sends a byte holds one step; one that announces a byte and sends 8 MiB holds 8 MiB.
TEST(DocumentBudget, WhatArrivesIsCountedNotWhatIsAnnounced) {
  auto budget = std::make_shared<DocumentBudget>(1024 * kMiB);
  DocumentHold liar(budget);
  liar.Begin(1);
  ASSERT_TRUE(liar.Arrived(8 * kMiB, kLater, {}));
  EXPECT_GE(budget->Snapshot().held, 8 * kMiB);
  liar.Release();
  EXPECT_EQ(budget->Snapshot().held, 0u);

  std::vector<std::unique_ptr<DocumentHold>> tricklers;
  for (int i = 0; i < 4; ++i) {
    tricklers.push_back(std::make_unique<DocumentHold>(budget));
    tricklers.back()->Begin(114'000'000);
    ASSERT_TRUE(tricklers.back()->Arrived(1, kLater, {}));
  }
  EXPECT_EQ(budget->Snapshot().held, 4 * ArrivedRoom(1, DocumentHoldBytes(114'000'000)));
  // A small document beside them takes its whole room at once, without waiting.
  DocumentHold small(budget);
  small.Begin(200'000);
  ASSERT_TRUE(small.Arrived(200'000, Soon(), {}));
  ASSERT_TRUE(small.Complete(200'000, Soon(), {}));
  const auto c = budget->Snapshot();
  EXPECT_EQ(c.waited, 0u);
  EXPECT_EQ(c.admitted, 1u);
  EXPECT_EQ(c.downloading, 4u);
  EXPECT_EQ(c.held,
            4 * ArrivedRoom(1, DocumentHoldBytes(114'000'000)) + DocumentHoldBytes(200'000));
}

// The oldest download is kept the room it lacks to finish, and a younger one goes on only
// while its whole room fits beside what the others hold and that: one that does not waits
// (until its deadline, or until it is stopped) and goes on once it is the oldest; a small one
// passes it meanwhile.
TEST(DocumentBudget, TheOldestDownloadIsKeptRoomToFinish) {
  auto budget = std::make_shared<DocumentBudget>(100 * kMiB);
  DocumentHold oldest(budget);
  oldest.Begin(10 * kMiB);  // 24.3 MiB whole
  DocumentHold younger(budget);
  younger.Begin(20 * kMiB);  // 47.7 MiB whole, beside the oldest's 24.3
  ASSERT_TRUE(younger.Arrived(20 * kMiB, kLater, {}));
  DocumentHold big(budget);
  big.Begin(30 * kMiB);  // 71 MiB whole: not beside the 20 held and the 24.3 kept
  auto refused = big.Arrived(1, Soon(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), kNoRoomText);
  EXPECT_TRUE(big.Refused());
  EXPECT_EQ(budget->Snapshot().held, 20 * kMiB);  // a refused document holds nothing

  DocumentHold small(budget);
  small.Begin(kMiB);
  ASSERT_TRUE(small.Arrived(kMiB, Soon(), {}));
  ASSERT_TRUE(small.Complete(kMiB, Soon(), {}));
  EXPECT_EQ(budget->Snapshot().waited, 1u);

  DocumentHold next(budget);
  next.Begin(30 * kMiB);
  std::stop_source stop;
  auto stopped =
      std::async(std::launch::async, [&] { return next.Arrived(1, kLater, stop.get_token()); });
  ASSERT_TRUE(Waiting(*budget));
  stop.request_stop();
  EXPECT_FALSE(stopped.get());

  DocumentHold last(budget);
  last.Begin(30 * kMiB);
  auto waits = std::async(std::launch::async, [&] { return last.Arrived(30 * kMiB, kLater, {}); });
  ASSERT_TRUE(Waiting(*budget));
  ASSERT_TRUE(oldest.Arrived(10 * kMiB, kLater, {}));
  ASSERT_TRUE(oldest.Complete(10 * kMiB, kLater, {}));
  // The younger one is the oldest under way now, and keeps what it lacks.
  EXPECT_EQ(waits.wait_for(50ms), std::future_status::timeout);
  younger.Release();
  EXPECT_TRUE(waits.get());  // the oldest now
  const auto c = budget->Snapshot();
  EXPECT_EQ(c.refused, 2u);
  EXPECT_EQ(c.waited, 3u);
  EXPECT_EQ(c.admitted, 2u);
  EXPECT_LE(c.peakHeld, 100 * kMiB);
}

// When the oldest download lacks more than the free room and every whole document will give
// back, the youngest download waiting for room is refused to make it; one that only trickles
// (not waiting) is not. (Downloads that outgrow what they announced, counted as they come.)
TEST(DocumentBudget, TheOldestMakesRoomFromTheYoungestWaiting) {
  auto budget = std::make_shared<DocumentBudget>(100 * kMiB);
  DocumentHold first(budget);
  first.Begin(kMiB);  // 3.3 MiB whole
  DocumentHold second(budget);
  second.Begin(0);
  ASSERT_TRUE(second.Arrived(40 * kMiB, kLater, {}));
  DocumentHold third(budget);
  third.Begin(0);
  ASSERT_TRUE(third.Arrived(40 * kMiB, kLater, {}));
  DocumentHold trickler(budget);
  trickler.Begin(kMiB);
  ASSERT_TRUE(trickler.Arrived(1, kLater, {}));
  auto secondWaits =
      std::async(std::launch::async, [&] { return second.Arrived(70 * kMiB, kLater, {}); });
  ASSERT_TRUE(Waiting(*budget));
  auto thirdWaits =
      std::async(std::launch::async, [&] { return third.Arrived(70 * kMiB, kLater, {}); });
  ASSERT_TRUE(orvane::testing::WaitFor([&] { return budget->Snapshot().waiting == 2; }, 30s, 1ms));
  ASSERT_TRUE(first.Arrived(kMiB, kLater, {}));
  ASSERT_TRUE(first.Complete(kMiB, kLater, {}));
  // The second is the oldest under way: it lacks 30 MiB, where 16.6 are free and the first
  // will give back 3.3.
  EXPECT_TRUE(secondWaits.get());
  EXPECT_FALSE(thirdWaits.get());
  EXPECT_TRUE(third.Refused());
  const auto c = budget->Snapshot();
  EXPECT_EQ(c.made, 1u);
  EXPECT_EQ(c.refused, 1u);
  EXPECT_FALSE(trickler.Refused());
  EXPECT_LE(c.peakHeld, 100 * kMiB);
}

// A hold gives back what it took when it goes, and the room of a document before the next; a
// document that needs more than the whole budget is admitted alone.
TEST(DocumentBudget, AHoldKeepsTheLatestDocumentsRoom) {
  auto budget = std::make_shared<DocumentBudget>(100 * kMiB);
  {
    DocumentHold hold(budget);
    EXPECT_EQ(DocumentHold::Current(), &hold);
    hold.Begin(30 * kMiB);
    ASSERT_TRUE(hold.Arrived(30 * kMiB, kLater, {}));
    ASSERT_TRUE(hold.Complete(30 * kMiB, kLater, {}));
    EXPECT_EQ(budget->Snapshot().held, DocumentHoldBytes(30 * kMiB));
    hold.Begin(3 * kMiB);  // the first is given back
    ASSERT_TRUE(hold.Arrived(3 * kMiB, kLater, {}));
    ASSERT_TRUE(hold.Complete(3 * kMiB, kLater, {}));
    EXPECT_EQ(budget->Snapshot().held, DocumentHoldBytes(3 * kMiB));
  }
  EXPECT_EQ(DocumentHold::Current(), nullptr);
  EXPECT_EQ(budget->Snapshot().held, 0u);

  DocumentHold huge(budget);
  huge.Begin(90 * kMiB);
  ASSERT_TRUE(huge.Arrived(90 * kMiB, kLater, {}));
  ASSERT_TRUE(huge.Complete(90 * kMiB, kLater, {}));  // alone
  DocumentHold next(budget);
  next.Begin(1);
  auto waits = std::async(std::launch::async, [&] { return next.Arrived(1, kLater, {}); });
  EXPECT_EQ(waits.wait_for(50ms), std::future_status::timeout);
  huge.Release();
  EXPECT_TRUE(waits.get());
}

}  // namespace
}  // namespace orvane::restapi
