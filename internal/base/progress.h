#pragma once
// Progress lines of the signature engines. Their words are fixed; where they go is the
// caller's choice: every engine call takes a ProgressSink in its options. The default one
// (debug::StandardProgress) writes standard output and copies the lines that the debug log
// receives during a debug session; tests capture the lines with ProgressCapture, without
// touching file descriptors.
//
// One escaping rule for every line: each value that Progress::Printf places into a pattern has
// its control characters escaped (\n \r \t \e as \x1b, ...), so a certificate name, a URL or a
// user name from outside can never start a line of its own. Patterns and the lines given to
// Println are the program's own texts and are written as they stand.
//
// Thread-safety: engines on several tasks may share one sink; every sink here is thread-safe
// and receives the text of one call whole, in one Write.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/format.h"

namespace orvane::base {

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // The text of one call, line ends included. toDebugLog: the line is one that the debug log
  // also receives during a debug session (the CAdES engine's and the issuer-chain search's
  // lines; not those of the CRL, OCSP and timestamp clients, the walkers and the encoders).
  virtual void Write(std::string_view text, bool toDebugLog) = 0;
};

// Standard output, flushed after each text; the debug-log mark is ignored.
ProgressSink& StdoutProgress();
// Drops everything.
ProgressSink& DiscardProgress();
// The process log: each line of a text becomes one plain line of the process-wide logger
// (LogLine in log.h), an INFO record once the structured logger is installed. The debug-log
// mark is ignored: the structured logger's destination decides where the lines go.
ProgressSink& LogProgress();

// Keeps every text in order (tests).
class ProgressCapture final : public ProgressSink {
 public:
  void Write(std::string_view text, bool toDebugLog) override;
  // Everything written, as standard output would have shown it.
  std::string Text() const;
  // Only the texts marked for the debug log, each ended by one line feed.
  std::string DebugText() const;
  // Text() cut into lines (without their line feeds); a last line without one is kept.
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::string text_;
  std::string debug_;
};

// What the engines print through: a sink and the debug-log mark of one kind of line.
class Progress {
 public:
  // Lines that stay on standard output.
  static Progress Plain(ProgressSink& sink) { return Progress(sink, false); }
  // Lines that the debug log copies during a session.
  static Progress Logged(ProgressSink& sink) { return Progress(sink, true); }

  // The pattern filled with the values (base::FormatArgs verbs), each value's control
  // characters escaped.
  template <class... A>
  void Printf(std::string_view pattern, const A&... values) const {
    if constexpr (sizeof...(A) == 0) {
      sink_->Write(FormatArgs(pattern, {}, {.escapeControls = true}), toDebugLog_);
    } else {
      const FormatArg list[] = {FormatArg(values)...};
      sink_->Write(FormatArgs(pattern, list, {.escapeControls = true}), toDebugLog_);
    }
  }
  // The line as it stands and a line feed (Go's Println of one text).
  void Println(std::string_view line) const;
  // Text as it stands, nothing added (text the program composed itself).
  void Write(std::string_view text) const { sink_->Write(text, toDebugLog_); }

  ProgressSink& Sink() const { return *sink_; }
  bool ToDebugLog() const { return toDebugLog_; }

 private:
  Progress(ProgressSink& sink, bool toDebugLog) : sink_(&sink), toDebugLog_(toDebugLog) {}
  ProgressSink* sink_;
  bool toDebugLog_;
};

}  // namespace orvane::base
