// libFuzzer target: the content of a ".p7s" document as a web application may serve it, read
// by the CAdES routes to add a parallel signature (ContentInfo, SignedData, the encapsulated
// OCTET STRING).
//
// Beyond "no crash" it checks: a content that is found lies inside the input, and every error
// carries one of the reader's four texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/restapi/p7s.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvane::BytesView input(data, size);
  auto content = orvane::restapi::extractOriginalContentFromP7S(input);
  if (content) {
    Check(content->empty() ||
          (content->data() >= data && content->data() + content->size() <= data + size));
    return 0;
  }
  std::string_view text = content.error().Message();
  Check(StartsWith(text, "failed to parse ContentInfo: ") ||
        StartsWith(text, "failed to parse SignedData: ") ||
        StartsWith(text, "failed to extract content: ") ||
        text == "no embedded content found in p7s (detached signature)");
  return 0;
}
