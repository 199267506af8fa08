#pragma once
// The revocation-reference records of the CAdES extended long form (RFC 5126 6.2.2,
// complete-revocation-references) and their DER encoders.
//
// Fields are in encoding order. An optional field that is empty is left out. Times are
// written as the standard has them: the CRL time as UTCTime, producedAt as GeneralizedTime,
// both "...Z" in UTC without fractions. Encoding fails only for a time that its type
// cannot hold (a UTCTime outside 1950..2049, a GeneralizedTime outside 0000..9999).
//
// Pure functions; thread-safe.
#include <optional>
#include <vector>

#include "internal/asn1/der.h"
#include "internal/asn1/records.h"
#include "internal/base/bytes.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace orvane::asn1 {

// CrlIdentifier ::= SEQUENCE { crlissuer Name, crlIssuedTime UTCTime, crlNumber INTEGER OPTIONAL }
struct CrlIdentifier {
  Bytes CrlIssuer;  // raw: the CRL's issuer Name element
  base::TimePoint CrlTime;
  std::optional<Integer> CrlNumber;
};

// CrlValidatedID ::= SEQUENCE { crlHash OtherHash, crlIdentifier CrlIdentifier OPTIONAL }.
// The identifier is left out only when the CRL's issuer is unknown (a CRL that cannot be
// read), since a Name cannot be made up.
struct CrlValidatedID {
  OtherHash CrlHash;
  std::optional<::orvane::asn1::CrlIdentifier> CrlIdentifier;
};

// CRLListID ::= SEQUENCE { crls SEQUENCE OF CrlValidatedID }
struct CrlListID {
  std::vector<CrlValidatedID> Crls;
};

// OcspIdentifier ::= SEQUENCE { ocspResponderID ResponderID, producedAt GeneralizedTime }
struct OcspIdentifier {
  Bytes ResponderID;  // raw: [1] byName or [2] byKey, explicit (RFC 6960 4.2.1)
  base::TimePoint ProducedAt;
};

// OcspResponsesID ::= SEQUENCE { ocspIdentifier, ocspRepHash OtherHash, [2] IMPLICIT nonce }.
// The nonce is our addition to the standard's record: the octets the responder echoed,
// written as a primitive [2]; left out when empty.
struct OcspResponsesID {
  ::orvane::asn1::OcspIdentifier OcspIdentifier;
  OtherHash OcspRepHash;
  Bytes Nonce;
};

// OcspListID ::= SEQUENCE { ocspResponses SEQUENCE OF OcspResponsesID }
struct OcspListID {
  std::vector<OcspResponsesID> OcspResponses;
};

// CrlOcspRef ::= SEQUENCE { crlids [0] CRLListID OPTIONAL, ocspids [1] OcspListID OPTIONAL,
// otherRev [2] OtherRevRefs OPTIONAL } with explicit tags; otherRev is never written.
struct CrlOcspRef {
  std::optional<CrlListID> CrlIds;
  std::optional<OcspListID> OcspIds;
};

// CompleteRevocationRefs ::= SEQUENCE OF CrlOcspRef
struct CompleteRevocationRefs {
  std::vector<CrlOcspRef> CrlOcspRefs;
};

Result<Value> RefToValue(const CrlIdentifier& a);
Result<Value> RefToValue(const CrlValidatedID& a);
Result<Value> RefToValue(const CrlListID& a);
Result<Value> RefToValue(const OcspIdentifier& a);
Result<Value> RefToValue(const OcspResponsesID& a);
Result<Value> RefToValue(const OcspListID& a);
Result<Value> RefToValue(const CrlOcspRef& a);
Result<Value> RefToValue(const CompleteRevocationRefs& a);

template <class T>
Result<Bytes> EncodeRef(const T& record) {
  auto v = RefToValue(record);
  if (!v) return std::unexpected(v.error());
  return v->Encode();
}

}  // namespace orvane::asn1
