#pragma once
#include <cstddef>
#include <filesystem>

#include "internal/base/clock.h"

namespace orvane::pkcs11 {

// Bounds on what a token's listing reads, so a module that never ends a search (or a token
// stuffed with objects) cannot keep a scan going for ever.
struct ListingLimits {
  size_t findBatch = 10;               // handles asked for per C_FindObjects
  size_t maxCertificateObjects = 512;  // handles taken from one search at most
};

// What the token operations take from their surroundings. The defaults are the program's.
struct Options {
  const base::Clock* clock = nullptr;  // nullptr: the system clock
  std::filesystem::path driversDir;    // empty: appdata::DriversDir()
  ListingLimits limits;

  const base::Clock& Clock() const { return clock != nullptr ? *clock : base::SystemClock(); }
  std::filesystem::path DriversDir() const;
};

}  // namespace orvane::pkcs11
