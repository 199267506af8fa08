#pragma once
// Independent checks of token signatures with OpenSSL, for tests.
#include <openssl/types.h>

#include <filesystem>
#include <optional>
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

// `openssl cms -verify -inform DER`, the independent verifier of CMS signatures: how to call it.
struct CmsVerifyCall {
  // The signature: its DER bytes, or (when not empty) the file holding them.
  BytesView signature;
  std::filesystem::path signatureFile;
  // The content a detached signature covers (-content); nullopt for an enveloping one.
  std::optional<BytesView> detachedContent;
  // How far the signer is checked: kNone (-noverify) checks the signature over the signed
  // attributes alone; kChain adds the signer's chain up to an anchor of caPem (-CAfile caPem
  // -purpose any: put the whole chain there); kCades also requires the signing-certificate-v2
  // attribute to name the signer (-cades).
  enum class Trust { kNone, kChain, kCades };
  Trust trust = Trust::kCades;
  std::string caPem;
  bool binary = true;  // -binary: the content's bytes as they are, no CRLF canonicalisation
};
struct CmsVerdict {
  bool ok = false;      // exit status 0 and "Verification successful"
  std::string output;   // the command line, then what it wrote to standard output and error
  std::string content;  // what -out wrote: the enveloped content, or the detached one
  std::string signers;  // the signers' certificates (-signer), PEM
};
CmsVerdict OpensslCmsVerify(const CmsVerifyCall& call);

}  // namespace orvane::testing
