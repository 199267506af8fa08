#include "internal/updater/update.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/json_writer.h"

namespace orvane::updater {

namespace {

Result<fs::path> Beside(const UpdateConfig& config, const fs::path& chosen,
                        std::initializer_list<const char*> defaultParts) {
  if (!chosen.empty()) return chosen;
  auto dir = ExecutableDirOf(config);
  if (!dir) return Wrap("failed to get executable path", dir.error());
  fs::path p = *dir;
  for (const char* part : defaultParts) p /= part;
  return p;
}

}  // namespace

base::FileOps& OpsOf(const UpdateConfig& config) {
  return config.fileOps ? *config.fileOps : base::SystemFileOps();
}

Result<fs::path> ExecutableDirOf(const UpdateConfig& config) {
  if (!config.executableDir.empty()) return config.executableDir;
  return base::ExecutableDir();
}

Result<fs::path> PendingDir(const UpdateConfig& config) {
  return Beside(config, config.pendingPath, {"update", "pending"});
}

Result<fs::path> AppDir(const UpdateConfig& config) { return Beside(config, config.appPath, {}); }

Result<fs::path> VersionFilePath(const UpdateConfig& config) {
  return Beside(config, config.versionFile, {"version.json"});
}

fs::path BackupDir(const UpdateConfig& config) {
  auto dir = Beside(config, config.backupPath, {"update", "backup"});
  return dir ? *dir : fs::path("update") / "backup";
}

Result<fs::path> JoinInside(const fs::path& base, std::string_view name) {
  auto illegal = [&] { return Fail(base::Sprintf("illegal file path: %s", name)); };
  // A name from a manifest or an archive is relative by definition (an archive entry with a
  // leading slash is invalid, APPNOTE 4.4.17); a NUL byte cannot be part of a file name.
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) {
    return illegal();
  }
  std::error_code ec;
  fs::path absBase = base.is_absolute() ? base : fs::absolute(base, ec);
  if (ec) return illegal();
  const std::string cleanBase = base::CleanPath(absBase.string());
  const std::string joined = base::CleanPath(cleanBase + "/" + std::string(name));
  const std::string prefix = cleanBase == "/" ? "/" : cleanBase + "/";
  // Strictly inside: a name that resolves to the folder itself would replace (or set aside)
  // the whole folder.
  if (joined.size() <= prefix.size() || joined.compare(0, prefix.size(), prefix) != 0) {
    return illegal();
  }
  return fs::path(joined);
}

