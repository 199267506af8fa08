#pragma once
// File helpers with explicit modes. Records, settings and outputs are replaced atomically
// (temporary file in the same folder, fsync, rename), so a crash leaves the old file or the
// new one, never half of one.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/file_ops.h"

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

// The descriptors this process may hold open: the soft RLIMIT_NOFILE (UINT64_MAX when
// unlimited; 1024, the common default, when it cannot be read).
uint64_t OpenFileLimit();
// "op path: reason" from errno, in the lower-case style of the system's other messages.
Error ErrnoError(std::string_view op, const fs::path& path, int err);

// The value of an environment variable; nullopt when unset. (Empty counts as set.)
std::optional<std::string> Getenv(const char* name);

Result<std::string> ReadFile(const fs::path& path);
Result<Bytes> ReadFileBytes(const fs::path& path);
// Reads at most limit bytes; a longer file is an error.
Result<std::string> ReadFileLimited(const fs::path& path, size_t limit);
// Reads an open descriptor to its end (at most limit bytes, else an error), whatever size the
// file reports; path names it in the errors ("read <path>: ..."). The reads go through ops.
Result<std::string> ReadAll(int fd, const fs::path& path,
                            size_t limit = static_cast<size_t>(-1) / 2,
                            FileOps& ops = SystemFileOps());

// The helpers below that change the file system take the FileOps through which they do it
// (file_ops.h); by default the system calls themselves.

// An open folder: the descriptor through which the files in it are made, replaced and removed
// (openat, renameat, unlinkat), and its path, which names it in error texts and to the FileOps.
// A folder reached with Beneath is opened one step after the other from its base, each step
// with O_DIRECTORY|O_NOFOLLOW: no symbolic link on the way is followed, when it is opened or
// later, since every later call goes through the descriptor, whatever is renamed or linked on
// the path meanwhile.
//
// Thread-safety: a plain value (move-only); its calls may run on any thread.
class Dir {
 public:
  Dir() = default;
  // The folder at path (links on the path followed, as open(2) follows them): the base of the
  // folders reached with Beneath. "open <path>: ...".
  static Result<Dir> Open(const fs::path& path);
  // The folder `relative` (plain names joined by "/"; "" or "." is this folder itself) below
  // this one. With createWith, a missing step is made (mkdirat through those FileOps, then
  // exactly mode). A step that is a symbolic link is refused ("open <path>: <steps> is a
  // symbolic link", errno ELOOP), as are "..", an absolute name and a step that is no folder.
  Result<Dir> Beneath(std::string_view relative, FileOps* createWith = nullptr,
                      mode_t mode = 0755) const;
  // Another descriptor of the same folder.
  Result<Dir> Dup() const;

  bool valid() const { return fd_.valid(); }
  int Fd() const { return fd_.get(); }
  const fs::path& Path() const { return path_; }
  DirRef Ref() const { return DirRef{fd_.get(), text_}; }
  // The path of an entry, for messages.
  fs::path operator/(std::string_view name) const { return path_ / name; }

  // The entries' names ("." and ".." left out). "open <path>: ...".
  Result<std::vector<std::string>> List() const;
  // fstatat(2) of an entry without following a link: false when it fails (errno set).
  bool Lstat(std::string_view name, struct stat& st) const;
  // Flushes the folder's entries (after a rename into it) to the device; failures are ignored.
  void Sync(FileOps& ops = SystemFileOps()) const;

 private:
  Dir(UniqueFd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)), text_(path_) {}
  UniqueFd fd_;
  fs::path path_;
  std::string text_;
};

// Removes the file (or empty folder) `name` in dir and flushes dir's entries; nothing there is
// success. "remove <path>: ...".
Result<void> RemoveFileAt(const Dir& dir, std::string_view name, FileOps& ops = SystemFileOps());
// Removes `name` in dir with everything below it, each folder opened from the one above with
// O_NOFOLLOW: a symbolic link is removed, never followed. Nothing there is success. The first
// failure ends it: "remove <path>: ...".
Result<void> RemoveAllAt(const Dir& dir, std::string_view name, FileOps& ops = SystemFileOps());

