#include "internal/updater/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/handle.h"
#include "internal/updater/hash.h"
#include "internal/updater/journal.h"

namespace orvane::updater {

namespace {

constexpr size_t kChunkBytes = 32 * 1024;
constexpr std::string_view kUserAgent = "Orvane-Updater/1.0";

// What a release archive may hold before it is refused unread.
struct ZipLimits {
  zip_int64_t maxEntries = 100'000;
  size_t maxNameBytes = 4096;
  // The sizes that the entries declare (central directory), added up. Each entry is also
  // stopped when it inflates past its own declared size, so this bounds what is written.
  uint64_t maxTotalBytes = uint64_t{2} << 30;
};
constexpr ZipLimits kZipLimits{};

// Archives are only read here: each is dropped with zip_discard, which writes nothing back.
using ZipPtr = base::CHandle<zip_t, zip_discard>;
using ZipFilePtr = base::CHandle<zip_file_t, zip_fclose>;

Error ZipError(zip_error_t* err) { return Error(zip_error_strerror(err)); }

bool EndsWithZip(std::string_view name) {
  if (name.size() < 4) return false;
  return base::EqualFoldAscii(name.substr(name.size() - 4), ".zip");
}

void SendProgress(ProgressQueue* queue, UpdateProgress event) {
  if (queue) (void)queue->TrySend(std::move(event));
}

fs::path WithSuffix(const fs::path& p, std::string_view suffix) {
  return fs::path(p.string() + std::string(suffix));
}

// The permission bits a zip entry records: the Unix mode of entries made on Unix-like
// systems; for DOS-style attributes read-only (bit 0) gives 0444, else 0666. Only the
// permission bits are kept: a release never installs setuid, setgid or sticky files.
mode_t EntryMode(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return 0644;
  switch (opsys) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X:
      // Some writers mark Unix but record no mode at all; such an entry gets the default
      // that an archive without Unix modes gets, not an unreadable file.
      if ((attributes >> 16) == 0) return 0666;
      return static_cast<mode_t>((attributes >> 16) & 0777);
    default:
      return (attributes & 0x01) ? 0444 : 0666;
  }
}

enum class EntryKind { kFile, kDir, kSymlink, kOther };

// What an entry holds: a name ending in "/" is a folder; otherwise the Unix file type of
// entries made on Unix-like systems (no type at all counts as a file), or the MS-DOS folder
// attribute.
EntryKind KindOf(zip_t* za, zip_uint64_t index, std::string_view name) {
  if (name.ends_with('/')) return EntryKind::kDir;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) {
    return EntryKind::kFile;
  }
  if (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X) {
    const auto mode = static_cast<mode_t>(attributes >> 16);
    if ((mode & S_IFMT) == 0 || S_ISREG(mode)) return EntryKind::kFile;
    if (S_ISDIR(mode)) return EntryKind::kDir;
    if (S_ISLNK(mode)) return EntryKind::kSymlink;
    return EntryKind::kOther;
  }
  return (attributes & 0x10) != 0 ? EntryKind::kDir : EntryKind::kFile;  // MS-DOS attributes
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Downloader

Downloader::Downloader(std::shared_ptr<const UpdateConfig> config,
                       std::shared_ptr<const httpclient::Client> client,
                       std::shared_ptr<ProgressQueue> queue)
    : config_(std::move(config)), client_(std::move(client)), queue_(std::move(queue)) {}

Result<fs::path> Downloader::Download(const Context& ctx, std::string_view url,
                                      std::string_view sha256, int64_t size,
                                      std::string_view name) const {
  auto pending = PendingDir(*config_);
  if (!pending) return std::unexpected(pending.error());
  auto pendingDir = OpenFolder(*config_, *pending, true);
  if (!pendingDir) return Wrap("failed to create pending directory", pendingDir.error());
  auto target = JoinInside(*pending, name);
  if (!target) return std::unexpected(target.error());
  const std::string fileName = target->filename().string();

  if (auto u = httpclient::CheckURL(url); !u) return Wrap("failed to create request", u.error());
  httpclient::Request request;
  request.method = "GET";
  request.url = std::string(url);
  request.headers.Set("User-Agent", std::string(kUserAgent));
  request.deadline = ctx.deadline;
  request.cancel = ctx.cancel;

  auto progress = [&](int64_t done) {
    UpdateProgress e;
    e.state = UpdateState::kDownloading;
    e.currentFile = std::string(name);
    e.bytesDownloaded = done;
    e.totalBytes = size;
    e.percentage = size >= 1 ? static_cast<double>(done) / static_cast<double>(size) * 100 : 0;
    SendProgress(queue_.get(), std::move(e));
  };
  progress(0);

  // The exchange streams: the header fields open "<target>.tmp" (for a 200 only), each piece
  // fills one buffer of kChunkBytes, and every full buffer is written and reported. The
  // temporary file goes on every way out but the last rename.
  std::optional<int> status;
  std::optional<base::AtomicFile> out;
  std::vector<char> buffer;
  buffer.reserve(kChunkBytes);
  int64_t total = 0;     // written to the file
  int64_t received = 0;  // written or buffered
  // Errors of this function's own steps, returned as they stand (not as transport errors).
  std::optional<Error> ownError;

  auto flush = [&]() -> Result<void> {
    if (buffer.empty()) return {};
    if (auto w = out->Write(std::string_view(buffer.data(), buffer.size())); !w) {
      ownError = Error::Wrap("failed to write", w.error());
      return std::unexpected(*ownError);
    }
    total += static_cast<int64_t>(buffer.size());
    buffer.clear();
    progress(total);
    return {};
  };

  request.onHeaders = [&](const httpclient::Response& head) -> Result<void> {
    status = head.status;
    if (head.status != 200) {
      ownError = Error(base::Sprintf("server returned status %d", head.status));
      return std::unexpected(*ownError);
    }
    // Mode 0666 less the umask, as any download is created; only the pending folder itself is
    // made, and nothing in it is reached through a link.
    auto folder = ParentBeneath(*pendingDir, *pending, *target, nullptr);
    auto file = folder ? base::AtomicFile::Create(*folder, fileName,
                                                  {.mode = 0666,
                                                   .exactMode = false,
                                                   .tempPath = fileName + ".tmp",
                                                   .ops = &OpsOf(*config_)})
                       : Result<base::AtomicFile>(std::unexpected(folder.error()));
    if (!file) {
      ownError = Error::Wrap("failed to create temp file", file.error());
      return std::unexpected(*ownError);
    }
    out = std::move(*file);
    return {};
  };
  request.onBodyChunk = [&](std::string_view piece) -> Result<void> {
    if (auto e = ctx.Err(); !e) {
      ownError = e.error();
      return std::unexpected(*ownError);
    }
    while (!piece.empty()) {
      size_t take = std::min(piece.size(), kChunkBytes - buffer.size());
      buffer.insert(buffer.end(), piece.begin(), piece.begin() + static_cast<ptrdiff_t>(take));
      piece.remove_prefix(take);
      received += static_cast<int64_t>(take);
      if (buffer.size() == kChunkBytes) {
        if (auto f = flush(); !f) return f;
      }
    }
    // A body longer than announced cannot pass the size check; stop reading it rather than
    // filling the disk.
    if (size >= 1 && received > size) {
      ownError = Error(base::Sprintf("size mismatch: expected %d, got %d", size, received));
      return std::unexpected(*ownError);
    }
    return {};
  };

  auto response = client_->Do(request);
  if (!response) {
    if (!status) {
      // Nothing came back: the request could not be sent (or was ended before an answer).
      UpdateProgress e;
      e.state = UpdateState::kFailed;
      e.error = response.error().Message();
      SendProgress(queue_.get(), std::move(e));
      return Wrap("failed to download", response.error());
    }
    if (ownError) return std::unexpected(*ownError);
    if (auto e = ctx.Err(); !e) return std::unexpected(e.error());
    return Wrap("download error", response.error());
  }
  if (response->status != 200) {
    return Fail(base::Sprintf("server returned status %d", response->status));
  }
  if (!out) return Fail("failed to create temp file: no response body");
  if (auto f = flush(); !f) return std::unexpected(f.error());
  if (auto c = out->Close(); !c) return Wrap("failed to close file", c.error());
  if (size >= 1 && total != size) {
    return Fail(base::Sprintf("size mismatch: expected %d, got %d", size, total));
  }
  if (auto c = out->Commit(); !c) return Wrap("failed to finalize download", c.error());
  {
    UpdateProgress e;
    e.state = UpdateState::kVerifying;
    e.currentFile = std::string(name);
    SendProgress(queue_.get(), std::move(e));
  }
  if (auto v = VerifyFileHash(*target, sha256); !v) {
    (void)RemoveDownload(*target);
    UpdateProgress e;
    e.state = UpdateState::kFailed;
    e.error = "hash verification failed";
    SendProgress(queue_.get(), std::move(e));
    return Wrap("hash verification failed", v.error());
  }
  return *target;
}

Result<DownloadedFiles> Downloader::DownloadAll(const Context& ctx,
                                                const Manifest& manifest) const {
  DownloadedFiles done;
  if (!manifest.files) return done;
  for (const auto& [name, info] : *manifest.files) {
    auto path = Download(ctx, info.url, info.sha256, info.size, name);
    if (!path) {
      for (const auto& [_, p] : done) {
        (void)RemoveDownload(p);  // best effort: the run fails anyway
      }
      return Wrap(base::Sprintf("failed to download %s", name), path.error());
    }
    done.emplace(name, *path);
  }
  return done;
}

Result<void> Downloader::CleanPending() const {
  auto pending = PendingDir(*config_);
  if (!pending) return std::unexpected(pending.error());
  auto folder = OpenFolder(*config_, *pending, false);
  if (!folder) {
    struct stat st {};
    if (::lstat(pending->c_str(), &st) != 0 && errno == ENOENT) return {};  // nothing to do
    return std::unexpected(folder.error());
  }
  auto entries = folder->List();
  if (!entries) return std::unexpected(entries.error());
  for (const auto& entry : *entries) {
    if (auto r = base::RemoveAllAt(*folder, entry, OpsOf(*config_)); !r) return r;
  }
  return {};
}

Result<void> Downloader::RemoveDownload(const fs::path& path) const {
  auto folder = OpenFolder(*config_, path.parent_path(), false);
  if (!folder) return std::unexpected(folder.error());
  return base::RemoveFileAt(*folder, path.filename().string(), OpsOf(*config_));
}

DownloadedFiles Downloader::Pending() const {
  DownloadedFiles found;
  auto pending = PendingDir(*config_);
  if (!pending) return found;
  std::error_code ec;
  for (fs::directory_iterator it(*pending, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".tmp") || !it->is_regular_file(ec)) continue;
    found.emplace(name, it->path());
  }
  return found;
}

