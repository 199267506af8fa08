/*
 * Turns an UpdateJournal into JSON and back, and reads, writes, removes or detects its file at a
 * path derived from the executable's folder. The read, remove and presence functions each derive
 * that path through JournalPath. They use lstat and ENOENT to tell a journal that is absent from
 * one that exists but cannot be used. Reading shares the parser's byte limit, so one cap covers
 * both the file read and the parse.
 */
#include "internal/updater/journal.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/json_read.h"
#include "internal/base/json_writer.h"
#include "internal/updater/version_info.h"

namespace orvane::updater {
namespace {

// ParseJournal accepts only these exact texts, so a different spelling or case such as "Update" is
// refused.
constexpr std::string_view kUpdate = "update";
constexpr std::string_view kRollback = "rollback";

// The journal is a few lines written by this program; the limits only keep a damaged or
// foreign file from costing much.
constexpr base::JsonLimits kJournalLimits{
    .maxBytes = 64 << 10, .maxDepth = 2, .replaceInvalidUtf8 = true};

}  // namespace

std::string EncodeJournal(const UpdateJournal& journal) {
  base::JsonWriter w(base::JsonWriter::Layout::kIndented);
  w.BeginObject();
  // Every operation other than kUpdate is written as "rollback".
  w.Member("operation",
           journal.operation == UpdateJournal::Operation::kUpdate ? kUpdate : kRollback);
  w.Member("version", journal.version);
  w.MemberInt("build", journal.build);
  w.Member("backup_version", journal.backupVersion);
  w.MemberInt("backup_build", journal.backupBuild);
  // Written with FormatRecordTime so that ParseJournal reads it back with the matching
  // ParseRecordTime.
  w.Member("started_at", FormatRecordTime(journal.startedAt));
  w.EndObject();
  return w.Take();
}

Result<UpdateJournal> ParseJournal(std::string_view json) {
  auto obj = base::ParseJsonObject(json, kJournalLimits);
  if (!obj) return std::unexpected(obj.error());
  UpdateJournal journal;
  std::string operation;
  // All six reads run when the list is built; the loop then returns the first failure in member
  // order.
  for (auto r : {base::ReadText(*obj, "operation", operation),
                 base::ReadText(*obj, "version", journal.version),
                 base::ReadInt(*obj, "build", journal.build),
                 base::ReadText(*obj, "backup_version", journal.backupVersion),
                 base::ReadInt(*obj, "backup_build", journal.backupBuild),
                 base::ReadTime(*obj, "started_at", journal.startedAt, ParseRecordTime)}) {
    if (!r) return std::unexpected(r.error());
  }
  // The operation is checked only after every member read has succeeded, so a wrongly typed member
  // is reported before an unknown operation.
  if (operation == kUpdate) {
    journal.operation = UpdateJournal::Operation::kUpdate;
  } else if (operation == kRollback) {
    journal.operation = UpdateJournal::Operation::kRollback;
  } else {
    return std::unexpected(
        base::MemberError("operation", base::Sprintf("unknown operation %q", operation)));
  }
  return journal;
}

Result<fs::path> JournalPath(const UpdateConfig& config) {
  auto dir = ExecutableDirOf(config);
  if (!dir) return std::unexpected(dir.error());
  return *dir / "update" / "journal.json";
}

Result<std::optional<UpdateJournal>> ReadJournal(const UpdateConfig& config) {
  auto path = JournalPath(config);
  if (!path) return std::unexpected(path.error());
  // The file read uses the parser's byte limit as its cap.
  auto text = base::ReadFileLimited(*path, kJournalLimits.maxBytes);
  if (!text) {
    struct stat st {};
    // Only a path that does not exist means "no journal"; a file that exists but cannot be read
    // returns the read error. Because lstat does not follow links, a dangling symlink also counts
    // as present.
    if (::lstat(path->c_str(), &st) != 0 && errno == ENOENT) {
      return std::optional<UpdateJournal>();
    }
    return std::unexpected(text.error());
  }
  auto journal = ParseJournal(*text);
  if (!journal) return std::unexpected(journal.error());
  return std::optional<UpdateJournal>(std::move(*journal));
}

Result<void> WriteJournal(const UpdateConfig& config, const UpdateJournal& journal) {
  auto path = JournalPath(config);
  if (!path) return std::unexpected(path.error());
  return WriteRecord(config, *path, EncodeJournal(journal), true);
}

Result<void> RemoveJournal(const UpdateConfig& config) {
  auto path = JournalPath(config);
  if (!path) return std::unexpected(path.error());
  auto folder = OpenFolder(config, path->parent_path(), false);
  if (!folder) {
    // No folder: no journal in it.
    struct stat st {};
    // A missing update folder means there is no journal. Any other failure to open the folder is
    // returned.
    if (::lstat(path->parent_path().c_str(), &st) != 0 && errno == ENOENT) return {};
    return std::unexpected(folder.error());
  }
  // The file is removed by name through the opened folder handle rather than by its full path.
  return base::RemoveFileAt(*folder, path->filename().string(), OpsOf(config));
}

bool JournalPresent(const UpdateConfig& config) {
  auto path = JournalPath(config);
  if (!path) return false;
  struct stat st {};
  // A successful lstat, or any error other than ENOENT (for example EACCES), counts as present. If
  // the path cannot be derived, the result is false.
  return ::lstat(path->c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace orvane::updater
