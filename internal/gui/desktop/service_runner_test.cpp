// The desktop's runner of the local service's Start calls, on a service of the test's: each
// call's thread owned and joined, Start's wait for the bind, and Stop's close within a limit.
#include "internal/gui/desktop/service_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/wait.h"

namespace orvane::gui {
namespace {

using namespace std::chrono_literals;
using orvane::testing::ReturnsWithin;
using orvane::testing::WaitFor;

// Serves from its bind until closed, reporting each bind's outcome to the call's report; a
// close before the bind does nothing (there is nothing to close yet), and a held request keeps
// serving on after a close until released.
class FakeService {
 public:
  Result<void> Start(const ServiceRunner::BindReport& bound) {
    std::unique_lock lock(mu_);
    if (starting_ || serving_) return {};
    starting_ = true;
    ++starts;
    const auto delay = bindDelay;
    lock.unlock();
    std::this_thread::sleep_for(delay);
    lock.lock();
    if (bindAfterClose) cv_.wait(lock, [&] { return closes > 0; });
    starting_ = false;
    if (bindError) {
      const std::string error = *bindError;
      lock.unlock();
      bound(Fail(error));
      return Fail(error);
    }
    serving_ = true;
    closed_ = false;
    boundAfterClose_ = bindAfterClose;
    cv_.notify_all();
    lock.unlock();
    bound({});
    lock.lock();
    cv_.wait(lock, [&] { return closed_ && !held_; });
    serving_ = false;
    return {};
  }
  bool Running() {
    std::lock_guard lock(mu_);
    return serving_;
  }
  void Close() {
    std::unique_lock lock(mu_);
    ++closes;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !closeHeld_; });  // a close that waits on requests of its own
    if (serving_) closed_ = true;
    cv_.notify_all();
    // The call that binds once this close has come (bindAfterClose) does so before it returns:
    // a restart that binds right after the close, which finds nothing to close.
    if (bindAfterClose && closes == 1) cv_.wait(lock, [&] { return boundAfterClose_; });
  }
  void HoldClose(bool held) {
    std::lock_guard lock(mu_);
    closeHeld_ = held;
    cv_.notify_all();
  }
  void Hold(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    cv_.notify_all();
  }

  ServiceRunner::Calls Calls() {
    return {.start = [this](const ServiceRunner::BindReport& bound) { return Start(bound); },
            .close = [this] { Close(); },
            .failed =
                [this](const Error& e) {
                  std::lock_guard lock(mu_);
                  failures.push_back(e.Message());
                }};
  }
  std::vector<std::string> Failures() {
    std::lock_guard lock(mu_);
    return failures;
  }

