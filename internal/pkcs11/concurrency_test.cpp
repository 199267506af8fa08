// Token operations side by side: login gates per token, use counts per module, and calls into
// a module that was started without locking flags.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "internal/pkcs11/pkcs11.h"
#include "testing/fake_pkcs11.h"
#include "testing/log_capture.h"
#include "testing/pkcs11_slots.h"
#include "testing/pki.h"
#include "testing/signature_check.h"
#include "testing/softhsm.h"
#include "testing/temp_dir.h"

namespace orvane::pkcs11 {
namespace {

namespace fs = std::filesystem;
namespace pki = orvane::testing::pki;
using orvane::testing::FakeModule;
using orvane::testing::FakeObject;
using orvane::testing::FakeScenario;
using orvane::testing::FakeSlot;
using orvane::testing::LogCapture;
using orvane::testing::SoftHsm;
using orvane::testing::TempDir;

// The PIN every fake and SoftHSM token here accepts. kWrongPin must come back as
// CKR_PIN_INCORRECT.
constexpr const char* kPin = "628401";
constexpr const char* kWrongPin = "17395284";
// The CKA_ID that ties OneReader's private key to its certificate.
const Bytes kId01 = {0x01};

std::string Msg(const Error& e) { return e.Message(); }

// Made on first use and never deleted, so every test and thread shares the same keys and
// certificates, and static destruction never touches them.
pki::SignerSet& Pki() {
  static auto* set = new pki::SignerSet(pki::MakeSignerSet());
  return *set;
}

// One reader in slot 4 whose token holds the RSA signer's key and certificate under kId01.
// delayMicros makes every module call last that long, which widens the window in which calls could
// overlap.
FakeScenario OneReader(unsigned delayMicros = 0) {
  FakeSlot s;
  s.id = 4;
  s.description = "Gemalto PC Twin Reader";
  s.label = "TOKEN";
  s.pin = kPin;
  s.objects = {FakeObject::PrivateKey(CKK_RSA, kId01, Pki().rsa.key.PrivateKeyPem()),
               FakeObject::Certificate(Pki().rsa.cert.Der(), kId01)};
  FakeScenario sc;
  sc.slots = {s};
  sc.callDelayMicros = delayMicros;
  return sc;
}

// Signs with SHA256-RSA through the session and verifies the result with the session's
// certificate. An ASSERT in this void helper returns only from the helper.
void ExpectSigns(const TokenSession& s) {
  Bytes data = ToBytes("to be signed");
  auto sig = s.Sign(CKM_SHA256_RSA_PKCS, data);
  ASSERT_TRUE(sig.has_value()) << Msg(sig.error());
  EXPECT_TRUE(orvane::testing::VerifyRsaSha256(s.Certificate(), data, *sig));
}

// Waits (without a deadline: the test's own time-out guards it) until pred holds.
template <class Pred>
void AwaitUntil(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

// Each test gets a fresh directory for its fake modules and a capture of the log records.
class FakeConcurrencyTest : public ::testing::Test {
 protected:
  TempDir dir_;
  LogCapture log_;
};

TEST_F(FakeConcurrencyTest, SecondLoginWaitsForTheFirstSessionAndItsPinIsJudged) {
  std::string path = FakeModule::Install(dir_.path(), "gate.so", OneReader()).string();
  // This session stays logged in until its Cleanup, and it holds the token's gate for that long.
  auto first = InitPKCS11(path, kPin);
  ASSERT_TRUE(first.has_value()) << Msg(first.error());

  std::optional<Result<TokenSession>> second;
  // The wrong-PIN start needs a thread of its own because it blocks at the gate. The jthread is
  // joined explicitly before its result is read.
  std::jthread other([&] { second = InitPKCS11(path, kWrongPin); });
  // The other task has its session and now waits at the token's gate, before C_Login: while
  // the first session is logged in, the token would answer it "already logged in" without
  // looking at the PIN.
  AwaitUntil([&] { return FakeModule::Calls(path, "C_OpenSession") == 2; });
  // Only the first session has called C_Login. The second has opened its session but is still
  // waiting.
  EXPECT_EQ(FakeModule::Calls(path, "C_Login"), 1);
  ExpectSigns(*first);
  // Ending the first session releases the gate. Only then does the second present its PIN, to a
  // token with no active login.
  first->Cleanup();
  other.join();
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->has_value());
  // The token itself judged the PIN, so the wrong PIN is refused and does not ride on the first
  // session's login.
  EXPECT_EQ(Msg(second->error()), "login failed: pkcs11: 0xA0: CKR_PIN_INCORRECT");
  EXPECT_EQ(FakeModule::Calls(path, "C_Login"), 2);
}

// A login still waiting at the token's gate gives up when its owner asks it to stop: the PIN
// is never presented, and the token is free for the next one.
TEST_F(FakeConcurrencyTest, ALoginWaitingAtTheGateEndsWhenCancelled) {
  std::string path = FakeModule::Install(dir_.path(), "cancel.so", OneReader()).string();
  auto first = InitPKCS11(path, kPin);
  ASSERT_TRUE(first.has_value()) << Msg(first.error());

  std::stop_source stop;
  Options options;
  // The waiting login watches this token and gives up once a stop is requested.
  options.cancel = stop.get_token();
  std::optional<Result<TokenSession>> second;
  std::jthread other([&] { second = InitPKCS11(path, kPin, options); });
  AwaitUntil([&] { return FakeModule::Calls(path, "C_OpenSession") == 2; });
  // The second start is at the gate: its C_OpenSession has been counted.
  stop.request_stop();
  other.join();
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->has_value());
  EXPECT_EQ(Msg(second->error()), "login cancelled");
  // Still one C_Login, because the cancelled start never presented its PIN.
  EXPECT_EQ(FakeModule::Calls(path, "C_Login"), 1);
  ExpectSigns(*first);
  first->Cleanup();

