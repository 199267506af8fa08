#pragma once
// The command-line smart-card signer: signs one file with a PKCS#11 token's key and writes a
// CAdES signature beside it, or adds a parallel signer to an existing .p7s file. The file is
// never held whole: it is hashed in one pass and copied into the signature in another, hashed
// again as it is copied and refused unless it gives the digest that was signed (and an existing
// signature is walked where it lies), so that its size costs no memory.
//
// Its lines and the signature engine's go through one progress sink (standard output by
// default); every outside value in them (file names, the timestamp argument, certificate
// names, error texts) has its control characters escaped, so none can start a line of its own.
// The PIN is never printed or logged; the signer's own copy is wiped when it ends. Exit codes:
// 0 after the signature file is written, 1 after any failure.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/progress.h"
#include "internal/cades/cades.h"
#include "internal/cli/output.h"
#include "internal/debug/debug.h"
#include "internal/pkcs11/options.h"

namespace orvane::cli {

// What the command line asks of the signer.
struct SignerArgs {
  std::optional<std::string> driver;  // a driver file name in the drivers folder; none: auto
  std::string pin;
  std::string input;      // the file to sign, or in parallel mode the existing .p7s
  std::string original;   // parallel mode: the signed document (input less ".p7s")
  std::string timestamp;  // URL or .tst file; empty: no timestamp
  std::string format;     // "p7s" or "p7m"
  std::string level;      // "bes", "t", "xlong" or "p4"
  bool parallel = false;
  std::string banner;  // "BES", "ES-XL" or "ES-XL Type 4 (P4)"
  std::string output;  // input + "." + format
};

// Reads the arguments after the program name: [driver.dll] <pin> <file> [timestamp] [format]
// [level]. nullopt when the file is missing (the caller prints the usage text).
std::optional<SignerArgs> ParseSignerArgs(std::span<const std::string> args);

// Seams for tests; the defaults are the program's.
struct SignerOptions {
  pkcs11::Options token;  // driversDir: empty means the program's drivers folder
  cades::Options cades;   // timestamp time-out, issuer search limits, clock (not its sink)
  // Called once the signature is made, before the file is written (when the content is read
  // for the second time): a test changes the input there.
  std::function<void()> beforeWrite;
};

// Runs the signer for the arguments after the program name and returns the exit code. Every
// line goes through progress, the engine's included (cades.progress is replaced by it).
int RunSmartCardSigner(std::span<const std::string> args,
                       base::ProgressSink& progress = debug::StandardProgress(),
                       const SignerOptions& options = {});

}  // namespace orvane::cli
