#include "internal/base/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <memory>
#include <mutex>

namespace orvane::base {
namespace {

struct State {
  std::mutex mu;
  std::shared_ptr<const StructuredLoggerOptions> structured;
  LogSink plain;
};

State& GlobalState() {
  static State* s = new State();  // never destroyed: loggers are used until the process ends
  return *s;
}

std::shared_ptr<const StructuredLoggerOptions> Structured() {
  State& s = GlobalState();
  std::lock_guard lock(s.mu);
  return s.structured;
}

void WritePlain(std::string_view line) {
  State& s = GlobalState();
  LogSink sink;
  {
    std::lock_guard lock(s.mu);
    sink = s.plain;
  }
  std::string text = FormatLocal(SystemClock().Now(), "%Y/%m/%d %H:%M:%S ");
  text.append(LogSafe(line, kLogMessageMaxBytes));
  if (text.empty() || text.back() != '\n') text += '\n';
  if (sink) {
    sink(text);
  } else {
    ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
  }
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f || c >= 0x80) {
      if (c < 0x80) return true;
      // Non-ASCII letters are fine when they are valid UTF-8; quote otherwise.
      size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
      if (len == 0 || i + len > s.size()) return true;
      for (size_t k = 1; k < len; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return true;
      }
      if (c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) return true;  // C1 controls
      if (c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
           static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        return true;  // line and paragraph separators
      }
      i += len - 1;
    }
  }
  return false;
}

}  // namespace

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  return "INFO";
}

std::string LogValue(std::string_view s) {
  return NeedsQuoting(s) ? QuoteString(s) : std::string(s);
}

std::string LogSafe(std::string_view text, size_t maxBytes) {
  return CutText(HideURLPasswords(text), maxBytes);
}

std::string FormatLogRecord(TimePoint t, LogLevel level, std::string_view msg,
                            std::initializer_list<LogAttr> attrs) {
  std::string line = "time=";
  line += FormatRFC3339Millis(t);
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  line += LogValue(LogSafe(msg, kLogMessageMaxBytes));
  for (const auto& a : attrs) {
    line += ' ';
    line += LogValue(a.key);
    line += '=';
    line += LogValue(LogSafe(a.value));
  }
  line += '\n';
  return line;
}

void InstallStructuredLogger(StructuredLoggerOptions options) {
  State& s = GlobalState();
  auto ptr = std::make_shared<const StructuredLoggerOptions>(std::move(options));
  std::lock_guard lock(s.mu);
  s.structured = std::move(ptr);
}

void UninstallStructuredLogger() {
  State& s = GlobalState();
  std::lock_guard lock(s.mu);
  s.structured.reset();
}

void SetPlainLogSink(LogSink sink) {
  State& s = GlobalState();
  std::lock_guard lock(s.mu);
  s.plain = std::move(sink);
}

void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  auto logger = Structured();
  if (!logger) {
    if (level < LogLevel::kInfo) return;
    std::string line(LevelName(level));
    line += ' ';
    line += msg;
    for (const auto& a : attrs) line += " " + LogValue(a.key) + "=" + LogValue(LogSafe(a.value));
    WritePlain(line);
    return;
  }
  if (logger->minLevel && static_cast<int>(level) < logger->minLevel->load()) return;
  std::string text = FormatLogRecord(logger->clock->Now(), level, msg, attrs);
  if (logger->sink) logger->sink(text);
}

void LogLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (Structured()) {
    Log(LogLevel::kInfo, line);
  } else {
    WritePlain(line);
  }
}

}  // namespace orvane::base
