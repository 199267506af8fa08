/*
 * Tests the single-instance lock and the program's desktop settings. Each test listens through
 * checkSingleInstance on a lock name of its own, and reads /proc/net/unix to see whether the
 * kernel lists it. A local HTTP server counts the show-window request that a losing call sends.
 * The listener stays open for the rest of the process, so a name once taken stays held and no two
 * tests share one.
 */
#include "internal/gui/desktop/instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "internal/gui/desktop/settings.h"
#include "internal/httpserver/server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace orvane::gui {
namespace {

using namespace std::chrono_literals;

// The pid keeps the names of test processes running at once apart, since abstract names are shared
// across the network namespace.
std::string LockName(const char* what) {
  return "orvane-test-" + std::to_string(getpid()) + "-" + what;
}

// The abstract sockets listening now, as the kernel lists them ("@name").
bool Listed(const std::string& name) {
  std::string table = orvane::testing::ReadTestFile("/proc/net/unix");
  // The leading space and trailing newline make the whole last field match, so a longer name
  // sharing this prefix does not count.
  return table.find(" @" + name + "\n") != std::string::npos;
}

TEST(SingleInstance, TheFirstTakesTheLockASecondAsksOnceForTheWindow) {
  std::atomic<int> shows{0}, others{0};
  httpserver::Server running([&](const httpserver::Request& r) {
    (r.method == "GET" && r.path == "/show-window" ? shows : others)++;
    return httpserver::Response::Text(200, "OK");
  });
  // Port 0 lets the system pick a free port, which Port() then reports.
  ASSERT_TRUE(running.Bind("127.0.0.1", 0).has_value());
  ASSERT_TRUE(running.Start().has_value());
  const std::string name = LockName("lock");
  ASSERT_FALSE(Listed(name));

  EXPECT_TRUE(checkSingleInstance(name, running.Port(), 2s));
  EXPECT_TRUE(Listed(name));
  EXPECT_EQ(shows, 0);
  // The first call still holds the name, so this bind fails and exactly one GET follows.
  EXPECT_FALSE(checkSingleInstance(name, running.Port(), 2s));
  EXPECT_EQ(shows, 1);
  EXPECT_EQ(others, 0);
  (void)running.Shutdown(2s);
}

TEST(SingleInstance, NoAnswerFromTheHolderStillEnds) {
  const std::string name = LockName("silent");
  // Port 1 is never asked: this first call takes the lock and sends nothing.
  ASSERT_TRUE(checkSingleInstance(name, 1, 2s));
  // Nothing listens on the port: the request fails and is ignored.
  EXPECT_FALSE(checkSingleInstance(name, testing::FreeLoopbackPort(), 2s));
  // A name that cannot be listened on at all counts as held.
  EXPECT_FALSE(checkSingleInstance(std::string(200, 'x'), testing::FreeLoopbackPort(), 2s));
}

TEST(DesktopSettings, TheProgramsValues) {
  DesktopSettings s = ProgramDesktopSettings();
  EXPECT_EQ(s.port, 2152);
  EXPECT_EQ(s.lockName, "orvane-esign-lock");
  EXPECT_EQ(s.bindWait, 5s);
  EXPECT_EQ(s.showWindowTimeout, 2s);
  EXPECT_EQ(s.monitor.probeURL, "http://127.0.0.1:2152/ravix/signer/IAmAlive");
  EXPECT_EQ(s.monitor.firstProbe, 3s);
  EXPECT_EQ(s.monitor.interval, 15s);
  EXPECT_EQ(s.monitor.pollInterval, 1s);
  EXPECT_EQ(s.monitor.pollRounds, 10);
  EXPECT_EQ(s.monitor.probeTimeout, 3s);
  EXPECT_EQ(s.monitor.pollTimeout, 2s);
}

}  // namespace
}  // namespace orvane::gui
