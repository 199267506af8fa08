#pragma once
// What the desktop mode of Orvane.Core takes from its build: the local service's port, the
// single-instance lock's name, the waits and the service monitor's timing. The program's
// values are fixed (ProgramDesktopSettings in program_settings.cpp); only the test build of
// the program (test_build_settings.cpp, linked into a copy that tests start and nothing
// ships) reads them from the environment, so that a test takes a port and a lock of its own
// and does not wait for minutes.
#include <chrono>
#include <string>

#include "internal/gui/app/app.h"

namespace orvane::gui {

struct DesktopSettings {
  int port = 2152;
  // The abstract Unix-domain socket's name, without the leading zero byte ("@" in ss -x).
  std::string lockName = "orvane-esign-lock";
  std::chrono::milliseconds bindWait{5'000};           // for the service's bind result
  std::chrono::milliseconds showWindowTimeout{2'000};  // a second start's request
  // At Quit: the wait for the local service's requests under way, and for everything the
  // program ends (the service, then the window's tasks), after which the process ends anyway.
  std::chrono::milliseconds serviceStopWait{2'000};
  std::chrono::milliseconds quitLimit{5'000};
  MonitorOptions monitor;  // its probeURL follows port
  // The AES key (16 characters) of the timestamp settings that web pages push to the local
  // service; empty, as in the program: the build's. The test build's way to push settings
  // with a key the test knows.
  std::string timestampSettingsKey;
  // A debug session begun at the start (0: none, as in the program): the test build's way
  // to see the start-up records, which outside a session are written nowhere.
  std::chrono::minutes debugSession{0};
};

// The settings of this build of the program.
DesktopSettings ProgramDesktopSettings();

// The monitor's probe address for a port: http://127.0.0.1:<port>/ravix/signer/IAmAlive.
std::string ProbeURL(int port);

}  // namespace orvane::gui
