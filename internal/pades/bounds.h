#pragma once
// The caller's ReaderLimits and the running decode budget of one reading of a document. Every
// road through the reader charges what it decodes to the one budget: the cross-reference
// chain's streams, its object streams, cross-reference repair, and the stream data that the
// writers read (ReadStreamData, DigestStreamData). So maxDecodedTotal bounds the reading as a
// whole, however many streams a document holds and whichever road reads them. Working buffers
// sized by a document's parameters rather than by its data (the PNG predictor's rows) are
// charged too, and given back once the stream is decoded.
//
// Private to the package. Thread-safety: Take may be called from several tasks (copies of a
// PDFContext share one ReaderBounds); the limits never change.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/pades/reader.h"

namespace orvane::pades {

// The code a refusal for passing the limits carries (a stream that decodes to more than
// maxDecodedStream, streams that decode to more than maxDecodedTotal), which wrapping keeps
// (Error::Code). Such a refusal is final where a malformed cross-reference chain is not: repair
// reads around a chain it cannot follow, never around the limits. Negative, as no PKCS#11 return
// value is.
inline constexpr int64_t kPastLimitsCode = -1;
inline std::unexpected<Error> PastLimits(std::string message) {
  return Fail(std::move(message), kPastLimitsCode);
}
inline bool IsPastLimits(const Error& e) { return e.Code() == kPastLimitsCode; }

class ReaderBounds {
 public:
  explicit ReaderBounds(const ReaderLimits& limits)
      : limits_(limits), left_(limits.maxDecodedTotal) {}
  ReaderBounds(const ReaderBounds&) = delete;
  ReaderBounds& operator=(const ReaderBounds&) = delete;

  const ReaderLimits& Limits() const { return limits_; }
  // What the document's streams may still decode to.
  size_t Left() const { return left_.load(std::memory_order_relaxed); }
  // Takes n bytes of the budget; false, taking nothing, when fewer are left.
  bool Take(size_t n) {
    size_t left = left_.load(std::memory_order_relaxed);
    do {
      if (n > left) return false;
    } while (!left_.compare_exchange_weak(left, left - n, std::memory_order_relaxed));
    return true;
  }
  // Gives back n bytes taken for a working buffer that is gone (the predictor's rows), which
  // unlike decoded data are held only while one stream is decoded.
  void Give(size_t n) { left_.fetch_add(n, std::memory_order_relaxed); }

 private:
  const ReaderLimits limits_;
  std::atomic<size_t> left_;
};

}  // namespace orvane::pades