  std::chrono::milliseconds bindDelay{0};
  std::optional<std::string> bindError;
  // Each bind waits for the first close (set before the call starts).
  bool bindAfterClose = false;
  std::atomic<int> starts{0};
  std::atomic<int> closes{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool starting_ = false;
  bool serving_ = false;
  bool closed_ = false;
  bool held_ = false;
  bool closeHeld_ = false;
  bool boundAfterClose_ = false;
  std::vector<std::string> failures;
};

TEST(ServiceRunner, AStartReturnsOnceTheServiceServesAndStopEndsIt) {
  FakeService service;
  service.bindDelay = 50ms;
  ServiceRunner runner(service.Calls());
  // Its wait far longer than the test: Start returns because the service serves.
  Result<void> started = Fail("not returned");
  std::atomic<bool> back{false};
  const bool returned = ReturnsWithin(
      [&] {
        started = runner.Start(24h);
        back = true;
      },
      30s,
      [&] {
        if (!back) (void)runner.Stop(0ms);  // ends the wait of a Start that did not return
      });
  ASSERT_TRUE(returned);
  EXPECT_TRUE(started.has_value());
  EXPECT_TRUE(service.Running());
  // A second Start while serving: success at once, the call returned and joined later.
  EXPECT_TRUE(runner.Start(24h).has_value());
  EXPECT_EQ(service.starts, 1);

  EXPECT_TRUE(runner.Stop(2s));
  EXPECT_FALSE(service.Running());
  EXPECT_TRUE(service.Failures().empty());
}

TEST(ServiceRunner, AFailedStartHandsBackItsErrorOrPassesItOn) {
  FakeService service;
  service.bindError = "listen tcp 127.0.0.1:2152: bind: address already in use";
  ServiceRunner runner(service.Calls());
  auto r = runner.Start(5s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "listen tcp 127.0.0.1:2152: bind: address already in use");
  EXPECT_TRUE(service.Failures().empty());  // handed back, not passed on

  // Past the wait the call is still starting: success now, the failure passed on later.
  service.bindDelay = 100ms;
  EXPECT_TRUE(runner.Start(0ms).has_value());
  ASSERT_TRUE(WaitFor([&] { return service.Failures().size() == 1; }, 5s));
  EXPECT_EQ(service.Failures()[0], "listen tcp 127.0.0.1:2152: bind: address already in use");
  EXPECT_TRUE(runner.Stop(2s));
}

// A request under way that does not end: Stop gives up at its limit, and a later Stop joins
// the call once it has returned.
TEST(ServiceRunner, StopWaitsForAHeldCallWithinItsLimit) {
  FakeService service;
  ServiceRunner runner(service.Calls());
  ASSERT_TRUE(runner.Start(5s).has_value());
  service.Hold(true);
  EXPECT_FALSE(runner.Stop(200ms));
  EXPECT_TRUE(service.Running());

  service.Hold(false);
  EXPECT_TRUE(runner.Stop(2s));
  EXPECT_FALSE(service.Running());
}

// The close itself waits (on requests of the service's own): Stop still returns at its limit,
// and a later one once the close has done its work.
TEST(ServiceRunner, AStuckCloseDoesNotHoldStopPastItsLimit) {
  FakeService service;
  ServiceRunner runner(service.Calls());
  ASSERT_TRUE(runner.Start(5s).has_value());
  service.HoldClose(true);
  bool stopped = true;
  EXPECT_TRUE(
      ReturnsWithin([&] { stopped = runner.Stop(200ms); }, 30s, [&] { service.HoldClose(false); }));
  EXPECT_FALSE(stopped);
  EXPECT_TRUE(runner.Stop(2s));
  EXPECT_FALSE(service.Running());
  EXPECT_EQ(service.closes, 1);
}

TEST(ServiceRunner, NoCallOnceStopHasBegun) {
  FakeService service;
  ServiceRunner runner(service.Calls());
  EXPECT_TRUE(runner.Stop(1s));
  auto r = runner.Start(1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "the service is stopping");
  EXPECT_EQ(service.starts, 0);
}

// The close came while the call was still binding (nothing to close then): the call that
// serves afterwards is closed as well.
TEST(ServiceRunner, ACallThatBindsAfterTheCloseIsClosedToo) {
  FakeService service;
  service.bindDelay = 200ms;
  ServiceRunner runner(service.Calls());
  ASSERT_TRUE(runner.Start(0ms).has_value());
  EXPECT_TRUE(runner.Stop(5s));
  EXPECT_FALSE(service.Running());
  EXPECT_GE(service.closes, 2);
}

// A restart whose call binds right after Quit's first close (nothing to close then), while
// the restart still waits for its bind: the call that serves is closed as well, and Stop
// returns within its limit, whoever else waited for that bind.
TEST(ServiceRunner, ARestartThatBindsAfterTheCloseIsClosedWhoeverWaitsForIt) {
  FakeService service;
  service.bindAfterClose = true;
  ServiceRunner runner(service.Calls());
  std::jthread restart([&] { (void)runner.Start(24h); });
  ASSERT_TRUE(WaitFor([&] { return service.starts == 1; }, 30s));  // its call is binding
  EXPECT_TRUE(runner.Stop(5s));
  EXPECT_FALSE(service.Running());
  EXPECT_GE(service.closes, 2);
  restart.join();
  if (service.Running()) service.Close();  // what the runner left serving
}

// The destructor closes the service and joins every call.
TEST(ServiceRunner, TheDestructorEndsEveryCall) {
  FakeService service;
  {
    ServiceRunner runner(service.Calls());
    ASSERT_TRUE(runner.Start(5s).has_value());
    ASSERT_TRUE(service.Running());
  }
  EXPECT_FALSE(service.Running());
}

}  // namespace
}  // namespace orvane::gui
