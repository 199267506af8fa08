#pragma once
// Independent checks of token signatures with OpenSSL, for tests.
#include <openssl/types.h>

#include <string>

#include "internal/base/bytes.h"

namespace orvane::testing {

// Whether sig is a valid SHA-256 signature of data by cert's key: PKCS#1 v1.5 for an RSA key,
// a DER ECDSA-Sig-Value for an EC key.
bool VerifySha256(X509* cert, BytesView data, BytesView sig);
// Whether sig is a valid RSA PKCS#1 v1.5 SHA-256 signature of data by cert's key.
inline bool VerifyRsaSha256(X509* cert, BytesView data, BytesView sig) {
  return VerifySha256(cert, data, sig);
}
// Whether sig (raw r||s, as PKCS#11 CKM_ECDSA gives it) is a valid ECDSA signature of the
// SHA-256 digest of data by cert's key.
bool VerifyEcdsaRawSha256(X509* cert, BytesView data, BytesView sig);
// The same with the digest md of data (EVP_sha384(), say).
bool VerifyEcdsaRaw(X509* cert, const EVP_MD* md, BytesView data, BytesView sig);
// SHA-256 of data.
Bytes Sha256(BytesView data);

// `openssl cms -verify -binary -inform DER` of an enveloping signature, the enveloped content
// written out and compared with content. With caPem empty: -noverify (the signature over the
// signed attributes alone); otherwise -cades (the signing-certificate-v2 attribute must name
// the signer) with -CAfile caPem -purpose any (the signer's chain up to that anchor).
struct CmsVerdict {
  bool ok = false;  // exit status 0 and the content as expected
  std::string output;
};
CmsVerdict OpensslCmsVerify(BytesView signature, BytesView content, const std::string& caPem);

}  // namespace orvane::testing
