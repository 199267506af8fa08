#pragma once
// The command-line mobile signer: signs one file through the mobile-signature service of the
// subscriber's operator and writes a CAdES signature beside it (BES, or CAdES-T with a
// timestamp source).
//
// Arguments after the program name: "--mobile" or "-m", the phone number, the file, then an
// optional format ("p7s" or "p7m" in any case) followed by an optional timestamp source, or a
// timestamp source alone. The operator's values come from mobile_operators.json in the
// configuration folder over the build settings; the signer certificate of each number is kept
// in "mobile_certs" there, to be named in its next signature.
//
// Its lines and the mobile package's go through one progress sink (standard output by
// default), every outside value escaped. The operators' passwords are never printed. Exit
// codes: 0 after the signature file is written, 1 after any failure.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "internal/base/progress.h"
#include "internal/debug/debug.h"
#include "internal/mobile/options.h"
#include "internal/revocation/chain.h"
#include "internal/timestamp/timestamp.h"

namespace orvane::cli {

// What the command line asks of the mobile signer.
struct MobileSignerArgs {
  std::string phone;  // as given
  std::string input;
  std::string format;     // "p7s" or "p7m"
  std::string timestamp;  // URL or .tst file; empty: BES
  std::string output;     // input + "." + format
};

// Reads the arguments after the program name, the switch first. nullopt with fewer than three
// (the caller prints the usage text).
std::optional<MobileSignerArgs> ParseMobileSignerArgs(std::span<const std::string> args);

// Seams for tests; the defaults are the program's.
struct MobileSignerOptions {
  // Where mobile_operators.json and mobile_certs are; empty: appdata::ConfigDir().
  std::filesystem::path configDir;
  mobile::Options mobile;                           // clock, identifiers, time-outs (not its sink)
  const base::Clock* clock = &base::SystemClock();  // the signing time
  timestamp::Options timestamp;
  revocation::IssuerSearchLimits issuers;
  // Called once the signature is made, before the file is written (when the content is read
  // for the second time): a test changes the input there.
  std::function<void()> beforeWrite;
};

// Runs the signer for the arguments after the program name and returns the exit code.
int handleMobileSignature(std::span<const std::string> args,
                          base::ProgressSink& progress = debug::StandardProgress(),
                          const MobileSignerOptions& options = {});

}  // namespace orvane::cli
