/*
 * Builds DER encodings from a tree of Value nodes: leaves, constructed nodes, ready-made encodings
 * (Raw), and External nodes whose contents are written elsewhere. Each factory caches the node's
 * total encoded size once its children exist, so every length header can be written in a single
 * forward pass. The builders at the end (Sequence, SetOf, IntegerValue, the string and time
 * helpers, Explicit, Implicit) produce Values. Encode and AppendTo serialize a tree, while
 * EncodeAround splits the output at an External node so a caller can stream that content in
 * between. Integer and ObjectIdentifier hold minimal content octets, and BigNat gives object
 * identifier arcs arithmetic of any size.
 */
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "internal/asn1/der.h"
#include "internal/base/format.h"
#include "internal/base/memory.h"

namespace orvane::asn1 {
namespace {

// A natural number of any size in base 10^9 limbs, least significant first: enough
// arithmetic for object identifier arcs written in decimal.
class BigNat {
 public:
  // Every limb stays below kBase, which lets ToDecimal print each lower limb as exactly nine
  // digits.
  static constexpr uint32_t kBase = 1000000000;

  // Zero is always the empty limb vector: Trim drops high zero limbs, and MulAdd with a zero carry
  // appends nothing.
  bool IsZero() const { return limbs_.empty(); }
  // Multiplies and adds in one pass from the least significant limb, pushing leftover carry into
  // new limbs. FromText calls it with mul 10 per digit and ToString with 128 per base-128 group; a
  // limb below 10^9 times such a mul fits in 64 bits.
  void MulAdd(uint32_t mul, uint32_t add) {
    uint64_t carry = add;
    for (uint32_t& limb : limbs_) {
      uint64_t v = uint64_t{limb} * mul + carry;
      limb = static_cast<uint32_t>(v % kBase);
      carry = v / kBase;
    }
    while (carry != 0) {
      limbs_.push_back(static_cast<uint32_t>(carry % kBase));
      carry /= kBase;
    }
  }
  // Divides in place, returns the remainder.
  uint32_t DivSmall(uint32_t div) {
    uint64_t rem = 0;
    // Long division from the most significant limb. rem stays below div, so rem * kBase plus a
    // limb fits in 64 bits. Example: limbs {5, 1} (1000000005) divided by 128 leave 7812500 and
    // return 5.
    for (size_t i = limbs_.size(); i-- > 0;) {
      uint64_t cur = limbs_[i] + rem * kBase;
      limbs_[i] = static_cast<uint32_t>(cur / div);
      rem = cur % div;
    }
    Trim();
    return static_cast<uint32_t>(rem);
  }
  // The value when it is below 2^32.
  std::optional<uint32_t> Small() const {
    if (limbs_.empty()) return 0;
    if (limbs_.size() == 1) return limbs_[0];
    // Two limbs can be below 2^32 only when the high limb is at most 4, since 5 * 10^9 already
    // exceeds it; the exact bound is then checked on the 64-bit value.
    if (limbs_.size() == 2 && limbs_[1] <= 4) {
      uint64_t v = uint64_t{limbs_[1]} * kBase + limbs_[0];
      if (v <= UINT32_MAX) return static_cast<uint32_t>(v);
    }
    return std::nullopt;
  }
  // Subtracts a small number not above the value.
  void SubSmall(uint32_t v) {
    uint64_t borrow = v;
    // The borrow is split into this limb's part and the rest. When a limb is too small it takes
    // kBase from the next limb, which the ++borrow charges there.
    for (size_t i = 0; i < limbs_.size() && borrow != 0; ++i) {
      uint64_t take = borrow % kBase;
      borrow /= kBase;
      if (limbs_[i] >= take) {
        limbs_[i] -= static_cast<uint32_t>(take);
      } else {
        limbs_[i] = static_cast<uint32_t>(limbs_[i] + kBase - take);
        ++borrow;
      }
    }
    Trim();
  }
  std::string ToDecimal() const {
    if (limbs_.empty()) return "0";
    std::string out = std::to_string(limbs_.back());
    // Lower limbs are zero-padded to nine digits: limbs {5, 1} print as "1" then "000000005",
    // giving "1000000005".
    for (size_t i = limbs_.size() - 1; i-- > 0;) {
      std::string part = std::to_string(limbs_[i]);
      out.append(9 - part.size(), '0');
      out += part;
    }
    return out;
  }

