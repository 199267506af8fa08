#include "internal/base/log.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::base {
namespace {

using namespace std::chrono;

class Capture {
 public:
  LogSink Sink() {
    return [this](std::string_view s) {
      std::lock_guard lock(mu_);
      text_ += s;
      ++calls_;
    };
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // How many times the sink was given text.
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::string text_;
  int calls_ = 0;
};

// Runs steps on a thread of its own that holds a LogBatch: each call of Run waits until its
// step has run there.
class BatchingThread {
 public:
  explicit BatchingThread(std::function<void()> onFirstLine = {})
      : thread_([this, onFirstLine = std::move(onFirstLine)] {
          LogBatch batch(onFirstLine);
          std::unique_lock lock(mu_);
          while (true) {
            cv_.wait(lock, [&] { return step_ || done_; });
            if (!step_) return;
            step_();
            step_ = nullptr;
            cv_.notify_all();
          }
        }) {}
  ~BatchingThread() { End(); }
  void Run(std::function<void()> step) {
    std::unique_lock lock(mu_);
    step_ = std::move(step);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !step_; });
  }
  // Ends the thread, and with it its batch.
  void End() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> step_;
  bool done_ = false;
  std::thread thread_;  // last: started once the rest is made
};

// The lines of the text without their "2006/01/02 15:04:05 " prefix.
std::vector<std::string> PlainLines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start + 20, end - start - 20));
    start = end + 1;
  }
  return lines;
}

