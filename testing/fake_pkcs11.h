#pragma once
// The fake PKCS#11 module (testing/fake_pkcs11/fake_pkcs11.cpp) and its scenarios.
//
// A scenario says what the module shows: its slots, their tokens and objects, and which calls
// fail with which return value. Install() copies the built module under a fresh name into a
// folder (a drivers folder, say) and writes the scenario beside it as "<name>.json", where the
// copy reads it at its first call. Each scenario needs its own copy: a loaded module stays
// mapped until the process ends and keeps the scenario it read.
#include <p11-kit/pkcs11.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace orvane::testing {

struct FakeObject {
  enum class Kind { kCertificate, kPrivateKey, kPublicKey };
  Kind kind = Kind::kCertificate;
  Bytes id;                       // CKA_ID
  std::string label;              // CKA_LABEL
  Bytes value;                    // CKA_VALUE of a certificate (DER); may be anything, or empty
  CK_KEY_TYPE keyType = CKK_RSA;  // CKK_RSA or CKK_EC
  std::string keyPem;             // a private key's PEM: C_Sign then makes real signatures

  static FakeObject Certificate(Bytes der, Bytes id = {}, std::string label = {});
  static FakeObject PrivateKey(CK_KEY_TYPE type, Bytes id = {}, std::string keyPem = {});
};

struct FakeSlot {
  CK_SLOT_ID id = 1;
  std::string description;  // padded with blanks to 64 bytes by the module
  std::string manufacturer = "Orvane Test";
  bool tokenPresent = true;
  // A card put into the reader while the program runs: the token counts as absent until the
  // module has been called insertedAfterCalls times by the name insertedAfterCall
  // ("C_CloseSession": once a listing's session has ended). Empty: tokenPresent alone decides.
  std::string insertedAfterCall;
  long insertedAfterCalls = 1;
  CK_RV getSlotInfo = CKR_OK;
  // The token.
  std::string label;
  std::string serial;
  std::string pin;
  CK_RV login = CKR_OK;  // forced answer of every C_Login (CKR_OK: the PIN is judged)
  int pinTries = 0;      // wrong PINs that lock it; 0: never locks
  bool pinLocked = false;
  // More flags for C_GetTokenInfo (CKF_USER_PIN_FINAL_TRY, say). Beside them the module sets
  // CKF_USER_PIN_COUNT_LOW after a wrong PIN, CKF_USER_PIN_FINAL_TRY when one more would lock
  // it (with pinTries) and CKF_USER_PIN_LOCKED once locked, as cards do.
  CK_FLAGS tokenFlags = 0;
  CK_RV getTokenInfo = CKR_OK;
  CK_RV openSession = CKR_OK;
  CK_RV findObjectsInit = CKR_OK;
  CK_RV findObjects = CKR_OK;
  CK_RV getAttributeValue = CKR_OK;
  CK_RV sign = CKR_OK;
  bool endlessFind = false;  // C_FindObjects never runs dry
  std::vector<FakeObject> objects;
};

struct FakeScenario {
  std::vector<CK_RV> initialize;        // answers of the first C_Initialize calls, in order
  std::optional<CK_RV> nullInitialize;  // answer of every C_Initialize(NULL)
  CK_RV getSlotList = CKR_OK;           // C_GetSlotList with the token-present filter
  CK_RV getSlotListAll = CKR_OK;        // ... without it
  unsigned callDelayMicros = 0;         // every call lasts at least this long
  std::vector<FakeSlot> slots;

  std::string ToJson() const;
};

class FakeModule {
 public:
  // The module as the build made it.
  static std::filesystem::path BuiltPath();
  // Copies the module to dir/name (a fresh name per scenario) and writes the scenario beside
  // it. Returns the copy's path.
  static std::filesystem::path Install(const std::filesystem::path& dir, const std::string& name,
                                       const FakeScenario& scenario);
  // How often the module at path (already loaded) was called by name: "C_Login",
  // "C_Initialize(NULL)", ... 0 when the module is not loaded.
  static long Calls(const std::filesystem::path& path, const std::string& function);
  // The names of the calls made into the module at path so far, in order ("C_FindObjects",
  // "C_GetAttributeValue", ...); empty when the module is not loaded.
  static std::vector<std::string> Trace(const std::filesystem::path& path);
  // Calls that overlapped although the module was started without locking flags.
  static long Violations(const std::filesystem::path& path);
};

}  // namespace orvane::testing
