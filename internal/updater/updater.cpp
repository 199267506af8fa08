#include "internal/updater/updater.h"

#include <cstdio>
#include <string>

#include "internal/base/format.h"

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
  return NewConfigMigrator(dir ? *dir : std::filesystem::path());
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
      applier_(config_, ComponentQueue(progress_)),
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

  if (auto r = rollback_.Backup(installed); !r) {
    progress_->TrySend(Event(UpdateState::kFailed, {}, "Backup failed: " + r.error().Message()));
    return Wrap("backup failed", r.error());
  }

  progress_->TrySend(Event(UpdateState::kDownloading));
  auto files = downloader_.DownloadAll(ctx, manifest);
  if (!files) {
    progress_->TrySend(
        Event(UpdateState::kFailed, {}, "Download failed: " + files.error().Message()));
    return Wrap("download failed", files.error());
  }

  progress_->TrySend(Event(UpdateState::kApplying, "Installing update..."));
  if (auto applied = applier_.Apply(*files); !applied) {
    progress_->TrySend(Event(UpdateState::kRollback));
    if (auto restored = rollback_.Restore(); !restored) {
      return Wrap(base::Sprintf("update failed and rollback failed: %v, rollback", applied.error()),
                  restored.error());
    }
    progress_->TrySend(Event(UpdateState::kFailed, {},
                             "Update failed, rolled back: " + applied.error().Message()));
    return Wrap("update failed, rolled back", applied.error());
  }

  if (manifest.configSchemaVersion > 0) {
    if (auto m = migrator_.Migrate(manifest.configSchemaVersion); !m) {
      PrintStdout(base::Sprintf("Warning: config migration failed: %v\n", m.error()));
    }
  }

  const base::TimePoint now = clock_.Now();
  LocalVersionInfo record{.version = manifest.version,
                          .build = manifest.build,
                          .installedAt = now,
                          .configSchemaVersion = manifest.configSchemaVersion,
                          .lastUpdateCheck = now,
                          .failedVersions = installed.failedVersions};
  if (auto s = checker_.saveLocalVersion(record); !s) {
    PrintStdout(base::Sprintf("Warning: failed to save version info: %v\n", s.error()));
  }

  (void)downloader_.CleanPending();
  (void)applier_.CleanOldFiles();

  UpdateProgress done = Event(UpdateState::kComplete);
  done.percentage = 100;
  progress_->TrySend(std::move(done));

  auto newVersion = manifest.GetVersion();
  PrintStdout(base::Sprintf("Update complete: %s -> %s\n", installed.version,
                            newVersion ? newVersion->String() : std::string("0.0.0")));
  return {};
}

Result<bool> Updater::CheckAndRollbackIfNeeded() {
  auto [should, crashedVersion] = crash_.ShouldRollback();
  if (!should) return false;
  if (!rollback_.GetBackupInfo()) return Fail("rollback needed but no backup available");

  progress_->TrySend(Event(UpdateState::kRollback));
  if (auto r = rollback_.Restore(); !r) return Wrap("rollback failed", r.error());

  if (auto m = checker_.MarkVersionFailed(crashedVersion); !m) {
    PrintStdout(base::Sprintf("Warning: failed to mark version as failed: %v\n", m.error()));
  }

  if (auto backup = rollback_.GetBackupInfo(); backup) {
    LocalVersionInfo record{.version = backup->version,
                            .build = backup->build,
                            .installedAt = clock_.Now(),
                            .configSchemaVersion = 0,
                            .lastUpdateCheck = std::nullopt,
                            .failedVersions = {}};
    // The failed list as it stands now, the version that just crashed included.
    if (auto current = checker_.loadLocalVersion(); current) {
      record.failedVersions = std::move(current->failedVersions);
    }
    (void)checker_.saveLocalVersion(record);
  }

  (void)crash_.ClearCrashInfo();
  progress_->TrySend(Event(UpdateState::kComplete));
  return true;
}

std::unique_ptr<Updater> NewUpdater(UpdateConfig config, BytesView publicKey,
                                    const base::Clock& clock) {
  return std::make_unique<Updater>(std::move(config), publicKey, clock);
}

}  // namespace orvane::updater
