// The settings of the test build of Orvane.Core only (never of the program that ships): each
// ORVANE_TEST_* variable that is set replaces one value.
//
//   ORVANE_TEST_PORT                 the local service's port (and the probe's, and a second
//                                    start's show-window request)
//   ORVANE_TEST_LOCK                 the single-instance lock's name
//   ORVANE_TEST_MONITOR_FIRST_MS     the monitor's first probe after the start
//   ORVANE_TEST_MONITOR_INTERVAL_MS  between probes
//   ORVANE_TEST_POLL_INTERVAL_MS     between the polls after a failed probe
//   ORVANE_TEST_DEBUG_SESSION        1: a 10-minute debug session from the start, so the
//                                    start-up records reach debug.log
//   ORVANE_TEST_SIGNATURE_LOG_BYTES  the bound of signature.log (a quarter of it is the
//                                    allowance of the requests that sign nothing), so that a
//                                    few requests spend it
//   ORVANE_TEST_SETTINGS_KEY         the key of the timestamp settings pages push
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <type_traits>

#include "internal/gui/desktop/settings.h"
#include "internal/logger/logger.h"

namespace orvane::gui {
namespace {

template <class T>
void Override(const char* name, T& value) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return;
  std::string_view s(text);
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return;
  if constexpr (std::is_same_v<T, std::chrono::milliseconds>) {
    value = std::chrono::milliseconds(v);
  } else {
    value = static_cast<T>(v);
  }
}

}  // namespace

DesktopSettings ProgramDesktopSettings() {
  DesktopSettings s;
  Override("ORVANE_TEST_PORT", s.port);
  if (const char* lock = std::getenv("ORVANE_TEST_LOCK"); lock != nullptr && *lock != '\0') {
    s.lockName = lock;
  }
  Override("ORVANE_TEST_MONITOR_FIRST_MS", s.monitor.firstProbe);
  Override("ORVANE_TEST_MONITOR_INTERVAL_MS", s.monitor.interval);
  Override("ORVANE_TEST_POLL_INTERVAL_MS", s.monitor.pollInterval);
  if (const char* debug = std::getenv("ORVANE_TEST_DEBUG_SESSION");
      debug && std::string_view(debug) == "1") {
    s.debugSession = std::chrono::minutes(10);
  }
  uint64_t signatureLogBytes = 0;
  Override("ORVANE_TEST_SIGNATURE_LOG_BYTES", signatureLogBytes);
  // Before the log's first opening: the program reads its settings first.
  if (signatureLogBytes > 0) logger::detail::ResetForTesting(nullptr, signatureLogBytes);
  if (const char* key = std::getenv("ORVANE_TEST_SETTINGS_KEY"); key != nullptr && *key != '\0') {
    s.timestampSettingsKey = key;
  }
  s.monitor.probeURL = ProbeURL(s.port);
  return s;
}

}  // namespace orvane::gui
