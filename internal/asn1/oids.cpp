#include "internal/asn1/oids.h"

#include <cstdlib>

#include "orvane/asn1_settings.h"

namespace orvane::asn1 {

namespace detail {
ObjectIdentifier ConstantOID(std::string_view dotted) {
  auto oid = ObjectIdentifier::FromText(dotted);
  // Only ever called with the literals of oids.h, which the tests check.
  if (!oid) std::abort();
  return *oid;
}
}  // namespace detail

std::string_view NationalPolicyURI() { return settings::kNationalPolicyURI; }

}  // namespace orvane::asn1
