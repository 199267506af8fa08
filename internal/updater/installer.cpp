#include "internal/updater/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/updater/hash.h"

namespace orvane::updater {

namespace {

constexpr size_t kChunkBytes = 32 * 1024;
constexpr std::string_view kUserAgent = "Orvane-Updater/1.0";

// What a release archive may hold before it is refused unread.
struct ZipLimits {
  zip_int64_t maxEntries = 100'000;
  size_t maxNameBytes = 4096;
};
constexpr ZipLimits kZipLimits{};

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileClose>;

Error ZipError(zip_error_t* err) { return Error(zip_error_strerror(err)); }

Error ErrorFromCode(std::string_view op, const fs::path& path, std::error_code ec) {
  return base::ErrnoError(op, path, ec.value());
}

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

bool EntryIsDir(zip_t* za, zip_uint64_t index, std::string_view name) {
  if (name.ends_with('/')) return true;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return false;
  if (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X) {
    return S_ISDIR(static_cast<mode_t>(attributes >> 16));
  }
  return (attributes & 0x10) != 0;  // MS-DOS directory attribute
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
  if (auto r = base::MakeDirs(*pending, 0755); !r) {
    return Wrap("failed to create pending directory", r.error());
  }
  auto target = JoinInside(*pending, name);
  if (!target) return std::unexpected(target.error());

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
    // Mode 0666 less the umask, as any download is created.
    auto file = base::AtomicFile::Create(
        *target, {.mode = 0666, .exactMode = false, .tempPath = WithSuffix(*target, ".tmp")});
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
    ::unlink(target->c_str());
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
        std::error_code ec;
        fs::remove(p, ec);  // best effort: the run fails anyway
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
  std::error_code ec;
  fs::directory_iterator it(*pending, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(ErrorFromCode("open", *pending, ec));
  }
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code rmEc;
    fs::remove_all(it->path(), rmEc);
    if (rmEc) return std::unexpected(ErrorFromCode("remove", it->path(), rmEc));
  }
  if (ec) return std::unexpected(ErrorFromCode("list", *pending, ec));
  return {};
}

// ---------------------------------------------------------------------------------------
// Applier

namespace {

// Unpacks one archive entry through "<target>.tmp" with the entry's permission bits (less the
// umask). The reader checks the entry's CRC-32 as it reaches the end of the data. Any failure
// removes the temporary file.
Result<void> ExtractEntry(const Applier& applier, zip_t* za, zip_uint64_t index,
                          const fs::path& target) {
  ZipFilePtr entry(zip_fopen_index(za, index, 0));
  if (!entry) return std::unexpected(ZipError(zip_get_error(za)));
  auto out = base::AtomicFile::Create(
      target,
      {.mode = EntryMode(za, index), .exactMode = false, .tempPath = WithSuffix(target, ".tmp")});
  if (!out) return std::unexpected(out.error());
  std::vector<char> buffer(kChunkBytes);
  for (;;) {
    zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(ZipError(zip_file_get_error(entry.get())));
    if (n == 0) break;
    if (auto w = out->Write(std::string_view(buffer.data(), static_cast<size_t>(n))); !w) return w;
  }
  if (int rc = zip_fclose(entry.release()); rc != 0) {
    zip_error_t err;
    zip_error_init_with_code(&err, rc);
    Error e = ZipError(&err);
    zip_error_fini(&err);
    return std::unexpected(std::move(e));
  }
  return out->CommitWith(
      [&](const fs::path& temp, const fs::path& to) { return applier.atomicRename(temp, to); });
}

}  // namespace

Applier::Applier(std::shared_ptr<const UpdateConfig> config, std::shared_ptr<ProgressQueue> queue)
    : config_(std::move(config)), queue_(std::move(queue)) {}

Result<void> Applier::Apply(const DownloadedFiles& files) const {
  SendProgress(queue_.get(), UpdateProgress{.state = UpdateState::kApplying});
  auto appDir = AppDir(*config_);
  if (!appDir) return std::unexpected(appDir.error());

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
  };
  std::vector<Entry> entries;
  entries.reserve(static_cast<size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za.get(), index, ZIP_FL_ENC_RAW);
    if (!raw) return Wrap("failed to open zip", ZipError(zip_get_error(za.get())));
    std::string name(raw);
    if (name.size() > kZipLimits.maxNameBytes) {
      return Fail(base::Sprintf("illegal file path: %s", name.substr(0, 64) + "..."));
    }
    const bool dir = EntryIsDir(za.get(), index, name);
    entries.push_back({index, std::move(name), dir});
  }

  for (const auto& e : entries) {
    if (!e.dir) continue;
    auto path = JoinInside(targetDir, e.name);
    if (!path) return std::unexpected(path.error());
    if (auto r = base::MakeDirs(*path, 0755); !r) {
      return Wrap("failed to create directory", r.error());
    }
  }
  for (const auto& e : entries) {
    if (e.dir) continue;
    auto path = JoinInside(targetDir, e.name);
    if (!path) return std::unexpected(path.error());
    if (auto r = base::MakeDirs(path->parent_path(), 0755); !r) {
      return Wrap("failed to create parent directory", r.error());
    }
    if (auto r = ExtractEntry(*this, za.get(), e.index, *path); !r) {
      return Wrap(base::Sprintf("failed to extract %s", e.name), r.error());
    }
  }
  return {};
}