// ---------------------------------------------------------------------------------------
// Applier

namespace {

// Unpacks one archive entry through "<target>.tmp" with the entry's permission bits (less the
// umask). The reader checks the entry's CRC-32 as it reaches the end of the data; before that,
// an entry that inflates past the size it declares is stopped at that size (a small archive
// must not fill the disk). Any failure removes the temporary file.
Result<void> ExtractEntry(base::FileOps& ops, zip_t* za, zip_uint64_t index, uint64_t declared,
                          const base::Dir& folder, const std::string& name) {
  ZipFilePtr entry(zip_fopen_index(za, index, 0));
  if (!entry) return std::unexpected(ZipError(zip_get_error(za)));
  auto out = base::AtomicFile::Create(
      folder, name,
      {.mode = EntryMode(za, index), .exactMode = false, .tempPath = name + ".tmp", .ops = &ops});
  if (!out) return std::unexpected(out.error());
  std::vector<char> buffer(kChunkBytes);
  uint64_t written = 0;
  for (;;) {
    zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(ZipError(zip_file_get_error(entry.get())));
    if (n == 0) break;
    if (written + static_cast<uint64_t>(n) > declared) {
      return Fail(base::Sprintf("entry larger than its declared size of %d bytes", declared));
    }
    written += static_cast<uint64_t>(n);
    if (auto w = out->Write(std::string_view(buffer.data(), static_cast<size_t>(n))); !w) return w;
  }
  if (int rc = zip_fclose(entry.release()); rc != 0) {
    zip_error_t err;
    zip_error_init_with_code(&err, rc);
    Error e = ZipError(&err);
    zip_error_fini(&err);
    return std::unexpected(std::move(e));
  }
  return out->CommitWith([&](const base::Dir& d, const std::string& temp, const std::string& to) {
    return ReplaceByRename(d, temp, d, to, ops);
  });
}

}  // namespace

