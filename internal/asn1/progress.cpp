/*
 * Writes text to standard output and flushes it at once, so each line appears immediately.
 */
#include "internal/asn1/progress.h"

#include <cstdio>

namespace orvane::asn1 {

void PrintStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace orvane::asn1