 private:
  void Trim() {
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
  }
  std::vector<uint32_t> limbs_;
};

// Appends the base-128 form of n (X.690 8.19.2), most significant group first.
void AppendBase128(Bytes& out, BigNat n) {
  Bytes groups;
  // The do-while emits one 0x00 group for zero. Groups are collected least significant first and
  // written in reverse, with 0x80 on all but the last: 1079 gives 55, 8 and is written 0x88 0x37.
  do {
    groups.push_back(static_cast<uint8_t>(n.DivSmall(128)));
  } while (!n.IsZero());
  for (size_t i = groups.size(); i-- > 0;) {
    out.push_back(static_cast<uint8_t>(groups[i] | (i == 0 ? 0x00 : 0x80)));
  }
}

// The low-tag-number form holds numbers 0..30 in one octet. Above that it takes one leading octet
// plus one per 7-bit group, so tag 200 (two groups) needs 3 octets.
size_t IdentifierSize(const Tag& tag) {
  if (tag.number < 31) return 1;
  size_t n = 1;
  for (uint32_t v = tag.number; v != 0; v >>= 7) ++n;
  return n;
}

void AppendIdentifier(Bytes& out, const Tag& tag) {
  // The class bits come straight from the TagClass value, and 0x20 marks a constructed tag.
  uint8_t first = static_cast<uint8_t>(tag.tagClass) | (tag.constructed ? 0x20 : 0x00);
  if (tag.number < 31) {
    out.push_back(static_cast<uint8_t>(first | tag.number));
    return;
  }
  out.push_back(static_cast<uint8_t>(first | 0x1F));
  size_t groups = IdentifierSize(tag) - 1;
  // Writes the 7-bit groups from high to low, with 0x80 on all but the last: tag 200 gives 0x1F
  // plus class bits, then 0x81, 0x48.
  for (size_t i = groups; i-- > 0;) {
    out.push_back(static_cast<uint8_t>(((tag.number >> (7 * i)) & 0x7F) | (i == 0 ? 0 : 0x80)));
  }
}

// Identifier octets at the start of raw DER: the first octet, and in the high-tag-number
// form the following octets up to the one without its top bit.
size_t RawIdentifierSize(BytesView der) {
  // Empty input gives 0. The result never exceeds der.size(), even when the continuation bits run
  // to the end.
  if (der.empty()) return 0;
  if ((der[0] & 0x1F) != 0x1F) return 1;
  size_t i = 1;
  while (i < der.size() && (der[i] & 0x80) != 0) ++i;
  return std::min(i + 1, der.size());
}

std::string TwoDigits(int v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

struct ClockFields {
  int year, month, day, hour, minute, second;
};

// Floors first to whole seconds and then to days, so times before the epoch still fall on the
// right calendar day and fractions of a second are dropped.
ClockFields UtcFields(base::TimePoint t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  hh_mm_ss hms{secs - days};
  return {static_cast<int>(ymd.year()),
          static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())),
          static_cast<int>(hms.hours().count()),
          static_cast<int>(hms.minutes().count()),
          static_cast<int>(hms.seconds().count())};
}

// Month through second plus "Z", shared by both time forms; each caller puts a two- or four-digit
// year in front.
std::string ClockText(const ClockFields& f) {
  return TwoDigits(f.month) + TwoDigits(f.day) + TwoDigits(f.hour) + TwoDigits(f.minute) +
         TwoDigits(f.second) + "Z";
}

Value TextValue(Tag tag, std::string_view text) { return Value::Leaf(tag, ToBytes(text)); }

}  // namespace

// Universal tags outside the table print as "[UNIVERSAL n]". Context-specific tags print as the
// bare "[n]".
std::string TagName(const Tag& tag) {
  if (tag.tagClass == TagClass::kUniversal) {
    switch (tag.number) {
      case 1:
        return "BOOLEAN";
      case 2:
        return "INTEGER";
      case 3:
        return "BIT STRING";
      case 4:
        return "OCTET STRING";
      case 5:
        return "NULL";
      case 6:
        return "OBJECT IDENTIFIER";
      case 12:
        return "UTF8String";
      case 16:
        return "SEQUENCE";
      case 17:
        return "SET";
      case 19:
        return "PrintableString";
      case 22:
        return "IA5String";
      case 23:
        return "UTCTime";
      case 24:
        return "GeneralizedTime";
      default:
        return base::Sprintf("[UNIVERSAL %d]", tag.number);
    }
  }
  if (tag.tagClass == TagClass::kContextSpecific) return base::Sprintf("[%d]", tag.number);
  if (tag.tagClass == TagClass::kApplication) return base::Sprintf("[APPLICATION %d]", tag.number);
  return base::Sprintf("[PRIVATE %d]", tag.number);
}

