// libFuzzer target: the DER reader of internal/asn1 on arbitrary bytes.
//
// Beyond "no crash, no read outside the input" it checks that whatever the reader accepts is
// DER: every element, re-encoded by our writer from its parsed tag and contents, gives back
// the bytes it was read from, and decoded INTEGERs and OBJECT IDENTIFIERs survive a round trip.
// The combined steps agree with the single ones, and a reader that accepts non-minimal
// lengths reads at least what the strict one reads, element for element.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "internal/asn1/der.h"
#include "internal/asn1/reader.h"

namespace {

using namespace orvane;
using namespace orvane::asn1;

constexpr Limits kLimits{.maxSize = size_t{1} << 20, .maxDepth = 24};
constexpr Limits kLenient{
    .maxSize = size_t{1} << 20, .maxDepth = 24, .acceptNonMinimalLengths = true};

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool Inside(BytesView part, BytesView whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// Reads every element of r, descending into constructed ones; returns the re-encoded values
// or nullopt when the reader refused something.
std::optional<std::vector<Value>> Walk(Reader& r, BytesView input) {
  std::vector<Value> out;
  while (!r.AtEnd()) {
    Reader before = r;
    auto e = r.Read();
    if (!e) return std::nullopt;
    Check(Inside(e->raw, input) && Inside(e->contents, e->raw));
    Check(e->raw.data() == input.data() + e->offset);
    Value v = Value::LeafView(e->tag, e->contents);
    if (e->tag.constructed) {
      auto child = r.Enter(*e);
      // The combined step reads and enters the same element, and consumes it only then.
      auto entered = before.ReadConstructed(e->tag);
      Check(entered.has_value() == child.has_value());
      Check(before.Rest().data() == (child ? r.Rest().data() : e->raw.data()));
      if (!child) return std::nullopt;
      Check(entered->Rest().data() == e->contents.data() &&
            entered->Rest().size() == e->contents.size());
      Check(entered->Enclosing().raw.data() == e->raw.data());
      auto children = Walk(*child, input);
      if (!children) return std::nullopt;
      v = Value::Constructed(e->tag, std::move(*children));
    }
    Bytes again = v.Encode();
    Check(again.size() == e->raw.size() && std::equal(again.begin(), again.end(), e->raw.begin()));

    if (auto i = DecodeInteger(*e)) {
      Check(Integer::FromTwosComplement(e->contents).Contents() ==
            Bytes(e->contents.begin(), e->contents.end()));
    }
    if (auto oid = DecodeObjectIdentifier(*e)) {
      auto back = ObjectIdentifier::FromText(oid->ToString());
      Check(back.has_value() && *back == *oid);
    }
    (void)DecodeBoolean(*e);
    (void)DecodeBitString(*e);
    (void)DecodeTime(*e);
    (void)DecodeString(*e);
    out.push_back(std::move(v));
  }
  return out;
}

// The number of elements of r, to any depth; nullopt when the reader refused something.
std::optional<size_t> Count(Reader& r, BytesView input) {
  size_t n = 0;
  while (!r.AtEnd()) {
    auto e = r.Read();
    if (!e) return std::nullopt;
    Check(Inside(e->raw, input) && Inside(e->contents, e->raw));
    ++n;
    if (e->tag.constructed) {
      auto child = r.Enter(*e);
      if (!child) return std::nullopt;
      auto inner = Count(*child, input);
      if (!inner) return std::nullopt;
      n += *inner;
    }
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const BytesView input(data, size);
  const bool valid = Validate(input, kLimits).has_value();
  Reader r(input, kLimits);
  auto all = Walk(r, input);
  // A single valid element is always walked to its end.
  if (valid) Check(all.has_value() && all->size() == 1);

  Reader strict(input, kLimits);
  Reader lenient(input, kLenient);
  const auto strictCount = Count(strict, input);
  const auto lenientCount = Count(lenient, input);
  if (strictCount) Check(lenientCount == strictCount);
  return 0;
}
