/*
 * Default desktop settings, with the monitor's probe URL built from their port.
 */
#include "internal/gui/desktop/settings.h"

namespace orvane::gui {

DesktopSettings ProgramDesktopSettings() {
  DesktopSettings s;
  s.monitor.probeURL = ProbeURL(s.port);
  return s;
}

}  // namespace orvane::gui
