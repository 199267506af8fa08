/*
 * Implements the DER Reader and the value decoders. Every read goes through ParseHeader, which
 * checks the identifier and length octets, and then through Parse, which bounds the element
 * against the remaining input and slices raw and contents views without copying. The combined
 * steps peek with Next or NextOptional, then decode or enter, and call Consume only once the whole
 * step has succeeded, so a failing step leaves rest_ where it was. Entered readers share origin_
 * and base_ with their parent, so every offset in an error counts from the start of the whole
 * input. Validate walks a whole tree recursively, checking universal types with the same Decode
 * functions the parsers use.
 */
#include "internal/asn1/reader.h"

#include <algorithm>
#include <chrono>

#include "internal/base/format.h"

namespace orvane::asn1 {
namespace {

Error ElementError(const Element& e, std::string_view what) {
  return Error(base::Sprintf("asn1: %s at offset %d", what, e.offset));
}

Error TagMismatch(const Tag& expected, size_t offset, const Tag& found) {
  return Error(base::Sprintf("asn1: expected %s at offset %d, found %s", TagName(expected), offset,
                             TagName(found)));
}

Result<void> CheckTag(const Element& e, const Tag& expected) {
  if (e.tag == expected) return {};
  return std::unexpected(TagMismatch(expected, e.offset, e.tag));
}

// An empty string yields true; callers check the length before calling this.
bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Expects text already checked by IsDigits; callers pass two or four digits, so the int cannot
// overflow.
int Num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// rest holds MMDDHHMMSS, ten digits that DecodeTime has already checked; ymd.ok() catches
// impossible days, e.g. day 31 in month 04. A second of 60 is refused.
Result<base::TimePoint> MakeTime(const Element& e, int year, std::string_view rest,
                                 std::string_view fraction) {
  using namespace std::chrono;
  int month = Num(rest.substr(0, 2)), day = Num(rest.substr(2, 2));
  int hour = Num(rest.substr(4, 2)), minute = Num(rest.substr(6, 2)),
      second = Num(rest.substr(8, 2));
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) {
    return std::unexpected(ElementError(e, "time with a field out of range"));
  }
  // system_clock counts nanoseconds in 64 bits: about 1678 to 2262.
  if (year < 1678 || year > 2261) return std::unexpected(ElementError(e, "time out of range"));
  // Each digit weighs a tenth of the previous one, starting at 100 ms; digits past the ninth
  // (below one nanosecond) are dropped. For example, fraction "25" gives 2*100000000 + 5*10000000
  // = 250000000 ns.
  nanoseconds frac{0};
  int64_t scale = 100000000;
  for (size_t i = 0; i < fraction.size() && i < 9; ++i, scale /= 10) {
    frac += nanoseconds((fraction[i] - '0') * scale);
  }
  sys_days days{ymd};
  return time_point_cast<system_clock::duration>(days + hours(hour) + minutes(minute) +
                                                 seconds(second) + frac);
}

// Universal types that DER writes in the primitive form only, and the two that are always
// constructed.
bool MustBePrimitive(uint32_t n) {
  // Sequence 16 and set 17 are handled in CheckValue. Numbers not listed here, such as 8, 11, 14
  // and 15, pass in either form.
  return (n >= 1 && n <= 7) || n == 9 || n == 10 || n == 12 || n == 13 || (n >= 18 && n <= 30);
}

// Non-universal tags pass unchecked, since only the schema knows their type. For universal tags,
// the form is checked first. Only types 1, 2, 3, 5, 6, 23 and 24 then have their contents decoded,
// and the decoded value is discarded.
Result<void> CheckValue(const Element& e) {
  if (e.tag.tagClass != TagClass::kUniversal) return {};
  const uint32_t n = e.tag.number;
  if (n == 0) return std::unexpected(ElementError(e, "end-of-contents octets in DER"));
  if ((n == 16 || n == 17) && !e.tag.constructed) {
    return std::unexpected(ElementError(e, "primitive SEQUENCE or SET"));
  }
  if (MustBePrimitive(n) && e.tag.constructed) {
    return std::unexpected(
        Error(base::Sprintf("asn1: constructed %s at offset %d",
                            TagName(Tag{TagClass::kUniversal, false, n}), e.offset)));
  }
  switch (n) {
    case 1:
      if (auto r = DecodeBoolean(e); !r) return std::unexpected(r.error());
      break;
    case 2:
      if (auto r = DecodeInteger(e); !r) return std::unexpected(r.error());
      break;
    case 3:
      if (auto r = DecodeBitString(e); !r) return std::unexpected(r.error());
      break;
    case 5:
      if (auto r = DecodeNull(e); !r) return std::unexpected(r.error());
      break;
    case 6:
      if (auto r = DecodeObjectIdentifier(e); !r) return std::unexpected(r.error());
      break;
    case 23:
    case 24:
      if (auto r = DecodeTime(e); !r) return std::unexpected(r.error());
      break;
    default:
      break;
  }
  return {};
}

// The element itself is checked before it is entered, so a primitive SEQUENCE gets CheckValue's
// error. Recursion is bounded because Enter refuses to go beyond limits.maxDepth before the next
// level is walked.
Result<void> ValidateTree(const Reader& parent, const Element& e) {
  if (!e.tag.constructed) return CheckValue(e);
  if (auto r = CheckValue(e); !r) return r;
  auto child = parent.Enter(e);
  if (!child) return std::unexpected(child.error());
  while (!child->AtEnd()) {
    auto c = child->Read();
    if (!c) return std::unexpected(c.error());
    if (auto r = ValidateTree(*child, *c); !r) return r;
  }
  return {};
}

}  // namespace

