#pragma once
// DER (ITU-T X.690, distinguished rules) written by our own encoder: the bytes a signature
// carries must be exactly the bytes we decided on, so nothing here goes through a generic
// ASN.1 library.
//
// A Value is a tree of elements whose sizes are known when it is built; Encode() writes the
// whole tree once into a buffer of the exact size. Contents can be borrowed (the *View
// factories), so a large content is copied once, into the output, however deep it is nested.
// A borrowed span must stay alive until the Value has been encoded.
//
// Lengths are always in the minimal definite form, of any size (X.690 8.1.3, 10.1).
//
// A content too large to hold (a file of gigabytes that a signature envelops) takes its place
// in a tree as an External value of its size: EncodeAround writes the tree cut where its
// contents go, and the caller copies them in between, so that the bytes are those Encode would
// write around them.
//
// Everything here is a pure function of its arguments and safe to call from any thread.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace orvane::asn1 {

enum class TagClass : uint8_t {
  kUniversal = 0x00,
  kApplication = 0x40,
  kContextSpecific = 0x80,
  kPrivate = 0xC0,
};

// An identifier: class, primitive/constructed and tag number (X.690 8.1.2).
struct Tag {
  TagClass tagClass = TagClass::kUniversal;
  bool constructed = false;
  uint32_t number = 0;

  friend bool operator==(const Tag&, const Tag&) = default;
};

namespace tags {
inline constexpr Tag kBoolean{TagClass::kUniversal, false, 1};
inline constexpr Tag kInteger{TagClass::kUniversal, false, 2};
inline constexpr Tag kBitString{TagClass::kUniversal, false, 3};
inline constexpr Tag kOctetString{TagClass::kUniversal, false, 4};
inline constexpr Tag kNull{TagClass::kUniversal, false, 5};
inline constexpr Tag kObjectIdentifier{TagClass::kUniversal, false, 6};
inline constexpr Tag kUTF8String{TagClass::kUniversal, false, 12};
inline constexpr Tag kSequence{TagClass::kUniversal, true, 16};
inline constexpr Tag kSet{TagClass::kUniversal, true, 17};
inline constexpr Tag kPrintableString{TagClass::kUniversal, false, 19};
inline constexpr Tag kIA5String{TagClass::kUniversal, false, 22};
inline constexpr Tag kUTCTime{TagClass::kUniversal, false, 23};
inline constexpr Tag kGeneralizedTime{TagClass::kUniversal, false, 24};
}  // namespace tags

// [n] with the context-specific class; constructed for EXPLICIT tags and for IMPLICIT tags
// over constructed types.
constexpr Tag ContextTag(uint32_t number, bool constructed = true) {
  return Tag{TagClass::kContextSpecific, constructed, number};
}

// "SEQUENCE", "INTEGER", "[0]", "[APPLICATION 3]", ... for error texts.
std::string TagName(const Tag& tag);

// The identifier octets of a tag (low-tag-number form below 31, else the high form).
Bytes EncodeIdentifier(const Tag& tag);
// The length octets of a definite length: one octet below 128, else 0x80|n and n octets,
// most significant first, n as small as possible.
Bytes EncodeLength(size_t length);
void AppendLength(Bytes& out, size_t length);
size_t LengthSize(size_t length);

// An arbitrary-precision INTEGER, held as its DER contents: big-endian two's complement
// with no redundant leading octet (X.690 8.3.2).
class Integer {
 public:
  Integer() : contents_{0} {}
  static Integer FromInt64(int64_t value);
  // A non-negative value from its big-endian magnitude: leading zero octets are dropped and
  // one 00 octet is put in front where the top bit is set. An empty magnitude is zero.
  static Integer FromUnsigned(BytesView magnitude);
  // Any two's complement octets; redundant leading 00 or FF octets are dropped. Empty is 0.
  static Integer FromTwosComplement(BytesView octets);

  const Bytes& Contents() const { return contents_; }
  bool IsNegative() const { return (contents_[0] & 0x80) != 0; }
  // Big-endian magnitude of a non-negative value without leading zeros ("" for 0); empty
  // for a negative value too.
  Bytes Magnitude() const;
  // The value when it fits.
  std::optional<int64_t> ToInt64() const;

  friend bool operator==(const Integer&, const Integer&) = default;

 private:
  explicit Integer(Bytes contents) : contents_(std::move(contents)) {}
  Bytes contents_;
};

