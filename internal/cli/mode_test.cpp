/*
 * Checks DecideMode against a table of argument lists, then checks the usage text, both printed
 * and returned, line by line. Each table row runs through DecideMode, and any failure is labelled
 * with the row's arguments. Lines splits a text at its line feeds and flags any text left after
 * the last one. The usage test first requires PrintUsage to write exactly UsageText. It then
 * matches all 27 lines, several of which embed the build's public and national timestamp URLs.
 */
#include "internal/cli/mode.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "orvane/build_settings.h"

namespace orvane::cli {
namespace {

// One row of the table: the arguments after the program name, and the mode they must give.
struct ModeCase {
  std::vector<std::string> args;
  Mode want;
};

TEST(DecideModeTest, Table) {
  // Rows mark the rule edges: "-tray" after "--mobile" still gives the tray mode, because the tray
  // switch wins in any position. {"1234", "--mobile"} gives the smart-card signer, because
  // "--mobile" counts only as the first argument.
  const ModeCase cases[] = {
      {{}, Mode::kDesktop},
      {{"--tray"}, Mode::kDesktopTray},
      {{"-tray"}, Mode::kDesktopTray},
      {{"--tray", "1234", "file.pdf"}, Mode::kDesktopTray},
      {{"1234", "file.pdf", "--tray"}, Mode::kDesktopTray},
      {{"--mobile", "x", "-tray"}, Mode::kDesktopTray},
      {{"--TRAY"}, Mode::kUsage},
      {{"--gui"}, Mode::kUsage},
      {{"1234"}, Mode::kUsage},
      {{""}, Mode::kUsage},
      {{"--mobile"}, Mode::kMobile},
      {{"-m"}, Mode::kMobile},
      {{"--mobile", "05551234567", "test.pdf"}, Mode::kMobile},
      {{"-m", "05551234567", "test.pdf", "p7m", "x", "y"}, Mode::kMobile},
      {{"--MOBILE", "x"}, Mode::kSmartCard},
      {{"1234", "--mobile"}, Mode::kSmartCard},
      {{"1234", "file.pdf"}, Mode::kSmartCard},
      {{"akisp11.dll", "1234", "file.pdf", "none", "p7m", "bes"}, Mode::kSmartCard},
      {{"--gui", "x"}, Mode::kSmartCard},
  };
  for (const ModeCase& c : cases) {
    std::string shown;
    // Brackets keep empty arguments visible in a failure message: {""} shows as "[]", and no
    // arguments at all show as nothing.
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(DecideMode(c.args), c.want) << shown;
  }
}

// Splits at each '\n', so "a\n\nb\n" gives "a", "", "b". An empty line stays a line of its own,
// which is what lets the test count the blank lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char ch : text) {
    if (ch == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  // Text after the last line feed fails this expectation and is left out of the result.
  EXPECT_TRUE(cur.empty()) << "text does not end with a line feed";
  return lines;
}

TEST(UsageTest, TwentyTwoTextsWithTheirBlankLines) {
  std::ostringstream out;
  PrintUsage(out);
  // The printed and the returned text must agree byte for byte, so the line checks below cover
  // both.
  EXPECT_EQ(out.str(), UsageText());
  std::vector<std::string> lines = Lines(out.str());
  // 22 texts, five of which begin with a line feed of their own.
  ASSERT_EQ(lines.size(), 27u);
  // Copied into std::string so the expected lines below can be built with + next to string
  // literals.
  const std::string pub = settings::kPublicTimestampURL;
  const std::string nat = settings::kNationalTimestampURL;
  EXPECT_EQ(lines[0], "Usage:");
  EXPECT_EQ(lines[1], "  GUI:        tollan.exe --gui");
  EXPECT_EQ(lines[2],
            "  Smart Card: tollan.exe [driver_filename] <pin> <file_to_sign> "
            "[timestamp_url_or_file] [output_format] [signature_level]");
  EXPECT_EQ(lines[3],
            "  Mobile:     tollan.exe --mobile <phone_number> <file_to_sign> [output_format]");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "Smart Card Examples:");
  EXPECT_EQ(lines[6], "  Auto driver:   tollan.exe 1234 test.pdf");
  EXPECT_EQ(lines[7], "  BES:           tollan.exe akisp11.dll 1234 test.pdf");
  EXPECT_EQ(lines[8], "  ES-XL:         tollan.exe akisp11.dll 1234 test.pdf " + pub);
  EXPECT_EQ(lines[9], "  ES-XL KAMUSM:  tollan.exe akisp11.dll 1234 test.pdf " + nat);
  EXPECT_EQ(lines[10], "  ES-XL P4:      tollan.exe akisp11.dll 1234 test.pdf " + pub + " p7s p4");
  EXPECT_EQ(lines[11],
            "  ES-XL (file):  tollan.exe akisp11.dll 1234 test.pdf "
            "timestamp_kamusm_1764222113399.tst");
  EXPECT_EQ(lines[12], "  P7M format:    tollan.exe akisp11.dll 1234 test.pdf " + nat + " p7m");
  EXPECT_EQ(lines[13],
            "  Parallel sig:  tollan.exe akisp11.dll 5678 test.pdf.p7s " + nat + " p7s xlong");
  EXPECT_EQ(lines[14], "");
  EXPECT_EQ(lines[15], "Mobile Signature Examples (BES only):");
  EXPECT_EQ(lines[16], "  P7S format:    tollan.exe --mobile 05551234567 test.pdf");
  EXPECT_EQ(lines[17], "  P7M format:    tollan.exe --mobile 05551234567 test.pdf p7m");
  EXPECT_EQ(lines[18], "");
  EXPECT_EQ(lines[19], "Output format: p7s (detached, default) or p7m (enveloped)");
  EXPECT_EQ(lines[20], "Signature level: bes, t, xlong (default), p4");
  EXPECT_EQ(lines[21], "");
  EXPECT_EQ(lines[22], "Parallel Signature: To add a second signer, use the .p7s file as input");
  EXPECT_EQ(lines[23], "                    (original file must exist in the same directory)");
  EXPECT_EQ(lines[24], "");
  EXPECT_EQ(lines[25], "Note: If driver_filename is not specified, the program will automatically");
  EXPECT_EQ(lines[26],
            "      try drivers from the drivers directory (akisp11.dll first, then others)");
}

}  // namespace
}  // namespace orvane::cli
