/*
 * Three process-wide sinks, each a function-local static built on first use, plus a capturing sink
 * for tests and Progress::Println. Stdout writes and flushes each text at once, Discard drops it,
 * and ProcessLog hands each line to LogLine. ProgressCapture keeps all text and, apart from it,
 * the debug-marked texts, under one mutex.
 */
#include "internal/base/progress.h"

#include <cstdio>

#include "internal/base/log.h"

namespace orvane::base {
namespace {

class Stdout final : public ProgressSink {
 public:
  void Write(std::string_view text, bool) override {
    // One stdio call per text: lines of engines on different tasks do not interleave.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
};

class Discard final : public ProgressSink {
 public:
  void Write(std::string_view, bool) override {}
};

class ProcessLog final : public ProgressSink {
 public:
  void Write(std::string_view text, bool) override {
    // Each line goes to LogLine without its line feed, and a text that ends in a line feed stops
    // once remove_prefix empties it, so no empty last line is logged: "a\nb\n" gives "a" and then
    // "b".
    while (!text.empty()) {
      const size_t end = text.find('\n');
      LogLine(text.substr(0, end));
      if (end == std::string_view::npos) break;
      text.remove_prefix(end + 1);
    }
  }
};

}  // namespace

ProgressSink& StdoutProgress() {
  static Stdout sink;
  return sink;
}

ProgressSink& DiscardProgress() {
  static Discard sink;
  return sink;
}

ProgressSink& LogProgress() {
  static ProcessLog sink;
  return sink;
}

void ProgressCapture::Write(std::string_view text, bool toDebugLog) {
  std::lock_guard lock(mu_);
  text_ += text;
  if (toDebugLog) {
    // Dropping one trailing line feed before adding one ends each debug entry with exactly one,
    // whether or not the text had it.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    debug_ += text;
    debug_ += '\n';
  }
}

std::string ProgressCapture::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

std::string ProgressCapture::DebugText() const {
  std::lock_guard lock(mu_);
  return debug_;
}

std::vector<std::string> ProgressCapture::Lines() const {
  std::string text = Text();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void ProgressCapture::Clear() {
  std::lock_guard lock(mu_);
  text_.clear();
  debug_.clear();
}

void Progress::Println(std::string_view line) const {
  std::string text;
  text.reserve(line.size() + 1);
  text += line;
  text += '\n';
  sink_->Write(text, toDebugLog_);
}

}  // namespace orvane::base
