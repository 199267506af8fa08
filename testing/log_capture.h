#pragma once
// Captures the process-wide structured log (debug records included) for the scope of a test.
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every record so far (those that threads keep in batches, base::LogBatch, included), one
  // line each, without the line break.
  std::vector<std::string> Lines() const;
  // The records whose message is msg (the msg=... field, quoted or not).
  std::vector<std::string> Records(std::string_view msg) const;
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
  std::atomic<int> level_{-4};
};

}  // namespace orvane::testing
