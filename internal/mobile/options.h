#pragma once
// What every exchange of the mobile package takes: the clock of the request times, the source
// of transaction identifiers, the time-outs and reply limits, and where the progress lines go.
// The defaults are the production values; tests freeze the clock, fix the identifiers and
// shorten the time-outs.
//
// A plain value, copied into each provider record; thread-safe as long as the clock, the
// identifier source and the sink are.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/progress.h"
#include "internal/debug/debug.h"

namespace orvane::mobile {

// Limits on what an operator's service may send back. A reply body over maxReplyBytes fails
// with "failed to read response: response body too large (limit %d bytes)", before any of it
// is parsed; every search in a reply is a bounded find over at most that much text.
struct ReplyLimits {
  size_t maxReplyBytes = 1024 * 1024;
};

struct Options {
  const base::Clock* clock = &base::SystemClock();  // Instant, Turk Telekom's AP_TransID
  // A version-4 UUID in its 36-character text form; empty: drawn from the secure random
  // source (RandomUUID).
  std::function<std::string()> newUUID;
  // The whole exchange of a detection query.
  std::chrono::milliseconds queryTimeout{30'000};
  // The whole exchange of a signature request. The request asks the service for an answer
  // within 150 seconds (TimeOut "150"), so the client waits longer than that: a late but
  // valid answer is still read instead of being cut off while the service is still within
  // the time it was given.
  std::chrono::milliseconds signatureTimeout{160'000};
  ReplyLimits limits;
  // The progress lines (standard output; never marked for the debug log). Must outlive the
  // calls.
  std::reference_wrapper<base::ProgressSink> progress = debug::StandardProgress();
};

}  // namespace orvane::mobile
