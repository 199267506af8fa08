#pragma once
// A file mapped read-only into memory, so a large document is read once, by the hash and the
// copy into the signature, without a buffer of its own.
#include <filesystem>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace orvane::cli {

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Maps a regular file whole; an empty file gives an empty view. Errors read
  // "open <path>: <reason>" (or "read <path>: ..." for a folder or another non-regular file).
  static Result<MappedFile> Open(const std::filesystem::path& path);

  BytesView View() const { return BytesView(data_, size_); }
  size_t Size() const { return size_; }

 private:
  void Release();
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
};

}  // namespace orvane::cli
