/*
 * Exercises DetectProvider against three OperatorStandIn objects, one per MobileOperator, whose
 * replies and delays the tests set and whose recorded requests they read. The cases show the query
 * order (kTurkTelekom, then kTurkcell, then kVodafone) and that the first hit ends the search.
 * Transport failures become warning lines, while error replies count as a plain no. Each request
 * body carries the cleaned number, and malformed numbers fail before anything is sent. The fixture
 * freezes the clock at FixedTime and captures the progress lines in out_, so bodies and output can
 * be compared exactly.
 */
#include "internal/mobile/detect.h"

#include <gtest/gtest.h>

#include "internal/mobile/requests.h"
#include "internal/mobile/test_fixtures.h"
#include "internal/mobile/values.h"

namespace orvane::mobile {
namespace {

using namespace std::chrono_literals;
using testing::MobileOperator;
using testing::OperatorStandIn;
using testing::QueryReply;
using namespace test;

// gtest builds a fresh fixture for each TEST_F, so requests recorded by one test never reach
// another.
class DetectTest : public ::testing::Test {
 protected:
  OperatorStandIn turkcell_{MobileOperator::kTurkcell, SharedPki().rsa};
  OperatorStandIn vodafone_{MobileOperator::kVodafone, SharedPki().rsa};
  OperatorStandIn turkTelekom_{MobileOperator::kTurkTelekom, SharedPki().rsa};
  base::ManualClock clock_{FixedTime()};
  base::ProgressCapture out_;
  // This takes pointers to the three members above, and options_ uses clock_ and out_. Members are
  // built in declaration order, so these two lines must stay after the members they refer to.
  OperatorSettings settings_ = StandInSettings(&turkcell_, &vodafone_, &turkTelekom_);
  Options options_ = TestOptions(clock_, out_);
};

// Each case sets one reply per operator and states the expected provider, how many detection
// queries each operator received and the start of any warning line.
TEST_F(DetectTest, OrderAndHits) {
  struct Case {
    const char* name;
    QueryReply turkTelekom, turkcell, vodafone;
    std::optional<ProviderType> found;  // nullopt: no operator
    int asked[3];                       // queries to Turk Telekom, Turkcell, Vodafone
    std::string warning;                // the warning line's start, if any
  } cases[] = {
      {"all hit: the first wins",
       QueryReply::kHit,
       QueryReply::kHit,
       QueryReply::kHit,
       ProviderType::kTurkTelekom,
       {1, 0, 0},
       ""},
      {"Turkcell",
       QueryReply::kMiss,
       QueryReply::kHit,
       QueryReply::kHit,
       ProviderType::kTurkcell,
       {1, 1, 0},
       ""},
      {"Vodafone",
       QueryReply::kMiss,
       QueryReply::kMiss,
       QueryReply::kHit,
       ProviderType::kVodafone,
       {1, 1, 1},
       ""},
      // Turkcell's miss is status 100 without REQUEST_OK; Vodafone's is status 100.
      {"none",
       QueryReply::kMiss,
       QueryReply::kMiss,
       QueryReply::kMiss,
       std::nullopt,
       {1, 1, 1},
       ""},
      {"an error reply is a plain no",
       QueryReply::kErrorReply,
       QueryReply::kHit,
       QueryReply::kHit,
       ProviderType::kTurkcell,
       {1, 1, 0},
       ""},
      {"HTTP 500 warns and goes on",
       QueryReply::kHttp500,
       QueryReply::kHit,
       QueryReply::kHit,
       ProviderType::kTurkcell,
       {1, 1, 0},
       "Warning: Error checking turktelekom: HTTP error: 500, body: profile service "
       "unavailable\n"},
      {"an oversized reply warns",
       QueryReply::kMiss,
       QueryReply::kOversize,
       QueryReply::kHit,
       ProviderType::kVodafone,
       {1, 1, 1},
       "Warning: Error checking turkcell: failed to read response: response body too large "
       "(limit 1048576 bytes)\n"},
      {"a slow service warns",
       QueryReply::kMiss,
       QueryReply::kMiss,
       QueryReply::kSlow,
       std::nullopt,
       {1, 1, 1},
       "Warning: Error checking vodafone: failed to send request: POST http://127.0.0.1:"},
  };
  // Fresh objects per case start every QueryCount at zero, so asked can be compared without
  // subtracting counts from earlier cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the slow service is waited for briefly: the others answer at once, but a loaded
    // machine (a sanitizer build) may take longer than that to answer a fresh stand-in.
    const bool slow = c.turkTelekom == QueryReply::kSlow || c.turkcell == QueryReply::kSlow ||
                      c.vodafone == QueryReply::kSlow;
    options_.queryTimeout = slow ? 300ms : 10s;
    OperatorStandIn fresh_tt(MobileOperator::kTurkTelekom, SharedPki().rsa);
    OperatorStandIn fresh_tc(MobileOperator::kTurkcell, SharedPki().rsa);
    OperatorStandIn fresh_vf(MobileOperator::kVodafone, SharedPki().rsa);
    // The 2 s delay fits within the 10 s time-out of the ordinary cases and exceeds the 300 ms of
    // the slow case.
    fresh_vf.SetDelay(2s);
    fresh_tt.SetQueryReply(c.turkTelekom);
    fresh_tc.SetQueryReply(c.turkcell);
    fresh_vf.SetQueryReply(c.vodafone);
    // StandInSettings takes its arguments in the order kTurkcell, kVodafone, kTurkTelekom, which
    // is not the order in which the queries are made.
    const OperatorSettings settings = StandInSettings(&fresh_tc, &fresh_vf, &fresh_tt);
    // This is cleared so that a warning left by an earlier case cannot satisfy this case's search.
    out_.Clear();
    auto found = DetectProvider("05551234567", settings, options_);
    if (c.found) {
      ASSERT_TRUE(found) << found.error().Message() << "\n" << out_.Text();
      EXPECT_EQ(*found, *c.found);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().Message(), "could not detect provider for phone number: 05551234567");
    }
    // The counts prove the order and the early stop. In the HTTP 500 case fresh_tt is asked once
    // and fails, fresh_tc hits, and fresh_vf is never asked, giving {1, 1, 0}.
    EXPECT_EQ(fresh_tt.QueryCount(), c.asked[0]);
    EXPECT_EQ(fresh_tc.QueryCount(), c.asked[1]);
    EXPECT_EQ(fresh_vf.QueryCount(), c.asked[2]);
    const std::string text = out_.Text();
    // An empty expectation means no "Warning:" may appear anywhere in the output; this is what
    // tells an error reply (a plain no) from an HTTP 500 (a warning).
    if (c.warning.empty()) {
      EXPECT_EQ(text.find("Warning:"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.warning), std::string::npos) << text;
    }
    // Detection must never send a signature request to any operator.
    EXPECT_EQ(fresh_tc.SignatureCount() + fresh_vf.SignatureCount() + fresh_tt.SignatureCount(), 0);
  }
}

