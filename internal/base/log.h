#pragma once
// The process-wide loggers.
//
// Structured records: "time=... level=... msg=... key=value ..." lines. A value holding a blank,
// a quote, an equals sign, a control character or invalid UTF-8 is quoted with escapes, so no
// value can forge a line. Until a structured logger is installed, records of level INFO and
// above go to the plain line logger as "LEVEL msg key=value".
//
// Plain lines (Logf): once a structured logger is installed each line becomes an INFO record
// whose message is the line; before that they go to the plain sink, by default standard error
// with a "2006/01/02 15:04:05 " prefix.
//
// What reaches a line is bounded and keeps no URL password: the message is cut at
// kLogMessageMaxBytes and every attribute value at kLogValueMaxBytes (CutText, marked as cut),
// and the passwords of URLs in both are shown as "***" (HideURLPasswords).
//
// Batched lines (LogBatch): a thread on a hot path (an HTTP server's I/O thread) may keep the
// lines it logs in memory and write them out together, so that a request costs no write of its
// own. Its lines keep their order and each stays whole; each is formatted, its time included,
// when it is logged. They are written out when the thread calls FlushThreadLog (its owner does
// so at least every 100 ms), when they pass kLogBatchMaxBytes, when any thread calls FlushLogs,
// when a logger or sink is installed or removed (to the one in place when they were logged,
// before the call returns), and when the batch ends.
//
// Lines of several threads never interleave within a line: writes to standard error are made
// one at a time, and a sink is given whole lines (one or more).
//
// All functions here are thread-safe.
#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/format.h"

namespace orvane::base {

// A message is the caller's pattern with several values, each cut at kLogValueMaxBytes where
// it was formatted (kLogValueFormat); its own bound catches the lines that come whole from
// outside (a reply's text, a plain line of outside text).
inline constexpr size_t kLogMessageMaxBytes = 4 * kLogValueMaxBytes;

enum class LogLevel : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

struct LogAttr {
  LogAttr(std::string_view k, const FormatArg& v) : key(k), value(FormatArgs("%v", {&v, 1})) {}
  std::string key;
  std::string value;
};

// Receives one or more whole lines, each with its line break.
using LogSink = std::function<void(std::string_view text)>;

struct StructuredLoggerOptions {
  LogSink sink;                         // receives whole lines, line breaks included
  const std::atomic<int>* minLevel;     // records below it are dropped (read atomically)
  const Clock* clock = &SystemClock();  // times of the records
};

void InstallStructuredLogger(StructuredLoggerOptions options);
// Back to no structured logger (tests).
void UninstallStructuredLogger();
// Where plain lines go while no structured logger is installed (nullptr: standard error).
void SetPlainLogSink(LogSink sink);

// Whether a record of level (a plain line counts as kInfo) would reach a log now: callers may
// skip building what it would say.
bool LogEnabled(LogLevel level);

void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {});
inline void LogDebug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
  Log(LogLevel::kDebug, msg, attrs);
}
inline void LogInfo(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
  Log(LogLevel::kInfo, msg, attrs);
}
inline void LogWarn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
  Log(LogLevel::kWarn, msg, attrs);
}
inline void LogError(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
  Log(LogLevel::kError, msg, attrs);
}

// One plain line (a final line break is dropped).
void LogLine(std::string_view line);
template <class... A>
void Logf(std::string_view pattern, const A&... args) {
  LogLine(Sprintf(pattern, args...));
}

// A batch holds up to this many bytes of lines before it is written out on its own.
inline constexpr size_t kLogBatchMaxBytes = 64 * 1024;

// While a LogBatch lives, the lines that its thread logs are batched (see the top of this file).
// Made and destroyed on the same thread, one at a time per thread; its end writes out what it
// holds. onFirstLine, when given, is called on that thread when a line comes to an empty batch
// (no lock held), so that its owner can see to the next flush; it must not log.
class LogBatch {
 public:
  explicit LogBatch(std::function<void()> onFirstLine = {});
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Writes out the calling thread's batched lines (nothing when it has no LogBatch).
void FlushThreadLog();
// Whether the calling thread has batched lines not yet written out.
bool ThreadLogPending();
// Writes out the batched lines of every thread (a program about to end calls it).
void FlushLogs();

// The text of one record, line break included.
std::string FormatLogRecord(TimePoint t, LogLevel level, std::string_view msg,
                            std::initializer_list<LogAttr> attrs);
// A value as the record writes it: as it stands, or quoted with escapes.
std::string LogValue(std::string_view value);
// A text as the logs keep it: URL passwords hidden, cut at maxBytes (nothing escaped).
std::string LogSafe(std::string_view text, size_t maxBytes = kLogValueMaxBytes);
std::string_view LevelName(LogLevel level);

}  // namespace orvane::base
