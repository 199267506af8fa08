// Token access against the fake module: the failures real tokens show rarely or never on
// demand.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dlfcn.h>

#include "internal/base/clock.h"
#include "internal/base/encoding.h"
#include "internal/pkcs11/pkcs11.h"
#include "testing/fake_pkcs11.h"
#include "testing/log_capture.h"
#include "testing/pki.h"
#include "testing/signature_check.h"
#include "testing/temp_dir.h"

namespace orvane::pkcs11 {
namespace {

namespace fs = std::filesystem;
namespace pki = orvane::testing::pki;
using namespace std::chrono;
using orvane::testing::FakeModule;
using orvane::testing::FakeObject;
using orvane::testing::FakeScenario;
using orvane::testing::FakeSlot;
using orvane::testing::LogCapture;
using orvane::testing::TempDir;

// The PIN every token here accepts. The wrong PINs used below must never show up in the log.
constexpr const char* kPin = "731946";
// CKA_ID values: kId01 ties the RSA key to its certificate, and kId02 marks other objects.
const Bytes kId01 = {0x01};
const Bytes kId02 = {0x02};

std::string Msg(const Error& e) { return e.Message(); }

// Fixture for the fake-module tests. One signer set serves the whole suite, and each test installs
// its modules in its own temporary directory while its log records are captured.
class FakeModuleTest : public ::testing::Test {
 protected:
  // Made once before the suite and deleted after it, so every test uses the same signers.
  static void SetUpTestSuite() { set_ = new pki::SignerSet(pki::MakeSignerSet()); }
  static void TearDownTestSuite() {
    delete set_;
    set_ = nullptr;
  }

  // A reader with a token holding the RSA signer's key (able to sign for real) and certificate.
  static FakeSlot Reader(CK_SLOT_ID id, std::string description, std::string label = "AKIS") {
    FakeSlot s;
    s.id = id;
    s.description = std::move(description);
    s.label = std::move(label);
    // Every reader's token reports this serial, which the slot listing gives as TokenSerial.
    s.serial = "1234567890ABCDEF";
    s.pin = kPin;
    s.objects = {FakeObject::PrivateKey(CKK_RSA, kId01, set_->rsa.key.PrivateKeyPem()),
                 FakeObject::Certificate(set_->rsa.cert.Der(), kId01, "signer")};
    return s;
  }
  static FakeScenario OneReader() {
    FakeScenario s;
    // Slot ID 7 is the slot the listing tests pass to ListCertificates.
    s.slots = {Reader(7, "ACS ACR39U ICC Reader 00 00")};
    return s;
  }

  // Writes the scenario as a library under name in the test's directory and returns its path as
  // text.
  std::string Install(const std::string& name, const FakeScenario& s) {
    return FakeModule::Install(dir_.path(), name, s).string();
  }
  long Calls(const std::string& path, const char* fn) { return FakeModule::Calls(path, fn); }