// The size limit is only recorded here, so construction cannot fail; ParseHeader then refuses
// every read. base_ stays 0, and the enclosing element keeps its default-constructed tag while
// spanning the whole input.
Reader::Reader(BytesView input, const Limits& limits)
    : rest_(input), origin_(input.data()), limits_(limits), depth_(0) {
  tooLarge_ = input.size() > limits.maxSize;
  inputSize_ = input.size();
  enclosing_.raw = input;
  enclosing_.contents = input;
}

// It delegates first and then overrides base_ and depth_. Offsets measured from the part's start
// are therefore shifted by the part's place in the whole: an element at byte 10 of a part at
// offset 4096 reports offset 4106.
Reader::Reader(BytesView part, size_t offset, int depth, const Limits& limits)
    : Reader(part, limits) {
  base_ = offset;
  depth_ = depth;
}

// Used by Enter. The child keeps the parent's origin_ and base_, so its offsets stay in the whole
// input's numbering. tooLarge_ stays false, because the size check is made by the outermost
// reader.
Reader::Reader(const Element& enclosing, const uint8_t* origin, size_t base, const Limits& limits,
               int depth)
    : rest_(enclosing.contents),
      origin_(origin),
      base_(base),
      limits_(limits),
      depth_(depth),
      enclosing_(enclosing) {}

Error Reader::Err(size_t offset, std::string_view what) const {
  return Error(base::Sprintf("asn1: %s at offset %d", what, offset));
}

