/*
 * Checks the lock-holder record and the verdict on it. A parameterized table feeds JudgeLock
 * observations built from one fixed place, a few process states and a few ages, and a second table
 * runs ParseLockHolder over accepted and refused texts. One test ties EncodeLockHolder to the
 * first line that older launchers read and to ParseLockHolder. The last test looks at the running
 * test process through ThisHolder and SeenHere, along with a forked child that has already exited
 * and pids that name no process.
 */
#include "internal/updater/lock_holder.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace orvane::updater {
namespace {

using namespace std::chrono_literals;

// The place each case calls "here". The other places below differ from it in one field each, so a
// case shows that one field alone puts the pid out of reach.
const LockPlace kHere{.host = "desk", .bootID = "b-1", .pidNamespace = "pid:[4026531836]"};

// The name also becomes the generated test's name, so each row needs its own name made of letters
// and digits only.
struct JudgeCase {
  std::string name;
  LockObservation seen;
  LockVerdict want;
};
// gtest finds this overload by argument-dependent lookup, so a failing row is printed by its name
// rather than as raw bytes.
void PrintTo(const JudgeCase& c, std::ostream* os) { *os << c.name; }

// The place defaults to kHere, so only the rows about this side's own place pass one.
LockObservation Seen(std::optional<LockHolder> holder, SeenProcess process,
                     std::chrono::nanoseconds unrenewedFor, LockPlace here = kHere) {
  return {.holder = std::move(holder),
          .here = std::move(here),
          .process = process,
          .unrenewedFor = unrenewedFor};
}
// Every holder has pid 4242 and, unless start is given, start time 500, which matches kSameStart;
// passing 0 makes the holder's start time unknown.
LockHolder At(LockPlace place, uint64_t start = 500) {
  return {.pid = 4242, .startTime = start, .place = std::move(place)};
}
// A pointer to member picks the one field to change; With(&LockPlace::bootID, "b-2") gives host
// "desk", boot "b-2" and kHere's namespace.
LockPlace With(std::string LockPlace::*field, std::string value) {
  LockPlace p = kHere;
  p.*field = std::move(value);
  return p;
}

// kSameStart carries the 500 that At writes by default, kOtherStart a different time as a reused
// pid would show, and kStartUnseen a running pid whose start time could not be read.
constexpr SeenProcess kGone{};
constexpr SeenProcess kSameStart{.running = true, .startTime = 500};
constexpr SeenProcess kOtherStart{.running = true, .startTime = 777};
constexpr SeenProcess kStartUnseen{.running = true, .startTime = 0};
// kAbandoned is one second past kLockAbandoned, and the limit itself still counts as held
// (OtherNamespaceAtTheLimit), so the two ages bracket the boundary.
constexpr auto kFresh = 2s;
constexpr auto kAbandoned = kLockAbandoned + 1s;
constexpr auto kHeld = LockVerdict::kHeld;
constexpr auto kTaken = LockVerdict::kHolderGone;

const LockPlace kOtherNamespace = With(&LockPlace::pidNamespace, "pid:[4026532175]");
const LockPlace kOtherBoot = With(&LockPlace::bootID, "b-2");
const LockPlace kOtherHost = With(&LockPlace::host, "container");

class JudgeLockTest : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(JudgeLockTest, Table) { EXPECT_EQ(JudgeLock(GetParam().seen), GetParam().want); }

// The last argument makes each row's name its test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, JudgeLockTest,
    ::testing::Values(
        // Here, where the pid can be looked at.
        JudgeCase{"HereGone", Seen(At(kHere), kGone, kFresh), kTaken},
        JudgeCase{"HereRunning", Seen(At(kHere), kSameStart, kAbandoned * 100), kHeld},
        JudgeCase{"HerePidReused", Seen(At(kHere), kOtherStart, kFresh), kTaken},
        // A holder that could not read its own start time, or a start time this process cannot
        // read: held while renewed, even though the pid runs with some start time.
        JudgeCase{"HereWithoutStart", Seen(At(kHere, 0), kOtherStart, kFresh), kHeld},
        JudgeCase{"HereWithoutStartRenewed", Seen(At(kHere, 0), kSameStart, kLockAbandoned), kHeld},
        JudgeCase{"HereWithoutStartAbandoned", Seen(At(kHere, 0), kOtherStart, kAbandoned), kTaken},
        JudgeCase{"HereWithoutStartGone", Seen(At(kHere, 0), kGone, kFresh), kTaken},
        JudgeCase{"HereStartUnseen", Seen(At(kHere), kStartUnseen, kFresh), kHeld},
        JudgeCase{"HereStartUnseenAbandoned", Seen(At(kHere), kStartUnseen, kAbandoned), kTaken},
        // Another PID namespace (a container sharing the folder): its pid means nothing here.
        JudgeCase{"OtherNamespaceGoneHere", Seen(At(kOtherNamespace), kGone, kFresh), kHeld},
        JudgeCase{"OtherNamespaceOtherStart", Seen(At(kOtherNamespace), kOtherStart, kFresh),
                  kHeld},
        JudgeCase{"OtherNamespaceAtTheLimit", Seen(At(kOtherNamespace), kGone, kLockAbandoned),
                  kHeld},
        JudgeCase{"OtherNamespaceAbandoned", Seen(At(kOtherNamespace), kGone, kAbandoned), kTaken},
        // Another machine sharing the folder, or this one restarted since.
        JudgeCase{"OtherBoot", Seen(At(kOtherBoot), kGone, kFresh), kHeld},
        JudgeCase{"OtherBootAbandoned", Seen(At(kOtherBoot), kOtherStart, kAbandoned), kTaken},
        JudgeCase{"OtherHost", Seen(At(kOtherHost), kOtherStart, kFresh), kHeld},
        // A place not wholly known on either side is no proof of being the same.
        JudgeCase{"HolderPlacePartial", Seen(At(With(&LockPlace::pidNamespace, "")), kGone, kFresh),
                  kHeld},
        JudgeCase{"HerePartial", Seen(At(kHere), kGone, kFresh, With(&LockPlace::bootID, "")),
                  kHeld},
        JudgeCase{"HerePartialAbandoned",
                  Seen(At(kHere), kGone, kAbandoned, With(&LockPlace::bootID, "")), kTaken},
        // An older launcher's "<pid> <start>": it never renews, so its process running with
        // that start time holds it however old the file is; nothing else shows it gone.
        JudgeCase{"OlderRunning", Seen(At({}), kSameStart, kAbandoned * 100), kHeld},
        JudgeCase{"OlderGoneFresh", Seen(At({}), kGone, kFresh), kHeld},
        JudgeCase{"OlderGoneAbandoned", Seen(At({}), kGone, kAbandoned), kTaken},
        JudgeCase{"OlderOtherStart", Seen(At({}), kOtherStart, kFresh), kHeld},
        JudgeCase{"OlderOtherStartAbandoned", Seen(At({}), kOtherStart, kAbandoned), kTaken},
        JudgeCase{"OlderWithoutStart", Seen(At({}, 0), kOtherStart, kFresh), kHeld},
        JudgeCase{"OlderWithoutStartAbandoned", Seen(At({}, 0), kSameStart, kAbandoned), kTaken},
        // A text that names nobody, and a file dated in the future (a skewed clock).
        JudgeCase{"NamesNobody", Seen(std::nullopt, kGone, kFresh), kHeld},
        JudgeCase{"NamesNobodyAbandoned", Seen(std::nullopt, kGone, kAbandoned), kTaken},
        JudgeCase{"DatedInTheFuture", Seen(At(kOtherNamespace), kGone, -1h), kHeld}),
    [](const auto& info) { return info.param.name; });

