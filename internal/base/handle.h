#pragma once
// The owner of a C library's handle: a unique_ptr whose deleter calls the library's own free
// function, once, and never on a null handle. The one such template of the tree: OpenSSL's
// owners (internal/base/openssl.h), libcurl's, libzip's and the system's build on it. The
// free function may return a value (zip_fclose, closedir and inflateEnd return an int); the
// owner drops it, so a caller that must know whether the release failed releases the handle
// and calls the function itself.
//
//   using ZipPtr = base::CHandle<zip_t, zip_discard>;
//   ZipPtr archive(zip_open(path, ZIP_RDONLY, &code));
//
// File descriptors are ints, not pointers: base::UniqueFd (internal/base/files.h) owns them.
#include <memory>

namespace orvane::base {

// unique_ptr calls its deleter only for a handle that is not null.
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* handle) const noexcept {
    static_cast<void>(Free(handle));
  }
};

template <class T, auto Free>
using CHandle = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace orvane::base
