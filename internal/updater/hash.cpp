#include "internal/updater/hash.h"

#include <openssl/sha.h>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/format.h"

namespace orvane::updater {

std::string HashBytes(BytesView data) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  return base::HexEncode(digest);
}

Result<std::string> HashFile(const std::filesystem::path& path) {
  auto content = base::ReadFile(path);
  if (!content) return Wrap("failed to read file", content.error());
  return HashBytes(std::string_view(*content));
}

Result<void> VerifyFileHash(const std::filesystem::path& path, std::string_view expected) {
  auto got = HashFile(path);
  if (!got) return std::unexpected(got.error());
  if (*got != expected)
    return Fail(base::Sprintf("hash mismatch: expected %s, got %s", expected, *got));
  return {};
}

}  // namespace orvane::updater