Applier::Applier(std::shared_ptr<const UpdateConfig> config, std::shared_ptr<ProgressQueue> queue,
                 const base::Clock& clock)
    : config_(std::move(config)), queue_(std::move(queue)), clock_(clock) {}

Result<void> Applier::Apply(const DownloadedFiles& files) const {
  SendProgress(queue_.get(), UpdateProgress{.state = UpdateState::kApplying});
  auto appDir = AppDir(*config_);
  if (!appDir) return std::unexpected(appDir.error());

  // A plain file's name through a link in the installation is refused before anything of the
  // release is written (an archive's entries are looked at before any of them is).
  for (const auto& [name, path] : files) {
    if (EndsWithZip(name)) continue;
    if (auto target = JoinBeneath(*appDir, name, false); !target) {
      return Wrap(base::Sprintf("failed to copy %s", name), target.error());
    }
  }

  for (const auto& [name, path] : files) {
    if (EndsWithZip(name)) {
      if (auto r = extractZip(path, *appDir); !r) {
        return Wrap(base::Sprintf("failed to extract %s", name), r.error());
      }
      continue;
    }
    auto target = JoinInside(*appDir, name);
    if (!target) return Wrap(base::Sprintf("failed to copy %s", name), target.error());
    if (auto r = atomicCopy(path, *target); !r) {
      return Wrap(base::Sprintf("failed to copy %s", name), r.error());
    }
  }

  // The launcher starts the main program next: an installation that leaves it unable to run
  // has failed, so that the backup is restored instead of a broken program being started.
  const fs::path main = *appDir / kMainProgram;
  struct stat st {};
  if (::stat(main.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      return Fail(base::Sprintf("%s is not a regular file after the update", kMainProgram));
    }
    if ((st.st_mode & S_IXUSR) == 0) {
      return Fail(base::Sprintf("%s is not executable after the update", kMainProgram));
    }
  }

  SendProgress(queue_.get(), UpdateProgress{.state = UpdateState::kComplete});
  return {};
}

