#pragma once
// The release manifest that the update server signs and the launcher verifies, its JSON form
// and the exact bytes that the Ed25519 signature covers. Shared by the launcher's updater and
// the update server; it needs nothing of either.
//
// Both sides build the signed bytes from the in-memory record, never from received or stored
// bytes, so the encoder here is the one definition of them:
//   compact JSON, members in the order of the struct below, every member present, signature
//   written as ""; integers in plain decimal; texts escaped by base::JsonWriter; files and
//   changelog written as null when absent and otherwise with their keys in ascending byte
//   order (std::map's order: char_traits<char> compares as unsigned char).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json_read.h"
#include "internal/base/json_writer.h"

namespace orvane::manifest {

// One file of a release.
struct FileInfo {
  std::string url;     // "url": where the launcher downloads it (http or https)
  std::string sha256;  // "sha256": 64 lower-case hex digits, compared as text
  int64_t size = 0;    // "size": bytes; below 1 means unknown and unchecked

  bool operator==(const FileInfo&) const = default;
};

using FileMap = std::map<std::string, FileInfo>;
using Changelog = std::map<std::string, std::string>;

// A version as major.minor.patch+build; 0.0.0+0 stands for "no known version".
struct Version {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  int64_t build = 0;

  // "1.2.3": the build left out.
  std::string String() const;
  // "1.2.3+4".
  std::string FullString() const;
  // -1, 0 or 1: major, then minor, patch and build, each as a signed number.
  int Compare(const Version& other) const;

  bool operator==(const Version&) const = default;
};

// The release manifest. Members are listed in their JSON order, which is also the order of
// the signed bytes.
struct Manifest {
  std::string version;                 // "version": major.minor.patch (a "+build" suffix tolerated)
  int64_t build = 0;                   // "build": replaces any build number in version
  std::string releaseDate;             // "release_date": RFC 3339; carried and signed only
  std::string minLauncherVersion;      // "min_launcher_version": carried and signed only
  int64_t rolloutPercentage = 0;       // "rollout_percentage": >= 100 all, <= 0 none
  std::optional<FileMap> files;        // "files": absent (null) differs from empty ({})
  std::optional<Changelog> changelog;  // "changelog": absent (null) differs from empty ({})
  int64_t configSchemaVersion = 0;     // "config_schema_version": > 0 asks for a migration
  int64_t timestamp = 0;               // "timestamp": seconds since 1970 at signing
  std::string nonce;                   // "nonce": at least 16 bytes
  std::string signature;               // "signature": Base64 of the 64-byte Ed25519 signature

  // ParseVersion of version, with the build taken from build.
  Result<Version> GetVersion() const;
  // The update check's completeness test: version, build, at least one file, timestamp,
  // nonce and signature all present.
  bool IsValid() const;
  // release_date read as RFC 3339.
  Result<base::TimePoint> GetReleaseDate() const;

  bool operator==(const Manifest&) const = default;
};

// Limits for reading a manifest from outside (a reply body, manifest.json).
struct ManifestLimits {
  base::JsonLimits json{.maxBytes = 4 << 20, .maxDepth = 8};
};

// A launcher reads at most this many bytes of a manifest reply; the rest is not read, so a
// longer reply fails to parse there.
inline constexpr size_t kMaxReplyBytes = 1 << 20;

// Reads a manifest from its JSON text. The text must be one JSON object and nothing else;
// members not listed above are ignored, a member that occurs twice counts with its last
// value, a member that is null keeps its zero value (files and changelog become absent), and
// integers must be whole numbers within 64 bits. Errors name the offending member.
Result<Manifest> ParseManifest(std::string_view json, const ManifestLimits& limits = {});

// The manifest as JSON: compact (the form sent to launchers) or indented by two spaces (the
// form of manifest.json), the signature as it stands. No line end after the closing brace.
std::string EncodeManifest(const Manifest& manifest,
                           base::JsonWriter::Layout layout = base::JsonWriter::Layout::kCompact);

// The bytes that the signature covers: EncodeManifest of a copy whose signature is empty.
// (Kept as a Result: the verifier reports a failure here as "failed to serialize manifest".)
Result<std::string> SignedBytes(const Manifest& manifest);

// Reads "major.minor.patch+build", else "major.minor.patch" (build 0), ignoring whatever
// follows; numbers may carry a sign and leading blanks. Otherwise
// "invalid version format: <text>".
Result<Version> ParseVersion(std::string_view text);

}  // namespace orvane::manifest
