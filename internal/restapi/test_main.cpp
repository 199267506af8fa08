// The service's tests run as the program does, with every library call resolved at start
// (internal/base/bind_now.h): the memory scans look for PINs in the stacks too, where a lazy
// resolution would leave them.
#include <gtest/gtest.h>

#include "internal/base/bind_now.h"

int main(int argc, char** argv) {
  orvane::base::BindLibraryCallsAtStart(argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