  auto third = InitPKCS11(path, kPin, options);  // already stopped: refused before the login
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(Msg(third.error()), "login cancelled");
  // Without a cancel token the next start goes through, which shows the cancelled wait did not
  // leave the gate held.
  auto fourth = InitPKCS11(path, kPin);
  ASSERT_TRUE(fourth.has_value()) << Msg(fourth.error());
  ExpectSigns(*fourth);
  EXPECT_EQ(FakeModule::Calls(path, "C_Login"), 2);
}

TEST_F(FakeConcurrencyTest, RightAndWrongPinRacingOnOneToken) {
  // Every call lasts 50 microseconds, so the two starts overlap in time.
  std::string path = FakeModule::Install(dir_.path(), "race.so", OneReader(50)).string();
  for (int round = 0; round < 20; ++round) {
    // A new barrier each round releases both threads together, so the two logins race from the
    // same start.
    std::barrier start(2);
    std::optional<Result<TokenSession>> right, wrong;
    {
      // Both jthreads are joined when the enclosing block ends, before the results are read.
      std::jthread a([&] {
        start.arrive_and_wait();
        right = InitPKCS11(path, kPin);
        // The right-PIN session signs and ends inside its thread, which frees the gate if the
        // other start is waiting.
        if (*right) ExpectSigns(**right);
        if (*right) (*right)->Cleanup();
      });
      std::jthread b([&] {
        start.arrive_and_wait();
        wrong = InitPKCS11(path, kWrongPin);
        if (*wrong) (*wrong)->Cleanup();
      });
    }
    // Whichever start reaches the gate first, the right PIN must open a session and the wrong one
    // must be refused by the token.
    ASSERT_TRUE(right->has_value()) << "round " << round << ": " << Msg(right->error());
    ASSERT_FALSE(wrong->has_value()) << "round " << round << ": a wrong PIN opened a session";
    EXPECT_EQ(Msg(wrong->error()), "login failed: pkcs11: 0xA0: CKR_PIN_INCORRECT");
  }
  // Every session of every round has ended, so no use of the module is still counted.
  EXPECT_EQ(ModuleUsers(path), 0);
}

TEST_F(FakeConcurrencyTest, ScanBesideAnOpenSessionLeavesTheModuleRunning) {
  // The scan's folder is also where the session's module lives, so the scan loads the very module
  // the session is using.
  fs::path drivers = dir_ / "drivers";
  std::string path = FakeModule::Install(drivers, "card.so", OneReader()).string();
  auto s = InitPKCS11(path, kPin);
  ASSERT_TRUE(s.has_value()) << Msg(s.error());
  Options o;
  o.driversDir = drivers;
  for (int i = 0; i < 3; ++i) {
    // Each scan and listing starts and ends its own use of the module while the session keeps
    // another use open.
    auto scan = ListAllDriversWithCerts(o);
    ASSERT_TRUE(scan.has_value()) << Msg(scan.error());
    // The scan is keyed by driver file name, and card.so lists its one slot.
    EXPECT_EQ(scan->at("card.so").size(), 1u);
    ASSERT_TRUE(ListSlots(path).has_value());
  }
  // No listing finalised the module under the session.
  EXPECT_EQ(FakeModule::Calls(path, "C_Finalize"), 0);
  // The one remaining user is the open session.
  EXPECT_EQ(ModuleUsers(path), 1);
  ExpectSigns(*s);
  s->Cleanup();
  // Ending the last user finalises the module, once.
  EXPECT_EQ(FakeModule::Calls(path, "C_Finalize"), 1);
  EXPECT_EQ(ModuleUsers(path), 0);
}

TEST_F(FakeConcurrencyTest, CallsIntoAModuleStartedWithoutLockingNeverOverlap) {
  // The module is started with C_Initialize(NULL), which promises it one caller at a time;
  // every call lasts 200 microseconds, so overlapping calls would show.
  std::string path = FakeModule::Install(dir_.path(), "serial.so", OneReader(200)).string();
  auto s = InitPKCS11(path, kPin);
  ASSERT_TRUE(s.has_value()) << Msg(s.error());
  // The module accepted the NULL start, so nothing inside it serialises calls and the binding has
  // to.
  ASSERT_EQ(FakeModule::Calls(path, "C_Initialize(NULL)"), 1);
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 4; ++t) {
      // Four threads list slot 4's certificates by path while this thread signs through the
      // session, and all of them go through the same module.
      tasks.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
          auto certs = ListCertificates(path, 4);
          EXPECT_TRUE(certs.has_value() && certs->size() == 1);
        }
      });
    }
    for (int i = 0; i < 10; ++i) ExpectSigns(*s);
  }
  // Violations counts calls the fake saw overlap. Zero means no two calls through the binding ran
  // at once.
  EXPECT_EQ(FakeModule::Violations(path), 0);
  s->Cleanup();

  // The detector works: raw calls from two threads past the binding do overlap.
  auto raw = InitPKCS11(path, kPin);
  ASSERT_TRUE(raw.has_value());
  // Functions() gives the module's raw function list, so calls through it skip the binding's
  // serialisation.
  CK_FUNCTION_LIST* f = raw->Functions();
  std::atomic<bool> stop{false};
  std::vector<std::jthread> racers;
  for (int t = 0; t < 2; ++t) {
    racers.emplace_back([&] {
      while (!stop.load()) {
        CK_SLOT_INFO info;
        // The result is ignored, because only the overlap matters.
        f->C_GetSlotInfo(4, &info);
      }
    });
  }
  // Waits for the first overlap, then stop lets both racers leave their loops so the jthreads can
  // join.
  AwaitUntil([&] { return FakeModule::Violations(path) > 0; });
  stop = true;
}

