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

  // The result comes back on failure too, with error set (and returned as the Error).
  CheckResult Check(const Context& ctx) const;
  Result<Manifest> fetchManifest(const Context& ctx) const;
  Result<LocalVersionInfo> loadLocalVersion() const;
  Result<void> saveLocalVersion(const LocalVersionInfo& info) const;
  Result<void> MarkVersionFailed(std::string_view version) const;

 private:
  std::shared_ptr<const UpdateConfig> config_;
  httpclient::Client client_;
  Bytes publicKey_;
  const base::Clock& clock_;
};

}  // namespace orvane::updater
