#pragma once
// UTF-8 text from outside: every ill-formed sequence replaced, so what follows never sees one.
#include <string>
#include <string_view>

namespace orvane::base {

// The text with every ill-formed UTF-8 sequence (a character cut after its first bytes, an
// overlong form, a UTF-16 surrogate, beyond U+10FFFF, a stray continuation byte) replaced by
// U+FFFD; valid text comes back unchanged.
std::string SanitizeUtf8(std::string_view text);

// True when the text is well-formed UTF-8.
bool ValidUtf8(std::string_view text);

// The length of the well-formed UTF-8 sequence at text[i] (1 for ASCII), or 0 with *bad set
// to the length of the maximal ill-formed subpart there (at least 1). i < text.size().
size_t Utf8SequenceAt(std::string_view text, size_t i, size_t* bad);

}  // namespace orvane::base