TEST_F(FakeConcurrencyTest, LastUserFinalisesOnce) {
  // Calls last 20 microseconds, so the listings overlap each other.
  std::string path = FakeModule::Install(dir_.path(), "count.so", OneReader(20)).string();
  auto s = InitPKCS11(path, kPin);
  ASSERT_TRUE(s.has_value());
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 4; ++t) {
      tasks.emplace_back([&] {
        // Forty listings in all, each of which starts and ends its own use while the session keeps
        // the module in use.
        for (int i = 0; i < 10; ++i) EXPECT_TRUE(ListSlots(path).has_value());
      });
    }
  }
  // No listing finalised the module, because the session was still a user.
  EXPECT_EQ(FakeModule::Calls(path, "C_Finalize"), 0);
  ExpectSigns(*s);
  s->Cleanup();
  EXPECT_EQ(FakeModule::Calls(path, "C_Finalize"), 1);
  // 1 session + 40 listings, each starting the module's use; only the first one initialised.
  EXPECT_EQ(FakeModule::Calls(path, "C_Initialize(NULL)"), 1);
}

class SoftHsmConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipped without SoftHSM. Otherwise a token labelled signer is created with the RSA signer
    // under kPin, and its position in the slot listing is found.
    if (!SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    hsm_ = std::make_unique<SoftHsm>();
    auto r = hsm_->CreateTokenWith("signer", kPin, Pki().rsa);
    ASSERT_TRUE(r.has_value()) << Msg(r.error());
    auto slot = orvane::testing::FindTokenSlot(SoftHsm::kModulePath, "signer");
    ASSERT_TRUE(slot.has_value()) << Msg(slot.error());
    // index_ is a position in the listing, as InitPKCS11WithSlot takes it, not a slot ID.
    index_ = slot->index;
  }
  std::unique_ptr<SoftHsm> hsm_;
  int index_ = 0;
  LogCapture log_;
};

