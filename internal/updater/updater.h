#pragma once
// The updater facade the launcher drives: the check, the update run as a small transaction
// (backup, download, install, restore on failure, migrate, record) and the crash rollback.
//
// One Updater is used by one thread at a time; only its progress queue is read by another
// task (the launcher's progress monitor) while an update runs.
#include <memory>

#include "internal/base/bytes.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/updater/checker.h"
#include "internal/updater/installer.h"
#include "internal/updater/migrator.h"
#include "internal/updater/rollback.h"
#include "internal/updater/update.h"

namespace orvane::updater {

class Updater {
 public:
  Updater(UpdateConfig config, BytesView publicKey, const base::Clock& clock = base::SystemClock());

  Result<CheckResult> CheckForUpdate(const Context& ctx);
  Result<LocalVersionInfo> GetCurrentVersion() const;
  Result<void> PerformUpdate(const Context& ctx, const Manifest& manifest);
  // True when a rollback was done.
  Result<bool> CheckAndRollbackIfNeeded();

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
};

std::unique_ptr<Updater> NewUpdater(UpdateConfig config, BytesView publicKey,
                                    const base::Clock& clock = base::SystemClock());

}  // namespace orvane::updater