  static pki::SignerSet* set_;
  TempDir dir_;
  LogCapture log_;
};

// The static member's definition, starting empty until SetUpTestSuite.
pki::SignerSet* FakeModuleTest::set_ = nullptr;

TEST_F(FakeModuleTest, PathThatIsNoLibraryFailsToLoad) {
  // A file with a .so name that is not a library.
  orvane::testing::WriteTestFile(dir_ / "text.so", "not a library");
  EXPECT_EQ(linux_c_initialize("libm.so.6"), CKR_FUNCTION_FAILED);  // loads, no C_Initialize
  for (const fs::path& p : {dir_ / "text.so", dir_ / "missing.so"}) {
    EXPECT_EQ(linux_c_initialize(p.c_str()), CKR_FUNCTION_FAILED);
    auto s = InitPKCS11(p.string(), kPin);
    ASSERT_FALSE(s.has_value());
    // The session and the listing both report the path as it was given, and neither left a use
    // counted.
    EXPECT_EQ(Msg(s.error()), "failed to load PKCS#11 library: " + p.string());
    auto l = ListSlots(p.string());
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(Msg(l.error()), "failed to load PKCS#11 library: " + p.string());
    EXPECT_EQ(ModuleUsers(p.string()), 0);
  }
}

TEST_F(FakeModuleTest, RefusedNullInitializeIsRetriedWithLockingFlags) {
  FakeScenario sc = OneReader();
  // The fake refuses C_Initialize(NULL) with CKR_CANT_LOCK, so the start has to pass locking
  // flags.
  sc.nullInitialize = CKR_CANT_LOCK;
  std::string path = Install("a.so", sc);
  auto s = InitPKCS11(path, kPin);
  ASSERT_TRUE(s.has_value()) << Msg(s.error());
  // NULL refused, CKF_OS_LOCKING_OK accepted, then the binding's call finds it started.
  EXPECT_EQ(Calls(path, "C_Initialize"), 3);
  EXPECT_EQ(Calls(path, "C_Initialize(args)"), 1);
  EXPECT_EQ(Calls(path, "C_Initialize(NULL)"), 0);
  // The start writes its success record once and names the driver by file name.
  EXPECT_EQ(log_.Records("linux: driver initialized successfully").size(), 1u);
  EXPECT_NE(log_.Text().find("driver=a.so"), std::string::npos);
}

TEST_F(FakeModuleTest, ModuleStartWhenOneOrBothWaysFail) {
  struct Case {
    const char* name;
    // The codes the fake returns to its successive C_Initialize calls. Calls past the end of the
    // list succeed.
    std::vector<CK_RV> initialize;
    const char* error;   // nullptr: the session opens
    const char* record;  // a record the start writes
  };
  // In direct the first two calls fail and the session still opens. In both a third failure ends
  // it. In binding the direct start succeeds, and the binding's own failing call is tolerated with
  // a record.
  const Case cases[] = {
      {"direct", {CKR_FUNCTION_FAILED, CKR_FUNCTION_FAILED}, nullptr, nullptr},
      {"both",
       {CKR_FUNCTION_FAILED, CKR_FUNCTION_FAILED, CKR_FUNCTION_FAILED},
       "failed to initialize driver: pkcs11: 0x6: CKR_FUNCTION_FAILED",
       "driver initialization failed"},
      {"binding",
       {CKR_OK, CKR_GENERAL_ERROR},
       nullptr,
       "p.Initialize failed but syscall init succeeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScenario sc = OneReader();
    sc.initialize = c.initialize;
    std::string path = Install(std::string(c.name) + ".so", sc);
    auto s = InitPKCS11(path, kPin);
    if (c.error == nullptr) {
      EXPECT_TRUE(s.has_value()) << Msg(s.error());
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(Msg(s.error()), c.error);
    }
    if (c.record != nullptr) {
      EXPECT_EQ(log_.Records(c.record).size(), 1u);
    }
  }
  // The direct start's failure shows only in the records.
  EXPECT_NE(log_.Text().find("syscallErr=\"C_Initialize failed with code: 0x6\""),
            std::string::npos);

  FakeScenario sc = OneReader();
  sc.initialize = {CKR_FUNCTION_FAILED, CKR_FUNCTION_FAILED, CKR_FUNCTION_FAILED};
  std::string path = Install("listing.so", sc);
  // A listing that cannot start the module fails with the same text as a session start.
  auto l = ListSlots(path);
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(Msg(l.error()), "failed to initialize driver: pkcs11: 0x6: CKR_FUNCTION_FAILED");
  EXPECT_EQ(log_.Records("both initialization methods failed").size(), 1u);

  // InitializeDriver is the direct start alone. Its error gives the raw code in hex with no name:
  // CKR_HOST_MEMORY is 0x2.
  auto d = InitializeDriver(Install("direct-only.so", [] {
    FakeScenario f;
    f.initialize = {CKR_HOST_MEMORY, CKR_HOST_MEMORY};
    return f;
  }()));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(Msg(d.error()), "C_Initialize failed with code: 0x2");
}

TEST_F(FakeModuleTest, SlotListFailures) {
  FakeScenario sc = OneReader();
  // The slot-list call of the session start fails with CKR_DEVICE_ERROR.
  sc.getSlotList = CKR_DEVICE_ERROR;
  std::string path = Install("session.so", sc);
  auto s = InitPKCS11(path, kPin);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(Msg(s.error()), "failed to get slot list: pkcs11: 0x30: CKR_DEVICE_ERROR");
  // The failed operation does not leave the module started.
  EXPECT_EQ(Calls(path, "C_Finalize"), 1);
  EXPECT_EQ(ModuleUsers(path), 0);

  // The slot list always fails, and what the listing does then rests on getSlotListAll. In
  // slots-exist the first error is returned. In no-slots and both-fail the list is empty and the
  // failure is only recorded.
  struct Case {
    const char* name;
    CK_RV all;
    bool slots;
    const char* error;
  };
  const Case cases[] = {
      {"slots-exist", CKR_OK, true, "failed to get slot list: pkcs11: 0x30: CKR_DEVICE_ERROR"},
      {"no-slots", CKR_OK, false, nullptr},
      {"both-fail", CKR_DEVICE_ERROR, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScenario f;
    f.getSlotList = CKR_DEVICE_ERROR;
    f.getSlotListAll = c.all;
    if (c.slots) f.slots = {Reader(1, "Reader")};
    std::string p = Install(std::string(c.name) + ".so", f);
    auto l = ListSlots(p);
    if (c.error != nullptr) {
      ASSERT_FALSE(l.has_value());
      EXPECT_EQ(Msg(l.error()), c.error);
    } else {
      ASSERT_TRUE(l.has_value()) << Msg(l.error());
      EXPECT_TRUE(l->empty());
    }
    // listSlotsWithCerts succeeds exactly when ListSlots does.
    auto w = listSlotsWithCerts(p);
    EXPECT_EQ(w.has_value(), c.error == nullptr);
  }
  // Written for the two cases treated as no reader connected.
  EXPECT_EQ(log_.Records("GetSlotList failed, no reader likely connected").size(), 2u);
}

TEST_F(FakeModuleTest, VirtualCardsAndBrokenSlotsAreNotListed) {
  FakeScenario sc;
  // Slots 1 and 3 have descriptions the listing treats as virtual cards, and slot 2 fails
  // C_GetSlotInfo. Only slots 7 and 9 remain, in that order.
  sc.slots = {Reader(1, "Windows Hello for Business", "hello"), Reader(2, "Broken Reader"),
              Reader(3, "Microsoft Virtual Smart Card 0", "vsc"),
              Reader(7, "ACS ACR39U ICC Reader 00 00", "AKIS"),
              Reader(9, "SpringCard Prox'N'Roll PC/SC 00 00", "SPRING")};
  sc.slots[1].getSlotInfo = CKR_DEVICE_ERROR;
  std::string path = Install("virtual.so", sc);

  auto slots = ListSlots(path);
  ASSERT_TRUE(slots.has_value()) << Msg(slots.error());
  ASSERT_EQ(slots->size(), 2u);
  EXPECT_EQ((*slots)[0].SlotID, 7u);
  EXPECT_EQ((*slots)[0].SlotDescription, "ACS ACR39U ICC Reader 00 00");
  EXPECT_EQ((*slots)[0].ManufacturerID, "Orvane Test");
  EXPECT_TRUE((*slots)[0].TokenPresent);
  EXPECT_EQ((*slots)[0].TokenLabel, "AKIS");
  EXPECT_EQ((*slots)[0].TokenSerial, "1234567890ABCDEF");
  EXPECT_EQ((*slots)[1].TokenLabel, "SPRING");
  // Both virtual slots are dropped by description before their token info is read.
  EXPECT_EQ(log_.Records("skipping Windows Hello slot by description (pre-GetTokenInfo)").size(),
            2u);
  EXPECT_EQ(log_.Records("failed to get slot info").size(), 1u);

  // Positions are the listing's: 0 is the reader, 1 the SpringCard, 2 is past the end.
  for (int index : {0, 1}) {
    auto s = InitPKCS11WithSlot(path, kPin, index);
    ASSERT_TRUE(s.has_value()) << Msg(s.error());
    // The session's slot ID is the one at that listing position, so indices count only the slots
    // that were kept.
    EXPECT_EQ(s->SlotID(), (*slots)[static_cast<size_t>(index)].SlotID);
  }
  for (int index : {2, -1}) {
    auto s = InitPKCS11WithSlot(path, kPin, index);
    ASSERT_FALSE(s.has_value());
    // -1 and 2 fail alike, and the message gives the number of listed slots.
    EXPECT_EQ(Msg(s.error()),
              "slot index " + std::to_string(index) + " out of range (available slots: 2)");
  }

  // A module with no slots at all.
  auto none = InitPKCS11(Install("empty.so", FakeScenario{}), kPin);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(Msg(none.error()),
            "no PKCS#11 slots found - please check if the smart card is inserted");
}

TEST_F(FakeModuleTest, RefusedLogins) {
  struct Case {
    const char* name;
    FakeSlot slot;
    std::vector<std::string> pins;  // the last attempt's error is checked
    const char* error;
    FailureKind kind;
  };
  // One token whose PIN is locked from the start, and one that locks after two wrong tries.
  FakeSlot locked = Reader(1, "Reader");
  locked.pinLocked = true;
  FakeSlot tries = Reader(1, "Reader");
  tries.pinTries = 2;
  const Case cases[] = {
      {"wrong",
       Reader(1, "Reader"),
       {"97531864"},
       "login failed: pkcs11: 0xA0: CKR_PIN_INCORRECT",
       FailureKind::kRetryable},
      {"locked", locked, {kPin}, "login failed: pkcs11: 0xA4: CKR_PIN_LOCKED", FailureKind::kFinal},
      {"locks-after-two",
       tries,
       {"86420975", "86420975", kPin},
       "login failed: pkcs11: 0xA4: CKR_PIN_LOCKED",
       FailureKind::kFinal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScenario sc;
    sc.slots = {c.slot};
    std::string path = Install(std::string(c.name) + ".so", sc);
    Result<TokenSession> s;
    // Each PIN is tried in turn and only the last result is kept. In locks-after-two, the right
    // PIN on the third try already meets a locked token.
    for (const auto& pin : c.pins) s = InitPKCS11(path, pin);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(Msg(s.error()), c.error);
    // Classify treats a wrong PIN as worth another try and a locked PIN as final.
    EXPECT_EQ(Classify(s.error()), c.kind);
    // Every session opened was closed, and no C_Logout follows a failed login.
    EXPECT_EQ(Calls(path, "C_CloseSession"), Calls(path, "C_OpenSession"));
    EXPECT_EQ(Calls(path, "C_Logout"), 0);
    EXPECT_EQ(ModuleUsers(path), 0);
  }
  // The PIN never reaches a record.
  EXPECT_EQ(log_.Text().find("97531864"), std::string::npos);
  EXPECT_EQ(log_.Text().find("86420975"), std::string::npos);
}

// A session for a chosen certificate: the token's public certificates are compared before the
// login, and a token without it (another card in the reader) never sees the PIN.
TEST_F(FakeModuleTest, RequiredCertificateIsLookedForBeforeTheLogin) {
  FakeSlot twoCerts = Reader(1, "Reader");
  // A second certificate under kId02, placed after the first, so the search must look past the
  // first certificate.
  twoCerts.objects.push_back(FakeObject::Certificate(set_->p256.cert.Der(), kId02, "second"));
  struct Case {
    const char* name;
    FakeSlot slot;
    Bytes required;
    const char* error;  // nullptr: the session opens
    // Expected C_Login calls: 0 when the token lacks the certificate, because the PIN is never
    // presented.
    long logins;
  } cases[] = {
      {"holds-it", Reader(1, "Reader"), set_->rsa.cert.Der(), nullptr, 1},
      {"holds-it-second", twoCerts, set_->p256.cert.Der(), nullptr, 1},
      {"other-card", Reader(1, "Reader"), set_->p256.cert.Der(), kCertificateNotOnToken.data(), 0},
      {"nothing-required", Reader(1, "Reader"), {}, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScenario sc;
    sc.slots = {c.slot};
    std::string path = Install(std::string("require-") + c.name + ".so", sc);
    Options options;
    // An empty requirement means no certificate is looked for.
    options.requireCertificate = c.required;
    auto s = InitPKCS11(path, kPin, options);
    // Counted whether the session opened or not.
    EXPECT_EQ(Calls(path, "C_Login"), c.logins);
    if (c.error == nullptr) {
      ASSERT_TRUE(s.has_value()) << Msg(s.error());
      s->Cleanup();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(Msg(s.error()), c.error);
    }
    EXPECT_EQ(Calls(path, "C_CloseSession"), Calls(path, "C_OpenSession"));
    EXPECT_EQ(ModuleUsers(path), 0);
  }
}

// The guard of web logins: the token's flags are read first, and a PIN that is locked or one
// wrong try from it is not presented at all.
TEST_F(FakeModuleTest, LastPinTryGuardRefusesWithoutPresentingThePin) {
  Options guarded;
  guarded.guardLastPinTry = true;
  constexpr const char* kFinalTry =
      "login failed: one more wrong PIN would lock the token (CKR_PIN_LOCKED); the PIN was not "
      "presented";
  constexpr const char* kLocked =
      "login failed: the token reports its user PIN locked (CKR_PIN_LOCKED); the PIN was not "
      "presented";
  struct Case {
    const char* name;
    CK_FLAGS flags;
    bool pinLocked;
    CK_RV tokenInfo;
    const char* error;  // nullptr: the login goes ahead
  };
  // Only FINAL_TRY or a locked PIN stop the login. COUNT_LOW alone lets it through, and a failing
  // C_GetTokenInfo refuses the login with the token's own error.
  const Case cases[] = {
      {"final-try", CKF_USER_PIN_FINAL_TRY, false, CKR_OK, kFinalTry},
      {"final-try-and-low", CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW, false, CKR_OK,
       kFinalTry},
      {"locked", 0, true, CKR_OK, kLocked},
      {"count-low", CKF_USER_PIN_COUNT_LOW, false, CKR_OK, nullptr},
      {"plain", 0, false, CKR_OK, nullptr},
      {"no-token-info", 0, false, CKR_DEVICE_ERROR,
       "login failed: cannot read the token's PIN state: pkcs11: 0x30: CKR_DEVICE_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScenario sc = OneReader();
    sc.slots[0].tokenFlags = c.flags;
    sc.slots[0].pinLocked = c.pinLocked;
    sc.slots[0].getTokenInfo = c.tokenInfo;
    std::string path = Install(std::string("guard-") + c.name + ".so", sc);
    auto s = InitPKCS11(path, kPin, guarded);
    // The guard reads the token info exactly once in each case, before any login.
    EXPECT_EQ(Calls(path, "C_GetTokenInfo"), 1);
    if (c.error == nullptr) {
      ASSERT_TRUE(s.has_value()) << Msg(s.error());
      EXPECT_EQ(Calls(path, "C_Login"), 1);
      continue;
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(Msg(s.error()), c.error);
    EXPECT_EQ(Calls(path, "C_Login"), 0);
    EXPECT_EQ(Calls(path, "C_CloseSession"), Calls(path, "C_OpenSession"));
    EXPECT_EQ(ModuleUsers(path), 0);
    // When the flags could be read, the refusal carries CKR_PIN_LOCKED as its code and is final,
    // so callers treat it like a real lock.
    if (c.tokenInfo == CKR_OK) {
      EXPECT_EQ(s.error().Code(), static_cast<int64_t>(CKR_PIN_LOCKED));
      EXPECT_EQ(Classify(s.error()), FailureKind::kFinal);
    }
  }
}

// A card with three tries that a page guesses at: two wrong PINs cost two tries, then the
// guard stops the third, so the card is not locked; the desktop's own login (no guard) still
// presents the PIN the user types.
TEST_F(FakeModuleTest, LastPinTryGuardKeepsTheFinalTryForTheUser) {
  Options guarded;
  guarded.guardLastPinTry = true;
  FakeScenario sc = OneReader();
  // With three tries, two wrong PINs leave one, and from then on the guard refuses.
  sc.slots[0].pinTries = 3;
  std::string path = Install("guard-tries.so", sc);
  for (int i = 0; i < 2; ++i) {
    auto s = InitPKCS11(path, "86420975", guarded);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Code(), static_cast<int64_t>(CKR_PIN_INCORRECT));
  }
  for (const char* pin : {"86420975", kPin}) {  // right or wrong, not presented
    auto s = InitPKCS11(path, pin, guarded);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Code(), static_cast<int64_t>(CKR_PIN_LOCKED));
  }
  // Only the first two wrong tries reached the token.
  EXPECT_EQ(Calls(path, "C_Login"), 2);
  auto desktop = InitPKCS11(path, kPin);
  ASSERT_TRUE(desktop.has_value()) << Msg(desktop.error());
  // The unguarded start presents the PIN, and the right one succeeds on the last try.
  EXPECT_EQ(Calls(path, "C_Login"), 3);
  desktop->Cleanup();
  EXPECT_TRUE(InitPKCS11(path, kPin, guarded).has_value());  // the count is reset
  EXPECT_EQ(log_.Text().find("86420975"), std::string::npos);
}

TEST_F(FakeModuleTest, AlreadyLoggedInCountsAsSuccessAfterTheStaleLoginIsEnded) {
  FakeScenario sc = OneReader();
  // The fake answers C_Login with CKR_USER_ALREADY_LOGGED_IN.
  sc.slots[0].login = CKR_USER_ALREADY_LOGGED_IN;
  std::string path = Install("stuck.so", sc);
  auto s = InitPKCS11(path, kPin);
  ASSERT_TRUE(s.has_value()) << Msg(s.error());
  // The stale login was logged out and the PIN presented again before giving in.
  EXPECT_EQ(Calls(path, "C_Login"), 2);
  EXPECT_EQ(Calls(path, "C_Logout"), 1);
}

TEST_F(FakeModuleTest, FailuresAfterLoginReleaseEverything) {
  struct Case {
    const char* name;
    // Changes the slot so that one step after the login fails.
    std::function<void(FakeSlot&)> change;
    std::string error;  // a prefix of the error's text
  };
  Bytes broken = {0x30, 0x03, 0x02, 0x01, 0x01};
  // The key is the first object and the certificate the last, so erase(begin) drops the key and
  // pop_back drops the certificate.
  const Case cases[] = {
      {"no-key", [&](FakeSlot& s) { s.objects.erase(s.objects.begin()); },
       "no private key found in the smart card"},
      {"no-cert", [&](FakeSlot& s) { s.objects.pop_back(); },
       "no certificate found in the smart card - please make sure the certificate is installed"},
      {"empty-value", [&](FakeSlot& s) { s.objects.back().value.clear(); },
       "could not read certificate data from the smart card"},
      {"broken-cert", [&](FakeSlot& s) { s.objects.back().value = broken; },
       "failed to parse certificate: error:"},
      {"attribute-fails", [&](FakeSlot& s) { s.getAttributeValue = CKR_DEVICE_ERROR; },
       "failed to read certificate attributes: pkcs11: 0x30: CKR_DEVICE_ERROR"},
      {"find-init-fails", [&](FakeSlot& s) { s.findObjectsInit = CKR_DEVICE_ERROR; },
       "failed to init private key search: pkcs11: 0x30: CKR_DEVICE_ERROR"},
      {"find-fails", [&](FakeSlot& s) { s.findObjects = CKR_DEVICE_ERROR; },
       "failed to find private keys: pkcs11: 0x30: CKR_DEVICE_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScenario sc = OneReader();
    c.change(sc.slots[0]);
    std::string path = Install(std::string(c.name) + ".so", sc);
    auto s = InitPKCS11(path, kPin);
    ASSERT_FALSE(s.has_value());
    // Only a prefix is compared, because parse failures end in OpenSSL's queued text.
    EXPECT_EQ(Msg(s.error()).rfind(c.error, 0), 0u) << Msg(s.error());
    // Logged out (so no login outlives the failure), session closed, module finalised.
    EXPECT_EQ(Calls(path, "C_Logout"), 1);
    EXPECT_EQ(Calls(path, "C_CloseSession"), 1);
    EXPECT_EQ(Calls(path, "C_Finalize"), 1);
    EXPECT_EQ(ModuleUsers(path), 0);
    // Every search that was begun was ended.
    EXPECT_EQ(Calls(path, "C_FindObjectsFinal"),
              Calls(path, "C_FindObjectsInit") - (std::string(c.name) == "find-init-fails"));
  }
}

TEST_F(FakeModuleTest, CertificateIsTheOneWithTheKeysId) {
  struct Case {
    const char* name;
    std::vector<FakeObject> objects;
    const pki::Identity* expected;
  };
  std::string pem = set_->rsa.key.PrivateKeyPem();
  // In by-id the certificate with the key's ID is taken although another comes first. In no-ids
  // and id-matches-nothing the first certificate found is taken.
  const Case cases[] = {
      {"by-id",
       {FakeObject::Certificate(set_->p256.cert.Der(), kId02),
        FakeObject::PrivateKey(CKK_RSA, kId01, pem),
        FakeObject::Certificate(set_->rsa.cert.Der(), kId01)},
       &set_->rsa},
      {"no-ids",
       {FakeObject::Certificate(set_->p256.cert.Der()), FakeObject::PrivateKey(CKK_RSA, {}, pem),
        FakeObject::Certificate(set_->rsa.cert.Der())},
       &set_->p256},
      {"id-matches-nothing",
       {FakeObject::Certificate(set_->p256.cert.Der(), kId02),
        FakeObject::PrivateKey(CKK_RSA, Bytes{0x09}, pem),
        FakeObject::Certificate(set_->rsa.cert.Der(), kId01)},
       &set_->p256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScenario sc = OneReader();
    sc.slots[0].objects = c.objects;
    auto s = InitPKCS11(Install(std::string(c.name) + ".so", sc), kPin);
    ASSERT_TRUE(s.has_value()) << Msg(s.error());
    EXPECT_EQ(s->CertificateDer(), c.expected->cert.Der());
    // The key type is the key's own, CKK_RSA, whichever certificate was taken.
    EXPECT_EQ(s->KeyType(), static_cast<CK_KEY_TYPE>(CKK_RSA));
  }

  // The session's key makes signatures its certificate verifies.
  FakeScenario sc = OneReader();
  // The by-id objects, in which the RSA key and its certificate share kId01.
  sc.slots[0].objects = cases[0].objects;
  auto s = InitPKCS11(Install("sign.so", sc), kPin);
  ASSERT_TRUE(s.has_value());
  // KeyID is the private key's CKA_ID.
  EXPECT_EQ(s->KeyID(), kId01);
  Bytes data = ToBytes("signed attributes");
  auto sig = s->Sign(CKM_SHA256_RSA_PKCS, data);
  ASSERT_TRUE(sig.has_value()) << Msg(sig.error());
  EXPECT_TRUE(orvane::testing::VerifyRsaSha256(s->Certificate(), data, *sig));
}

TEST_F(FakeModuleTest, CertificateValidityAtSessionStart) {
  const auto notBefore = base::TimePoint(seconds(1700000000));  // 2023-11-14 22:13:20 UTC
  const auto notAfter = base::TimePoint(seconds(1731536000));   // 2024-11-13 22:13:20 UTC
  pki::CertProfile p = pki::SignerProfile("Ayse Yilmaz", set_->rsaId);
  p.notBefore = notBefore;
  p.notAfter = notAfter;
  // Issued for the token's own key, so only the certificate's dates differ from the usual one.
  auto id = pki::Issue(set_->ca, p, set_->rsa.key);
  FakeScenario sc = OneReader();
  // Replaces the certificate, the last object, with the dated one.
  sc.slots[0].objects.back().value = id.cert.Der();
  std::string path = Install("dated.so", sc);

  struct Case {
    base::TimePoint now;
    std::string error;  // empty: valid
  };
  // The error gives the certificate's bounds in UTC but the current time in local time, which this
  // helper rebuilds.
  auto local = [](base::TimePoint t) { return base::FormatLocal(t, "%Y-%m-%d %H:%M:%S"); };
  // The session start accepts both exact bounds, unlike CertificateInfo::IsValid. It refuses one
  // second before notBefore and one day after notAfter.
  const Case cases[] = {
      {notBefore, ""},
      {notAfter, ""},
      {notBefore - seconds(1),
       "certificate is not yet valid (valid from: 2023-11-14 22:13:20, "
       "current time: " +
           local(notBefore - seconds(1)) + ")"},
      {notAfter + hours(24),
       "certificate has expired (expired on: 2024-11-13 22:13:20, "
       "current time: " +
           local(notAfter + hours(24)) + ")"},
  };
  for (const auto& c : cases) {
    // ManualClock fixes the time the session start judges by.
    base::ManualClock clock(c.now);
    Options o;
    o.clock = &clock;
    auto s = InitPKCS11(path, kPin, o);
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << Msg(s.error());
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(Msg(s.error()), c.error);
    }
  }
  EXPECT_EQ(ModuleUsers(path), 0);
}

TEST_F(FakeModuleTest, TwentyThreeCertificatesComeInBatchesOfTen) {
  FakeScenario sc = OneReader();
  sc.slots[0].objects.clear();
  std::vector<std::string> ids;
  // 23 certificates without IDs, each with its own national ID and name, on a token with no key.
  for (uint32_t i = 0; i < 23; ++i) {
    ids.push_back(pki::NationalId(1000 + i));
    auto id = pki::Issue(set_->ca, pki::SignerProfile("Signer " + std::to_string(i), ids.back()),
                         set_->p256.key);
    sc.slots[0].objects.push_back(FakeObject::Certificate(id.cert.Der()));
  }
  std::string path = Install("many.so", sc);
  // 7 is the slot ID of OneReader's reader.
  auto certs = ListCertificates(path, 7);
  ASSERT_TRUE(certs.has_value()) << Msg(certs.error());
  ASSERT_EQ(certs->size(), 23u);
  for (size_t i = 0; i < 23; ++i) {
    EXPECT_EQ((*certs)[i].TCKimlikNo, ids[i]);
    EXPECT_EQ((*certs)[i].Subject, "Signer " + std::to_string(i));
    EXPECT_TRUE((*certs)[i].IsValid);
  }
  auto batches = log_.Records("FindObjects batch");
  // The listing asks for ten at a time and gets 10, 10 and 3. The batch of 3 still reports more,
  // so the search ends only on the empty fourth batch.
  ASSERT_EQ(batches.size(), 4u);
  EXPECT_NE(batches[0].find("found=10 hasMore=true"), std::string::npos);
  EXPECT_NE(batches[1].find("found=10 hasMore=true"), std::string::npos);
  EXPECT_NE(batches[2].find("found=3 hasMore=true"), std::string::npos);
  EXPECT_NE(batches[3].find("found=0 hasMore=false"), std::string::npos);
  EXPECT_EQ(Calls(path, "C_FindObjects"), 4);
  // Certificates are listed without a login.
  EXPECT_EQ(Calls(path, "C_Login"), 0);
  EXPECT_EQ(Calls(path, "C_CloseSession"), 1);
  EXPECT_EQ(Calls(path, "C_Finalize"), 1);
  EXPECT_EQ(log_.Records("certificate found").size(), 23u);
  EXPECT_NE(log_.Text().find("objectsFound=23 certificatesParsed=23"), std::string::npos);
}

// The calls into the module that make up searches and reads, each run of one name counted
// once (a value is read in two calls: its length, then its bytes).
std::vector<std::string> SearchSteps(const std::string& path) {
  std::vector<std::string> steps;
  for (const std::string& name : FakeModule::Trace(path)) {
    if (name != "C_FindObjectsInit" && name != "C_FindObjects" && name != "C_FindObjectsFinal" &&
        name != "C_GetAttributeValue") {
      continue;
    }
    // Collapses runs of the same call, so one value read in two calls counts as one step.
    if (steps.empty() || steps.back() != name) steps.push_back(name);
  }
  return steps;
}

TEST_F(FakeModuleTest, ListingReadsValuesBeforeItEndsTheSearch) {
  FakeScenario sc = OneReader();
  sc.slots[0].objects.push_back(FakeObject::Certificate(set_->p256.cert.Der()));
  std::string path = Install("listing-order.so", sc);
  auto certs = ListCertificates(path, 7);
  ASSERT_TRUE(certs.has_value()) << Msg(certs.error());
  ASSERT_EQ(certs->size(), 2u);
  // The listing reads each value while its search is still open and ends the search last.
  EXPECT_EQ(SearchSteps(path),
            (std::vector<std::string>{"C_FindObjectsInit", "C_FindObjects", "C_GetAttributeValue",
                                      "C_FindObjectsFinal"}));
  EXPECT_EQ(Calls(path, "C_FindObjectsFinal"), 1);
}

TEST_F(FakeModuleTest, SessionEndsEachSearchBeforeItReads) {
  FakeScenario sc = OneReader();
  sc.slots[0].objects.push_back(FakeObject::Certificate(set_->p256.cert.Der()));
  std::string path = Install("session-order.so", sc);
  // A session, unlike the listing, ends each search before it reads the attributes of what it
  // found.
  auto s = InitPKCS11(path, kPin);
  ASSERT_TRUE(s.has_value()) << Msg(s.error());
  // The key (then its ID and type), then the certificate with that ID (then its value).
  EXPECT_EQ(SearchSteps(path),
            (std::vector<std::string>{"C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal",
                                      "C_GetAttributeValue", "C_FindObjectsInit", "C_FindObjects",
                                      "C_FindObjectsFinal", "C_GetAttributeValue"}));
}

TEST_F(FakeModuleTest, UnreadableCertificatesAreSkipped) {
  FakeScenario sc = OneReader();
  // A good certificate, five bytes that do not parse, an empty value, and another good
  // certificate.
  sc.slots[0].objects = {FakeObject::Certificate(set_->rsa.cert.Der()),
                         FakeObject::Certificate(Bytes{0x30, 0x03, 0x02, 0x01, 0x01}),
                         FakeObject::Certificate({}),
                         FakeObject::Certificate(set_->p256.cert.Der())};
  auto certs = ListCertificates(Install("mixed.so", sc), 7);
  ASSERT_TRUE(certs.has_value()) << Msg(certs.error());
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ((*certs)[0].TCKimlikNo, set_->rsaId);
  EXPECT_EQ((*certs)[1].TCKimlikNo, set_->p256Id);
  // The empty value and the bytes that do not parse are each skipped with a record of their own,
  // and the good certificates keep their order.
  EXPECT_EQ(log_.Records("skipping certificate (parse failed)").size(), 1u);
  EXPECT_EQ(log_.Records("skipping certificate object (no value)").size(), 1u);
}

TEST_F(FakeModuleTest, EndlessSearchIsBounded) {
  FakeScenario sc = OneReader();
  sc.slots[0].endlessFind = true;
  std::string path = Install("endless.so", sc);
  Options o;
  // The fake's search never runs out, so this limit is what ends it.
  o.limits.maxCertificateObjects = 25;
  auto certs = ListCertificates(path, 7, o);
  ASSERT_TRUE(certs.has_value()) << Msg(certs.error());
  EXPECT_EQ(certs->size(), 25u);
  // With batches of ten, the third call is the first to reach the limit of 25.
  EXPECT_EQ(Calls(path, "C_FindObjects"), 3);
  EXPECT_EQ(log_.Records("certificate search stopped at limit").size(), 1u);
}

TEST_F(FakeModuleTest, ListingFailuresInsideASlot) {
  FakeScenario sc = OneReader();
  // Opening a session on the only slot fails.
  sc.slots[0].openSession = CKR_SESSION_COUNT;
  std::string path = Install("busy.so", sc);
  auto certs = ListCertificates(path, 7);
  ASSERT_FALSE(certs.has_value());
  EXPECT_EQ(Msg(certs.error()), "failed to open session: pkcs11: 0xB1: CKR_SESSION_COUNT");
  // Even after the failure the module is finalised and no use is left counted.
  EXPECT_EQ(Calls(path, "C_Finalize"), 1);
  EXPECT_EQ(ModuleUsers(path), 0);

  FakeScenario three;
  // Across several slots, one slot's failure is kept on that slot and the others are still read.
  three.slots = {Reader(1, "Busy Reader"), Reader(2, "Odd Reader"), Reader(3, "Good Reader")};
  three.slots[0].openSession = CKR_SESSION_COUNT;
  three.slots[1].findObjectsInit = CKR_DEVICE_ERROR;
  auto slots = listSlotsWithCerts(Install("three.so", three));
  ASSERT_TRUE(slots.has_value()) << Msg(slots.error());
  ASSERT_EQ(slots->size(), 3u);
  // A failed session open gives the bare module error, while a failed search gives its step's
  // prefix.
  EXPECT_EQ((*slots)[0].CertError, "pkcs11: 0xB1: CKR_SESSION_COUNT");
  EXPECT_EQ((*slots)[1].CertError,
            "failed to init certificate search: pkcs11: 0x30: CKR_DEVICE_ERROR");
  EXPECT_TRUE((*slots)[0].Certificates.empty());
  EXPECT_EQ((*slots)[2].CertError, "");
  ASSERT_EQ((*slots)[2].Certificates.size(), 1u);
  EXPECT_EQ((*slots)[2].Certificates[0].TCKimlikNo, set_->rsaId);
  EXPECT_EQ((*slots)[2].TokenLabel, "AKIS");
}

class DriverScanTest : public FakeModuleTest {
 protected:
  // Options that point the driver scan at d.
  Options InDir(const fs::path& d) {
    Options o;
    o.driversDir = d;
    return o;
  }
};

TEST_F(DriverScanTest, NoCardAndNoWorkingDriver) {
  fs::path d = dir_ / "drivers";
  // A file that is not a library, and a library with no slots.
  orvane::testing::WriteTestFile(d / "bad.so", "not a library");
  FakeModule::Install(d, "empty.so", FakeScenario{});
  auto scan = ListAllDriversWithCerts(InDir(d));
  ASSERT_FALSE(scan.has_value());
  // When no slot is found anywhere, the message is no card inserted rather than a load error.
  EXPECT_EQ(Msg(scan.error()), "no card inserted");
  auto slots = ListAllDriversAndSlots(InDir(d));
  ASSERT_FALSE(slots.has_value());
  EXPECT_EQ(Msg(slots.error()), "no card inserted");
  EXPECT_EQ(log_.Records("driver loaded but no slots").size(), 1u);

  fs::path bad = dir_ / "bad";
  orvane::testing::WriteTestFile(bad / "a.so", "x");
  orvane::testing::WriteTestFile(bad / "b.so", "x");
  // When no driver loads, the error names the last one tried, b.so in name order.
  for (auto r :
       {ListAllDriversWithCerts(InDir(bad)).error(), ListAllDriversAndSlots(InDir(bad)).error()}) {
    EXPECT_EQ(Msg(r), "no working driver found: failed to load PKCS#11 library: " +
                          (bad / "b.so").string());
  }
  // InitPKCS11Auto words the same case in its own way.
  auto autoDetect = InitPKCS11Auto(kPin, InDir(bad));
  ASSERT_FALSE(autoDetect.has_value());
  EXPECT_EQ(Msg(autoDetect.error()),
            "no working driver found. Last error: failed to load PKCS#11 library: " +
                (bad / "b.so").string());
}

TEST_F(DriverScanTest, EmptyAndMissingDriversFolders) {
  fs::path empty = dir_ / "empty";
  fs::create_directories(empty);
  // The only file in the folder is not named with a plain .so ending, so the folder counts as
  // having no drivers.
  orvane::testing::WriteTestFile(empty / "libfoo.so.1", "x");
  std::string none = "no .so files found in drivers directory: " + empty.string();
  EXPECT_EQ(Msg(ListAllDriversWithCerts(InDir(empty)).error()), none);
  EXPECT_EQ(Msg(ListAllDriversAndSlots(InDir(empty)).error()), none);
  EXPECT_EQ(Msg(InitPKCS11Auto(kPin, InDir(empty)).error()), none);

  fs::path missing = dir_ / "missing";
  // The rest of the message is the system's reason, so only the prefix is compared.
  std::string prefix = "failed to read drivers directory: open " + missing.string() + ": ";
  EXPECT_EQ(Msg(ListAllDriversWithCerts(InDir(missing)).error()).rfind(prefix, 0), 0u);
  EXPECT_EQ(Msg(ListAllDriversAndSlots(InDir(missing)).error()).rfind(prefix, 0), 0u);
  EXPECT_EQ(Msg(InitPKCS11Auto(kPin, InDir(missing)).error()).rfind(prefix, 0), 0u);
}

TEST_F(DriverScanTest, DriversAreTriedInNameOrderAndVersionedNamesNever) {
  fs::path d = dir_ / "drivers";
  FakeScenario keyless = OneReader();
  // a.so loses its key, so its session fails after the login and the search moves on to b.so.
  keyless.slots[0].objects.erase(keyless.slots[0].objects.begin());
  FakeModule::Install(d, "b.so", OneReader());
  FakeModule::Install(d, "a.so", keyless);
  FakeModule::Install(d, "a.so.1", OneReader());

  auto s = InitPKCS11Auto(kPin, InDir(d));
  ASSERT_TRUE(s.has_value()) << Msg(s.error());
  EXPECT_EQ(s->DriverPath(), (d / "b.so").string());
  auto tried = log_.Records("trying driver");
  ASSERT_EQ(tried.size(), 2u);
  // The space after the name keeps a.so from matching a longer name.
  EXPECT_NE(tried[0].find("driver=a.so "), std::string::npos);
  EXPECT_NE(tried[1].find("driver=b.so "), std::string::npos);
  EXPECT_EQ(log_.Records("driver failed").size(), 1u);
  s->Cleanup();

  auto slots = ListAllDriversAndSlots(InDir(d));
  ASSERT_TRUE(slots.has_value()) << Msg(slots.error());
  ASSERT_EQ(slots->size(), 2u);
  EXPECT_TRUE(slots->contains("a.so"));
  EXPECT_TRUE(slots->contains("b.so"));
  // The listing's record gives the two .so files in sorted order.
  EXPECT_NE(log_.Text().find("msg=\"driver files found\" count=2 files=\"[a.so b.so]\""),
            std::string::npos);
  auto certs = ListAllDriversWithCerts(InDir(d));
  ASSERT_TRUE(certs.has_value());
  EXPECT_EQ(certs->size(), 2u);
  // a.so.1 was never even loaded.
  EXPECT_EQ(::dlopen((d / "a.so.1").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(DriverScanTest, WrongPinIsPresentedThroughOneDriverOnly) {
  fs::path d = dir_ / "drivers";
  std::string a = FakeModule::Install(d, "a.so", OneReader()).string();
  std::string b = FakeModule::Install(d, "b.so", OneReader()).string();
  // A wrong PIN through a.so ends the search, so b.so is never tried and the PIN is presented only
  // once.
  auto s = InitPKCS11Auto("86420975", InDir(d));
  ASSERT_FALSE(s.has_value());
  // The text is bare, and the PKCS#11 code is kept in Code().
  EXPECT_EQ(Msg(s.error()), "login failed");
  EXPECT_EQ(s.error().Code(), static_cast<int64_t>(CKR_PIN_INCORRECT));
  EXPECT_EQ(Calls(a, "C_Login"), 1);
  EXPECT_EQ(Calls(b, "C_Login"), 0);
  EXPECT_EQ(log_.Records("trying driver").size(), 1u);

  fs::path locked = dir_ / "locked";
  FakeScenario l = OneReader();
  l.slots[0].pinLocked = true;
  FakeModule::Install(locked, "a.so", l);
  FakeModule::Install(locked, "b.so", OneReader());
  // A locked PIN also ends the search, with an error that counts as final.
  auto r = InitPKCS11Auto(kPin, InDir(locked));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(Msg(r.error()), "login failed");
  EXPECT_EQ(Classify(r.error()), FailureKind::kFinal);

  // Guarded (a web request): the refusal ends the search with its own words.
  Options guarded = InDir(locked);
  guarded.guardLastPinTry = true;
  auto g = InitPKCS11Auto(kPin, guarded);
  ASSERT_FALSE(g.has_value());
  EXPECT_NE(Msg(g.error()).find("CKR_PIN_LOCKED"), std::string::npos) << Msg(g.error());
  EXPECT_EQ(Classify(g.error()), FailureKind::kFinal);
  EXPECT_EQ(Calls((locked / "a.so").string(), "C_Login"), 1);  // the unguarded try above only
  EXPECT_EQ(Calls((locked / "b.so").string(), "C_Login"), 0);
}

TEST_F(FakeModuleTest, TwoModulesWorkSideBySideInOneProcess) {
  FakeScenario one = OneReader();
  one.slots[0].label = "FIRST";
  FakeScenario two = OneReader();
  two.slots[0].label = "SECOND";
  // The second token holds an EC key, so RSA and EC signing run side by side.
  two.slots[0].objects = {FakeObject::PrivateKey(CKK_EC, kId01, set_->p256.key.PrivateKeyPem()),
                          FakeObject::Certificate(set_->p256.cert.Der(), kId01)};
  std::string p1 = Install("one.so", one), p2 = Install("two.so", two);

  auto s1 = InitPKCS11(p1, kPin);
  auto s2 = InitPKCS11(p2, kPin);
  ASSERT_TRUE(s1.has_value()) << Msg(s1.error());
  ASSERT_TRUE(s2.has_value()) << Msg(s2.error());
  EXPECT_EQ(ListSlots(p1)->at(0).TokenLabel, "FIRST");
  EXPECT_EQ(ListSlots(p2)->at(0).TokenLabel, "SECOND");
  Bytes data = ToBytes("data");
  auto sig1 = s1->Sign(CKM_SHA256_RSA_PKCS, data);
  // CKM_ECDSA signs a digest, so the data is hashed first, and the result is checked as a raw
  // ECDSA signature.
  auto sig2 = s2->Sign(CKM_ECDSA, orvane::testing::Sha256(data));
  ASSERT_TRUE(sig1.has_value() && sig2.has_value());
  EXPECT_TRUE(orvane::testing::VerifyRsaSha256(s1->Certificate(), data, *sig1));
  EXPECT_TRUE(orvane::testing::VerifyEcdsaRawSha256(s2->Certificate(), data, *sig2));
  EXPECT_EQ(s2->KeyType(), static_cast<CK_KEY_TYPE>(CKK_EC));
}

// Why the modules are loaded RTLD_LOCAL: in a child process one module is loaded RTLD_GLOBAL
// beforehand, and then a second module's function list answers with the first one's slots.
TEST_F(FakeModuleTest, GlobalLoadingWouldLetOneModuleCaptureAnother) {
  FakeScenario three = OneReader();
  three.slots[0].label = "THIRD";
  FakeScenario four = OneReader();
  four.slots[0].label = "FOURTH";
  std::string p3 = Install("three.so", three), p4 = Install("four.so", four);
  // The global load happens only in a child, so it cannot leak into the rest of the tests.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    void* global = ::dlopen(p3.c_str(), RTLD_NOW | RTLD_GLOBAL);
    auto slots = ListSlots(p4);
    bool captured =
        global != nullptr && slots && slots->size() == 1 && slots->at(0).TokenLabel == "THIRD";
    // _exit skips the child's atexit handlers and static destructors, so only the exit code
    // reports back.
    _exit(captured ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the RTLD_GLOBAL control did not show the capture";
  // Loaded our way, each answers for itself.
  EXPECT_EQ(ListSlots(p3)->at(0).TokenLabel, "THIRD");
  EXPECT_EQ(ListSlots(p4)->at(0).TokenLabel, "FOURTH");
}

TEST_F(FakeModuleTest, SessionEndsOnceHoweverOftenItIsEnded) {
  std::string path = Install("ends.so", OneReader());
  {
    auto s = InitPKCS11(path, kPin);
    ASSERT_TRUE(s.has_value());
    // Moving leaves s inactive, and ending it calls nothing in the module.
    TokenSession moved = std::move(*s);
    EXPECT_FALSE(s->Active());
    EXPECT_TRUE(moved.Active());
    s->Cleanup();  // the moved-from session ends nothing
    EXPECT_EQ(Calls(path, "C_Logout"), 0);
    // Three more ends, through the free function and the member, still reach the module only once.
    Cleanup(moved);
    Cleanup(moved);
    moved.Cleanup();
    EXPECT_FALSE(moved.Active());
    auto late = moved.Sign(CKM_SHA256_RSA_PKCS, ToBytes("x"));
    ASSERT_FALSE(late.has_value());
    // Signing after the end fails without reaching the module.
    EXPECT_EQ(Msg(late.error()), "token session has ended");
  }  // and the destructor neither
  EXPECT_EQ(Calls(path, "C_Logout"), 1);
  EXPECT_EQ(Calls(path, "C_CloseSession"), 1);
  EXPECT_EQ(Calls(path, "C_Finalize"), 1);

  // Assigning over a live session ends it first.
  auto a = InitPKCS11(path, kPin);
  auto b = InitPKCS11(Install("ends2.so", OneReader()), kPin);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value()) << Msg(b.error());
  *a = std::move(*b);
  // The session on path, which a held, was finalised when b's session was moved over it.
  EXPECT_EQ(Calls(path, "C_Finalize"), 2);
  EXPECT_TRUE(a->Active());
}

TEST_F(FakeModuleTest, LongAndMissingAttributesAreRead) {
  // A 10000-byte value with the pattern i*7 truncated to a byte, read through the two-call
  // length-then-bytes path.
  Bytes big(10000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  FakeScenario sc = OneReader();
  sc.slots[0].objects.push_back(FakeObject::Certificate(big, kId02, "big"));
  auto s = InitPKCS11(Install("attrs.so", sc), kPin);
  ASSERT_TRUE(s.has_value()) << Msg(s.error());
  ModuleContext& ctx = s->Context();
  std::string label = "big";
  // Searches by label alone, and the big certificate is the only object with that label.
  CK_ATTRIBUTE byLabel[] = {{CKA_LABEL, label.data(), label.size()}};
  ASSERT_TRUE(ctx.FindObjectsInit(s->Session(), byLabel).has_value());
  // Asks for up to 4 handles.
  auto found = ctx.FindObjects(s->Session(), 4);
  // The search is ended before any value is read.
  ASSERT_TRUE(ctx.FindObjectsFinal(s->Session()).has_value());
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);

  auto value = ctx.GetAttributeValue(s->Session(), found->front(), CKA_VALUE);
  ASSERT_TRUE(value.has_value()) << Msg(value.error());
  EXPECT_EQ(*value, big);

  const CK_ATTRIBUTE_TYPE types[] = {CKA_LABEL, CKA_VALUE, CKA_KEY_TYPE, CKA_ID};
  // Values come back in the order of types. An attribute the object lacks is an empty optional,
  // not an error.
  auto values = ctx.GetAttributeValues(s->Session(), found->front(), types);
  ASSERT_TRUE(values.has_value()) << Msg(values.error());
  EXPECT_EQ((*values)[0], ToBytes("big"));
  EXPECT_EQ((*values)[1], big);
  EXPECT_FALSE((*values)[2].has_value());  // a certificate has no key type
  EXPECT_EQ((*values)[3], kId02);
}

TEST_F(FakeModuleTest, SessionRecordsAreWritten) {
  auto s = InitPKCS11(Install("records.so", OneReader()), kPin);
  ASSERT_TRUE(s.has_value());
  // Each of these records is written exactly once during a session start.
  for (const char* msg :
       {"loading PKCS#11 driver", "linux: initializing PKCS#11 driver via dlopen",
        "linux: driver initialized successfully", "slot list retrieved", "opening session",
        "session opened", "logging in to token", "login successful", "searching for private key",
        "private key found", "searching for certificate", "certificate object found",
        "certificate data read", "certificate parsed", "PKCS#11 initialization complete"}) {
    EXPECT_EQ(log_.Records(msg).size(), 1u) << msg;
  }
  EXPECT_NE(log_.Text().find("slotCount=1 slots=[7]"), std::string::npos);
  EXPECT_NE(log_.Text().find("subject=\"Ayse Yilmaz\" issuer=\"Orvane Test Root CA\""),
            std::string::npos);
  // The PIN appears nowhere in the records.
  EXPECT_EQ(log_.Text().find(kPin), std::string::npos);
}

}  // namespace
}  // namespace orvane::pkcs11
