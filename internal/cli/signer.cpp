#include "internal/cli/signer.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/cli/mapped_file.h"
#include "internal/cli/mode.h"
#include "internal/pkcs11/certificate.h"
#include "internal/pkcs11/names.h"
#include "internal/pkcs11/session.h"
#include "orvane/build_settings.h"

namespace orvane::cli {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Wipes the signer's copy of the PIN however the run ends.
struct PinWiper {
  std::string& pin;
  ~PinWiper() {
    if (!pin.empty()) OPENSSL_cleanse(pin.data(), pin.size());
  }
};

// Each text goes out as given: a line of the signer's output, or a ready-made block.
void Line(std::ostream& out, std::string_view text) { out << text << '\n'; }

}  // namespace

std::string_view TimestampExtension(std::string_view source) {
  size_t dot = source.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (source.find('/', dot) != std::string_view::npos) return {};
  return source.substr(dot);
}

std::optional<SignerArgs> ParseSignerArgs(std::span<const std::string> args) {
  SignerArgs a;
  size_t next = 0;
  if (!args.empty() && EndsWith(Lower(args[0]), ".dll")) {
    a.driver = args[0];
    next = 1;
  }
  if (args.size() < next + 2) return std::nullopt;
  a.pin = args[next];
  a.input = args[next + 1];
  auto arg = [&](size_t i) -> std::optional<std::string> {
    if (next + i < args.size()) return args[next + i];
    return std::nullopt;
  };

  std::optional<std::string> ts = arg(2);
  if (!ts) {
    a.timestamp = settings::kPublicTimestampURL;
  } else if (ts->empty() || Lower(*ts) == "none") {
    a.timestamp.clear();
  } else {
    a.timestamp = *ts;
  }

  std::optional<std::string> format = arg(3);
  a.format = format && Lower(*format) == "p7m" ? "p7m" : "p7s";

  std::optional<std::string> level = arg(4);
  std::string lowered = level ? Lower(*level) : std::string();
  if (lowered == "bes" || lowered == "t" || lowered == "xlong" || lowered == "p4") {
    a.level = lowered;
  } else {
    a.level = a.timestamp.empty() ? "bes" : "xlong";
  }

  a.parallel = EndsWith(Lower(a.input), ".p7s");
  if (a.parallel) a.original = a.input.substr(0, a.input.size() - 4);

  if (a.level == "p4") {
    a.banner = "ES-XL Type 4 (P4)";
  } else {
    a.banner = a.timestamp.empty() ? "BES" : "ES-XL";
  }
  a.output = a.input + "." + a.format;
  return a;
}

