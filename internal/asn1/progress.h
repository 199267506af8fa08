#pragma once
// Progress lines of the signature engines: printed on standard output and, during a debug
// session, copied to the debug log (internal/debug). Diagnostic lines that must stay on
// standard output only go through PrintStdout.
//
// Thread-safe: each call writes its text with one stdio call.
#include <string_view>

#include "internal/base/format.h"
#include "internal/debug/debug.h"

namespace orvane::asn1 {

// Writes the text as it stands to standard output and flushes it.
void PrintStdout(std::string_view text);

// The formatted text on standard output; the same pattern and arguments to the debug log.
template <class... A>
void Logf(std::string_view pattern, const A&... args) {
  PrintStdout(base::Sprintf(pattern, args...));
  debug::Logf(pattern, args...);
}

// The line and a line break on standard output; the line to the debug log.
void Logln(std::string_view line);

}  // namespace orvane::asn1
