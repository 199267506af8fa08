#pragma once
// Bytes that a reader takes in blocks, as often as it needs them, without holding them whole:
// bytes in memory, or a regular file read by offset. The signers hash a document in one pass
// and copy it into the signature in another, so that a file of any size costs them a block of
// memory, not the file.
//
// A FileSource remembers the size and modification time its file had when it was opened. Every
// read of a range ends by comparing them with the file's own, and so does CheckUnchanged: a
// file that changes between passes (or during one) is refused rather than hashed in one state
// and copied in another. A file that shrinks under a read ends that read with the same error.
// Metadata does not follow content, though (a write through a shared mapping to a page already
// dirty leaves the modification time as it was, and anyone who may write a file may set its
// times back): a reader that copies bytes it hashed before hashes them again, and reports a
// difference with ChangedError.
//
// Thread-safety: the sources keep no position; reads of one source may run concurrently.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/files.h"

namespace orvane::base {

class ByteSource {
 public:
  // Takes one block; an error ends the read with it.
  using BlockFn = std::function<Result<void>(BytesView block)>;
  // The largest block Read hands over from a file.
  static constexpr size_t kBlockSize = size_t{1} << 20;

  virtual ~ByteSource() = default;
  virtual uint64_t Size() const = 0;
  // Exactly out.size() bytes from offset; an error when fewer are there.
  virtual Result<void> ReadAt(uint64_t offset, std::span<uint8_t> out) const = 0;
  // The bytes [offset, offset + length) handed to each in order, in blocks of at most kBlockSize
  // (bytes in memory: one block, not copied), then CheckUnchanged.
  virtual Result<void> Read(uint64_t offset, uint64_t length, const BlockFn& each) const;
  // An error when the bytes may no longer be those that were read.
  virtual Result<void> CheckUnchanged() const { return {}; }
  // The error for bytes found to differ from those an earlier pass read: "the content changed
  // while it was read".
  virtual Error ChangedError() const;

 protected:
  ByteSource() = default;
  ByteSource(const ByteSource&) = default;
  ByteSource& operator=(const ByteSource&) = default;
};

// Bytes in memory, borrowed: they must outlive the source.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(BytesView bytes) : bytes_(bytes) {}
  uint64_t Size() const override { return bytes_.size(); }
  Result<void> ReadAt(uint64_t offset, std::span<uint8_t> out) const override;
  Result<void> Read(uint64_t offset, uint64_t length, const BlockFn& each) const override;

 private:
  BytesView bytes_;
};

// A regular file whose size is that of its content, read where it lies.
class FileSource final : public ByteSource {
 public:
  // Opens path for reading. nullopt for a file that cannot be read by offset up to the size it
  // reports: a pipe or a device, an empty file, and files whose reported size says nothing of
  // their content (those under /proc report 0, sysfs attributes 4096, a FUSE file may report
  // less than it gives); the last byte it reports and the end after it are looked at to tell.
  // Errors: "open <path>: <reason>", "read <path>: <reason>".
  static Result<std::optional<FileSource>> Open(const std::filesystem::path& path);

  uint64_t Size() const override { return size_; }
  const std::filesystem::path& Path() const { return path_; }
  // Errors: "read <path>: <reason>", and "read <path>: the file changed while it was read" when
  // the file ends early.
  Result<void> ReadAt(uint64_t offset, std::span<uint8_t> out) const override;
  // "read <path>: the file changed while it was read" when the file's size or modification time
  // is no longer what it was when it was opened.
  Result<void> CheckUnchanged() const override;
  // "read <path>: the file changed while it was read".
  Error ChangedError() const override;

 private:
  FileSource(std::filesystem::path path, UniqueFd fd, uint64_t size, timespec mtime)
      : path_(std::move(path)), fd_(std::move(fd)), size_(size), mtime_(mtime) {}

  std::filesystem::path path_;
  UniqueFd fd_;
  uint64_t size_ = 0;
  timespec mtime_{};
};

}  // namespace orvane::base
