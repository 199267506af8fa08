#pragma once
// Private to the httpserver package (Beast inside): what a connection does so that the bytes of
// its requests (a query carrying a PIN among them) do not outlive their use in memory.
#include <openssl/crypto.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <memory>

#include "internal/httpserver/http.h"

namespace orvane::httpserver::detail {

// Zeroes what it frees. A connection's read buffer holds the raw bytes of its requests;
// growing it or letting it go must not leave them in freed memory.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

using ReadBuffer = boost::beast::basic_flat_buffer<WipingAllocator<char>>;

// Zeroes the bytes of the requests already parsed out of buffer; those not yet read (a
// pipelined request) stay, moved to its front. The free room that prepare gives covers every
// byte outside them.
void WipeParsedBytes(ReadBuffer& buffer);

// Once its handler has returned, a request's texts are zeroed: its target and query may hold a
// PIN, its body anything.
void WipeRequest(Request& r);

}  // namespace orvane::httpserver::detail
