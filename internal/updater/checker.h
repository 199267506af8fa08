#pragma once
// The update check: fetch the manifest, verify it, compare it with version.json and decide
// whether this installation takes the release.
#include <memory>
#include <optional>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/httpclient/client.h"
#include "internal/updater/update.h"
#include "internal/updater/version_info.h"

namespace orvane::updater {

struct CheckResult {
  bool updateAvailable = false;
  bool eligible = false;
  Version currentVersion;
  Version newVersion;
  std::optional<Manifest> manifest;  // none when fetching or verification failed
  std::optional<Error> error;        // the error that ended the check
};

// The check client: whole-request limit checkTimeout, TLS handshake 10 s, a new connection
// per request, no proxy from the environment.
httpclient::ClientOptions CheckClientOptions(const UpdateConfig& config);
// The download client: whole-request limit downloadTimeout, TLS 1.2 at least, handshake
// 10 s, 30 s from the end of the request to the response headers.
httpclient::ClientOptions DownloadClientOptions(const UpdateConfig& config);

// What version.json holds, as read now.
struct StoredVersion {
  enum class State { kMissing, kRecord, kDamaged };
  State state = State::kMissing;
  // kRecord: the record; kDamaged: what the file still holds (SalvageLocalVersion).
  LocalVersionInfo record;
  // kDamaged: "<path> is damaged: <the parser's error>".
  std::string damage;
};

// A version and build that version.json named when this process last read or wrote it.
struct KnownVersion {
  std::string version;
  int64_t build = 0;
};

class Checker {
 public:
  Checker(std::shared_ptr<const UpdateConfig> config, httpclient::Client client, Bytes publicKey,
          const base::Clock& clock = base::SystemClock());

  // The result comes back on failure too, with error set (and returned as the Error). A
  // version.json that is there but cannot be read or understood fails the check before the
  // manifest is asked for ("failed to read version info: %w"); only a missing one is 0.0.0.
  CheckResult Check(const Context& ctx) const;
  Result<Manifest> fetchManifest(const Context& ctx) const;
  // One read of version.json, parsed; every failure (missing, unreadable, damaged) is an error.
  Result<LocalVersionInfo> loadLocalVersion() const;
  // version.json as it stands. A read that finds no record is made once more before the file
  // counts as damaged: a read that met another writer's file half-written sees it whole the
  // next time. An error when the file is there but cannot be read now (an I/O error, a full
  // disk, too many open files), which a later run may get through.
  Result<StoredVersion> ReadStored() const;
  // version.json for a step that compares with it or labels a backup with it: nullopt when
  // there is none; an error when it cannot be read now, or when what is there is no record
  // (neither a version nor "nothing installed"). Only a missing file is "no version".
  Result<std::optional<LocalVersionInfo>> LoadRecordOrNone() const;
  // version.json for a step that writes a record of a version it knows (a restore, the undo
  // of an update): the record; what a damaged one still holds (its failed list, the versions
  // that failed before, is never dropped for the damage of another member); an empty record
  // when there is none. An error only when it cannot be read now.
  Result<LocalVersionInfo> RecordToRewrite() const;
  Result<void> saveLocalVersion(const LocalVersionInfo& info) const;
  // Refused when version.json is damaged: a record of the failed list alone would take the
  // place of the version it names (FinishRollback writes the whole record instead).
  Result<void> MarkVersionFailed(std::string_view version) const;
  // What version.json named at its last read or write by this checker that succeeded, for a
  // caller that must name the installed version when the file cannot be read at that moment.
  std::optional<KnownVersion> LastKnown() const;

 private:
  // The file's bytes, or (text empty) the error that says it is not there.
  struct StoredRecord {
    std::optional<std::string> text;
    std::optional<Error> missing;
  };
  Result<StoredRecord> LoadRecord() const;
  // One read, classified.
  Result<StoredVersion> ReadStoredOnce() const;
  void Remember(const LocalVersionInfo& info) const;

  std::shared_ptr<const UpdateConfig> config_;
  httpclient::Client client_;
  Bytes publicKey_;
  const base::Clock& clock_;
  // Set by the reads and writes that succeed; the checker is used by one thread at a time.
  mutable std::optional<KnownVersion> known_;
};

}  // namespace orvane::updater