// A file that is written whole beside its target and then takes the target's place, so that
// a reader or a crash sees the old file or the complete new one, never half of one:
// Create (a temporary file in the target's folder), Write, then Commit (flush to the device,
// rename over the target, flush the folder's entries). Until it is committed the temporary
// file is removed on every way out (a failed step, the object's end), unless the caller
// takes it over with Keep.
//
// A failed flush or close is final: the temporary file is removed at once, and every later
// Close or Commit returns the same error. (Linux reports a writeback error to one fsync only,
// so a second one would succeed over lost data.) A failed rename may be retried: Commit again.
//
// Thread-safety: one object per writer; concurrent writers of one target use unique
// temporary names (the default), and the last commit wins.
class AtomicFile {
 public:
  struct Options {
    mode_t mode = 0644;
    // True: the file gets exactly mode, whatever the umask (records, settings). False: mode
    // less the umask, as open(2) creates a file (downloads, unpacked entries).
    bool exactMode = true;
    // Empty: a fresh name beside the target, ".<name>.tmp<16 hex digits>" (see
    // IsAtomicTempName). Otherwise this path, in the target's folder; a file left there by an
    // earlier attempt is replaced.
    fs::path tempPath;
    // Every change to the file system goes through these; null: SystemFileOps(). They must
    // outlive the object.
    FileOps* ops = nullptr;
  };
  // A renaming step for CommitWith: moves the entry temp of dir to target in the same folder.
  using Renamer = std::function<Result<void>(const Dir& dir, const std::string& temp,
                                             const std::string& target)>;

  // The target's folder is opened by its path (links on it followed) and the file is then made,
  // renamed and flushed through that descriptor. Errors: "remove <temp>: ...",
  // "open <temp>: ...", "chmod <temp>: ...".
  static Result<AtomicFile> Create(const fs::path& target, const Options& options);
  // The file `name` in an open folder: made, renamed and flushed through its descriptor, so that
  // a folder reached without following links (Dir::Beneath) stays the one written. A tempPath
  // of the options names the temporary file by its last component, in that folder. The target
  // name must be a plain name.
  static Result<AtomicFile> Create(const Dir& dir, std::string_view name, const Options& options);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  const fs::path& Target() const { return target_; }
  const fs::path& TempPath() const { return temp_; }
  // The descriptor of the temporary file while it is open (-1 after Close).
  int Fd() const { return fd_.get(); }

  // Appends all of data ("write: ...").
  Result<void> Write(std::string_view data);
  // Flushes the data to the device and closes the temporary file ("sync <temp>: ...",
  // "close <temp>: ..."); the file stays, to be committed. After a success later calls do
  // nothing; after a failure (final, see above) they return it again.
  Result<void> Close();
  // Close, rename over the target ("rename <target>: ..."), flush the folder's entries. After
  // a failed rename the file stays, for another Commit.
  Result<void> Commit();
  // Close, then the caller's renaming step; on success the folder's entries are flushed.
  Result<void> CommitWith(const Renamer& rename);
  // Close, then give the target this file only when nothing has the target's name yet
  // (linkat(2) never replaces): false, with nothing written, when something has.
  Result<bool> CommitIfAbsent();
  // The temporary file is no longer removed by this object (after a failed step whose file
  // the caller means to leave behind).
  void Keep() { owned_ = false; }

 private:
  AtomicFile(Dir dir, std::string name, std::string tempName, UniqueFd fd, FileOps& ops)
      : dir_(std::move(dir)),
        name_(std::move(name)),
        tempName_(std::move(tempName)),
        target_(dir_ / name_),
        temp_(dir_ / tempName_),
        fd_(std::move(fd)),
        ops_(&ops) {}
  void Discard();

  Dir dir_;               // the target's folder
  std::string name_;      // the target's name in it
  std::string tempName_;  // the temporary file's name in it
  fs::path target_;
  fs::path temp_;
  UniqueFd fd_;
  FileOps* ops_;
  bool owned_ = true;                // the temporary file exists and is this object's to remove
  std::optional<Error> closeError_;  // a failed Close, which ended this file
};

// True for a name that AtomicFile gives its temporary files: ".<name>.tmp" and 16 lower-case
// hexadecimal digits. (A clean-up that finds one that has not changed for a while finds the
// leftover of a writer that was killed.)
bool IsAtomicTempName(std::string_view fileName);
// For such a name, the name of the target it was made for (".version.json.tmp<digits>" gives
// "version.json"); nullopt for any other name.
std::optional<std::string_view> AtomicTempTarget(std::string_view fileName);

