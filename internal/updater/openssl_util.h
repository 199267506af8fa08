#pragma once
// The OpenSSL owners used in this package (internal/base/openssl.h).
#include <openssl/err.h>
#include <openssl/evp.h>

#include "internal/base/openssl.h"

namespace orvane::updater::detail {

using base::OpenSslError;
using base::OpenSslPtr;
using PkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using MdCtxPtr = OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;

}  // namespace orvane::updater::detail
