/*
 * Tests the shared request values: cleaning and checking phone numbers, the 10-character MSISDN
 * rule, both time forms under several TZ settings, the UUID form and its Options hook, and the
 * 100-nanosecond identifier. ScopedZone changes the process's TZ for one test and restores it
 * after. The time forms read local time, so their expected values depend on it.
 */
#include "internal/mobile/values.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <regex>
#include <set>

#include "testing/temp_dir.h"

namespace orvane::mobile {
namespace {

using namespace std::chrono;

TEST(PhoneNumber, CleaningAndCheck) {
  struct Case {
    std::string text, cleaned;
    bool valid;
  } cases[] = {
      {"05551234567", "05551234567", true},
      {"0 (555) 123-45-67", "05551234567", true},
      {"+90 555 123 45 67", "+905551234567", true},
      {"(0555)-1234567", "05551234567", true},
      {"", "", false},
      {"+", "+", false},
      {"++905551234567", "++905551234567", false},
      {"90+5551234567", "90+5551234567", false},
      {"0555<MSISDN>1", "0555<MSISDN>1", false},
      {"0555\t1234567", "0555\t1234567", false},
      {"0555&amp;", "0555&amp;", false},
      {"٠٥٥٥", "٠٥٥٥", false},  // Arabic-Indic digits are not digits here
  };
  // Cleaning and checking are tested together. The tab and the non-ASCII digits pass cleaning
  // unchanged, and the check then rejects them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cleanPhoneNumber(c.text), c.cleaned);
    auto ok = CheckPhoneNumber(c.cleaned);
    EXPECT_EQ(ok.has_value(), c.valid);
    if (!ok) {
      // rfind(…, 0) == 0 checks that the message begins with the quoted number.
      EXPECT_EQ(ok.error().Message().rfind("invalid phone number \"", 0), 0u)
          << ok.error().Message();
      EXPECT_TRUE(ok.error().Contains("only digits, with an optional leading +, are allowed"));
    }
  }
  // A control character in the number is shown escaped, never as itself.
  auto bad = CheckPhoneNumber("0555\n1");
  ASSERT_FALSE(bad);
  // A raw line feed in the message would mean the number was not escaped.
  EXPECT_EQ(bad.error().Message().find('\n'), std::string::npos);
}

TEST(PhoneNumber, VodafoneMSISDN) {
  struct Case {
    std::string number, msisdn;
  } cases[] = {
      {"5551234567", "5551234567"},      // ten: unchanged
      {"0555123456", "0555123456"},      // ten with a leading 0: unchanged
      {"555", "555"},                    // shorter: unchanged
      {"05551234567", "5551234567"},     // eleven with a leading 0: without it
      {"055512345678", "5551234567"},    // beyond the eleventh: dropped
      {"905551234567", "5551234567"},    // country code: the last ten
      {"+905551234567", "5551234567"},   // with +: the last ten
      {"00905551234567", "0905551234"},  // leading 0: the ten after it
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(VodafoneMSISDN(c.number), c.msisdn) << c.number;
}

// Sets TZ for the scope of a test and has the C library read it.
class ScopedZone {
 public:
  // tzset makes the C library read TZ again. Without that call, localtime could keep the previous
  // zone.
  explicit ScopedZone(const std::string& tz) {
    env_.emplace().Set("TZ", tz);
    tzset();
  }
  ~ScopedZone() {
    // Resetting the optional restores the environment inside the destructor body, before tzset
    // runs. A plain member would be destroyed only after the body ends, so tzset would reread the
    // test zone.
    env_.reset();
    tzset();
  }

 private:
  std::optional<testing::ScopedEnv> env_;
};

// Each case runs InstantISO and InstantVodafone under one TZ string. In POSIX, "<+03>-3" means
// three hours east of UTC, and "<+0545>-5:45" checks an offset that is not a whole hour.
TEST(Instant, FormsInSeveralZones) {
  // 2024-03-05 10:20:30.987654321 UTC.
  const base::TimePoint t = system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(1709634030) + nanoseconds(987654321)));
  struct Case {
    std::string tz, iso, vodafone;
  } cases[] = {
      // Three and a half hours behind UTC (POSIX TZ offsets are west-positive).
      {"<-0330>3:30", "2024-03-05T06:50:30.9876543-03:30", "2024.03.05 06:50:30"},
      {"<+03>-3", "2024-03-05T13:20:30.9876543+03:00", "2024.03.05 13:20:30"},
      {"UTC0", "2024-03-05T10:20:30.9876543+00:00", "2024.03.05 10:20:30"},
      {"<+0545>-5:45", "2024-03-05T16:05:30.9876543+05:45", "2024.03.05 16:05:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedZone zone(c.tz);
    EXPECT_EQ(InstantISO(t), c.iso);
    EXPECT_EQ(InstantVodafone(t), c.vodafone);
  }
  // Under UTC the offset is fixed, so the next two checks test only the truncated fraction:
  // 999999999 / 100 = 9999999, with no carry into the seconds.
  ScopedZone utc("UTC0");
  // Seven digits, truncated: 999999999 ns is .9999999, a whole second .0000000.
  EXPECT_EQ(InstantISO(system_clock::time_point(duration_cast<system_clock::duration>(
                seconds(1709634030) + nanoseconds(999999999)))),
            "2024-03-05T10:20:30.9999999+00:00");
  EXPECT_EQ(InstantISO(system_clock::time_point(seconds(1709634030))),
            "2024-03-05T10:20:30.0000000+00:00");
}

TEST(TransID, UuidForm) {
  // The regex pins the version nibble to 4 and the variant digit to 8, 9, a or b, in lower case.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    auto uuid = RandomUUID();
    ASSERT_TRUE(uuid) << uuid.error().Message();
    EXPECT_TRUE(std::regex_match(*uuid, form)) << *uuid;
    seen.insert(*uuid);
  }
  // Sixteen draws must give sixteen distinct values.
  EXPECT_EQ(seen.size(), 16u);
  Options fixed;
  fixed.newUUID = [] { return std::string("0f8fad5b-d9cb-469f-a165-70867728950e"); };
  // When newUUID is set, its value is returned unchanged and no random bytes are drawn.
  EXPECT_EQ(*NewUUID(fixed), "0f8fad5b-d9cb-469f-a165-70867728950e");
}

TEST(TransID, TurkTelekomCountsHundredNanoseconds) {
  struct Case {
    base::TimePoint t;
    std::string id;
  } cases[] = {
      {system_clock::time_point(
           duration_cast<system_clock::duration>(seconds(1700000000) + nanoseconds(123456789))),
       "_17000000001234567"},
      {system_clock::time_point(seconds(1)), "_10000000"},
      {system_clock::time_point(), "_0"},
  };
  for (const Case& c : cases) EXPECT_EQ(TurkTelekomTransID(c.t), c.id);
  const std::string now = TurkTelekomTransID(system_clock::now());
  // Current times are around 1.7e16 units of 100 ns, so the identifier has 17 digits. The pattern
  // also allows 18 digits.
  EXPECT_TRUE(std::regex_match(now, std::regex("^_[1-9][0-9]{16,17}$"))) << now;
}

}  // namespace
}  // namespace orvane::mobile
