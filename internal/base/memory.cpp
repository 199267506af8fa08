#include "internal/base/memory.h"

#include <openssl/crypto.h>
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

// Growing to the capacity never reallocates; the new elements are written as zeros, and the
// cleanse covers the old ones in a way the compiler may not drop.
void Wipe(std::string& secret) {
  secret.resize(secret.capacity());
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

void Cleanse(void* data, size_t size) {
  if (size > 0) OPENSSL_cleanse(data, size);
}

void Wipe(Bytes& secret) {
  secret.resize(secret.capacity());
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace orvane::base