Result<ElementHeader> Reader::ParseHeader(BytesView at) const {
  // The offset is computed before any check, so every error names where the element begins.
  const size_t offset = base_ + static_cast<size_t>(at.data() - origin_);
  if (tooLarge_) {
    return std::unexpected(Error(base::Sprintf(
        "asn1: input of %d bytes exceeds the limit of %d bytes", inputSize_, limits_.maxSize)));
  }
  if (at.empty()) return std::unexpected(Err(offset, "data truncated (no element)"));
  ElementHeader h;
  h.offset = offset;
  const uint8_t first = at[0];
  // The class is cast from the two top bits left in place (0x00, 0x40, 0x80 or 0xC0), not shifted
  // down.
  h.tag.tagClass = static_cast<TagClass>(first & 0xC0);
  h.tag.constructed = (first & 0x20) != 0;
  h.tag.number = first & 0x1F;
  size_t pos = 1;
  if (h.tag.number == 0x1F) {
    // High-tag-number form (X.690 8.1.2.4): base 128, no leading 0x80 group, and only for
    // numbers of 31 and more.
    uint32_t number = 0;
    while (true) {
      if (pos >= at.size()) return std::unexpected(Err(offset, "data truncated in the tag"));
      const uint8_t b = at[pos++];
      // pos is 2 only right after the first octet that follows 0x1F. A leading 0x80 group would
      // add only zero bits, so it is refused.
      if (pos == 2 && b == 0x80)
        return std::unexpected(Err(offset, "tag number not minimally encoded"));
      // This is checked before the shift, so no bits are ever shifted out. For example, 1F 81 00
      // decodes to 1*128 + 0 = 128.
      if (number > (UINT32_MAX >> 7)) return std::unexpected(Err(offset, "tag number too large"));
      number = (number << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) break;
    }
    if (number < 31) return std::unexpected(Err(offset, "tag number not minimally encoded"));
    h.tag.number = number;
  }
  if (pos >= at.size()) return std::unexpected(Err(offset, "data truncated in the length"));
  const uint8_t l0 = at[pos++];
  if (l0 < 0x80) {
    h.length = l0;
  } else if (l0 == 0x80) {
    return std::unexpected(Err(offset, "indefinite length (not DER)"));
  } else if (l0 == 0xFF) {
    return std::unexpected(Err(offset, "reserved length octet 0xFF"));
  } else {
    // The low seven bits count the length octets. More than sizeof(size_t) could not fit h.length.
    const size_t octets = l0 & 0x7F;
    if (octets > sizeof(size_t)) return std::unexpected(Err(offset, "length too large"));
    // pos is at most at.size() here, so the subtraction cannot wrap.
    if (at.size() - pos < octets)
      return std::unexpected(Err(offset, "data truncated in the length"));
    const bool minimalOnly = !limits_.acceptNonMinimalLengths;
    // A leading zero octet is refused before the value is built, e.g. 82 00 80, even though the
    // value 128 itself needs the long form.
    if (minimalOnly && at[pos] == 0)
      return std::unexpected(Err(offset, "length not minimally encoded"));
    // The octets are read big-endian, so 82 01 00 gives 256. Since octets never exceeds
    // sizeof(size_t), the shifts cannot lose bits.
    for (size_t i = 0; i < octets; ++i) h.length = (h.length << 8) | at[pos + i];
    pos += octets;
    // X.690 10.1: the short form whenever it can hold the length.
    if (minimalOnly && h.length < 0x80)
      return std::unexpected(Err(offset, "length not minimally encoded"));
  }
  // This counts the identifier and length octets: 2 for 30 05, and 4 for 30 82 01 00.
  h.headerSize = pos;
  return h;
}

Result<Element> Reader::Parse(BytesView at) const {
  auto h = ParseHeader(at);
  if (!h) return std::unexpected(h.error());
  Element e;
  e.tag = h->tag;
  e.offset = h->offset;
  // The check is written as a subtraction, which cannot wrap because ParseHeader read headerSize
  // octets from at. A huge stated length therefore cannot overflow headerSize + length.
  if (h->length > at.size() - h->headerSize) {
    return std::unexpected(
        Error(base::Sprintf("asn1: data truncated at offset %d (element of %d bytes, %d remain)",
                            e.offset, h->length, at.size() - h->headerSize)));
  }
  e.raw = at.subspan(0, h->headerSize + h->length);
  e.contents = at.subspan(h->headerSize, h->length);
  return e;
}

Result<Element> Reader::Next(const Tag& expected) const {
  auto e = Parse(rest_);
  if (!e) return e;
  if (auto r = CheckTag(*e, expected); !r) return std::unexpected(r.error());
  return e;
}

Result<Element> Reader::Read() {
  auto e = Parse(rest_);
  if (e) Consume(*e);
  return e;
}

Result<Element> Reader::Read(const Tag& expected) {
  auto e = Next(expected);
  if (e) Consume(*e);
  return e;
}

Result<std::optional<Element>> Reader::NextOptional(const Tag& expected) const {
  // An empty rest_ means the element is absent, not an error. Malformed bytes are still an error,
  // whatever tag they would carry.
  if (rest_.empty()) return std::optional<Element>();
  auto e = Parse(rest_);
  if (!e) return std::unexpected(e.error());
  if (e->tag != expected) return std::optional<Element>();
  return std::optional<Element>(*e);
}

