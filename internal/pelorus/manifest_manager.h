#pragma once
// The update server's manifest store: the current release manifest, kept in manifest.json of
// the releases folder and in memory, handed out as a freshly signed copy for every request.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/manifest/manifest.h"
#include "internal/manifest/signing.h"

namespace orvane::pelorus {

// The file that holds the current manifest, inside the releases folder.
inline constexpr const char* kManifestFileName = "manifest.json";

// Thread-safety: every method may be called from any thread. The manifest in service is an
// immutable value behind a pointer: readers (GetSignedManifest, Current) hold a lock only to
// copy that pointer, then copy and sign outside it, so any number sign at once and a write
// of manifest.json (which waits for the disk) never holds them up; nor can a steady stream
// of them starve a writer. Reload and UpdateRollout are serialised by a writer lock held
// across reading or writing the file; each puts its new manifest into service (swaps the
// pointer) only once the file is read or written, so a request signs either the old manifest
// or the new one, never a change whose write failed.
class ManifestManager {
 public:
  // Loads the signing key ("failed to load private key: %w") and then the manifest (Reload).
  // The clock gives the signed copies their timestamps and the default manifest its date.
  static Result<std::unique_ptr<ManifestManager>> New(
      std::filesystem::path releasesDir, const std::filesystem::path& keyPath,
      const base::Clock& clock = base::SystemClock());

  // Reads manifest.json again. A missing file is replaced by the default manifest (written
  // to the folder, which is created when missing). On any failure the manifest in service
  // stays as it was: "failed to read manifest: %w", "failed to parse manifest: %w", or the
  // error of writing the default.
  Result<void> Reload();

  // A copy of the current manifest signed now, with a new nonce: "no manifest loaded",
  // "failed to sign manifest: %w".
  Result<manifest::Manifest> GetSignedManifest() const;

  // Sets the rollout percentage (the caller checks its range) and writes manifest.json. The
  // change takes effect only when the file was written: "no manifest loaded", or the error of
  // writing it.
  Result<void> UpdateRollout(int64_t percentage);

  // The manifest in service, unsigned (nullopt before the first successful load).
  std::optional<manifest::Manifest> Current() const;
  const std::filesystem::path& ReleasesDir() const { return releasesDir_; }

 private:
  ManifestManager(std::filesystem::path releasesDir, manifest::SigningKey key,
                  const base::Clock& clock)
      : releasesDir_(std::move(releasesDir)), key_(std::move(key)), clock_(clock) {}

  // Writes the manifest as manifest.json (indented, mode 0644, replaced atomically). The
  // caller holds writeMu_.
  Result<void> SaveManifest(const manifest::Manifest& manifest) const;
  manifest::Manifest CreateDefaultManifest() const;
  // The manifest in service (null before the first load), and its replacement.
  std::shared_ptr<const manifest::Manifest> InService() const;
  void PutInService(std::shared_ptr<const manifest::Manifest> next);

  const std::filesystem::path releasesDir_;
  const manifest::SigningKey key_;  // built once, when the key file was read
  const base::Clock& clock_;
  std::mutex writeMu_;     // serialises Reload and UpdateRollout, and so manifest.json
  mutable std::mutex mu_;  // guards the pointer manifest_ (never held across other work)
  std::shared_ptr<const manifest::Manifest> manifest_;
};

}  // namespace orvane::pelorus
