#include "internal/updater/updater.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>

#include "internal/base/format.h"
#include "internal/updater/hash.h"
#include "internal/updater/journal.h"

namespace orvane::updater {
namespace {

void PrintStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

UpdateProgress Event(UpdateState state, std::string currentFile = {}, std::string error = {}) {
  UpdateProgress p;
  p.state = state;
  p.currentFile = std::move(currentFile);
  p.error = std::move(error);
  return p;
}

constexpr size_t kQueueSize = 20;
constexpr size_t kComponentQueueSize = 10;
// Places of the updater's queue that forwarded events leave free: what PerformUpdate still
// sends once the downloads have begun ("applying", then "complete", or "rollback" and
// "failed"), and one more.
constexpr size_t kOwnEventsReserve = 4;

std::shared_ptr<ProgressQueue> ComponentQueue(std::shared_ptr<ProgressQueue> updaterQueue) {
  return std::make_shared<ProgressQueue>(kComponentQueueSize, std::move(updaterQueue),
                                         kOwnEventsReserve);
}

std::shared_ptr<const UpdateConfig> Share(UpdateConfig config) {
  return std::make_shared<const UpdateConfig>(std::move(config));
}

ConfigMigrator MigratorFor(const UpdateConfig& config) {
  auto dir = ExecutableDirOf(config);
  return NewConfigMigrator(dir ? *dir : std::filesystem::path(), OpsOf(config));
}

}  // namespace

Updater::Updater(UpdateConfig config, BytesView publicKey, const base::Clock& clock)
    : config_(Share(std::move(config))),
      clock_(clock),
      progress_(std::make_shared<ProgressQueue>(kQueueSize)),
      checker_(config_, httpclient::Client(CheckClientOptions(*config_)),
               Bytes(publicKey.begin(), publicKey.end()), clock),
      downloader_(config_,
                  std::make_shared<const httpclient::Client>(DownloadClientOptions(*config_)),
                  ComponentQueue(progress_)),
      applier_(config_, ComponentQueue(progress_), clock),
      rollback_(config_, clock),
      crash_(config_, clock),
      migrator_(MigratorFor(*config_)),
      publicKey_(publicKey.begin(), publicKey.end()) {}

Result<CheckResult> Updater::CheckForUpdate(const Context& ctx) {
  progress_->TrySend(Event(UpdateState::kChecking));
  CheckResult result = checker_.Check(ctx);
  if (result.error) {
    progress_->TrySend(Event(UpdateState::kFailed, {}, result.error->Message()));
    return std::unexpected(*result.error);
  }
  progress_->TrySend(Event(UpdateState::kIdle));
  return result;
}

Result<LocalVersionInfo> Updater::GetCurrentVersion() const { return checker_.loadLocalVersion(); }

Result<void> Updater::PerformUpdate(const Context& ctx, const Manifest& manifest) {
  progress_->TrySend(Event(UpdateState::kApplying, "Creating backup..."));

  // Only a missing version.json is "0.0.0". One that is there but cannot be read now would
  // label the backup 0.0.0 and give the release a record without the versions that failed
  // here; the update waits for a run that reads it.
  LocalVersionInfo installed;
  auto backedUp = [&]() -> Result<void> {
    auto loaded = checker_.LoadRecordOrNone();
    if (!loaded) return Wrap("failed to read version info", loaded.error());
    if (*loaded) {
      installed = std::move(**loaded);
    } else {
      installed.version = "0.0.0";
    }
    // While a journal is there the installed files may be the release's under the old
    // version's name: a backup now would save them as the old version.
    if (JournalPresent(*config_)) {
      return Fail("an interrupted update or rollback is not finished yet");
    }
    return rollback_.Backup(installed);
  }();
  if (!backedUp) {
    progress_->TrySend(
        Event(UpdateState::kFailed, {}, "Backup failed: " + backedUp.error().Message()));
    return Wrap("backup failed", backedUp.error());
  }

  progress_->TrySend(Event(UpdateState::kDownloading));
  auto files = downloader_.DownloadAll(ctx, manifest);
  if (!files) {
    progress_->TrySend(
        Event(UpdateState::kFailed, {}, "Download failed: " + files.error().Message()));
    return Wrap("download failed", files.error());
  }

  progress_->TrySend(Event(UpdateState::kApplying, "Installing update..."));
  // From the first replaced file until version.json names the release, the journal says what
  // is being installed over which backup.
  auto journaled = [&]() -> Result<void> {
    auto backup = rollback_.GetBackupInfo();
    if (!backup) return Wrap("no backup available", backup.error());
    UpdateJournal journal{.operation = UpdateJournal::Operation::kUpdate,
                          .version = manifest.version,
                          .build = manifest.build,
                          .backupVersion = backup->version,
                          .backupBuild = backup->build,
                          .startedAt = clock_.Now()};
    if (auto w = WriteJournal(*config_, journal); !w) {
      return Wrap("failed to save update journal", w.error());
    }
    return {};
  }();
  if (!journaled) {
    CleanUp(&*files);
    progress_->TrySend(
        Event(UpdateState::kFailed, {}, "Update failed: " + journaled.error().Message()));
    return Wrap("update failed", journaled.error());
  }

  if (auto applied = applier_.Apply(*files); !applied) {
    return std::unexpected(UndoFailedUpdate(applied.error(), *files));
  }

  // The commit: once version.json names the release, the release stands.
  const base::TimePoint now = clock_.Now();
  LocalVersionInfo record{.version = manifest.version,
                          .build = manifest.build,
                          .installedAt = now,
                          .configSchemaVersion = manifest.configSchemaVersion,
                          .lastUpdateCheck = now,
                          .failedVersions = installed.failedVersions};
  if (auto s = checker_.saveLocalVersion(record); !s) {
    return std::unexpected(
        UndoFailedUpdate(Error::Wrap("failed to save version info", s.error()), *files));
  }
  // A journal that stays (it could not be removed) is finished by the next run's Recover,
  // which finds version.json naming the release.
  (void)RemoveJournal(*config_);

  // The configuration takes the release's schema only once the release stands: an update
  // that is undone (its version.json write failed, or it was killed before) leaves the
  // configuration that the restored program reads as it was. A kill between the commit and
  // the migration leaves the release with its configuration as it was, as a failed migration
  // does.
  if (manifest.configSchemaVersion > 0) {
    if (auto m = migrator_.Migrate(manifest.configSchemaVersion); !m) {
      PrintStdout(base::Sprintf("Warning: config migration failed: %v\n", m.error()));
    }
  }

  CleanUp(&*files);

  UpdateProgress done = Event(UpdateState::kComplete);
  done.percentage = 100;
  progress_->TrySend(std::move(done));

  auto newVersion = manifest.GetVersion();
  PrintStdout(base::Sprintf("Update complete: %s -> %s\n", installed.version,
                            newVersion ? newVersion->String() : std::string("0.0.0")));
  return {};
}

Result<void> Updater::UndoToBackup() {
  auto backup = rollback_.GetBackupInfo();
  if (!backup) return Wrap("no backup available", backup.error());
  if (auto r = rollback_.Restore(); !r) return r;
  // The program that came back is the backup's: version.json names it before the journal goes
  // (it may name another version, when the backup was kept from an earlier run while the
  // program was missing). A kill before this write leaves the journal, and the undo comes again.
  auto named = VersionFileNames(backup->version, backup->build);
  if (!named) return std::unexpected(named.error());
  if (*named) return {};
  auto record = BackupRecord(*backup, {});
  if (!record) return std::unexpected(record.error());
  if (auto s = checker_.saveLocalVersion(*record); !s) {
    return Wrap("failed to save version info", s.error());
  }
  return {};
}

Error Updater::UndoFailedUpdate(const Error& failure, const DownloadedFiles& files) {
  progress_->TrySend(Event(UpdateState::kRollback));
  if (auto restored = UndoToBackup(); !restored) {
    // The journal stays: the next run's Recover tries the restore again.
    CleanUp(&files);
    return Error::Wrap(base::Sprintf("update failed and rollback failed: %v, rollback", failure),
                       restored.error());
  }
  (void)RemoveJournal(*config_);  // one that stays is undone again, to the same files
  CleanUp(&files);
  progress_->TrySend(
      Event(UpdateState::kFailed, {}, "Update failed, rolled back: " + failure.Message()));
  return Error::Wrap("update failed, rolled back", failure);
}

void Updater::CleanUp(const DownloadedFiles* installing) {
  // The installation's temporary files are named after what it installs: the files of this
  // run, or those that an interrupted one left in the pending folder, which therefore goes
  // last.
  const DownloadedFiles files = installing ? *installing : downloader_.Pending();
  std::set<fs::path> own = applier_.OwnLeftovers(files);
  own.insert(migrator_.temporaryPath());
  (void)applier_.CleanOldFiles(own);
  (void)downloader_.CleanPending();
}

Result<bool> Updater::CheckAndRollbackIfNeeded() {
  auto [should, crashedVersion] = crash_.ShouldRollback();
  if (!should) return false;
  // A journal that stands records a transaction over the installed files that is not
  // finished; a rollback now would write its own journal over it.
  if (JournalPresent(*config_)) {
    return Fail("rollback failed: an interrupted update or rollback is not finished yet");
  }
  auto backup = rollback_.GetBackupInfo();
  if (!backup) return Fail("rollback needed but no backup available");

  progress_->TrySend(Event(UpdateState::kRollback));
  UpdateJournal journal{.operation = UpdateJournal::Operation::kRollback,
                        .version = crashedVersion,
                        .build = 0,
                        .backupVersion = backup->version,
                        .backupBuild = backup->build,
                        .startedAt = clock_.Now()};
  if (auto w = WriteJournal(*config_, journal); !w) {
    return Wrap("rollback failed", Error::Wrap("failed to save update journal", w.error()));
  }
  if (auto r = FinishRollback(crashedVersion, *backup); !r) {
    return Wrap("rollback failed", r.error());
  }
  progress_->TrySend(Event(UpdateState::kComplete));
  return true;
}

namespace {

// The text a start is recorded under when no record tells the installed version.
constexpr std::string_view kUnknownVersion = "unknown";

void AddFailed(std::vector<std::string>& failed, const std::string& version) {
  // A version that is not known is none that a later check could offer again.
  if (!version.empty() && version != kUnknownVersion &&
      std::find(failed.begin(), failed.end(), version) == failed.end()) {
    failed.push_back(version);
  }
}

}  // namespace

Result<LocalVersionInfo> Updater::BackupRecord(const BackupInfo& backup,
                                               const std::string& alsoFailed) const {
  LocalVersionInfo record{.version = backup.version,
                          .build = backup.build,
                          .installedAt = clock_.Now(),
                          .configSchemaVersion = 0,
                          .lastUpdateCheck = std::nullopt,
                          .failedVersions = {}};
  // A record that cannot be read now is not replaced: its failed list would be lost. Of a
  // damaged one the failed list that it still holds is kept.
  auto current = checker_.RecordToRewrite();
  if (!current) return Wrap("failed to read version info", current.error());
  record.failedVersions = std::move(current->failedVersions);
  AddFailed(record.failedVersions, alsoFailed);
  return record;
}

Result<bool> Updater::VersionFileNames(const std::string& version, int64_t build) const {
  // A damaged record names no version.
  auto current = checker_.ReadStored();
  if (!current) return Wrap("failed to read version info", current.error());
  return current->state == StoredVersion::State::kRecord && current->record.version == version &&
         current->record.build == build;
}

Result<void> Updater::FinishRollback(const std::string& crashedVersion, const BackupInfo& backup) {
  if (auto r = rollback_.Restore(); !r) return r;

  if (auto m = checker_.MarkVersionFailed(crashedVersion); !m) {
    PrintStdout(base::Sprintf("Warning: failed to mark version as failed: %v\n", m.error()));
  }
  // The failed list as it stands now, with the version that just crashed on it whether or not
  // its mark above could be written.
  auto record = BackupRecord(backup, crashedVersion);
  if (!record) return std::unexpected(record.error());
  if (auto s = checker_.saveLocalVersion(*record); !s) {
    return Wrap("failed to save version info", s.error());
  }

  (void)crash_.ClearCrashInfo();
  // The journal goes last; one that stays makes the next run repeat these steps, which come
  // to the same files and records.
  (void)RemoveJournal(*config_);
  return {};
}

Result<RecoveryReport> Updater::Recover() {
  RecoveryReport report;
  auto journal = ReadJournal(*config_);
  auto finished = FinishJournal(report);
  // A crash record older than the transaction records a start from before it (the record of
  // a later start could not be written: a full device, say) and names a version that the
  // transaction replaced: taken for a crash of what is in place now, it would roll back, and
  // mark failed, a version that never crashed.
  if (finished && journal && *journal && (*journal)->startedAt) {
    if (auto crash = crash_.GetCrashInfo();
        crash && (!crash->startTime || *crash->startTime < *(*journal)->startedAt)) {
      (void)crash_.ClearCrashInfo();
    }
  }
  // With a transaction still open the installed program is the journal's business.
  if (finished) finished = RestoreUnstartableProgram(report);
  if (finished) finished = RepairVersionRecord(report);
  CleanUp();
  if (!finished) return std::unexpected(finished.error());
  return report;
}

Result<void> Updater::FinishJournal(RecoveryReport& report) {
  auto journal = ReadJournal(*config_);
  if (journal && !*journal) return {};
  // A journal that cannot be read (nothing this program writes) is taken for an update's.
  const UpdateJournal* j = journal ? &**journal : nullptr;
  const bool rollback = j && j->operation == UpdateJournal::Operation::kRollback;
  const std::string version = j ? j->version : std::string("unknown");
  report.interruptedVersion = version;
  const std::string failed =
      rollback ? std::string("failed to finish interrupted rollback")
               : base::Sprintf("failed to undo interrupted update to %s", version);

  // The update's commit is version.json naming the release: then it stands, whatever the
  // backup holds.
  if (j && !rollback) {
    auto committed = VersionFileNames(j->version, j->build);
    if (!committed) return Wrap(failed, committed.error());
    if (*committed) {
      (void)RemoveJournal(*config_);
      report.journal = RecoveryReport::Journal::kUpdateFinished;
      report.version = j->version;
      return {};
    }
  }

  auto backup = rollback_.GetBackupInfo();
  if (!backup) {
    // A record that is there but could not be read this time (an I/O error, too many open
    // files) keeps the journal, for a next run that reads it.
    if (!rollback_.BackupInfoGone()) {
      return Wrap(failed, Error::Wrap("no backup available", backup.error()));
    }
    return KeepInstalled(j, "no backup record", report);
  }
  // The undo brings back what the journal says it does, or nothing: a backup of another
  // version (a later backup over the one the journal was written for), or one without the
  // program, would put another program in place under the journal's version, or none.
  if (j && (backup->version != j->backupVersion || backup->build != j->backupBuild)) {
    return KeepInstalled(j,
                         base::Sprintf("the backup holds version %s+%d, not %s+%d", backup->version,
                                       backup->build, j->backupVersion, j->backupBuild),
                         report);
  }
  if (!rollback_.HasStartableProgram()) {
    return KeepInstalled(j, base::Sprintf("the backup holds no %s", kMainProgram), report);
  }

  if (rollback) {
    if (auto r = FinishRollback(version, *backup); !r) return Wrap(failed, r.error());
    report.journal = RecoveryReport::Journal::kRollbackFinished;
    report.version = backup->version;
    return {};
  }

  // Without a readable journal the release stands when version.json names anything but the
  // backup's version.
  if (!j) {
    auto current = checker_.ReadStored();
    if (!current) return Wrap(failed, Error::Wrap("failed to read version info", current.error()));
    const LocalVersionInfo& named = current->record;
    const bool standing = current->state == StoredVersion::State::kRecord &&
                          !(named.version == backup->version && named.build == backup->build);
    if (standing) {
      (void)RemoveJournal(*config_);
      report.journal = RecoveryReport::Journal::kUpdateFinished;
      report.version = named.version;
      report.interruptedVersion = named.version;
      return {};
    }
  }
  if (auto r = UndoToBackup(); !r) return Wrap(failed, r.error());
  (void)RemoveJournal(*config_);
  report.journal = RecoveryReport::Journal::kUpdateUndone;
  report.version = backup->version;
  return {};
}

Result<void> Updater::KeepInstalled(const UpdateJournal* journal, const std::string& why,
                                    RecoveryReport& report) {
  const bool rollback = journal && journal->operation == UpdateJournal::Operation::kRollback;
  const std::string failed =
      rollback ? std::string("failed to finish interrupted rollback")
               : base::Sprintf("failed to undo interrupted update to %s",
                               journal ? journal->version : std::string("unknown"));
  auto stored = checker_.RecordToRewrite();
  if (!stored) return Wrap(failed, Error::Wrap("failed to read version info", stored.error()));
  LocalVersionInfo record = std::move(*stored);

  // What is installed: an update's release (its files are in place, or some of them), the
  // version whose crash a rollback was undoing (unless its record already names the backup's
  // version, which it writes only once the backup's program is back), and without a readable
  // journal whatever version.json names.
  bool write = false;
  if (journal && !rollback) {
    write = record.version != journal->version || record.build != journal->build;
    if (write) {
      record.version = journal->version;
      record.build = journal->build;
      record.installedAt = clock_.Now();
    }
  } else if (rollback) {
    const bool restored =
        record.version == journal->backupVersion && record.build == journal->backupBuild;
    if (!restored && record.version != journal->version) {
      record.version = journal->version;
      record.build = journal->build;
      record.installedAt = clock_.Now();
      write = true;
    }
    // The version did crash; it stays installed, and no crash record is left for a rollback
    // with a backup that is not the one meant.
    if (!restored) {
      const size_t before = record.failedVersions.size();
      AddFailed(record.failedVersions, journal->version);
      write = write || record.failedVersions.size() != before;
    }
  }
  if (write) {
    if (auto s = checker_.saveLocalVersion(record); !s) {
      return Wrap(failed, Error::Wrap("failed to save version info", s.error()));
    }
  }
  if (rollback) (void)crash_.ClearCrashInfo();
  (void)RemoveJournal(*config_);
  report.journal =
      rollback ? RecoveryReport::Journal::kRollbackKept : RecoveryReport::Journal::kUpdateKept;
  report.version = record.version.empty() ? std::string(kUnknownVersion) : record.version;
  report.reason = why;
  return {};
}

Result<void> Updater::RestoreUnstartableProgram(RecoveryReport& report) {
  if (IsStartable(rollback_.getAppDir() / kMainProgram) || !rollback_.HasStartableProgram()) {
    return {};
  }
  auto restored = [&]() -> Result<BackupInfo> {
    auto backup = rollback_.GetBackupInfo();
    if (!backup) return std::unexpected(backup.error());
    // When version.json names the backup's version already, every moment of the restore
    // is that version's.
    auto named = VersionFileNames(backup->version, backup->build);
    if (!named) return std::unexpected(named.error());
    if (*named) {
      if (auto r = rollback_.Restore(); !r) return std::unexpected(r.error());
      return backup;
    }
    // Otherwise the restore is a transaction as an update is, so that a kill or a failed
    // write never leaves the backup's program under the other version's name. The journal
    // records the installed version as an update over the backup; then version.json names
    // the backup's version, which makes that update one that did not stand, so that from
    // here on the next run's Recover undoes it, which is this restore; then the restore; the
    // journal goes last. A kill before version.json was written leaves the journal of an
    // update that stands: Recover drops it, and this step comes again.
    auto current = checker_.ReadStored();
    if (!current) return Wrap("failed to read version info", current.error());
    const bool recorded = current->state == StoredVersion::State::kRecord;
    UpdateJournal journal{
        .operation = UpdateJournal::Operation::kUpdate,
        .version = recorded ? current->record.version : std::string(kUnknownVersion),
        .build = recorded ? current->record.build : 0,
        .backupVersion = backup->version,
        .backupBuild = backup->build,
        .startedAt = clock_.Now()};
    if (auto w = WriteJournal(*config_, journal); !w) {
      return Wrap("failed to save update journal", w.error());
    }
    auto record = BackupRecord(*backup, {});
    if (!record) return std::unexpected(record.error());
    if (auto s = checker_.saveLocalVersion(*record); !s) {
      return Wrap("failed to save version info", s.error());
    }
    if (auto r = rollback_.Restore(); !r) return std::unexpected(r.error());
    (void)RemoveJournal(*config_);  // one that stays is undone again, to the same files
    return backup;
  }();
  if (!restored) return Wrap("failed to restore missing application", restored.error());
  report.programRestored = true;
  report.version = restored->version;
  return {};
}

std::optional<PlacedVersion> Updater::VersionInPlace() const {
  using Source = PlacedVersion::Source;
  auto backup = rollback_.GetBackupInfo();
  // The backup's copy in place: compared by content, since a transaction may have stopped on
  // either side of replacing the program.
  auto backupInPlace = [&](const UpdateJournal* j) {
    if (!backup ||
        (j && (backup->version != j->backupVersion || backup->build != j->backupBuild))) {
      return false;
    }
    auto installed = HashFile(rollback_.getAppDir() / kMainProgram);
    auto saved = HashFile(rollback_.getBackupDir() / kMainProgram);
    return installed && saved && *installed == *saved;
  };
  if (JournalPresent(*config_)) {
    // While a journal stands version.json may name the other side of the transaction.
    auto journal = ReadJournal(*config_);
    if (journal && *journal) {
      const UpdateJournal& j = **journal;
      if (backupInPlace(&j)) return PlacedVersion{j.backupVersion, j.backupBuild, Source::kJournal};
      return PlacedVersion{j.version, j.build, Source::kJournal};
    }
  }
  auto stored = checker_.ReadStored();
  if (stored && stored->state == StoredVersion::State::kRecord) {
    return PlacedVersion{stored->record.version, stored->record.build, Source::kRecord};
  }
  // version.json cannot be read or understood now: what this process last read or wrote in
  // it (the version the update just installed, say), the backup's version when its copy is in
  // place, or the crash record's when the program has not changed since the start it records.
  if (auto known = checker_.LastKnown()) {
    return PlacedVersion{known->version, known->build, Source::kKnown};
  }
  if (backupInPlace(nullptr)) return PlacedVersion{backup->version, backup->build, Source::kBackup};
  if (auto crash = crash_.GetCrashInfo();
      crash && crash->startTime && !crash->version.empty() && crash->version != kUnknownVersion) {
    struct stat st {};
    const fs::path program = rollback_.getAppDir() / kMainProgram;
    if (::stat(program.c_str(), &st) == 0) {
      const auto changed = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) +
              std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (changed <= *crash->startTime)
        return PlacedVersion{crash->version, 0, Source::kCrashRecord};
    }
  }
  return std::nullopt;
}

