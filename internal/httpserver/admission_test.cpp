#include "internal/httpserver/admission.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::httpserver {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::steady_clock::duration kGrace = 250ms;

// A moment of the steady clock, in milliseconds from an arbitrary start.
SteadyTime At(int ms) { return SteadyTime{} + std::chrono::milliseconds(ms); }

ConnectionRecord Record(uint64_t id, Phase phase, int waitingSinceMs, bool polled = true) {
  return {.id = id,
          .acceptedAt = At(waitingSinceMs),
          .waitingSince = At(waitingSinceMs),
          .phase = phase,
          .polled = polled};
}

TEST(Admission, TheConnectionToCloseForRoom) {
  ConnectionRecord chosenBefore = Record(1, Phase::kIdle, 0);
  chosenBefore.evicting = true;
  ConnectionRecord keptAliveLongAgo = Record(2, Phase::kIdle, 100);
  keptAliveLongAgo.acceptedAt = At(0);
  struct Case {
    const char* name;
    std::vector<ConnectionRecord> records;
    std::optional<uint64_t> skip;
    int nowMs;
    std::optional<uint64_t> close;
    std::optional<int> graceEndsMs;
  };
  const Case cases[] = {
      {"none", {}, {}, 1000, {}, {}},
      {"an idle one", {Record(1, Phase::kIdle, 10)}, {}, 1000, 1, {}},
      {"the one idle longest",
       {Record(1, Phase::kIdle, 30), Record(2, Phase::kIdle, 10), Record(3, Phase::kIdle, 20)},
       {},
       1000,
       2,
       {}},
      {"idle before a head begun earlier",
       {Record(1, Phase::kReadingHead, 0), Record(2, Phase::kIdle, 500)},
       {},
       1000,
       2,
       {}},
      {"a kept-alive response on its way counts as idle",
       {Record(1, Phase::kReadingBody, 0), Record(2, Phase::kWriting, 500)},
       {},
       1000,
       2,
       {}},
      {"an unfinished body like an unfinished head, the older first",
       {Record(1, Phase::kReadingHead, 20), Record(2, Phase::kReadingBody, 10)},
       {},
       1000,
       2,
       {}},
      {"never one in its handler",
       {Record(1, Phase::kInHandler, 0), Record(2, Phase::kInHandler, 1)},
       {},
       1000,
       {},
       {}},
      {"never one chosen already", {chosenBefore, Record(2, Phase::kIdle, 10)}, {}, 1000, 2, {}},
      {"never the one skipped",
       {Record(1, Phase::kIdle, 0), Record(2, Phase::kIdle, 10)},
       1,
       1000,
       2,
       {}},
      {"never a new one not looked at yet", {Record(1, Phase::kNew, 0, false)}, {}, 1000, {}, {}},
      {"a new one past its grace", {Record(1, Phase::kNew, 0)}, {}, 250, 1, {}},
      {"a new silent one by its accept, beside a kept-alive one",
       {Record(1, Phase::kNew, 50), keptAliveLongAgo},
       {},
       1000,
       1,
       {}},
      {"not a new one within its grace: when the first grace ends",
       {Record(1, Phase::kNew, 100), Record(2, Phase::kNew, 50), Record(3, Phase::kInHandler, 0)},
       {},
       200,
       {},
       300},
      {"within a grace, another is closed",
       {Record(1, Phase::kNew, 100), Record(2, Phase::kReadingHead, 150)},
       {},
       200,
       2,
       350},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoomChoice got = ChooseConnectionToClose(c.records, c.skip, At(c.nowMs), kGrace);
    EXPECT_EQ(got.close, c.close);
    std::optional<SteadyTime> graceEnds;
    if (c.graceEndsMs) graceEnds = At(*c.graceEndsMs);
    EXPECT_EQ(got.graceEnds, graceEnds);
  }
}

// A connection that notes when it is asked to close for room.
struct Noted : Admission::Connection {
  int asked = 0;
  void CloseForRoom() override { ++asked; }
};

struct Admitted {
  explicit Admitted(size_t bound, size_t handlers = SIZE_MAX, size_t closing = 16)
      : admission({.maxConnections = bound,
                   .maxBlockingHandlers = handlers,
                   .newConnectionGrace = std::chrono::milliseconds(0),
                   .maxClosing = closing},
                  [this] { ++resumed; }) {}
  // A new connection, registered and looked at by its thread.
  uint64_t Add() {
    connections.push_back(std::make_shared<Noted>());
    uint64_t id = admission.Add(connections.back());
    admission.Polling(id);
    return id;
  }
  int resumed = 0;
  std::vector<std::shared_ptr<Noted>> connections;
  Admission admission;
};

