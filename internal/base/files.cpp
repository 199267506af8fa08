/*
 * Implements the file helpers on POSIX calls. They read whole files under a size cap and write
 * with retries. Dir walks folders by descriptor. AtomicFile replaces a file in one step: it writes
 * a hidden temporary beside the target, flushes and closes it, renames or links it into place,
 * then flushes the folder. Calls that change the disk go through a FileOps, while lookups (stat,
 * lstat, readdir, plain openat) call the system directly. Errors read "op path: reason".
 * RotatingFile keeps a log under a byte bound, and the Remove helpers delete entries or trees by
 * path or relative to a Dir.
 */
#include "internal/base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/handle.h"

namespace orvane::base {
namespace {

// Lowers the first letter of strerror's text so it reads inside a sentence, e.g. "Permission
// denied" becomes "permission denied". A text whose second character is also a capital keeps its
// case.
std::string Reason(int err) {
  std::string r = std::strerror(err);
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z' && !(r.size() > 1 && r[1] >= 'A' && r[1] <= 'Z')) {
    r[0] = static_cast<char>(r[0] - 'A' + 'a');
  }
  return r;
}

std::string RandomSuffix() {
  // One generator per thread, seeded once, so no lock is needed. The value is padded to 16
  // lowercase hex digits, the form AtomicTempTarget checks for.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return Sprintf("%016x", rng());
}

// Reads fd to its end in pieces of 64 KiB, handing each to take; the first error ends it.
template <class Take>
Result<void> ReadPieces(int fd, const fs::path& path, Take take, FileOps& ops = SystemFileOps()) {
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = ops.Read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A read interrupted by a signal is retried, not reported.
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("read", path, errno));
    }
    // Zero bytes is end of file, success once every piece was taken.
    if (n == 0) return {};
    if (auto r = take(std::string_view(buf.data(), static_cast<size_t>(n))); !r) return r;
  }
}

}  // namespace

// The old descriptor is closed directly, not through FileOps. A negative value means nothing is
// held.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Gives the soft limit on open descriptors: 1024 when getrlimit fails, UINT64_MAX when unlimited.
uint64_t OpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_cur);
}

// Example: op "open", path "/a/x" and ENOENT give "open /a/x: no such file or directory".
Error ErrnoError(std::string_view op, const fs::path& path, int err) {
  return Error(Sprintf("%s %s: %s", op, path.string(), Reason(err)));
}

std::optional<std::string> Getenv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<std::string> ReadFileLimited(const fs::path& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open", path, errno));
  // Closes the descriptor on every return path. The read itself goes through the default
  // SystemFileOps.
  UniqueFd owner(fd);
  return ReadAll(fd, path, limit);
}

// The cap is checked before each piece is appended. With limit 10 and 8 bytes held, a 4-byte piece
// fails the whole read, while exactly 10 bytes passes. The descriptor is neither closed nor
// rewound.
Result<std::string> ReadAll(int fd, const fs::path& path, size_t limit, FileOps& ops) {
  std::string out;
  auto read = ReadPieces(
      fd, path,
      [&](std::string_view piece) -> Result<void> {
        if (out.size() + piece.size() > limit) {
          return Fail(Sprintf("read %s: file larger than %d bytes", path.string(), limit));
        }
        out.append(piece);
        return {};
      },
      ops);
  if (!read) return std::unexpected(read.error());
  return out;
}

Result<std::string> ReadFile(const fs::path& path) {
  // Half of SIZE_MAX leaves room for out.size() + piece.size() in ReadAll's check without
  // wrapping.
  return ReadFileLimited(path, static_cast<size_t>(-1) / 2);
}

Result<Bytes> ReadFileBytes(const fs::path& path) {
  auto text = ReadFile(path);
  if (!text) return std::unexpected(text.error());
  return ToBytes(*text);
}