// An OBJECT IDENTIFIER, held as its DER contents (X.690 8.19). Arcs of any size.
class ObjectIdentifier {
 public:
  ObjectIdentifier() = default;
  // From dotted decimal text ("1.2.840.113549.1.7.1"): at least two arcs, the first 0, 1 or 2,
  // the second below 40 unless the first is 2, decimal digits without leading zeros.
  static Result<ObjectIdentifier> FromText(std::string_view dotted);
  // From the contents octets of a DER OBJECT IDENTIFIER; refuses what DER forbids (empty
  // contents, a subidentifier with a leading 0x80 octet, a truncated last subidentifier).
  static Result<ObjectIdentifier> FromContents(BytesView contents);

  const Bytes& Contents() const { return contents_; }
  bool Empty() const { return contents_.empty(); }
  // Dotted decimal; "" for an empty identifier.
  std::string ToString() const;

  friend bool operator==(const ObjectIdentifier&, const ObjectIdentifier&) = default;
  friend auto operator<=>(const ObjectIdentifier&, const ObjectIdentifier&) = default;

 private:
  Bytes contents_;
};

// An element to be written, or bytes written verbatim.
class Value {
 public:
  // A primitive (or explicitly constructed) element with the given contents octets.
  static Value Leaf(Tag tag, Bytes contents);
  // The same with borrowed contents.
  static Value LeafView(Tag tag, BytesView contents);
  // A constructed element around the children, in the given order.
  static Value Constructed(Tag tag, std::vector<Value> children);
  // Complete DER elements (identifier and length included), written as they are.
  static Value Raw(Bytes der);
  static Value RawView(BytesView der);
  // An element of the given contents size whose identifier and length octets are written here
  // and whose contents octets the caller writes itself, between the two parts of EncodeAround.
  // (Encode and AppendTo leave them out.)
  static Value External(Tag tag, size_t contentSize);

  // The same value under another identifier (IMPLICIT tagging, X.690 8.14.3). For a raw
  // value the identifier octets of its first element are replaced.
  Value Retagged(Tag tag) &&;
  // Whether the (first) element is constructed.
  bool IsConstructed() const;

  // Bytes that Encode() writes.
  size_t Size() const { return size_; }
  void AppendTo(Bytes& out) const;
  Bytes Encode() const;
  // For a tree that holds one External value: what Encode would write before its contents
  // octets (its own identifier and length octets included) and after them.
  struct Around {
    Bytes before;
    Bytes after;
  };
  Around EncodeAround() const;

 private:
  enum class Kind : uint8_t { kLeaf, kConstructed, kRaw, kExternal };
  Value() = default;
  BytesView Payload() const { return owned_.empty() ? view_ : BytesView(owned_); }
  void ComputeSize();
  // Appends to *out; past an External value's identifier and length, out becomes after (when
  // one is given).
  void AppendSplit(Bytes*& out, Bytes* after) const;

  Kind kind_ = Kind::kLeaf;
  Tag tag_;
  Bytes owned_;
  BytesView view_;
  std::vector<Value> children_;
  size_t contentSize_ = 0;
  size_t size_ = 0;
  // Raw values retagged: identifier octets of the original first element to skip.
  size_t rawSkip_ = 0;
  bool retagRaw_ = false;
};

// Builders of the universal types.
Value Sequence(std::vector<Value> members);
// A SET whose members are written in the given order (for SETs of distinct types the caller
// orders them by tag).
Value Set(std::vector<Value> members);
// A SET OF: members sorted by their encodings as unsigned octet strings, a proper prefix
// first (X.690 11.6).
Value SetOf(std::vector<Value> members);
Value IntegerValue(const Integer& value);
Value IntegerValue(int64_t value);
Value Boolean(bool value);
Value Null();
Value ObjectId(const ObjectIdentifier& oid);
Value OctetString(Bytes contents);
Value OctetStringView(BytesView contents);
// BIT STRING with 0 to 7 unused bits in the last octet (they are written as zero bits).
Value BitString(BytesView bits, int unusedBits = 0);
// IA5String: bytes 0x00 to 0x7F only.
Result<Value> IA5String(std::string_view text);
Result<Value> PrintableString(std::string_view text);
Value UTF8String(std::string_view text);
// UTCTime "YYMMDDHHMMSSZ" of the UTC clock fields, fractions dropped; years 1950 to 2049.
Result<Value> UTCTime(base::TimePoint t);
// GeneralizedTime "YYYYMMDDHHMMSSZ" of the UTC clock fields, fractions dropped.
Value GeneralizedTime(base::TimePoint t);
// UTCTime for 1950 to 2049, GeneralizedTime otherwise (RFC 5280 4.1.2.5, RFC 5652 11.3).
Value Time(base::TimePoint t);
// [n] EXPLICIT: a constructed context-specific element around the inner value.
Value Explicit(uint32_t number, Value inner);
// [n] IMPLICIT: the inner value's identifier replaced, its constructed bit kept.
Value Implicit(uint32_t number, Value inner);

}  // namespace orvane::asn1
