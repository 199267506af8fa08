#pragma once
// The RFC 3161 records of the timestamp client: the request we send (TimeStampReq, section
// 2.4.1), the part of the reply we read (TimeStampResp, section 2.4.2), and the hand-made cut
// that takes the token out of a reply's raw bytes, so that it stays exactly as the authority
// sent it.
//
// Pure functions but for the random source of the nonce; thread-safe.
#include <optional>
#include <string_view>

#include "internal/asn1/der.h"
#include "internal/asn1/records.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace orvane::timestamp {

// MessageImprint ::= SEQUENCE { hashAlgorithm AlgorithmIdentifier, hashedMessage OCTET STRING }
struct MessageImprint {
  asn1::AlgorithmIdentifier HashAlgorithm;
  Bytes HashedMessage;
};

// TimeStampReq ::= SEQUENCE { version, messageImprint, reqPolicy OPTIONAL, nonce OPTIONAL,
// certReq BOOLEAN DEFAULT FALSE, extensions [0] IMPLICIT OPTIONAL }.
struct TimeStampReq {
  int64_t Version = 1;
  ::orvane::timestamp::MessageImprint MessageImprint;
  std::optional<asn1::ObjectIdentifier> ReqPolicy;
  Bytes Nonce;           // raw: one complete DER INTEGER element (02 len ...); empty: absent
  bool CertReq = false;  // written only when true (DER leaves a default value out)
  Bytes Extensions;      // raw: one complete [0] element; empty: absent
};

// PKIStatusInfo ::= SEQUENCE { status PKIStatus, statusString OPTIONAL, failInfo OPTIONAL };
// only the status is read.
struct PKIStatusInfo {
  int64_t Status = 0;
};

// TimeStampResp ::= SEQUENCE { status PKIStatusInfo, timeStampToken OPTIONAL }.
struct TimeStampResp {
  PKIStatusInfo Status;
  // The element after the status, as it stands in the input (a view into it); nullopt when
  // the reply holds only a status.
  std::optional<BytesView> TimeStampToken;
};

// The SHA-256 request both HTTP roads send: version 1, imprint SHA-256 (no NULL parameters)
// over the digest, a fresh nonce (NewNonce), certReq TRUE, no policy, no extensions.
Result<TimeStampReq> NewTimeStampReq(BytesView sha256Digest);

// DER of the request; 79 bytes for NewTimeStampReq's. Refuses a nonce or extensions field
// that is not one complete element of its type.
Result<Bytes> EncodeTimeStampReq(const TimeStampReq& req);

// Reads the first DER element of the input as a TimeStampResp: the status record's integer,
// and the element after the status record when there is one. Elements after those two, in
// either record, and bytes after the reply element are ignored. DER only (asn1::Reader).
Result<TimeStampResp> ParseTimeStampResp(BytesView der);

// The token cut, on the raw bytes: every byte from the end of the PKIStatusInfo element to
// the end of the reply's contents, unchecked. Lengths are read in short or long form of any
// size, bounded by the input. Errors (bare, for the caller to wrap): "invalid TimeStampResp:
// not a SEQUENCE", "invalid TimeStampResp length", "invalid PKIStatusInfo: not a SEQUENCE",
// "invalid PKIStatusInfo length", "no TimeStampToken in response".
Result<Bytes> extractTimeStampTokenFromResponse(BytesView resp);

// A fresh nonce as a complete DER INTEGER element: 02 14 and 20 content bytes whose first byte
// lies between 0xC0 and 0xFF, the value being -r for a random r of 1 to 2^158-1. Draws that
// would need a shorter encoding (first nine bits all ones) are drawn again, so the value is
// always a minimal DER INTEGER of exactly 20 content bytes.
Result<Bytes> NewNonce();

namespace detail {
// The nonce rule over 20 given random bytes: the 20 content bytes, or nullopt when the value
// they give has no minimal 20-byte encoding and must be drawn again.
std::optional<Bytes> NonceFromRandom(BytesView random20);
}  // namespace detail

}  // namespace orvane::timestamp