TEST(Log, RecordsAreKeyValueLinesWithQuotedValues) {
  EXPECT_EQ(LogValue("plain"), "plain");
  EXPECT_EQ(LogValue(""), "\"\"");
  EXPECT_EQ(LogValue("two words"), "\"two words\"");
  EXPECT_EQ(LogValue("a=b"), "\"a=b\"");
  EXPECT_EQ(LogValue("say \"hi\""), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(LogValue("line\nlevel=ERROR"), "\"line\\nlevel=ERROR\"");
  EXPECT_EQ(LogValue("T\xc3\xbcrk"), "T\xc3\xbcrk");
  EXPECT_EQ(LogValue("bad\xff"), "\"bad\\xff\"");
  EXPECT_EQ(LogValue("sep\xe2\x80\xa8x"), "\"sep\\u2028x\"");
}

TEST(Log, StructuredLoggerHonoursItsLevelAndTakesPlainLines) {
  Capture cap;
  std::atomic<int> level{100};
  ManualClock clock(TimePoint(seconds(1709634030)));
  InstallStructuredLogger({cap.Sink(), &level, &clock});
  LogError("dropped");
  Logf("plain %d", 1);
  EXPECT_EQ(cap.Text(), "");
  level = -4;
  LogDebug("card found", {{"slot", 3}, {"label", "AKIS card"}});
  Logf("listening on %s\n", "127.0.0.1:2152");
  UninstallStructuredLogger();
  std::string ts = FormatRFC3339Millis(clock.Now());
  EXPECT_EQ(cap.Text(), "time=" + ts +
                            " level=DEBUG msg=\"card found\" slot=3 label=\"AKIS card\"\n" +
                            "time=" + ts + " level=INFO msg=\"listening on 127.0.0.1:2152\"\n");
}

TEST(Log, PlainLinesGoToThePlainSinkWithoutStructuredLogger) {
  Capture cap;
  SetPlainLogSink(cap.Sink());
  Logf("Starting server on %s", ":8080");
  LogDebug("not shown");
  LogWarn("careful", {{"k", "v"}});
  SetPlainLogSink(nullptr);
  std::string text = cap.Text();
  EXPECT_NE(text.find(" Starting server on :8080\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" WARN careful k=v\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("not shown"), std::string::npos);
  // "2006/01/02 15:04:05 " prefix
  ASSERT_GE(text.size(), 20u);
  EXPECT_EQ(text[4], '/');
  EXPECT_EQ(text[19], ' ');
}

// A record keeps each attribute value cut at kLogValueMaxBytes and its message at
// kLogMessageMaxBytes, both marked, and shows no URL password.
TEST(Log, RecordsCutLongValuesAndHideURLPasswords) {
  const TimePoint t = TimePoint(seconds(1709634030));
  const std::string url = "https://u:s3cr3t@h/" + std::string(3 * kLogValueMaxBytes, 'p');
  const std::string line =
      FormatLogRecord(t, LogLevel::kInfo, "line " + url + std::string(kLogMessageMaxBytes, 'm'),
                      {{"url", url}, {"n", 7}});
  EXPECT_EQ(line.find("s3cr3t"), std::string::npos);
  // The marker holds a blank: the cut value is quoted.
  EXPECT_NE(line.find(" url=\"https://u:***@h/ppp"), std::string::npos);
  EXPECT_NE(line.find("p...[cut: " + std::to_string(url.size() - 3) + " bytes]\" n=7\n"),
            std::string::npos)
      << line.substr(line.size() - 100);
  EXPECT_NE(line.find("...[cut: " + std::to_string(5 + url.size() - 3 + kLogMessageMaxBytes) +
                      " bytes]\" url="),
            std::string::npos);
  EXPECT_LT(line.size(), kLogMessageMaxBytes + kLogValueMaxBytes + 200);
}

// A batching thread's lines wait for a flush; then they come in one piece, in their order.
// What a thread without a batch logs is written at once.
TEST(Log, BatchedLinesWaitForAFlush) {
  Capture cap;
  SetPlainLogSink(cap.Sink());
  BatchingThread t;
  t.Run([] {
    Logf("one");
    LogWarn("two", {{"k", "v"}});
    LogDebug("not shown");
    Logf("three");
    EXPECT_TRUE(ThreadLogPending());
  });
  EXPECT_EQ(cap.Calls(), 0);
  Logf("direct");
  EXPECT_EQ(PlainLines(cap.Text()), std::vector<std::string>{"direct"});
  t.Run([] {
    FlushThreadLog();
    EXPECT_FALSE(ThreadLogPending());
  });
  EXPECT_EQ(cap.Calls(), 2);
  EXPECT_EQ(PlainLines(cap.Text()),
            (std::vector<std::string>{"direct", "one", "WARN two k=v", "three"}));
  t.End();
  SetPlainLogSink(nullptr);
}

// The batch's owner hears of the first line that comes to an empty batch, on its own thread,
// so that it can see to the next flush; not of the lines that follow it.
TEST(Log, TheOwnerHearsOfTheFirstLineOfAnEmptyBatch) {
  Capture cap;
  SetPlainLogSink(cap.Sink());
  int heard = 0;  // the batching thread's alone
  BatchingThread t([&heard] { ++heard; });
  t.Run([&] {
    LogDebug("dropped: not a line");
    EXPECT_EQ(heard, 0);
    Logf("one");
    Logf("two");
    EXPECT_EQ(heard, 1);
    FlushThreadLog();
    Logf("three");
    EXPECT_EQ(heard, 2);
  });
  t.End();
  EXPECT_EQ(PlainLines(cap.Text()), (std::vector<std::string>{"one", "two", "three"}));
  SetPlainLogSink(nullptr);
}

// Batched lines are written out by FlushLogs from any thread, by the end of their batch, once
// they pass the batch's bound, and by a change of logger or sink, which gives them to the one
// they were logged for before it returns.
TEST(Log, BatchedLinesAreWrittenOutWithoutTheirThread) {
  struct Case {
    const char* name;
    std::function<void(BatchingThread&)> writeOut;
  };
  const Case cases[] = {
      {"FlushLogs", [](BatchingThread&) { FlushLogs(); }},
      {"end of the batch", [](BatchingThread& t) { t.End(); }},
      {"another plain sink", [](BatchingThread&) { SetPlainLogSink([](std::string_view) {}); }},
      {"a structured logger",
       [](BatchingThread&) {
         InstallStructuredLogger({[](std::string_view) {}, nullptr});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap;
    SetPlainLogSink(cap.Sink());
    BatchingThread t;
    t.Run([] { Logf("batched"); });
    EXPECT_EQ(cap.Text(), "");
    c.writeOut(t);
    EXPECT_EQ(PlainLines(cap.Text()), std::vector<std::string>{"batched"});
    t.End();
    UninstallStructuredLogger();
    SetPlainLogSink(nullptr);
  }

  // Past the bound the batch writes itself out, in whole lines.
  Capture cap;
  SetPlainLogSink(cap.Sink());
  BatchingThread t;
  const std::string filler(1000, 'x');
  t.Run([&] {
    for (size_t n = 0; n * filler.size() < kLogBatchMaxBytes; ++n) Logf("%d %s", n, filler);
  });
  EXPECT_EQ(cap.Calls(), 1);
  const std::string text = cap.Text();
  EXPECT_GE(text.size(), kLogBatchMaxBytes);
  EXPECT_EQ(text.back(), '\n');
  auto lines = PlainLines(text);
  for (size_t n = 0; n < lines.size(); ++n) EXPECT_EQ(lines[n], std::to_string(n) + " " + filler);
  t.End();
  SetPlainLogSink(nullptr);
}

// A structured logger's records are batched the same way, at the level they were logged with;
// LogEnabled tells its level.
TEST(Log, StructuredRecordsAreBatchedToo) {
  Capture cap;
  std::atomic<int> level{0};
  ManualClock clock(TimePoint(seconds(1709634030)));
  InstallStructuredLogger({cap.Sink(), &level, &clock});
  EXPECT_TRUE(LogEnabled(LogLevel::kInfo));
  EXPECT_FALSE(LogEnabled(LogLevel::kDebug));
  BatchingThread t;
  t.Run([] {
    LogDebug("dropped");
    Logf("kept %d", 1);
  });
  level = -4;  // too late for the record dropped when it was logged
  EXPECT_TRUE(LogEnabled(LogLevel::kDebug));
  EXPECT_EQ(cap.Text(), "");
  UninstallStructuredLogger();
  EXPECT_EQ(cap.Text(),
            "time=" + FormatRFC3339Millis(clock.Now()) + " level=INFO msg=\"kept 1\"\n");
  EXPECT_TRUE(LogEnabled(LogLevel::kInfo));  // plain lines again
  EXPECT_FALSE(LogEnabled(LogLevel::kDebug));
}

}  // namespace
}  // namespace orvane::base
