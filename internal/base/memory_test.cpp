#include "internal/base/memory.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::base {
namespace {

// What a buffer still holds anywhere in its capacity, the bytes past its end included.
std::string_view Buffer(const std::string& s) { return {s.data(), s.capacity()}; }

// A PIN moved out of a short string stays in that string's own buffer; a long one moved out
// leaves nothing behind, but a shortened one keeps its tail. Wipe clears all of them.
TEST(Wipe, LeavesNoByteOfTheSecretAnywhereInTheBuffer) {
  struct Case {
    const char* name;
    std::string secret;
    bool moveOut;
    size_t shortenTo;
  } cases[] = {
      {"short, moved from", "123456", true, std::string::npos},
      {"short, as it is", "123456", false, std::string::npos},
      {"long, shortened", std::string(100, 'p') + "secret", false, 3},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string s = c.secret;
    std::string taken;
    if (c.moveOut) taken = std::move(s);
    if (c.shortenTo != std::string::npos) s.resize(c.shortenTo);
    // The last bytes: the move and the shortening write a terminator over the first one only.
    const std::string needle = c.secret.substr(c.secret.size() - 5);
    if (c.moveOut || c.shortenTo != std::string::npos) {
      // The reason for the helper: the bytes are there though the string no longer shows them.
      EXPECT_NE(Buffer(s).find(needle), std::string_view::npos);
    }
    Wipe(s);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(Buffer(s).find(needle), std::string_view::npos);
    EXPECT_EQ(Buffer(s).find_first_not_of('\0'), std::string_view::npos);
  }
  Bytes key = {1, 2, 3, 4, 5, 6, 7, 8};
  key.resize(2);
  Wipe(key);
  EXPECT_TRUE(key.empty());
  for (size_t i = 0; i < key.capacity(); ++i) EXPECT_EQ(key.data()[i], 0) << i;
}

// A range zeroed whole, and an empty one (an empty vector's null data included) left alone.
TEST(Cleanse, ZeroesTheRangeAndTakesAnEmptyOne) {
  std::vector<char> bytes = {'1', '2', '3', '4', '5'};
  Cleanse(bytes.data() + 1, 3);
  EXPECT_EQ(bytes, (std::vector<char>{'1', 0, 0, 0, '5'}));
  std::vector<char> none;
  Cleanse(none.data(), none.size());
  Cleanse(nullptr, 0);
}

}  // namespace
}  // namespace orvane::base
