#include "internal/updater/rollback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/json_read.h"
#include "internal/base/json_writer.h"

namespace orvane::updater {
namespace {

// The files, relative to the application folder, that a backup saves: the main program.
constexpr std::array<std::string_view, 1> kBackupList = {"Orvane.Core"};

constexpr std::string_view kBackupInfoName = "backup_info.json";

// Our own records are small; anything beyond these limits was not written by us.
constexpr base::JsonLimits kRecordLimits{
    .maxBytes = 1 << 20, .maxDepth = 8, .replaceInvalidUtf8 = true};

// stat(2) of the path; true when it reports that nothing is there. Any other outcome
// (the path exists, or its status cannot be read) counts as present, as the caller then
// tries the copy and reports that failure.
bool Missing(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The seconds of a duration with fraction.
double Seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::string EncodeBackupInfo(const BackupInfo& info) {
  base::JsonWriter w(base::JsonWriter::Layout::kIndented);
  w.BeginObject();
  w.Member("version", info.version);
  w.MemberInt("build", info.build);
  w.Member("created_at", FormatRecordTime(info.createdAt));
  w.Key("files");
  if (info.files) {
    w.BeginArray();
    for (const auto& f : *info.files) w.String(f);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

Result<BackupInfo> ParseBackupInfo(std::string_view json) {
  auto obj = base::ParseJsonObject(json, kRecordLimits);
  if (!obj) return std::unexpected(obj.error());
  BackupInfo info;
  for (auto r :
       {base::ReadText(*obj, "version", info.version), base::ReadInt(*obj, "build", info.build),
        base::ReadTime(*obj, "created_at", info.createdAt, ParseRecordTime),
        base::ReadTextList(*obj, "files", info.files)}) {
    if (!r) return std::unexpected(r.error());
  }
  return info;
}

RollbackManager::RollbackManager(std::shared_ptr<const UpdateConfig> config,
                                 const base::Clock& clock)
    : config_(std::move(config)), clock_(clock) {}

fs::path RollbackManager::getBackupDir() const { return BackupDir(*config_); }

fs::path RollbackManager::getAppDir() const {
  if (!config_->appPath.empty()) return config_->appPath;
  auto dir = ExecutableDirOf(*config_);
  if (!dir) return ".";
  return *dir;
}

bool RollbackManager::HasUsableBackup() const {
  auto info = GetBackupInfo();
  if (!info || !info->files || info->files->empty()) return false;
  for (const auto& name : *info->files) {
    auto copy = JoinInside(getBackupDir(), name);
    if (!copy || Missing(*copy)) return false;
  }
  return true;
}

bool RollbackManager::HasStartableProgram() const {
  auto info = GetBackupInfo();
  if (!info || !info->files) return false;
  for (const auto& name : *info->files) {
    if (name == kBackupList.front()) return IsStartable(getBackupDir() / name);
  }
  return false;
}

Result<void> RollbackManager::Backup(const LocalVersionInfo& installed) const {
  const fs::path backupDir = getBackupDir();
  const fs::path appDir = getAppDir();
  base::FileOps& ops = OpsOf(*config_);

  // Nothing to save while a backup that holds files is there: that backup is the only way
  // back to a working program, and a record of nothing would take its place.
  bool anything = false;
  for (std::string_view name : kBackupList) anything = anything || !Missing(appDir / name);
  if (!anything && HasUsableBackup()) return {};

  // The record goes first: a backup folder that a kill leaves half cleaned or half filled has
  // no record and is never taken for a backup. The folder is reached without following links:
  // a link planted in its place is removed, never followed, and a fresh folder made.
  if (auto existing = OpenFolder(*config_, backupDir, false)) {
    if (auto r = base::RemoveFileAt(*existing, kBackupInfoName, ops); !r) {
      return Wrap("failed to clean backup directory", r.error());
    }
  }
  auto parent = OpenFolder(*config_, backupDir.parent_path(), true);
  if (!parent) return Wrap("failed to create backup directory", parent.error());
  const std::string folderName = backupDir.filename().string();
  if (auto r = base::RemoveAllAt(*parent, folderName, ops); !r) {
    return Wrap("failed to clean backup directory", r.error());
  }
  auto folder = parent->Beneath(folderName, &ops, 0755);
  if (!folder) return Wrap("failed to create backup directory", folder.error());

  std::vector<std::string> saved;
  for (std::string_view name : kBackupList) {
    const fs::path source = appDir / name;
    if (Missing(source)) continue;
    // The copy goes in under a fresh name and is renamed into place: nothing that has its
    // name meanwhile (a link to a file outside) is ever opened for writing.
    const fs::path relative(name);
    auto into = folder->Beneath(relative.parent_path().string(), &ops, 0755);
    if (!into) return Wrap("failed to create backup subdirectory", into.error());
    if (auto r = CopyInto(source, *into, relative.filename().string(), ops); !r) {
      return Wrap(base::Sprintf("failed to backup %s", name), r.error());
    }
    saved.emplace_back(name);
  }

  BackupInfo info{.version = installed.version,
                  .build = installed.build,
                  .createdAt = clock_.Now(),
                  .files = std::nullopt};
  if (!saved.empty()) info.files = std::move(saved);
  auto record = base::AtomicFile::Create(*folder, kBackupInfoName, {.mode = 0644, .ops = &ops});
  auto written = [&]() -> Result<void> {
    if (!record) return std::unexpected(record.error());
    if (auto w = record->Write(EncodeBackupInfo(info)); !w) return w;
    return record->Commit();
  }();
  if (!written) return Wrap("failed to save backup info", written.error());
  return {};
}

Result<void> RollbackManager::Restore() const {
  auto info = GetBackupInfo();
  if (!info) return Wrap("no backup available", info.error());
  if (!info->files) return {};
  const fs::path backupDir = getBackupDir();
  const fs::path appDir = getAppDir();
  for (const auto& name : *info->files) {
    // The names come from a file on disk: each must stay inside both folders.
    auto source = JoinInside(backupDir, name);
    if (!source) return Wrap(base::Sprintf("failed to restore %s", name), source.error());
    auto target = JoinInside(appDir, name);
    if (!target) return Wrap(base::Sprintf("failed to restore %s", name), target.error());
    if (Missing(*source)) continue;
    // The program is either the old file or the whole restored one, never a truncated one,
    // and never missing; the temporary name is fresh each time, so that nothing an installed
    // release left in the folder (a folder named "Orvane.Core.tmp", say) stands in the way.
    auto restored = [&]() -> Result<void> {
      auto folder = OpenFolder(*config_, target->parent_path(), false);
      if (!folder) return std::unexpected(folder.error());
      return CopyInto(*source, *folder, target->filename().string(), OpsOf(*config_));
    }();
    if (!restored) return Wrap(base::Sprintf("failed to restore %s", name), restored.error());
  }
  return {};
}

Result<BackupInfo> RollbackManager::GetBackupInfo() const {
  auto text = base::ReadFile(getBackupDir() / kBackupInfoName);
  if (!text) return std::unexpected(text.error());
  return ParseBackupInfo(*text);
}

bool RollbackManager::BackupInfoGone() const {
  const fs::path path = getBackupDir() / kBackupInfoName;
  if (auto text = base::ReadFile(path)) return !ParseBackupInfo(*text);
  return Missing(path);
}

Result<void> copyFile(const fs::path& source, const fs::path& target, base::FileOps& ops) {
  auto folder = base::Dir::Open(target.parent_path());
  if (!folder) return std::unexpected(folder.error());
  return CopyInto(source, *folder, target.filename().string(), ops);
}

std::string EncodeCrashInfo(const CrashInfo& info) {
  base::JsonWriter w(base::JsonWriter::Layout::kIndented);
  w.BeginObject();
  w.Member("version", info.version);
  w.Member("start_time", FormatRecordTime(info.startTime));
  w.MemberBool("crashed", info.crashed);
  w.MemberInt("exit_code", info.exitCode);
  w.Key("run_time_seconds").Double(info.runTimeSeconds);
  w.EndObject();
  return w.Take();
}

Result<CrashInfo> ParseCrashInfo(std::string_view json) {
  auto obj = base::ParseJsonObject(json, kRecordLimits);
  if (!obj) return std::unexpected(obj.error());
  CrashInfo info;
  for (auto r : {base::ReadText(*obj, "version", info.version),
                 base::ReadTime(*obj, "start_time", info.startTime, ParseRecordTime),
                 base::ReadBool(*obj, "crashed", info.crashed),
                 base::ReadInt(*obj, "exit_code", info.exitCode),
                 base::ReadNumber(*obj, "run_time_seconds", info.runTimeSeconds)}) {
    if (!r) return std::unexpected(r.error());
  }
  return info;
}

CrashDetector::CrashDetector(std::shared_ptr<const UpdateConfig> config, const base::Clock& clock)
    : config_(std::move(config)), clock_(clock) {}

Result<fs::path> CrashDetector::CrashInfoPath() const {
  auto dir = ExecutableDirOf(*config_);
  if (!dir) return std::unexpected(dir.error());
  return *dir / "update" / "crash_info.json";
}

Result<void> CrashDetector::MarkStarting(std::string_view version) const {
  CrashInfo info{.version = std::string(version),
                 .startTime = clock_.Now(),
                 .crashed = true,
                 .exitCode = 0,
                 .runTimeSeconds = 0};
  auto path = CrashInfoPath();
  if (!path) return std::unexpected(path.error());
  auto written = WriteRecord(*config_, *path, EncodeCrashInfo(info), true);
  // The record of an earlier start would name another version than the one that runs now,
  // and its end would be taken for that version's: it goes (a removal needs no room on the
  // device), and this start stays unrecorded.
  if (!written) (void)ClearCrashInfo();
  return written;
}

namespace {

// The seconds since the start, as an end seen now has run. A record without a start time
// counts as started at the beginning of the calendar: far beyond any rollback window.
double RunTimeSince(const std::optional<base::TimePoint>& start, base::TimePoint now) {
  if (!start) return 9223372036.854775807;
  return Seconds(now - *start);
}

}  // namespace

Result<void> CrashDetector::MarkSuccessful() const {
  auto info = GetCrashInfo();
  if (!info) return {};
  info->crashed = false;
  info->runTimeSeconds = RunTimeSince(info->startTime, clock_.Now());
  auto path = CrashInfoPath();
  if (!path) return std::unexpected(path.error());
  return WriteRecord(*config_, *path, EncodeCrashInfo(*info), false);
}

Result<void> CrashDetector::MarkFailed(int64_t exitCode) const {
  auto info = GetCrashInfo();
  if (!info) return {};
  info->crashed = true;
  info->exitCode = exitCode;
  info->runTimeSeconds = RunTimeSince(info->startTime, clock_.Now());
  auto path = CrashInfoPath();
  if (!path) return std::unexpected(path.error());
  return WriteRecord(*config_, *path, EncodeCrashInfo(*info), false);
}

Result<CrashInfo> CrashDetector::GetCrashInfo() const {
  auto path = CrashInfoPath();
  if (!path) return std::unexpected(path.error());
  auto text = base::ReadFile(*path);
  if (!text) return std::unexpected(text.error());
  return ParseCrashInfo(*text);
}

std::pair<bool, std::string> CrashDetector::ShouldRollback() const {
  auto info = GetCrashInfo();
  if (!info) return {false, ""};
  if (info->crashed && info->runTimeSeconds > 0 && info->runTimeSeconds < 30) {
    return {true, info->version};
  }
  return {false, ""};
}

Result<void> CrashDetector::ClearCrashInfo() const {
  auto path = CrashInfoPath();
  if (!path) return std::unexpected(path.error());
  auto folder = OpenFolder(*config_, path->parent_path(), false);
  if (!folder) return std::unexpected(folder.error());
  const std::string name = path->filename().string();
  if (OpsOf(*config_).UnlinkAt(folder->Ref(), name.c_str()) != 0) {
    return std::unexpected(base::ErrnoError("remove", *path, errno));
  }
  folder->Sync(OpsOf(*config_));
  return {};
}

}  // namespace orvane::updater
