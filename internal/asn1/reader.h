#pragma once
// A bounds-checked DER reader for outside input (existing signatures, timestamp tokens,
// OCSP replies). It never reads past its input and never copies: an Element is a view into
// the bytes given to the Reader, which must outlive it.
//
// It accepts DER only (X.690 section 10): definite lengths in their minimal form, tag
// numbers in their minimal form. Indefinite lengths (BER) are refused. The limits of a
// reader (whole input size, nesting depth) come from one struct, Limits.
//
// Pure functions and value types; safe to use from any thread on separate readers.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "internal/asn1/der.h"
#include "internal/base/bytes.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace orvane::asn1 {

struct Limits {
  // Largest input a reader accepts (an enveloping signature carries its whole content).
  size_t maxSize = size_t{1} << 30;
  // Deepest nesting of constructed elements a reader enters (the top level is depth 0).
  int maxDepth = 32;
};

// One element as it stands in the input.
struct Element {
  Tag tag;
  BytesView raw;       // identifier, length and contents octets
  BytesView contents;  // contents octets only
  size_t offset = 0;   // of raw, counted from the start of the reader's whole input
};

class Reader {
 public:
  // A reader over the whole input at depth 0. An input larger than limits.maxSize makes every
  // read fail.
  explicit Reader(BytesView input, const Limits& limits = {});

  bool AtEnd() const { return rest_.empty(); }
  BytesView Rest() const { return rest_; }
  size_t Offset() const { return static_cast<size_t>(rest_.data() - origin_); }
  int Depth() const { return depth_; }
  const Limits& GetLimits() const { return limits_; }

  // The next element, whatever its tag.
  Result<Element> Read();
  // The next element, which must carry this tag.
  Result<Element> Read(const Tag& expected);
  // The next element when it carries this tag; nullopt (nothing consumed) when another
  // element or the end follows.
  Result<std::optional<Element>> ReadOptional(const Tag& expected);
  // The tag of the next element without consuming it.
  Result<Tag> PeekTag() const;
  // A reader over the contents of a constructed element read from this reader (or from one
  // of its ancestors), one level deeper; refused beyond limits.maxDepth.
  Result<Reader> Enter(const Element& constructed) const;
  // An error unless everything has been read; `what` names the enclosing element.
  Result<void> ExpectEnd(std::string_view what) const;

 private:
  Reader(BytesView rest, const uint8_t* origin, const Limits& limits, int depth);
  Result<Element> Parse(BytesView at) const;
  Error Err(size_t offset, std::string_view what) const;

  BytesView rest_;
  const uint8_t* origin_;
  Limits limits_;
  int depth_ = 0;
  bool tooLarge_ = false;
  size_t inputSize_ = 0;
};

// Checks that the input is exactly one DER element and that every constructed element inside
// it, to any depth within the limits, holds well-formed elements; universal string, INTEGER,
// OBJECT IDENTIFIER, BOOLEAN, NULL and time types are checked to be primitive and valid.
Result<void> Validate(BytesView input, const Limits& limits = {});

// Decoders of one element's value. Each checks the tag and the DER form of the contents.
Result<bool> DecodeBoolean(const Element& e);
Result<Integer> DecodeInteger(const Element& e);
// An INTEGER that fits 64 bits.
Result<int64_t> DecodeInt64(const Element& e);
Result<ObjectIdentifier> DecodeObjectIdentifier(const Element& e);
Result<BytesView> DecodeOctetString(const Element& e);
Result<void> DecodeNull(const Element& e);
struct BitStringView {
  BytesView bits;  // contents after the unused-bits octet
  int unusedBits = 0;
};
Result<BitStringView> DecodeBitString(const Element& e);
// IA5String, PrintableString or UTF8String text as it stands (UTF-8 not checked).
Result<std::string_view> DecodeString(const Element& e);
// UTCTime "YYMMDDHHMMSSZ" (years 50 to 99 are 19xx) or GeneralizedTime
// "YYYYMMDDHHMMSS[.f]Z" (a fraction without trailing zeros), the DER forms of X.690 11.7/11.8.
Result<base::TimePoint> DecodeTime(const Element& e);

}  // namespace orvane::asn1
