#pragma once
// Owners of the OpenSSL handles used in this package, and the error queue drained into an
// Error so that OpenSSL's reason is not lost. (Used inside the package only.)
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvane::updater::detail {

template <class T, void (*Free)(T*)>
struct OpenSslDeleter {
  void operator()(T* p) const {
    if (p != nullptr) Free(p);
  }
};
template <class T, void (*Free)(T*)>
using OpenSslPtr = std::unique_ptr<T, OpenSslDeleter<T, Free>>;

using PkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using MdCtxPtr = OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;

// "<what>: <OpenSSL's reasons>", emptying the thread's error queue.
inline Error OpenSslError(std::string_view what) {
  std::string text(what);
  bool first = true;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += first ? ": " : "; ";
    text += buf;
    first = false;
  }
  return Error(std::move(text));
}

}  // namespace orvane::updater::detail
