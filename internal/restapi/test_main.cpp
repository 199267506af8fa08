// The service's tests run with every library call resolved at start (testing/bind_now.h): the
// memory scans look for PINs in the stacks too, where a lazy resolution would leave them.
#include <gtest/gtest.h>

#include "testing/bind_now.h"

int main(int argc, char** argv) {
  orvane::testing::BindLibraryCallsAtStart(argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
