#include "internal/base/utf8.h"

#include <gtest/gtest.h>

namespace orvane::base {
namespace {

TEST(Utf8, SanitizeAndValidate) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"Kişisel İmza ğüşöçı", "Kişisel İmza ğüşöçı"},
      {"Ki\xc5", "Ki\xef\xbf\xbd"},              // ş cut after its first byte
      {"\xe2\x9c", "\xef\xbf\xbd"},              // ✓ cut after two bytes: one replacement
      {"a\x80z", "a\xef\xbf\xbdz"},              // stray continuation byte
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},  // overlong "/"
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a UTF-16 surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // > U+10FFFF
      {"\xf0\x9f\x92\xb3", "\xf0\x9f\x92\xb3"},                                  // U+1F4B3 whole
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeUtf8(c.in), c.want) << c.in;
    EXPECT_EQ(ValidUtf8(c.in), c.in == c.want) << c.in;
  }
}

}  // namespace
}  // namespace orvane::base
