// libFuzzer target: the release manifest reader of internal/updater on arbitrary bytes, as the
// launcher reads a reply body and the update server reads manifest.json.
//
// Beyond "no crash" it checks that whatever the reader accepts survives the writer: encoding
// the record (compact and indented) and reading it back gives the same record and the same
// signed bytes, so signer and verifier cannot disagree about a manifest they both accept.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/updater/json_read.h"
#include "internal/updater/manifest.h"
#include "internal/updater/verify.h"

namespace {

using namespace orvane;
using namespace orvane::updater;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ParseVersion(text);
  (void)ParseFirstJsonValue(text, JsonLimits{.maxBytes = 4096, .maxDepth = 8});

  auto m = ParseManifest(text);
  if (!m) return 0;
  (void)m->GetVersion();
  (void)m->IsValid();
  (void)m->GetReleaseDate();
  static const base::ManualClock clock(base::TimePoint(std::chrono::seconds(1778669012)));
  (void)VerifyManifest(*m, ManifestPublicKey(), 8760, clock);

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
