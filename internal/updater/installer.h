#pragma once
// Download of the release files into the pending folder and their installation into the
// application folder. Every file reaches its place through "<target>.tmp" and a rename.
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/httpclient/client.h"
#include "internal/updater/update.h"

namespace orvane::updater {

using DownloadedFiles = std::map<std::string, fs::path>;

class Downloader {
 public:
  Downloader(std::shared_ptr<const UpdateConfig> config,
             std::shared_ptr<const httpclient::Client> client,
             std::shared_ptr<ProgressQueue> queue);

  // Streams the body into "<pending>/<name>.tmp" in 32 KiB chunks, then checks size and
  // hash. A body that grows past a known size (size >= 1) is stopped there with "size
  // mismatch". The context's end is checked before each chunk and cancels the request.
  Result<fs::path> Download(const Context& ctx, std::string_view url, std::string_view sha256,
                            int64_t size, std::string_view name) const;
  Result<DownloadedFiles> DownloadAll(const Context& ctx, const Manifest& manifest) const;
  Result<void> CleanPending() const;
  // The downloads in the pending folder (complete files, not "*.tmp"), by name: what an
  // interrupted installation was installing.
  DownloadedFiles Pending() const;

 private:
  // Removes a downloaded file through its folder's descriptor.
  Result<void> RemoveDownload(const fs::path& path) const;
  std::shared_ptr<const UpdateConfig> config_;
  std::shared_ptr<const httpclient::Client> client_;
  std::shared_ptr<ProgressQueue> queue_;
};

class Applier {
 public:
  Applier(std::shared_ptr<const UpdateConfig> config, std::shared_ptr<ProgressQueue> queue,
          const base::Clock& clock = base::SystemClock());

  // Installs every downloaded file (".zip" in any case: unpacked; else copied). After the
  // files, the main program Orvane.Core, when present, must be executable, else the
  // installation failed. The installation works from the downloaded files alone.
  Result<void> Apply(const DownloadedFiles& files) const;
  // Entries are unpacked through "<target>.tmp" (the per-entry helper lives in the .cpp, so
  // that libzip's types stay out of this header) with their recorded permission bits masked
  // to 0777. Refused before anything is written: an entry that is a symbolic link or anything
  // but a regular file or a folder ("illegal file type: ..."), and entries that declare more
  // than 2 GiB together ("archive too large: ..."). An entry that inflates past its declared
  // size is stopped there ("entry larger than its declared size of %d bytes").
  Result<void> extractZip(const fs::path& archive, const fs::path& targetDir) const;
  Result<void> atomicCopy(const fs::path& source, const fs::path& target) const;
  Result<void> atomicRename(const fs::path& source, const fs::path& target) const;
  // Removes what killed or failed runs leave below the application folder (files, not
  // folders), each folder opened from the one above without following links. At once, only
  // what the launcher itself makes, where it makes it: the paths in `own` ("<target>.tmp" and
  // "<target>.old" of what an installation writes, OwnLeftovers), and the temporary files of
  // atomic writes (".<name>.tmp<16 hex digits>") of the records that only a holder of the
  // update lock writes, in their own folders (version.json's, journal.json and backup_info.json
  // in theirs, Orvane.Core's in the application and the backup folder). Every other "*.old",
  // "*.tmp" and atomic temporary file (another program's, a running main program's config.json
  // save, the crash record's) only once it has not changed for kStaleTempAge by the clock. For
  // a caller that holds the update lock.
  Result<void> CleanOldFiles() const;
  Result<void> CleanOldFiles(const std::set<fs::path>& own) const;
  // The paths that installing these files leaves when it is interrupted: "<target>.tmp" and
  // the set-aside "<target>.old" of a plain file's target and of each entry of an archive that
  // can be opened, and those of the main program, which a restore replaces.
  std::set<fs::path> OwnLeftovers(const DownloadedFiles& files) const;

 private:
  std::shared_ptr<const UpdateConfig> config_;
  std::shared_ptr<ProgressQueue> queue_;
  const base::Clock& clock_;
};

// The name of the main program in the application folder.
inline constexpr std::string_view kMainProgram = "Orvane.Core";

}  // namespace orvane::updater
