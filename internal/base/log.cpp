#include "internal/base/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

namespace orvane::base {

// Where lines go: the structured logger when one is installed, else the plain sink (standard
// error when none is set). Replaced whole at every change, so that a batch can tell whether the
// destination of its lines is still the one in place.
struct Dest {
  std::shared_ptr<const StructuredLoggerOptions> structured;
  LogSink plain;
};

// A thread's batched lines: the owner appends, any thread may write them out.
struct LogBatch::State {
  std::function<void()> onFirstLine;  // the owner's, called on its thread
  std::mutex mu;
  std::string text;  // whole lines, for dest
  std::shared_ptr<const Dest> dest;
  uint64_t generation = UINT64_MAX;  // Loggers::generation when dest was taken
  void FlushLocked();
};

namespace {

struct Loggers {
  std::mutex mu;  // guards dest
  std::shared_ptr<const Dest> dest = std::make_shared<const Dest>();
  std::atomic<uint64_t> generation{0};  // counts the changes of dest
  // LogEnabled's view, read without the lock.
  std::atomic<bool> structuredOn{false};
  std::atomic<const std::atomic<int>*> minLevel{nullptr};
  std::mutex stderrMu;   // one write to standard error at a time
  std::mutex batchesMu;  // guards batches
  std::vector<LogBatch::State*> batches;
};

Loggers& GlobalState() {
  static Loggers* s = new Loggers();  // never destroyed: loggers are used until the process ends
  return *s;
}

thread_local LogBatch::State* tBatch = nullptr;

std::shared_ptr<const Dest> CurrentDest() {
  Loggers& s = GlobalState();
  std::lock_guard lock(s.mu);
  return s.dest;
}

// Puts the destination that change makes of the current one in its place, then writes out
// what batches hold to where it was logged to.
template <class Change>
void ChangeDest(const Change& change) {
  Loggers& s = GlobalState();
  {
    std::lock_guard lock(s.mu);
    Dest next = *s.dest;
    change(next);
    s.structuredOn = next.structured != nullptr;
    s.minLevel = next.structured ? next.structured->minLevel : nullptr;
    s.dest = std::make_shared<const Dest>(std::move(next));
    s.generation.fetch_add(1, std::memory_order_acq_rel);
  }
  FlushLogs();
}

// The whole text, one write at a time, so that lines of several threads never interleave.
void WriteStderr(std::string_view text) {
  Loggers& s = GlobalState();
  std::lock_guard lock(s.stderrMu);
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to write: the lines are lost, nothing else is
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void Deliver(const Dest& d, std::string_view text) {
  if (d.structured) {
    if (d.structured->sink) d.structured->sink(text);
  } else if (d.plain) {
    d.plain(text);
  } else {
    WriteStderr(text);
  }
}

// A plain line as written: the local time, the line (bounded, no URL password), a line break.
std::string PlainText(std::string_view line) {
  std::string text = FormatLocal(SystemClock().Now(), "%Y/%m/%d %H:%M:%S ");
  text.append(LogSafe(line, kLogMessageMaxBytes));
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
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
  auto ptr = std::make_shared<const StructuredLoggerOptions>(std::move(options));
  ChangeDest([&](Dest& d) { d.structured = std::move(ptr); });
}

void UninstallStructuredLogger() {
  ChangeDest([](Dest& d) { d.structured.reset(); });
}

void SetPlainLogSink(LogSink sink) {
  ChangeDest([&](Dest& d) { d.plain = std::move(sink); });
}

bool LogEnabled(LogLevel level) {
  Loggers& s = GlobalState();
  if (!s.structuredOn.load(std::memory_order_acquire)) return level >= LogLevel::kInfo;
  const std::atomic<int>* min = s.minLevel.load(std::memory_order_acquire);
  return min == nullptr || static_cast<int>(level) >= min->load();
}

namespace {

// The text that d is given for a record; empty when d drops it.
std::string RecordText(const Dest& d, LogLevel level, std::string_view msg,
                       std::initializer_list<LogAttr> attrs) {
  if (!d.structured) {
    if (level < LogLevel::kInfo) return {};
    std::string line(LevelName(level));
    line += ' ';
    line += msg;
    for (const auto& a : attrs) line += " " + LogValue(a.key) + "=" + LogValue(LogSafe(a.value));
    return PlainText(line);
  }
  const StructuredLoggerOptions& o = *d.structured;
  if (o.minLevel && static_cast<int>(level) < o.minLevel->load()) return {};
  return FormatLogRecord(o.clock->Now(), level, msg, attrs);
}

// Hands the text made for the destination to it, or to the thread's batch.
template <class Make>
void Emit(const Make& make) {
  if (LogBatch::State* b = tBatch) {
    bool first = false;
    {
      std::lock_guard lock(b->mu);
      const uint64_t generation = GlobalState().generation.load(std::memory_order_acquire);
      if (generation != b->generation) {
        std::shared_ptr<const Dest> d = CurrentDest();
        if (d != b->dest) {
          b->FlushLocked();  // nothing, unless a change is just being made: it waits for this
          b->dest = std::move(d);
        }
        b->generation = generation;
      }
      const bool wasEmpty = b->text.empty();
      b->text += make(*b->dest);
      if (b->text.size() >= kLogBatchMaxBytes) b->FlushLocked();
      first = wasEmpty && !b->text.empty();
    }
    if (first && b->onFirstLine) b->onFirstLine();
    return;
  }
  std::shared_ptr<const Dest> d = CurrentDest();
  std::string text = make(*d);
  if (!text.empty()) Deliver(*d, text);
}

}  // namespace

void LogBatch::State::FlushLocked() {
  if (text.empty()) return;
  Deliver(*dest, text);
  text.clear();
}

LogBatch::LogBatch(std::function<void()> onFirstLine) : state_(std::make_unique<State>()) {
  state_->onFirstLine = std::move(onFirstLine);
  Loggers& s = GlobalState();
  {
    std::lock_guard lock(s.batchesMu);
    s.batches.push_back(state_.get());
  }
  tBatch = state_.get();
}

LogBatch::~LogBatch() {
  tBatch = nullptr;
  {
    std::lock_guard lock(state_->mu);
    state_->FlushLocked();
  }
  Loggers& s = GlobalState();
  std::lock_guard lock(s.batchesMu);
  std::erase(s.batches, state_.get());
}

void FlushThreadLog() {
  if (LogBatch::State* b = tBatch) {
    std::lock_guard lock(b->mu);
    b->FlushLocked();
  }
}

bool ThreadLogPending() {
  LogBatch::State* b = tBatch;
  if (b == nullptr) return false;
  std::lock_guard lock(b->mu);
  return !b->text.empty();
}

void FlushLogs() {
  Loggers& s = GlobalState();
  std::lock_guard lock(s.batchesMu);
  for (LogBatch::State* b : s.batches) {
    std::lock_guard batchLock(b->mu);
    b->FlushLocked();
  }
}

void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  if (!LogEnabled(level)) return;
  Emit([&](const Dest& d) { return RecordText(d, level, msg, attrs); });
}

void LogLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!LogEnabled(LogLevel::kInfo)) return;
  Emit([&](const Dest& d) {
    return d.structured ? RecordText(d, LogLevel::kInfo, line, {}) : PlainText(line);
  });
}

}  // namespace orvane::base
