// One-time codes that unlock a debug session (RFC 6238 over RFC 4226), and the unlock key.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include "debug_unlock_key.h"
#include "internal/base/encoding.h"
#include "internal/debug/debug.h"

namespace orvane::debug {
namespace {

constexpr int64_t kTimeStep = 30;  // seconds (RFC 6238 section 4, the default X)
constexpr int kWindowSteps = 20;   // steps accepted either side of now: about 10 minutes
constexpr size_t kCodeDigits = 6;

// The key is held as four masked quarters in an order of their own: held piece j is quarter
// kHeldQuarter[j] of the key, and quarter i of the key is held piece kJoinOrder[i].
constexpr std::array<size_t, 4> kHeldQuarter = {2, 0, 3, 1};
constexpr std::array<size_t, 4> kJoinOrder = {1, 3, 0, 2};

consteval bool OrdersMatch() {
  for (size_t i = 0; i < 4; ++i) {
    if (kHeldQuarter[kJoinOrder[i]] != i || kJoinOrder[i] == i) return false;
  }
  return true;
}
static_assert(OrdersMatch(), "the join order must undo the held order and differ from it");

consteval bool IsBase32Key(std::string_view key) {
  if (key.size() != 16) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7');
    if (!ok) return false;
  }
  return true;
}
static_assert(IsBase32Key(build::UnlockKeyText()),
              "the unlock key must be 16 characters of the base32 alphabet");
static_assert(build::UnlockMask() >= 1 && build::UnlockMask() <= 255,
              "the unlock mask must be a non-zero byte");

consteval std::array<detail::SecretPiece, 4> MaskPieces() {
  constexpr std::string_view key = build::UnlockKeyText();
  constexpr auto mask = static_cast<uint8_t>(build::UnlockMask());
  std::array<detail::SecretPiece, 4> pieces{};
  for (size_t j = 0; j < 4; ++j) {
    for (size_t k = 0; k < 4; ++k) {
      pieces[j][k] =
          static_cast<uint8_t>(static_cast<uint8_t>(key[kHeldQuarter[j] * 4 + k]) ^ mask);
    }
  }
  return pieces;
}

// Only the masked bytes reach the object file.
constexpr std::array<detail::SecretPiece, 4> kHeldPieces = MaskPieces();
// Read at run time, so that the optimiser cannot fold the unmasking back into the key's text.
const volatile uint8_t kMask = static_cast<uint8_t>(build::UnlockMask());

// The decoded key, wiped when it goes.
struct KeyBytes {
  Bytes bytes;
  ~KeyBytes() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// Upper-cased and decoded as base32 without padding; false when it does not decode.
bool DecodeKey(std::string_view key, KeyBytes& out) {
  std::string upper(key);
  bool ok = true;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '=') ok = false;  // the key is written without padding
  }
  if (ok) {
    auto decoded = base::Base32Decode(upper);
    if (decoded) {
      out.bytes = std::move(*decoded);
    } else {
      ok = false;
    }
  }
  if (!upper.empty()) OPENSSL_cleanse(upper.data(), upper.size());
  return ok;
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// RFC 4226 section 5.3: HOTP of the counter, dynamically truncated, as kCodeDigits digits.
std::string CodeAt(const Bytes& key, int64_t unixSeconds) {
  uint64_t counter = static_cast<uint64_t>(FloorDiv(unixSeconds, kTimeStep));
  unsigned char message[8];
  for (int i = 7; i >= 0; --i) {
    message[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  static const unsigned char kNoKey = 0;  // HMAC wants a pointer even for an empty key
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  if (HMAC(EVP_sha1(), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()), message,
           sizeof message, digest, &digestLen) == nullptr ||
      digestLen < 20) {
    return {};
  }
  size_t offset = digest[digestLen - 1] & 0x0f;
  uint32_t binary = (static_cast<uint32_t>(digest[offset] & 0x7f) << 24) |
                    (static_cast<uint32_t>(digest[offset + 1]) << 16) |
                    (static_cast<uint32_t>(digest[offset + 2]) << 8) |
                    static_cast<uint32_t>(digest[offset + 3]);
  OPENSSL_cleanse(digest, sizeof digest);
  std::string code(kCodeDigits, '0');
  uint32_t rest = binary % 1'000'000;
  for (size_t i = kCodeDigits; i-- > 0;) {
    code[i] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  return code;
}

}  // namespace

bool ValidateTOTP(std::string_view code) {
  if (code.size() != kCodeDigits) return false;
  std::string key = detail::AssembleSecret();
  bool valid = detail::ValidateTOTP(code, key, detail::CurrentClock());
  OPENSSL_cleanse(key.data(), key.size());
  return valid;
}

namespace detail {

std::string GenerateTOTP(std::string_view key, int64_t unixSeconds) {
  KeyBytes bytes;
  if (!DecodeKey(key, bytes)) return {};
  return CodeAt(bytes.bytes, unixSeconds);
}

bool ValidateTOTP(std::string_view code, std::string_view key, const base::Clock& clock) {
  if (code.size() != kCodeDigits) return false;
  KeyBytes bytes;
  if (!DecodeKey(key, bytes)) return false;
  int64_t now = std::chrono::floor<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  for (int i = -kWindowSteps; i <= kWindowSteps; ++i) {
    std::string expected = CodeAt(bytes.bytes, now + kTimeStep * i);
    if (expected.size() == kCodeDigits &&
        CRYPTO_memcmp(expected.data(), code.data(), kCodeDigits) == 0) {
      return true;
    }
  }
  return false;
}

std::array<SecretPiece, 4> GetSecretParts() { return kHeldPieces; }

std::string AssembleSecret() {
  std::array<SecretPiece, 4> pieces = GetSecretParts();
  uint8_t mask = kMask;
  std::string key(16, '\0');
  for (size_t i = 0; i < 4; ++i) {
    const SecretPiece& piece = pieces[kJoinOrder[i]];
    for (size_t k = 0; k < 4; ++k) key[i * 4 + k] = static_cast<char>(piece[k] ^ mask);
  }
  return key;
}

}  // namespace detail
}  // namespace orvane::debug
