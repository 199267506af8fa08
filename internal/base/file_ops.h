#pragma once
// The one seam through which the file helpers of this package (AtomicFile, MakeDirs, CopyAll,
// RemoveFile, RemoveAll) and the updater change the file system: every call that creates,
// writes, flushes, renames, links, removes, re-modes or locks goes through a FileOps. Reads
// (open for reading, read, stat, listing a folder) do not: they change nothing on disk. The one
// exception is the opening and reading of a record whose read error a caller must tell from a
// missing file (the updater's version.json, the user's config.json), so that a test can fail
// those too.
//
// The calls relative to an open folder (openat, renameat, linkat, unlinkat, mkdirat) name the
// folder by a DirRef: its descriptor, through which the call is made, so that no link on the
// folder's path is followed at the moment of the call, and its path, which only names it: Before
// sees the folder's path joined with the name, as it sees a path-named call, so that a fault
// matched by path hits either form.
//
// SystemFileOps() makes the system calls. A test derives from FileOps and overrides Before,
// which sees every call before it is made and can fail it with an errno value (EIO, ENOSPC,
// EPERM, ENOLCK...) or end the process there, so that a test can sweep a fault over every
// operation of a transaction.
//
// Thread-safety: SystemFileOps() is stateless and lives for the whole process. A derived
// FileOps shared by several threads must make Before thread-safe.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::base {

enum class FileOp {
  kOpen,
  kWrite,
  kSync,
  kClose,
  kRename,
  kLink,
  kUnlink,
  kRemoveDir,
  kMakeDir,
  kChmod,
  kLock,
  kRead
};

// "open", "write", "fsync", "close", "rename", "link", "unlink", "rmdir", "mkdir", "chmod",
// "flock", "read": the system call's name.
std::string_view FileOpName(FileOp op);

// One call as Before sees it.
struct FileCall {
  FileOp op;
  std::string_view path;   // the path the call names (the source of rename and link); empty for a
                           // call on a descriptor
  std::string_view path2;  // the target of rename and link
  int fd = -1;             // the descriptor of write, fsync, close, fchmod, flock and read
  size_t bytes = 0;        // write: the bytes offered; read: the room given
};

// A folder for the calls relative to it: its open descriptor (AT_FDCWD: the working folder)
// and its path, which names it to Before (empty: names are taken as they stand).
struct DirRef {
  int fd;
  std::string_view path;
};

class FileOps {
 public:
  FileOps() = default;
  FileOps(const FileOps&) = delete;
  FileOps& operator=(const FileOps&) = delete;
  virtual ~FileOps() = default;

  // Each returns what the system call of its name returns, with errno set on failure. A call
  // that Before fails does nothing (but Close, which frees the descriptor all the same, as
  // close(2) does on failure) and returns -1.
  int Open(const char* path, int flags, mode_t mode = 0);
  ssize_t Write(int fd, const void* data, size_t size);
  int Sync(int fd);
  int Close(int fd);
  int Rename(const char* from, const char* to);
  int Link(const char* from, const char* to);
  int Unlink(const char* path);
  int RemoveDir(const char* path);
  int MakeDir(const char* path, mode_t mode);
  int Chmod(const char* path, mode_t mode);
  int Fchmod(int fd, mode_t mode);
  int Lock(int fd, int operation);
  ssize_t Read(int fd, void* data, size_t size);

  // openat(2), renameat(2), linkat(2) (no flags), unlinkat(2) of a file (Unlink) or of a folder
  // (RemoveDir, AT_REMOVEDIR), mkdirat(2); Before sees them as open, rename, link, unlink,
  // rmdir and mkdir of the joined paths.
  int OpenAt(DirRef dir, const char* name, int flags, mode_t mode = 0);
  int RenameAt(DirRef fromDir, const char* from, DirRef toDir, const char* to);
  int LinkAt(DirRef fromDir, const char* from, DirRef toDir, const char* to);
  int UnlinkAt(DirRef dir, const char* name);
  int RemoveDirAt(DirRef dir, const char* name);
  int MakeDirAt(DirRef dir, const char* name, mode_t mode);

 protected:
  // Called before every call: 0 lets it run, an errno value fails it with that error.
  virtual int Before(const FileCall&) { return 0; }
};

// The system calls themselves.
FileOps& SystemFileOps();

}  // namespace orvane::base
