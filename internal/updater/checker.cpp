#include "internal/updater/checker.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/httputil.h"
#include "internal/manifest/verify.h"
#include "internal/updater/hash.h"
#include "internal/updater/machine_id.h"

namespace orvane::updater {

namespace {

// A zero time limit in the settings means none; the HTTP layer wants a positive one, so
// "none" is a limit no update run comes near.
constexpr std::chrono::milliseconds kNoLimit = std::chrono::hours(24 * 365);
constexpr std::chrono::milliseconds kTlsHandshakeLimit{10'000};
constexpr std::chrono::milliseconds kResponseHeaderLimit{30'000};
// Release files of unknown size (size below 1 in the manifest) are still capped.
constexpr uint64_t kMaxDownloadBytes = uint64_t{4} << 30;
constexpr std::string_view kUserAgent = "Orvane-Updater/1.0";

std::chrono::milliseconds LimitOrNone(std::chrono::milliseconds d) {
  return d.count() > 0 ? d : kNoLimit;
}

// The manifest URL with machine_id set to the hash of the machine identifier and the query
// written anew, keys in ascending order and form-encoded. The fragment is not sent. Only a text
// that is no URL reference at all fails here; one that names no server the client can ask
// (empty, relative, without a host) fails as the request.
Result<std::string> ManifestRequestURL(std::string_view url, std::string_view machineIdHash) {
  if (auto ok = httpclient::CheckURLReference(url); !ok) return std::unexpected(ok.error());
  std::string_view rest = url.substr(0, url.find('#'));
  std::string_view base = rest;
  std::string_view rawQuery;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    base = rest.substr(0, q);
    rawQuery = rest.substr(q + 1);
  }
  base::QueryValues query = base::ParseQuery(rawQuery);
  query.Set("machine_id", std::string(machineIdHash));
  return std::string(base) + "?" + query.Encode();
}

}  // namespace

httpclient::ClientOptions CheckClientOptions(const UpdateConfig& config) {
  httpclient::ClientOptions o;
  o.timeout = LimitOrNone(config.checkTimeout);
  o.tlsHandshakeTimeout = kTlsHandshakeLimit;
  o.maxBodyBytes = manifest::kMaxReplyBytes;  // a longer body is cut and fails to parse
  o.truncateLongBodies = true;
  o.proxy.clear();
  return o;
}

httpclient::ClientOptions DownloadClientOptions(const UpdateConfig& config) {
  httpclient::ClientOptions o;
  o.timeout = LimitOrNone(config.downloadTimeout);
  o.tlsHandshakeTimeout = kTlsHandshakeLimit;
  o.responseHeaderTimeout = kResponseHeaderLimit;
  o.minTls12 = true;
  o.maxBodyBytes = kMaxDownloadBytes;
  o.truncateLongBodies = false;
  o.proxy.clear();
  return o;
}

Checker::Checker(std::shared_ptr<const UpdateConfig> config, httpclient::Client client,
                 Bytes publicKey, const base::Clock& clock)
    : config_(std::move(config)),
      client_(std::move(client)),
      publicKey_(std::move(publicKey)),
      clock_(clock) {}

CheckResult Checker::Check(const Context& ctx) const {
  CheckResult result;
  auto fail = [&](std::string_view prefix, Error cause) {
    result.error = Error::Wrap(prefix, std::move(cause));
    return result;
  };

  // The installed version as the update run reads it: a missing version.json is 0.0.0, but
  // one that is there and cannot be read now (an I/O error, a full disk, too many open files)
  // or holds no record ends the check. Taken for 0.0.0 it would offer the release to an
  // installation that may hold it already, and the launcher would name a version that is not
  // installed; the next start checks again, after its recovery has rebuilt a damaged record
  // from the other records where they tell the version.
  auto local = LoadRecordOrNone();
  if (!local) return fail("failed to read version info", local.error());
  std::optional<LocalVersionInfo> stored = std::move(*local);
  if (stored) {
    Version current = ParseVersion(stored->version).value_or(Version{});
    current.build = stored->build;
    result.currentVersion = current;
  }

  auto fetched = fetchManifest(ctx);
  if (!fetched) return fail("failed to fetch manifest", fetched.error());
  if (auto v = manifest::VerifyManifest(*fetched, publicKey_, config_->maxManifestAgeHours, clock_);
      !v) {
    return fail("manifest verification failed", v.error());
  }
  result.manifest = *fetched;
  auto newVersion = fetched->GetVersion();
  if (!newVersion) return fail("invalid version in manifest", newVersion.error());
  result.newVersion = *newVersion;
  result.updateAvailable = newVersion->Compare(result.currentVersion) > 0;

  if (result.updateAvailable) {
    const int64_t rollout = fetched->rolloutPercentage;
    if (rollout >= 100) {
      result.eligible = true;
    } else if (rollout <= 0) {
      result.eligible = false;
    } else {
      result.eligible = CalculateRolloutBucket(config_->machineID) < rollout;
    }
    if (stored && std::find(stored->failedVersions.begin(), stored->failedVersions.end(),
                            fetched->version) != stored->failedVersions.end()) {
      result.eligible = false;
    }
  }

  if (stored) {
    stored->lastUpdateCheck = clock_.Now();
    (void)saveLocalVersion(*stored);  // a failed save does not fail the check
  }
  return result;
}

Result<Manifest> Checker::fetchManifest(const Context& ctx) const {
  auto url = ManifestRequestURL(config_->manifestURL, HashBytes(config_->machineID));
  if (!url) return Wrap("invalid manifest URL", url.error());

  httpclient::Request request;
  request.method = "GET";
  request.url = *url;
  request.headers.Set("User-Agent", std::string(kUserAgent));
  request.headers.Set("Accept", "application/json");
  request.deadline = ctx.deadline;
  request.cancel = ctx.cancel;
  // The status is known once the header fields are in; a failure after that is one of
  // reading the body.
  std::optional<int> status;
  request.onHeaders = [&](const httpclient::Response& head) -> Result<void> {
    status = head.status;
    return {};
  };

  auto response = client_.Do(request);
  if (!response) {
    if (!status) return Wrap("failed to fetch manifest", response.error());
    if (*status != 200) return Fail(base::Sprintf("server returned status %d", *status));
    return Wrap("failed to read response", response.error());
  }
  if (response->status != 200) {
    return Fail(base::Sprintf("server returned status %d", response->status));
  }
  // A body over the cap arrives cut (truncated) and fails here as broken JSON.
  auto manifest = ParseManifest(response->body);
  if (!manifest) return Wrap("failed to parse manifest", manifest.error());
  if (!manifest->IsValid()) return Fail("invalid manifest: missing required fields");
  return manifest;
}

Result<LocalVersionInfo> Checker::loadLocalVersion() const {
  auto record = LoadRecord();
  if (!record) return std::unexpected(record.error());
  if (!record->text) return std::unexpected(*record->missing);
  auto parsed = ParseLocalVersion(*record->text);
  if (parsed) Remember(*parsed);
  return parsed;
}

Result<Checker::StoredRecord> Checker::LoadRecord() const {
  auto path = VersionFilePath(*config_);
  if (!path) return std::unexpected(path.error());
  // Opened and read through the seam: a read error is not an absent file, and the tests must
  // be able to tell the two apart at every opening and read.
  base::FileOps& ops = OpsOf(*config_);
  base::UniqueFd fd(ops.Open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    Error e = base::ErrnoError("open", *path, err);
    // Nothing by that name, or a file where a folder on its path should be: no record there.
    if (err == ENOENT || err == ENOTDIR) {
      return StoredRecord{.text = std::nullopt, .missing = std::move(e)};
    }
    return std::unexpected(std::move(e));
  }
  // The record is a few hundred bytes; the cap only keeps a foreign file from costing much.
  constexpr size_t kLimit = 1 << 20;
  auto text = base::ReadAll(fd.get(), *path, kLimit, ops);
  if (!text) return std::unexpected(text.error());
  return StoredRecord{.text = std::move(*text), .missing = std::nullopt};
}

Result<StoredVersion> Checker::ReadStoredOnce() const {
  auto record = LoadRecord();
  if (!record) return std::unexpected(record.error());
  StoredVersion stored;
  if (!record->text) return stored;
  auto parsed = ParseLocalVersion(*record->text);
  if (parsed) {
    Remember(*parsed);
    stored.state = StoredVersion::State::kRecord;
    stored.record = std::move(*parsed);
    return stored;
  }
  auto path = VersionFilePath(*config_);
  stored.state = StoredVersion::State::kDamaged;
  stored.record = SalvageLocalVersion(*record->text);
  stored.damage =
      base::Sprintf("%s is damaged: %s", path ? path->string() : std::string("version.json"),
                    parsed.error().Message());
  return stored;
}

Result<StoredVersion> Checker::ReadStored() const {
  auto first = ReadStoredOnce();
  if (!first || first->state != StoredVersion::State::kDamaged) return first;
  return ReadStoredOnce();
}

Result<std::optional<LocalVersionInfo>> Checker::LoadRecordOrNone() const {
  auto stored = ReadStored();
  if (!stored) return std::unexpected(stored.error());
  switch (stored->state) {
    case StoredVersion::State::kMissing:
      return std::optional<LocalVersionInfo>();
    case StoredVersion::State::kRecord:
      return std::optional<LocalVersionInfo>(std::move(stored->record));
    case StoredVersion::State::kDamaged:
      break;
  }
  return Fail(stored->damage);
}

Result<LocalVersionInfo> Checker::RecordToRewrite() const {
  auto stored = ReadStored();
  if (!stored) return std::unexpected(stored.error());
  return std::move(stored->record);
}

std::optional<KnownVersion> Checker::LastKnown() const { return known_; }

void Checker::Remember(const LocalVersionInfo& info) const {
  known_ = KnownVersion{.version = info.version, .build = info.build};
}

Result<void> Checker::saveLocalVersion(const LocalVersionInfo& info) const {
  auto path = VersionFilePath(*config_);
  if (!path) return std::unexpected(path.error());
  auto written = WriteRecord(*config_, *path, EncodeLocalVersion(info), false);
  if (written) Remember(info);
  return written;
}

Result<void> Checker::MarkVersionFailed(std::string_view version) const {
  // A record that is there but cannot be read now is not replaced by one that holds only
  // this version: the versions that failed before would be lost for good.
  auto stored = LoadRecordOrNone();
  if (!stored) return std::unexpected(stored.error());
  LocalVersionInfo info = stored->value_or(LocalVersionInfo{});
  if (std::find(info.failedVersions.begin(), info.failedVersions.end(), version) !=
      info.failedVersions.end()) {
    return {};
  }
  info.failedVersions.emplace_back(version);
  return saveLocalVersion(info);
}

}  // namespace orvane::updater
