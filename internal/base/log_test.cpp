#include "internal/base/log.h"

#include <gtest/gtest.h>

#include <mutex>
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
    };
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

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

}  // namespace
}  // namespace orvane::base
