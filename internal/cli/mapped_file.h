#pragma once
// A file mapped read-only into memory, so a large document is read once, by the hash and the
// copy into the signature, without a buffer of its own. A file whose size reads 0 is read to
// its end into a buffer instead: files under /proc and /sys, and some FUSE files, report 0
// and still have content, and a signature over nothing would be a signature over the wrong
// content.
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

  // Maps a regular file whole (or reads it whole when its size reads 0); a file that gives
  // nothing gives an empty view. Errors read "open <path>: <reason>" (or "read <path>: ..."
  // for a folder, another non-regular file or a failed read).
  static Result<MappedFile> Open(const std::filesystem::path& path);

  BytesView View() const { return BytesView(data_, size_); }
  size_t Size() const { return size_; }

 private:
  void Release();
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
  Bytes read_;  // the content when it was read rather than mapped
};

}  // namespace orvane::cli
