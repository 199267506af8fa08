/*
 * Builds the liveness probe address the monitor polls on a port.
 */
#include "internal/gui/desktop/settings.h"

namespace orvane::gui {

std::string ProbeURL(int port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/ravix/signer/IAmAlive";
}

}  // namespace orvane::gui
