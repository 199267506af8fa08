/*
 * Keeps the release manifest in service for the update server: it loads the signing key, reads or
 * creates manifest.json, and hands out signed copies. Readers take the shared pointer under mu_
 * through InService and work on their own copy. Reload and UpdateRollout hold writeMu_ while they
 * touch the file, and call PutInService only after the file step succeeded.
 */
#include "internal/pelorus/manifest_manager.h"

#include <openssl/crypto.h>

#include <mutex>

#include "internal/base/files.h"

namespace orvane::pelorus {

using manifest::Manifest;

// The key is loaded before Reload, so a key error ends the start before the releases folder is
// created. A Reload failure makes New fail too.
Result<std::unique_ptr<ManifestManager>> ManifestManager::New(std::filesystem::path releasesDir,
                                                              const std::filesystem::path& keyPath,
                                                              const base::Clock& clock) {
  auto bytes = manifest::LoadPrivateKey(keyPath);
  if (!bytes) return Wrap("failed to load private key", bytes.error());
  auto key = manifest::SigningKey::FromBytes(*bytes);
  // The raw key bytes are wiped as soon as the key is built from them and before either result is
  // checked, so they are cleared on both paths.
  OPENSSL_cleanse(bytes->data(), bytes->size());
  if (!key) return Wrap("failed to load private key", key.error());
  std::unique_ptr<ManifestManager> manager(
      new ManifestManager(std::move(releasesDir), std::move(*key), clock));
  if (auto r = manager->Reload(); !r) return std::unexpected(r.error());
  return manager;
}

Manifest ManifestManager::CreateDefaultManifest() const {
  Manifest m;
  m.version = "1.0.0";
  m.build = 1;
  m.releaseDate = base::FormatRFC3339(clock_.Now());
  m.minLauncherVersion = "1.0.0";
  m.rolloutPercentage = 100;
  m.files = manifest::FileMap{};
  m.changelog = manifest::Changelog{};
  m.configSchemaVersion = 1;
  return m;
}

Result<void> ManifestManager::SaveManifest(const Manifest& manifest) const {
  if (auto r = base::MakeDirs(releasesDir_, 0755); !r) {
    return Wrap("failed to create releases directory", r.error());
  }
  std::string text = manifest::EncodeManifest(manifest, base::JsonWriter::Layout::kIndented);
  // Replaced atomically: a reload, a file server request or a crash sees the old file or the
  // new one, never half of one.
  return base::WriteFileAtomic(releasesDir_ / kManifestFileName, text, 0644);
}

std::shared_ptr<const Manifest> ManifestManager::InService() const {
  std::lock_guard lock(mu_);
  return manifest_;
}

void ManifestManager::PutInService(std::shared_ptr<const Manifest> next) {
  std::lock_guard lock(mu_);
  manifest_.swap(next);
  // The old manifest (the last reference, unless a request still signs it) goes after the
  // lock, as next leaves scope.
}

Result<void> ManifestManager::Reload() {
  std::lock_guard writer(writeMu_);
  const std::filesystem::path path = releasesDir_ / kManifestFileName;
  std::error_code ec;
  // symlink_status inspects a link itself, so only a path that does not exist at all counts as
  // missing. A dangling link goes on to the read, which fails.
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) {
    auto fresh = std::make_shared<const Manifest>(CreateDefaultManifest());
    auto saved = SaveManifest(*fresh);
    // At start there is nothing else to serve; later, a failed write keeps what was served.
    if (saved || !InService()) PutInService(std::move(fresh));
    return saved;
  }
  // The same limits bound the bytes read and the parse.
  const manifest::ManifestLimits limits;
  auto text = base::ReadFileLimited(path, limits.json.maxBytes);
  if (!text) return Wrap("failed to read manifest", text.error());
  auto parsed = manifest::ParseManifest(*text, limits);
  if (!parsed) return Wrap("failed to parse manifest", parsed.error());
  PutInService(std::make_shared<const Manifest>(std::move(*parsed)));
  return {};
}

Result<Manifest> ManifestManager::GetSignedManifest() const {
  auto current = InService();
  if (!current) return Fail("no manifest loaded");
  // The copy is made outside mu_. Timestamp, nonce and signature change only in this copy, so the
  // stored values stay in memory and in the file.
  Manifest copy = *current;
  copy.timestamp =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  copy.nonce.clear();
  copy.signature.clear();
  if (auto r = manifest::SignManifest(copy, key_, clock_); !r) {
    return Wrap("failed to sign manifest", r.error());
  }
  return copy;
}

Result<void> ManifestManager::UpdateRollout(int64_t percentage) {
  std::lock_guard writer(writeMu_);
  auto current = InService();  // only writers change it, and they wait for this one
  if (!current) return Fail("no manifest loaded");
  // A new object is built from the current one. The manifest in service is never changed in place,
  // because readers may still hold it.
  auto next = std::make_shared<Manifest>(*current);
  next->rolloutPercentage = percentage;
  if (auto r = SaveManifest(*next); !r) return r;
  // It is put in service only after the save succeeded. The percentage itself is stored as given.
  PutInService(std::move(next));
  return {};
}

std::optional<Manifest> ManifestManager::Current() const {
  auto current = InService();
  if (!current) return std::nullopt;
  return *current;
}

}  // namespace orvane::pelorus