Result<fs::path> JoinBeneath(const fs::path& base, std::string_view name, bool includingLast) {
  auto joined = JoinInside(base, name);
  if (!joined) return joined;
  std::error_code ec;
  const fs::path absBase = base.is_absolute() ? base : fs::absolute(base, ec);
  if (ec) return joined;
  const std::string cleanBase = base::CleanPath(absBase.string());
  // JoinInside's result begins with the cleaned base and a separator.
  const std::string rest = joined->string().substr(cleanBase == "/" ? 1 : cleanBase.size() + 1);
  std::vector<std::string> parts;
  for (size_t from = 0; from <= rest.size();) {
    size_t to = rest.find('/', from);
    if (to == std::string::npos) to = rest.size();
    parts.push_back(rest.substr(from, to - from));
    from = to + 1;
  }
  const size_t walk = includingLast ? parts.size() : parts.size() - 1;
  base::UniqueFd dir(::open(cleanBase.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return joined;  // the write that follows reports a missing base
  std::string path;
  for (size_t i = 0; i < walk; ++i) {
    path += (i == 0 ? "" : "/") + parts[i];
    int fd = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      dir.reset(fd);
      continue;
    }
    const int err = errno;
    struct stat st {};
    if (err != ENOENT && ::fstatat(dir.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      return Fail(base::Sprintf("illegal file path: %s: %s is a symbolic link", name, path));
    }
    break;
  }
  return joined;
}

namespace {

// The path below base (both absolute and cleaned) when path lies in it or is it ("" then).
std::optional<std::string> Below(const std::string& base, const std::string& path) {
  if (path == base) return std::string();
  const std::string prefix = base == "/" ? "/" : base + "/";
  if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0) {
    return path.substr(prefix.size());
  }
  return std::nullopt;
}

std::string Absolute(const fs::path& p) {
  std::error_code ec;
  return base::CleanPath((p.is_absolute() ? p : fs::absolute(p, ec)).string());
}

}  // namespace

Result<base::Dir> OpenFolder(const UpdateConfig& config, const fs::path& folder, bool create) {
  base::FileOps& ops = OpsOf(config);
  const std::string wanted = Absolute(folder);
  for (auto root : {AppDir(config), ExecutableDirOf(config)}) {
    if (!root) continue;
    const std::string top = Absolute(*root);
    auto rest = Below(top, wanted);
    if (!rest) continue;
    if (create) {
      if (auto r = base::MakeDirs(top, 0755, ops); !r) return std::unexpected(r.error());
    }
    auto dir = base::Dir::Open(top);
    if (!dir || rest->empty()) return dir;
    return dir->Beneath(*rest, create ? &ops : nullptr, 0755);
  }
  if (create) {
    if (auto r = base::MakeDirs(wanted, 0755, ops); !r) return std::unexpected(r.error());
  }
  return base::Dir::Open(wanted);
}

Result<base::Dir> FolderBeneath(const base::Dir& base, const fs::path& basePath,
                                const fs::path& joined, base::FileOps* createWith) {
  auto rest = Below(Absolute(basePath), Absolute(joined));
  if (!rest) return Fail(base::Sprintf("illegal file path: %s", joined.string()));
  return base.Beneath(*rest, createWith, 0755);
}

Result<base::Dir> ParentBeneath(const base::Dir& base, const fs::path& basePath,
                                const fs::path& joined, base::FileOps* createWith) {
  return FolderBeneath(base, basePath, joined.parent_path(), createWith);
}

Result<void> ReplaceByRename(const base::Dir& from, const std::string& source, const base::Dir& dir,
                             const std::string& target, base::FileOps& ops) {
  if (ops.RenameAt(from.Ref(), source.c_str(), dir.Ref(), target.c_str()) == 0) return {};
  const int err = errno;
  // rename(2) cannot replace what has the target's name only in these cases: a folder there
  // (EISDIR; EEXIST or ENOTEMPTY when it holds entries), or a file there where a folder is
  // moved (ENOTDIR). Any other failure (an I/O error, no permission, a read-only or full file
  // system) would meet the set-aside rename as well, and a kill between that one and the
  // second rename would leave no file under the target's name.
  const bool inTheWay = err == EISDIR || err == EEXIST || err == ENOTEMPTY || err == ENOTDIR;
  struct stat st {};
  if (!inTheWay || !dir.Lstat(target, st)) {
    return std::unexpected(base::ErrnoError("rename", dir / target, err));
  }
  const std::string old = target + ".old";
  (void)base::RemoveFileAt(dir, old, ops);  // an earlier set-aside; a folder with content stays
  if (ops.RenameAt(dir.Ref(), target.c_str(), dir.Ref(), old.c_str()) != 0) {
    return Wrap("failed to move old file", base::ErrnoError("rename", dir / target, errno));
  }
  if (ops.RenameAt(from.Ref(), source.c_str(), dir.Ref(), target.c_str()) != 0) {
    const int again = errno;
    (void)ops.RenameAt(dir.Ref(), old.c_str(), dir.Ref(), target.c_str());  // the old one back
    return std::unexpected(base::ErrnoError("rename", dir / target, again));
  }
  dir.Sync(ops);
  // What was set aside is no longer needed; a folder with content is left (RemoveFileAt
  // refuses it) for whoever put it there.
  (void)base::RemoveFileAt(dir, old, ops);
  return {};
}

Result<void> WriteRecord(const UpdateConfig& config, const fs::path& file, std::string_view data,
                         bool createFolder) {
  auto dir = OpenFolder(config, file.parent_path(), createFolder);
  if (!dir) return std::unexpected(dir.error());
  auto out = base::AtomicFile::Create(*dir, file.filename().string(),
                                      {.mode = 0644, .ops = &OpsOf(config)});
  if (!out) return std::unexpected(out.error());
  if (auto w = out->Write(data); !w) return w;
  return out->Commit();
}

Result<void> CopyInto(const fs::path& source, const base::Dir& dir, const std::string& name,
                      base::FileOps& ops, const CopyOptions& options) {
  auto in = OpenCopySource(source);
  if (!in) return std::unexpected(in.error());
  auto out = base::AtomicFile::Create(dir, name,
                                      {.mode = in->mode,
                                       .exactMode = options.exactMode,
                                       .tempPath = options.tempName,
                                       .ops = &ops});
  if (!out) return std::unexpected(out.error());
  if (auto c = base::CopyAll(in->fd.get(), source, out->Fd(), ops); !c) return c;
  // The copy is complete on the device before anything happens to the target; a failed flush
  // or close ends the copy with the target untouched.
  if (auto c = out->Close(); !c) return c;
  // Something in the way of the rename (an empty folder, say) is set aside, never deleted
  // first: a kill at any moment leaves a file under the target's name.
  auto renamed =
      out->CommitWith([&](const base::Dir& d, const std::string& temp, const std::string& to) {
        return ReplaceByRename(d, temp, d, to, ops);
      });
  if (!renamed && options.keepOnFailedRename) out->Keep();
  return renamed;
}

bool IsStale(const struct stat& st, base::TimePoint now) {
  const auto since =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  const base::TimePoint modified(std::chrono::duration_cast<base::TimePoint::duration>(since));
  return now - modified >= kStaleTempAge;
}

bool IsStartable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

Result<CopySource> OpenCopySource(const fs::path& path) {
  CopySource source{.fd = base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC))};
  if (!source.fd.valid()) return std::unexpected(base::ErrnoError("open", path, errno));
  struct stat st {};
  if (::fstat(source.fd.get(), &st) != 0) {
    return std::unexpected(base::ErrnoError("stat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(base::ErrnoError("read", path, EISDIR));
  source.mode = st.st_mode & 0777;
  return source;
}

std::string_view StateName(UpdateState state) {
  switch (state) {
    case UpdateState::kIdle:
      return "idle";
    case UpdateState::kChecking:
      return "checking";
    case UpdateState::kDownloading:
      return "downloading";
    case UpdateState::kVerifying:
      return "verifying";
    case UpdateState::kApplying:
      return "applying";
    case UpdateState::kComplete:
      return "complete";
    case UpdateState::kFailed:
      return "failed";
    case UpdateState::kRollback:
      return "rollback";
  }
  return "idle";
}

std::string UpdateProgress::ToJson() const {
  base::JsonWriter w;
  w.BeginObject();
  w.Member("state", StateName(state));
  if (!currentFile.empty()) w.Member("current_file", currentFile);
  w.MemberInt("bytes_downloaded", bytesDownloaded);
  w.MemberInt("total_bytes", totalBytes);
  w.Key("percentage").Double(percentage);
  if (!error.empty()) w.Member("error", error);
  w.EndObject();
  return w.Take();
}

bool ProgressQueue::TrySend(UpdateProgress event) {
  if (upstream_ && event.state != UpdateState::kComplete && event.state != UpdateState::kFailed) {
    (void)upstream_->Offer(event, upstreamReserve_);
  }
  return Offer(std::move(event), 0);
}

bool ProgressQueue::Offer(UpdateProgress event, size_t keepFree) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || events_.size() + keepFree >= capacity_) return false;
    events_.push_back(std::move(event));
  }
  cv_.notify_one();
  return true;
}

