#pragma once
// What every part of an update run shares: the settings, the progress events and their
// bounded queues, the run's context (its deadline and cancellation), and the folders that
// the settings name or that default to places beside the running executable.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/httpclient/client.h"
#include "internal/manifest/manifest.h"

namespace orvane::updater {

namespace fs = std::filesystem;

// The release manifest's records, as every part of the update run names them.
using manifest::Changelog;
using manifest::FileInfo;
using manifest::FileMap;
using manifest::Manifest;
using manifest::ParseManifest;
using manifest::ParseVersion;
using manifest::Version;

// The settings of one updater, filled by the launcher and shared read-only by every
// component. Empty paths and zero durations take the defaults documented per field.
struct UpdateConfig {
  std::string manifestURL;                    // required
  std::string machineID;                      // used as it is
  fs::path appPath;                           // empty: the running executable's folder
  fs::path backupPath;                        // empty: update/backup beside the running executable
  fs::path pendingPath;                       // empty: update/pending beside the running executable
  fs::path versionFile;                       // empty: version.json beside the running executable
  std::chrono::milliseconds checkTimeout{0};  // manifest request; 0: no limit
  std::chrono::milliseconds downloadTimeout{0};  // each file download; 0: no limit
  int64_t maxManifestAgeHours = 0;               // VerifyManifest's limit