Result<std::optional<Element>> Reader::ReadOptional(const Tag& expected) {
  auto e = NextOptional(expected);
  if (e && *e) Consume(**e);
  return e;
}

// The whole element is parsed, so a next element whose contents run past the input fails here even
// though only its tag is asked for.
Result<Tag> Reader::PeekTag() const {
  auto e = Parse(rest_);
  if (!e) return std::unexpected(e.error());
  return e->tag;
}

// The new depth is this reader's plus one, whichever reader produced the element. With maxDepth
// 32, a reader at depth 32 refuses to enter.
Result<Reader> Reader::Enter(const Element& constructed) const {
  if (!constructed.tag.constructed) {
    return std::unexpected(Error(base::Sprintf("asn1: %s at offset %d is not constructed",
                                               TagName(constructed.tag), constructed.offset)));
  }
  if (depth_ + 1 > limits_.maxDepth) {
    return std::unexpected(Error(base::Sprintf("asn1: nesting deeper than %d levels at offset %d",
                                               limits_.maxDepth, constructed.offset)));
  }
  return Reader(constructed, origin_, base_, limits_, depth_ + 1);
}

Result<void> Reader::ExpectEnd(std::string_view what) const {
  if (rest_.empty()) return {};
  return std::unexpected(
      Error(base::Sprintf("asn1: unexpected data after %s at offset %d", what, Offset())));
}

bool Reader::NextIsTruncated() const {
  // Returns false when the header is malformed or missing, including at the end. The subtraction
  // cannot wrap because ParseHeader read headerSize octets from rest_.
  auto h = ParseHeader(rest_);
  return h && h->length > rest_.size() - h->headerSize;
}

Result<ElementHeader> Reader::PeekHeader() const { return ParseHeader(rest_); }

Result<ElementHeader> Reader::PeekHeader(const Tag& expected) const {
  auto h = ParseHeader(rest_);
  if (h && h->tag != expected) return std::unexpected(TagMismatch(expected, h->offset, h->tag));
  return h;
}

// Unlike ReadConstructed, the contents may run past the input, and part holds only what is
// present. For a 30 82 10 00 header followed by 100 bytes, held is 100 and the inner reader reads
// those 100, while header.length stays 4096 for the caller's checks. rest_ and header change only
// after Enter succeeds.
Result<Reader> Reader::ReadOpening(const Tag& expected, ElementHeader& header) {
  auto h = PeekHeader(expected);
  if (!h) return std::unexpected(h.error());
  // What of the contents is here: an element whose contents are all here is entered whole.
  const size_t held = std::min(h->length, rest_.size() - h->headerSize);
  Element part;
  part.tag = h->tag;
  part.offset = h->offset;
  part.raw = rest_.subspan(0, h->headerSize + held);
  part.contents = rest_.subspan(h->headerSize, held);
  auto inner = Enter(part);
  if (!inner) return std::unexpected(inner.error());
  rest_ = rest_.subspan(h->headerSize + held);
  header = *h;
  return inner;
}

// Enter is tried before Consume, so an element nested too deep leaves this reader unmoved.
Result<Reader> Reader::ReadConstructed(const Tag& expected) {
  auto e = Next(expected);
  if (!e) return std::unexpected(e.error());
  auto inner = Enter(*e);
  if (inner) Consume(*e);
  return inner;
}

Result<std::optional<Reader>> Reader::ReadConstructedOptional(const Tag& expected) {
  auto e = NextOptional(expected);
  if (!e) return std::unexpected(e.error());
  if (!*e) return std::optional<Reader>();
  // As in ReadConstructed, a failing Enter consumes nothing.
  auto inner = Enter(**e);
  if (!inner) return std::unexpected(inner.error());
  Consume(**e);
  return std::optional<Reader>(std::move(*inner));
}

namespace {

// Every element of an entered list, as it stands.
Result<std::vector<BytesView>> Elements(Reader list) {
  // Each item is read whatever its tag, so members of mixed types are not refused here; the views
  // point into the caller's input.
  std::vector<BytesView> out;
  while (!list.AtEnd()) {
    auto item = list.Read();
    if (!item) return std::unexpected(item.error());
    out.push_back(item->raw);
  }
  return out;
}

}  // namespace

