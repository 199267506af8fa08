#pragma once
// Random bytes for the nonces of signed manifests, drawn from OpenSSL's DRBG a block at a time
// per thread.
//
// Every draw from OpenSSL's DRBG first checks whether the process has forked since the last
// one, which costs a system call (getpid): a draw of 16 bytes per request would cost one per
// request. Here each thread draws a block of kNonceBlockBytes at once and hands it out in the
// order drawn, each byte once (and wiped from the block as it goes), so the update server pays
// that call once per 256 manifests. The bytes are the DRBG's own: nothing is stretched or
// derived. A child after fork() drops the block it inherited, so parent and child never hand
// out the same bytes; a thread's block is wiped when the thread ends.
//
// Fit for values that are made public (nonces), not for keys: a block holds bytes that will
// be handed out later.
//
// Thread-safety: DrawNonceBytes may be called from any thread; each thread has its own block.
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/base/error.h"

namespace orvane::manifest {

inline constexpr size_t kNonceBlockBytes = 4096;

// Fills out with random bytes; an OpenSSL error when the DRBG fails. Draws larger than a block
// go to the DRBG directly.
Result<void> DrawNonceBytes(std::span<uint8_t> out);

}  // namespace orvane::manifest