Result<void> Applier::extractZip(const fs::path& archive, const fs::path& targetDir) const {
  int code = 0;
  ZipPtr za(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (!za) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    Error e = ZipError(&err);
    zip_error_fini(&err);
    return Wrap("failed to open zip", std::move(e));
  }
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0) return Wrap("failed to open zip", ZipError(zip_get_error(za.get())));
  if (count > kZipLimits.maxEntries) {
    return Fail(base::Sprintf("failed to open zip: more than %d entries", kZipLimits.maxEntries));
  }

  struct Entry {
    zip_uint64_t index;
    std::string name;
    bool dir;
    uint64_t size;  // declared, uncompressed
  };
  // Everything is looked at before anything is written: a refused archive leaves no trace.
  std::vector<Entry> entries;
  entries.reserve(static_cast<size_t>(count));
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za.get(), index, ZIP_FL_ENC_RAW);
    if (!raw) return Wrap("failed to open zip", ZipError(zip_get_error(za.get())));
    std::string name(raw);
    if (name.size() > kZipLimits.maxNameBytes) {
      return Fail(base::Sprintf("illegal file path: %s", name.substr(0, 64) + "..."));
    }
    // A link would be written as a file holding the link's text (or, followed, write outside
    // the folder); devices, pipes and sockets have no place in a release.
    const EntryKind kind = KindOf(za.get(), index, name);
    if (kind == EntryKind::kSymlink) {
      return Fail(base::Sprintf("illegal file type: %s is a symbolic link", name));
    }
    if (kind == EntryKind::kOther) {
      return Fail(
          base::Sprintf("illegal file type: %s is not a regular file or a directory", name));
    }
    // Through a link planted in the installation an entry would be written outside it.
    if (auto beneath = JoinBeneath(targetDir, name, kind == EntryKind::kDir); !beneath) {
      return std::unexpected(beneath.error());
    }
    uint64_t size = 0;
    if (kind == EntryKind::kFile) {
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_stat_index(za.get(), index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
        return Wrap("failed to open zip", ZipError(zip_get_error(za.get())));
      }
      size = st.size;
      if (size > kZipLimits.maxTotalBytes - total) {
        return Fail(base::Sprintf("archive too large: its entries declare more than %d bytes",
                                  kZipLimits.maxTotalBytes));
      }
      total += size;
    }
    entries.push_back({index, std::move(name), kind == EntryKind::kDir, size});
  }

  // Each folder on the way is opened from the one above it without following links, when it
  // is written: a link swapped in after the look above leads nowhere.
  base::FileOps& ops = OpsOf(*config_);
  auto root = OpenFolder(*config_, targetDir, false);
  if (!root) return Wrap("failed to create directory", root.error());
  for (const auto& e : entries) {
    if (!e.dir) continue;
    auto path = JoinInside(targetDir, e.name);
    if (!path) return std::unexpected(path.error());
    if (auto r = FolderBeneath(*root, targetDir, *path, &ops); !r) {
      return Wrap("failed to create directory", r.error());
    }
  }
  for (const auto& e : entries) {
    if (e.dir) continue;
    auto path = JoinInside(targetDir, e.name);
    if (!path) return std::unexpected(path.error());
    auto folder = ParentBeneath(*root, targetDir, *path, &ops);
    if (!folder) return Wrap("failed to create parent directory", folder.error());
    if (auto r = ExtractEntry(ops, za.get(), e.index, e.size, *folder, path->filename().string());
        !r) {
      return Wrap(base::Sprintf("failed to extract %s", e.name), r.error());
    }
  }
  return {};
}