Result<std::vector<BytesView>> Reader::ReadList(const Tag& expected) {
  // The step works on a copy and copies it back only when every member has parsed. A malformed
  // member therefore leaves this reader unmoved.
  Reader ahead = *this;
  auto list = ahead.ReadConstructed(expected);
  if (!list) return std::unexpected(list.error());
  auto out = Elements(std::move(*list));
  if (out) *this = ahead;
  return out;
}

Result<std::vector<BytesView>> Reader::ReadOptionalList(const Tag& expected) {
  Reader ahead = *this;
  auto list = ahead.ReadConstructedOptional(expected);
  if (!list) return std::unexpected(list.error());
  // An absent element gives an empty list without moving the reader, so to the caller absent and
  // empty read the same.
  if (!*list) return std::vector<BytesView>();
  auto out = Elements(std::move(**list));
  if (out) *this = ahead;
  return out;
}

// The value is decoded before the element is consumed, so an element with the right tag but bad
// contents (such as a non-minimal INTEGER) stays unread.
template <class T>
Result<T> Reader::ReadDecoded(const Tag& expected, Result<T> (*decode)(const Element&)) {
  auto e = Next(expected);
  if (!e) return std::unexpected(e.error());
  auto value = decode(*e);
  if (value) Consume(*e);
  return value;
}

Result<ObjectIdentifier> Reader::ReadObjectIdentifier() {
  return ReadDecoded(tags::kObjectIdentifier, &DecodeObjectIdentifier);
}

Result<Integer> Reader::ReadInteger() { return ReadDecoded(tags::kInteger, &DecodeInteger); }

Result<int64_t> Reader::ReadInt64() { return ReadDecoded(tags::kInteger, &DecodeInt64); }

Result<BytesView> Reader::ReadOctetString() {
  return ReadDecoded(tags::kOctetString, &DecodeOctetString);
}

Result<void> Validate(BytesView input, const Limits& limits) {
  // The top element is read and the rest checked to be empty before the tree is walked, so
  // trailing bytes fail even when the element itself is valid. The top element's contents are
  // entered at depth 1.
  Reader r(input, limits);
  auto e = r.Read();
  if (!e) return std::unexpected(e.error());
  if (auto end = r.ExpectEnd("the element"); !end) return end;
  return ValidateTree(r, *e);
}

Result<bool> DecodeBoolean(const Element& e) {
  if (auto r = CheckTag(e, tags::kBoolean); !r) return std::unexpected(r.error());
  // DER allows exactly one content octet.
  if (e.contents.size() != 1) return std::unexpected(ElementError(e, "BOOLEAN of wrong length"));
  // X.690 11.1: TRUE is FF in DER.
  if (e.contents[0] != 0x00 && e.contents[0] != 0xFF) {
    return std::unexpected(ElementError(e, "BOOLEAN not DER-encoded"));
  }
  return e.contents[0] == 0xFF;
}

Result<Integer> DecodeInteger(const Element& e) {
  if (auto r = CheckTag(e, tags::kInteger); !r) return std::unexpected(r.error());
  const BytesView c = e.contents;
  if (c.empty()) return std::unexpected(ElementError(e, "empty INTEGER"));
  // A leading 00 is allowed only to keep the sign bit clear, and a leading FF only to keep it set.
  // So 00 7F and FF 80 are refused, while 00 80 (128) and FF 7F (-129) pass.
  if (c.size() > 1 &&
      ((c[0] == 0x00 && (c[1] & 0x80) == 0) || (c[0] == 0xFF && (c[1] & 0x80) != 0))) {
    return std::unexpected(ElementError(e, "INTEGER not minimally encoded"));
  }
  return Integer::FromTwosComplement(c);
}

Result<int64_t> DecodeInt64(const Element& e) {
  auto i = DecodeInteger(e);
  if (!i) return std::unexpected(i.error());
  auto v = i->ToInt64();
  // Any value that ToInt64 refuses is reported as too large, with this element's offset.
  if (!v) return std::unexpected(ElementError(e, "INTEGER too large"));
  return *v;
}