Result<void> WriteAll(int fd, std::string_view data, FileOps& ops) {
  // write(2) may take only part of the data, so the written prefix is dropped and the rest offered
  // again. Success means every byte was accepted.
  while (!data.empty()) {
    ssize_t n = ops.Write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Sprintf("write: %s", Reason(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<Dir> Dir::Open(const fs::path& path) {
  // An empty path means the working folder, and the Dir then names itself ".".
  const fs::path where = path.empty() ? fs::path(".") : path;
  UniqueFd fd(::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(ErrnoError("open", where, errno));
  return Dir(std::move(fd), where);
}

Result<Dir> Dir::Dup() const {
  // A second descriptor on the same open folder, closed independently of this one.
  UniqueFd fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(ErrnoError("open", path_, errno));
  return Dir(std::move(fd), path_);
}

// Opens relative one component at a time from a copy of this folder, each with O_NOFOLLOW, so no
// symbolic link along the way is followed. Empty and "." components are skipped, so "a//./b" opens
// a, then b. With createWith, missing folders are made with mode.
Result<Dir> Dir::Beneath(std::string_view relative, FileOps* createWith, mode_t mode) const {
  auto current = Dup();
  if (!current) return current;
  fs::path path = path_;
  std::string walked;
  size_t pos = 0;
  // Using <= lets the text after the last slash be handled. An empty relative returns the copy
  // itself.
  while (pos <= relative.size()) {
    size_t end = relative.find('/', pos);
    if (end == std::string_view::npos) end = relative.size();
    const std::string step(relative.substr(pos, end - pos));
    pos = end + 1;
    if (step.empty() || step == ".") continue;
    path /= step;
    walked += (walked.empty() ? "" : "/") + step;
    // A NUL inside the name would cut the C string short and open another entry, so it is refused
    // as well.
    if (step == ".." || step.find('\0') != std::string::npos) {
      return std::unexpected(ErrnoError("open", path, EINVAL));
    }
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(current->Fd(), step.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT && createWith) {
      // EEXIST passes, because another process may have made the folder between the openat and the
      // mkdir.
      if (createWith->MakeDirAt(current->Ref(), step.c_str(), mode) != 0 && errno != EEXIST) {
        return std::unexpected(ErrnoError("mkdir", path, errno));
      }
      fd = ::openat(current->Fd(), step.c_str(), kFlags);
      // mkdir applies the umask; the mode is meant exactly.
      if (fd >= 0) (void)createWith->Fchmod(fd, mode);
    }
    if (fd < 0) {
      // The open's errno is kept before fstatat can change it. fstatat only serves to name a link
      // plainly in the message.
      const int err = errno;
      struct stat st {};
      if (::fstatat(current->Fd(), step.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return Fail(Sprintf("open %s: %s is a symbolic link", path.string(), walked));
      }
      return std::unexpected(ErrnoError("open", path, err));
    }
    *current = Dir(UniqueFd(fd), path);
  }
  return current;
}

Result<std::vector<std::string>> Dir::List() const {
  // A fresh descriptor for ".", because fdopendir takes ownership of what it is given, so closedir
  // and readdir leave this Dir's descriptor alone.
  int fd = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open", path_, errno));
  const CHandle<DIR, ::closedir> listing(::fdopendir(fd));  // owns fd from here
  if (!listing) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(ErrnoError("open", path_, err));
  }
  DIR* d = listing.get();
  std::vector<std::string> names;
  // readdir returns null both at the end and on error, and errno, cleared before each call, tells
  // them apart.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // "." and ".." are left out. The order is readdir's, not sorted.
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  if (err != 0) return std::unexpected(ErrnoError("read", path_, err));
  return names;
}

bool Dir::Lstat(std::string_view name, struct stat& st) const {
  const std::string n(name);
  // Links are not followed, so a link reports itself. Returns false on any error, with errno left
  // by fstatat.
  return ::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void Dir::Sync(FileOps& ops) const {
  // Flushes the folder's entries, e.g. a rename just made in it. The result is ignored.
  if (fd_.valid()) (void)ops.Sync(fd_.get());
}

Result<AtomicFile> AtomicFile::Create(const fs::path& target, const Options& options) {
  auto dir = Dir::Open(target.parent_path());
  if (!dir) {
    // Told as the temporary file's, which could not be made there.
    const int err = errno;
    const fs::path temp = options.tempPath.empty()
                              ? target.parent_path() / ("." + target.filename().string() + ".tmp")
                              : options.tempPath;
    // The error names the temporary, either tempPath or ".name.tmp", with errno as Dir::Open left
    // it.
    return std::unexpected(ErrnoError("open", temp, err));
  }
  return Create(*dir, target.filename().string(), options);
}

Result<AtomicFile> AtomicFile::Create(const Dir& folder, std::string_view name,
                                      const Options& options) {
  FileOps& ops = options.ops ? *options.ops : SystemFileOps();
  // O_EXCL with O_NOFOLLOW means the temporary is always a new file, never an existing file or a
  // link's target.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  auto dir = folder.Dup();
  if (!dir) return std::unexpected(dir.error());
  std::string temp;
  UniqueFd fd;
  if (!options.tempPath.empty()) {
    // Only tempPath's file name is used, created inside this folder.
    temp = options.tempPath.filename().string();
    // A leftover of an earlier attempt goes first, so that its mode cannot survive into the
    // new file.
    if (ops.UnlinkAt(dir->Ref(), temp.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(ErrnoError("remove", *dir / temp, errno));
    }
    fd.reset(ops.OpenAt(dir->Ref(), temp.c_str(), flags, options.mode));
    if (!fd.valid()) return std::unexpected(ErrnoError("open", *dir / temp, errno));
  } else {
    // Random hidden names are tried up to 16 times, moving on only on EEXIST.
    for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
      temp = "." + std::string(name) + ".tmp" + RandomSuffix();
      fd.reset(ops.OpenAt(dir->Ref(), temp.c_str(), flags, options.mode));
      if (!fd.valid() && errno != EEXIST) {
        return std::unexpected(ErrnoError("open", *dir / temp, errno));
      }
    }
    if (!fd.valid()) {
      return Fail(Sprintf("open %s: could not make a temporary file", (*dir / name).string()));
    }
  }
  AtomicFile file(std::move(*dir), std::string(name), std::move(temp), std::move(fd), ops);
  // open(2) applies the umask, so exactMode sets the mode again. On failure, file's destructor
  // runs Discard.
  if (options.exactMode && ops.Fchmod(file.Fd(), options.mode) != 0) {
    return std::unexpected(ErrnoError("chmod", file.temp_, errno));
  }
  return file;
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      name_(std::move(other.name_)),
      tempName_(std::move(other.tempName_)),
      target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(std::move(other.fd_)),
      ops_(other.ops_),
      owned_(std::exchange(other.owned_, false)),
      closeError_(std::move(other.closeError_)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    // Closes and, if still owned, unlinks this object's own temporary before taking other's.
    Discard();
    dir_ = std::move(other.dir_);
    name_ = std::move(other.name_);
    tempName_ = std::move(other.tempName_);
    target_ = std::move(other.target_);
    temp_ = std::move(other.temp_);
    fd_ = std::move(other.fd_);
    ops_ = other.ops_;
    owned_ = std::exchange(other.owned_, false);
    closeError_ = std::move(other.closeError_);
  }
  return *this;
}

AtomicFile::~AtomicFile() { Discard(); }

void AtomicFile::Discard() {
  fd_.reset();
  // The unlink goes through ops_ and its result is ignored. Repeating Discard does nothing more.
  if (owned_) ops_->UnlinkAt(dir_.Ref(), tempName_.c_str());
  owned_ = false;
}

Result<void> AtomicFile::Write(std::string_view data) {
  if (!fd_.valid()) return Fail(Sprintf("write %s: file already closed", temp_.string()));
  return WriteAll(fd_.get(), data, *ops_);
}

Result<void> AtomicFile::Close() {
  // A Close repeated after a failure gives the same error again. After a success it returns
  // success, since the descriptor is gone.
  if (closeError_) return std::unexpected(*closeError_);
  if (!fd_.valid()) return {};
  std::optional<Error> failed;
  // fsync comes before close, so the data is on the device before a rename makes it visible. The
  // first failure of the two is the one reported.
  if (ops_->Sync(fd_.get()) != 0) failed = ErrnoError("sync", temp_, errno);
  // close(2) gives the descriptor up even when it fails: it is never closed twice.
  if (ops_->Close(fd_.release()) != 0 && !failed) failed = ErrnoError("close", temp_, errno);
  if (!failed) return {};
  // What the file holds on the device is unknown, and a second fsync would not say: the file
  // is given up.
  closeError_ = std::move(failed);
  Discard();
  return std::unexpected(*closeError_);
}

Result<void> AtomicFile::Commit() {
  return CommitWith(
      [this](const Dir& dir, const std::string& temp, const std::string& target) -> Result<void> {
        // Both names sit in the one folder, so rename(2) replaces an existing target in one step.
        if (ops_->RenameAt(dir.Ref(), temp.c_str(), dir.Ref(), target.c_str()) != 0) {
          return std::unexpected(ErrnoError("rename", dir / target, errno));
        }
        return {};
      });
}

Result<void> AtomicFile::CommitWith(const Renamer& rename) {
  // Close must succeed first, so the name never points at unflushed data.
  if (auto c = Close(); !c) return c;
  // owned_ is false here when the temporary was given up or already committed.
  if (!owned_) return Fail(Sprintf("rename %s: nothing to commit", target_.string()));
  // On failure owned_ stays true, so the destructor still removes the temporary.
  if (auto r = rename(dir_, tempName_, name_); !r) return r;
  owned_ = false;
  // Flushes the folder so the new name itself lasts.
  dir_.Sync(*ops_);
  return {};
}

Result<bool> AtomicFile::CommitIfAbsent() {
  if (auto c = Close(); !c) return std::unexpected(c.error());
  if (!owned_) return Fail(Sprintf("link %s: nothing to commit", target_.string()));
  // linkat() never replaces an existing name, so a file made meanwhile by someone else wins.
  const int rc = ops_->LinkAt(dir_.Ref(), tempName_.c_str(), dir_.Ref(), name_.c_str());
  // Saved before Discard, whose unlink may change errno.
  const int err = errno;
  Discard();  // the temporary name goes either way
  if (rc != 0) {
    // EEXIST means the existing file kept the name, which is reported as false, not as an error.
    if (err == EEXIST) return false;
    return std::unexpected(ErrnoError("link", target_, err));
  }
  dir_.Sync(*ops_);
  return true;
}

std::optional<std::string_view> AtomicTempTarget(std::string_view name) {
  constexpr std::string_view kMark = ".tmp";
  constexpr size_t kDigits = 16;
  // "." + at least one character of the target's name + ".tmp" + the digits.
  if (name.size() < 1 + 1 + kMark.size() + kDigits || name.front() != '.') return std::nullopt;
  const std::string_view digits = name.substr(name.size() - kDigits);
  for (char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  const size_t targetEnd = name.size() - kDigits - kMark.size();
  if (name.substr(targetEnd, kMark.size()) != kMark) return std::nullopt;
  return name.substr(1, targetEnd - 1);
}

bool IsAtomicTempName(std::string_view name) { return AtomicTempTarget(name).has_value(); }

Result<void> CopyAll(int fromFd, const fs::path& fromPath, int toFd, FileOps& ops) {
  // Copies from fromFd's current position to its end. Only the writes go through ops. Neither
  // descriptor is closed or flushed.
  return ReadPieces(fromFd, fromPath,
                    [toFd, &ops](std::string_view piece) { return WriteAll(toFd, piece, ops); });
}

Result<void> WriteFileAtomic(const fs::path& path, std::string_view data, mode_t mode,
                             FileOps& ops) {
  auto file = AtomicFile::Create(path, {.mode = mode, .ops = &ops});
  if (!file) return std::unexpected(file.error());
  // If the write fails, file's destructor removes the temporary and the target is untouched.
  if (auto w = file->Write(data); !w) return w;
  return file->Commit();
}

Result<bool> CreateFileAtomic(const fs::path& path, std::string_view data, mode_t mode,
                              FileOps& ops) {
  auto file = AtomicFile::Create(path, {.mode = mode, .ops = &ops});
  if (!file) return std::unexpected(file.error());
  if (auto w = file->Write(data); !w) return std::unexpected(w.error());
  // Returns false when a file already held the name, which is then left as it was.
  return file->CommitIfAbsent();
}

Result<void> MakeDirs(const fs::path& path, mode_t mode, FileOps& ops) {
  if (path.empty()) return {};
  fs::path current;
  // Checks the path prefix by prefix: "/a/b" tries "/a", then "/a/b". A trailing slash gives an
  // empty part, which is skipped.
  for (const auto& part : path) {
    current /= part;
    if (part == "/" || part.empty()) continue;
    // Only what is missing is made: the folders that exist are looked at, not written to.
    struct stat existing {};
    // stat follows links, so a link to a folder counts as present.
    if (::stat(current.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) continue;
    if (ops.MakeDir(current.c_str(), mode) == 0) {
      ops.Chmod(current.c_str(), mode);  // mkdir applies the umask; the mode is meant exactly
      continue;
    }
    int err = errno;
    struct stat st {};
    // EEXIST with a folder there means another process made it meanwhile. With anything else
    // there, the path is blocked and reported as ENOTDIR.
    if (err == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return std::unexpected(ErrnoError("mkdir", current, err));
  }
  return {};
}

Result<UniqueFd> OpenAppend(const fs::path& path, mode_t mode) {
  // O_APPEND puts every write at the end. mode applies only when the file is created, less the
  // umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(ErrnoError("open", path, errno));
  return UniqueFd(fd);
}

RotatingFile::RotatingFile(fs::path path, mode_t mode, uint64_t maxBytes, UniqueFd fd,
                           uint64_t size)
    : path_(std::move(path)), mode_(mode), maxBytes_(maxBytes), fd_(std::move(fd)), size_(size) {}

Result<std::unique_ptr<RotatingFile>> RotatingFile::Open(fs::path path, mode_t mode,
                                                         uint64_t maxBytes) {
  auto fd = OpenAppend(path, mode);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  // Bytes already in the file count toward the bound, and 0 is assumed if fstat fails.
  uint64_t size = ::fstat(fd->get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return std::unique_ptr<RotatingFile>(
      new RotatingFile(std::move(path), mode, maxBytes, std::move(*fd), size));
}

fs::path RotatingFile::PreviousPath(const fs::path& path) {
  fs::path previous = path;
  // Example: "app.log" gives "app.log.1". Each rotation renames over it, so one older file is
  // kept.
  previous += ".1";
  return previous;
}

Result<void> RotatingFile::Write(std::string_view text) {
  // Writes from several threads neither interleave nor race on size_.
  std::lock_guard lock(mu_);
  if (closed_) return Fail("log file is closed");
  // Example: maxBytes 100, size_ 90 and a 20-byte text give 110 > 100, so the file is rotated and
  // size_ ends at 20. Requiring size_ > 0 means an oversized text is still written whole into an
  // empty file.
  if (fd_.valid() && size_ > 0 && size_ + text.size() > maxBytes_) {
    // Renamed while open: the descriptor then writes to the previous file, so it is let go.
    // Should the rename fail, the file is emptied instead: the bound holds either way.
    if (::rename(path_.c_str(), PreviousPath(path_).c_str()) != 0) {
      (void)::ftruncate(fd_.get(), 0);
      size_ = 0;
    } else {
      fd_.reset();
    }
  }
  if (!fd_.valid()) {
    auto fd = OpenAppend(path_, mode_);
    if (!fd) return std::unexpected(fd.error());
    fd_ = std::move(*fd);
    size_ = 0;
  }
  auto written = WriteAll(fd_.get(), text);
  if (written) size_ += text.size();
  return written;
}

void RotatingFile::Close(std::string_view lastText) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  // lastText goes in only when a descriptor is open, and its error is ignored. Afterwards Write
  // fails and further Close calls return at once.
  if (fd_.valid()) (void)WriteAll(fd_.get(), lastText);
  fd_.reset();
  closed_ = true;
}

bool RotatingFile::IsOpen() const {
  std::lock_guard lock(mu_);
  return !closed_;
}

Result<fs::path> ExecutablePath() {
  std::error_code ec;
  // On Linux, /proc/self/exe links to the running program's file.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Sprintf("readlink /proc/self/exe: %s", ec.message()));
  return p;
}

Result<fs::path> ExecutableDir() {
  auto p = ExecutablePath();
  if (!p) return std::unexpected(p.error());
  return p->parent_path();
}

void FsyncDir(const fs::path& dir, FileOps& ops) {
  // Goes through ops so a test can fail the open, fsync or close. Each failure is ignored, and a
  // failed open skips the rest.
  int fd = ops.Open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ops.Sync(fd);
    ops.Close(fd);
  }
}

namespace {

// unlink(2), or rmdir(2) for a folder; nothing there is success. The folder's entries are not
// flushed.
Result<void> RemoveEntry(const fs::path& path, FileOps& ops) {
  // unlink runs first, so a link to a folder is removed as a link. rmdir follows only when lstat
  // shows a real folder, and it fails when that folder is not empty.
  if (ops.Unlink(path.c_str()) == 0) return {};
  int err = errno;
  if (err == EISDIR || err == EPERM) {
    // unlink(2) refuses folders (EISDIR on Linux, EPERM by POSIX): an empty one goes with
    // rmdir.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (ops.RemoveDir(path.c_str()) == 0) return {};
      err = errno;
    }
  }
  // ENOENT from either call means the entry is already gone.
  if (err == ENOENT) return {};
  return std::unexpected(ErrnoError("remove", path, err));
}

Result<void> RemoveTree(const fs::path& path, FileOps& ops) {
  struct stat st {};
  // lstat does not follow links, so a link is removed without touching what it points to.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(ErrnoError("remove", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    std::vector<fs::path> children;
    // Every child is collected before any is removed, so the listing is not read while it changes.
    // The first failing child stops the removal.
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      children.push_back(it->path());
    }
    if (ec) return std::unexpected(ErrnoError("remove", path, ec.value()));
    for (const auto& child : children) {
      if (auto r = RemoveTree(child, ops); !r) return r;
    }
  }
  return RemoveEntry(path, ops);
}

}  // namespace

namespace {

// unlinkat(2), or with AT_REMOVEDIR for a folder; nothing there is success. The folder's entries
// are not flushed.
Result<void> RemoveEntryAt(const Dir& dir, const std::string& name, FileOps& ops) {
  // Works like RemoveEntry, but relative to dir.
  if (ops.UnlinkAt(dir.Ref(), name.c_str()) == 0) return {};
  int err = errno;
  if (err == EISDIR || err == EPERM) {
    struct stat st {};
    if (dir.Lstat(name, st) && S_ISDIR(st.st_mode)) {
      if (ops.RemoveDirAt(dir.Ref(), name.c_str()) == 0) return {};
      err = errno;
    }
  }
  if (err == ENOENT) return {};
  return std::unexpected(ErrnoError("remove", dir / name, err));
}

Result<void> RemoveTreeAt(const Dir& dir, const std::string& name, FileOps& ops) {
  struct stat st {};
  if (!dir.Lstat(name, st)) {
    if (errno == ENOENT) return {};
    return std::unexpected(ErrnoError("remove", dir / name, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    // Beneath opens name with O_NOFOLLOW, so a folder swapped for a link after the Lstat is
    // refused rather than followed.
    auto child = dir.Beneath(name);
    if (!child)
      return Fail(Sprintf("remove %s: %s", (dir / name).string(), child.error().Message()));
    auto names = child->List();
    if (!names) return std::unexpected(names.error());
    for (const auto& n : *names) {
      if (auto r = RemoveTreeAt(*child, n, ops); !r) return r;
    }
  }
  return RemoveEntryAt(dir, name, ops);
}

}  // namespace

Result<void> RemoveFileAt(const Dir& dir, std::string_view name, FileOps& ops) {
  if (auto r = RemoveEntryAt(dir, std::string(name), ops); !r) return r;
  // Flushes dir once the removal is done.
  dir.Sync(ops);
  return {};
}

Result<void> RemoveAllAt(const Dir& dir, std::string_view name, FileOps& ops) {
  if (auto r = RemoveTreeAt(dir, std::string(name), ops); !r) return r;
  dir.Sync(ops);
  return {};
}

Result<void> RemoveFile(const fs::path& path, FileOps& ops) {
  if (auto r = RemoveEntry(path, ops); !r) return r;
  // An empty parent_path flushes the working folder.
  FsyncDir(path.parent_path(), ops);
  return {};
}

Result<void> RemoveAll(const fs::path& path, FileOps& ops) {
  if (auto r = RemoveTree(path, ops); !r) return r;
  FsyncDir(path.parent_path(), ops);
  return {};
}

// Works on text alone, touching no file. "a/./b/../../.." gives "..", "/../x" gives "/x", "a//b/"
// gives "a/b", and an empty path gives ".".
std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  if (out.empty()) out = ".";
  return out;
}

}  // namespace orvane::base
