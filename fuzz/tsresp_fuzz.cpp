// libFuzzer target: the reading of RFC 3161 replies (TimeStampResp status, the hand-made token
// cut) and of the tokens they carry (the certificates list, the re-encoding of enhancement),
// all of them outside input from a timestamp authority or a stored ".tst" file.
//
// Invariants: the cut token is a tail of the reply's contents; a reply that decodes with a
// token element gives the same bytes through the cut when the status element is minimal; a
// token the tools accept re-encodes with two empty lists into a token they accept again, with
// the same certificates, and re-encoding that is idempotent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "internal/timestamp/timestamp.h"

namespace {

using namespace orvane;
using namespace orvane::timestamp;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool Same(BytesView a, BytesView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

void Tokens(BytesView token) {
  auto certs = ExtractTimestampCerts(token);
  auto enhanced = EnhanceTimestampToken(token, {}, {}, base::DiscardProgress());
  Check(certs.has_value() == enhanced.has_value());
  if (!enhanced) {
    const std::string& m = enhanced.error().Message();
    Check(m.starts_with("parse timestamp ContentInfo: ") || m.starts_with("parse SignedData: "));
    return;
  }
  auto again = ExtractTimestampCerts(*enhanced);
  Check(again.has_value() && again->size() == certs->size());
  auto twice = EnhanceTimestampToken(*enhanced, {}, {}, base::DiscardProgress());
  Check(twice.has_value() && Same(*twice, *enhanced));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const BytesView input(data, size);
  auto cut = extractTimeStampTokenFromResponse(input);
  if (cut) {
    Check(cut->size() < size);
    // A tail of the input (the reply's contents end at or before the input's end).
    Check(std::search(input.begin(), input.end(), cut->begin(), cut->end()) != input.end());
  }
  auto resp = ParseTimeStampResp(input);
  if (resp && resp->TimeStampToken) {
    // The reader accepted DER: the cut takes the same element, and perhaps elements after it.
    Check(cut.has_value());
    Check(cut->size() >= resp->TimeStampToken->size());
    Check(std::equal(resp->TimeStampToken->begin(), resp->TimeStampToken->end(), cut->begin()));
  }
  Tokens(input);
  if (cut) Tokens(*cut);
  return 0;
}
