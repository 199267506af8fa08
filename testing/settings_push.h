#pragma once
// The timestamp settings as a web application pushes them to the local signing service: the
// value of InitiliazeCert's `timestamp` parameter, each part encrypted by `openssl enc` (an
// independent implementation of AES-128-ECB with PKCS#7 padding) under the settings key.
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvane::testing {

// plain encrypted by `openssl enc -aes-128-ecb` under key (PKCS#7 padding unless noPad, then
// plain must be whole blocks), as one Base64 line.
Result<std::string> OpenSslEncrypt(std::string_view plain, std::string_view key,
                                   bool noPad = false);

// The `timestamp` parameter for the three settings, before URL encoding: the encrypted URL,
// user name and password joined by "timestamp", each "+" written "ravix*" as the pages do.
Result<std::string> TimestampPushParameter(std::string_view url, std::string_view user,
                                           std::string_view password, std::string_view key);

}  // namespace orvane::testing