  // Where "beside the running executable" is. Empty: the folder of /proc/self/exe. Tests of
  // the library set it, since their executable is the test binary.
  fs::path executableDir;
  // Every change the updater makes to the file system goes through these (file_ops.h); null:
  // the system calls. Tests put faults here.
  std::shared_ptr<base::FileOps> fileOps;
};

// The settings' FileOps, or base::SystemFileOps().
base::FileOps& OpsOf(const UpdateConfig& config);

// The running executable's folder (or UpdateConfig::executableDir when set).
Result<fs::path> ExecutableDirOf(const UpdateConfig& config);

// The folders and files of the settings, with their defaults.
// Error (no executable path): "failed to get executable path: %w".
Result<fs::path> PendingDir(const UpdateConfig& config);
Result<fs::path> AppDir(const UpdateConfig& config);
Result<fs::path> VersionFilePath(const UpdateConfig& config);
// backupPath; else update/backup beside the running executable; when that path cannot be
// found, the relative path "update/backup".
fs::path BackupDir(const UpdateConfig& config);

// base joined with name, normalised ("." dropped, ".." resolved, repeated separators
// folded), when the result lies strictly inside base; otherwise
// "illegal file path: <name>". A name that normalises to base itself ("", ".", "a/..") is
// refused as well: nothing may replace the folder itself. Names are relative by definition:
// an absolute name ("/abs") or one holding a NUL byte is refused too. A relative base is
// taken from the working folder; the result is absolute.
Result<fs::path> JoinInside(const fs::path& base, std::string_view name);

// JoinInside, and then the folders on the way from base to the result are opened one after
// the other, each from the one before it, with openat(2) and O_NOFOLLOW: a symbolic link
// among them (one planted in the installation, "data -> /elsewhere") would lead every write
// below it outside base, so the name is refused ("illegal file path: <name>: <folder> is a
// symbolic link"). The last component is looked at too when includingLast (a folder to be
// made); a file's own name need not be, since it is replaced by rename(2), which never
// follows a link. A missing folder ends the walk: mkdir makes it afresh. A component that is
// there but no folder is left for the write that follows to report.
Result<fs::path> JoinBeneath(const fs::path& base, std::string_view name, bool includingLast);

// A folder of the updater, opened so that no link inside the installation is followed: when it
// lies in the application folder or in the running executable's folder, that folder is opened
// by its path and each step below it with O_NOFOLLOW (base::Dir::Beneath), so that a link
// planted for one of the launcher's folders (update/, update/pending, logs/) is refused
// ("open <path>: update is a symbolic link") rather than followed out of the installation;
// every later call goes through the descriptor. A folder elsewhere (settings that put it
// there) is opened by its path. With create, missing folders are made (0755).
Result<base::Dir> OpenFolder(const UpdateConfig& config, const fs::path& folder, bool create);

// The folder that holds `joined` (a path that JoinInside gave for basePath), opened beneath
// base, the folder at basePath, with base::Dir::Beneath (its missing folders made through
// createWith when given).
Result<base::Dir> ParentBeneath(const base::Dir& base, const fs::path& basePath,
                                const fs::path& joined, base::FileOps* createWith);
// The same for the folder `joined` itself.
Result<base::Dir> FolderBeneath(const base::Dir& base, const fs::path& basePath,
                                const fs::path& joined, base::FileOps* createWith);

// Moves the entry source of the folder from over the entry target of the folder to (often the
// same folder) by renameat(2), which replaces a file atomically: at every moment the target is the
// old file or the new one. Nothing is deleted before the rename. When the rename fails because of
// what has the target's name (EISDIR, EEXIST, ENOTEMPTY, ENOTDIR: a folder, say), that is set aside
// as "<target>.old" by a rename of its own and the rename is tried once more (when that fails too,
// the set-aside goes back); a set-aside empty folder or file is removed afterwards, a folder with
// content stays for the caller. Any other failure of the first rename is returned as it is. Errors:
// "rename <target>: ...", "failed to move old file: rename <target>: ...".
Result<void> ReplaceByRename(const base::Dir& from, const std::string& source, const base::Dir& to,
                             const std::string& target, base::FileOps& ops);

// Writes a record of the updater (version.json, the journal, the crash record, the backup
// record) atomically, in its folder opened with OpenFolder (made first with createFolder): a
// temporary file of a fresh name, flushed, renamed over the record. Mode 0644.
Result<void> WriteRecord(const UpdateConfig& config, const fs::path& file, std::string_view data,
                         bool createFolder);

// How CopyInto makes its copy.
struct CopyOptions {
  // True: exactly the source's permission bits; false: those less the umask.
  bool exactMode = true;
  // Empty: a fresh temporary name (".<name>.tmp<16 hex digits>"); otherwise this one.
  std::string tempName;
  // A failed rename leaves the temporary file in place (for the next clean-up).
  bool keepOnFailedRename = false;
};
// Copies the file at source into the folder dir as name: a temporary file there with the
// source's permission bits, flushed to the device, then ReplaceByRename over name. The target
// is the old file or the whole copy at every moment, and a link that has its name is replaced,
// never written through. Errors: those of OpenCopySource, of the writes, of the rename.
Result<void> CopyInto(const fs::path& source, const base::Dir& dir, const std::string& name,
                      base::FileOps& ops, const CopyOptions& options = {});

// How long a temporary file of an atomic write (files.h) must have stayed unchanged before a
// clean-up that did not make it takes it for a killed writer's leftover: such writes take
// milliseconds, and a younger one may be another process's write in flight.
inline constexpr std::chrono::minutes kStaleTempAge{10};
// Whether the file that st (lstat) describes has not changed for kStaleTempAge at now.
bool IsStale(const struct stat& st, base::TimePoint now);

// A file the launcher can start as a program: a regular file (symbolic links followed) with
// its owner's execute bit.
bool IsStartable(const fs::path& path);

// A file opened to be copied, with its permission bits (setuid, setgid and sticky bits never
// travel). Errors: "open <path>: ...", "stat <path>: ...", "read <path>: is a directory".
struct CopySource {
  base::UniqueFd fd;
  mode_t mode = 0;
};
Result<CopySource> OpenCopySource(const fs::path& path);

enum class UpdateState {
  kIdle,
  kChecking,
  kDownloading,
  kVerifying,
  kApplying,
  kComplete,
  kFailed,
  kRollback
};
// "idle", "checking", "downloading", "verifying", "applying", "complete", "failed", "rollback".
std::string_view StateName(UpdateState state);

// One progress event; travels in memory only.
struct UpdateProgress {
  UpdateState state = UpdateState::kIdle;
  std::string currentFile;
  int64_t bytesDownloaded = 0;
  int64_t totalBytes = 0;
  double percentage = 0;  // 0 to 100
  std::string error;

  // {"state":…,"current_file":… (left out when empty),"bytes_downloaded":…,
  //  "total_bytes":…,"percentage":…,"error":… (left out when empty)}
  std::string ToJson() const;
};

// A bounded queue of progress events. Sending tries once and never waits: when the queue is
// full the event is dropped. Thread-safe: one task sends while another receives.
class ProgressQueue {
 public:
  explicit ProgressQueue(size_t capacity) : capacity_(capacity) {}
  // A component's queue (the downloader's, the applier's) whose progress also reaches the
  // updater's queue `upstream`, which the launcher's progress monitor reads. Every event but
  // "complete" and "failed" is offered there as well: the run's outcome is the updater's to
  // report, and those two end the monitor. Forwarded events take a place upstream only while
  // more than `reserve` places are free, so that a stream of download events never crowds
  // out the updater's own events that follow them.
  ProgressQueue(size_t capacity, std::shared_ptr<ProgressQueue> upstream, size_t reserve)
      : capacity_(capacity), upstream_(std::move(upstream)), upstreamReserve_(reserve) {}
  ProgressQueue(const ProgressQueue&) = delete;
  ProgressQueue& operator=(const ProgressQueue&) = delete;

