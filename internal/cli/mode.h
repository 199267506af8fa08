#pragma once
// How Orvane.Core runs, decided from its command line, and the usage text it prints when the
// arguments select nothing.
#include <ostream>
#include <span>
#include <string>

namespace orvane::cli {

enum class Mode {
  kDesktop,      // the desktop application, window shown
  kDesktopTray,  // the desktop application with its window hidden (tray only)
  kMobile,       // the command-line mobile signer
  kUsage,        // the usage text, exit code 1
  kSmartCard,    // the command-line smart-card signer
};

// The mode for the arguments after the program name. Comparisons are exact and
// case-sensitive: "--tray"/"-tray" in any position wins over everything; "--mobile"/"-m" counts
// only as the first argument; any other single argument (even "--gui" or "--TRAY") is the
// usage text; two or more are the smart-card signer.
Mode DecideMode(std::span<const std::string> args);

// The 22 lines of the usage text, each followed by a line feed.
std::string UsageText();
void PrintUsage(std::ostream& out);
// The mobile signer's own usage text: 10 lines, each followed by a line feed.
std::string MobileUsageText();

}  // namespace orvane::cli
