#include "internal/cli/input_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "internal/base/files.h"
#include "internal/base/memory.h"

namespace orvane::cli {
namespace {

// The first buffer when the file reports no size that helps (a pipe, a file under /proc).
constexpr size_t kFirstBuffer = 64 * 1024;
// read(2) moves at most this much in one call on Linux.
constexpr size_t kMaxReadBytes = 0x7ffff000;

// An input read whole, as a source.
class HeldInput final : public base::ByteSource {
 public:
  explicit HeldInput(InputFile file) : file_(std::move(file)), view_(file_.View()) {}
  uint64_t Size() const override { return view_.Size(); }
  Result<void> ReadAt(uint64_t offset, std::span<uint8_t> out) const override {
    return view_.ReadAt(offset, out);
  }
  Result<void> Read(uint64_t offset, uint64_t length, const BlockFn& each) const override {
    return view_.Read(offset, length, each);
  }

 private:
  InputFile file_;
  base::MemorySource view_;
};

}  // namespace

InputFile::InputFile(InputFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

InputFile::~InputFile() { Release(); }

void InputFile::Release() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
  data_ = nullptr;
  capacity_ = 0;
  size_ = 0;
}

bool InputFile::Reserve(size_t capacity) {
  // An anonymous mapping rather than the heap: it grows in place or moves without a copy
  // (mremap), and its pages may be huge ones (MADV_HUGEPAGE), so that a document of hundreds
  // of megabytes costs a few hundred page faults instead of one per 4 KiB, and the hash and
  // the copy into the signature that read it afterwards miss the TLB less.
  void* p = data_ == nullptr ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                             : ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) return false;
  base::AdviseHugePages(p, capacity);
  data_ = static_cast<uint8_t*>(p);
  capacity_ = capacity;
  return true;
}

Result<InputFile> InputFile::Read(const std::filesystem::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(base::ErrnoError("open", path, errno));
  size_t capacity = kFirstBuffer;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // One byte more than the file reports, so that the read that finds the end needs no
    // larger buffer when the size is right.
    capacity = static_cast<size_t>(st.st_size) + 1;
  }
  InputFile file;
  if (!file.Reserve(capacity)) return std::unexpected(base::ErrnoError("read", path, ENOMEM));
  for (;;) {
    if (file.size_ == file.capacity_) {
      // The file holds more than it reported (or reports no size): twice the room.
      const size_t larger = file.capacity_ * 2;
      if (larger < file.capacity_ || !file.Reserve(larger)) {
        return std::unexpected(base::ErrnoError("read", path, ENOMEM));
      }
    }
    const size_t room = std::min(file.capacity_ - file.size_, kMaxReadBytes);
    const ssize_t n = ::read(fd.get(), file.data_ + file.size_, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::ErrnoError("read", path, errno));
    }
    if (n == 0) return file;
    file.size_ += static_cast<size_t>(n);
  }
}

Result<std::unique_ptr<base::ByteSource>> OpenInput(const std::filesystem::path& path) {
  // Only a regular file is opened to be looked at: opening a named pipe twice would lose what
  // its writer put in between.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    auto file = base::FileSource::Open(path);
    if (!file) return std::unexpected(file.error());
    if (*file) return std::make_unique<base::FileSource>(std::move(**file));
  }
  auto whole = InputFile::Read(path);
  if (!whole) return std::unexpected(whole.error());
  return std::make_unique<HeldInput>(std::move(*whole));
}

}  // namespace orvane::cli
