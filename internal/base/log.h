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
// All functions here are thread-safe.
#include <atomic>
#include <functional>
#include <initializer_list>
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

using LogSink = std::function<void(std::string_view text)>;

struct StructuredLoggerOptions {
  LogSink sink;                         // receives whole lines, line break included
  const std::atomic<int>* minLevel;     // records below it are dropped (read atomically)
  const Clock* clock = &SystemClock();  // times of the records
};

void InstallStructuredLogger(StructuredLoggerOptions options);
// Back to no structured logger (tests).
void UninstallStructuredLogger();
// Where plain lines go while no structured logger is installed (nullptr: standard error).
void SetPlainLogSink(LogSink sink);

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

// The text of one record, line break included.
std::string FormatLogRecord(TimePoint t, LogLevel level, std::string_view msg,
                            std::initializer_list<LogAttr> attrs);
// A value as the record writes it: as it stands, or quoted with escapes.
std::string LogValue(std::string_view value);
// A text as the logs keep it: URL passwords hidden, cut at maxBytes (nothing escaped).
std::string LogSafe(std::string_view text, size_t maxBytes = kLogValueMaxBytes);
std::string_view LevelName(LogLevel level);

}  // namespace orvane::base