std::string Updater::InstalledVersion() const {
  auto placed = VersionInPlace();
  return placed ? placed->version : std::string(kUnknownVersion);
}

Result<void> Updater::RepairVersionRecord(RecoveryReport& report) {
  auto stored = checker_.ReadStored();
  // One that cannot be read now is left for the steps that read it, which stop.
  if (!stored || stored->state != StoredVersion::State::kDamaged) return {};
  auto& repair = report.versionRecord;
  repair.damage = stored->damage;
  repair.failedKept = stored->record.failedVersions;
  auto placed = VersionInPlace();
  if (!placed) return {};
  LocalVersionInfo record = std::move(stored->record);
  // The build that the damaged record still holds belongs to its version, which is the one in
  // place unless the record names another.
  const bool ownBuild =
      record.build != 0 && (record.version.empty() || record.version == placed->version);
  record.build = ownBuild ? record.build : placed->build;
  record.version = placed->version;
  if (!record.installedAt) record.installedAt = clock_.Now();
  if (auto s = checker_.saveLocalVersion(record); !s) {
    return Wrap("failed to repair version info", s.error());
  }
  repair.version = placed->version;
  repair.source = placed->source;
  return {};
}

std::unique_ptr<Updater> NewUpdater(UpdateConfig config, BytesView publicKey,
                                    const base::Clock& clock) {
  return std::make_unique<Updater>(std::move(config), publicKey, clock);
}

}  // namespace orvane::updater
