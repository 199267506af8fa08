#pragma once
// Zip archives for release tests, made with libzip at test time.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvane::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  std::optional<mode_t> mode;  // Unix mode bits; none: libzip's default attributes
  bool dir = false;
  std::optional<uint32_t> rawAttributes;  // Unix external attributes as they stand
};

enum class ZipMethod { kDeflate, kStore };

// Writes the archive with the entries in the given order and returns its bytes; a libzip
// failure is reported as a test failure (and an empty result).
std::string MakeZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries,
                    ZipMethod method = ZipMethod::kDeflate);

}  // namespace orvane::testing
