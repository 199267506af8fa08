// libFuzzer target: the walk of an existing signature where it lies (LocateSignedData), which a
// parallel signature over a file of any size reads instead of the whole file, and the merge
// over what it locates.
//
// The walk must take exactly what ParseSignedData takes, with the same fields (it holds all but
// the enveloped content's octets, which it only locates), refuse what ParseSignedData refuses
// with an error of the same part, and its merge must give the bytes of AddSignerInfoToExisting.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/signed_data_common.h"

namespace {

using namespace orvane;
using namespace orvane::asn1;
using fuzz::Check;
using fuzz::kSignedDataLimits;
using fuzz::NewSigner;
using fuzz::Same;

bool SameList(const std::vector<BytesView>& a, const std::vector<BytesView>& b) {
  return std::ranges::equal(a, b, Same);
}

std::string Part(const std::string& message) { return message.substr(0, message.find(':')); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const BytesView input(data, size);
  const base::MemorySource source(input);
  auto parsed = ParseSignedData(input, kSignedDataLimits);
  auto located = LocateSignedData(source, kSignedDataLimits);
  Check(parsed.has_value() == located.has_value());
  if (!parsed) {
    Check(Part(parsed.error().Message()) == Part(located.error().Message()));
    return 0;
  }
  const ParsedSignedData& a = *parsed;
  const ParsedSignedData& b = located->fields;
  Check(a.ContentType == b.ContentType && a.Version == b.Version &&
        Same(a.DigestAlgorithms, b.DigestAlgorithms) &&
        a.DigestAlgorithmOIDs == b.DigestAlgorithmOIDs && a.EContentType == b.EContentType);
  Check(SameList(a.Certificates, b.Certificates) && SameList(a.CRLs, b.CRLs) &&
        SameList(a.SignerInfos, b.SignerInfos));
  Check(a.EContent.has_value() == located->content.has_value());
  if (a.EContent) {
    Check(located->content->offset == static_cast<uint64_t>(a.EContent->data() - data));
    Check(located->content->length == a.EContent->size());
  } else {
    Check(Same(a.ContentInfo, b.ContentInfo));
  }

  const Bytes& cert = fuzz::kNewCertificate;
  auto merged =
      AddSignerInfoToExisting(input, cert, NewSigner(), kSignedDataLimits, base::DiscardProgress());
  Check(merged.has_value());
  // The new signer (SHA-384) over the enveloped content, which the copy must give again.
  const ContentDigest digest{HashFunc::kSHA384, a.EContent ? Sha384(*a.EContent) : Bytes{}};
  const SignatureParts parts = AddSignerInfoToLocated(*located, source, cert, NewSigner(), digest,
                                                      kSignedDataLimits, base::DiscardProgress());
  auto joined = parts.Join();
  Check(joined.has_value() && *joined == *merged);
  return 0;
}
