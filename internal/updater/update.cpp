#include "internal/updater/update.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/updater/lock_holder.h"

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

namespace {

base::TimePoint TimeOf(const struct timespec& t) {
  const auto since = std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  return base::TimePoint(std::chrono::duration_cast<base::TimePoint::duration>(since));
}

}  // namespace

bool IsStale(const struct stat& st, base::TimePoint now) {
  return now - TimeOf(st.st_mtim) >= kStaleTempAge;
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

// A lock file holds a few short lines; what is larger is no launcher's.
constexpr size_t kLockFileLimit = 4096;

// Why what has a lock file's name (lstat or fstat) is no lock file; nullopt for a small regular
// file. The flock file's content is never read: its size does not matter.
std::optional<std::string> NotALockFile(const struct stat& st, bool sized) {
  if (S_ISDIR(st.st_mode)) return "it is a folder";
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (S_ISFIFO(st.st_mode)) return "it is a FIFO";
  if (S_ISSOCK(st.st_mode)) return "it is a socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "it is a device";
  if (!S_ISREG(st.st_mode)) return "it is no regular file";
  if (sized && static_cast<uint64_t>(st.st_size) > kLockFileLimit) {
    return base::Sprintf("it holds %d bytes", static_cast<int64_t>(st.st_size));
  }
  return std::nullopt;
}

Error RefusedLockFile(const fs::path& path, const std::string& why) {
  return Error(base::Sprintf(
      "refusing the lock file %s: %s, not a small regular file; remove it to let updates run",
      path.string(), why));
}

// After a failed open of a lock file: the refusal when what has its name is none (O_NOFOLLOW
// fails on a link with ELOOP, a folder opened for writing gives EISDIR, a socket ENXIO), else
// the open's own error.
Error OpenFailed(const base::Dir& dir, const std::string& name, int err, bool sized) {
  struct stat st {};
  if (dir.Lstat(name, st)) {
    if (auto why = NotALockFile(st, sized)) return RefusedLockFile(dir / name, *why);
  }
  return base::ErrnoError("open", dir / name, err);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A lock file as found: its descriptor (which keeps the file, and so its inode number, from
// going to another file while it is open), its status and its text.
struct LockEntry {
  base::UniqueFd fd;
  struct stat st {};
  std::string text;
};

// Reads the entry `name` as a lock file: opened without following a link and without waiting
// (O_NONBLOCK: the open of a FIFO waits for a writer, that of a device may wait for the
// device), then looked at through the descriptor, so that what is judged is what was opened.
// nullopt when nothing has the name. What is not a small regular file is refused.
Result<std::optional<LockEntry>> ReadLockEntry(const base::Dir& dir, const std::string& name) {
  LockEntry entry;
  entry.fd.reset(::openat(dir.Fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!entry.fd.valid()) {
    if (errno == ENOENT) return std::optional<LockEntry>();
    return std::unexpected(OpenFailed(dir, name, errno, true));
  }
  if (::fstat(entry.fd.get(), &entry.st) != 0) {
    return std::unexpected(base::ErrnoError("stat", dir / name, errno));
  }
  if (auto why = NotALockFile(entry.st, true)) {
    return std::unexpected(RefusedLockFile(dir / name, *why));
  }
  auto text = base::ReadAll(entry.fd.get(), dir / name, kLockFileLimit);
  if (!text) return std::unexpected(text.error());
  entry.text = std::move(*text);
  return std::optional<LockEntry>(std::move(entry));
}

// This holder's lock file, made whole under a temporary name beside the lock's name before it
// takes that name: by a link, or in a takeover by a rename over the very file judged. Its
// descriptor stays open, for the renewals and to tell whether the name is still this file.
struct OwnRecord {
  base::AtomicFile file;
  std::string temp;  // its temporary name in the folder
  base::UniqueFd fd;
};

Result<OwnRecord> MakeOwnRecord(const base::Dir& dir, const std::string& name,
                                const LockHolder& self, base::FileOps& ops) {
  auto file = base::AtomicFile::Create(dir, name, {.mode = 0644, .ops = &ops});
  if (!file) return std::unexpected(file.error());
  if (auto w = file->Write(EncodeLockHolder(self)); !w) return std::unexpected(w.error());
  if (auto c = file->Close(); !c) return std::unexpected(c.error());
  std::string temp = file->TempPath().filename().string();
  base::UniqueFd fd(::openat(dir.Fd(), temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(base::ErrnoError("open", dir / temp, errno));
  return OwnRecord{.file = std::move(*file), .temp = std::move(temp), .fd = std::move(fd)};
}

enum class Attempt { kTaken, kBusy, kAgain };

// A claim on a lock file judged abandoned: a second name for that very file, which one taker
// alone can make (linkat(2) never replaces), named after the file's inode so that claims on
// different files never meet. A taker killed between its claim and its rename leaves the claim
// behind; it is passed over once it has stood for kLockAbandoned (the link changed the file's
// status time), for the next number, of which there are a few.
constexpr int kClaims = 4;
std::string ClaimName(const std::string& name, const struct stat& judged, int n) {
  return "." + name + ".claim" + std::to_string(judged.st_ino) + "-" + std::to_string(n) + ".tmp";
}

// Takes over the lock file `judged` (found under `name`, its holder shown gone) for own.
Result<Attempt> TakeOver(const base::Dir& dir, const std::string& name, const LockEntry& judged,
                         OwnRecord& own, base::TimePoint now, base::FileOps& ops) {
  for (int n = 1; n <= kClaims; ++n) {
    const std::string claim = ClaimName(name, judged.st, n);
    if (ops.LinkAt(dir.Ref(), name.c_str(), dir.Ref(), claim.c_str()) != 0) {
      if (errno == ENOENT) return Attempt::kAgain;  // let go meanwhile
      if (errno != EEXIST) return std::unexpected(base::ErrnoError("link", dir / claim, errno));
      struct stat st {};
      if (dir.Lstat(claim, st) && SameFile(st, judged.st) &&
          now - TimeOf(st.st_ctim) <= kLockAbandoned) {
        return Attempt::kBusy;  // another launcher is taking it over
      }
      continue;
    }
    // The claim names what had the lock's name at the moment of the link: the file judged, or
    // one that another taker put there meanwhile. The text is compared too, since a file server
    // may give a removed file's number to a new one.
    struct stat st {};
    auto claimed = dir.Lstat(claim, st) && SameFile(st, judged.st)
                       ? ReadLockEntry(dir, claim)
                       : Result<std::optional<LockEntry>>(std::optional<LockEntry>());
    if (!claimed || !*claimed || (*claimed)->text != judged.text) {
      (void)ops.UnlinkAt(dir.Ref(), claim.c_str());  // only this second name goes
      return Attempt::kAgain;
    }
    if (ops.RenameAt(dir.Ref(), own.temp.c_str(), dir.Ref(), name.c_str()) != 0) {
      const int err = errno;
      (void)ops.UnlinkAt(dir.Ref(), claim.c_str());
      return std::unexpected(base::ErrnoError("rename", dir / name, err));
    }
    own.file.Keep();  // its temporary name has become the lock's
    // The claims on the file replaced: this one and those of takers killed before.
    for (int k = 1; k <= n; ++k) {
      const std::string old = ClaimName(name, judged.st, k);
      if (dir.Lstat(old, st) && SameFile(st, judged.st)) (void)ops.UnlinkAt(dir.Ref(), old.c_str());
    }
    dir.Sync(ops);
    return Attempt::kTaken;
  }
  return Attempt::kBusy;
}

// One attempt at the lock file: made, or found standing for a holder that is not shown gone
// (kBusy), or taken over from one that is, or found changing meanwhile (kAgain: try again).
Result<Attempt> TryLockFile(const base::Dir& dir, const std::string& name, OwnRecord& own,
                            const LockPlace& here, const base::Clock& clock, base::FileOps& ops) {
  // Dated now: the file must not look abandoned the moment it takes the name.
  (void)::futimens(own.fd.get(), nullptr);
  if (ops.LinkAt(dir.Ref(), own.temp.c_str(), dir.Ref(), name.c_str()) == 0) {
    dir.Sync(ops);
    return Attempt::kTaken;
  }
  if (errno != EEXIST) return std::unexpected(base::ErrnoError("link", dir / name, errno));
  auto entry = ReadLockEntry(dir, name);
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) return Attempt::kAgain;  // let go meanwhile
  const base::TimePoint now = clock.Now();
  LockObservation seen{.holder = ParseLockHolder((*entry)->text),
                       .here = here,
                       .process = {},
                       .unrenewedFor = now - TimeOf((*entry)->st.st_mtim)};
  if (seen.holder) seen.process = SeenHere(seen.holder->pid);
  if (JudgeLock(seen) == LockVerdict::kHeld) return Attempt::kBusy;
  return TakeOver(dir, name, **entry, own, now, ops);
}

}  // namespace

// The lock file's descriptor and the thread that dates the file anew every kLockRenewal (its
// modification time, set by the file's server where there is one), until the lock goes.
struct FileLock::Renewal {
  base::UniqueFd fd;
  std::jthread thread;
};

FileLock::FileLock(base::UniqueFd fd, base::FileOps& ops) : fd_(std::move(fd)), ops_(&ops) {}

FileLock::FileLock(base::Dir dir, std::string name, base::UniqueFd held, std::string why,
                   base::FileOps& ops)
    : dir_(std::move(dir)),
      name_(std::move(name)),
      lockFile_(*dir_ / name_),
      why_(std::move(why)),
      ops_(&ops),
      renewal_(std::make_unique<Renewal>()) {
  renewal_->fd = std::move(held);
  renewal_->thread = std::jthread([fd = renewal_->fd.get()](std::stop_token stop) {
    while (base::SleepFor(stop, kLockRenewal)) (void)::futimens(fd, nullptr);
  });
}

FileLock::FileLock(FileLock&& o) noexcept
    : fd_(std::move(o.fd_)),
      dir_(std::move(o.dir_)),
      name_(std::exchange(o.name_, {})),
      lockFile_(std::move(o.lockFile_)),
      why_(std::move(o.why_)),
      ops_(o.ops_),
      renewal_(std::move(o.renewal_)) {
  o.dir_.reset();
}

FileLock::~FileLock() {
  if (!renewal_) return;
  renewal_->thread = std::jthread();  // stopped and joined
  // The lock file goes only while its name is still this holder's file.
  struct stat mine {};
  struct stat now {};
  if (dir_ && ::fstat(renewal_->fd.get(), &mine) == 0 && dir_->Lstat(name_, now) &&
      SameFile(mine, now)) {
    (void)base::RemoveFileAt(*dir_, name_, *ops_);
  }
}

Result<std::optional<FileLock>> FileLock::TryLock(const fs::path& path, base::FileOps& ops,
                                                  const base::Clock& clock) {
  return Wait(path, std::chrono::milliseconds(0), ops, clock);
}

Result<std::optional<FileLock>> FileLock::Wait(const fs::path& path,
                                               std::chrono::milliseconds limit, base::FileOps& ops,
                                               const base::Clock& clock) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (auto r = base::MakeDirs(folder, 0755, ops); !r) return std::unexpected(r.error());
  auto dir = base::Dir::Open(folder);
  if (!dir) return std::unexpected(dir.error());
  return Wait(*dir, path.filename().string(), limit, ops, clock);
}

Result<std::optional<FileLock>> FileLock::Wait(const base::Dir& folder, std::string_view name,
                                               std::chrono::milliseconds limit, base::FileOps& ops,
                                               const base::Clock& clock) {
  const std::string file(name);
  const fs::path path = folder / file;
  base::UniqueFd fd(ops.OpenAt(folder.Ref(), file.c_str(),
                               O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
  if (!fd.valid()) return std::unexpected(OpenFailed(folder, file, errno, false));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::ErrnoError("stat", path, errno));
  if (auto why = NotALockFile(st, false)) return std::unexpected(RefusedLockFile(path, *why));
  (void)ops.Fchmod(fd.get(), 0644);  // the mode is meant exactly, whatever the umask
  // Neither flock(2) nor the lock file has a time-out of its own: a short poll keeps the
  // waiter's delay small once the holder lets go. flock locks belong to the open file
  // description, so a second open in this process conflicts as one in another process does.
  constexpr auto kPoll = std::chrono::milliseconds(50);
  // A lock file that changes under an attempt (let go, or taken over by another) is tried
  // again at once, a few times; then the attempts wait for the poll as a busy one does, so
  // that no wait outlasts its limit.
  constexpr int kAtOnce = 3;
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string why;  // set once flock has proved unavailable here
  const std::string lockName = file + ".pid";
  std::optional<OwnRecord> own;
  LockPlace here;
  int again = 0;
  for (;;) {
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
      if (!own) {
        const LockHolder self = ThisHolder();
        auto made = MakeOwnRecord(folder, lockName, self, ops);
        if (!made) return std::unexpected(made.error());
        own.emplace(std::move(*made));
        here = self.place;
      }
      auto tried = TryLockFile(folder, lockName, *own, here, clock, ops);
      if (!tried) return std::unexpected(tried.error());
      if (*tried == Attempt::kTaken) {
        auto dir = folder.Dup();
        if (!dir) return std::unexpected(dir.error());
        return std::optional<FileLock>(
            FileLock(std::move(*dir), lockName, std::move(own->fd), why, ops));
      }
      if (*tried == Attempt::kAgain && ++again < kAtOnce) continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return std::optional<FileLock>();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPoll, end - now));
    again = 0;
  }
}

}  // namespace orvane::updater
