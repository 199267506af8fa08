#include "internal/updater/updater.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "internal/base/format.h"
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

  LocalVersionInfo installed;
  if (auto loaded = checker_.loadLocalVersion(); loaded) {
    installed = std::move(*loaded);
  } else {
    installed.version = "0.0.0";
  }

  // While a journal is there the installed files may be the release's under the old
  // version's name: a backup now would save them as the old version.
  auto backedUp = [&]() -> Result<void> {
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
    CleanUp();
    progress_->TrySend(
        Event(UpdateState::kFailed, {}, "Update failed: " + journaled.error().Message()));
    return Wrap("update failed", journaled.error());
  }

  if (auto applied = applier_.Apply(*files); !applied) {
    return std::unexpected(UndoFailedUpdate(applied.error()));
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
    return std::unexpected(UndoFailedUpdate(Error::Wrap("failed to save version info", s.error())));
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

  CleanUp();

  UpdateProgress done = Event(UpdateState::kComplete);
  done.percentage = 100;
  progress_->TrySend(std::move(done));

  auto newVersion = manifest.GetVersion();
  PrintStdout(base::Sprintf("Update complete: %s -> %s\n", installed.version,
                            newVersion ? newVersion->String() : std::string("0.0.0")));
  return {};
}

Error Updater::UndoFailedUpdate(const Error& failure) {
  progress_->TrySend(Event(UpdateState::kRollback));
  if (auto restored = rollback_.Restore(); !restored) {
    // The journal stays: the next run's Recover tries the restore again.
    CleanUp();
    return Error::Wrap(base::Sprintf("update failed and rollback failed: %v, rollback", failure),
                       restored.error());
  }
  (void)RemoveJournal(*config_);  // one that stays is undone again, to the same files
  CleanUp();
  progress_->TrySend(
      Event(UpdateState::kFailed, {}, "Update failed, rolled back: " + failure.Message()));
  return Error::Wrap("update failed, rolled back", failure);
}

void Updater::CleanUp() {
  (void)downloader_.CleanPending();
  (void)applier_.CleanOldFiles();
}

Result<bool> Updater::CheckAndRollbackIfNeeded() {
  auto [should, crashedVersion] = crash_.ShouldRollback();
  if (!should) return false;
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

LocalVersionInfo Updater::BackupRecord(const BackupInfo& backup,
                                       const std::string& alsoFailed) const {
  LocalVersionInfo record{.version = backup.version,
                          .build = backup.build,
                          .installedAt = clock_.Now(),
                          .configSchemaVersion = 0,
                          .lastUpdateCheck = std::nullopt,
                          .failedVersions = {}};
  if (auto current = checker_.loadLocalVersion(); current) {
    record.failedVersions = std::move(current->failedVersions);
  }
  auto& failed = record.failedVersions;
  if (!alsoFailed.empty() && std::find(failed.begin(), failed.end(), alsoFailed) == failed.end()) {
    failed.push_back(alsoFailed);
  }
  return record;
}

bool Updater::VersionFileNames(const std::string& version, int64_t build) const {
  auto current = checker_.loadLocalVersion();
  return current && current->version == version && current->build == build;
}

Result<void> Updater::FinishRollback(const std::string& crashedVersion, const BackupInfo& backup) {
  if (auto r = rollback_.Restore(); !r) return r;

  if (auto m = checker_.MarkVersionFailed(crashedVersion); !m) {
    PrintStdout(base::Sprintf("Warning: failed to mark version as failed: %v\n", m.error()));
  }
  // The failed list as it stands now, with the version that just crashed on it whether or not
  // its mark above could be written.
  if (auto s = checker_.saveLocalVersion(BackupRecord(backup, crashedVersion)); !s) {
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
  auto finished = FinishJournal(report);
  // With a transaction still open the installed program is the journal's business.
  if (finished) finished = RestoreUnstartableProgram(report);
  CleanUp();
  if (!finished) return std::unexpected(finished.error());
  return report;
}

Result<void> Updater::FinishJournal(RecoveryReport& report) {
  auto journal = ReadJournal(*config_);
  if (journal && !*journal) return {};
  // A journal that cannot be read (nothing this program writes) is taken for an update's.
  const bool rollback = journal && (*journal)->operation == UpdateJournal::Operation::kRollback;
  const std::string version = journal ? (*journal)->version : std::string("unknown");
  report.interruptedVersion = version;
  const std::string failed =
      rollback ? std::string("failed to finish interrupted rollback")
               : base::Sprintf("failed to undo interrupted update to %s", version);

  auto backup = rollback_.GetBackupInfo();
  if (!backup) {
    // Every journal is written after its backup: without one nothing can be undone, and a
    // journal that stays would stop every later update. A record that is there but could not
    // be read this time (an I/O error, too many open files) keeps the journal, for a next run
    // that reads it.
    if (rollback_.BackupInfoGone()) (void)RemoveJournal(*config_);
    return Wrap(failed, Error::Wrap("no backup available", backup.error()));
  }

  if (rollback) {
    if (auto r = FinishRollback(version, *backup); !r) return Wrap(failed, r.error());
    report.journal = RecoveryReport::Journal::kRollbackFinished;
    report.version = backup->version;
    return {};
  }

  // The update's commit is version.json naming the release. Without a readable journal the
  // release stands when version.json names anything but the backup's version.
  auto current = checker_.loadLocalVersion();
  const bool committed = journal ? VersionFileNames((*journal)->version, (*journal)->build)
                                 : current && !VersionFileNames(backup->version, backup->build);
  if (committed) {
    (void)RemoveJournal(*config_);
    report.journal = RecoveryReport::Journal::kUpdateFinished;
    report.version = current->version;
    report.interruptedVersion = current->version;
    return {};
  }
  if (auto r = rollback_.Restore(); !r) return Wrap(failed, r.error());
  (void)RemoveJournal(*config_);
  report.journal = RecoveryReport::Journal::kUpdateUndone;
  report.version = backup->version;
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
    if (VersionFileNames(backup->version, backup->build)) {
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
    auto current = checker_.loadLocalVersion();
    UpdateJournal journal{.operation = UpdateJournal::Operation::kUpdate,
                          .version = current ? current->version : std::string("unknown"),
                          .build = current ? current->build : 0,
                          .backupVersion = backup->version,
                          .backupBuild = backup->build,
                          .startedAt = clock_.Now()};
    if (auto w = WriteJournal(*config_, journal); !w) {
      return Wrap("failed to save update journal", w.error());
    }
    if (auto s = checker_.saveLocalVersion(BackupRecord(*backup, {})); !s) {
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

std::unique_ptr<Updater> NewUpdater(UpdateConfig config, BytesView publicKey,
                                    const base::Clock& clock) {
  return std::make_unique<Updater>(std::move(config), publicKey, clock);
}

}  // namespace orvane::updater
