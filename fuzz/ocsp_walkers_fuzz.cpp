// libFuzzer target: the OCSP response walkers and the request rewrites, which walk DER from a
// responder (or handed back by one) element by element.
//
// Invariants: every piece taken out of a response lies inside the input; the walkers that
// go through the BasicOCSPResponse succeed only when it can be extracted; a responder
// identifier is a [1] or [2] element; a nonce appended to a request ends it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "internal/revocation/ocsp.h"

namespace {

using namespace orvane;
using namespace orvane::revocation;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool Inside(BytesView input, BytesView piece) {
  return std::search(input.begin(), input.end(), piece.begin(), piece.end()) != input.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const BytesView input(data, size);
  const Bytes basic = ExtractBasicOCSPResponse(input);
  if (!basic.empty()) Check(Inside(input, basic));
  auto id = ExtractOCSPCertID(input);
  if (id) {
    Check(!basic.empty());
    Check(Inside(input, id->HashAlgorithm));
    Check(Inside(input, id->IssuerNameHash) && Inside(input, id->IssuerKeyHash));
  }
  auto nonce = ExtractOCSPNonce(input);
  if (nonce) Check(!basic.empty() && Inside(input, *nonce));
  auto responder = ExtractOCSPResponderID(input);
  if (responder) {
    Check(!basic.empty());
    Check(responder->fullBytes[0] == 0xA1 || responder->fullBytes[0] == 0xA2);
    Check(Inside(input, responder->fullBytes));
  }
  auto certs = ExtractOCSPCerts(input, base::DiscardProgress());
  if (certs && !certs->empty()) Check(!basic.empty());

  auto rewritten = RemoveNullFromHashAlgorithmInRequest(input, base::DiscardProgress());
  if (rewritten) Check(rewritten->size() <= size + 8);
  const uint8_t sent[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  auto withNonce = AddNonceToOCSPRequest(input, sent);
  if (withNonce) {
    Check(withNonce->size() >= 37 + 4);
    Check(std::equal(std::begin(sent), std::end(sent), withNonce->end() - 16));
  }
  return 0;
}
