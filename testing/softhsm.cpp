/*
 * Drives SoftHSM2 for tests through its command-line tools. Each SoftHsm gets its own token folder
 * and config file, named through SOFTHSM2_CONF. Tokens are made with softhsm2-util; keys go in
 * through softhsm2-util and certificates through pkcs11-tool. The Create* methods compose
 * CreateToken, ImportKey and ImportCertificate, giving a key and its certificate the same id so
 * they pair up on the token. LinkModule exposes the module under a chosen name in a folder.
 */
#include "testing/softhsm.h"

#include "internal/base/encoding.h"
#include "testing/process.h"

namespace orvane::testing {
namespace fs = std::filesystem;

bool SoftHsm::Available() {
  // An error from exists leaves ec set and counts as absent, so a missing module or tool yields
  // false rather than an exception.
  std::error_code ec;
  return fs::exists(kModulePath, ec) && fs::exists("/usr/bin/softhsm2-util", ec) &&
         fs::exists("/usr/bin/pkcs11-tool", ec);
}

SoftHsm::SoftHsm() {
  fs::create_directories(dir_ / "tokens");
  // The file backend keeps tokens in this instance's tokens folder only.
  WriteTestFile(dir_ / "softhsm2.conf", "directories.tokendir = " + (dir_ / "tokens").string() +
                                            "\nobjectstore.backend = file\nlog.level = ERROR\n"
                                            "slots.removable = false\nslots.mechanisms = ALL\n");
  env_.Set("SOFTHSM2_CONF", (dir_ / "softhsm2.conf").string());
}

Result<void> SoftHsm::CreateToken(const std::string& label, const std::string& pin) {
  // --free initialises the first free slot.
  auto r = RunProgram({"softhsm2-util", "--init-token", "--free", "--label", label, "--pin", pin,
                       "--so-pin", kSoPin});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> SoftHsm::ImportKey(const std::string& token, const std::string& pin,
                                const pki::Key& key, BytesView id, const std::string& label) {
  // files_ numbers the temporary files so that one instance never reuses a name. The file is
  // removed after the run, whether or not the import succeeded.
  fs::path file = dir_ / ("key" + std::to_string(++files_) + ".pem");
  WriteTestFile(file, key.PrivateKeyPem());
  auto r = RunProgram({"softhsm2-util", "--import", file.string(), "--token", token, "--label",
                       label, "--id", base::HexEncode(id), "--pin", pin});
  fs::remove(file);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> SoftHsm::ImportCertificate(const std::string& token, const std::string& pin,
                                        BytesView der, BytesView id, const std::string& label) {
  fs::path file = dir_ / ("cert" + std::to_string(++files_) + ".der");
  WriteTestFile(file, std::string(der.begin(), der.end()));
  // The certificate goes in through pkcs11-tool, logged in with the user PIN, under the same id as
  // its key so the two pair up.
  auto r = RunProgram({"pkcs11-tool", "--module", kModulePath, "--token-label", token, "--login",
                       "--pin", pin, "--write-object", file.string(), "--type", "cert", "--id",
                       base::HexEncode(id), "--label", label});
  fs::remove(file);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> SoftHsm::ImportIdentity(const std::string& token, const std::string& pin,
                                     const pki::Identity& identity, BytesView id,
                                     const std::string& label) {
  if (auto r = ImportKey(token, pin, identity.key, id, label); !r) return r;
  return ImportCertificate(token, pin, identity.cert.Der(), id, label);
}

Result<void> SoftHsm::CreateTokenWith(const std::string& label, const std::string& pin,
                                      const pki::Identity& identity) {
  if (auto r = CreateToken(label, pin); !r) return r;
  // A single pair with id 0x01, labelled the same as the token.
  const uint8_t id[] = {0x01};
  return ImportIdentity(label, pin, identity, id, label);
}

Result<void> SoftHsm::CreateTokenWithPairs(const std::string& label, const std::string& pin,
                                           const std::vector<const pki::Identity*>& identities) {
  if (auto r = CreateToken(label, pin); !r) return r;
  // Keys go in from the last identity to the first, and certificates from the first to the last.
  // Identity i gets id i+1 and the token label followed by i+1. For example, with two identities
  // on "t", the order is keys t2 (id 02) and t1 (id 01), then certificates t1 and t2.
  for (size_t i = identities.size(); i-- > 0;) {
    const uint8_t id[] = {static_cast<uint8_t>(i + 1)};
    // The first failed import ends the call, leaving on the token whatever was imported before it.
    if (auto r = ImportKey(label, pin, identities[i]->key, id, label + std::to_string(i + 1)); !r)
      return r;
  }
  for (size_t i = 0; i < identities.size(); ++i) {
    const uint8_t id[] = {static_cast<uint8_t>(i + 1)};
    auto r =
        ImportCertificate(label, pin, identities[i]->cert.Der(), id, label + std::to_string(i + 1));
    if (!r) return r;
  }
  return {};
}

fs::path SoftHsm::LinkModule(const fs::path& dir, const std::string& name) const {
  fs::create_directories(dir);
  fs::path link = dir / name;
  // create_symlink throws if dir already holds an entry of that name.
  fs::create_symlink(kModulePath, link);
  return link;
}

}  // namespace orvane::testing