// Reads everything from fromFd (the file at fromPath, for the error texts) and writes it to
// toFd: "read <fromPath>: ...", "write: ...".
Result<void> CopyAll(int fromFd, const fs::path& fromPath, int toFd,
                     FileOps& ops = SystemFileOps());

// Writes data to a new temporary file beside path, fsyncs it, gives it mode, renames it over
// path and fsyncs the folder (an AtomicFile with a fresh name and the exact mode).
Result<void> WriteFileAtomic(const fs::path& path, std::string_view data, mode_t mode,
                             FileOps& ops = SystemFileOps());
inline Result<void> WriteFileAtomic(const fs::path& path, BytesView data, mode_t mode,
                                    FileOps& ops = SystemFileOps()) {
  return WriteFileAtomic(path, AsText(data), mode, ops);
}
// As WriteFileAtomic, but never replaces an existing file: returns false (and writes nothing)
// when path already exists, true when this call created it.
Result<bool> CreateFileAtomic(const fs::path& path, std::string_view data, mode_t mode,
                              FileOps& ops = SystemFileOps());

// Creates the folder and its missing parents with exactly mode (the umask does not apply).
// An existing folder is left as it is.
Result<void> MakeDirs(const fs::path& path, mode_t mode = 0755, FileOps& ops = SystemFileOps());

// Removes a file (or an empty folder) and flushes its folder's entries; nothing there is
// success. "remove <path>: ...".
Result<void> RemoveFile(const fs::path& path, FileOps& ops = SystemFileOps());
// Removes path with everything below it (symbolic links are removed, not followed); nothing
// there is success. The first failure ends it: "remove <path>: ...".
Result<void> RemoveAll(const fs::path& path, FileOps& ops = SystemFileOps());

// Opens path for appending, creating it with mode (the umask does not widen it).
Result<UniqueFd> OpenAppend(const fs::path& path, mode_t mode);
// Writes all of data (retrying on EINTR and short writes).
Result<void> WriteAll(int fd, std::string_view data, FileOps& ops = SystemFileOps());

// An append-only log file kept under a size bound: a text that would take the file past
// maxBytes first moves it aside to "<name>.1" (replacing the previous one) and starts a new
// file of the same mode, so the two together hold at most about twice the bound. A text
// longer than the bound on its own still goes out whole, into a file of its own. Each text
// goes out in one write. Once closed, every write is refused, so a writer kept past the end
// of its file never reaches a descriptor that was closed and handed out again.
//
// The size counts what this object wrote after what the file held when it was opened; another
// process appending to the same file is not counted.
//
// Thread-safety: every member may be called from any thread; writes are serialised.
class RotatingFile {
 public:
  // Opens path for appending, creating it with mode.
  static Result<std::unique_ptr<RotatingFile>> Open(fs::path path, mode_t mode, uint64_t maxBytes);
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends text; an error when the file is closed or the write failed. When the new file
  // cannot be opened after the move, the text is dropped and the next write tries again.
  Result<void> Write(std::string_view text);
  // Writes lastText and closes the file.
  void Close(std::string_view lastText);
  bool IsOpen() const;
  // The file that a rotation moves the current one to: path with ".1" appended.
  static fs::path PreviousPath(const fs::path& path);

 private:
  RotatingFile(fs::path path, mode_t mode, uint64_t maxBytes, UniqueFd fd, uint64_t size);

  mutable std::mutex mu_;
  const fs::path path_;
  const mode_t mode_;
  const uint64_t maxBytes_;
  UniqueFd fd_;
  uint64_t size_;
  bool closed_ = false;
};

// Flushes a folder's entries (after a rename into it) to the device; failures are ignored.
void FsyncDir(const fs::path& dir, FileOps& ops = SystemFileOps());

// Lexical cleaning of a slash-separated path: "." steps and repeated separators dropped,
// ".." steps resolved against the step before them (never above the root of a rooted path);
// "." when nothing is left. The file system is not consulted.
std::string CleanPath(std::string_view path);

// The running executable, from /proc/self/exe, and its folder.
Result<fs::path> ExecutablePath();
Result<fs::path> ExecutableDir();

}  // namespace orvane::base
