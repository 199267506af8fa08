#pragma once
// The updater facade the launcher drives: the check, the update run as a small transaction
// (backup, download, install, restore on failure, record, migrate) and the crash rollback.
//
// The transactions that change installed files, the update, the crash rollback and the
// restore of a main program that cannot start, keep a journal (journal.h) from before the
// first installed file is replaced until version.json names the outcome. A run that is killed, or
// whose record writes fail, leaves the journal, and Recover, the first step of the next launcher
// run, finishes or undoes what it records: at every moment the installation is the old version or
// the new one, with the version.json that names it.
//
// One Updater is used by one thread at a time; only its progress queue is read by another
// task (the launcher's progress monitor) while an update runs.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/updater/checker.h"
#include "internal/updater/installer.h"
#include "internal/updater/journal.h"
#include "internal/updater/migrator.h"
#include "internal/updater/rollback.h"
#include "internal/updater/update.h"

namespace orvane::updater {

// The version whose program is in place, and the record that tells it.
struct PlacedVersion {
  enum class Source {
    kJournal,      // a journal stands: its release, or the backup's version when that is in place
    kRecord,       // version.json
    kKnown,        // what this process last read or wrote in version.json
    kBackup,       // the backup's copy of the program is the one in place
    kCrashRecord,  // the program has not changed since the start that crash_info.json records
  };
  std::string version;
  int64_t build = 0;  // 0 from the crash record, which keeps none
  Source source = Source::kRecord;
};

// What Recover found at the start of a launcher run and what it did about it.
struct RecoveryReport {
  enum class Journal {
    kNone,              // no transaction was interrupted
    kUpdateUndone,      // an update ended before version.json named it: the backup is back
    kUpdateFinished,    // an update ended after version.json named it: it stands
    kRollbackFinished,  // a crash rollback ended half-way: it was run again to its end
    // The backup cannot undo the update, or finish the rollback (no backup record, or one
    // that is no record, of another version than the journal names, or without the main
    // program): the installed program stays and version.json names it; reason says why.
    kUpdateKept,
    kRollbackKept
  };
  Journal journal = Journal::kNone;
  // The version the interrupted update was installing, or whose crash the rollback undid.
  std::string interruptedVersion;
  // The main program was missing or could not be started, and the backup's came back.
  bool programRestored = false;
  // The version installed afterwards (set when anything was done).
  std::string version;
  // kUpdateKept, kRollbackKept: why the backup could not be used.
  std::string reason;
  // version.json was there but held no record (damage not empty): the version that its
  // rewrite names (empty when no other record told it, and the file was left as it was), where
  // that came from, and the failed versions that the damaged file still held.
  struct {
    std::string damage;
    std::string version;
    PlacedVersion::Source source = PlacedVersion::Source::kRecord;
    std::vector<std::string> failedKept;
  } versionRecord;
};

class Updater {
 public:
  Updater(UpdateConfig config, BytesView publicKey, const base::Clock& clock = base::SystemClock());

  Result<CheckResult> CheckForUpdate(const Context& ctx);
  Result<LocalVersionInfo> GetCurrentVersion() const;
  Result<void> PerformUpdate(const Context& ctx, const Manifest& manifest);
  // True when a rollback was done.
  Result<bool> CheckAndRollbackIfNeeded();
  // The first step of a launcher run, under the update lock, before the crash rollback:
  // finishes or undoes a transaction that a journal records; then, when the main program is
  // missing, not a regular file or not executable, restores it from a backup that holds a
  // startable one and makes version.json name the backup's version (a transaction of its own
  // with a journal, as the update is); then removes what interrupted runs left behind
  // (Applier::CleanOldFiles, then the pending downloads). A version.json that is there but holds
  // no record is rewritten naming the version in place when another record tells it
  // (VersionInPlace), with what the damaged file still holds (its failed list above all); when
  // none does, it is left as it is (RecoveryReport::versionRecord says which). A journal whose
  // backup does not hold
  // what it names (kUpdateKept, kRollbackKept) is not undone: version.json names what is
  // installed. Errors ("failed to undo interrupted update to %s: %w", "failed to finish
  // interrupted rollback: %w", "failed to restore missing application: %w") leave the journal
  // for the next run; PerformUpdate and CheckAndRollbackIfNeeded refuse to start while one is
  // there.
  Result<RecoveryReport> Recover();
  // The version whose program is in place now: while a journal stands, the one the journal
  // says is in place (the backup's when the installed program is the backup's copy, else the
  // journal's own: the release being installed, or the version whose crash was being undone);
  // else version.json's; when that cannot be read or understood, the other records in the
  // order of PlacedVersion::Source. None when no record tells it.
  std::optional<PlacedVersion> VersionInPlace() const;
  // VersionInPlace's version, for the record of the main program's start; "unknown" only when
  // no record tells it.
  std::string InstalledVersion() const;

  // The updater's queue (20 events): its own events, and the progress of the downloads and
  // of the installation (not their outcomes, which the updater reports itself).
  ProgressQueue& Progress() { return *progress_; }
  const CrashDetector& crashDetector() const { return crash_; }
  const UpdateConfig& config() const { return *config_; }

 private:
  std::shared_ptr<const UpdateConfig> config_;
  const base::Clock& clock_;
  // The updater's queue (first: the downloader's and the applier's queues forward to it).
  std::shared_ptr<ProgressQueue> progress_;
  Checker checker_;
  Downloader downloader_;
  Applier applier_;
  RollbackManager rollback_;
  CrashDetector crash_;
  ConfigMigrator migrator_;
  Bytes publicKey_;

  // The steps of the crash rollback after its journal is written, also run again by Recover.
  Result<void> FinishRollback(const std::string& crashedVersion, const BackupInfo& backup);
  // Recover's two steps.
  Result<void> FinishJournal(RecoveryReport& report);
  Result<void> RestoreUnstartableProgram(RecoveryReport& report);
  Result<void> RepairVersionRecord(RecoveryReport& report);
  // version.json for the backup's version restored: installed now, schema 0, the failed list
  // as it stands (with alsoFailed added when not empty). Error: version.json is there but
  // cannot be read.
  Result<LocalVersionInfo> BackupRecord(const BackupInfo& backup,
                                        const std::string& alsoFailed) const;
  // Whether version.json names this version and build (an error when it cannot be read now).
  Result<bool> VersionFileNames(const std::string& version, int64_t build) const;
  // The end of a journal that the backup cannot undo (why): version.json names what is
  // installed, a rollback's crash record goes, and so does the journal.
  Result<void> KeepInstalled(const UpdateJournal* journal, const std::string& why,
                             RecoveryReport& report);
  // The undo of an update under its journal: the backup's program back, then version.json
  // naming the backup's version (its failed list kept); the caller removes the journal.
  Result<void> UndoToBackup();
  // Restores the backup after a failed installation (or a failed record of it) and removes
  // the journal; the error as PerformUpdate returns it.
  Error UndoFailedUpdate(const Error& failure, const DownloadedFiles& files);
  // The leftovers of the installation of these files (null: of those in the pending folder)
  // and then the pending downloads; failures are passed over.
  void CleanUp(const DownloadedFiles* installing = nullptr);
};

std::unique_ptr<Updater> NewUpdater(UpdateConfig config, BytesView publicKey,
                                    const base::Clock& clock = base::SystemClock());

}  // namespace orvane::updater
