/*
 * Checks the mobile signer's command-line side: the argument parser case by case, the exact usage
 * and output-line texts, and the early failures of handleMobileSignature. The handler runs against
 * a ProgressCapture sink and a temporary configuration folder, so its printed text can be compared
 * whole and no real settings are read.
 */
#include "internal/cli/mobile_signer.h"

#include <gtest/gtest.h>

#include "internal/base/progress.h"
#include "internal/cli/mode.h"
#include "internal/cli/output.h"
#include "orvane/build_settings.h"
#include "testing/temp_dir.h"

namespace orvane::cli {
namespace {

// Each case gives the arguments and either nullopt, for fewer than three, or every field the
// parser must fill, output path included.
TEST(ParseMobileSignerArgsTest, Table) {
  struct Case {
    std::vector<std::string> args;
    std::optional<MobileSignerArgs> want;
  } cases[] = {
      {{"--mobile"}, std::nullopt},
      {{"-m", "05551234567"}, std::nullopt},
      {{"--mobile", "05551234567", "f.pdf"},
       MobileSignerArgs{"05551234567", "f.pdf", "p7s", "", "f.pdf.p7s"}},
      {{"-m", "0 (555) 123", "f.pdf", "P7M"},
       MobileSignerArgs{"0 (555) 123", "f.pdf", "p7m", "", "f.pdf.p7m"}},
      {{"-m", "05551234567", "f.pdf", "p7s", "http://tsa"},
       MobileSignerArgs{"05551234567", "f.pdf", "p7s", "http://tsa", "f.pdf.p7s"}},
      // A fourth argument that is no format is the timestamp source; a fifth is then not read.
      {{"-m", "05551234567", "f.pdf", "http://tsa", "p7m"},
       MobileSignerArgs{"05551234567", "f.pdf", "p7s", "http://tsa", "f.pdf.p7s"}},
      // Nothing is special: "none" is a source, "p7x" too.
      {{"-m", "05551234567", "f.pdf", "none"},
       MobileSignerArgs{"05551234567", "f.pdf", "p7s", "none", "f.pdf.p7s"}},
      {{"-m", "05551234567", "f.pdf", "p7x"},
       MobileSignerArgs{"05551234567", "f.pdf", "p7s", "p7x", "f.pdf.p7s"}},
      {{"-m", "05551234567", "f.pdf", "P7m", "token.tst"},
       MobileSignerArgs{"05551234567", "f.pdf", "p7m", "token.tst", "f.pdf.p7m"}},
      {{"-m", "05551234567", "f.pdf", "p7m", ""},
       MobileSignerArgs{"05551234567", "f.pdf", "p7m", "", "f.pdf.p7m"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = ParseMobileSignerArgs(c.args);
    // ASSERT stops on a presence mismatch, so the field checks below never dereference an empty
    // optional.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->phone, c.want->phone);
    EXPECT_EQ(got->input, c.want->input);
    EXPECT_EQ(got->format, c.want->format);
    EXPECT_EQ(got->timestamp, c.want->timestamp);
    EXPECT_EQ(got->output, c.want->output);
  }
}

// The text is pinned in full, with the national timestamp URL from the build settings spliced in
// three times.
TEST(MobileUsageTextTest, TenLines) {
  const std::string nat = settings::kNationalTimestampURL;
  EXPECT_EQ(MobileUsageText(),
            "Usage: tollan.exe --mobile <phone_number> <file_to_sign> [output_format] "
            "[timestamp_source]\n"
            "\nExamples:\n"
            "  BES (P7S):     tollan.exe --mobile 05551234567 test.pdf\n"
            "  BES (P7M):     tollan.exe --mobile 05551234567 test.pdf p7m\n"
            "  CAdES-T (P7S): tollan.exe --mobile 05551234567 test.pdf p7s " +
                nat +
                "\n"
                "  CAdES-T (P7M): tollan.exe --mobile 05551234567 test.pdf p7m " +
                nat +
                "\n"
                "\nOutput format: p7s (detached, default) or p7m (enveloped)\n"
                "Timestamp source: Optional. URL (e.g., " +
                nat +
                ") or .tst file path\n"
                "                  If provided, creates CAdES-T (timestamped signature)\n"
                "                  If omitted, creates BES (Basic Electronic Signature)\n");
  base::ProgressCapture out;
  // Two arguments are too few, so the handler prints exactly the usage text and nothing else, and
  // exits 1.
  EXPECT_EQ(handleMobileSignature(std::vector<std::string>{"-m", "05551234567"}, out), 1);
  EXPECT_EQ(out.Text(), MobileUsageText());
}

TEST(OutputTest, TimestampLines) {
  struct Case {
    std::string source, line;
  } cases[] = {
      {"", ""},
      {"http://tzd.KamuSM.gov.tr", "• Timestamp: KAMUSM (with custom auth)"},
      {"token.tst", "• Timestamp: From file"},
      {"kamusm_1.tst", "• Timestamp: KAMUSM (with custom auth)"},
      {"token.TST", "• Timestamp: Standard RFC 3161 TSA"},
      {"/data/tsa.d/token", "• Timestamp: Standard RFC 3161 TSA"},
      {"none", "• Timestamp: Standard RFC 3161 TSA"},
  };
  for (const Case& c : cases) EXPECT_EQ(TimestampLine(c.source), c.line) << c.source;
  EXPECT_EQ(FormatLine("p7m"), "• Format: P7M (enveloped - signature contains original file)");
  EXPECT_EQ(FormatLine("p7s"), "• Format: P7S (detached - signature separate from file)");
}

// options.configDir points under the temp folder, so the settings come only from files this test
// writes.
TEST(MobileSignerTest, UnreadableInputAndSettings) {
  testing::TempDir dir;
  base::ProgressCapture out;
  MobileSignerOptions options;
  options.configDir = dir / "config";
  const std::string missing = (dir / "missing.pdf").string();
  // The missing input fails before the banner or any settings are touched, so the error line is
  // the whole output.
  EXPECT_EQ(handleMobileSignature(std::vector<std::string>{"--mobile", "05551234567", missing}, out,
                                  options),
            1);
  EXPECT_EQ(out.Text(), "Error reading file: open " + missing + ": no such file or directory\n");

  testing::WriteTestFile(dir / "doc.pdf", "content");
  // A member whose value is a number rather than an object makes the settings file fail to load.
  testing::WriteTestFile(dir / "config" / "mobile_operators.json", "{\"vodafone\": 1}");
  out.Clear();
  const std::string doc = (dir / "doc.pdf").string();
  EXPECT_EQ(handleMobileSignature(std::vector<std::string>{"-m", "05551234567", doc, "p7m"}, out,
                                  options),
            1);
  // The banner says CAdES-BES because no timestamp source was given, and "7 bytes" is the length
  // of "content". The settings error then ends the run before provider detection.
  EXPECT_EQ(out.Text(), "=== Mobile Signature - CAdES-BES ===\nPhone number: 05551234567\nFile: " +
                            doc + " (7 bytes)\n\nERROR: mobile operator settings " +
                            (dir / "config" / "mobile_operators.json").string() +
                            ": member \"vodafone\": expected an object\n");
}

}  // namespace
}  // namespace orvane::cli
