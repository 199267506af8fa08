#include "testing/memory_scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "internal/base/files.h"

namespace orvane::testing {

std::string MaskSecret(std::string_view plain) {
  std::string out(plain);
  for (char& c : out) c = static_cast<char>(static_cast<uint8_t>(c) ^ kSecretMask);
  return out;
}

long CountInProcessMemory(std::string_view masked) {
  if (masked.empty()) return 0;
  std::ifstream maps("/proc/self/maps");
  base::UniqueFd mem(::open("/proc/self/mem", O_RDONLY | O_CLOEXEC));
  if (!maps || !mem.valid()) return -1;
  struct Range {
    uintptr_t from, to;
  };
  std::vector<Range> ranges;
  // Thread stacks are scanned with the rest: the dead frames below each stack pointer keep
  // what last ran there left in them (locals, short strings, the registers the dynamic linker
  // saves while it resolves a call), and so do the stacks the C library keeps from ended
  // threads for the next ones.
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string span, perms;
    in >> span >> perms;
    size_t dash = span.find('-');
    const uintptr_t from = std::stoull(span.substr(0, dash), nullptr, 16);
    const uintptr_t to = std::stoull(span.substr(dash + 1), nullptr, 16);
    if (perms.size() < 4 || perms[0] != 'r' || perms[1] != 'w' || perms[3] != 'p') continue;
    if (line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos) {
      continue;
    }
    ranges.push_back({from, to});
  }
  const uint8_t first = static_cast<uint8_t>(masked[0]) ^ kSecretMask;
  auto matchesAt = [&](const uint8_t* p) {
    for (size_t k = 1; k < masked.size(); ++k) {
      if (p[k] != (static_cast<uint8_t>(masked[k]) ^ kSecretMask)) return false;
    }
    return true;
  };
  // Chunks overlap by the secret's length less one, so that none is missed at a boundary.
  const size_t chunk = 1 << 20;
  std::vector<uint8_t> buf(chunk + masked.size());
  long found = 0;
  for (const Range& r : ranges) {
    for (uintptr_t at = r.from; at < r.to;) {
      size_t want = static_cast<size_t>(std::min<uintptr_t>(r.to - at, buf.size()));
      ssize_t n = ::pread(mem.get(), buf.data(), want, static_cast<off_t>(at));
      if (n <= 0) break;  // a guard page or a mapping gone meanwhile
      const size_t got = static_cast<size_t>(n);
      const size_t last = got >= masked.size() ? got - masked.size() : 0;
      for (size_t i = 0; got >= masked.size() && i <= last; ++i) {
        const void* hit = std::memchr(buf.data() + i, first, last - i + 1);
        if (hit == nullptr) break;
        i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - buf.data());
        if (matchesAt(buf.data() + i)) ++found;
      }
      if (static_cast<uintptr_t>(got) < want || r.to - at <= got) {
        at += got;
      } else {
        at += got - (masked.size() - 1);
      }
    }
  }
  return found;
}

}  // namespace orvane::testing
