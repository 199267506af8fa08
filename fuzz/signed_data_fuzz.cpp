// libFuzzer target: the SignedData parser behind parallel signatures (an existing signature is
// outside input), and the merge on whatever it accepts.
//
// Whatever ParseSignedData accepts must merge, and the merged signature must parse again with
// one more signer and certificate and everything else unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz/signed_data_common.h"

namespace {

using namespace orvane;
using namespace orvane::asn1;
using fuzz::Check;
using fuzz::kSignedDataLimits;
using fuzz::NewSigner;
using fuzz::Same;

bool Inside(BytesView part, BytesView whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const BytesView input(data, size);
  auto parsed = ParseSignedData(input, kSignedDataLimits);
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

  const Bytes& cert = fuzz::kNewCertificate;
  auto merged =
      AddSignerInfoToExisting(input, cert, NewSigner(), kSignedDataLimits, base::DiscardProgress());
  Check(merged.has_value());
  Limits wider = kSignedDataLimits;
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
