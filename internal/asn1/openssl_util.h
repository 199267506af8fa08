#pragma once
// OpenSSL where it is the library of the field: parsing X.509 certificates and hashing. The
// DER that the engines emit is written by der.h, not by OpenSSL.
//
// Every OpenSSL handle has an owner (OpenSslPtr); failures drain OpenSSL's error queue into
// the Error, so its reason is not lost. Thread-safe.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

#include "internal/asn1/der.h"
#include "internal/asn1/records.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/openssl.h"

namespace orvane::asn1 {

using base::OpenSslPtr;

using X509Ptr = OpenSslPtr<X509, X509_free>;
using PkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using MdCtxPtr = OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;

using base::OpenSslError;

enum class HashFunc { kSHA256, kSHA384 };

// SHA-256 (32 bytes) or SHA-384 (48 bytes) of the data.
Bytes Digest(HashFunc hash, BytesView data);
inline Bytes Sha256(BytesView data) { return Digest(HashFunc::kSHA256, data); }
inline Bytes Sha384(BytesView data) { return Digest(HashFunc::kSHA384, data); }

// A DER certificate; trailing bytes are refused.
Result<X509Ptr> ParseCertificate(BytesView der);
// The certificate's DER.
Result<Bytes> CertificateDER(const X509* cert);
// The DER of the certificate's issuer Name, as the certificate holds it.
Result<Bytes> IssuerNameDER(const X509* cert);
Result<Integer> SerialNumber(const X509* cert);
// The signer identifier of a SignerInfo: { issuer Name, serial }.
Result<IssuerAndSerial> SignerIdentifier(const X509* cert);
// The IssuerSerial of an ESSCertIDv2: { GeneralNames { [4] issuer Name }, serial }.
Result<IssuerAndSerial> ESSIssuerSerial(const X509* cert);

}  // namespace orvane::asn1
