#pragma once
// OpenSSL handles and errors, the one way for every package: each handle has an owner that
// frees it (OpenSslPtr), and a failed call drains OpenSSL's error queue into the Error so that
// the library's reason is not lost.
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvane::base {

template <class T, void (*Free)(T*)>
struct OpenSslDeleter {
  void operator()(T* p) const {
    if (p != nullptr) Free(p);
  }
};
template <class T, void (*Free)(T*)>
using OpenSslPtr = std::unique_ptr<T, OpenSslDeleter<T, Free>>;

// Memory that OpenSSL allocated for the caller and that OPENSSL_free releases: the output of
// i2d_* with a null buffer, BN_bn2dec and BN_bn2hex texts, ASN1_STRING_to_UTF8, PEM_read_bio.
struct OpenSslFreeDeleter {
  void operator()(void* p) const;
};
template <class T>
using OpenSslFree = std::unique_ptr<T, OpenSslFreeDeleter>;

// The same for secret bytes (a private key read from PEM): wiped, then freed
// (OPENSSL_clear_free). The size is the buffer's length as OpenSSL gave it.
struct OpenSslClearFreeDeleter {
  size_t size = 0;
  void operator()(void* p) const;
};
template <class T>
using OpenSslClearFree = std::unique_ptr<T, OpenSslClearFreeDeleter>;

// OpenSSL's queued reasons, joined by "; ", emptying this thread's queue; fallback when the
// queue held none.
std::string DrainOpenSslErrors(std::string_view fallback = {});
// "<what>: <OpenSSL's reasons>" (or just what when there are none, or "<what>: <fallback>").
Error OpenSslError(std::string_view what, std::string_view fallback = {});

}  // namespace orvane::base