struct ParseCase {
  std::string text;
  std::optional<LockHolder> want;
};

// The refused texts cover a missing start time, a pid of 0 or with a sign, a doubled blank, a
// third field, non-digits, a pid beyond int64_t, and a place line that comes before the pid line.
TEST(LockHolderRecord, ParseTable) {
  const LockPlace full{.host = "desk", .bootID = "b-1", .pidNamespace = "pid:[9]"};
  const ParseCase cases[] = {
      {"123 456\n", LockHolder{.pid = 123, .startTime = 456, .place = {}}},
      {"123 456", LockHolder{.pid = 123, .startTime = 456, .place = {}}},
      {"123 0\n", LockHolder{.pid = 123, .startTime = 0, .place = {}}},
      {"123 456\nhost desk\nboot b-1\npidns pid:[9]\n",
       LockHolder{.pid = 123, .startTime = 456, .place = full}},
      // A later launcher's lines are passed over; the first of two lines with a key counts.
      {"123 456\nhost desk\nrenewal 5s\nboot b-1\nboot b-2\npidns pid:[9]\nfree\n\n",
       LockHolder{.pid = 123, .startTime = 456, .place = full}},
      {"123 456\nhost desk\n", LockHolder{.pid = 123, .startTime = 456, .place = {.host = "desk"}}},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"123\n", std::nullopt},
      {"0 456\n", std::nullopt},
      {"-3 456\n", std::nullopt},
      {"+3 456\n", std::nullopt},
      {"3 -456\n", std::nullopt},
      {"3  456\n", std::nullopt},
      {"3 456 7\n", std::nullopt},
      {"3 x\n", std::nullopt},
      {"99999999999999999999 1\n", std::nullopt},
      {"host desk\n123 456\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseLockHolder(c.text), c.want) << c.text;
  }
}

