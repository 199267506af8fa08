/*
 * Provides a wall clock, a stoppable wait, and local or UTC formatting through localtime_r,
 * gmtime_r and strftime. The RFC 3339 writers combine LocalTime for the fields and tm_gmtoff,
 * DateTime for the digits, Offset for the zone suffix and SubsecondNanos for the fraction.
 * ParseRFC3339 checks the text at fixed positions, reads an optional fraction and a zone, and then
 * converts through std::chrono civil dates. It refuses results the nanosecond clock cannot hold.
 * FormatDuration writes Go-style unit text.
 */
#include "internal/base/clock.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>

#include "internal/base/format.h"

namespace orvane::base {
namespace {

class WallClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

// Turns seconds east of UTC into a zone suffix and drops leftover seconds: -12600 gives "-03:30"
// and 10800 gives "+03:00".
std::string Offset(long gmtoff) {
  if (gmtoff == 0) return "Z";
  char sign = gmtoff < 0 ? '-' : '+';
  long a = gmtoff < 0 ? -gmtoff : gmtoff;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
}

// The remainder takes the sign of the count, so before 1970 it is moved into 0..999999999: -0.3 s
// gives -300000000 and then 700000000, which matches the floored second from LocalTime.
int64_t SubsecondNanos(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t r = ns % 1'000'000'000;
  return r < 0 ? r + 1'000'000'000 : r;
}

std::string DateTime(const std::tm& tm) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

// The predicate never holds, so the wait ends only by timeout or stop request and always yields
// false; the stop token's state alone decides the result.
bool SleepFor(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

const Clock& SystemClock() {
  static const WallClock clock;
  return clock;
}

std::tm LocalTime(TimePoint t) {
  // Floor to whole seconds so that times before 1970 keep their sub-second part positive.
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

std::string FormatLocal(TimePoint t, const char* layout) {
  std::tm tm = LocalTime(t);
  char buf[256];
  // strftime returns 0 when the text would not fit in 256 bytes, so an over-long layout gives an
  // empty string.
  size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

std::string FormatUTC(TimePoint t, const char* layout) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[256];
  size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

std::string FormatRFC3339(TimePoint t) {
  std::tm tm = LocalTime(t);
  return DateTime(tm) + Offset(tm.tm_gmtoff);
}

std::string FormatRFC3339Millis(TimePoint t) {
  std::tm tm = LocalTime(t);
  // Milliseconds are truncated, not rounded: 120999999 ns prints as .120.
  return fmt::format("{}.{:03}{}", DateTime(tm), SubsecondNanos(t) / 1'000'000,
                     Offset(tm.tm_gmtoff));
}

std::string FormatRFC3339Nano(TimePoint t) {
  std::tm tm = LocalTime(t);
  std::string frac = fmt::format("{:09}", SubsecondNanos(t));
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  // Trailing zeros are dropped, so 120000000 becomes "12"; a zero fraction leaves nothing, and the
  // dot is left out too.
  return DateTime(tm) + (frac.empty() ? "" : "." + frac) + Offset(tm.tm_gmtoff);
}

Result<TimePoint> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Sprintf("parsing time %q: not an RFC 3339 date-time", s)); };
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  int y, mo, d, h, mi, sec;
  // The checks short-circuit from left to right, so the size of at least 20 (19 date-time
  // characters plus a one-character zone) is confirmed before the fixed indexes up to 17 are read.
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, mi) || s[16] != ':' || !num(17, 2, sec)) {
    return bad();
  }
  // The day is only bounded by 31 here, and the calendar check below refuses dates such as
  // 2024-02-30.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return bad();
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // Each digit is added at a tenth of the previous scale; after nine digits the scale is 0, so
    // further digits are consumed but add nothing.
    int64_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // Only "+HH:MM" is taken; "+0300" fails the colon check.
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om))
      return bad();
    // The offset is subtracted below to reach UTC: "+03:00" gives 10800, so 13:20:30+03:00 becomes
    // 10:20:30Z.
    offset = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  // Days from civil (proleptic Gregorian), after Howard Hinnant's algorithm.
  auto days =
      std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(static_cast<unsigned>(mo)) /
                            std::chrono::day(static_cast<unsigned>(d)));
  if (!(std::chrono::year(y) / std::chrono::month(static_cast<unsigned>(mo)) /
        std::chrono::day(static_cast<unsigned>(d)))
           .ok()) {
    return bad();
  }
  // The clock counts nanoseconds in 64 bits (the years 1678 to 2262): a time outside its
  // range is refused rather than wrapped.
  const int64_t seconds = static_cast<int64_t>(days.time_since_epoch().count()) * 86'400 +
                          h * 3600L + mi * 60L + sec - offset;
  // This is the largest whole-second count the clock's duration holds, less one. The check is
  // symmetric, so 1677-09-21 is refused while 1700 and 2262 are read.
  constexpr int64_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration::max()).count() - 1;
  if (seconds > kLimit || seconds < -kLimit) {
    return Fail(Sprintf("parsing time %q: outside the years this clock can hold", s));
  }
  auto tp = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      days + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(sec) -
      std::chrono::seconds(offset) + std::chrono::nanoseconds(nanos));
  return tp;
}

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string whole = fmt::format("{}", v / unit);
    uint64_t rest = v % unit;
    if (rest == 0) return whole;
    int digits = 0;
    // The fraction has as many digits as the unit has zeros: for 1000 that is 3, so 1005 ns prints
    // as "1.005".
    for (uint64_t x = unit; x > 1; x /= 10) ++digits;
    std::string f = fmt::format("{:0{}}", rest, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return whole + "." + f;
  };
  if (u < 1000) return sign + fmt::format("{}ns", u);
  if (u < 1'000'000) return sign + frac(u, 1000) + "µs";
  if (u < 1'000'000'000) return sign + frac(u, 1'000'000) + "ms";
  uint64_t secsTotal = u / 1'000'000'000;
  uint64_t h = secsTotal / 3600;
  uint64_t m = (secsTotal % 3600) / 60;
  // This is what remains after hours and minutes, fraction included: 1500 ms gives 1500000000 and
  // "1.5s".
  uint64_t secNs = u - (h * 3600 + m * 60) * 1'000'000'000ULL;
  std::string out = sign;
  if (h > 0) out += fmt::format("{}h", h);
  // Minutes print whenever hours do, so one hour and five seconds reads "1h0m5s".
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  out += frac(secNs, 1'000'000'000) + "s";
  return out;
}

}  // namespace orvane::base
