// Orvane.Core: the desktop signing client and its command-line signers.
#include <iostream>
#include <string>
#include <vector>

#include "internal/base/bind_now.h"
#include "internal/base/files.h"
#include "internal/cli/mobile_signer.h"
#include "internal/cli/mode.h"
#include "internal/cli/signer.h"
#include "internal/debug/debug.h"
#include "internal/gui/app/icons.h"
#include "internal/gui/desktop/desktop.h"

// The application's metadata, registered with the GUI toolkit as the program is initialised,
// before main runs.
[[maybe_unused]] static const bool kMetadataRegistered = (orvane::gui::RegisterMetadata(), true);

int main(int argc, char** argv) {
  // Before anything runs: no library call is left for the dynamic linker to resolve later, on
  // a thread serving a request, where its resolver would leave the request's bytes (a PIN)
  // in a dead stack frame.
  orvane::base::BindLibraryCallsAtStart(argv);
  // The structured logger first: everything after may write records.
  orvane::debug::Init();
  const std::vector<std::string> args(argv + 1, argv + argc);
  using orvane::cli::Mode;
  const Mode mode = orvane::cli::DecideMode(args);
  switch (mode) {
    case Mode::kDesktop:
    case Mode::kDesktopTray:
      orvane::gui::RunDesktop(mode == Mode::kDesktopTray, orvane::gui::ProgramDesktopSettings());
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
