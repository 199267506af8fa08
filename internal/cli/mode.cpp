/*
 * Chooses the program's run mode from its arguments and builds the general and mobile usage texts.
 * The texts splice in the public and national timestamp URLs from the build settings, and
 * PrintUsage writes the general one to a stream.
 */
#include "internal/cli/mode.h"

#include "orvane/build_settings.h"

namespace orvane::cli {

// Order matters. No arguments means desktop, and a tray flag anywhere wins over everything, so
// {"-m", "--tray"} is tray mode. After that a leading mobile switch gives mobile, a single other
// argument gives usage, and two or more give smart-card signing.
Mode DecideMode(std::span<const std::string> args) {
  if (args.empty()) return Mode::kDesktop;
  for (const std::string& a : args) {
    if (a == "--tray" || a == "-tray") return Mode::kDesktopTray;
  }
  if (args[0] == "--mobile" || args[0] == "-m") return Mode::kMobile;
  if (args.size() == 1) return Mode::kUsage;
  return Mode::kSmartCard;
}

namespace {
// Example PINs shown in the usage text; they are placeholders, not anyone's PIN.
constexpr const char* kExamplePin = "1234";
constexpr const char* kSecondExamplePin = "5678";
}  // namespace

// Each call to line appends its text and a newline, so texts that start with "\n" leave a blank
// line before a section heading.
std::string UsageText() {
  const std::string pub = settings::kPublicTimestampURL;
  const std::string nat = settings::kNationalTimestampURL;
  // Every smart-card example uses this placeholder PIN; only the parallel-signature example uses
  // the second.
  const std::string pin = kExamplePin;
  std::string s;
  auto line = [&s](const std::string& text) {
    s += text;
    s += '\n';
  };
  line("Usage:");
  line("  GUI:        tollan.exe --gui");
  line(
      "  Smart Card: tollan.exe [driver_filename] <pin> <file_to_sign> [timestamp_url_or_file] "
      "[output_format] [signature_level]");
  line("  Mobile:     tollan.exe --mobile <phone_number> <file_to_sign> [output_format]");
  line("\nSmart Card Examples:");
  line("  Auto driver:   tollan.exe " + pin + " test.pdf");
  line("  BES:           tollan.exe akisp11.dll " + pin + " test.pdf");
  line("  ES-XL:         tollan.exe akisp11.dll " + pin + " test.pdf " + pub);
  line("  ES-XL KAMUSM:  tollan.exe akisp11.dll " + pin + " test.pdf " + nat);
  line("  ES-XL P4:      tollan.exe akisp11.dll " + pin + " test.pdf " + pub + " p7s p4");
  line("  ES-XL (file):  tollan.exe akisp11.dll " + pin +
       " test.pdf timestamp_kamusm_1764222113399.tst");
  line("  P7M format:    tollan.exe akisp11.dll " + pin + " test.pdf " + nat + " p7m");
  line("  Parallel sig:  tollan.exe akisp11.dll " + std::string(kSecondExamplePin) +
       " test.pdf.p7s " + nat + " p7s xlong");
  line("\nMobile Signature Examples (BES only):");
  line("  P7S format:    tollan.exe --mobile 05551234567 test.pdf");
  line("  P7M format:    tollan.exe --mobile 05551234567 test.pdf p7m");
  line("\nOutput format: p7s (detached, default) or p7m (enveloped)");
  line("Signature level: bes, t, xlong (default), p4");
  line("\nParallel Signature: To add a second signer, use the .p7s file as input");
  line("                    (original file must exist in the same directory)");
  line("\nNote: If driver_filename is not specified, the program will automatically");
  line("      try drivers from the drivers directory (akisp11.dll first, then others)");
  return s;
}

// Flushes so the whole text reaches the stream before returning.
void PrintUsage(std::ostream& out) { out << UsageText() << std::flush; }

std::string MobileUsageText() {
  const std::string nat = settings::kNationalTimestampURL;
  std::string s;
  // Every element is a std::string so the braced list deduces one element type. The plain literals
  // are wrapped because the lines joined with nat are already std::string.
  for (const std::string& line : {
           std::string("Usage: tollan.exe --mobile <phone_number> <file_to_sign> [output_format] "
                       "[timestamp_source]"),
           std::string("\nExamples:"),
           std::string("  BES (P7S):     tollan.exe --mobile 05551234567 test.pdf"),
           std::string("  BES (P7M):     tollan.exe --mobile 05551234567 test.pdf p7m"),
           "  CAdES-T (P7S): tollan.exe --mobile 05551234567 test.pdf p7s " + nat,
           "  CAdES-T (P7M): tollan.exe --mobile 05551234567 test.pdf p7m " + nat,
           std::string("\nOutput format: p7s (detached, default) or p7m (enveloped)"),
           "Timestamp source: Optional. URL (e.g., " + nat + ") or .tst file path",
           std::string("                  If provided, creates CAdES-T (timestamped signature)"),
           std::string("                  If omitted, creates BES (Basic Electronic Signature)"),
       }) {
    // Each line gets its own newline, so the result ends with one and the "\n"-prefixed entries
    // produce blank lines.
    s += line;
    s += '\n';
  }
  return s;
}

}  // namespace orvane::cli
