#include "internal/base/handle.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvane::base {
namespace {

// A C library's handles as the owner sees them: one free function that returns nothing, one
// that returns a status (as zip_fclose and closedir do), each recording what it freed.
struct Thing {
  int id;
};
std::vector<int> freed;
void FreeThing(Thing* t) { freed.push_back(t->id); }
int CloseThing(Thing* t) {
  freed.push_back(-t->id);
  return -1;  // a failed close: the owner drops the status
}

TEST(CHandle, FreesOnceWithTheLibrarysFunctionAndNeverANullHandle) {
  freed.clear();
  Thing a{1}, b{2}, c{3}, d{4};
  {
    CHandle<Thing, FreeThing> owned(&a);
    CHandle<Thing, CloseThing> closed(&b);
    CHandle<Thing, FreeThing> none;
    CHandle<Thing, FreeThing> kept(&c);
    EXPECT_EQ(kept.release(), &c);
    CHandle<Thing, CloseThing> moved(&d);
    CHandle<Thing, CloseThing> to(std::move(moved));
    EXPECT_EQ(moved.get(), nullptr);
    EXPECT_TRUE(freed.empty());
  }
  // Destroyed in reverse order of declaration: d (closed through its new owner), b, a.
  EXPECT_EQ(freed, (std::vector<int>{-4, -2, 1}));

  freed.clear();
  CHandle<Thing, FreeThing> reset(&a);
  reset.reset(&b);
  reset.reset();
  EXPECT_EQ(freed, (std::vector<int>{1, 2}));
  static_assert(sizeof(CHandle<Thing, FreeThing>) == sizeof(Thing*), "no state beside the pointer");
}

}  // namespace
}  // namespace orvane::base
