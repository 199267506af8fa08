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

class Checker {
 public:
  Checker(std::shared_ptr<const UpdateConfig> config, httpclient::Client client, Bytes publicKey,
          const base::Clock& clock = base::SystemClock());

  // The result comes back on failure too, with error set (and returned as the Error). A
  // version.json that is there but cannot be read fails the check before the manifest is
  // asked for ("failed to read version info: %w"); a missing or damaged one is 0.0.0.
  CheckResult Check(const Context& ctx) const;
  Result<Manifest> fetchManifest(const Context& ctx) const;
  Result<LocalVersionInfo> loadLocalVersion() const;
  // version.json for a step that compares with it, rewrites it or labels a backup with it:
  // nullopt when there is none, or when what is there is no record (nothing in it can be
  // kept); an error when the file is there but cannot be read now (an I/O error, a full disk,
  // too many open files), which a later run may get through. Only a missing file is "no
  // version".
  Result<std::optional<LocalVersionInfo>> LoadRecordOrNone() const;
  Result<void> saveLocalVersion(const LocalVersionInfo& info) const;
  Result<void> MarkVersionFailed(std::string_view version) const;

 private:
  // The file's bytes, or (text empty) the error that says it is not there.
  struct StoredRecord {
    std::optional<std::string> text;
    std::optional<Error> missing;
  };
  Result<StoredRecord> LoadRecord() const;

  std::shared_ptr<const UpdateConfig> config_;
  httpclient::Client client_;
  Bytes publicKey_;
  const base::Clock& clock_;
};

}  // namespace orvane::updater
