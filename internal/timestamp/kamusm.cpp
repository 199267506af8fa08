/*
 * Builds a national timestamp request and sends it. A key is derived from the password with
 * PBKDF2-HMAC-SHA256 over a random salt, and the PKCS#7-padded digest is encrypted with
 * AES-256-CBC under it. The customer number, salt, iteration count, IV and ciphertext are
 * DER-encoded as one SEQUENCE, whose hex becomes the "identity" header of the POST.
 * NationalTokenForDigest takes the customer number from the digits of the user name, builds that
 * header and a TimeStampReq, and posts them through detail::PostQuery. It hands a 200 reply to
 * detail::TokenFromReply. Progress goes to the options' sink, and only sizes are printed for the
 * ciphertext and the encoded value.
 */
#include "internal/timestamp/kamusm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <limits>

#include "internal/asn1/der.h"
#include "internal/asn1/digest.h"
#include "internal/base/encoding.h"
#include "internal/base/openssl.h"
#include "internal/timestamp/exchange.h"
#include "internal/timestamp/timestamp.h"
#include "national_settings.h"

namespace orvane::timestamp {
namespace {

constexpr size_t kSaltBytes = 8;
constexpr size_t kIVBytes = 16;
constexpr size_t kKeyBytes = 32;  // AES-256
constexpr int kIterations = 100;
// pkcs7Pad always adds between 1 and 16 bytes, so a 32-byte SHA-256 digest becomes 48 bytes, three
// whole blocks.
constexpr size_t kAESBlock = 16;

using base::CipherCtxPtr;

// Wipes a secret buffer when it goes out of scope, on every path.
class Wipe {
 public:
  // The buffer must outlive the Wipe. Copies are deleted so that one buffer is not cleansed twice
  // through two owners.
  Wipe(void* p, size_t n) : p_(p), n_(n) {}
  ~Wipe() { OPENSSL_cleanse(p_, n_); }
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;

 private:
  void* p_;
  size_t n_;
};

Result<Bytes> RandomBytes(size_t n, std::string_view what) {
  Bytes out(n);
  // RAND_bytes takes an int length; the callers here only ask for kSaltBytes or kIVBytes.
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    return std::unexpected(Error::Wrap(what, base::OpenSslError("RAND_bytes")));
  }
  return out;
}

}  // namespace

int64_t DefaultCustomerID() { return build::kDefaultCustomerID; }

// The pad byte value equals the pad length, so the block size must fit in one byte, hence the 1 to
// 255 range. Data already a whole number of blocks still gets a full block: 32 bytes with
// blockSize 16 gives n = 16 and 48 bytes out, while 20 bytes gives n = 12.
Result<Bytes> pkcs7Pad(BytesView data, size_t blockSize) {
  if (blockSize == 0 || blockSize > 255) {
    return Fail(base::Sprintf("pkcs7Pad: block size %d is not between 1 and 255", blockSize));
  }
  size_t n = blockSize - data.size() % blockSize;
  Bytes out(data.begin(), data.end());
  out.insert(out.end(), n, static_cast<uint8_t>(n));
  return out;
}

// Rejects records that CreateKAMUSMAuth could never produce, then encodes the five fields in this
// fixed order.
Result<Bytes> EncodeESYAReqEx(const ESYAReqEx& record) {
  if (record.CustomerID < 1) return Fail("customer number must be positive");
  if (record.Salt.size() != kSaltBytes) return Fail("salt must be 8 bytes");
  if (record.IterationCount < 1) return Fail("iteration count must be positive");
  if (record.IV.size() != kIVBytes) return Fail("IV must be 16 bytes");
  if (record.EncryptedData.empty() || record.EncryptedData.size() % kAESBlock != 0) {
    return Fail("encrypted data must be whole AES blocks");
  }
  using namespace asn1;
  return Sequence({IntegerValue(record.CustomerID), OctetStringView(record.Salt),
                   IntegerValue(record.IterationCount), OctetStringView(record.IV),
                   OctetStringView(record.EncryptedData)})
      .Encode();
}

// All ASCII digits are joined wherever they stand, so "ab12c3" gives 123. A name without digits
// gives 0, which CreateKAMUSMAuth turns into the default customer.
Result<int64_t> CustomerNumberFromUserName(std::string_view user) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t number = 0;
  // Bytes rather than code points: every byte of a non-ASCII UTF-8 character is 0x80 or
  // above, so both walks find the same ASCII digits.
  for (char c : user) {
    if (c < '0' || c > '9') continue;
    int digit = c - '0';
    // Overflow test without overflowing: number * 10 + digit fits only if number <= (kMax - digit)
    // / 10 in integer division.
    if (number > (kMax - digit) / 10) {
      return Fail("customer number too large (at most 9223372036854775807)");
    }
    number = number * 10 + digit;
  }
  return number;
}

