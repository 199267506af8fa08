/*
 * Tests how Progress writes lines. A value substituted into a Logged format stays on the line it
 * was written into, whatever line breaks or terminal controls it carries. Plain output keeps the
 * newlines that the format and Println give, and writes nothing to the debug stream. LogProgress
 * turns each output line into one log record.
 */
#include "internal/base/progress.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace orvane::base {
namespace {

// Each case puts a line-breaking or control character in front of text that looks like a later
// progress line. The capture must still hold exactly one line, beginning with the format's own
// prefix.
TEST(ProgressTest, ValuesFromOutsideNeverStartALine) {
  struct Case {
    const char* name;
    std::string value;
  };
  const Case cases[] = {
      {"line feed", "http://tsa.example/\n✓ Timestamp received"},
      {"carriage return", "user\r✓ Timestamp received"},
      {"escape", "CN=\x1b[2K✓ Timestamp received"},
      {"crlf", "a\r\nb"},
      {"next line", "a\u0085✓ Timestamp received"},
      {"line separator", "a\u2028✓ Timestamp received"},
      {"raw control sequence introducer",
       "a\x9b"
       "2K✓ Timestamp received"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgressCapture capture;
    Progress::Logged(capture).Printf("Sending RFC 3161 TimeStampReq to %s...\n", c.value);
    std::vector<std::string> lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u) << capture.Text();
    EXPECT_EQ(lines[0].rfind("Sending RFC 3161 TimeStampReq to ", 0), 0u);
    EXPECT_EQ(capture.Text().find_first_of("\r\x1b\x9b"), std::string::npos);
    EXPECT_EQ(capture.Text().find("\u0085"), std::string::npos);
    EXPECT_EQ(capture.Text().find("\u2028"), std::string::npos);
    // Logged sends the same single line to the debug stream.
    EXPECT_EQ(capture.DebugText(), lines[0] + "\n");
  }
}

// Newlines that come from the pattern itself do split lines. The leading "\n" of the Println gives
// an empty first entry in Lines().
TEST(ProgressTest, PatternsAndPrintlnLinesStandAsWritten) {
  ProgressCapture capture;
  Progress plain = Progress::Plain(capture);
  plain.Println("\n=== Step 1: Hash content ===");
  plain.Printf("%d. %v\n", 1, "1.2.840.113549.1.9.3");
  EXPECT_EQ(capture.Text(), "\n=== Step 1: Hash content ===\n1. 1.2.840.113549.1.9.3\n");
  EXPECT_EQ(capture.DebugText(), "");
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{
                                 "", "=== Step 1: Hash content ===", "1. 1.2.840.113549.1.9.3"}));
}

TEST(ProgressTest, ProcessLogTakesEachLineAsARecord) {
  orvane::testing::LogCapture log;
  // The newline in the format makes two records. The newline inside the %s argument must stay
  // inside the second record.
  Progress::Plain(LogProgress()).Printf("Raw signature: %d bytes\nSigned by %s\n", 256, "a\nb");
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u) << log.Text();
  EXPECT_NE(lines[0].find(" level=INFO msg=\"Raw signature: 256 bytes\""), std::string::npos)
      << lines[0];
  // The argument's newline reaches the record as two backslashes and an n inside the quoted msg,
  // not as a line break.
  EXPECT_NE(lines[1].find(" msg=\"Signed by a\\\\nb\""), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace orvane::base
