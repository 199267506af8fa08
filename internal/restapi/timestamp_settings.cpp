#include "internal/restapi/timestamp_settings.h"

#include <openssl/evp.h>

#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/memory.h"
#include "internal/base/openssl.h"
#include "internal/restapi/reply.h"
#include "timestamp_settings_key.h"

namespace orvane::restapi {
namespace {

constexpr size_t kBlock = 16;

struct Store {
  std::shared_mutex mu;
  std::shared_ptr<const TimestampConfig> current;
};

Store& TheStore() {
  static Store* store = new Store();  // never destroyed: request tasks may read it at exit
  return *store;
}

using base::Wipe;

const EVP_CIPHER* EcbFor(size_t keySize) {
  switch (keySize) {
    case 16:
      return EVP_aes_128_ecb();
    case 24:
      return EVP_aes_192_ecb();
    case 32:
      return EVP_aes_256_ecb();
    default:
      return nullptr;
  }
}

// Every whole block decrypted on its own (ECB, no padding handling by OpenSSL).
Result<Bytes> DecryptBlocks(const EVP_CIPHER* cipher, std::string_view key, BytesView data) {
  base::OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), cipher, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return std::unexpected(base::OpenSslError("cipher creation error"));
  }
  Bytes out(data.size() + kBlock);
  int n = 0, tail = 0;
  if (EVP_DecryptUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) !=
          1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1) {
    Wipe(out);
    return std::unexpected(base::OpenSslError("decryption error"));
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// Every occurrence of from replaced by to, left to right; a replacement is not searched again
// and occurrences do not overlap ("aaa" with "aa" replaced holds one).
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t pos; (pos = s.find(from, start)) != std::string_view::npos;
       start = pos + from.size()) {
    out.append(s.substr(start, pos - start)).append(to);
  }
  out.append(s.substr(start));
  return out;
}

// The pieces between the separators: n+1 pieces for n separators, empty pieces kept.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t pos; (pos = s.find(sep, start)) != std::string_view::npos; start = pos + sep.size()) {
    pieces.emplace_back(s.substr(start, pos - start));
  }
  pieces.emplace_back(s.substr(start));
  return pieces;
}

}  // namespace

void SetTimestampConfig(TimestampConfig config) {
  std::shared_ptr<const TimestampConfig> record(new TimestampConfig(std::move(config)),
                                                [](const TimestampConfig* c) {
                                                  Wipe(const_cast<TimestampConfig*>(c)->Password);
                                                  delete c;
                                                });
  Wipe(config.Password);
  Store& s = TheStore();
  std::shared_ptr<const TimestampConfig> old;
  {
    std::unique_lock lock(s.mu);
    old = std::exchange(s.current, std::move(record));
  }
  // The old record (and its password) goes outside the lock, once its last reader is done.
}

std::shared_ptr<const TimestampConfig> GetTimestampConfig() {
  Store& s = TheStore();
  std::shared_lock lock(s.mu);
  return s.current;
}

Result<Bytes> pkcs5UnPadding(BytesView data) {
  if (data.empty()) return Fail("invalid padding size");
  size_t n = data.back();
  if (n == 0 || n > kBlock || n > data.size()) return Fail("invalid padding size");
  for (size_t i = data.size() - n; i < data.size(); ++i) {
    if (data[i] != n) return Fail("invalid padding");
  }
  return Bytes(data.begin(), data.end() - static_cast<std::ptrdiff_t>(n));
}

Result<std::string> Decrypt(std::string_view text, std::string_view key) {
  if (key.empty()) key = settings::kTimestampSettingsKey;
  // Non-strict, as RFC 4648 section 3.5 leaves it to a decoder: unused bits of the final
  // quantum that are not zero are ignored, and line breaks are skipped.
  auto decoded = base::Base64DecodeLenient(text);
  if (!decoded) return Wrap("base64 decode error", decoded.error());
  const EVP_CIPHER* cipher = EcbFor(key.size());
  if (cipher == nullptr) {
    return Fail(
        base::Sprintf("cipher creation error: crypto/aes: invalid key size %d", key.size()));
  }
  if (decoded->size() < kBlock || decoded->size() % kBlock != 0) {
    return Fail("ciphertext is not a multiple of the block size");
  }
  auto plain = DecryptBlocks(cipher, key, *decoded);
  if (!plain) return std::unexpected(plain.error());
  auto unpadded = pkcs5UnPadding(*plain);
  Wipe(*plain);
  if (!unpadded) return Wrap("unpadding error", unpadded.error());
  std::string out(unpadded->begin(), unpadded->end());
  Wipe(*unpadded);
  return out;
}

httpserver::Response handleInitializeCert(const httpserver::Request& request,
                                          std::string_view key) {
  if (!IsGet(request)) return MethodNotAllowed();
  auto value = request.Query().Get("timestamp");
  if (!value || value->empty()) return Text(400, "Missing timestamp parameter");
  std::string param = ReplaceAll(ReplaceAll(*value, "ravix*", "+"), "ravix%", "&");
  std::vector<std::string> pieces = Split(param, "timestamp");
  if (pieces.size() != 3) {
    return Text(400,
                base::Sprintf("Invalid timestamp format: expected 3 parts, got %d", pieces.size()));
  }
  static constexpr std::string_view kWhat[3] = {"URL", "username", "password"};
  std::string plain[3];
  for (size_t i = 0; i < 3; ++i) {
    auto r = Decrypt(pieces[i], key);
    if (!r) {
      for (std::string& p : plain) Wipe(p);
      return Text(400, base::Sprintf("Error decrypting timestamp %s: %v", kWhat[i], r.error()));
    }
    plain[i] = std::move(*r);
  }
  TimestampConfig config{plain[0], plain[1], std::move(plain[2])};
  Wipe(plain[2]);  // a moved-from text may keep its bytes (short-string buffer)
  SetTimestampConfig(std::move(config));
  Wipe(config.Password);  // what the move left behind (a short text stays in place)
  // Logged once published, so that the line never tells of settings not yet in use.
  LogLine("Timestamp configuration initialized: URL=%s, Username=%s", plain[0], plain[1]);
  return Text(200, "true");
}

namespace detail {
void ResetTimestampConfigForTesting() {
  Store& s = TheStore();
  std::unique_lock lock(s.mu);
  s.current.reset();
}
}  // namespace detail

}  // namespace orvane::restapi
