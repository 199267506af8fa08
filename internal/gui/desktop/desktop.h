#pragma once
// The desktop mode of Orvane.Core: the single-instance lock, the local signing service started
// on a thread of its runner (service_runner.h) with a bounded wait for its bind result, then
// the desktop application on the main thread.
#include "internal/gui/desktop/settings.h"

namespace orvane::gui {

// Runs the desktop application (its window hidden in tray mode) and ends the process: exit
// code 0 when the event loop has ended or another instance holds the lock, 1 when there is no
// display. At Quit the service is closed, its requests under way told to stop and answered
// (a signing not yet done with the cancelled text) within serviceStopWait, and the application's
// tasks ended and joined; whatever still runs after quitLimit (a request or a module call that does
// not end) ends with the process. It flushes the standard streams and ends with _exit instead of
// returning.
[[noreturn]] void RunDesktop(bool trayMode, const DesktopSettings& settings);

}  // namespace orvane::gui
