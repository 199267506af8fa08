/*
 * Tests the clock functions at fixed instants: formatting under several TZ zones, parsing with its
 * refusals and range limits, Go-style durations, and a manual clock that moves only when told.
 */
#include "internal/base/clock.h"

#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "testing/temp_dir.h"

namespace orvane::base {
namespace {

using namespace std::chrono;

// Builds an instant from Unix seconds plus nanoseconds, cast to the system clock's duration.
TimePoint At(int64_t unixSeconds, int64_t nanos = 0) {
  return TimePoint(
      duration_cast<system_clock::duration>(seconds(unixSeconds) + nanoseconds(nanos)));
}

TEST(Clock, FormatsWithTheLocalOffset) {
  // TZ is changed during the test, and tzset after each change makes localtime_r use the new zone.
  orvane::testing::ScopedEnv env;
  env.Set("TZ", "Europe/Istanbul");
  tzset();
  // 2024-03-05 10:20:30 UTC is 13:20:30 in Istanbul (+03:00).
  TimePoint t = At(1709634030, 120'000'000);
  EXPECT_EQ(FormatRFC3339(t), "2024-03-05T13:20:30+03:00");
  EXPECT_EQ(FormatRFC3339Millis(t), "2024-03-05T13:20:30.120+03:00");
  // The 120 ms fraction prints as .12 once its trailing zeros go, and a whole second prints no
  // fraction at all.
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-03-05T13:20:30.12+03:00");
  EXPECT_EQ(FormatRFC3339Nano(At(1709634030)), "2024-03-05T13:20:30+03:00");
  EXPECT_EQ(FormatLocal(t, "%Y/%m/%d %H:%M:%S"), "2024/03/05 13:20:30");
  EXPECT_EQ(FormatUTC(t, "%Y-%m-%dT%H:%M:%SZ"), "2024-03-05T10:20:30Z");
  env.Set("TZ", "UTC");
  tzset();
  EXPECT_EQ(FormatRFC3339(t), "2024-03-05T10:20:30Z");
  env.Set("TZ", "America/St_Johns");  // a half-hour offset, negative
  tzset();
  // 1704067200 is 2024-01-01 00:00 UTC; St. John's is 3:30 behind in winter, so the local date is
  // the day before.
  EXPECT_EQ(FormatRFC3339(At(1704067200)), "2023-12-31T20:30:00-03:30");
}

TEST(Clock, ParsesRfc3339) {
  EXPECT_EQ(*ParseRFC3339("2024-03-05T13:20:30+03:00"), At(1709634030));
  EXPECT_EQ(*ParseRFC3339("2024-03-05T10:20:30Z"), At(1709634030));
  EXPECT_EQ(*ParseRFC3339("2024-03-05T10:20:30.5Z"), At(1709634030, 500'000'000));
  for (const char* bad : {"2024-03-05", "2024-03-05 10:20:30Z", "2024-02-30T00:00:00Z",
                          "2024-03-05T10:20:30", "2024-03-05T10:20:30+0300", "x"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
  // Years the nanosecond clock cannot hold are refused, never wrapped; those at its edges
  // are read.
  for (const char* far : {"1013-05-13T13:43:32+03:00", "0000-01-01T00:00:00Z",
                          "9999-12-31T23:59:59Z", "1677-09-21T00:00:00Z"}) {
    auto t = ParseRFC3339(far);
    ASSERT_FALSE(t) << far;
    EXPECT_EQ(t.error().Message(),
              Sprintf("parsing time %q: outside the years this clock can hold", far));
  }
  // 1700-01-01 is 8520336000 seconds before 1970; both this instant and the 2262 one lie inside
  // the range.
  EXPECT_EQ(*ParseRFC3339("1700-01-01T00:00:00Z"), At(-8'520'336'000));
  EXPECT_EQ(*ParseRFC3339("2262-01-01T00:00:00Z"), At(9'214'646'400));
}

TEST(Clock, DurationsReadLikeTheLogsWriteThem) {
  EXPECT_EQ(FormatDuration(minutes(10)), "10m0s");
  EXPECT_EQ(FormatDuration(hours(1) + minutes(2) + seconds(3)), "1h2m3s");
  EXPECT_EQ(FormatDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatDuration(milliseconds(250)), "250ms");
  EXPECT_EQ(FormatDuration(nanoseconds(0)), "0s");
  EXPECT_EQ(FormatDuration(seconds(-5)), "-5s");
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ManualClock clock(At(1000));
  EXPECT_EQ(clock.Now(), At(1000));
  clock.Advance(seconds(30));
  EXPECT_EQ(clock.Now(), At(1030));
}

}  // namespace
}  // namespace orvane::base