Bytes EncodeIdentifier(const Tag& tag) {
  Bytes out;
  AppendIdentifier(out, tag);
  return out;
}

// The long form takes one count octet plus the big-endian length octets. 300 needs two octets, so
// 3 in all.
size_t LengthSize(size_t length) {
  if (length < 0x80) return 1;
  size_t n = 1;
  for (size_t v = length; v != 0; v >>= 8) ++n;
  return n;
}

void AppendLength(Bytes& out, size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
    return;
  }
  size_t octets = LengthSize(length) - 1;
  out.push_back(static_cast<uint8_t>(0x80 | octets));
  // Example: 300 is written 0x82 0x01 0x2C.
  for (size_t i = octets; i-- > 0;) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
}

Bytes EncodeLength(size_t length) {
  Bytes out;
  AppendLength(out, length);
  return out;
}

// ---- Integer ----

Integer Integer::FromInt64(int64_t value) {
  // Writes the value as 8 big-endian two's-complement octets and lets FromTwosComplement drop
  // redundant sign octets: 128 becomes 00 80, and -1 becomes FF.
  Bytes octets(8);
  for (int i = 0; i < 8; ++i)
    octets[7 - i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
  return FromTwosComplement(octets);
}

Integer Integer::FromUnsigned(BytesView magnitude) {
  size_t start = 0;
  while (start < magnitude.size() && magnitude[start] == 0) ++start;
  Bytes contents;
  contents.reserve(magnitude.size() - start + 1);
  // A zero is prepended when the magnitude is zero (giving the single octet 00) or its top bit is
  // set, so the result reads as non-negative: 80 01 becomes 00 80 01.
  if (start == magnitude.size() || (magnitude[start] & 0x80) != 0) contents.push_back(0);
  contents.insert(contents.end(), magnitude.begin() + static_cast<ptrdiff_t>(start),
                  magnitude.end());
  return Integer(std::move(contents));
}

Integer Integer::FromTwosComplement(BytesView octets) {
  // Empty input yields a default Integer rather than a zero octet.
  if (octets.empty()) return Integer();
  size_t start = 0;
  // X.690 8.3.2: the first nine bits are neither all ones nor all zeros.
  while (start + 1 < octets.size() &&
         ((octets[start] == 0x00 && (octets[start + 1] & 0x80) == 0) ||
          (octets[start] == 0xFF && (octets[start + 1] & 0x80) != 0))) {
    // Trims one octet per pass while the next octet carries the same sign: 00 00 7F becomes 7F,
    // and FF FF 80 becomes 80.
    ++start;
  }
  return Integer(Bytes(octets.begin() + static_cast<ptrdiff_t>(start), octets.end()));
}

Bytes Integer::Magnitude() const {
  // Negative values return empty. Zero also ends up empty once its zero octets are stripped.
  if (IsNegative()) return {};
  size_t start = 0;
  while (start < contents_.size() && contents_[start] == 0) ++start;
  return Bytes(contents_.begin() + static_cast<ptrdiff_t>(start), contents_.end());
}

std::optional<int64_t> Integer::ToInt64() const {
  // More than eight octets cannot fit. Starting from all ones for a negative value sign-extends
  // it, so contents FF 7F give -129; empty contents give 0.
  if (contents_.size() > 8) return std::nullopt;
  uint64_t v = IsNegative() ? ~uint64_t{0} : 0;
  for (uint8_t b : contents_) v = (v << 8) | b;
  return static_cast<int64_t>(v);
}

// ---- ObjectIdentifier ----

Result<ObjectIdentifier> ObjectIdentifier::FromText(std::string_view dotted) {
  auto bad = [&](std::string_view why) {
    return Fail(base::Sprintf("asn1: invalid object identifier %q: %s", dotted, why));
  };
  std::vector<std::string_view> arcs;
  size_t start = 0;
  // Splits on every dot and keeps empty pieces, so "1..2" and a trailing dot fail below as empty
  // arcs.
  while (true) {
    size_t dot = dotted.find('.', start);
    arcs.push_back(dotted.substr(start, dot == std::string_view::npos ? dotted.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (arcs.size() < 2) return bad("fewer than two arcs");
  std::vector<BigNat> values;
  for (std::string_view arc : arcs) {
    if (arc.empty()) return bad("empty arc");
    if (arc.size() > 1 && arc[0] == '0') return bad("arc with a leading zero");
    BigNat n;
    // Digits accumulate in a BigNat, so arcs of any length are accepted.
    for (char c : arc) {
      if (c < '0' || c > '9') return bad("arc that is not a decimal number");
      n.MulAdd(10, static_cast<uint32_t>(c - '0'));
    }
    values.push_back(std::move(n));
  }
  auto first = values[0].Small();
  if (!first || *first > 2) return bad("first arc above 2");
  auto second = values[1].Small();
  // A first arc of 0 or 1 needs a second arc below 40. Under arc 2 the second arc is unbounded,
  // which is why the sum is taken in BigNat: "2.999" becomes 1079.
  if (*first < 2 && (!second || *second >= 40)) return bad("second arc of 40 or more");
  // The first two arcs share one subidentifier, 40 * first + second (X.690 8.19.4).
  BigNat combined = values[1];
  combined.MulAdd(1, 40 * *first);
  ObjectIdentifier oid;
  AppendBase128(oid.contents_, combined);
  // Arcs after the first two each become their own subidentifier.
  for (size_t i = 2; i < values.size(); ++i) AppendBase128(oid.contents_, values[i]);
  return oid;
}

Result<ObjectIdentifier> ObjectIdentifier::FromContents(BytesView contents) {
  if (contents.empty()) return Fail("asn1: empty object identifier");
  // groupStart is true when the previous octet ended a subidentifier. If it is false after the
  // loop, the last octet had its top bit set.
  bool groupStart = true;
  for (uint8_t b : contents) {
    // X.690 8.19.2: the leading octet of a subidentifier is never 0x80.
    if (groupStart && b == 0x80) return Fail("asn1: object identifier subidentifier not minimal");
    groupStart = (b & 0x80) == 0;
  }
  if (!groupStart) return Fail("asn1: object identifier truncated");
  ObjectIdentifier oid;
  oid.contents_.assign(contents.begin(), contents.end());
  return oid;
}

std::string ObjectIdentifier::ToString() const {
  std::string out;
  BigNat n;
  bool first = true;
  // Accumulates 7-bit groups until an octet without the top bit. A first subidentifier below 80
  // splits as first * 40 + second, so 42 gives "1.2". From 80 up the first arc is 2 and the second
  // is the rest, so 1079 gives "2.999".
  for (uint8_t b : contents_) {
    n.MulAdd(128, b & 0x7F);
    if ((b & 0x80) != 0) continue;
    if (first) {
      auto small = n.Small();
      if (small && *small < 80) {
        out = std::to_string(*small / 40) + "." + std::to_string(*small % 40);
      } else {
        n.SubSmall(80);
        out = "2." + n.ToDecimal();
      }
      first = false;
    } else {
      out += "." + n.ToDecimal();
    }
    n = BigNat();
  }
  return out;
}

// ---- Value ----

Value Value::Leaf(Tag tag, Bytes contents) {
  // Keeps its own copy of the contents. LeafView stores only the view, so those bytes must stay
  // alive while the Value is used.
  Value v;
  v.kind_ = Kind::kLeaf;
  v.tag_ = tag;
  v.owned_ = std::move(contents);
  v.ComputeSize();
  return v;
}

Value Value::LeafView(Tag tag, BytesView contents) {
  Value v;
  v.kind_ = Kind::kLeaf;
  v.tag_ = tag;
  v.view_ = contents;
  v.ComputeSize();
  return v;
}

Value Value::Constructed(Tag tag, std::vector<Value> children) {
  Value v;
  v.kind_ = Kind::kConstructed;
  v.tag_ = tag;
  // The constructed bit is forced on. The children's sizes are already cached, so ComputeSize only
  // has to sum them.
  v.tag_.constructed = true;
  v.children_ = std::move(children);
  v.ComputeSize();
  return v;
}

// Holds a complete encoding (identifier, length, contents) that is copied out as is; tag_ matters
// only after Retagged.
Value Value::Raw(Bytes der) {
  Value v;
  v.kind_ = Kind::kRaw;
  v.owned_ = std::move(der);
  v.ComputeSize();
  return v;
}

Value Value::RawView(BytesView der) {
  Value v;
  v.kind_ = Kind::kRaw;
  v.view_ = der;
  v.ComputeSize();
  return v;
}

// Only the identifier and a length of contentSize are written. The caller must supply exactly
// contentSize bytes between EncodeAround's two halves.
Value Value::External(Tag tag, size_t contentSize) {
  Value v;
  v.kind_ = Kind::kExternal;
  v.tag_ = tag;
  v.contentSize_ = contentSize;
  v.ComputeSize();
  return v;
}

bool Value::IsConstructed() const {
  // An unretagged Raw reads bit 0x20 of its own first octet, and an empty one counts as primitive.
  if (kind_ != Kind::kRaw || retagRaw_) return tag_.constructed;
  BytesView p = Payload();
  return !p.empty() && (p[0] & 0x20) != 0;
}

Value Value::Retagged(Tag tag) && {
  Value v = std::move(*this);
  if (v.kind_ == Kind::kRaw) {
    // rawSkip_ is measured only the first time, against the original identifier. Retagging twice
    // still replaces exactly those octets and keeps the length and contents.
    if (!v.retagRaw_) v.rawSkip_ = RawIdentifierSize(v.Payload());
    v.retagRaw_ = true;
  }
  v.tag_ = tag;
  v.ComputeSize();
  return v;
}

void Value::ComputeSize() {
  switch (kind_) {
    case Kind::kLeaf:
      contentSize_ = Payload().size();
      size_ = IdentifierSize(tag_) + LengthSize(contentSize_) + contentSize_;
      break;
    case Kind::kConstructed:
      contentSize_ = 0;
      for (const Value& c : children_) contentSize_ += c.Size();
      size_ = IdentifierSize(tag_) + LengthSize(contentSize_) + contentSize_;
      break;
    case Kind::kRaw:
      size_ = Payload().size();
      // A retagged Raw swaps the original identifier's width for the new tag's width.
      if (retagRaw_) size_ = size_ - rawSkip_ + IdentifierSize(tag_);
      break;
    case Kind::kExternal:
      size_ = IdentifierSize(tag_) + LengthSize(contentSize_) + contentSize_;
      break;
  }
}

// out is a reference to a pointer. After an External node's header it switches to after, so every
// byte the traversal writes next (remaining siblings, and the parents' later children) lands
// there. With after null, writing continues in the same buffer and the external content is simply
// absent.
void Value::AppendSplit(Bytes*& out, Bytes* after) const {
  switch (kind_) {
    case Kind::kLeaf: {
      AppendIdentifier(*out, tag_);
      AppendLength(*out, contentSize_);
      BytesView p = Payload();
      out->insert(out->end(), p.begin(), p.end());
      break;
    }
    case Kind::kConstructed:
      AppendIdentifier(*out, tag_);
      AppendLength(*out, contentSize_);
      for (const Value& c : children_) c.AppendSplit(out, after);
      break;
    case Kind::kRaw: {
      BytesView p = Payload();
      if (retagRaw_) {
        AppendIdentifier(*out, tag_);
        p = p.subspan(rawSkip_);
      }
      out->insert(out->end(), p.begin(), p.end());
      break;
    }
    case Kind::kExternal:
      AppendIdentifier(*out, tag_);
      AppendLength(*out, contentSize_);
      if (after != nullptr) out = after;
      break;
  }
}

void Value::AppendTo(Bytes& out) const {
  Bytes* to = &out;
  AppendSplit(to, nullptr);
}

Value::Around Value::EncodeAround() const {
  Around parts;
  Bytes* to = &parts.before;
  // Example: SEQUENCE { OID, External OCTET STRING of 1000 bytes } gives before = the SEQUENCE
  // header counting those 1000 bytes, the OID, and 04 82 03 E8, with after empty.
  AppendSplit(to, &parts.after);
  return parts;
}

Bytes Value::Encode() const {
  Bytes out;
  // size_ is exact for trees without External nodes, so writing never outgrows this reservation.
  out.reserve(size_);
  // A signature that envelops a large content is one big buffer written once.
  base::AdviseHugePages(out.data(), size_);
  AppendTo(out);
  return out;
}

// ---- builders ----

Value Sequence(std::vector<Value> members) {
  return Value::Constructed(tags::kSequence, std::move(members));
}

Value Set(std::vector<Value> members) { return Value::Constructed(tags::kSet, std::move(members)); }

Value SetOf(std::vector<Value> members) {
  std::vector<Bytes> encodings;
  encodings.reserve(members.size());
  // Each member is encoded once, then the sorted encodings are wrapped as Raw so they are copied,
  // not re-encoded. Duplicates are kept.
  for (const Value& m : members) encodings.push_back(m.Encode());
  // Lexicographic order of unsigned octets, a proper prefix first: std::vector<uint8_t>'s
  // operator< is exactly that.
  std::sort(encodings.begin(), encodings.end());
  std::vector<Value> sorted;
  sorted.reserve(encodings.size());
  for (Bytes& e : encodings) sorted.push_back(Value::Raw(std::move(e)));
  return Value::Constructed(tags::kSet, std::move(sorted));
}

Value IntegerValue(const Integer& value) { return Value::Leaf(tags::kInteger, value.Contents()); }
Value IntegerValue(int64_t value) { return IntegerValue(Integer::FromInt64(value)); }

// X.690 11.1: TRUE is written as FF.
Value Boolean(bool value) {
  return Value::Leaf(tags::kBoolean, Bytes{value ? uint8_t{0xFF} : uint8_t{0}});
}

Value Null() { return Value::Leaf(tags::kNull, {}); }

Value ObjectId(const ObjectIdentifier& oid) {
  return Value::Leaf(tags::kObjectIdentifier, oid.Contents());
}

Value OctetString(Bytes contents) { return Value::Leaf(tags::kOctetString, std::move(contents)); }
Value OctetStringView(BytesView contents) { return Value::LeafView(tags::kOctetString, contents); }

Value BitString(BytesView bits, int unusedBits) {
  // Empty bits or a count outside 0..7 fall back to 0 unused bits; empty input has no last octet
  // to pad.
  if (bits.empty() || unusedBits < 0 || unusedBits > 7) unusedBits = 0;
  Bytes contents;
  contents.reserve(bits.size() + 1);
  contents.push_back(static_cast<uint8_t>(unusedBits));
  contents.insert(contents.end(), bits.begin(), bits.end());
  // X.690 11.2.1: the unused bits are zero.
  if (unusedBits != 0) contents.back() &= static_cast<uint8_t>(0xFF << unusedBits);
  return Value::Leaf(tags::kBitString, std::move(contents));
}

Result<Value> IA5String(std::string_view text) {
  // Reading unsigned char makes bytes 0x80 and above compare as large values.
  for (unsigned char c : text) {
    if (c > 0x7F) return Fail("asn1: text is not an IA5String (non-ASCII byte)");
  }
  return TextValue(tags::kIA5String, text);
}

Result<Value> PrintableString(std::string_view text) {
  // Apart from ASCII letters and digits, only these characters and the space pass; '@' or '*'
  // fail.
  constexpr std::string_view kExtra = " '()+,-./:=?";
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              kExtra.find(c) != std::string_view::npos;
    if (!ok) return Fail("asn1: text is not a PrintableString");
  }
  return TextValue(tags::kPrintableString, text);
}

Value UTF8String(std::string_view text) { return TextValue(tags::kUTF8String, text); }

Result<Value> UTCTime(base::TimePoint t) {
  ClockFields f = UtcFields(t);
  // Two-digit years cover only 1950..2049, with 50..99 read as 19xx.
  if (f.year < 1950 || f.year > 2049) {
    return Fail(base::Sprintf("asn1: year %d cannot be written as UTCTime", f.year));
  }
  return TextValue(tags::kUTCTime, TwoDigits(f.year % 100) + ClockText(f));
}

Value GeneralizedTime(base::TimePoint t) {
  ClockFields f = UtcFields(t);
  std::string year = std::to_string(f.year);
  // Years below 1000 are zero-padded to four digits, so 987 becomes "0987".
  year.insert(0, year.size() < 4 ? 4 - year.size() : 0, '0');
  return TextValue(tags::kGeneralizedTime, year + ClockText(f));
}

Value Time(base::TimePoint t) {
  // GeneralizedTime is used only for years outside UTCTime's range.
  if (auto utc = UTCTime(t)) return std::move(*utc);
  return GeneralizedTime(t);
}

// Explicit wraps inner in a constructed context tag and keeps inner's own tag. Implicit below
// replaces inner's tag and keeps only its constructed or primitive form.
Value Explicit(uint32_t number, Value inner) {
  std::vector<Value> children;
  children.push_back(std::move(inner));
  return Value::Constructed(ContextTag(number, true), std::move(children));
}

Value Implicit(uint32_t number, Value inner) {
  bool constructed = inner.IsConstructed();
  return std::move(inner).Retagged(ContextTag(number, constructed));
}

}  // namespace orvane::asn1
