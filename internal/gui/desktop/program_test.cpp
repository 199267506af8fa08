// Orvane.Core's desktop mode as a program, without a display: the argument table's desktop
// rows, and a second start while another instance holds the lock. The test build of the
// program takes its port and lock name from the environment, so nothing here touches port
// 2152 or the real lock.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/gui/desktop/instance.h"
#include "internal/httpserver/server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace orvane::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvane::testing::Process;
using orvane::testing::SpawnOptions;

// A second start ends by itself: its one request has a 2 s limit (generous for a loaded
// machine).
constexpr auto kSecondStartLimit = 5s;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testing::FreeLoopbackPort();
    lock_ = "orvane-program-test-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // The test build run with args, its own port, lock and folders, and no display.
  Process Run(const std::vector<std::string>& args) {
    return Process(SpawnOptions{.binary = ORVANE_CORE_TESTBUILD,
                                .args = args,
                                .workDir = dir_.path(),
                                .stdoutPath = dir_ / "stdout",
                                .stderrPath = dir_ / "stderr",
                                .env = {{"ORVANE_TEST_PORT", std::to_string(port_)},
                                        {"ORVANE_TEST_LOCK", lock_},
                                        {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                                        {"XDG_DATA_HOME", (dir_ / "data").string()},
                                        {"HOME", dir_.path().string()},
                                        {"DISPLAY", std::nullopt},
                                        {"WAYLAND_DISPLAY", std::nullopt}}});
  }
  // The exit status, waiting at most limit (-100: still running then; it is killed).
  static int Finish(Process& p, std::chrono::milliseconds limit = 20s) {
    auto status = p.Wait(limit);
    if (!status) {
      p.Kill(SIGKILL);
      return -100;
    }
    return *status;
  }

  orvane::testing::TempDir dir_;
  uint16_t port_ = 0;
  std::string lock_;
};

// Each row's mode shows in what the program does: the desktop application (which, without a
// display, says so and ends with 1 after taking the lock), the usage text, or the smart-card
// signer.
TEST_F(ProgramTest, TheArgumentTableChoosesTheDesktopOnlyForItsRows) {
  orvane::testing::WriteTestFile(dir_ / "doc.pdf", "%PDF-1.4 test\n");
  enum class Mode { kDesktop, kUsage, kSmartCard };
  struct Row {
    std::vector<std::string> args;
    Mode mode;
  } rows[] = {
      {{}, Mode::kDesktop},
      {{"--tray"}, Mode::kDesktop},
      {{"-tray"}, Mode::kDesktop},
      // --tray anywhere wins, and the other arguments are ignored: no signature is made.
      {{"--tray", "1234", "doc.pdf"}, Mode::kDesktop},
      {{"1234", "doc.pdf", "-tray"}, Mode::kDesktop},
      {{"--TRAY"}, Mode::kUsage},
      {{"--gui"}, Mode::kUsage},
      {{"x", "--mobile"}, Mode::kSmartCard},  // the mobile switch counts only first
  };
  for (const Row& row : rows) {
    std::string shown;
    for (const auto& a : row.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    Process p = Run(row.args);
    ASSERT_TRUE(p.Started()) << p.StartError();
    int status = Finish(p);
    EXPECT_EQ(status, 1);
    const std::string out = p.Stdout(), err = p.Stderr();
    switch (row.mode) {
      case Mode::kDesktop:
        EXPECT_TRUE(err.starts_with("Orvane.Core: cannot open display")) << err;
        EXPECT_EQ(out, "");
        break;
      case Mode::kUsage:
        EXPECT_TRUE(out.starts_with("Usage:\n  GUI:        tollan.exe --gui\n")) << out;
        break;
      case Mode::kSmartCard:
        EXPECT_EQ(out, "Error reading file: open --mobile: no such file or directory\n");
        break;
    }
    EXPECT_FALSE(fs::exists(dir_ / "doc.pdf.p7s"));
  }
}

// The running instance as a stand-in: this process holds the lock and answers on the port.
TEST_F(ProgramTest, ASecondStartAsksTheRunningOneOnceToShowItsWindow) {
  std::atomic<int> shows{0}, others{0};
  httpserver::Server running([&](const httpserver::Request& r) {
    (r.method == "GET" && r.path == "/show-window" ? shows : others)++;
    return httpserver::Response::Text(200, "OK");
  });
  ASSERT_TRUE(running.Bind("127.0.0.1", port_).has_value());
  ASSERT_TRUE(running.Start().has_value());
  ASSERT_TRUE(checkSingleInstance(lock_, port_, 2s));

  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"--tray"}}) {
    const int before = shows;
    const auto start = std::chrono::steady_clock::now();
    Process second = Run(args);
    ASSERT_TRUE(second.Started());
    EXPECT_EQ(Finish(second), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kSecondStartLimit);
    EXPECT_EQ(shows, before + 1);
    EXPECT_EQ(second.Stdout(), "");
    EXPECT_EQ(second.Stderr(), "");
  }
  EXPECT_EQ(others, 0);
  (void)running.Shutdown(2s);
}

// A holder that takes the connection and never answers: the second start still ends, with 0,
// once its request's time limit has passed.
TEST_F(ProgramTest, ASecondStartEndsWhenTheRunningOneDoesNotAnswer) {
  base::UniqueFd silent(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(silent.valid());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  ASSERT_EQ(bind(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(silent.get(), 8), 0);  // connections complete in the backlog, unanswered
  ASSERT_TRUE(checkSingleInstance(lock_, port_, 2s));

  const auto start = std::chrono::steady_clock::now();
  Process second = Run({});
  ASSERT_TRUE(second.Started());
  EXPECT_EQ(Finish(second), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  ::testing::Test::RecordProperty(
      "second_start_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, kSecondStartLimit);
}

}  // namespace
}  // namespace orvane::gui
