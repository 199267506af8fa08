#pragma once
// OpenSSL handles and errors, the one way for every package: each handle has an owner that
// frees it (OpenSslPtr, a base::CHandle, and the aliases below, the only place the tree names
// OpenSSL's free functions), a failed call drains OpenSSL's error queue into the Error so that the
// library's reason is not lost, and DER leaves OpenSSL's i2d_* functions through I2d.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/handle.h"

namespace orvane::base {

template <class T, void (*Free)(T*)>
using OpenSslPtr = CHandle<T, Free>;

// Memory that OpenSSL allocated for the caller and that OPENSSL_free releases: the output of
// i2d_* with a null buffer, BN_bn2dec and BN_bn2hex texts, ASN1_STRING_to_UTF8, PEM_read_bio.
// (OPENSSL_free is a macro, so it needs a function of its own to be a deleter.)
void FreeOpenSslMemory(void* memory);
template <class T>
using OpenSslFree = CHandle<T, FreeOpenSslMemory>;

// The same for secret bytes (a private key read from PEM): wiped, then freed
// (OPENSSL_clear_free). The size is the buffer's length as OpenSSL gave it, so this deleter
// carries state and is not a CHandle.
struct OpenSslClearFreeDeleter {
  size_t size = 0;
  void operator()(void* p) const;
};
template <class T>
using OpenSslClearFree = std::unique_ptr<T, OpenSslClearFreeDeleter>;

// The owners of the handles the tree uses.
using X509Ptr = OpenSslPtr<X509, X509_free>;
using X509NamePtr = OpenSslPtr<X509_NAME, X509_NAME_free>;
using CrlPtr = OpenSslPtr<X509_CRL, X509_CRL_free>;
using StorePtr = OpenSslPtr<X509_STORE, X509_STORE_free>;
using PkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtxPtr = OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using CipherCtxPtr = OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using BioPtr = OpenSslPtr<BIO, BIO_free_all>;
using BnPtr = OpenSslPtr<BIGNUM, BN_free>;
using EcdsaSigPtr = OpenSslPtr<ECDSA_SIG, ECDSA_SIG_free>;
using Asn1IntegerPtr = OpenSslPtr<ASN1_INTEGER, ASN1_INTEGER_free>;
using Asn1StringPtr = OpenSslPtr<ASN1_STRING, ASN1_STRING_free>;
using Asn1TimePtr = OpenSslPtr<ASN1_TIME, ASN1_TIME_free>;
using Asn1ObjectPtr = OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free>;
using Asn1TypePtr = OpenSslPtr<ASN1_TYPE, ASN1_TYPE_free>;
using AiaPtr = OpenSslPtr<AUTHORITY_INFO_ACCESS, AUTHORITY_INFO_ACCESS_free>;
using DistPointsPtr = OpenSslPtr<CRL_DIST_POINTS, CRL_DIST_POINTS_free>;
using OcspRequestPtr = OpenSslPtr<OCSP_REQUEST, OCSP_REQUEST_free>;
using OcspResponsePtr = OpenSslPtr<OCSP_RESPONSE, OCSP_RESPONSE_free>;
using OcspBasicPtr = OpenSslPtr<OCSP_BASICRESP, OCSP_BASICRESP_free>;
using OcspCertIdPtr = OpenSslPtr<OCSP_CERTID, OCSP_CERTID_free>;
using Pkcs7Ptr = OpenSslPtr<PKCS7, PKCS7_free>;
using CmsPtr = OpenSslPtr<CMS_ContentInfo, CMS_ContentInfo_free>;
using TsReqPtr = OpenSslPtr<TS_REQ, TS_REQ_free>;
using TsRespPtr = OpenSslPtr<TS_RESP, TS_RESP_free>;
using TstInfoPtr = OpenSslPtr<TS_TST_INFO, TS_TST_INFO_free>;

// A STACK_OF(X509) that borrows its certificates: only the stack is freed (sk_X509_free is a
// macro, so it needs a function of its own to be a deleter).
void FreeCertStack(STACK_OF(X509) * stack);
using CertStackPtr = OpenSslPtr<STACK_OF(X509), FreeCertStack>;

// OpenSSL's queued reasons, joined by "; ", emptying this thread's queue; fallback when the
// queue held none.
std::string DrainOpenSslErrors(std::string_view fallback = {});
// "<what>: <OpenSSL's reasons>" (or just what when there are none, or "<what>: <fallback>").
Error OpenSslError(std::string_view what, std::string_view fallback = {});

// The DER of an OpenSSL object through its i2d_* function, run twice: once for the size, once
// into a buffer of exactly that size. Errors: OpenSslError(what); a null object gives
// "<what>: nothing to encode".
template <class T>
Result<Bytes> I2d(int (*encode)(const T*, unsigned char**), const T* object,
                  std::string_view what) {
  if (object == nullptr) return std::unexpected(Error(std::string(what) + ": nothing to encode"));
  const int size = encode(object, nullptr);
  if (size <= 0) return std::unexpected(OpenSslError(what));
  Bytes out(static_cast<size_t>(size));
  unsigned char* p = out.data();
  if (encode(object, &p) != size) return std::unexpected(OpenSslError(what));
  return out;
}

}  // namespace orvane::base
