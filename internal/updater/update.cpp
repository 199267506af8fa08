#include "internal/updater/update.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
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

Result<void> ReplaceByRename(const fs::path& source, const fs::path& target, base::FileOps& ops) {
  if (ops.Rename(source.c_str(), target.c_str()) == 0) return {};
  const int err = errno;
  // rename(2) cannot replace what has the target's name only in these cases: a folder there
  // (EISDIR; EEXIST or ENOTEMPTY when it holds entries), or a file there where a folder is
  // moved (ENOTDIR). Any other failure (an I/O error, no permission, a read-only or full file
  // system) would meet the set-aside rename as well, and a kill between that one and the
  // second rename would leave no file under the target's name.
  const bool inTheWay = err == EISDIR || err == EEXIST || err == ENOTEMPTY || err == ENOTDIR;
  struct stat st {};
  if (!inTheWay || ::lstat(target.c_str(), &st) != 0) {
    return std::unexpected(base::ErrnoError("rename", target, err));
  }
  const fs::path old = fs::path(target.string() + ".old");
  (void)base::RemoveFile(old, ops);  // an earlier set-aside; a folder with content stays in the way
  if (ops.Rename(target.c_str(), old.c_str()) != 0) {
    return Wrap("failed to move old file", base::ErrnoError("rename", target, errno));
  }
  if (ops.Rename(source.c_str(), target.c_str()) != 0) {
    const int again = errno;
    (void)ops.Rename(old.c_str(), target.c_str());  // the old one back in its place
    return std::unexpected(base::ErrnoError("rename", target, again));
  }
  base::FsyncDir(target.parent_path(), ops);
  // What was set aside is no longer needed; a folder with content is left (RemoveFile refuses
  // it) for whoever put it there.
  (void)base::RemoveFile(old, ops);
  return {};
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

Result<std::optional<FileLock>> FileLock::TryLock(const fs::path& path, base::FileOps& ops) {
  return Wait(path, std::chrono::milliseconds(0), ops);
}

Result<std::optional<FileLock>> FileLock::Wait(const fs::path& path,
                                               std::chrono::milliseconds limit,
                                               base::FileOps& ops) {
  if (path.has_parent_path()) {
    if (auto r = base::MakeDirs(path.parent_path(), 0755, ops); !r) {
      return std::unexpected(r.error());
    }
  }
  base::UniqueFd fd(ops.Open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return std::unexpected(base::ErrnoError("open", path, errno));
  (void)ops.Fchmod(fd.get(), 0644);  // the mode is meant exactly, whatever the umask
  // flock(2) has no time-out of its own: a short poll keeps the waiter's delay small once the
  // holder lets go. flock locks belong to the open file description, so a second open in this
  // process conflicts as one in another process does.
  constexpr auto kPoll = std::chrono::milliseconds(50);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (ops.Lock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return std::unexpected(base::ErrnoError("flock", path, err));
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return std::optional<FileLock>();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPoll, end - now));
  }
  return std::optional<FileLock>(FileLock(fd.release()));
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

}  // namespace orvane::updater
