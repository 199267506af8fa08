/*
 * Signs one file through a mobile-signature provider and writes the CAdES result beside it.
 * ParseMobileSignerArgs turns the arguments into phone, input, format, timestamp source and output
 * path. handleMobileSignature then opens the input, loads the operator settings from the
 * configuration folder, detects the provider for the number, asks CreateMobileSignature for the
 * signature and writes it with WriteSignatureFile. Every line goes through one progress sink, and
 * each failure prints a message and returns 1 without going on.
 */
#include "internal/cli/mobile_signer.h"

#include <vector>

#include "internal/appdata/appdata.h"
#include "internal/cli/input_file.h"
#include "internal/cli/mode.h"
#include "internal/cli/output.h"
#include "internal/mobile/certificates.h"
#include "internal/mobile/detect.h"
#include "internal/mobile/provider.h"
#include "internal/mobile/settings.h"
#include "internal/mobile/signature.h"

namespace orvane::cli {

// args[0], the switch, is never examined here; positions 1 and 2 are the phone and the file. A
// fourth argument is a format only if it lowercases to p7s or p7m; otherwise it is the timestamp
// source and any fifth is ignored. For example {"-m", n, "f.pdf", "P7M", "x.tst"} gives format p7m
// and source x.tst.
std::optional<MobileSignerArgs> ParseMobileSignerArgs(std::span<const std::string> args) {
  if (args.size() < 3) return std::nullopt;
  MobileSignerArgs a;
  a.phone = args[1];
  a.input = args[2];
  a.format = "p7s";
  if (args.size() > 3) {
    const std::string fourth = Lower(args[3]);
    if (fourth == "p7s" || fourth == "p7m") {
      a.format = fourth;
      if (args.size() > 4) a.timestamp = args[4];
    } else {
      a.timestamp = args[3];
    }
  }
  // The output always sits next to the input: "f.pdf" with format p7m becomes "f.pdf.p7m".
  a.output = a.input + "." + a.format;
  return a;
}

int handleMobileSignature(std::span<const std::string> args, base::ProgressSink& progress,
                          const MobileSignerOptions& options) {
  const base::Progress out = base::Progress::Plain(progress);
  std::optional<MobileSignerArgs> parsed = ParseMobileSignerArgs(args);
  if (!parsed) {
    out.Write(MobileUsageText());
    return 1;
  }
  const MobileSignerArgs& a = *parsed;

  Result<std::unique_ptr<base::ByteSource>> input = OpenInput(a.input);
  if (!input) {
    out.Printf("Error reading file: %v\n", input.error());
    return 1;
  }
  // The banner reflects only the request, and an empty fifth argument also means BES; the level
  // reported at the end comes from the signature itself.
  const bool withTimestamp = !a.timestamp.empty();
  out.Printf("=== Mobile Signature - %s ===\n", withTimestamp ? "CAdES-T" : "CAdES-BES");
  out.Printf("Phone number: %s\n", a.phone);
  out.Printf("File: %s (%d bytes)\n", a.input, (*input)->Size());
  if (withTimestamp) out.Printf("Timestamp source: %s\n", a.timestamp);
  out.Println("");

  const std::filesystem::path configDir =
      options.configDir.empty() ? appdata::ConfigDir() : options.configDir;
  // A settings file that does not read is an error of its own, never a quiet fallback to the
  // build's accounts.
  Result<mobile::OperatorSettings> settings = mobile::LoadOperatorSettings(configDir);
  if (!settings) {
    out.Printf("ERROR: %v\n", settings.error());
    return 1;
  }
  // A copy, so the caller's options stay untouched while detection and the provider report through
  // the same sink as these lines.
  mobile::Options mobileOptions = options.mobile;
  mobileOptions.progress = progress;

  out.Println("=== Detecting Mobile Signature Provider ===");
  Result<mobile::ProviderType> type = mobile::DetectProvider(a.phone, *settings, mobileOptions);
  if (!type) {
    out.Printf("ERROR: Failed to detect provider: %v\n", type.error());
    return 1;
  }
  out.Printf("✓ Detected provider: %s\n", mobile::ProviderTypeName(*type));
  out.Println("");

  std::unique_ptr<mobile::MobileSignatureProvider> provider =
      mobile::NewProvider(*type, *settings, mobileOptions);
  // Certificates are read and kept under the same configuration folder as the operator settings.
  mobile::FileCertificateStore certificates(configDir / "mobile_certs");
  mobile::SignatureOptions signing;
  signing.clock = options.clock;
  signing.timestamp = options.timestamp;
  signing.issuers = options.issuers;
  signing.certificates = &certificates;
  signing.progress = progress;
  Result<mobile::MobileSignatureParts> signature =
      mobile::CreateMobileSignature(*provider, a.phone, **input, a.input, a.timestamp, signing);
  if (!signature) {
    out.Printf("ERROR: %v\n", signature.error());
    out.Println("");
    out.Println("Note: Mobile signature provider needs to be implemented.");
    out.Println(
        "Please implement the actual mobile signature API integration in "
        "internal/mobile/provider");
    return 1;
  }

  // Runs after the signature exists but before the content is read again to write the file.
  if (options.beforeWrite) options.beforeWrite();
  const base::ByteSource* inputs[] = {input->get()};
  Result<void> written = WriteSignatureFile(a.output, signature->signature, inputs);
  if (!written) {
    out.Printf("ERROR: %v\n", written.error());
    return 1;
  }

  // The level the signature has: a timestamp that failed left it BES.
  std::vector<std::string> formatLines = {std::string(FormatLine(a.format))};
  if (signature->timestamped) {
    formatLines.push_back("• Level: CAdES-T (Timestamped Electronic Signature)");
    formatLines.push_back(TimestampLine(a.timestamp));
  } else {
    formatLines.push_back("• Level: BES (Basic Electronic Signature)");
  }
  PrintClosingBlock(out, signature->timestamped ? "Mobile CAdES-T" : "Mobile BES", a.output,
                    signature->signature.Size(), formatLines);
  return 0;
}

}  // namespace orvane::cli
