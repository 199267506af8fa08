#include "internal/cli/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/base/files.h"
#include "internal/base/format.h"

namespace orvane::cli {

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, false)),
      read_(std::move(other.read_)) {
  other.read_.clear();
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, false);
    read_ = std::move(other.read_);
    other.read_.clear();
  }
  return *this;
}

MappedFile::~MappedFile() { Release(); }

void MappedFile::Release() {
  if (mapped_) munmap(const_cast<uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
  read_.clear();
}

Result<MappedFile> MappedFile::Open(const std::filesystem::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::unexpected(base::ErrnoError("open", path, errno));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return std::unexpected(base::ErrnoError("stat", path, errno));
  // mmap of a folder or a pipe fails or shows nothing; say what is wrong instead. (O_NONBLOCK
  // keeps the open of a FIFO from waiting for a writer.)
  if (S_ISDIR(st.st_mode)) return std::unexpected(base::ErrnoError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return Fail(base::Sprintf("read %s: not a regular file", path.string()));
  }
  MappedFile file;
  if (st.st_size == 0) {
    // A size of 0 is not proof of no content (/proc, /sys, FUSE): read what the file gives.
    // The descriptor blocks again for the read, as an ordinary open would.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    auto read = base::ReadAll(fd.get(), path);
    if (!read) return std::unexpected(read.error());
    file.read_ = ToBytes(*read);
    file.data_ = file.read_.data();
    file.size_ = file.read_.size();
    return file;
  }
  void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (p == MAP_FAILED) return std::unexpected(base::ErrnoError("read", path, errno));
  // The content is read front to back once by the hash, once by the copy.
  madvise(p, static_cast<size_t>(st.st_size), MADV_SEQUENTIAL);
  file.data_ = static_cast<const uint8_t*>(p);
  file.size_ = static_cast<size_t>(st.st_size);
  file.mapped_ = true;
  return file;
}

}  // namespace orvane::cli
