// libFuzzer target: the readers of the launcher's own records (update/journal.json,
// version.json, update/backup/backup_info.json, update/crash_info.json, the update lock file
// update/update.lock.pid) on arbitrary bytes, as a damaged disk or another program could leave
// them.
//
// Beyond "no crash" it checks that whatever a reader accepts survives its writer: the record
// written and read back is the same record, so a run that reads a journal, a backup record or a
// crash record and writes it on never changes what it says. And a version record cut at any
// byte salvages only values it held (a cut inside a number is no smaller build).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/updater/journal.h"
#include "internal/updater/lock_holder.h"
#include "internal/updater/rollback.h"
#include "internal/updater/version_info.h"

namespace {

using namespace orvane::updater;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto j = ParseJournal(text)) {
    auto again = ParseJournal(EncodeJournal(*j));
    Check(again.has_value());
    Check(again->operation == j->operation && again->version == j->version &&
          again->build == j->build && again->backupVersion == j->backupVersion &&
          again->backupBuild == j->backupBuild && again->startedAt == j->startedAt);
  }
  (void)SalvageLocalVersion(text);
  if (auto v = ParseLocalVersion(text)) {
    const std::string encoded = EncodeLocalVersion(*v);
    auto again = ParseLocalVersion(encoded);
    Check(again.has_value());
    Check(again->version == v->version && again->build == v->build &&
          again->installedAt == v->installedAt && again->lastUpdateCheck == v->lastUpdateCheck &&
          again->configSchemaVersion == v->configSchemaVersion &&
          again->failedVersions == v->failedVersions);
    // Every cut of the record as the updater writes it (bounded: each cut is parsed anew).
    for (size_t cut = 0; encoded.size() <= 4096 && cut <= encoded.size(); ++cut) {
      const LocalVersionInfo s = SalvageLocalVersion(std::string_view(encoded).substr(0, cut));
      Check(s.version.empty() || s.version == v->version);
      Check(s.build == 0 || s.build == v->build);
      Check(s.configSchemaVersion == 0 || s.configSchemaVersion == v->configSchemaVersion);
      Check(
          s.failedVersions.size() <= v->failedVersions.size() &&
          std::equal(s.failedVersions.begin(), s.failedVersions.end(), v->failedVersions.begin()));
    }
  }
  if (auto b = ParseBackupInfo(text)) {
    auto again = ParseBackupInfo(EncodeBackupInfo(*b));
    Check(again.has_value());
    Check(again->version == b->version && again->build == b->build &&
          again->createdAt == b->createdAt && again->files == b->files);
  }
  if (auto c = ParseCrashInfo(text)) {
    auto again = ParseCrashInfo(EncodeCrashInfo(*c));
    Check(again.has_value());
    Check(again->version == c->version && again->startTime == c->startTime &&
          again->crashed == c->crashed && again->exitCode == c->exitCode);
  }
  if (auto h = ParseLockHolder(text)) {
    // A value that is not one word is written as one, and then stays as it is.
    auto again = ParseLockHolder(EncodeLockHolder(*h));
    Check(again.has_value() && again->pid == h->pid && again->startTime == h->startTime);
    Check(ParseLockHolder(EncodeLockHolder(*again)) == again);
  }
  return 0;
}
