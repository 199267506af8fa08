#pragma once
// File helpers with explicit modes. Records, settings and outputs are replaced atomically
// (temporary file in the same folder, fsync, rename), so a crash leaves the old file or the
// new one, never half of one.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace orvane::base {

namespace fs = std::filesystem;

// Owner of a file descriptor; closes it once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// "op path: reason" from errno, in the lower-case style of the system's other messages.
Error ErrnoError(std::string_view op, const fs::path& path, int err);

// The value of an environment variable; nullopt when unset. (Empty counts as set.)
std::optional<std::string> Getenv(const char* name);

Result<std::string> ReadFile(const fs::path& path);
Result<Bytes> ReadFileBytes(const fs::path& path);
// Reads at most limit bytes; a longer file is an error.
Result<std::string> ReadFileLimited(const fs::path& path, size_t limit);

// Writes data to a new temporary file beside path, fsyncs it, gives it mode, renames it over
// path and fsyncs the folder.
Result<void> WriteFileAtomic(const fs::path& path, std::string_view data, mode_t mode);
inline Result<void> WriteFileAtomic(const fs::path& path, BytesView data, mode_t mode) {
  return WriteFileAtomic(path, AsText(data), mode);
}
// As WriteFileAtomic, but never replaces an existing file: returns false (and writes nothing)
// when path already exists, true when this call created it.
Result<bool> CreateFileAtomic(const fs::path& path, std::string_view data, mode_t mode);

// Creates the folder and its missing parents with exactly mode (the umask does not apply).
// An existing folder is left as it is.
Result<void> MakeDirs(const fs::path& path, mode_t mode = 0755);

// Opens path for appending, creating it with mode (the umask does not widen it).
Result<UniqueFd> OpenAppend(const fs::path& path, mode_t mode);
// Writes all of data (retrying on EINTR and short writes).
Result<void> WriteAll(int fd, std::string_view data);

// Flushes a folder's entries (after a rename into it) to the device; failures are ignored.
void FsyncDir(const fs::path& dir);

// Lexical cleaning of a slash-separated path: "." steps and repeated separators dropped,
// ".." steps resolved against the step before them (never above the root of a rooted path);
// "." when nothing is left. The file system is not consulted.
std::string CleanPath(std::string_view path);

// The running executable, from /proc/self/exe, and its folder.
Result<fs::path> ExecutablePath();
Result<fs::path> ExecutableDir();

}  // namespace orvane::base
