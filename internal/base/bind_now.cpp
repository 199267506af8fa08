#include "internal/base/bind_now.h"

#include <unistd.h>

#include <cstdlib>

namespace orvane::base {

void BindLibraryCallsAtStart(char** argv) {
  // An empty value counts as unset for the linker too.
  if (const char* set = std::getenv("LD_BIND_NOW"); set != nullptr && *set != '\0') return;
  if (::setenv("LD_BIND_NOW", "1", 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  ::unsetenv("LD_BIND_NOW");  // not started again: the environment stays as it came
}

}  // namespace orvane::base
