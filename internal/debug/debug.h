#pragma once
// The debug session: a time-limited period, unlocked with a support engineer's one-time code,
// during which the process's diagnostic records and plain log lines are appended to
// LogDir()/debug.log. Outside a session they are written nowhere.
//
// Init installs the process-wide structured logger (internal/base/log.h) over a switch writer
// whose destination is the session's file, at level 100 (nothing passes) outside a session and
// -4 (debug) during one.
//
// Thread-safety: every function here may be called from any thread. IsEnabled and
// RemainingTime read atomics only; Enable, Disable, Logf and Writer are ordered by the session
// mutex. The expiry timer runs on a thread of its own.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/progress.h"

namespace orvane::debug {

// The open debug.log of one session, kept under kDebugLogMaxBytes by moving it aside to
// debug.log.1 (base::RotatingFile). Once the session has closed the file, every write is
// refused.
using LogWriter = base::RotatingFile;

// The bound of debug.log: a session that writes more keeps the latest of it, in debug.log and
// the one previous file debug.log.1 (a long session at the debug level, or a page that makes
// the local service log without end, would otherwise fill the disk).
inline constexpr uint64_t kDebugLogMaxBytes = 16ull << 20;

// Installs the structured logger; the first step of the program. Tests pass a frozen clock
// (it must outlive its use). Ends a running session first.
void Init(const base::Clock& clock = base::SystemClock());

// Starts a session of duration d (a duration of 0 or less starts none). When debug.log cannot
// be opened no session starts. During a session it opens no second file and writes no second
// header: the session goes on in the same file, its expiry set afresh to now plus d.
void Enable(base::Duration d);
// Ends the session (no-op outside one).
void Disable();
bool IsEnabled();
// 0 outside a session; else the time until the expiry, never below 0.
base::Duration RemainingTime();

// The session's debug log, or nullptr outside a session. The caller writes after the session
// mutex is released; a write after the session ended is refused.
std::shared_ptr<LogWriter> Writer();

// "15:04:05.000 <line>\n" in debug.log during a session; nothing otherwise. The arguments
// are formatted as base::kLogValueFormat says: control characters escaped, so an argument
// cannot forge a line, URL passwords hidden, each cut at base::kLogValueMaxBytes.
void LogfArgs(std::string_view format, std::span<const base::FormatArg> args);
template <class... A>
void Logf(std::string_view format, const A&... args) {
  if (!IsEnabled()) return;
  if constexpr (sizeof...(A) == 0) {
    LogfArgs(format, {});
  } else {
    const base::FormatArg list[] = {base::FormatArg(args)...};
    LogfArgs(format, list);
  }
}

// "15:04:05.000 <text>\n" in debug.log during a session (one line end of text's own dropped
// first); nothing otherwise. The text is written with its URL passwords hidden and cut at
// base::kLogMessageMaxBytes, otherwise as it stands: callers escape what came from outside
// (base::Progress does).
void LogText(std::string_view text);

// The engines' default progress sink: standard output, and the lines marked for the debug log
// copied there with LogText during a session.
base::ProgressSink& StandardProgress();

// Whether the typed code is a valid one-time code of the unlock key now (a window of 20 time
// steps either side). The key is never shown or logged.
bool ValidateTOTP(std::string_view code);

namespace detail {

// Where the structured logger's text goes: nowhere (every byte reported as written) or the
// session's file.
class SwitchWriter {
 public:
  Result<size_t> Write(std::string_view text);
  void SetDest(std::shared_ptr<LogWriter> dest);

 private:
  std::mutex mu_;
  std::shared_ptr<LogWriter> dest_;
};

// RFC 6238 TOTP with HMAC-SHA1, 30-second steps from the Unix epoch, 6 digits. The key is
// base32 (RFC 4648, standard alphabet, no padding), any case; an empty text when it does not
// decode.
std::string GenerateTOTP(std::string_view key, int64_t unixSeconds);
// ValidateTOTP with a given key and clock.
bool ValidateTOTP(std::string_view code, std::string_view key, const base::Clock& clock);

// The unlock key as the program holds it: four masked pieces of 4 bytes, in held order.
using SecretPiece = std::array<uint8_t, 4>;
std::array<SecretPiece, 4> GetSecretParts();
// The pieces unmasked and joined in key order. Wipe the result after use.
std::string AssembleSecret();

// Tests: the bound of the debug.log files opened from now on (0: kDebugLogMaxBytes).
void SetMaxLogBytesForTesting(uint64_t maxBytes);

// The clock given to Init (the system clock before Init).
const base::Clock& CurrentClock();

// The generation of the session's timer; an expiry of an older generation ends nothing.
uint64_t TimerGeneration();
// What the expiry timer of that generation does when it fires.
void ExpireSession(uint64_t generation);

}  // namespace detail
}  // namespace orvane::debug
