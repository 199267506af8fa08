#pragma once
// The timestamp settings that web applications push to the local signing service through
// /ravix/signer/InitiliazeCert, and the store the signing routes read them from.
//
// The `timestamp` query value holds three texts joined by the word "timestamp": the URL, the
// user name and the password, each encrypted with AES-128 under the settings key, 16-byte
// block by block (no IV, no chaining: ECB), after PKCS#7 padding, and Base64-encoded with the
// standard alphabet and padding. In the value "ravix*" stands for "+" and "ravix%" for "&"
// (characters the pages' query building would otherwise mangle).
//
// The settings live in memory only; none exist until a page pushes them. The key is a build
// setting (ORVANE_TIMESTAMP_SETTINGS_KEY) that is never printed, logged or written; tests pass
// their own through the key parameters. The password of a published record is wiped when the
// last holder of the record lets go; it is never logged.
//
// Thread-safety: the store is one process-wide reference behind a read-write lock. A record,
// once published, never changes: a reader keeps using the one it got while a later push
// publishes another in its place. Two concurrent pushes leave the one that published last.
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/httpserver/http.h"

namespace orvane::restapi {

struct TimestampConfig {
  std::string URL;       // the timestamp source handed to the signature engines
  std::string Username;  // for the timestamp server
  std::string Password;  // for the timestamp server
};

// Publishes config as the current record (under the write lock).
void SetTimestampConfig(TimestampConfig config);
// The current record, or nullptr before the first successful push (under the read lock).
std::shared_ptr<const TimestampConfig> GetTimestampConfig();

// The plain text of one encrypted piece: Base64 (standard alphabet, padded, read by
// base::Base64DecodeLenient; errors "base64 decode error: illegal base64 data at input byte
// N"), then AES-ECB under key ("cipher creation
// error: crypto/aes: invalid key size N" unless it is 16, 24 or 32 bytes), a ciphertext of at
// least one whole block ("ciphertext is not a multiple of the block size"), then
// pkcs5UnPadding ("unpadding error: ..."). The bytes come back as they are (no character-set
// check). key empty: the build's settings key.
Result<std::string> Decrypt(std::string_view text, std::string_view key = {});
// PKCS#7 padding removed: "invalid padding size" when the input is empty or its last byte n is
// 0, above 16 or above the length; "invalid padding" when one of the last n bytes is not n.
Result<Bytes> pkcs5UnPadding(BytesView data);

// /ravix/signer/InitiliazeCert. Replies (text/plain, no line feed): 200 "true"; 400 "Missing
// timestamp parameter", "Invalid timestamp format: expected 3 parts, got N", or "Error
// decrypting timestamp URL|username|password: <Decrypt's error>" (the store untouched).
// Logs the URL and user name of a successful push, nothing for a failed one. key: as Decrypt.
httpserver::Response handleInitializeCert(const httpserver::Request& request,
                                          std::string_view key = {});

namespace detail {
// Tests: back to no record, as at program start.
void ResetTimestampConfigForTesting();
}  // namespace detail

}  // namespace orvane::restapi