// The first line stays "<pid> <start>", which is what older launchers read.
TEST(LockHolderRecord, EncodedAsOlderLaunchersReadTheFirstLine) {
  const LockHolder full{.pid = 31337,
                        .startTime = 1234567,
                        .place = {.host = "desk", .bootID = "b-1", .pidNamespace = "pid:[9]"}};
  EXPECT_EQ(EncodeLockHolder(full), "31337 1234567\nhost desk\nboot b-1\npidns pid:[9]\n");
  EXPECT_EQ(ParseLockHolder(EncodeLockHolder(full)), full);
  // Only known fields are written: with bootID and pidNamespace empty, only a host line follows.
  EXPECT_EQ(EncodeLockHolder({.pid = 7, .startTime = 0, .place = {.host = "desk"}}),
            "7 0\nhost desk\n");
  // A value stays one word on its line.
  const LockHolder odd{.pid = 7, .startTime = 1, .place = {.host = "my desk\nboot x"}};
  // The blank and the line end become '_', so the value cannot start a boot line of its own;
  // parsing it back leaves bootID empty.
  EXPECT_EQ(EncodeLockHolder(odd), "7 1\nhost my_desk_boot_x\n");
  EXPECT_EQ(ParseLockHolder(EncodeLockHolder(odd))->place.bootID, "");
}

// This test reads the real /proc, so it expects to run in its own PID namespace with that
// namespace's /proc mounted; otherwise the start time would be 0.
TEST(LockHolderRecord, ThisProcessAndWhatItSees) {
  const LockHolder self = ThisHolder();
  EXPECT_EQ(self.pid, ::getpid());
  EXPECT_NE(self.startTime, 0u);
  EXPECT_TRUE(self.place.Known());
  EXPECT_TRUE(self.place.pidNamespace.starts_with("pid:[")) << self.place.pidNamespace;
  EXPECT_EQ(ParseLockHolder(EncodeLockHolder(self)), self);

  // SeenHere must give the same start time that ThisHolder wrote; if they differed, JudgeLock
  // would take a live holder for a reused pid.
  const SeenProcess seen = SeenHere(::getpid());
  EXPECT_TRUE(seen.running);
  EXPECT_EQ(seen.startTime, self.startTime);

  // The child exits at once, and waitpid reaps it before the check because kill(pid, 0) still
  // finds a zombie.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(gone, &status, 0), gone);
  EXPECT_FALSE(SeenHere(gone).running);
  // kill(0, 0) and negative pids address process groups and would succeed, so these rows show that
  // such pids are not reported as running; 2^40 is above any pid.
  for (int64_t none : {int64_t{0}, int64_t{-5}, int64_t{1} << 40}) {
    EXPECT_FALSE(SeenHere(none).running) << none;
  }
}

}  // namespace
}  // namespace orvane::updater