Result<std::string> CreateKAMUSMAuth(BytesView digest, int64_t customerID,
                                     std::string_view password, base::ProgressSink& progress) {
  const base::Progress out = base::Progress::Plain(progress);
  out.Println(">>> Creating KAMUSM Auth...");
  if (customerID < 0) return Fail("customer number must not be negative");
  // Zero selects the build's default customer; negatives were refused just above.
  const int64_t id = customerID == 0 ? build::kDefaultCustomerID : customerID;
  out.Printf("Using CustomerID: %d\n", id);

  auto salt = RandomBytes(kSaltBytes, "salt generation");
  if (!salt) return std::unexpected(salt.error());
  out.Printf("Salt: %s\n", base::HexEncode(*salt));
  auto iv = RandomBytes(kIVBytes, "iv generation");
  if (!iv) return std::unexpected(iv.error());
  out.Printf("IV: %s\n", base::HexEncode(*iv));

  // An empty password falls back to the build's default secret.
  const std::string_view secret = password.empty() ? build::kDefaultPassword : password;
  uint8_t key[kKeyBytes];
  Wipe wipeKey(key, sizeof key);
  if (PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()), salt->data(),
                        static_cast<int>(salt->size()), kIterations, EVP_sha256(),
                        static_cast<int>(sizeof key), key) != 1) {
    return std::unexpected(Error::Wrap("key derivation", base::OpenSslError("PBKDF2")));
  }
  out.Println("Key derived (PBE)");

  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv->data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return std::unexpected(Error::Wrap("aes cipher", base::OpenSslError("AES-256-CBC")));
  }
  auto padded = pkcs7Pad(digest, kAESBlock);
  if (!padded) return std::unexpected(padded.error());
  // Leaves a spare block for EncryptFinal. With padding off it writes nothing, so written + last
  // equals the padded size.
  Bytes encrypted(padded->size() + kAESBlock);
  int written = 0;
  int last = 0;
  if (EVP_EncryptUpdate(ctx.get(), encrypted.data(), &written, padded->data(),
                        static_cast<int>(padded->size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), encrypted.data() + written, &last) != 1) {
    return std::unexpected(Error::Wrap("aes encrypt", base::OpenSslError("AES-256-CBC")));
  }
  encrypted.resize(static_cast<size_t>(written + last));
  // The encrypted block is a function of the password: with the digest, salt and IV it would
  // let anyone who reads the output test guesses of the password. Its size only.
  out.Printf("Hash encrypted: %d bytes (not shown)\n", encrypted.size());

  ESYAReqEx record{id, std::move(*salt), kIterations, std::move(*iv), std::move(encrypted)};
  auto der = EncodeESYAReqEx(record);
  if (!der) return Wrap("asn1 marshal", der.error());

  // The DER starts with 0x30, so the big-number form of the bytes is two digits per byte.
  std::string value = base::HexEncode(*der);
  out.Printf("Auth ASN.1 size: %d bytes\n", der->size());
  out.Printf("Auth hex length: %d chars\n", value.size());
  // The value carries the encrypted block (above): its length only.
  out.Printf("Auth hex (raw): %d chars (not shown)\n", value.size());
  out.Printf("Auth hex (BigInt): %d chars (not shown)\n", value.size());
  out.Println("");
  return value;
}

Result<Bytes> GetTimestampTokenKAMUSM(BytesView data, std::string_view user,
                                      std::string_view password, const Options& options) {
  return detail::NationalTokenForDigest(asn1::Sha256(data), user, password, options);
}

namespace detail {

Result<Bytes> NationalTokenForDigest(BytesView sha256, std::string_view user,
                                     std::string_view password, const Options& options) {
  auto number = CustomerNumberFromUserName(user);
  if (!number) return std::unexpected(number.error());

  const base::Progress out = ProgressOf(options);
  out.Println(">>> Fetching KAMUSM Timestamp...");
  out.Printf("TSA URL: %s\n", httpclient::RedactUrl(options.nationalURL));
  // Mirrors the zero-to-default substitution that CreateKAMUSMAuth makes, so the log shows the
  // number actually sent.
  if (*number != 0) {
    out.Printf("Customer ID: %d (from InitializeCert)\n\n", *number);
  } else {
    out.Printf("Customer ID: %d (default)\n\n", build::kDefaultCustomerID);
  }

  const BytesView digest = sha256;
  out.Printf("Message hash (SHA-256): %s\n", base::HexEncode(digest));

  auto auth = CreateKAMUSMAuth(digest, *number, password, out.Sink());
  if (!auth) return Wrap("create auth", auth.error());

  auto req = NewTimeStampReq(digest);
  if (!req) return Wrap("marshal TSReq", req.error());
  auto der = EncodeTimeStampReq(*req);
  if (!der) return Wrap("marshal TSReq", der.error());
  out.Printf("Request size: %d bytes\n", der->size());

  // Checked before the post is built, so a bad URL fails with the same error PostQuery would give,
  // without a request being prepared.
  if (auto ok = detail::CheckRequestUrl(options.nationalURL); !ok) {
    return std::unexpected(ok.error());
  }
  detail::Post post;
  post.url = options.nationalURL;
  post.headers.Add("Content-Type", "application/timestamp-query");
  post.headers.Add("Accept", "application/timestamp-reply");
  post.headers.Add("identity", std::move(*auth));
  post.body = std::string(AsText(*der));
  // Captures out by reference, which is sound only because PostQuery calls onStatus before it
  // returns.
  post.onStatus = [&out](int status) { out.Printf("HTTP Response Code: %d\n", status); };

  out.Println(">>> Sending HTTP POST...");
  auto reply = detail::PostQuery(post, options);
  if (!reply) return std::unexpected(reply.error());
  // Any status other than 200 fails with the status line and raw body, and the body is never
  // parsed as a TimeStampResp.
  if (reply->status != 200) {
    return Fail(
        base::Sprintf("HTTP %d: %s\nResponse: %s", reply->status, reply->statusLine, reply->body));
  }
  auto token = detail::TokenFromReply(reply->body, *req);
  if (!token) return std::unexpected(token.error());
  out.Println("✓ KAMUSM Timestamp fetched successfully!");
  return token;
}

}  // namespace detail
}  // namespace orvane::timestamp