int RunSmartCardSigner(std::span<const std::string> args, std::ostream& out,
                       const SignerOptions& options) {
  std::optional<SignerArgs> parsed = ParseSignerArgs(args);
  if (!parsed) {
    PrintUsage(out);
    return 1;
  }
  SignerArgs& a = *parsed;
  PinWiper wiper{a.pin};
  auto fail = [&out](std::string_view text) {
    out << text << std::flush;
    return 1;
  };

  Result<MappedFile> input = MappedFile::Open(a.input);
  if (!input) return fail(base::Sprintf("Error reading file: %v\n", input.error()));

  MappedFile original;
  BytesView content = input->View();
  BytesView existing;
  if (a.parallel) {
    Line(out, "=== Parallel Signature Mode Detected ===");
    out << base::Sprintf("Existing signature: %s\n", a.input);
    struct stat st {};
    if (stat(a.original.c_str(), &st) != 0 && errno == ENOENT) {
      out << base::Sprintf("ERROR: Original file not found: %s\n", a.original);
      Line(out, "For parallel signature, original file must exist in the same directory");
      out << std::flush;
      return 1;
    }
    Result<MappedFile> read = MappedFile::Open(a.original);
    if (!read) return fail(base::Sprintf("Error reading original file: %v\n", read.error()));
    original = std::move(*read);
    out << base::Sprintf("Original file: %s (%d bytes)\n", a.original, original.Size());
    Line(out, "");
    existing = input->View();
    content = original.View();
  }

  out << base::Sprintf(a.parallel ? "=== Adding Parallel CAdES-%s Signature ===\n"
                                  : "=== CAdES-%s Signature Generator ===\n",
                       a.banner);
  out << base::Sprintf("File: %s (%d bytes)\n", a.input, content.size());
  const bool tstFile = TimestampExtension(a.timestamp) == ".tst";
  if (!a.timestamp.empty()) {
    out << base::Sprintf(tstFile ? "Timestamp file: %s\n" : "Timestamp: %s\n", a.timestamp);
  }
  Line(out, "");
  out << std::flush;  // the token and the engine print on standard output too

  Result<pkcs11::TokenSession> session = [&]() -> Result<pkcs11::TokenSession> {
    if (a.driver) {
      Result<std::filesystem::path> path = pkcs11::DriverPath(*a.driver, options.token.driversDir);
      if (!path) return std::unexpected(path.error());
      return pkcs11::InitPKCS11(path->string(), a.pin, options.token);
    }
    Line(out, "=== Auto-detecting driver ===");
    out << std::flush;
    return pkcs11::InitPKCS11Auto(a.pin, options.token);
  }();
  if (!session) return fail(base::Sprintf("ERROR: %v\n", session.error()));

  const X509* cert = session->Certificate();
  out << base::Sprintf("Certificate: %s\n", pkcs11::SubjectCommonName(cert));
  out << base::Sprintf("Serial: %s\n", pkcs11::SerialDecimal(cert));
  out << base::Sprintf("Issuer: %s\n", pkcs11::IssuerCommonName(cert));
  out << base::Sprintf("T.C. Kimlik No: %s\n\n", pkcs11::SubjectSerialNumber(cert));
  out << std::flush;

  Result<Bytes> signature =
      a.parallel ? cades::AddParallelSignature(*session, content, a.timestamp, existing, a.level,
                                               "", "", options.cades)
                 : cades::CreateCAdESSignature(*session, content, a.input, a.timestamp, a.level, "",
                                               "", options.cades);
  if (!signature) return fail(base::Sprintf("ERROR: %v\n", signature.error()));

  // A temporary file renamed over the output: a failed write leaves no half signature and
  // keeps the file that was there.
  Result<void> written = base::WriteFileAtomic(a.output, BytesView(*signature), 0644);
  if (!written) return fail(base::Sprintf("ERROR: %v\n", written.error()));

  out << "\n========================================\n";
  out << base::Sprintf("✓✓✓ SUCCESS: %s Signature Created ✓✓✓\n", a.banner);
  out << "========================================\n";
  out << base::Sprintf("Output file: %s (%d bytes)\n", a.output, signature->size());
  Line(out, "");
  Line(out, "=== Signature Format ===");
  Line(out, a.format == "p7m" ? "• Format: P7M (enveloped - signature contains original file)"
                              : "• Format: P7S (detached - signature separate from file)");
  if (Lower(a.timestamp).find("kamusm") != std::string::npos) {
    Line(out, "• Timestamp: KAMUSM (with custom auth)");
  } else if (!a.timestamp.empty()) {
    Line(out, tstFile ? "• Timestamp: From file" : "• Timestamp: Standard RFC 3161 TSA");
  }
  Line(out, "");
  Line(out, "=== Verification ===");
  Line(out, "Test with İmzager or run:");
  out << base::Sprintf("  openssl asn1parse -inform DER -in \"%s\"\n", a.output);
  Line(out, "");
  Line(out, "To verify signature structure:");
  out << base::Sprintf("  openssl cms -verify -in \"%s\" -inform DER -noverify -print\n", a.output);
  out << std::flush;

  session->Cleanup();
  return 0;
}

}  // namespace orvane::cli