Result<void> Applier::atomicCopy(const fs::path& source, const fs::path& target) const {
  auto folder = OpenFolder(*config_, target.parent_path(), false);
  if (!folder) return std::unexpected(folder.error());
  // The source's bits less the umask, as the copy is created; a failed rename leaves the
  // temporary file for the next CleanOldFiles.
  const std::string name = target.filename().string();
  return CopyInto(source, *folder, name, OpsOf(*config_),
                  {.exactMode = false, .tempName = name + ".tmp", .keepOnFailedRename = true});
}

Result<void> Applier::atomicRename(const fs::path& source, const fs::path& target) const {
  auto from = OpenFolder(*config_, source.parent_path(), false);
  if (!from) return std::unexpected(from.error());
  auto to = OpenFolder(*config_, target.parent_path(), false);
  if (!to) return std::unexpected(to.error());
  return ReplaceByRename(*from, source.filename().string(), *to, target.filename().string(),
                         OpsOf(*config_));
}

Result<void> Applier::CleanOldFiles() const { return CleanOldFiles({}); }

std::set<fs::path> Applier::OwnLeftovers(const DownloadedFiles& files) const {
  std::set<fs::path> names;
  auto appDir = AppDir(*config_);
  if (!appDir) return names;
  // What installing a file leaves when it is interrupted: its temporary file, and what was in
  // its way, set aside.
  auto add = [&](std::string_view name) {
    if (auto target = JoinInside(*appDir, name)) {
      names.insert(WithSuffix(*target, ".tmp"));
      names.insert(WithSuffix(*target, ".old"));
    }
  };
  // The restore of the main program sets aside what is in its way too.
  add(kMainProgram);
  for (const auto& [name, path] : files) {
    if (!EndsWithZip(name)) {
      add(name);
      continue;
    }
    int code = 0;
    ZipPtr za(zip_open(path.c_str(), ZIP_RDONLY, &code));
    if (!za) continue;
    const zip_int64_t count = std::min(zip_get_num_entries(za.get(), 0), kZipLimits.maxEntries);
    for (zip_int64_t i = 0; i < count; ++i) {
      const char* raw = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
      if (raw && !std::string_view(raw).ends_with('/')) add(raw);
    }
  }
  return names;
}