Result<void> Applier::atomicCopy(const fs::path& source, const fs::path& target) const {
  auto in = OpenCopySource(source);
  if (!in) return std::unexpected(in.error());
  // The source's bits less the umask, as the copy is created.
  auto out = base::AtomicFile::Create(
      target, {.mode = in->mode, .exactMode = false, .tempPath = WithSuffix(target, ".tmp")});
  if (!out) return std::unexpected(out.error());
  if (auto c = base::CopyAll(in->fd.get(), source, out->Fd()); !c) return c;
  if (auto c = out->Close(); !c) return c;
  auto renamed = out->CommitWith(
      [&](const fs::path& temp, const fs::path& to) { return atomicRename(temp, to); });
  // A failed rename leaves the temporary file for the next CleanOldFiles.
  if (!renamed) out->Keep();
  return renamed;
}

Result<void> Applier::atomicRename(const fs::path& source, const fs::path& target) const {
  if (::rename(source.c_str(), target.c_str()) == 0) return {};
  std::error_code ec;
  fs::remove(target, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    // The target is in the way and cannot be removed (a folder with content, say): set it
    // aside so the new file can take its name.
    const fs::path old = WithSuffix(target, ".old");
    std::error_code ignored;
    fs::remove(old, ignored);
    if (::rename(target.c_str(), old.c_str()) != 0) {
      return Wrap("failed to move old file", base::ErrnoError("rename", target, errno));
    }
  }
  if (::rename(source.c_str(), target.c_str()) != 0) {
    return std::unexpected(base::ErrnoError("rename", target, errno));
  }
  return {};
}

Result<void> Applier::CleanOldFiles() const {
  auto appDir = AppDir(*config_);
  if (!appDir) return std::unexpected(appDir.error());
  std::error_code ec;
  fs::recursive_directory_iterator it(*appDir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return {};
  const fs::recursive_directory_iterator end;
  while (it != end) {
    std::error_code typeEc;
    const bool dir = it->symlink_status(typeEc).type() == fs::file_type::directory;
    const std::string p = it->path().string();
    if (!typeEc && !dir && (p.ends_with(".old") || p.ends_with(".tmp"))) {
      std::error_code rmEc;
      fs::remove(it->path(), rmEc);  // passed over silently
    }
    it.increment(ec);
    if (ec) break;  // the rest of the tree cannot be read
  }
  return {};
}

}  // namespace orvane::updater
