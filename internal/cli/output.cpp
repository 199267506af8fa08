/*
 * Helpers shared by the smart-card and mobile signers. Lower and EndsWith compare arguments.
 * TimestampExtension and TimestampLine turn a timestamp source into one of the summary lines.
 * WriteSignatureFile streams the signature into an AtomicFile and commits it only after every
 * input is confirmed unchanged. PrintClosingBlock prints the success report that ends a run.
 */
#include "internal/cli/output.h"

#include "internal/base/files.h"

namespace orvane::cli {

// Only 'A' to 'Z' are changed; every other byte, including the UTF-8 bytes of "İ", passes through
// unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first so that substr never gets an offset below zero; an empty suffix
  // always matches.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view TimestampExtension(std::string_view source) {
  // "x.tst" gives ".tst", while "a.b/c" gives empty because a '/' follows the dot. Case is kept,
  // so "X.TST" does not match ".tst" in TimestampLine.
  size_t dot = source.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (source.find('/', dot) != std::string_view::npos) return {};
  return source.substr(dot);
}

std::string_view FormatLine(std::string_view format) {
  return format == "p7m" ? "• Format: P7M (enveloped - signature contains original file)"
                         : "• Format: P7S (detached - signature separate from file)";
}

std::string TimestampLine(std::string_view source) {
  if (source.empty()) return "";
  // The kamusm test comes before the extension test, so "timestamp_kamusm_1.tst" gets the KAMUSM
  // line, not "From file".
  if (Lower(source).find("kamusm") != std::string::npos) {
    return "• Timestamp: KAMUSM (with custom auth)";
  }
  return TimestampExtension(source) == ".tst" ? "• Timestamp: From file"
                                              : "• Timestamp: Standard RFC 3161 TSA";
}

Result<void> WriteSignatureFile(const std::string& path, const asn1::SignatureParts& signature,
                                std::span<const base::ByteSource* const> inputs) {
  auto file = base::AtomicFile::Create(path, {.mode = 0644});
  if (!file) return std::unexpected(file.error());
  // Each block the signature yields goes to the temporary file. An error from WriteTo returns
  // before Commit, so the target is left as it was.
  auto written = signature.WriteTo(
      [&file](BytesView block) -> Result<void> { return file->Write(AsText(block)); });
  if (!written) return written;
  // Checked only after the last block is written, so a change made during the copy is still
  // caught; the first changed input's error is returned and nothing is committed.
  for (const base::ByteSource* input : inputs) {
    if (auto same = input->CheckUnchanged(); !same) return same;
  }
  return file->Commit();
}

void PrintClosingBlock(const base::Progress& out, std::string_view title, const std::string& output,
                       size_t size, std::span<const std::string> formatLines) {
  out.Write("\n========================================\n");
  out.Printf("✓✓✓ SUCCESS: %s Signature Created ✓✓✓\n", title);
  out.Write("========================================\n");
  out.Printf("Output file: %s (%d bytes)\n", output, size);
  out.Println("");
  out.Println("=== Signature Format ===");
  // One line per entry; the caller adds the timestamp line only when a timestamp was used.
  for (const std::string& line : formatLines) out.Println(line);
  out.Println("");
  out.Println("=== Verification ===");
  out.Println("Test with İmzager or run:");
  out.Printf("  openssl asn1parse -inform DER -in \"%s\"\n", output);
  out.Println("");
  out.Println("To verify signature structure:");
  out.Printf("  openssl cms -verify -in \"%s\" -inform DER -noverify -print\n", output);
}

}  // namespace orvane::cli
