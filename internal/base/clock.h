#pragma once
// Time: an injectable clock, a wait that a stop ends, and local-time formatting with the zone
// offset of the moment (tm_gmtoff), as RFC 3339 and in the fixed layouts of the logs.
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvane::base {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

// The system's wall clock. Thread-safe; lives for the whole process.
const Clock& SystemClock();

// Waits d unless stop is requested first: false when it was (also before the call).
bool SleepFor(std::stop_token stop, std::chrono::milliseconds d);

// A clock for tests: stands still until moved. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start) : now_(start) {}
  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(TimePoint t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_;
};

// Broken-down local time of t (localtime_r), tm_gmtoff included.
std::tm LocalTime(TimePoint t);
// strftime of the local time of t.
std::string FormatLocal(TimePoint t, const char* layout);
// strftime of t in UTC (gmtime_r).
std::string FormatUTC(TimePoint t, const char* layout);

// 2006-01-02T15:04:05+03:00 ("Z" for a zero offset), local time.
std::string FormatRFC3339(TimePoint t);
// 2006-01-02T15:04:05.000+03:00: always three digits of milliseconds.
std::string FormatRFC3339Millis(TimePoint t);
// 2006-01-02T15:04:05.123456789+03:00 with trailing zeros of the fraction dropped (and the
// dot with them when the fraction is zero).
std::string FormatRFC3339Nano(TimePoint t);
// Reads an RFC 3339 date-time (fraction optional, "Z" or an offset).
Result<TimePoint> ParseRFC3339(std::string_view text);

// Go-style duration text: 10m0s, 1h2m3s, 1.5s, 250ms, 0s.
std::string FormatDuration(Duration d);

}  // namespace orvane::base