namespace {

// A path as the clean-up compares it: absolute and cleaned, however the folders were given.
fs::path Normal(const fs::path& p) {
  std::error_code ec;
  return fs::path(base::CleanPath(fs::absolute(p, ec).string()));
}

// How deep the clean-up looks below the application folder: each level holds a descriptor.
constexpr int kMaxCleanDepth = 32;

}  // namespace

Result<void> Applier::CleanOldFiles(const std::set<fs::path>& own) const {
  auto appDir = AppDir(*config_);
  if (!appDir) return std::unexpected(appDir.error());
  std::set<fs::path> ownPaths;
  for (const auto& p : own) ownPaths.insert(Normal(p));
  // The records that only a holder of the update lock writes, each in its own folder: there a
  // temporary file of theirs belongs to a writer that is gone, whatever its age. Any other
  // target is written by others as well, at any time (the crash record after the lock is let
  // go, config.json by the running main program's settings saves), and the same names in
  // another folder are another program's.
  std::set<std::pair<fs::path, std::string>> lockedTemps;
  auto locked = [&](const Result<fs::path>& file, std::string_view name) {
    if (file) lockedTemps.emplace(Normal(file->parent_path()), std::string(name));
  };
  locked(VersionFilePath(*config_), "version.json");
  locked(JournalPath(*config_), "journal.json");
  const fs::path backupDir = BackupDir(*config_);
  locked(backupDir / "backup_info.json", "backup_info.json");
  locked(backupDir / kMainProgram, kMainProgram);
  locked(*appDir / kMainProgram, kMainProgram);

  auto root = base::Dir::Open(*appDir);
  if (!root) return {};
  const auto now = clock_.Now();
  base::FileOps& ops = OpsOf(*config_);
  // Each folder is opened from the one above it without following links, and each leftover
  // is removed through its folder's descriptor: a link swapped in meanwhile leads nowhere.
  auto walk = [&](auto&& self, const base::Dir& dir, const fs::path& at, int depth) -> void {
    auto names = dir.List();
    if (!names) return;  // a folder that cannot be read is passed over
    for (const auto& name : *names) {
      struct stat st {};
      if (!dir.Lstat(name, st)) continue;
      if (S_ISDIR(st.st_mode)) {
        if (depth >= kMaxCleanDepth) continue;
        if (auto child = dir.Beneath(name)) self(self, *child, at / name, depth + 1);
        continue;
      }
      const fs::path path = at / name;
      bool leftover = false;
      if (name.ends_with(".old") || name.ends_with(".tmp")) {
        leftover = ownPaths.contains(path) || IsStale(st, now);
      } else if (auto target = base::AtomicTempTarget(name)) {
        leftover = lockedTemps.contains({at, std::string(*target)}) || IsStale(st, now);
      }
      if (leftover) (void)base::RemoveFileAt(dir, name, ops);  // passed over silently
    }
  };
  walk(walk, *root, Normal(*appDir), 0);
  return {};
}

}  // namespace orvane::updater
