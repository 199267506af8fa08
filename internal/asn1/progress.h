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

// The formatted text on standard output; the same pattern and values to the debug log,
// which records them only during a session. Control characters inside the values are
// escaped in both, so that a name or header from a server cannot forge a line.
template <class... A>
void Logf(std::string_view pattern, const A&... values) {
  if constexpr (sizeof...(A) == 0) {
    PrintStdout(base::FormatArgs(pattern, {}, {.escapeControls = true}));
  } else {
    const base::FormatArg list[] = {base::FormatArg(values)...};
    PrintStdout(base::FormatArgs(pattern, list, {.escapeControls = true}));
  }
  debug::Logf(pattern, values...);
}

// The values' text, separated by single blanks, as one line on standard output; the same
// text, without a line end, to the debug log (never as a pattern). The operands are the
// program's own texts, written as they stand.
template <class... A>
void Logln(const A&... values) {
  std::string text;
  if constexpr (sizeof...(A) > 0) {
    const base::FormatArg list[] = {base::FormatArg(values)...};
    for (size_t i = 0; i < sizeof...(A); ++i) {
      if (i > 0) text += ' ';
      text += base::FormatArgs("%v", {&list[i], 1});
    }
  }
  PrintStdout(text + '\n');
  debug::Logf("%s", text);
}

}  // namespace orvane::asn1