Result<ObjectIdentifier> DecodeObjectIdentifier(const Element& e) {
  if (auto r = CheckTag(e, tags::kObjectIdentifier); !r) return std::unexpected(r.error());
  auto oid = ObjectIdentifier::FromContents(e.contents);
  // FromContents' message gains this element's offset.
  if (!oid)
    return std::unexpected(
        Error(base::Sprintf("%s at offset %d", oid.error().Message(), e.offset)));
  return oid;
}

Result<BytesView> DecodeOctetString(const Element& e) {
  if (auto r = CheckTag(e, tags::kOctetString); !r) return std::unexpected(r.error());
  return e.contents;
}

Result<void> DecodeNull(const Element& e) {
  if (auto r = CheckTag(e, tags::kNull); !r) return r;
  if (!e.contents.empty()) return std::unexpected(ElementError(e, "NULL with contents"));
  return {};
}

Result<BitStringView> DecodeBitString(const Element& e) {
  if (auto r = CheckTag(e, tags::kBitString); !r) return std::unexpected(r.error());
  const BytesView c = e.contents;
  if (c.empty()) return std::unexpected(ElementError(e, "empty BIT STRING"));
  // The first octet counts the unused bits of the last octet (0 to 7); with no octet after it, the
  // count must be 0. Contents 03 A8 pass because A8 & 07 is 0, while 03 A9 is refused.
  const int unused = c[0];
  if (unused > 7 || (c.size() == 1 && unused != 0)) {
    return std::unexpected(ElementError(e, "BIT STRING with invalid unused bits"));
  }
  // X.690 11.2.1: unused bits are zero in DER.
  if (unused != 0 && (c.back() & ((1 << unused) - 1)) != 0) {
    return std::unexpected(ElementError(e, "BIT STRING with unused bits set"));
  }
  return BitStringView{c.subspan(1), unused};
}

Result<std::string_view> DecodeString(const Element& e) {
  if (e.tag != tags::kIA5String && e.tag != tags::kPrintableString && e.tag != tags::kUTF8String) {
    return std::unexpected(Error(
        base::Sprintf("asn1: expected a string at offset %d, found %s", e.offset, TagName(e.tag))));
  }
  // Only IA5String has its bytes checked here, each against 0x7F.
  if (e.tag == tags::kIA5String) {
    for (uint8_t b : e.contents) {
      if (b > 0x7F) return std::unexpected(ElementError(e, "IA5String with a non-ASCII byte"));
    }
  }
  return AsText(e.contents);
}

Result<base::TimePoint> DecodeTime(const Element& e) {
  const std::string_view s = AsText(e.contents);
  if (e.tag == tags::kUTCTime) {
    if (s.size() != 13 || s.back() != 'Z' || !IsDigits(s.substr(0, 12))) {
      return std::unexpected(ElementError(e, "UTCTime not in the form YYMMDDHHMMSSZ"));
    }
    // yy 50 to 99 give 1950 to 1999, and 00 to 49 give 2000 to 2049, so yy 49 is 2049.
    int yy = Num(s.substr(0, 2));
    return MakeTime(e, yy >= 50 ? 1900 + yy : 2000 + yy, s.substr(2, 10), {});
  }
  if (e.tag == tags::kGeneralizedTime) {
    bool ok = s.size() >= 15 && s.back() == 'Z' && IsDigits(s.substr(0, 14));
    std::string_view fraction;
    if (ok && s.size() > 15) {
      // A fraction: "." and at least one digit, the last not 0 (X.690 11.7.3).
      fraction = s.substr(15, s.size() - 16);
      ok = s[14] == '.' && !fraction.empty() && IsDigits(fraction) && fraction.back() != '0';
    }
    if (!ok) return std::unexpected(ElementError(e, "GeneralizedTime not in the DER form"));
    return MakeTime(e, Num(s.substr(0, 4)), s.substr(4, 10), fraction);
  }
  return std::unexpected(Error(
      base::Sprintf("asn1: expected a time at offset %d, found %s", e.offset, TagName(e.tag))));
}

}  // namespace orvane::asn1
