/*
 * Implements the block reader and its two sources. ByteSource::Read checks the range, then fills
 * one reused buffer through ReadAt, hands each piece to the callback and ends with CheckUnchanged.
 * MemorySource passes its bytes as a single span with no copy. FileSource::Open accepts only a
 * regular file whose reported size matches what pread finds there. CheckUnchanged then compares
 * fstat's size and nanosecond modification time with those stored at open.
 */
#include "internal/base/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/format.h"

namespace orvane::base {
namespace {

Error Changed(const std::filesystem::path& path) {
  return Error(Sprintf("read %s: the file changed while it was read", path.string()));
}

Error OutOfRange(uint64_t offset, uint64_t length, uint64_t size) {
  return Error(
      Sprintf("read: bytes %d to %d asked of a source of %d bytes", offset, offset + length, size));
}

bool InRange(uint64_t offset, uint64_t length, uint64_t size) {
  // Written as size - offset so nothing wraps. With offset 10, length 2^64-5 and size 100 the
  // limit is 90 and the read is refused, whereas offset + length would wrap to 5 and pass.
  return offset <= size && length <= size - offset;
}

// pread(2) of up to out.size() bytes at offset, retried on EINTR: what it read (0 at the end),
// or -1 with errno.
ssize_t ReadSome(int fd, std::span<uint8_t> out, uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

Result<void> ByteSource::Read(uint64_t offset, uint64_t length, const BlockFn& each) const {
  if (!InRange(offset, length, Size())) return std::unexpected(OutOfRange(offset, length, Size()));
  // The buffer is sized to the smaller of length and kBlockSize. A 2.5 MiB read is handed over as
  // blocks of 1, 1 and 0.5 MiB through the same buffer, so a block is only valid during its call
  // to each.
  Bytes block(static_cast<size_t>(std::min<uint64_t>(length, kBlockSize)));
  while (length > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length, block.size()));
    std::span<uint8_t> piece(block.data(), n);
    if (auto read = ReadAt(offset, piece); !read) return read;
    if (auto taken = each(piece); !taken) return taken;
    offset += n;
    length -= n;
  }
  // Also reached for length 0, which hands over no block at all.
  return CheckUnchanged();
}

Error ByteSource::ChangedError() const { return Error("the content changed while it was read"); }

Result<void> MemorySource::ReadAt(uint64_t offset, std::span<uint8_t> out) const {
  if (!InRange(offset, out.size(), bytes_.size())) {
    return std::unexpected(OutOfRange(offset, out.size(), bytes_.size()));
  }
  // memcpy must not get the null pointer that an empty span may carry.
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return {};
}

Result<void> MemorySource::Read(uint64_t offset, uint64_t length, const BlockFn& each) const {
  if (!InRange(offset, length, bytes_.size())) {
    return std::unexpected(OutOfRange(offset, length, bytes_.size()));
  }
  return each(bytes_.subspan(static_cast<size_t>(offset), static_cast<size_t>(length)));
}

Result<std::optional<FileSource>> FileSource::Open(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(ErrnoError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(ErrnoError("read", path, errno));
  // A file that is not regular, or that reports a size of 0 or less, gives nullopt rather than an
  // error.
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) return std::optional<FileSource>();
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // A file whose size is its content's has a byte at size - 1 and nothing at size.
  uint8_t probe[1];
  const ssize_t last = ReadSome(fd.get(), probe, size - 1);
  if (last < 0) return std::unexpected(ErrnoError("read", path, errno));
  const ssize_t after = ReadSome(fd.get(), probe, size);
  if (after < 0) return std::unexpected(ErrnoError("read", path, errno));
  // A file reporting 4096 bytes but holding fewer reads nothing at offset 4095 and is refused; one
  // holding more than it reports reads a byte at size and is refused too.
  if (last != 1 || after != 0) return std::optional<FileSource>();
  // The passes read the file from start to end: a larger read-ahead helps a cold cache.
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::optional<FileSource>(FileSource(path, std::move(fd), size, st.st_mtim));
}

Result<void> FileSource::ReadAt(uint64_t offset, std::span<uint8_t> out) const {
  if (!InRange(offset, out.size(), size_)) {
    return std::unexpected(OutOfRange(offset, out.size(), size_));
  }
  while (!out.empty()) {
    const ssize_t n = ReadSome(fd_.get(), out, offset);
    if (n < 0) return std::unexpected(ErrnoError("read", path_, errno));
    // Zero before out is filled means the file now ends short of size_.
    if (n == 0) return std::unexpected(Changed(path_));
    out = out.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

Result<void> FileSource::CheckUnchanged() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return std::unexpected(ErrnoError("read", path_, errno));
  if (static_cast<uint64_t>(st.st_size) != size_ || st.st_mtim.tv_sec != mtime_.tv_sec ||
      st.st_mtim.tv_nsec != mtime_.tv_nsec) {
    return std::unexpected(Changed(path_));
  }
  return {};
}

Error FileSource::ChangedError() const { return Changed(path_); }

}  // namespace orvane::base
