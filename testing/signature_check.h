#pragma once
// Independent checks of token signatures with OpenSSL, for tests.
#include <openssl/types.h>

#include "internal/base/bytes.h"

namespace orvane::testing {

// Whether sig is a valid RSA PKCS#1 v1.5 SHA-256 signature of data by cert's key.
bool VerifyRsaSha256(X509* cert, BytesView data, BytesView sig);
// Whether sig (raw r||s, as PKCS#11 CKM_ECDSA gives it) is a valid ECDSA signature of the
// SHA-256 digest of data by cert's key.
bool VerifyEcdsaRawSha256(X509* cert, BytesView data, BytesView sig);
// SHA-256 of data.
Bytes Sha256(BytesView data);

}  // namespace orvane::testing
