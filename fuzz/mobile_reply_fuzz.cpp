// libFuzzer target: the readers of the mobile operators' replies, over any text a service may
// send back: the tag search, the failure report, the three reply readers (with the PKCS#7
// SignedData walk of Vodafone's replies and of Turkcell's fallback) and Turkcell's hash-length
// rule.
//
// Invariants: a value found by parseXMLValue lies inside the reply and has no white space at
// either end; a reader's success always yields a certificate; what a reader prints and returns
// never holds the password given to it, whatever the reply holds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/progress.h"
#include "internal/mobile/pkcs7.h"
#include "internal/mobile/provider.h"
#include "internal/mobile/xml.h"

namespace {

using namespace orvane;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool Space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The AP_PWD the Turkcell reader keeps out of what it shows, whatever the reply holds.
constexpr std::string_view kPassword = "Pw9&<";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  for (std::string_view name : {"StatusCode", "HataMsj", "ns2:Base64Signature", "X509Data", ""}) {
    auto value = mobile::parseXMLValue(reply, name);
    if (value) {
      Check(value->size() <= reply.size());
      Check(value->empty() || (!Space(value->front()) && !Space(value->back())));
    }
  }
  (void)mobile::checkForError(reply);

  base::ProgressCapture out;
  auto turkcell = mobile::ReadTurkcellReply(reply, kPassword, base::Progress::Plain(out));
  if (turkcell) Check(turkcell->certificate != nullptr);
  if (!turkcell) Check(!turkcell.error().Contains(kPassword));
  Check(out.Text().find(kPassword) == std::string::npos);
  auto vodafone = mobile::ReadVodafoneReply(reply);
  if (vodafone) Check(vodafone->certificate != nullptr);
  auto turkTelekom = mobile::ReadTurkTelekomReply(reply);
  if (turkTelekom) Check(turkTelekom->certificate != nullptr);

  const BytesView bytes(data, size);
  auto signer = mobile::ReadPKCS7Signer(bytes);
  if (signer) Check(signer->certificate != nullptr);
  auto digest = mobile::TurkcellDigest(bytes);
  if (digest) Check(digest->size() == 32);
  return 0;
}
