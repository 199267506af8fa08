#include "internal/base/utf8.h"

namespace orvane::base {

size_t Utf8SequenceAt(std::string_view text, size_t i, size_t* bad) {
  const size_t n = text.size();
  auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return 1;
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (b >= 0xc2 && b <= 0xdf) {
    len = 2;
  } else if (b == 0xe0) {
    len = 3, lo = 0xa0;  // below: overlong
  } else if (b == 0xed) {
    len = 3, hi = 0x9f;  // above: UTF-16 surrogates
  } else if (b >= 0xe1 && b <= 0xef) {
    len = 3;
  } else if (b == 0xf0) {
    len = 4, lo = 0x90;  // below: overlong
  } else if (b == 0xf4) {
    len = 4, hi = 0x8f;  // above: beyond U+10FFFF
  } else if (b >= 0xf1 && b <= 0xf3) {
    len = 4;
  }
  if (len == 0) {  // a continuation byte, an overlong lead (C0, C1) or F5..FF
    *bad = 1;
    return 0;
  }
  size_t k = 1;
  for (; k < len && i + k < n; ++k) {
    auto c = static_cast<unsigned char>(text[i + k]);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xbf;
    if (c < l || c > h) break;
  }
  if (k == len) return len;
  *bad = k;
  return 0;
}

// Decodes by the well-formed byte sequences of the Unicode Standard (table 3-7) and replaces
// each maximal subpart of an ill-formed sequence with one U+FFFD, the practice the W3C
// encoding standard follows: a character cut after its first bytes becomes one U+FFFD, a
// stray continuation byte one U+FFFD each.
std::string SanitizeUtf8(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xef\xbf\xbd";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t bad = 0;
    size_t len = Utf8SequenceAt(text, i, &bad);
    if (len > 0) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += kReplacement;
      i += bad;
    }
  }
  return out;
}

bool ValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t bad = 0;
    size_t len = Utf8SequenceAt(text, i, &bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace orvane::base