// With null pointers the settings point where nothing answers, so every query fails to send. The
// result is the same not-found error, after exactly four progress lines in a fixed order.
TEST_F(DetectTest, AllUnreachable) {
  const OperatorSettings nowhere = StandInSettings(nullptr, nullptr, nullptr);
  auto found = DetectProvider("0 (555) 123-45-67", nowhere, options_);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Message(),
            "could not detect provider for phone number: 0 (555) 123-45-67");
  const std::vector<std::string> lines = out_.Lines();
  ASSERT_EQ(lines.size(), 4u) << out_.Text();
  // rfind with position 0 is a starts-with test.
  EXPECT_EQ(lines[0].rfind("Warning: Error checking turktelekom: failed to send request: POST "
                           "http://127.0.0.1:1/turktelekom/",
                           0),
            0u);
  EXPECT_EQ(lines[1].rfind("Warning: Error checking turkcell: failed to send request: ", 0), 0u);
  // The kVodafone number line comes before that operator's warning. Here it turns "0 (555)
  // 123-45-67" into the cleaned 05551234567 and the MSISDN 5551234567.
  EXPECT_EQ(lines[2], "Vodafone: Original phone: 05551234567, MSISDN: 5551234567");
  EXPECT_EQ(lines[3].rfind("Warning: Error checking vodafone: failed to send request: ", 0), 0u);
}

