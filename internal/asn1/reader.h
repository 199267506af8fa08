#pragma once
// A bounds-checked DER reader for outside input (existing signatures, timestamp tokens,
// OCSP replies). It never reads past its input and never copies: an Element is a view into
// the bytes given to the Reader, which must outlive it.
//
// It accepts DER only (X.690 section 10): definite lengths in their minimal form, tag
// numbers in their minimal form. Indefinite lengths (BER) are refused. The limits of a
// reader (whole input size, nesting depth) and the one leniency a peer needs (non-minimal
// lengths) come from one struct, Limits, and pass to every reader entered from it.
//
// Besides single elements it offers the combined steps parsers repeat: a SEQUENCE, SET or
// other constructed element read and entered in one call, an OBJECT IDENTIFIER, INTEGER or
// OCTET STRING read and decoded, the elements of a list taken as they stand. A step that
// fails consumes nothing, and its error names the offset and what was wrong.
//
// Pure functions and value types; safe to use from any thread on separate readers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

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
  // Long-form lengths that BER allows and DER forbids (X.690 8.1.3.5 against 10.1): length
  // octets with leading zeros, and the long form for a length below 128; still at most eight
  // length octets, and never the indefinite form. Some BER encoders write every long length
  // in a fixed number of octets; the hand walks of OCSP requests and ResponseData step over
  // such an element as the responder wrote it, and what they hand out keeps its bytes. Only
  // those walks set it; a parser that reads DER for its values leaves it off.
  bool acceptNonMinimalLengths = false;
};

// One element as it stands in the input.
struct Element {
  Tag tag;
  BytesView raw;       // identifier, length and contents octets
  BytesView contents;  // contents octets only
  size_t offset = 0;   // of raw, counted from the start of the reader's whole input
};

// The identifier and length octets of an element whose contents need not be in the input (a
// walk over an input held only in part).
struct ElementHeader {
  Tag tag;
  size_t offset = 0;      // counted as Element::offset
  size_t headerSize = 0;  // identifier and length octets
  size_t length = 0;      // of the contents, as the length octets state
  size_t End() const { return offset + headerSize + length; }
};

class Reader {
 public:
  // A reader over the whole input at depth 0. An input larger than limits.maxSize makes every
  // read fail.
  explicit Reader(BytesView input, const Limits& limits = {});
  // A reader over a part of a larger input that is not held whole (a file walked in pieces):
  // the part begins at `offset` of the whole, whose offsets the errors and elements name, and
  // its elements lie `depth` levels deep. limits.maxSize applies to the part.
  Reader(BytesView part, size_t offset, int depth, const Limits& limits);

  bool AtEnd() const { return rest_.empty(); }
  BytesView Rest() const { return rest_; }
  size_t Offset() const { return base_ + static_cast<size_t>(rest_.data() - origin_); }
  int Depth() const { return depth_; }
  const Limits& GetLimits() const { return limits_; }
  // The element whose contents this reader reads (for the SET or SEQUENCE a combined step
  // entered, its bytes as they stand). A reader over a whole input has an element of tag 0
  // whose raw and contents are the input.
  const Element& Enclosing() const { return enclosing_; }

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
  // Whether the next element's identifier and length octets are well formed but its contents
  // run past the end of this reader's input: a cut-off element rather than a malformed one,
  // for walks that report the two differently.
  bool NextIsTruncated() const;

  // Walks over the first part of a larger input. PeekHeader: the next element's identifier and
  // length octets (which must carry the tag, when one is given), whatever its contents; nothing
  // consumed. ReadOpening: the same for a
  // constructed element that must carry this tag, consumed as far as this reader's input holds
  // it; the reader returned reads that part of its contents, one level deeper (refused beyond
  // limits.maxDepth). The caller checks the lengths against what it reads.
  Result<ElementHeader> PeekHeader() const;
  Result<ElementHeader> PeekHeader(const Tag& expected) const;
  Result<Reader> ReadOpening(const Tag& expected, ElementHeader& header);

  // Combined steps. Each reads the next element, which must carry the tag given (or named),
  // and consumes it only when the whole step succeeds.
  //
  // A constructed element entered: a reader over its contents, one level deeper, whose
  // Enclosing() is the element.
  Result<Reader> ReadConstructed(const Tag& expected);
  Result<Reader> ReadSequence() { return ReadConstructed(tags::kSequence); }
  Result<Reader> ReadSet() { return ReadConstructed(tags::kSet); }
  // [number] EXPLICIT, entered: the tagged value is the first element of the reader.
  Result<Reader> ReadExplicit(uint32_t number) { return ReadConstructed(ContextTag(number)); }
  // The optional forms: nullopt (nothing consumed) when another element or the end follows.
  Result<std::optional<Reader>> ReadConstructedOptional(const Tag& expected);
  Result<std::optional<Reader>> ReadExplicitOptional(uint32_t number) {
    return ReadConstructedOptional(ContextTag(number));
  }
  // The elements inside a constructed element (a SET OF, a SEQUENCE OF, an IMPLICIT [n] list),
  // each as it stands; the optional form gives an empty list when the element is absent.
  Result<std::vector<BytesView>> ReadList(const Tag& expected);
  Result<std::vector<BytesView>> ReadOptionalList(const Tag& expected);
  // Values, decoded as the Decode functions below do.
  Result<ObjectIdentifier> ReadObjectIdentifier();
  Result<Integer> ReadInteger();
  // An INTEGER that fits 64 bits.
  Result<int64_t> ReadInt64();
  Result<BytesView> ReadOctetString();

 private:
  Reader(const Element& enclosing, const uint8_t* origin, size_t base, const Limits& limits,
         int depth);
  // The header at `at` (its length not yet checked against the input).
  Result<ElementHeader> ParseHeader(BytesView at) const;
  Result<Element> Parse(BytesView at) const;
  // The next element, checked against the tag, not consumed.
  Result<Element> Next(const Tag& expected) const;
  Result<std::optional<Element>> NextOptional(const Tag& expected) const;
  void Consume(const Element& e) { rest_ = rest_.subspan(e.raw.size()); }
  template <class T>
  Result<T> ReadDecoded(const Tag& expected, Result<T> (*decode)(const Element&));
  Error Err(size_t offset, std::string_view what) const;

  BytesView rest_;
  const uint8_t* origin_;
  size_t base_ = 0;  // the whole input's offset of origin_
  Limits limits_;
  int depth_ = 0;
  bool tooLarge_ = false;
  size_t inputSize_ = 0;
  Element enclosing_;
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
