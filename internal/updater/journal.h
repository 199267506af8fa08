#pragma once
// update/journal.json: the record of an update or a crash rollback that has begun to change the
// installed files and has not finished yet. It is written (atomically) before the first
// installed file is replaced and removed only after version.json names the outcome, so a run
// that was killed, or whose record writes failed, leaves it behind, and the next launcher run
// finishes or undoes the transaction before anything else (Updater::Recover).
//
// JSON indented by two spaces, mode 0644, members in this order:
//   "operation"       "update" or "rollback"
//   "version"         update: the version being installed; rollback: the version that crashed
//   "build"           update: its build; rollback: 0
//   "backup_version"  the backup's version, the one an undo brings back
//   "backup_build"    its build
//   "started_at"      when the transaction began
//
// The restore of a main program that cannot start is kept as an update as well: "version" is
// the version that version.json named before it, and undoing that update is the restore.
//
// Thread-safety: plain functions over files; the update lock keeps a second launcher away.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/updater/update.h"

namespace orvane::updater {

struct UpdateJournal {
  enum class Operation { kUpdate, kRollback };
  Operation operation = Operation::kUpdate;
  std::string version;
  int64_t build = 0;
  std::string backupVersion;
  int64_t backupBuild = 0;
  std::optional<base::TimePoint> startedAt;
};

std::string EncodeJournal(const UpdateJournal& journal);
// Unknown members are ignored; a missing or unknown operation, or a member of the wrong type,
// is an error.
Result<UpdateJournal> ParseJournal(std::string_view json);

// update/journal.json beside the running executable (beside crash_info.json; the settings'
// folders do not move it).
Result<fs::path> JournalPath(const UpdateConfig& config);
// The journal; nullopt when there is none. A journal that cannot be read or parsed is an
// error ("read ...", or the parser's text).
Result<std::optional<UpdateJournal>> ReadJournal(const UpdateConfig& config);
// Writes it, creating update/ (0755) when missing.
Result<void> WriteJournal(const UpdateConfig& config, const UpdateJournal& journal);
// Removes it; none there is success.
Result<void> RemoveJournal(const UpdateConfig& config);
// True when a journal file is there (whether or not it parses).
bool JournalPresent(const UpdateConfig& config);

}  // namespace orvane::updater
