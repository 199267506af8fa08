#pragma once
// What the CMS signature engines (CAdES, and the detached CMS of PDF signatures) share about a
// signer whose key stays on a PKCS#11 token: the algorithms its key fixes, the ESS
// signing-certificate-v2 attribute that names its certificate, what the token signs for a
// digest and with which mechanism, the signature value made of the token's output, and the
// SignerInfo that holds them.
//
// Nothing here prints: each engine words its own progress lines around these steps. Errors are
// returned as the lower layers give them unless a function says otherwise, so that each engine
// wraps them in its own words.
//
// Thread-safety: no shared state. SignOnToken uses the session, which must not be used by
// another task while it runs; everything else is a pure function.
#include <openssl/types.h>

#include <string_view>

#include "internal/asn1/der.h"
#include "internal/asn1/digest.h"
#include "internal/asn1/oids.h"
#include "internal/asn1/records.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/pkcs11/session.h"

namespace orvane::asn1 {

// The digest and signature algorithms that follow from the signer's public key:
//   P-256  SHA-256, ecdsa-with-SHA256 (no parameters), CKM_ECDSA over the digest
//   P-384  SHA-384, ecdsa-with-SHA384 (no parameters), CKM_ECDSA over the digest
//   other  SHA-256, sha256WithRSAEncryption (NULL parameters), CKM_RSA_PKCS over the DigestInfo
struct SignerProfile {
  bool EC = false;
  int CurveBits = 0;  // 256 or 384 for an EC key; 0 otherwise
  ::orvane::asn1::HashFunc HashFunc = ::orvane::asn1::HashFunc::kSHA256;
  ObjectIdentifier DigestOID = kOIDSHA256;
  AlgorithmIdentifier SignatureAlgorithm;
};

// The profile of the certificate's key. Errors: those of GetECHashInfo, for an EC key on a
// curve other than P-256 and P-384.
Result<SignerProfile> GetSignerProfile(const X509* cert);

// The RFC 5035 ESSCertIDv2 of the certificate (certDER is its whole encoding) with the given
// hash: the hash algorithm left out for SHA-256 (its default) and written, without parameters,
// for SHA-384; the IssuerSerial as ESSIssuerSerial makes it. Errors: those of ESSIssuerSerial.
Result<ESSCertIDv2> MakeESSCertIDv2(const X509* cert, BytesView certDER, HashFunc hash);
// The signing-certificate-v2 attribute: SET { SigningCertificateV2 { { id } } }.
Attribute MakeAttrSigningCertificateV2(const ESSCertIDv2& id);

// The DER DigestInfo of PKCS#1 v1.5 (RFC 8017 9.2) over a SHA-256 digest: the SHA-256
// algorithm identifier with NULL parameters, then the digest as an OCTET STRING (51 bytes for
// a 32-byte digest).
Bytes DigestInfoSHA256(BytesView digest);

// What the token signs for the digest of the signed attributes: the digest itself for an EC
// key (CKM_ECDSA takes a hash computed outside), its DigestInfoSHA256 otherwise (CKM_RSA_PKCS
// pads what it is given and hashes nothing).
Bytes SignatureInput(const SignerProfile& profile, BytesView digest);

// C_SignInit with the profile's mechanism (CKM_ECDSA or CKM_RSA_PKCS) and the session's key,
// then C_Sign of input: the token's raw output. Errors: "SignInit: %w", and for C_Sign the
// engine's own word: "<signFailure>: %w".
Result<Bytes> SignOnToken(const pkcs11::TokenSession& token, const SignerProfile& profile,
                          BytesView input, std::string_view signFailure);
// The same with a key named by the caller on a session of the module context.
Result<Bytes> SignOnToken(pkcs11::ModuleContext& context, CK_SESSION_HANDLE session,
                          CK_OBJECT_HANDLE key, const SignerProfile& profile, BytesView input,
                          std::string_view signFailure);

// The SignerInfo's signature value of the token's output: for an EC key the DER
// SEQUENCE { r, s } (RFC 3279 2.2.3) that ConvertECDSARawToDER makes of r||s, for any other
// key the output unchanged. Errors: those of ConvertECDSARawToDER.
Result<Bytes> SignatureValue(const SignerProfile& profile, Bytes raw);

// A version-1 SignerInfo in the profile's algorithms. storedAttrs is the signed attributes'
// [0] form (first byte 0xA0), unsignedAttrs the [1] form (0xA1) or empty.
SignerInfo MakeSignerInfo(const SignerProfile& profile, IssuerAndSerial sid, Bytes storedAttrs,
                          Bytes value, Bytes unsignedAttrs);

}  // namespace orvane::asn1
