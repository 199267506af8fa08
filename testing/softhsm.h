#pragma once
// SoftHSM2 as a real PKCS#11 module for tests.
//
// Each SoftHsm has its own configuration file and token folder under a fresh temporary folder,
// and points SOFTHSM2_CONF at it for its lifetime (the module reads it at C_Initialize; our
// token operations finalise the module when their last user ends, so the next start reads the
// current one). Tokens and objects are made with softhsm2-util and pkcs11-tool in child
// processes, so the test process's own module state is never touched.
//
// Find tokens by label (testing/pkcs11_slots.h), never by slot identifier: SoftHSM gives an
// initialised token a new identifier and always adds one empty slot (holding an uninitialised
// token) after the others.
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "testing/pki.h"
#include "testing/process.h"  // RunProgram, for the token tools
#include "testing/temp_dir.h"

namespace orvane::testing {

class SoftHsm {
 public:
  static constexpr const char* kModulePath = "/usr/lib/softhsm/libsofthsm2.so";
  static constexpr const char* kSoPin = "87654321";

  // Whether the module and the tools are installed.
  static bool Available();

  SoftHsm();
  SoftHsm(const SoftHsm&) = delete;
  SoftHsm& operator=(const SoftHsm&) = delete;

  const std::filesystem::path& Dir() const { return dir_.path(); }

  // A new token in the first free slot.
  Result<void> CreateToken(const std::string& label, const std::string& pin);
  // The key pair (private and public objects) with CKA_ID id and CKA_LABEL label.
  Result<void> ImportKey(const std::string& token, const std::string& pin, const pki::Key& key,
                         BytesView id, const std::string& label);
  // A certificate object with CKA_ID id.
  Result<void> ImportCertificate(const std::string& token, const std::string& pin, BytesView der,
                                 BytesView id, const std::string& label);
  // Key and certificate under one id.
  Result<void> ImportIdentity(const std::string& token, const std::string& pin,
                              const pki::Identity& identity, BytesView id,
                              const std::string& label);
  // A token holding one identity: CreateToken and ImportIdentity with id 01.
  Result<void> CreateTokenWith(const std::string& label, const std::string& pin,
                               const pki::Identity& identity);
  // A token holding several key pairs, identities[i] under CKA_ID i + 1 (at most 255). The keys
  // go in in the reverse order of the certificates, so that the first key the token finds is
  // unlikely to belong to the first certificate it finds.
  Result<void> CreateTokenWithPairs(const std::string& label, const std::string& pin,
                                    const std::vector<const pki::Identity*>& identities);

  // A symbolic link dir/name to the module, for a drivers folder.
  std::filesystem::path LinkModule(const std::filesystem::path& dir, const std::string& name) const;

 private:
  TempDir dir_;
  ScopedEnv env_;
  int files_ = 0;
};

}  // namespace orvane::testing
