/*
 * Forwards each FileOps method to the system call of the same name, after first asking the virtual
 * Before about a FileCall that describes it. A nonzero verdict from Before becomes errno and a -1
 * return, and the call is not made. Close is the one exception: it always closes the descriptor.
 * FileOpName gives the call names used in messages. SystemFileOps hands out one process-wide
 * instance, whose default Before lets every call run.
 */
#include "internal/base/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orvane::base {
namespace {

// Runs Before's verdict: -1 with errno set when it failed the call.
template <class Call>
auto Checked(int verdict, Call call) -> decltype(call()) {
  // Before returns an errno value rather than setting errno, so it is copied here.
  // decltype(call()) lets the same helper return int for most calls and ssize_t for Read and
  // Write.
  if (verdict != 0) {
    errno = verdict;
    return -1;
  }
  return call();
}

// A null path becomes an empty view, because a std::string_view cannot be built from a null
// pointer.
std::string_view View(const char* s) { return s ? std::string_view(s) : std::string_view(); }

}  // namespace

std::string_view FileOpName(FileOp op) {
  switch (op) {
    case FileOp::kOpen:
      return "open";
    case FileOp::kRead:
      return "read";
    case FileOp::kWrite:
      return "write";
    case FileOp::kSync:
      return "fsync";
    case FileOp::kClose:
      return "close";
    case FileOp::kRename:
      return "rename";
    case FileOp::kLink:
      return "link";
    case FileOp::kUnlink:
      return "unlink";
    case FileOp::kRemoveDir:
      return "rmdir";
    case FileOp::kMakeDir:
      return "mkdir";
    case FileOp::kChmod:
      return "chmod";
    case FileOp::kLock:
      return "flock";
  }
  // Reached only for a value outside the listed enumerators, such as an integer cast to FileOp.
  return "?";
}

int FileOps::Open(const char* path, int flags, mode_t mode) {
  return Checked(Before({.op = FileOp::kOpen, .path = View(path)}),
                 [&] { return ::open(path, flags, mode); });
}

ssize_t FileOps::Read(int fd, void* data, size_t size) {
  return Checked(Before({.op = FileOp::kRead, .fd = fd, .bytes = size}),
                 [&] { return ::read(fd, data, size); });
}

ssize_t FileOps::Write(int fd, const void* data, size_t size) {
  return Checked(Before({.op = FileOp::kWrite, .fd = fd, .bytes = size}),
                 [&] { return ::write(fd, data, size); });
}

int FileOps::Sync(int fd) {
  return Checked(Before({.op = FileOp::kSync, .fd = fd}), [&] { return ::fsync(fd); });
}

int FileOps::Close(int fd) {
  // close runs whatever the verdict, so a faulted Close still frees the descriptor. The verdict's
  // error then overrides close's own result.
  const int verdict = Before({.op = FileOp::kClose, .fd = fd});
  const int rc = ::close(fd);
  if (verdict != 0) {
    errno = verdict;
    return -1;
  }
  return rc;
}

int FileOps::Rename(const char* from, const char* to) {
  return Checked(Before({.op = FileOp::kRename, .path = View(from), .path2 = View(to)}),
                 [&] { return ::rename(from, to); });
}

int FileOps::Link(const char* from, const char* to) {
  return Checked(Before({.op = FileOp::kLink, .path = View(from), .path2 = View(to)}),
                 [&] { return ::link(from, to); });
}

int FileOps::Unlink(const char* path) {
  return Checked(Before({.op = FileOp::kUnlink, .path = View(path)}),
                 [&] { return ::unlink(path); });
}

int FileOps::RemoveDir(const char* path) {
  return Checked(Before({.op = FileOp::kRemoveDir, .path = View(path)}),
                 [&] { return ::rmdir(path); });
}

int FileOps::MakeDir(const char* path, mode_t mode) {
  return Checked(Before({.op = FileOp::kMakeDir, .path = View(path)}),
                 [&] { return ::mkdir(path, mode); });
}

int FileOps::Chmod(const char* path, mode_t mode) {
  return Checked(Before({.op = FileOp::kChmod, .path = View(path)}),
                 [&] { return ::chmod(path, mode); });
}

int FileOps::Fchmod(int fd, mode_t mode) {
  return Checked(Before({.op = FileOp::kChmod, .fd = fd}), [&] { return ::fchmod(fd, mode); });
}

int FileOps::Lock(int fd, int operation) {
  return Checked(Before({.op = FileOp::kLock, .fd = fd}), [&] { return ::flock(fd, operation); });
}

FileOps& SystemFileOps() {
  static FileOps ops;
  return ops;
}

}  // namespace orvane::base