std::optional<UpdateProgress> ProgressQueue::Receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return !events_.empty() || closed_; });
  if (events_.empty()) return std::nullopt;
  UpdateProgress event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void ProgressQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

size_t ProgressQueue::Size() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

Result<void> Context::Err() const {
  if (cancel.stop_requested()) return Fail("context canceled");
  if (deadline && deadline->Expired()) return Fail("context deadline exceeded");
  return {};
}

namespace {

// The start time of a process (field 22 of /proc/<pid>/stat, in clock ticks since boot), which
// tells a process apart from a later one that got the same id; nullopt when it cannot be read.
std::optional<uint64_t> ProcessStartTime(pid_t pid) {
  auto text = base::ReadFileLimited("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!text) return std::nullopt;
  // The command name (field 2) is in parentheses and may hold blanks and parentheses itself.
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  size_t pos = close + 1;
  for (int field = 3; field <= 22; ++field) {
    while (pos < text->size() && (*text)[pos] == ' ') ++pos;
    const size_t end = std::min(text->find(' ', pos), text->size());
    if (field == 22) {
      uint64_t value = 0;
      const auto [p, ec] = std::from_chars(text->data() + pos, text->data() + end, value);
      if (ec != std::errc() || p != text->data() + end) return std::nullopt;
      return value;
    }
    pos = end;
  }
  return std::nullopt;
}

// What a lock file of this process holds: "<pid> <start time>\n".
std::string LockFileContent() {
  const pid_t self = ::getpid();
  return base::Sprintf("%d %d\n", static_cast<int64_t>(self),
                       static_cast<int64_t>(ProcessStartTime(self).value_or(0)));
}

// Whether the process that a lock file names still runs. A text that names none is nobody's
// lock (no launcher writes it); a process whose start time cannot be read is taken to run.
bool HolderRuns(std::string_view text) {
  int64_t pid = 0;
  uint64_t start = 0;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  auto [afterPid, e1] = std::from_chars(p, end, pid);
  if (e1 != std::errc() || pid <= 0 || afterPid == end || *afterPid != ' ') return false;
  auto [afterStart, e2] = std::from_chars(afterPid + 1, end, start);
  if (e2 != std::errc() || afterStart == end || *afterStart != '\n') return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  const auto now = ProcessStartTime(static_cast<pid_t>(pid));
  return !now || *now == start;
}

Result<std::string> ReadEntry(const base::Dir& dir, const std::string& name) {
  base::UniqueFd fd(::openat(dir.Fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(base::ErrnoError("open", dir / name, errno));
  return base::ReadAll(fd.get(), dir / name, 4096);
}

enum class Attempt { kTaken, kBusy, kAgain };

// One attempt at the lock file: made afresh, or found standing for a process that runs, or
// found standing for one that is gone and moved aside (kAgain: try to make it again).
Result<Attempt> TryLockFile(const base::Dir& dir, const std::string& name,
                            const std::string& content, base::FileOps& ops) {
  auto file = base::AtomicFile::Create(dir, name, {.mode = 0644, .ops = &ops});
  if (!file) return std::unexpected(file.error());
  if (auto w = file->Write(content); !w) return std::unexpected(w.error());
  auto made = file->CommitIfAbsent();
  if (!made) return std::unexpected(made.error());
  if (*made) return Attempt::kTaken;
  auto holder = ReadEntry(dir, name);
  if (!holder) return Attempt::kAgain;  // gone meanwhile (or unreadable: made again, refused)
  if (HolderRuns(*holder)) return Attempt::kBusy;
  // Taken over by a rename to a name of this process's own: of two launchers that find the
  // same dead holder only one moves its file. What was moved is looked at again, since a
  // launcher that took over first may have made its own file meanwhile: that one goes back.
  // (Left behind by a kill, it ends in ".tmp" and goes with the clean-up's ten-minute rule.)
  const std::string aside = "." + name + "." + content.substr(0, content.find(' ')) + ".tmp";
  if (ops.RenameAt(dir.Ref(), name.c_str(), dir.Ref(), aside.c_str()) != 0) {
    if (errno == ENOENT) return Attempt::kAgain;
    return std::unexpected(base::ErrnoError("rename", dir / name, errno));
  }
  auto moved = ReadEntry(dir, aside);
  if (moved && *moved != *holder && HolderRuns(*moved)) {
    (void)ops.LinkAt(dir.Ref(), aside.c_str(), dir.Ref(), name.c_str());
    (void)base::RemoveFileAt(dir, aside, ops);
    return Attempt::kBusy;
  }
  if (auto r = base::RemoveFileAt(dir, aside, ops); !r) return std::unexpected(r.error());
  return Attempt::kAgain;
}

}  // namespace

FileLock::FileLock(base::Dir dir, std::string name, std::string content, std::string why,
                   base::FileOps& ops)
    : dir_(std::move(dir)),
      name_(std::move(name)),
      content_(std::move(content)),
      lockFile_(*dir_ / name_),
      why_(std::move(why)),
      ops_(&ops) {}

FileLock::FileLock(FileLock&& o) noexcept
    : fd_(std::move(o.fd_)),
      dir_(std::move(o.dir_)),
      name_(std::exchange(o.name_, {})),
      content_(std::move(o.content_)),
      lockFile_(std::move(o.lockFile_)),
      why_(std::move(o.why_)),
      ops_(o.ops_) {
  o.dir_.reset();
}

FileLock::~FileLock() {
  // A lock file goes only while it is still this holder's.
  if (dir_ && !name_.empty()) {
    if (auto now = ReadEntry(*dir_, name_); now && *now == content_) {
      (void)base::RemoveFileAt(*dir_, name_, *ops_);
    }
  }
}

Result<std::optional<FileLock>> FileLock::TryLock(const fs::path& path, base::FileOps& ops) {
  return Wait(path, std::chrono::milliseconds(0), ops);
}

Result<std::optional<FileLock>> FileLock::Wait(const fs::path& path,
                                               std::chrono::milliseconds limit,
                                               base::FileOps& ops) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (auto r = base::MakeDirs(folder, 0755, ops); !r) return std::unexpected(r.error());
  auto dir = base::Dir::Open(folder);
  if (!dir) return std::unexpected(dir.error());
  return Wait(*dir, path.filename().string(), limit, ops);
}

Result<std::optional<FileLock>> FileLock::Wait(const base::Dir& folder, std::string_view name,
                                               std::chrono::milliseconds limit,
                                               base::FileOps& ops) {
  const std::string file(name);
  const fs::path path = folder / file;
  base::UniqueFd fd(
      ops.OpenAt(folder.Ref(), file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return std::unexpected(base::ErrnoError("open", path, errno));
  (void)ops.Fchmod(fd.get(), 0644);  // the mode is meant exactly, whatever the umask
  // Neither flock(2) nor the lock file has a time-out of its own: a short poll keeps the
  // waiter's delay small once the holder lets go. flock locks belong to the open file
  // description, so a second open in this process conflicts as one in another process does.
  constexpr auto kPoll = std::chrono::milliseconds(50);
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string why;  // set once flock has proved unavailable here
  const std::string lockName = file + ".pid";
  const std::string content = LockFileContent();
  for (;;) {
    Attempt attempt = Attempt::kBusy;
    if (why.empty()) {
      if (ops.Lock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        return std::optional<FileLock>(FileLock(std::move(fd), ops));
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err == ENOLCK || err == EOPNOTSUPP) {
        why = base::ErrnoError("flock", path, err).Message();
        fd.reset();
        continue;
      }
      if (err != EWOULDBLOCK) return std::unexpected(base::ErrnoError("flock", path, err));
    } else {
      auto tried = TryLockFile(folder, lockName, content, ops);
      if (!tried) return std::unexpected(tried.error());
      attempt = *tried;
      if (attempt == Attempt::kTaken) {
        auto dir = folder.Dup();
        if (!dir) return std::unexpected(dir.error());
        return std::optional<FileLock>(FileLock(std::move(*dir), lockName, content, why, ops));
      }
      if (attempt == Attempt::kAgain) continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return std::optional<FileLock>();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPoll, end - now));
  }
}

}  // namespace orvane::updater
