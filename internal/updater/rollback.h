#pragma once
// The backup of the installed main program, its restore, and the crash record of the main
// program's last start.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/updater/update.h"
#include "internal/updater/version_info.h"

namespace orvane::updater {

// backup_info.json in the backup folder.
struct BackupInfo {
  std::string version;
  int64_t build = 0;
  std::optional<base::TimePoint> createdAt;
  std::optional<std::vector<std::string>> files;  // null when nothing was saved
};
std::string EncodeBackupInfo(const BackupInfo& info);
Result<BackupInfo> ParseBackupInfo(std::string_view json);

class RollbackManager {
 public:
  RollbackManager(std::shared_ptr<const UpdateConfig> config,
                  const base::Clock& clock = base::SystemClock());

  // Saves the backup list into a fresh backup folder, backup_info.json last. When none of
  // the list is installed while a usable backup exists, that backup is kept as it is.
  Result<void> Backup(const LocalVersionInfo& installed) const;
  Result<void> Restore() const;
  Result<BackupInfo> GetBackupInfo() const;
  // After GetBackupInfo failed: true when no record will come on a later try either, since
  // backup_info.json is not there or what is there is no record; false for a read that failed
  // (an I/O error, too many open files), which a later run may get through.
  bool BackupInfoGone() const;
  // A backup that can be restored: its record parses and lists files, and each is there.
  bool HasUsableBackup() const;
  // The backup holds the main program as a file the launcher can start (regular, executable).
  bool HasStartableProgram() const;
  fs::path getBackupDir() const;
  fs::path getAppDir() const;

 private:
  std::shared_ptr<const UpdateConfig> config_;
  const base::Clock& clock_;
};

// Copies source to target with the source's permission bits and flushes it to the device.
Result<void> copyFile(const fs::path& source, const fs::path& target,
                      base::FileOps& ops = base::SystemFileOps());

// crash_info.json in update/ beside the running executable.
struct CrashInfo {
  std::string version;
  std::optional<base::TimePoint> startTime;
  bool crashed = false;
  int64_t exitCode = 0;
  double runTimeSeconds = 0;
};
std::string EncodeCrashInfo(const CrashInfo& info);
Result<CrashInfo> ParseCrashInfo(std::string_view json);

class CrashDetector {
 public:
  CrashDetector(std::shared_ptr<const UpdateConfig> config,
                const base::Clock& clock = base::SystemClock());

  Result<void> MarkStarting(std::string_view version) const;
  Result<void> MarkSuccessful() const;
  Result<void> MarkFailed(int64_t exitCode) const;
  Result<CrashInfo> GetCrashInfo() const;
  // (true, the crashed version) when the record says the last start crashed after more than
  // 0 and less than 30 seconds.
  std::pair<bool, std::string> ShouldRollback() const;
  Result<void> ClearCrashInfo() const;
  Result<fs::path> CrashInfoPath() const;

 private:
  std::shared_ptr<const UpdateConfig> config_;
  const base::Clock& clock_;
};

}  // namespace orvane::updater
