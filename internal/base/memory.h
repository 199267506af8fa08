#pragma once
// Advice to the kernel about large buffers the program is about to fill, and the wiping of
// buffers that held secrets.
#include <cstddef>
#include <string>

#include "internal/base/bytes.h"

namespace orvane::base {

// Asks for transparent huge pages under the pages of [data, data + size) (Linux, advice only:
// a kernel without them, or a refusal, changes nothing but the speed). Filling fresh memory
// faults in every 4 KiB page, and on virtual machines each fault costs more than writing the
// page; with 2 MiB pages a buffer of tens of megabytes takes a few dozen faults instead of
// thousands. Buffers under 4 MiB are left alone: they would gain too little.
void AdviseHugePages(void* data, size_t size);

// Zeroes the whole buffer of a secret (a PIN, a password, a decrypted piece), the bytes past its
// end included, and leaves it empty. A string that was moved from, or shortened, keeps its old
// bytes in its own buffer beyond its size, where zeroing only [data, data + size) never reaches.
void Wipe(std::string& secret);
void Wipe(Bytes& secret);
// Zeroes [data, data + size) in a way the compiler may not drop (OPENSSL_cleanse); nothing for
// size 0, whatever data is.
void Cleanse(void* data, size_t size);

}  // namespace orvane::base
