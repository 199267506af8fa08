// libFuzzer target: the timestamp settings push of the local signing service on arbitrary
// query text, as any page may send it: the query reading, the "ravix" replacements, the split
// into pieces, Base64, AES-ECB block decryption and the unpadding.
//
// Beyond "no crash" it checks: the reply is 200 "true" or a 400 refusal, and a 200 published a
// record; Decrypt of the raw bytes and pkcs5UnPadding never return more than they were given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/httpserver/http.h"
#include "internal/restapi/timestamp_settings.h"

namespace {

using namespace orvane;

constexpr std::string_view kKey = "0123456789abcdef";

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  httpserver::Request request;
  request.method = "GET";
  request.path = "/ravix/signer/InitiliazeCert";
  request.rawQuery = std::string(text);
  restapi::detail::ResetTimestampConfigForTesting();
  httpserver::Response r = restapi::handleInitializeCert(request, kKey);
  Check(r.status == 200 || r.status == 400);
  Check(r.status != 200 || (r.body == "true" && restapi::GetTimestampConfig() != nullptr));
  Check(r.status == 200 || restapi::GetTimestampConfig() == nullptr);

  auto plain = restapi::Decrypt(text, kKey);
  Check(!plain || plain->size() < size);
  Bytes bytes(data, data + size);
  auto unpadded = restapi::pkcs5UnPadding(bytes);
  Check(!unpadded || unpadded->size() < size);
  return 0;
}
