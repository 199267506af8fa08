#pragma once
// The signers' input, read whole into memory. The size that the file reports is a hint for
// the buffer, never the length of the content: files under /proc report 0 and those under
// /sys 4096 whatever they hold, a FUSE file may report less than it gives, a pipe reports
// nothing, and a file may change while it is read; the content is what reads give up to the
// end of the file. Once read, the content is the signer's own: a file that shrinks or grows
// while the signature is made changes nothing in it (a mapping of the file would end the
// process with SIGBUS on a page past a shrunken end).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "internal/base/byte_source.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace orvane::cli {

class InputFile {
 public:
  InputFile() = default;
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Reads path to its end: a regular file, a pipe (a named one, /dev/stdin, /dev/fd/N), a
  // device. A file that gives nothing gives an empty view. Errors read "open <path>: <reason>"
  // or "read <path>: <reason>" ("is a directory" for a folder; "cannot allocate memory" when
  // the content does not fit in memory).
  static Result<InputFile> Read(const std::filesystem::path& path);

  BytesView View() const { return BytesView(data_, size_); }
  size_t Size() const { return size_; }

 private:
  void Release();
  // Makes room for at least `capacity` bytes, keeping what was read.
  bool Reserve(size_t capacity);

  // An anonymous mapping of capacity_ bytes (this object's), of which size_ are read.
  uint8_t* data_ = nullptr;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

// The signers' input as a source of bytes. A regular file whose size is its content's is read
// where it lies, in blocks, as often as the signer needs, so that a file of any size can be
// signed (base::FileSource: a file that changes between the reads is refused). Any other input
// (a pipe, a device, the files under /proc and /sys) is read whole first, as InputFile reads it.
// Errors: those of InputFile::Read and base::FileSource::Open ("open <path>: ...",
// "read <path>: ...").
Result<std::unique_ptr<base::ByteSource>> OpenInput(const std::filesystem::path& path);

}  // namespace orvane::cli
