#pragma once
// Stream data decoding (ISO 32000-1 7.3.8 and 7.4): no filter, or FlateDecode (RFC 1950 zlib
// data) with the PNG predictors of 7.4.4.4. Data is decoded piece by piece as zlib delivers it,
// so that a caller that wants only part of it (or only its digest) never holds it whole, and a
// stream that decodes to more than the caller wants costs no more than what was decoded up to
// the point where that became known.
//
// Private to the package. Thread-safety: pure functions but for the ReaderBounds they charge,
// which is safe to share.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pades/bounds.h"
#include "internal/pades/syntax.h"

namespace orvane::pades {

// A stream object as it stands in the file: its dictionary and its raw (still encoded) data.
struct StreamObject {
  int64_t num = 0;
  Dictionary dict;
  std::string_view data;
};

// Receives decoded bytes in order, in pieces of any size.
using DecodedSink = std::function<void(std::string_view piece)>;

struct DecodedPart {
  size_t size = 0;        // bytes the sink received
  bool complete = false;  // false: the data goes on past the bytes wanted, and was not decoded on
};

// Decodes the stream's data into sink when it decodes to at most want bytes; when it decodes to
// more, decoding stops as soon as that is known and complete is false (what the sink received
// is then a prefix, for the caller to drop). Every byte the filter produces is charged to
// bounds, and so are the PNG predictor's rows while the stream is decoded; a predictor row
// longer than want is known to decode to more before anything is inflated. Errors: "stream of
// object %d: unsupported filter %s", "stream of object %d: /DecodeParms: %w", "stream of object %d:
// unsupported /Predictor %d", "stream of object %d: unsupported predictor parameters", "stream of
// object %d: unknown PNG row type %d", "stream of object %d: zlib: %s", "streams of the document
// decode to more than %d bytes" (maxDecodedTotal).
Result<DecodedPart> DecodeStreamTo(const StreamObject& stream, ReaderBounds& bounds, size_t want,
                                   const DecodedSink& sink);

// The whole decoded data, at most maxDecodedStream bytes. Errors: DecodeStreamTo's, and
// "stream of object %d decodes to more than %d bytes" (maxDecodedStream). The refusals for the
// limits, here and in DecodeStreamTo, carry kPastLimitsCode.
Result<std::string> DecodeStream(const StreamObject& stream, ReaderBounds& bounds);

}  // namespace orvane::pades
