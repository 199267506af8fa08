#include "internal/manifest/nonce.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "internal/base/openssl.h"

namespace orvane::manifest {
namespace {

// Counts the forks that made this process (in the child): a block drawn before one is
// another process's too.
std::atomic<uint64_t> forks{0};

void RegisterForkHandler() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1); }); });
}

struct Block {
  std::array<uint8_t, kNonceBlockBytes> bytes{};
  size_t next = kNonceBlockBytes;  // bytes before it are handed out (and wiped)
  uint64_t forks = 0;              // manifest::forks when it was drawn
  ~Block() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

thread_local Block block;

Result<void> Draw(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return std::unexpected(base::OpenSslError("RAND_bytes"));
  }
  return {};
}

}  // namespace

Result<void> DrawNonceBytes(std::span<uint8_t> out) {
  if (out.size() > kNonceBlockBytes) return Draw(out);
  RegisterForkHandler();
  Block& b = block;
  const uint64_t now = forks.load();
  if (b.forks != now || kNonceBlockBytes - b.next < out.size()) {
    OPENSSL_cleanse(b.bytes.data(), b.bytes.size());
    b.next = kNonceBlockBytes;
    if (auto r = Draw(b.bytes); !r) return r;
    b.next = 0;
    b.forks = now;
  }
  std::memcpy(out.data(), b.bytes.data() + b.next, out.size());
  OPENSSL_cleanse(b.bytes.data() + b.next, out.size());
  b.next += out.size();
  return {};
}

}  // namespace orvane::manifest