  // False when the event was dropped from this queue (full or closed); forwarding does not
  // change the answer.
  bool TrySend(UpdateProgress event);
  // The next event, or nullopt after timeout or once the queue is closed and empty.
  std::optional<UpdateProgress> Receive(std::chrono::milliseconds timeout);
  void Close();
  size_t Size() const;
  size_t Capacity() const { return capacity_; }

 private:
  // Adds the event while more than keepFree places are free.
  bool Offer(UpdateProgress event, size_t keepFree);

  const size_t capacity_;
  const std::shared_ptr<ProgressQueue> upstream_;
  const size_t upstreamReserve_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<UpdateProgress> events_;
  bool closed_ = false;
};

// The context of one update run: an optional deadline and an optional cancellation, as the
// check and the downloads share them. A plain value.
struct Context {
  std::optional<httpclient::Deadline> deadline;
  std::stop_token cancel;

  static Context WithTimeout(std::chrono::milliseconds d) {
    return Context{.deadline = httpclient::Deadline::After(d), .cancel = {}};
  }
  // Nothing while the context lives; "context deadline exceeded" once the deadline has
  // passed, "context canceled" once cancellation was requested.
  Result<void> Err() const;
};

// An exclusive lock of the installation, held while the object lives; two launchers started
// together never update at once. It is a flock(2) lock on the file when the file system has
// them; where it has none (flock fails with ENOLCK, a network file system without a lock
// manager, or EOPNOTSUPP) it is the lock file "<name>.pid" beside it, which names its holder
// fully (lock_holder.h: machine, PID namespace, pid, start time), is made whole under a
// temporary name and then linked into place (a link never replaces anything), is renewed by its
// holder every kLockRenewal while it is held, and is removed when the lock goes. A lock file is
// taken over only from a holder shown gone (JudgeLock), and then only the very file that was
// judged: the taker first makes a claim on it (a second name for that file, which one taker
// alone can make), and then renames its own file over it, so that the lock's name always names
// a holder's file, and no lock that a live holder made is moved, set aside or removed.
//
// What has the name of either file but is not a small regular file (a folder, a symbolic link,
// a FIFO, a socket or a device; a lock file over 4 KiB) is no lock of a launcher's: it is
// refused at once, never waited on ("refusing the lock file <path>: it is a folder, not a small
// regular file; remove it to let updates run"), and left as it is. Both are opened without
// following a link and without waiting (a FIFO's open waits for a writer), and looked at
// through the descriptor.
//
// Thread-safety: one object per holder; the lock file's renewal runs on a thread the object
// owns and joins. The FileOps must outlive the lock.
class FileLock {
 public:
  // The lock, or nullopt when another process (or another FileLock of this one) holds it.
  // Creates the file (0644) and its folder when missing. Errors: "mkdir ...", "open <path>: ...",
  // "flock <path>: ...", the refusals above, and those of the lock file. The clock is the now
  // against which a lock file's age since its last renewal is judged.
  static Result<std::optional<FileLock>> TryLock(const fs::path& path,
                                                 base::FileOps& ops = base::SystemFileOps(),
                                                 const base::Clock& clock = base::SystemClock());
  // Waits for the lock up to limit, asking every poll interval: nullopt when another process
  // still holds it then. Errors as TryLock's, at once.
  static Result<std::optional<FileLock>> Wait(const fs::path& path, std::chrono::milliseconds limit,
                                              base::FileOps& ops = base::SystemFileOps(),
                                              const base::Clock& clock = base::SystemClock());
  // The same for the file `name` in an open folder (one reached without following links).
  static Result<std::optional<FileLock>> Wait(const base::Dir& folder, std::string_view name,
                                              std::chrono::milliseconds limit,
                                              base::FileOps& ops = base::SystemFileOps(),
                                              const base::Clock& clock = base::SystemClock());

  // Empty for a flock lock; the lock file's path when file locks are not available there.
  const fs::path& LockFile() const { return lockFile_; }
  // With a lock file: flock's error, which says why.
  const std::string& WhyNoFileLocks() const { return why_; }

  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  struct Renewal;
  FileLock(base::UniqueFd fd, base::FileOps& ops);
  FileLock(base::Dir dir, std::string name, base::UniqueFd held, std::string why,
           base::FileOps& ops);

  base::UniqueFd fd_;             // the flock lock: closing the last descriptor releases it
  std::optional<base::Dir> dir_;  // the lock file's folder
  std::string name_;              // the lock file's name in it
  fs::path lockFile_;
  std::string why_;
  base::FileOps* ops_;
  // The lock file's own descriptor, and the thread that renews the file through it.
  std::unique_ptr<Renewal> renewal_;
};

}  // namespace orvane::updater
