#include "internal/base/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace orvane::base {

void AdviseHugePages(void* data, size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr size_t kHugePage = size_t{2} << 20;
  if (data == nullptr || size < 2 * kHugePage) return;
  // madvise wants page-aligned bounds: the pages wholly inside the buffer.
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<uintptr_t>(data);
  const uintptr_t begin = (at + page - 1) & ~(page - 1);
  const uintptr_t end = (at + size) & ~(page - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace orvane::base
