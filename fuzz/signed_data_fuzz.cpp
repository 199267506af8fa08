// libFuzzer target: the SignedData parser behind parallel signatures (an existing signature is
// outside input), and the merge on whatever it accepts.
//
// Whatever ParseSignedData accepts must merge, and the merged signature must parse again with
// one more signer and certificate and everything else unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "internal/asn1/oids.h"
#include "internal/asn1/signed_data.h"

namespace {

using namespace orvane;
using namespace orvane::asn1;

constexpr Limits kLimits{.maxSize = size_t{1} << 20, .maxDepth = 24};

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool Inside(BytesView part, BytesView whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

bool Same(BytesView a, BytesView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

const SignerInfo& NewSigner() {
  static const SignerInfo si = [] {
    SignerInfo s;
    s.IssuerAndSerial = {Bytes{0x30, 0x00}, Integer::FromInt64(1)};
    s.DigestAlgorithm = AlgorithmWithoutParams(kOIDSHA384);
    s.DigestEncryptionAlgorithm = AlgorithmWithoutParams(kOIDECDSAWithSHA384);
    s.EncryptedDigest = Bytes(8, 0x42);
    return s;
  }();
  return si;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const BytesView input(data, size);
  auto parsed = ParseSignedData(input, kLimits);
  if (!parsed) {
    const std::string& m = parsed.error().Message();
    Check(m.starts_with("parse ContentInfo: ") || m.starts_with("parse SignedData: "));
    return 0;
  }
  Check(Inside(parsed->DigestAlgorithms, input) && Inside(parsed->ContentInfo, input));
  if (parsed->EContent) Check(Inside(*parsed->EContent, parsed->ContentInfo));
  for (BytesView v : parsed->Certificates) Check(Inside(v, input));
  for (BytesView v : parsed->CRLs) Check(Inside(v, input));
  for (BytesView v : parsed->SignerInfos) Check(Inside(v, input));

  const Bytes cert = {0x30, 0x03, 0x02, 0x01, 0x07};
  auto merged = AddSignerInfoToExisting(input, cert, NewSigner(), kLimits, base::DiscardProgress());
  Check(merged.has_value());
  Limits wider = kLimits;
  wider.maxSize = merged->size();
  auto again = ParseSignedData(*merged, wider);
  Check(again.has_value());
  Check(again->SignerInfos.size() == parsed->SignerInfos.size() + 1);
  Check(again->Certificates.size() == parsed->Certificates.size() + 1);
  Check(again->CRLs.size() == parsed->CRLs.size());
  Check(Same(again->ContentInfo, parsed->ContentInfo));
  Check(Same(again->Certificates.back(), cert));
  for (size_t i = 0; i < parsed->SignerInfos.size(); ++i) {
    Check(Same(again->SignerInfos[i], parsed->SignerInfos[i]));
  }
  Check(std::find(again->DigestAlgorithmOIDs.begin(), again->DigestAlgorithmOIDs.end(),
                  kOIDSHA384) != again->DigestAlgorithmOIDs.end());
  return 0;
}