// Past the bound the longest idle connection is asked to close, and no longer counts; with
// every other connection in its handler the newest is read one past the bound, and accepting
// pauses until a connection ends or may be closed for room.
TEST(Admission, RoomMadePastTheBound) {
  Admitted a(2);
  const uint64_t first = a.Add(), second = a.Add();
  a.admission.Enter(first, Phase::kIdle, true);
  a.admission.Enter(second, Phase::kIdle, true);
  EXPECT_TRUE(a.admission.MakeRoom(second).acceptMore);
  const uint64_t third = a.Add();
  EXPECT_TRUE(a.admission.MakeRoom(third).acceptMore);
  EXPECT_EQ(a.connections[0]->asked, 1);
  EXPECT_EQ(a.connections[1]->asked, 0);

  // The one asked was busy after all and counts again; the next newcomer has the other idle one
  // closed, and is read one past the bound, with no connection left to close for the next.
  a.admission.Kept(first);
  a.admission.Enter(first, Phase::kInHandler);
  a.admission.Enter(third, Phase::kInHandler);
  const uint64_t fourth = a.Add();
  EXPECT_FALSE(a.admission.MakeRoom(fourth).acceptMore);
  EXPECT_EQ(a.connections[1]->asked, 1);
  EXPECT_EQ(a.resumed, 0);
  a.admission.Remove(second);  // a connection ends: accepting goes on
  EXPECT_EQ(a.resumed, 1);

  a.admission.Enter(fourth, Phase::kInHandler);
  const uint64_t fifth = a.Add();
  EXPECT_FALSE(a.admission.MakeRoom(fifth).acceptMore);
  a.admission.Enter(fifth, Phase::kInHandler);
  EXPECT_EQ(a.resumed, 1);
  a.admission.Enter(third, Phase::kIdle, true);  // answered: it may be closed for the next
  EXPECT_EQ(a.resumed, 2);
  a.admission.Enter(third, Phase::kReadingHead);  // not paused any more: nothing to resume
  EXPECT_EQ(a.resumed, 2);
  EXPECT_FALSE(a.admission.MakeRoom(std::nullopt).acceptMore);
  EXPECT_EQ(a.connections[2]->asked, 1);
  a.admission.Remove(first);
  EXPECT_EQ(a.resumed, 3);
}

// Accepting waits while many connections chosen to make room are still to be closed, and goes
// on as each is closed or kept; one whose response is on its way does not count.
TEST(Admission, AcceptingWaitsWhileManyChosenAreStillToBeClosed) {
  Admitted a(1, SIZE_MAX, 2);
  const uint64_t first = a.Add();
  a.admission.Enter(first, Phase::kIdle, true);
  const uint64_t second = a.Add();
  EXPECT_TRUE(a.admission.MakeRoom(second).acceptMore);  // first is to be closed
  a.admission.Enter(second, Phase::kIdle, true);
  const uint64_t third = a.Add();
  EXPECT_FALSE(a.admission.MakeRoom(third).acceptMore);  // second too: two still open
  EXPECT_EQ(a.connections[1]->asked, 1);
  a.admission.Remove(first);
  EXPECT_EQ(a.resumed, 1);
  a.admission.Enter(third, Phase::kIdle, true);
  const uint64_t fourth = a.Add();
  EXPECT_FALSE(a.admission.MakeRoom(fourth).acceptMore);  // third chosen: two again
  a.admission.Kept(third);
  EXPECT_EQ(a.resumed, 2);
  // second's response is on its way: closed once it is out, it no longer counts, so third is
  // chosen for the next and accepting goes on.
  a.admission.Enter(second, Phase::kWriting, true);
  EXPECT_TRUE(a.admission.MakeRoom(std::nullopt).acceptMore);
  EXPECT_EQ(a.connections[2]->asked, 2);
}

// The limit on requests in blocking handlers counts each from its entry until it leaves or its
// connection ends.
TEST(Admission, RequestsInBlockingHandlersPastTheirLimitAreRefused) {
  Admitted a(0, 2);
  const uint64_t first = a.Add(), second = a.Add(), third = a.Add();
  EXPECT_TRUE(a.admission.EnterBlockingHandler(first));
  EXPECT_TRUE(a.admission.EnterBlockingHandler(second));
  EXPECT_FALSE(a.admission.EnterBlockingHandler(third));
  a.admission.LeaveBlockingHandler(first);
  a.admission.LeaveBlockingHandler(first);  // once only
  EXPECT_TRUE(a.admission.EnterBlockingHandler(third));
  EXPECT_FALSE(a.admission.EnterBlockingHandler(first));
  a.admission.Remove(second);
  EXPECT_TRUE(a.admission.EnterBlockingHandler(first));

  Admitted none(0, 0);
  EXPECT_FALSE(none.admission.EnterBlockingHandler(none.Add()));
}

// The bound under an open-file limit: what was wanted, but never more connections than fit in
// the descriptors left beside the reserve, each holding one or two of them; under a limit
// barely above the reserve, a quarter of what would fit.
TEST(Admission, ConnectionBoundUnderTheOpenFileLimit) {
  struct Case {
    size_t wanted;
    uint64_t openFiles, reserve, perConnection;
    size_t bound;
  };
  const Case cases[] = {
      {4096, UINT64_MAX, 64, 2, 4096},  // unlimited
      {4096, 524288, 64, 2, 4096},      // a service's raised limit
      {4096, 1024, 64, 2, 480},         // the common soft limit: (1024 - 64) / 2
      {100, 1024, 64, 2, 100},
      {4096, 96, 64, 2, 16},  // (96 - 64) / 2
      {4096, 64, 64, 2, 8},   // a quarter of what would fit: 64 / 4 / 2
      {4096, 3, 64, 2, 1},
      {1000, 1024, 256, 1, 768},
      {1000, 300, 256, 1, 75},
      {1000, 0, 256, 1, 1},
      {1000, 1024, 256, 0, 768},  // no connection holds fewer than one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.openFiles << " per " << c.perConnection);
    EXPECT_EQ(ConnectionBound(c.wanted, c.openFiles, c.reserve, c.perConnection), c.bound);
  }
  const std::pair<size_t, size_t> handlers[] = {
      {4096, 3072}, {480, 360}, {8, 6}, {3, 2}, {2, 1}, {1, 1},
  };
  for (const auto& [bound, limit] : handlers) {
    SCOPED_TRACE(bound);
    EXPECT_EQ(BlockingHandlerBound(bound), limit);
  }
}

}  // namespace
}  // namespace orvane::httpserver
