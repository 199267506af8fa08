/*
 * Computes SHA-256 digests as hex text, either of bytes in memory or of a file read in pieces, and
 * checks a file against an expected digest. VerifyFileHash runs HashFile and compares the two
 * texts exactly, so the expected value must match HexEncode's letter case.
 */
#include "internal/updater/hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/openssl.h"

namespace orvane::updater {

std::string HashBytes(BytesView data) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  return base::HexEncode(digest);
}

Result<std::string> HashFile(const std::filesystem::path& path) {
  // Streamed through one buffer: a release file of hundreds of MiB is never held whole.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Wrap("failed to read file", base::ErrnoError("open", path, errno));
  base::OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("failed to read file: SHA-256 unavailable");
  }
  // 1 << 20 is 1,048,576 bytes per read, so memory stays at that size whatever the file's length.
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // A read cut short by a signal is retried rather than reported as a failure.
      if (errno == EINTR) continue;
      return Wrap("failed to read file", base::ErrnoError("read", path, errno));
    }
    // Zero bytes means end of file; an empty file yields the digest of no input.
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  uint8_t digest[SHA256_DIGEST_LENGTH];
  EVP_DigestFinal_ex(ctx.get(), digest, nullptr);
  return base::HexEncode(digest);
}

Result<void> VerifyFileHash(const std::filesystem::path& path, std::string_view expected) {
  auto got = HashFile(path);
  if (!got) return std::unexpected(got.error());
  if (*got != expected)
    return Fail(base::Sprintf("hash mismatch: expected %s, got %s", expected, *got));
  return {};
}

}  // namespace orvane::updater
