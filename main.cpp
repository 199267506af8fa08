// Orvane.Core: the desktop signing client and its command-line signers.
#include <iostream>
#include <string>
#include <vector>

#include "internal/cli/mobile_signer.h"
#include "internal/cli/mode.h"
#include "internal/cli/signer.h"
#include "internal/debug/debug.h"

int main(int argc, char** argv) {
  // The structured logger first: everything after may write records.
  orvane::debug::Init();
  const std::vector<std::string> args(argv + 1, argv + argc);
  using orvane::cli::Mode;
  switch (orvane::cli::DecideMode(args)) {
    case Mode::kDesktop:
    case Mode::kDesktopTray:
      std::cout << "This build does not include the desktop application." << std::endl;
      return 1;
    case Mode::kMobile:
      return orvane::cli::handleMobileSignature(args);
    case Mode::kUsage:
      orvane::cli::PrintUsage(std::cout);
      return 1;
    case Mode::kSmartCard:
      return orvane::cli::RunSmartCardSigner(args);
  }
  return 1;
}
