#pragma once
// SHA-256 of release files, as the manifest writes them: 64 lower-case hex digits.
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace orvane::updater {

std::string HashBytes(BytesView data);
inline std::string HashBytes(std::string_view data) { return HashBytes(AsBytes(data)); }

// The hash of the whole file, read through one buffer. Error: "failed to read file: %w".
Result<std::string> HashFile(const std::filesystem::path& path);

// Compares as text, so upper-case digits never match: "hash mismatch: expected %s, got %s".
// HashFile's error is returned as it is.
Result<void> VerifyFileHash(const std::filesystem::path& path, std::string_view expected);

}  // namespace orvane::updater
