#pragma once
// The signature log: LogDir()/signature.log, the permanent record of what the signing paths
// did. Each line is "2006/01/02 15:04:05.000000 <message>" (local time); during a debug
// session the message is also copied into the debug log as "[SIG] <message>".
//
// The file is kept under kSignatureLogMaxBytes: a line that would take it past the bound first
// moves it aside to signature.log.1 (replacing the previous one), and a new signature.log is
// begun (base::RotatingFile).
//
// Thread-safety: callable from any thread. The file is opened once per process (concurrent
// first calls wait for that one opening); each line goes out in one serialised write, so lines
// of concurrent requests never mix within a line.
#include <cstdint>
#include <span>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/format.h"

namespace orvane::logger {

// The bound of signature.log. Each request of the local service writes a few hundred bytes
// (its values cut at base::kLogValueMaxBytes), so the two files keep the latest tens of
// thousands of requests; a page sending requests without end cannot fill the disk.
inline constexpr uint64_t kSignatureLogMaxBytes = 16ull << 20;

// Opens the signature log on its first call in the process; later calls do nothing, whether
// the opening succeeded or not. Failures are silent: signing goes on without the file.
void InitSignatureLog();

// Appends the message, formatted printf-style, to the signature log (a line break is added
// unless the message ends with one). The arguments are formatted as base::kLogValueFormat
// says: control characters escaped, so an argument (a URL, a card label) cannot forge a line;
// URL passwords shown as "***"; each cut at base::kLogValueMaxBytes. Never fails.
void LogSignatureArgs(std::string_view format, std::span<const base::FormatArg> args);
template <class... A>
void LogSignature(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    LogSignatureArgs(format, {});
  } else {
    const base::FormatArg list[] = {base::FormatArg(args)...};
    LogSignatureArgs(format, list);
  }
}

namespace detail {

// Tests: forget the opened file (or the failed opening), so that the next call opens the log
// afresh in the current LogDir with the bound maxBytes (0: kSignatureLogMaxBytes), and take
// the line times from clock (nullptr: the system clock; it must outlive its use).
void ResetForTesting(const base::Clock* clock = nullptr, uint64_t maxBytes = 0);

}  // namespace detail
}  // namespace orvane::logger
