#pragma once
// The release the launcher's tests offer: version 1.1.0, build 2, for every launcher from
// 1.0.0 and every machine. Not signed.
#include <cstdint>
#include <string>

#include "internal/manifest/manifest.h"
#include "internal/updater/hash.h"

namespace orvane::launcher::testrelease {

// Its version, date and reach, with no file.
inline manifest::Manifest Base() {
  manifest::Manifest m;
  m.version = "1.1.0";
  m.build = 2;
  m.releaseDate = "2026-05-01T09:00:00+03:00";
  m.minLauncherVersion = "1.0.0";
  m.rolloutPercentage = 100;
  return m;
}

// With one file, a zip served at url, and no changelog.
inline manifest::Manifest OneZip(const std::string& url, const std::string& zip) {
  manifest::Manifest m = Base();
  m.files = manifest::FileMap{
      {"app.zip", {url, updater::HashBytes(zip), static_cast<int64_t>(zip.size())}}};
  m.changelog = manifest::Changelog{};
  return m;
}

}  // namespace orvane::launcher::testrelease
