/*
 * Builds DER value trees for the revocation-reference records, one SEQUENCE per record with fields
 * in encoding order and optional ones left out. Each overload calls the overloads of the records
 * it holds, and the first failure found deep in the tree is returned unchanged. Failures come from
 * an empty required raw element or a time its type cannot hold.
 */
#include "internal/asn1/revocation_refs.h"

#include <chrono>

#include "internal/base/format.h"

namespace orvane::asn1 {
namespace {

Result<Value> GeneralizedTimeChecked(base::TimePoint t) {
  // Flooring to days keeps a time before the epoch on its own calendar day, so the year read from
  // it is correct.
  auto days = std::chrono::floor<std::chrono::days>(t);
  int year = static_cast<int>(std::chrono::year_month_day(days).year());
  // Years outside 0..9999 are refused here before GeneralizedTime is called.
  if (year < 0 || year > 9999) {
    return Fail(base::Sprintf("asn1: year %d cannot be written as GeneralizedTime", year));
  }
  return GeneralizedTime(t);
}

}  // namespace

Result<Value> RefToValue(const CrlIdentifier& a) {
  // The issuer Name is kept as raw bytes and cannot be made up, so an empty one is refused.
  if (a.CrlIssuer.empty()) return Fail("asn1: CrlIdentifier without an issuer Name");
  // UTCTime fails for a year outside 1950..2049, and that error is returned as it is.
  auto time = UTCTime(a.CrlTime);
  if (!time) return std::unexpected(time.error());
  std::vector<Value> m;
  // The raw bytes are written as given, so they must already be one whole DER Name element.
  m.push_back(Value::RawView(a.CrlIssuer));
  m.push_back(std::move(*time));
  if (a.CrlNumber) m.push_back(IntegerValue(*a.CrlNumber));
  return Sequence(std::move(m));
}

Result<Value> RefToValue(const CrlValidatedID& a) {
  std::vector<Value> m;
  m.push_back(ToValue(a.CrlHash));
  if (a.CrlIdentifier) {
    auto id = RefToValue(*a.CrlIdentifier);
    if (!id) return std::unexpected(id.error());
    m.push_back(std::move(*id));
  }
  return Sequence(std::move(m));
}

// The outer SEQUENCE is the CRLListID and the inner one is its crls list, so an empty list still
// encodes as a SEQUENCE holding an empty SEQUENCE.
Result<Value> RefToValue(const CrlListID& a) {
  std::vector<Value> crls;
  crls.reserve(a.Crls.size());
  for (const CrlValidatedID& c : a.Crls) {
    auto v = RefToValue(c);
    if (!v) return std::unexpected(v.error());
    crls.push_back(std::move(*v));
  }
  std::vector<Value> outer;
  outer.push_back(Sequence(std::move(crls)));
  return Sequence(std::move(outer));
}

Result<Value> RefToValue(const OcspIdentifier& a) {
  if (a.ResponderID.empty()) return Fail("asn1: OcspIdentifier without a ResponderID");
  auto time = GeneralizedTimeChecked(a.ProducedAt);
  if (!time) return std::unexpected(time.error());
  std::vector<Value> m;
  m.push_back(Value::RawView(a.ResponderID));
  m.push_back(std::move(*time));
  return Sequence(std::move(m));
}

Result<Value> RefToValue(const OcspResponsesID& a) {
  auto id = RefToValue(a.OcspIdentifier);
  if (!id) return std::unexpected(id.error());
  std::vector<Value> m;
  m.push_back(std::move(*id));
  m.push_back(ToValue(a.OcspRepHash));
  // The nonce octets become the contents of a primitive [2], with no OCTET STRING inside it.
  if (!a.Nonce.empty()) m.push_back(Value::LeafView(ContextTag(2, false), a.Nonce));
  return Sequence(std::move(m));
}

Result<Value> RefToValue(const OcspListID& a) {
  std::vector<Value> list;
  list.reserve(a.OcspResponses.size());
  for (const OcspResponsesID& r : a.OcspResponses) {
    auto v = RefToValue(r);
    if (!v) return std::unexpected(v.error());
    list.push_back(std::move(*v));
  }
  std::vector<Value> outer;
  outer.push_back(Sequence(std::move(list)));
  return Sequence(std::move(outer));
}

// Each list present is wrapped in an explicit [0] or [1]. With neither present, the result is an
// empty SEQUENCE.
Result<Value> RefToValue(const CrlOcspRef& a) {
  std::vector<Value> m;
  if (a.CrlIds) {
    auto v = RefToValue(*a.CrlIds);
    if (!v) return std::unexpected(v.error());
    m.push_back(Explicit(0, std::move(*v)));
  }
  if (a.OcspIds) {
    auto v = RefToValue(*a.OcspIds);
    if (!v) return std::unexpected(v.error());
    m.push_back(Explicit(1, std::move(*v)));
  }
  return Sequence(std::move(m));
}

Result<Value> RefToValue(const CompleteRevocationRefs& a) {
  std::vector<Value> m;
  m.reserve(a.CrlOcspRefs.size());
  for (const CrlOcspRef& r : a.CrlOcspRefs) {
    auto v = RefToValue(r);
    if (!v) return std::unexpected(v.error());
    m.push_back(std::move(*v));
  }
  return Sequence(std::move(m));
}

}  // namespace orvane::asn1
