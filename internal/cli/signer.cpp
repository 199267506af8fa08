/*
 * Parses the smart-card signer's arguments and runs one signing from start to end. The input is
 * opened first; in parallel mode the original document is also opened, and it becomes the content.
 * A header is printed, then a token session is opened through the named or auto-detected driver
 * and the certificate's details are printed. The CAdES engine builds the signature,
 * WriteSignatureFile stores it, and the closing block is printed. Every failure prints one line
 * and returns 1, and PinWiper clears the parsed PIN on every return after parsing.
 */
#include "internal/cli/signer.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "internal/base/format.h"
#include "internal/cli/input_file.h"
#include "internal/cli/mode.h"
#include "internal/cli/output.h"
#include "internal/pkcs11/names.h"
#include "internal/pkcs11/session.h"
#include "internal/x509/x509.h"
#include "orvane/build_settings.h"

namespace orvane::cli {

namespace {

// Wipes the signer's copy of the PIN however the run ends.
struct PinWiper {
  // A reference to the PIN inside the parsed SignerArgs, so the wipe overwrites that string
  // itself, not a copy.
  std::string& pin;
  ~PinWiper() {
    if (!pin.empty()) OPENSSL_cleanse(pin.data(), pin.size());
  }
};

}  // namespace

std::optional<SignerArgs> ParseSignerArgs(std::span<const std::string> args) {
  SignerArgs a;
  size_t next = 0;
  // A first argument ending in ".dll", in any case (e.g. "AKISP11.DLL"), is taken as the driver;
  // otherwise the first argument is the PIN.
  if (!args.empty() && EndsWith(Lower(args[0]), ".dll")) {
    a.driver = args[0];
    next = 1;
  }
  // A PIN and a file are both required after the optional driver. For {"akisp11.dll", "1234"},
  // next is 1 and the size 2 is below 3, so the result is nullopt.
  if (args.size() < next + 2) return std::nullopt;
  a.pin = args[next];
  a.input = args[next + 1];
  // Indexes count from the PIN's position: 2 is the timestamp, 3 the format, 4 the level.
  auto arg = [&](size_t i) -> std::optional<std::string> {
    if (next + i < args.size()) return args[next + i];
    return std::nullopt;
  };

  // An absent timestamp means the public TSA URL. An empty one, or "none" in any case, means no
  // timestamp. Anything else is kept verbatim.
  std::optional<std::string> ts = arg(2);
  if (!ts) {
    a.timestamp = settings::kPublicTimestampURL;
  } else if (ts->empty() || Lower(*ts) == "none") {
    a.timestamp.clear();
  } else {
    a.timestamp = *ts;
  }

  std::optional<std::string> format = arg(3);
  // Only "p7m", in any case, selects P7M; any other value, or none, gives "p7s".
  a.format = format && Lower(*format) == "p7m" ? "p7m" : "p7s";

  std::optional<std::string> level = arg(4);
  std::string lowered = level ? Lower(*level) : std::string();
  // A known level is kept lowered ("T" becomes "t"). An unknown or absent level becomes "xlong"
  // with a timestamp and "bes" without one.
  if (lowered == "bes" || lowered == "t" || lowered == "xlong" || lowered == "p4") {
    a.level = lowered;
  } else {
    a.level = a.timestamp.empty() ? "bes" : "xlong";
  }

  // Parallel mode applies when the input ends in ".p7s" in any case; the last four characters are
  // dropped, so "doc.pdf.p7s" gives the original "doc.pdf".
  a.parallel = EndsWith(Lower(a.input), ".p7s");
  if (a.parallel) a.original = a.input.substr(0, a.input.size() - 4);

  // Only p4 has a banner of its own: level "t" with a timestamp still prints "ES-XL".
  if (a.level == "p4") {
    a.banner = "ES-XL Type 4 (P4)";
  } else {
    a.banner = a.timestamp.empty() ? "BES" : "ES-XL";
  }
  // In parallel mode the extension is appended again, so "doc.pdf.p7s" is written as
  // "doc.pdf.p7s.p7s".
  a.output = a.input + "." + a.format;
  return a;
}

int RunSmartCardSigner(std::span<const std::string> args, base::ProgressSink& progress,
                       const SignerOptions& options) {
  // The signer's own lines stay on standard output; the engine marks its own for the debug log.
  const base::Progress out = base::Progress::Plain(progress);
  std::optional<SignerArgs> parsed = ParseSignerArgs(args);
  if (!parsed) {
    out.Write(UsageText());
    return 1;
  }
  SignerArgs& a = *parsed;
  // Declared right after parsing, so its destructor runs on every return below, including the
  // failure returns.
  PinWiper wiper{a.pin};
  // Prints the pattern with the error and yields exit code 1; each failure after this point
  // returns through it.
  auto fail = [&out](std::string_view pattern, const Error& error) {
    out.Printf(pattern, error);
    return 1;
  };

  Result<std::unique_ptr<base::ByteSource>> input = OpenInput(a.input);
  if (!input) return fail("Error reading file: %v\n", input.error());

  std::unique_ptr<base::ByteSource> original;
  const base::ByteSource* content = input->get();
  if (a.parallel) {
    out.Println("=== Parallel Signature Mode Detected ===");
    out.Printf("Existing signature: %s\n", a.input);
    struct stat st {};
    // Only ENOENT gives the not-found message, and it does so before any token is touched. Other
    // stat failures fall through to OpenInput, whose error is reported instead.
    if (stat(a.original.c_str(), &st) != 0 && errno == ENOENT) {
      out.Printf("ERROR: Original file not found: %s\n", a.original);
      out.Println("For parallel signature, original file must exist in the same directory");
      return 1;
    }
    Result<std::unique_ptr<base::ByteSource>> read = OpenInput(a.original);
    if (!read) return fail("Error reading original file: %v\n", read.error());
    original = std::move(*read);
    out.Printf("Original file: %s (%d bytes)\n", a.original, original->Size());
    out.Println("");
    // From here the content is the original document, while input remains the existing .p7s handed
    // to AddParallelSignature.
    content = original.get();
  }

  out.Printf(a.parallel ? "=== Adding Parallel CAdES-%s Signature ===\n"
                        : "=== CAdES-%s Signature Generator ===\n",
             a.banner);
  // The size shown is the content's, which in parallel mode is the original document's, not the
  // .p7s file's.
  out.Printf("File: %s (%d bytes)\n", a.input, content->Size());
  const bool tstFile = TimestampExtension(a.timestamp) == ".tst";
  if (!a.timestamp.empty()) {
    out.Printf(tstFile ? "Timestamp file: %s\n" : "Timestamp: %s\n", a.timestamp);
  }
  out.Println("");

  // Folds both driver paths into one Result. A DriverPath error is returned without calling
  // InitPKCS11, and only the automatic search prints its heading.
  Result<pkcs11::TokenSession> session = [&]() -> Result<pkcs11::TokenSession> {
    if (a.driver) {
      Result<std::filesystem::path> path = pkcs11::DriverPath(*a.driver, options.token.driversDir);
      if (!path) return std::unexpected(path.error());
      return pkcs11::InitPKCS11(path->string(), a.pin, options.token);
    }
    out.Println("=== Auto-detecting driver ===");
    return pkcs11::InitPKCS11Auto(a.pin, options.token);
  }();
  if (!session) return fail("ERROR: %v\n", session.error());

  const X509* cert = session->Certificate();
  out.Printf("Certificate: %s\n", x509::SubjectCommonName(cert));
  out.Printf("Serial: %s\n", x509::SerialDecimal(cert));
  out.Printf("Issuer: %s\n", x509::IssuerCommonName(cert));
  out.Printf("T.C. Kimlik No: %s\n\n", x509::SubjectSerialNumber(cert));

  // A copy of the caller's engine options, with the sink replaced so that the engine's lines share
  // this run's progress sink.
  cades::Options engine = options.cades;
  engine.progress = progress;
  // The content is read twice: hashed here, copied into the signature file below.
  Result<asn1::SignatureParts> signature =
      a.parallel ? cades::AddParallelSignature(*session, *content, a.timestamp, **input, a.level,
                                               "", "", engine)
                 : cades::CreateCAdESSignature(*session, *content, a.input, a.timestamp, a.level,
                                               "", "", engine);
  if (!signature) return fail("ERROR: %v\n", signature.error());

  // Runs after the digest is taken and before the content is read for the second time.
  if (options.beforeWrite) options.beforeWrite();
  // Both sources are checked for changes. Outside parallel mode they are the same object, checked
  // twice.
  const base::ByteSource* inputs[] = {input->get(), content};
  Result<void> written = WriteSignatureFile(a.output, *signature, inputs);
  if (!written) return fail("ERROR: %v\n", written.error());

  std::vector<std::string> formatLines = {std::string(FormatLine(a.format))};
  if (!a.timestamp.empty()) formatLines.push_back(TimestampLine(a.timestamp));
  // The size reported is that of the signature parts, and the timestamp line appears only when a
  // timestamp was given.
  PrintClosingBlock(out, a.banner, a.output, signature->Size(), formatLines);

  session->Cleanup();
  return 0;
}

}  // namespace orvane::cli
