#include "internal/timestamp/records.h"

#include <openssl/rand.h>

#include <cstdint>

#include "internal/asn1/oids.h"
#include "internal/asn1/reader.h"
#include "internal/base/openssl.h"

namespace orvane::timestamp {
namespace {

constexpr size_t kNonceBytes = 20;
// Draws of the nonce before giving up; one draw in 128 is redrawn, so more than a few never
// happen with a working random source.
constexpr int kNonceDraws = 64;

// One definite length at in[pos] (the octet after the identifier), in short or long form of
// any number of octets. nullopt when the long form's octets are missing or the value does not
// fit a size_t (it would exceed any input then).
struct Length {
  size_t value = 0;
  size_t contentStart = 0;
};
std::optional<Length> ReadLength(BytesView in, size_t pos) {
  if (pos >= in.size()) return std::nullopt;
  uint8_t first = in[pos];
  if (first < 0x80) return Length{first, pos + 1};
  size_t count = first & 0x7F;
  if (count > in.size() - pos - 1) return std::nullopt;
  size_t value = 0;
  for (size_t i = 0; i < count; ++i) {
    if (value > (SIZE_MAX >> 8)) return std::nullopt;
    value = (value << 8) | in[pos + 1 + i];
  }
  return Length{value, pos + 1 + count};
}

}  // namespace

namespace detail {

std::optional<Bytes> NonceFromRandom(BytesView random20) {
  if (random20.size() != kNonceBytes) return std::nullopt;
  Bytes r(random20.begin(), random20.end());
  r[0] &= 0x3F;
  bool zero = true;
  for (uint8_t b : r) zero = zero && b == 0;
  if (zero) r[kNonceBytes - 1] = 1;
  // 2^160 - r: the two's complement of r in 160 bits.
  Bytes out(kNonceBytes);
  unsigned borrow = 0;
  for (size_t i = kNonceBytes; i-- > 0;) {
    int v = 0 - static_cast<int>(r[i]) - static_cast<int>(borrow);
    borrow = v < 0 ? 1 : 0;
    out[i] = static_cast<uint8_t>(v + (borrow ? 256 : 0));
  }
  // X.690 8.3.2: the first nine bits of an INTEGER's contents may not all be ones.
  if (out[0] == 0xFF && (out[1] & 0x80) != 0) return std::nullopt;
  return out;
}

}  // namespace detail

Result<Bytes> NewNonce() {
  for (int draw = 0; draw < kNonceDraws; ++draw) {
    uint8_t random[kNonceBytes];
    if (RAND_bytes(random, sizeof random) != 1) {
      return std::unexpected(base::OpenSslError("nonce generation"));
    }
    std::optional<Bytes> contents = detail::NonceFromRandom(BytesView(random, sizeof random));
    if (!contents) continue;
    Bytes element{0x02, static_cast<uint8_t>(kNonceBytes)};
    element.insert(element.end(), contents->begin(), contents->end());
    return element;
  }
  return Fail("nonce generation: the random source keeps giving unusable values");
}

Result<TimeStampReq> NewTimeStampReq(BytesView sha256Digest) {
  auto nonce = NewNonce();
  if (!nonce) return std::unexpected(nonce.error());
  TimeStampReq req;
  req.Version = 1;
  req.MessageImprint.HashAlgorithm.Algorithm = asn1::kOIDSHA256;  // no parameters, not NULL
  req.MessageImprint.HashedMessage.assign(sha256Digest.begin(), sha256Digest.end());
  req.Nonce = std::move(*nonce);
  req.CertReq = true;
  return req;
}

Result<Bytes> EncodeTimeStampReq(const TimeStampReq& req) {
  using namespace asn1;
  if (req.MessageImprint.HashAlgorithm.Algorithm.Empty()) {
    return Fail("message imprint without a hash algorithm");
  }
  std::vector<Value> alg{ObjectId(req.MessageImprint.HashAlgorithm.Algorithm)};
  if (!req.MessageImprint.HashAlgorithm.Parameters.empty()) {
    if (auto ok = Validate(req.MessageImprint.HashAlgorithm.Parameters); !ok) {
      return Wrap("hash algorithm parameters", ok.error());
    }
    alg.push_back(Value::RawView(req.MessageImprint.HashAlgorithm.Parameters));
  }
  std::vector<Value> members;
  members.push_back(IntegerValue(req.Version));
  members.push_back(
      Sequence({Sequence(std::move(alg)), OctetStringView(req.MessageImprint.HashedMessage)}));
  if (req.ReqPolicy) members.push_back(ObjectId(*req.ReqPolicy));
  if (!req.Nonce.empty()) {
    Reader r(req.Nonce);
    if (auto v = r.ReadInteger(); !v) return Wrap("nonce", v.error());
    if (auto end = r.ExpectEnd("nonce"); !end) return std::unexpected(end.error());
    members.push_back(Value::RawView(req.Nonce));
  }
  if (req.CertReq) members.push_back(Boolean(true));
  if (!req.Extensions.empty()) {
    Reader r(req.Extensions);
    auto e = r.Read(ContextTag(0));
    if (!e) return Wrap("extensions", e.error());
    if (auto end = r.ExpectEnd("extensions"); !end) return std::unexpected(end.error());
    members.push_back(Value::RawView(req.Extensions));
  }
  return Sequence(std::move(members)).Encode();
}

Result<TimeStampResp> ParseTimeStampResp(BytesView der) {
  using namespace asn1;
  Reader top(der);
  auto body = top.ReadSequence();
  if (!body) return std::unexpected(body.error());
  auto statusInfo = body->ReadSequence();
  if (!statusInfo) return std::unexpected(statusInfo.error());
  auto status = statusInfo->ReadInt64();
  if (!status) return std::unexpected(status.error());

  TimeStampResp out;
  out.Status.Status = *status;
  if (!body->AtEnd()) {
    auto token = body->Read();
    if (!token) return std::unexpected(token.error());
    out.TimeStampToken = token->raw;
  }
  return out;
}

Result<Bytes> extractTimeStampTokenFromResponse(BytesView resp) {
  if (resp.size() < 2 || resp[0] != 0x30) return Fail("invalid TimeStampResp: not a SEQUENCE");
  auto outer = ReadLength(resp, 1);
  if (!outer || outer->value == 0 || outer->value > resp.size() - outer->contentStart) {
    return Fail("invalid TimeStampResp length");
  }
  BytesView content = resp.subspan(outer->contentStart, outer->value);

  if (content.size() < 2 || content[0] != 0x30) {
    return Fail("invalid PKIStatusInfo: not a SEQUENCE");
  }
  auto status = ReadLength(content, 1);
  if (!status || status->value == 0) return Fail("invalid PKIStatusInfo length");
  // The status element must end inside the reply's contents, with bytes left after it.
  if (status->value >= content.size() - status->contentStart) {
    return Fail("no TimeStampToken in response");
  }
  BytesView token = content.subspan(status->contentStart + status->value);
  return Bytes(token.begin(), token.end());
}

}  // namespace orvane::timestamp
