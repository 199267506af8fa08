#pragma once
// The one-page sample PDF that the desktop application's test signature signs: a PDF 1.4
// document with one A4 page showing a text in Helvetica 12, written byte for byte the same for
// the same text (its cross-reference offsets are fixed but for the content's length).
//
// Thread-safety: a pure function.
#include <string_view>

#include "internal/base/bytes.h"

namespace orvane::pades {

// A new one-page A4 PDF 1.4 document showing text in Helvetica 12: one line per LF (a last
// line only when something follows the last LF), "(", ")" and "\" escaped.
Bytes CreateSamplePDF(std::string_view text);

}  // namespace orvane::pades
