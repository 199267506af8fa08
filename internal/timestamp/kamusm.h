#pragma once
// The authentication of the national timestamp service (KAMUSM): each request carries, in an
// HTTP header named `identity`, the customer number and the request's message digest
// encrypted under a key derived from the customer's password (PBKDF2-HMAC-SHA-256 over a
// fresh salt, 100 iterations; AES-256-CBC with a fresh IV). The exchange itself is
// GetTimestampTokenKAMUSM (timestamp.h).
//
// The password never reaches the output, and neither does anything computed from it: the
// progress lines show the encrypted block and the header value by their lengths only.
//
// Thread-safe; calls share nothing but the random source.
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/progress.h"
#include "internal/debug/debug.h"

namespace orvane::timestamp {

// ESYAReqEx ::= SEQUENCE { customerID INTEGER, salt OCTET STRING (8), iterationCount INTEGER
// (100), iv OCTET STRING (16), encryptedData OCTET STRING (48 for a 32-byte digest) }
struct ESYAReqEx {
  int64_t CustomerID = 0;
  Bytes Salt;
  int64_t IterationCount = 100;
  Bytes IV;
  Bytes EncryptedData;
};

// DER of the record: 87 bytes for a customer number of two content octets. Refuses a salt
// other than 8 bytes, an IV other than 16 bytes, encrypted data that is not whole AES blocks,
// and a customer number or iteration count below 1.
Result<Bytes> EncodeESYAReqEx(const ESYAReqEx& record);

// The customer number in a user name: its ASCII digits 0 to 9 in order, everything else
// (letters, digits of other scripts) skipped. 0 when there are none, or only zeros. A number
// beyond 2^63-1 fails with "customer number too large (at most 9223372036854775807)".
Result<int64_t> CustomerNumberFromUserName(std::string_view user);

// The build's default customer number, which stands in for 0.
int64_t DefaultCustomerID();

// The `identity` header value: the DER of ESYAReqEx in lower-case hexadecimal (174 characters
// for the 87-byte record). customerID 0 means the default customer number; an empty password
// means the default password. Errors: "salt generation: %v", "iv generation: %v",
// "key derivation: %v", "aes cipher: %v", "asn1 marshal: %v", and a negative customer number.
// Its progress lines (sizes, salt and IV; never the password or what depends on it) go
// through progress.
Result<std::string> CreateKAMUSMAuth(BytesView digest, int64_t customerID,
                                     std::string_view password, base::ProgressSink& progress);

// PKCS#7 padding (RFC 5652 6.3): the data followed by n copies of the byte n, n being
// blockSize - len % blockSize (1 to blockSize). blockSize must be 1 to 255.
Result<Bytes> pkcs7Pad(BytesView data, size_t blockSize);

}  // namespace orvane::timestamp