TEST_F(SoftHsmConcurrencyTest, WrongPinOnATokenThatIsLoggedInIsRefused) {
  auto first = InitPKCS11WithSlot(SoftHsm::kModulePath, kPin, index_);
  ASSERT_TRUE(first.has_value()) << Msg(first.error());
  std::optional<Result<TokenSession>> second;
  std::jthread other([&] { second = InitPKCS11WithSlot(SoftHsm::kModulePath, kWrongPin, index_); });
  // The second task is at the gate once it has announced its login.
  AwaitUntil([&] { return log_.Records("logging in to token").size() == 2; });
  ExpectSigns(*first);
  first->Cleanup();
  other.join();
  ASSERT_FALSE(second->has_value()) << "a wrong PIN opened a session";
  // SoftHSM refuses the wrong PIN, as the fake does, once the first login has ended.
  EXPECT_EQ(Msg(second->error()), "login failed: pkcs11: 0xA0: CKR_PIN_INCORRECT");
}

TEST_F(SoftHsmConcurrencyTest, RightAndWrongPinRacing) {
  // Five rounds against the real module. The right PIN must always open a session and the wrong
  // one never.
  for (int round = 0; round < 5; ++round) {
    std::barrier start(2);
    std::optional<Result<TokenSession>> right, wrong;
    {
      std::jthread a([&] {
        start.arrive_and_wait();
        right = InitPKCS11WithSlot(SoftHsm::kModulePath, kPin, index_);
        if (*right) ExpectSigns(**right);
        if (*right) (*right)->Cleanup();
      });
      std::jthread b([&] {
        start.arrive_and_wait();
        wrong = InitPKCS11WithSlot(SoftHsm::kModulePath, kWrongPin, index_);
        if (*wrong) (*wrong)->Cleanup();
      });
    }
    ASSERT_TRUE(right->has_value()) << Msg(right->error());
    ASSERT_FALSE(wrong->has_value()) << "round " << round << ": a wrong PIN opened a session";
  }
}

TEST_F(SoftHsmConcurrencyTest, CardScanWhileASigningSessionIsOpen) {
  Options o;
  // The scan looks in a drivers folder inside the SoftHSM directory, where the module is linked as
  // softhsm2.so.
  o.driversDir = hsm_->Dir() / "drivers";
  hsm_->LinkModule(o.driversDir, "softhsm2.so");
  auto s = InitPKCS11WithSlot(SoftHsm::kModulePath, kPin, index_);
  ASSERT_TRUE(s.has_value()) << Msg(s.error());
  {
    std::jthread scanner([&] {
      for (int i = 0; i < 5; ++i) {
        // The scanner runs beside the signing loop on this thread and loads the same module the
        // session uses.
        auto scan = ListAllDriversWithCerts(o);
        ASSERT_TRUE(scan.has_value()) << Msg(scan.error());
        EXPECT_EQ(scan->at("softhsm2.so").size(), 2u);  // the token and the empty slot
      }
    });
    for (int i = 0; i < 10; ++i) ExpectSigns(*s);
  }
  ExpectSigns(*s);
  // After the scanner's uses have ended, only the session is counted.
  EXPECT_EQ(ModuleUsers(SoftHsm::kModulePath), 1);
}

TEST_F(SoftHsmConcurrencyTest, FakeModuleAndSoftHsmSessionsAtOnce) {
  // A fake module beside SoftHSM, so sessions through two different modules are open at once.
  std::string fake = FakeModule::Install(hsm_->Dir(), "fake.so", OneReader()).string();
  auto a = InitPKCS11WithSlot(SoftHsm::kModulePath, kPin, index_);
  auto b = InitPKCS11(fake, kPin);
  ASSERT_TRUE(a.has_value()) << Msg(a.error());
  ASSERT_TRUE(b.has_value()) << Msg(b.error());
  // The fake session signs on another thread while the SoftHSM session signs on this one, and each
  // module serves its own session.
  std::jthread t([&] {
    for (int i = 0; i < 5; ++i) ExpectSigns(*b);
  });
  for (int i = 0; i < 5; ++i) ExpectSigns(*a);
}

}  // namespace
}  // namespace orvane::pkcs11
