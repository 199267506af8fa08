/*
 * Builds the encrypted timestamp settings with the openssl command. OpenSslEncrypt encrypts one
 * string through files in a temporary folder. TimestampPushParameter calls it for each of the
 * three settings and joins the results.
 */
#include "testing/settings_push.h"

#include <vector>

#include "internal/base/encoding.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace orvane::testing {

Result<std::string> OpenSslEncrypt(std::string_view plain, std::string_view key, bool noPad) {
  TempDir dir;
  WriteTestFile(dir / "plain", std::string(plain));
  std::vector<std::string> argv = {
      "openssl", "enc", "-aes-128-ecb",           "-K",   base::HexEncode(AsBytes(key)), "-base64",
      "-A",      "-in", (dir / "plain").string(), "-out", (dir / "cipher").string()};
  if (noPad) argv.push_back("-nopad");
  if (auto r = RunProgram(argv); !r) return std::unexpected(r.error());
  std::string out = ReadTestFile(dir / "cipher");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

Result<std::string> TimestampPushParameter(std::string_view url, std::string_view user,
                                           std::string_view password, std::string_view key) {
  std::string parameter;
  for (std::string_view plain : {url, user, password}) {
    auto encrypted = OpenSslEncrypt(plain, key);
    if (!encrypted) return encrypted;
    if (!parameter.empty()) parameter += "timestamp";
    // For example, parts encrypted to "ab+c" and "de==" become "abravix*c" and then
    // "abravix*ctimestampde==".
    for (char c : *encrypted) parameter += c == '+' ? std::string("ravix*") : std::string(1, c);
  }
  return parameter;
}

}  // namespace orvane::testing
