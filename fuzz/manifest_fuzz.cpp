// libFuzzer target: the release manifest reader of internal/manifest on arbitrary bytes, as the
// launcher reads a reply body and the update server reads manifest.json.
//
// Beyond "no crash" it checks that whatever the reader accepts survives the writer: encoding
// the record (compact and indented) and reading it back gives the same record and the same
// signed bytes, so signer and verifier cannot disagree about a manifest they both accept.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/base/json_read.h"
#include "internal/manifest/manifest.h"
#include "internal/manifest/verify.h"

namespace {

using namespace orvane;
using namespace orvane::manifest;

// The public key of RFC 8032 section 7.1, test 1: any valid key serves, no input carries a
// signature that verifies.
constexpr uint8_t kPublicKey[32] = {
    0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a,
    0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ParseVersion(text);
  (void)base::ParseFirstJsonValue(text, base::JsonLimits{.maxBytes = 4096, .maxDepth = 8});

  auto m = ParseManifest(text);
  if (!m) return 0;
  (void)m->GetVersion();
  (void)m->IsValid();
  (void)m->GetReleaseDate();
  static const base::ManualClock clock(base::TimePoint(std::chrono::seconds(1778669012)));
  (void)VerifyManifest(*m, kPublicKey, 8760, clock);

  auto bytes = SignedBytes(*m);
  Check(bytes.has_value());
  // Escaping may lengthen the text (each "<" becomes six bytes), so read it back unbounded.
  const ManifestLimits roomy{{.maxBytes = size_t{1} << 30, .maxDepth = 8}};
  for (auto layout : {base::JsonWriter::Layout::kCompact, base::JsonWriter::Layout::kIndented}) {
    auto again = ParseManifest(EncodeManifest(*m, layout), roomy);
    Check(again.has_value());
    Check(*again == *m);
    auto againBytes = SignedBytes(*again);
    Check(againBytes.has_value() && *againBytes == *bytes);
  }
  return 0;
}
