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

}  // namespace orvane::base