// All three replies are misses, so each call reaches every operator. Each recorded body must equal
// what the request builders produce from the fixture's fixed account, UUID and instant.
TEST_F(DetectTest, EachQueryCarriesTheCleanedNumber) {
  struct Case {
    std::string given, cleaned, vodafone;
  } cases[] = {
      {"0 (555) 123-45-67", "05551234567", "5551234567"},
      {"+90 555 123 45 67", "+905551234567", "5551234567"},
      {"5551234567", "5551234567", "5551234567"},
  };
  turkTelekom_.SetQueryReply(QueryReply::kMiss);
  turkcell_.SetQueryReply(QueryReply::kMiss);
  vodafone_.SetQueryReply(QueryReply::kMiss);
  const std::string instant = InstantISO(FixedTime());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    out_.Clear();
    // One baseline serves all three operators, because each call adds exactly one request to each
    // and all three start at zero.
    const size_t before = turkTelekom_.Requests().size();
    EXPECT_FALSE(DetectProvider(c.given, settings_, options_));
    auto tt = turkTelekom_.Requests();
    auto tc = turkcell_.Requests();
    auto vf = vodafone_.Requests();
    ASSERT_EQ(tt.size(), before + 1);
    ASSERT_EQ(tc.size(), before + 1);
    ASSERT_EQ(vf.size(), before + 1);
    RequestFields f;
    f.apID = OperatorStandIn::APID(MobileOperator::kTurkTelekom);
    f.apPWD = OperatorStandIn::APPWD(MobileOperator::kTurkTelekom);
    // kTurkTelekom and kTurkcell take the first 30 characters of the fixed UUID with the ISO
    // instant; kVodafone below takes the whole UUID and its own instant format.
    f.transID = std::string(kFixedUUID).substr(0, 30);
    f.instant = instant;
    f.msisdn = c.cleaned;
    EXPECT_EQ(tt.back().body, TurkTelekomProfileQuery(f, OperatorStandIn::ServiceNamespace(
                                                             MobileOperator::kTurkTelekom)));
    f.apID = OperatorStandIn::APID(MobileOperator::kTurkcell);
    f.apPWD = OperatorStandIn::APPWD(MobileOperator::kTurkcell);
    EXPECT_EQ(tc.back().body, TurkcellProfileQuery(f));
    f.apID = OperatorStandIn::APID(MobileOperator::kVodafone);
    f.apPWD = OperatorStandIn::APPWD(MobileOperator::kVodafone);
    f.transID = kFixedUUID;
    f.instant = InstantVodafone(FixedTime());
    // The MSISDN drops the leading 0 or +90 of the cleaned number, as the table shows:
    // +905551234567 becomes 5551234567.
    f.msisdn = c.vodafone;
    EXPECT_EQ(vf.back().body,
              VodafoneRegistration(f, OperatorStandIn::ServiceNamespace(MobileOperator::kVodafone),
                                   OperatorStandIn::MSSPID()));
    EXPECT_NE(out_.Text().find("Vodafone: Original phone: " + c.cleaned +
                               ", MSISDN: " + c.vodafone + "\n"),
              std::string::npos);
    // The stand-ins' checks of headers and account passed: the replies were plain misses.
    EXPECT_EQ(out_.Text().find("Warning:"), std::string::npos) << out_.Text();
  }
}

// Numbers carrying markup, quotes, letters, a lone + or nothing at all must fail with "invalid
// phone number", both through DetectProvider and through each operator's check function.
TEST_F(DetectTest, ANumberThatIsNoNumberIsRefusedBeforeAnyQuery) {
  for (const char* number : {"0555<MSISDN>1</MSISDN>", "05551234567\"/>", "", "+", "0555 12a"}) {
    SCOPED_TRACE(number);
    auto found = DetectProvider(number, settings_, options_);
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().Contains("invalid phone number")) << found.error().Message();
    for (auto check : {&checkTurkTelekom, &checkTurkcell, &checkVodafone}) {
      EXPECT_FALSE(check(number, settings_, options_));
    }
  }
  // No request reached any operator, so each refusal happens before anything is sent.
  EXPECT_EQ(
      turkTelekom_.Requests().size() + turkcell_.Requests().size() + vodafone_.Requests().size(),
      0u);
}

}  // namespace
}  // namespace orvane::mobile
