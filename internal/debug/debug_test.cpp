#include "internal/debug/debug.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "debug_unlock_key.h"
#include "internal/base/log.h"
#include "testing/temp_dir.h"

namespace orvane::debug {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using base::TimePoint;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

size_t OpenFds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Polls cond until it holds or a generous limit passes; returns whether it held.
template <class F>
bool WaitFor(F cond) {
  auto limit = steady_clock::now() + seconds(60);
  while (!cond()) {
    if (steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

class DebugSession : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("XDG_DATA_HOME", dir_.path().string());
    Init(clock_);
  }
  void TearDown() override {
    Disable();
    Init(base::SystemClock());  // the fixture's clock goes with the fixture
    base::UninstallStructuredLogger();
  }
  fs::path LogDir() const { return dir_.path() / "Orvane" / "logs"; }
  fs::path LogPath() const { return LogDir() / "debug.log"; }
  std::string LogText() const {
    return fs::exists(LogPath()) ? orvane::testing::ReadTestFile(LogPath()) : std::string();
  }
  std::string Header(TimePoint t) const {
    return "\n=== DEBUG SESSION STARTED: " + base::FormatLocal(t, "%Y-%m-%d %H:%M:%S") + " ===\n";
  }
  std::string Footer(TimePoint t) const {
    return "=== DEBUG SESSION ENDED: " + base::FormatLocal(t, "%Y-%m-%d %H:%M:%S") + " ===\n\n";
  }
  std::string Record(TimePoint t, const std::string& level, const std::string& rest) const {
    return "time=" + base::FormatRFC3339Millis(t) + " level=" + level + " msg=" + rest + "\n";
  }

  orvane::testing::TempDir dir_;
  orvane::testing::ScopedEnv env_;
  base::ManualClock clock_{TimePoint(seconds(1709634030) + milliseconds(123))};
};

TEST_F(DebugSession, WithoutSessionNothingIsWrittenAnywhere) {
  std::string plain;
  std::mutex mu;
  base::SetPlainLogSink([&](std::string_view s) {
    std::lock_guard lock(mu);
    plain += s;
  });
  ::testing::internal::CaptureStderr();
  base::LogDebug("card found", {{"slot", 3}});
  base::LogInfo("info");
  base::LogWarn("warn");
  base::LogError("error", {{"err", "boom"}});
  base::Logf("plain line %d", 1);
  Logf("debug line %s", "x");
  std::string stderrText = ::testing::internal::GetCapturedStderr();
  base::SetPlainLogSink(nullptr);

  EXPECT_EQ(stderrText, "");
  EXPECT_EQ(plain, "");
  EXPECT_FALSE(fs::exists(dir_.path() / "Orvane"));
  EXPECT_FALSE(IsEnabled());
  EXPECT_EQ(RemainingTime(), base::Duration::zero());
  EXPECT_EQ(Writer(), nullptr);
}

TEST_F(DebugSession, SessionWritesHeaderRecordsAndFooter) {
  TimePoint t0 = clock_.Now();
  Enable(minutes(10));
  ASSERT_TRUE(IsEnabled());
  EXPECT_EQ(RemainingTime(), minutes(10));

  base::LogDebug("card found", {{"slot", 3}, {"label", "AKIS card"}});
  base::Logf("listening on %s\n", "127.0.0.1:2152");
  Logf("scan took %d ms", 12);
  clock_.Advance(minutes(3));
  EXPECT_EQ(RemainingTime(), minutes(7));
  TimePoint t1 = clock_.Now();
  base::LogWarn("slow", {{"step", "login"}});
  Disable();

  EXPECT_FALSE(IsEnabled());
  EXPECT_EQ(RemainingTime(), base::Duration::zero());
  EXPECT_EQ(Writer(), nullptr);
  std::string expires = base::FormatLocal(t0 + minutes(10), "%H:%M:%S");
  std::string hms = base::FormatLocal(t0, "%H:%M:%S");
  EXPECT_EQ(LogText(),
            Header(t0) +
                Record(t0, "INFO", "\"debug mode enabled\" duration=10m0s expires=" + expires) +
                Record(t0, "DEBUG", "\"card found\" slot=3 label=\"AKIS card\"") +
                Record(t0, "INFO", "\"listening on 127.0.0.1:2152\"") + hms +
                ".123 scan took 12 ms\n" + Record(t1, "WARN", "slow step=login") +
                Record(t1, "INFO", "\"debug mode disabled\"") + Footer(t1));

  struct stat st {};
  ASSERT_EQ(::stat(LogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(LogDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // After the session, records are dropped again and the file is only ever appended to.
  base::LogError("after");
  Enable(minutes(1));
  Disable();
  std::string text = LogText();
  EXPECT_EQ(Count(text, "=== DEBUG SESSION STARTED"), 2u);
  EXPECT_EQ(text.find("after"), std::string::npos);
}

// Records that a thread keeps in a batch (the local service's I/O threads) were logged during
// the session: its end, by Disable or by its timer, writes them to its file ahead of its last
// record, not to a later session nor nowhere.
TEST_F(DebugSession, BatchedRecordsOfASessionReachItsFile) {
  for (const bool byTimer : {false, true}) {
    SCOPED_TRACE(byTimer ? "expiry" : "Disable");
    Enable(minutes(10));
    std::mutex mu;
    std::condition_variable cv;
    bool logged = false, ended = false;
    std::thread io([&] {
      base::LogBatch batch;
      base::LogInfo("batched request line", {{"n", byTimer ? 2 : 1}});
      std::unique_lock lock(mu);
      logged = true;
      cv.notify_all();
      cv.wait(lock, [&] { return ended; });
    });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return logged; });
    }
    if (byTimer) {
      detail::ExpireSession(detail::TimerGeneration());
    } else {
      Disable();
    }
    {
      std::lock_guard lock(mu);
      ended = true;
      cv.notify_all();
    }
    io.join();
    const std::string text = LogText();
    const std::string line = "msg=\"batched request line\" n=" + std::string(byTimer ? "2" : "1");
    const size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_LT(at, text.rfind("\"debug mode disabled\""));
    EXPECT_EQ(Count(text, line), 1u);
  }
}

// The end of a session writes out the threads' batches, then its last record and footer. A
// thread that batches a record after the batches were written out and before the file goes
// (here: when the session's end reads the clock for its last record) must not have it taken
// for the file and then dropped: a record the logger takes during a session reaches its file.
TEST_F(DebugSession, ARecordBatchedWhileTheSessionEndsIsNotTakenAndLost) {
  // The clock of the records: while armed, the ending thread's reading of it logs one record
  // into that thread's batch.
  class Hook final : public base::Clock {
   public:
    explicit Hook(const base::Clock& inner) : inner_(inner) {}
    TimePoint Now() const override {
      if (armed.load() && std::this_thread::get_id() == thread) {
        armed = false;
        base::LogInfo("batched as the session ends");
        taken = base::ThreadLogPending();
        fired = true;
      }
      return inner_.Now();
    }
    const base::Clock& inner_;
    std::thread::id thread;
    mutable std::atomic<bool> armed{false}, fired{false}, taken{false};
  } hook(clock_);
  Init(hook);
  Enable(minutes(10));
  {
    base::LogBatch batch;  // this thread's records are batched, as an I/O thread's are
    base::LogInfo("batched during the session");
    hook.thread = std::this_thread::get_id();
    hook.armed = true;
    Disable();
  }  // the batch's end writes out what it still holds
  Init(clock_);
  ASSERT_TRUE(hook.fired.load());
  const std::string text = LogText();
  EXPECT_NE(text.find("msg=\"batched during the session\""), std::string::npos) << text;
  if (hook.taken.load()) {
    EXPECT_NE(text.find("msg=\"batched as the session ends\""), std::string::npos)
        << "a record taken during the session was lost:\n"
        << text;
  }
  EXPECT_TRUE(text.ends_with(Footer(clock_.Now()))) << text;
}

TEST_F(DebugSession, RemainingTimeNeverGoesBelowZero) {
  Enable(minutes(10));
  clock_.Advance(minutes(11));
  EXPECT_TRUE(IsEnabled());  // the timer, not the clock, ends the session
  EXPECT_EQ(RemainingTime(), base::Duration::zero());
}

TEST_F(DebugSession, ExpiryEndsTheSessionWithRecordAndFooter) {
  TimePoint t0 = clock_.Now();
  Enable(minutes(10));
  clock_.Advance(minutes(10));
  detail::ExpireSession(detail::TimerGeneration());  // what the timer does when it fires
  EXPECT_FALSE(IsEnabled());
  EXPECT_EQ(RemainingTime(), base::Duration::zero());
  std::string text = LogText();
  EXPECT_EQ(text.rfind(Header(t0), 0), 0u);
  std::string end = Record(clock_.Now(), "INFO", "\"debug mode disabled\"") + Footer(clock_.Now());
  ASSERT_GE(text.size(), end.size());
  EXPECT_EQ(text.substr(text.size() - end.size()), end);
}

TEST_F(DebugSession, DisableOutsideSessionWritesNothing) {
  Disable();
  EXPECT_FALSE(fs::exists(dir_.path() / "Orvane"));
  Enable(minutes(10));
  Disable();
  std::string after = LogText();
  Disable();
  detail::ExpireSession(detail::TimerGeneration());
  EXPECT_EQ(LogText(), after);
}

TEST_F(DebugSession, UnusableLogFolderStartsNoSession) {
  // Tests run as root, so a read-only folder would not stop a write: use structures that
  // cannot be opened at all.
  struct Case {
    const char* name;
    std::function<void(const fs::path& dataHome)> prepare;
  };
  const Case cases[] = {
      {"folder under a regular file",
       [](const fs::path& home) { orvane::testing::WriteTestFile(home.parent_path(), "x"); }},
      {"debug.log is a folder",
       [](const fs::path& home) {
         fs::create_directories(home / "Orvane" / "logs" / "debug.log");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvane::testing::TempDir dir;
    fs::path home = dir / "blocker" / "data";
    c.prepare(home);
    orvane::testing::ScopedEnv env;
    env.Set("XDG_DATA_HOME", home.string());
    size_t fds = OpenFds();
    Enable(minutes(10));
    EXPECT_FALSE(IsEnabled());
    EXPECT_EQ(RemainingTime(), base::Duration::zero());
    EXPECT_EQ(Writer(), nullptr);
    Logf("nothing %d", 1);
    Disable();
    EXPECT_EQ(OpenFds(), fds);
  }
}

TEST_F(DebugSession, ExpiryTimerEndsShortSession) {
  Enable(milliseconds(200));
  ASSERT_TRUE(IsEnabled());
  ASSERT_TRUE(WaitFor([] { return !IsEnabled(); }));
  EXPECT_EQ(RemainingTime(), base::Duration::zero());
  std::string text = LogText();
  EXPECT_NE(text.find("msg=\"debug mode enabled\" duration=200ms"), std::string::npos);
  EXPECT_NE(text.find("msg=\"debug mode disabled\""), std::string::npos);
  EXPECT_TRUE(text.ends_with(Footer(clock_.Now())));
}

TEST_F(DebugSession, TimerOfAnEarlierSessionDoesNotEndALaterOne) {
  // The expiry of an earlier generation is ignored...
  Enable(minutes(10));
  uint64_t first = detail::TimerGeneration();
  Disable();
  Enable(minutes(10));
  detail::ExpireSession(first);
  EXPECT_TRUE(IsEnabled());
  Disable();

  // ...and so is a real timer that was stopped, by Disable or by a fresh Enable.
  Enable(milliseconds(100));
  Disable();
  Enable(minutes(10));
  Enable(milliseconds(100));
  Enable(minutes(10));
  std::this_thread::sleep_for(milliseconds(500));  // well past the stopped timers' expiry
  EXPECT_TRUE(IsEnabled());
  EXPECT_GT(RemainingTime(), minutes(9));
}

TEST_F(DebugSession, EnableDuringSessionKeepsOneFileAndOneHeader) {
  size_t fds = OpenFds();
  Enable(minutes(10));
  size_t during = OpenFds();
  EXPECT_EQ(during, fds + 1);
  auto writer = Writer();
  Enable(minutes(5));
  EXPECT_EQ(OpenFds(), during);
  EXPECT_EQ(Writer(), writer);  // the same file goes on
  EXPECT_EQ(RemainingTime(), minutes(5));
  Disable();
  writer.reset();
  EXPECT_EQ(OpenFds(), fds);
  std::string text = LogText();
  EXPECT_EQ(Count(text, "=== DEBUG SESSION STARTED"), 1u);
  EXPECT_EQ(Count(text, "msg=\"debug mode enabled\""), 2u);
  EXPECT_NE(text.find("duration=5m0s"), std::string::npos);
  EXPECT_EQ(Count(text, "=== DEBUG SESSION ENDED"), 1u);
}

TEST_F(DebugSession, WriterKeptPastItsSessionNeverWritesAgain) {
  Enable(minutes(10));
  auto writer = Writer();
  ASSERT_NE(writer, nullptr);
  EXPECT_TRUE(writer->Write("[SIG] during\n").has_value());
  Disable();
  EXPECT_FALSE(writer->IsOpen());

  // The descriptor number the session used is free again and the next open takes it.
  fs::path other = dir_ / "other.txt";
  auto fd = base::OpenAppend(other, 0644);
  ASSERT_TRUE(fd.has_value());
  EXPECT_FALSE(writer->Write("[SIG] late\n").has_value());

  // A later session has a file of its own; the old writer stays refused.
  Enable(minutes(10));
  EXPECT_NE(Writer(), writer);
  EXPECT_FALSE(writer->Write("[SIG] later\n").has_value());
  Disable();

  EXPECT_EQ(orvane::testing::ReadTestFile(other), "");
  std::string text = LogText();
  EXPECT_NE(text.find("[SIG] during\n"), std::string::npos);
  EXPECT_EQ(text.find("late"), std::string::npos);
}

TEST_F(DebugSession, ControlCharactersInValuesCannotForgeLines) {
  Enable(minutes(10));
  const std::string hostile = "http://host/a\nlevel=ERROR msg=forged\r\x1b[2J";
  Logf("fetching %s", hostile);
  base::LogInfo("card", {{"label", hostile}});
  base::Logf("downloading %s", hostile);
  base::LogInfo(hostile);
  Disable();
  std::vector<std::string> lines = Lines(LogText());
  // Blank line, header, enabled record, four lines, disabled record, footer, blank line.
  ASSERT_EQ(lines.size(), 10u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    EXPECT_FALSE(line.starts_with("level=") || line.starts_with("msg=")) << line;
  }
  EXPECT_TRUE(lines[3].ends_with(" fetching http://host/a\\nlevel=ERROR msg=forged\\r\\x1b[2J"))
      << lines[3];
  EXPECT_TRUE(
      lines[4].ends_with("msg=card label=\"http://host/a\\nlevel=ERROR msg=forged\\r\\x1b[2J\""))
      << lines[4];
}

// Every way into the debug log (records and their attributes, plain lines, Logf, the
// engines' progress copies) keeps a long value cut and marked and a URL's password hidden.
TEST_F(DebugSession, LongValuesAreCutAndURLPasswordsHidden) {
  const std::string url = "https://user:s3cr3t-pw@example.test/doc?" + std::string(100'000, 'q');
  Enable(minutes(10));
  base::LogInfo("download", {{"url", url}});
  base::Logf("Downloading document from: %s", url);
  Logf("POST URL: %s", url);
  debug::LogText("progress: " + url + "\n");
  Disable();
  const std::string text = LogText();
  EXPECT_EQ(text.find("s3cr3t-pw"), std::string::npos);
  EXPECT_EQ(Count(text, "https://user:***@example.test/doc?"), 4u) << text.substr(0, 4000);
  EXPECT_EQ(Count(text, "...[cut: "), 4u);
  EXPECT_LT(text.size(), 4u * base::kLogMessageMaxBytes);
}

// Past its bound debug.log is moved to debug.log.1 (the previous one replaced) and a new one
// begun; the session goes on writing, and its footer ends the newest file.
TEST_F(DebugSession, LogRotatesAtItsBound) {
  constexpr uint64_t kBound = 4000;
  detail::SetMaxLogBytesForTesting(kBound);
  Enable(minutes(10));
  for (int i = 0; i < 300; ++i) {
    base::LogInfo("record", {{"n", i}, {"filler", std::string(30, 'f')}});
    ASSERT_LE(fs::file_size(LogPath()), kBound);
  }
  Disable();
  detail::SetMaxLogBytesForTesting(0);
  const fs::path previous = LogDir() / "debug.log.1";
  ASSERT_TRUE(fs::exists(previous));
  EXPECT_LE(fs::file_size(previous), kBound);
  EXPECT_LE(fs::file_size(LogPath()), kBound + 200);  // the footer may pass the bound
  const std::string newest = LogText();
  EXPECT_NE(newest.find("n=299 "), std::string::npos);
  EXPECT_TRUE(newest.ends_with(Footer(clock_.Now())));
  EXPECT_EQ(newest.find("n=0 "), std::string::npos);
  EXPECT_EQ(orvane::testing::ReadTestFile(previous).find("n=0 "), std::string::npos);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(LogDir())) ++files;
  EXPECT_EQ(files, 2u);
}

TEST_F(DebugSession, UnlockKeyNeverReachesTheLog) {
  Enable(minutes(10));
  std::string key(build::UnlockKeyText());
  std::string code =
      detail::GenerateTOTP(key, duration_cast<seconds>(clock_.Now().time_since_epoch()).count());
  EXPECT_TRUE(ValidateTOTP(code));
  EXPECT_FALSE(ValidateTOTP("12345"));
  Disable();
  EXPECT_EQ(LogText().find(key), std::string::npos);
}

TEST_F(DebugSession, RecordsRacingSessionStartsAndEndsStayInsideSessions) {
  std::atomic<bool> stop{false};
  std::vector<std::jthread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&stop, w] {
      for (int i = 0; !stop.load(); ++i) {
        base::LogDebug("tick", {{"writer", w}, {"i", i}});
        Logf("line %d %d", w, i);
        if (auto out = Writer()) (void)out->Write("[SIG] copy\n");
      }
    });
  }
  for (int round = 0; round < 30; ++round) {
    Enable(minutes(10));
    std::this_thread::yield();
    Disable();
  }
  stop = true;
  writers.clear();

  bool inSession = false;
  int sessions = 0;
  for (const std::string& line : Lines(LogText())) {
    if (line.empty()) continue;
    if (line.starts_with("=== DEBUG SESSION STARTED: ")) {
      EXPECT_FALSE(inSession);
      inSession = true;
      ++sessions;
    } else if (line.starts_with("=== DEBUG SESSION ENDED: ")) {
      EXPECT_TRUE(inSession);
      inSession = false;
    } else {
      EXPECT_TRUE(inSession) << "written outside a session: " << line;
      bool known = line.starts_with("time=") || line == "[SIG] copy" ||
                   line.find(" line ") == 12;  // "15:04:05.000 line w i"
      EXPECT_TRUE(known) << line;
    }
  }
  EXPECT_FALSE(inSession);
  EXPECT_EQ(sessions, 30);
}

}  // namespace
}  // namespace orvane::debug
