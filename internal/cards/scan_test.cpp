/*
 * Tests the card scan in two parts. The first part covers the pure helpers that recognise
 * virtual-token labels and clean reader names. The second runs ScanAllCards over fake PKCS#11
 * modules installed in a temporary drivers folder. The fixture builds every fake slot with one RSA
 * key and its certificate, taken from a signer set made once per suite. It installs modules by
 * file name and scans only that folder while the log is captured, so each test checks the returned
 * cards, the log records and, where slots are passed over, that a card's slot index still reopens
 * its own slot. A last test uses a SoftHSM2 token and is skipped when none is available.
 */
#include "internal/cards/scan.h"

#include <gtest/gtest.h>

#include "internal/i18n/i18n.h"
#include "internal/pkcs11/session.h"
#include "testing/fake_pkcs11.h"
#include "testing/log_capture.h"
#include "testing/pki.h"
#include "testing/softhsm.h"
#include "testing/temp_dir.h"

namespace orvane::cards {
namespace {

namespace fs = std::filesystem;
namespace pki = orvane::testing::pki;
using orvane::testing::FakeModule;
using orvane::testing::FakeObject;
using orvane::testing::FakeScenario;
using orvane::testing::FakeSlot;

// The PIN every fake slot gets in Reader; it also reopens scanned slots and creates the SoftHSM
// token, so one value opens all of them.
constexpr const char* kPin = "502817";

std::string Msg(const Error& e) { return e.Message(); }

// Only the token label is judged here. A padded label and a lower-case one still count as virtual,
// and the empty label counts as none.
TEST(CardScanNames, VirtualTokenLabels) {
  struct Case {
    const char* label;
    bool isVirtual;
  };
  const Case cases[] = {
      {"Windows Hello", true},
      {"  Microsoft Virtual Smart Card  ", true},
      {"My Virtual Smart Card", true},
      {"MS Smart Card", true},
      {"TPM Virtual Smart Card", true},
      {"TPM Virtual Key", false},  // the slot-description test would take it
      {"NGC", true},
      {"ngc key", true},
      {"SpringCard", false},
      {"AKIS", false},
      {"", false},
  };
  // The label is streamed into each failure so that a mismatch names its case.
  for (const auto& c : cases) EXPECT_EQ(isWindowsHelloToken(c.label), c.isVirtual) << c.label;
}

// The literal suffix s keeps embedded NULs; a plain char pointer would end each name at its first
// NUL.
TEST(CardScanNames, ReaderNamesLoseNulsAndSurroundingBlanks) {
  using namespace std::string_literals;
  EXPECT_EQ(cleanReaderName("ACS ACR39U\0\0"s), "ACS ACR39U");
  EXPECT_EQ(cleanReaderName("ACS ACR39U  \0\0"s), "ACS ACR39U");
  // A NUL inside the name is dropped as well, not only trailing ones, and a tab counts as a blank,
  // so "  A\0CS \t" becomes "ACS".
  EXPECT_EQ(cleanReaderName("  A\0CS \t"s), "ACS");
  EXPECT_EQ(cleanReaderName(""), "");
}

class CardScanTest : public ::testing::Test {
 protected:
  // Key and certificate generation runs once for the whole suite; set_ is owned here and deleted
  // in TearDownTestSuite.
  static void SetUpTestSuite() { set_ = new pki::SignerSet(pki::MakeSignerSet()); }
  static void TearDownTestSuite() {
    delete set_;
    set_ = nullptr;
  }
  // Key and certificate share the ID byte 0x01; the description is the reader name that the scan
  // compares to find duplicates.
  static FakeSlot Reader(CK_SLOT_ID id, std::string description, std::string label = "AKIS") {
    FakeSlot s;
    s.id = id;
    s.description = std::move(description);
    s.label = std::move(label);
    s.pin = kPin;
    s.objects = {FakeObject::PrivateKey(CKK_RSA, {0x01}, set_->rsa.key.PrivateKeyPem()),
                 FakeObject::Certificate(set_->rsa.cert.Der(), {0x01})};
    return s;
  }
  static FakeScenario With(std::vector<FakeSlot> slots) {
    FakeScenario s;
    s.slots = std::move(slots);
    return s;
  }
  // Installs the scenario as a module file under whatever drivers_ is at the call, and returns
  // that file's path.
  std::string Add(const std::string& name, const FakeScenario& s) {
    return FakeModule::Install(drivers_, name, s).string();
  }
  Result<std::vector<CardInfo>> Scan() {
    pkcs11::Options o;
    o.driversDir = drivers_;
    return ScanAllCards(o);
  }

  static pki::SignerSet* set_;
  orvane::testing::TempDir dir_;
  // Declared after dir_, so dir_ is already built when this initialiser runs. The folder exists
  // only once Add installs something; a Scan before any Add finds it missing.
  fs::path drivers_ = dir_ / "drivers";
  orvane::testing::LogCapture log_;
};

pki::SignerSet* CardScanTest::set_ = nullptr;

// A module with no slots plus a reader without a token: the scan succeeds with an empty list and
// logs the fact once.
TEST_F(CardScanTest, NoTokenAnywhereIsAnEmptyList) {
  Add("a.so", FakeScenario{});
  FakeSlot empty = Reader(1, "Empty Reader");
  empty.tokenPresent = false;
  Add("b.so", With({empty}));
  auto cards = Scan();
  ASSERT_TRUE(cards.has_value()) << Msg(cards.error());
  EXPECT_TRUE(cards->empty());
  EXPECT_EQ(log_.Records("no physical card present, returning empty list").size(), 1u);
}

TEST_F(CardScanTest, OneCardPerReaderAcrossDrivers) {
  struct Case {
    const char* name;
    bool firstReads, secondReads;
    const char* keptDriver;
    const char* record;
  };
  const Case cases[] = {
      {"second-reads", false, true, "b.so",
       "replacing duplicate card (new driver has certificates)"},
      {"neither-reads", false, false, "a.so", "skipping duplicate card on same reader"},
      {"both-read", true, true, "a.so", "skipping duplicate card on same reader"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own drivers folder, so modules from earlier cases stay out of the scan.
    drivers_ = dir_ / c.name;
    FakeSlot first = Reader(3, "Gemalto PC Twin Reader");
    FakeSlot second = Reader(8, "Gemalto PC Twin Reader");
    // The first slot then fails when a session is opened, the second only when its objects are
    // searched; either way that card has no certificates.
    if (!c.firstReads) first.openSession = CKR_SESSION_COUNT;
    if (!c.secondReads) second.findObjectsInit = CKR_DEVICE_ERROR;
    Add("a.so", With({first}));
    Add("b.so", With({second}));
    // The log capture keeps records across cases, so the count is compared with its value before
    // this scan.
    size_t before = log_.Records(c.record).size();
    auto cards = Scan();
    ASSERT_TRUE(cards.has_value()) << Msg(cards.error());
    ASSERT_EQ(cards->size(), 1u);
    const CardInfo& card = cards->front();
    EXPECT_EQ(card.DriverName, c.keptDriver);
    EXPECT_EQ(card.DriverPath, (drivers_ / c.keptDriver).string());
    EXPECT_EQ(card.TokenLabel, "AKIS");
    EXPECT_FALSE(card.IsConnected);
    EXPECT_EQ(log_.Records(c.record).size(), before + 1);
    if (c.firstReads || c.secondReads) {
      EXPECT_TRUE(card.CertificatesLoaded);
      ASSERT_EQ(card.Certificates.size(), 1u);
      EXPECT_EQ(card.Certificates[0].TCKimlikNo, set_->rsaId);
      EXPECT_EQ(card.CertificateError, "");
    } else {
      EXPECT_FALSE(card.CertificatesLoaded);
      EXPECT_TRUE(card.Certificates.empty());
      // When neither card reads, the first card is kept with its own session error: code 0xB1 with
      // its name.
      EXPECT_EQ(card.CertificateError, "pkcs11: 0xB1: CKR_SESSION_COUNT");
    }
  }
}

// Three modules report the same reader, padded differently with blanks and NULs. Once cleaned, the
// names match, so one card is returned, from a.so, as in the both-read case.
TEST_F(CardScanTest, PaddedReaderNamesAreOneReader) {
  using namespace std::string_literals;
  Add("a.so", With({Reader(1, "ACS ACR39U ICC Reader\0\0"s)}));
  Add("b.so", With({Reader(2, "ACS ACR39U ICC Reader")}));
  Add("c.so", With({Reader(3, "ACS ACR39U ICC Reader  \0\0"s)}));
  auto cards = Scan();
  ASSERT_TRUE(cards.has_value()) << Msg(cards.error());
  ASSERT_EQ(cards->size(), 1u);
  EXPECT_EQ(cards->front().DriverName, "a.so");
}

// The driver lists slots 2, 5 and 6, at positions 0, 1 and 2; position 0 is passed over. So the
// cards carry SlotIndex 1 and 2, and reopening by index must reach slot IDs 5 and 6.
TEST_F(CardScanTest, VirtualCardsArePassedOverAndPositionsStillOpenTheRightSlot) {
  // A virtual-card label behind an ordinary reader name: listed by the driver, passed over by
  // the scan; a virtual-card description: not even listed.
  Add("a.so", With({Reader(1, "Microsoft Virtual Smart Card 0", "vsc"),
                    Reader(2, "Generic Reader", "Virtual Smart Card"),
                    Reader(5, "ACS ACR39U ICC Reader", "AKIS"),
                    Reader(6, "SpringCard Prox'N'Roll PC/SC", "SPRING")}));
  auto cards = Scan();
  ASSERT_TRUE(cards.has_value()) << Msg(cards.error());
  ASSERT_EQ(cards->size(), 2u);
  EXPECT_EQ(log_.Records("skipping Windows Hello token").size(), 1u);
  for (const auto& card : *cards) {
    auto s = pkcs11::InitPKCS11WithSlot(card.DriverPath, kPin, card.SlotIndex);
    ASSERT_TRUE(s.has_value()) << Msg(s.error());
    EXPECT_EQ(s->SlotID(), card.SlotID) << card.TokenLabel;
  }
  EXPECT_EQ(cards->at(0).SlotIndex, 1);
  EXPECT_EQ(cards->at(0).TokenLabel, "AKIS");
  EXPECT_EQ(cards->at(1).SlotIndex, 2);
  EXPECT_EQ(cards->at(1).TokenLabel, "SPRING");
}

// Before any Add the drivers folder does not exist; the error is the translated text, not the bare
// key.
TEST_F(CardScanTest, OtherFailuresComeTranslated) {
  auto missing = Scan();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(Msg(missing.error()), i18n::T("error.drivers_dir_failed"));
  EXPECT_NE(Msg(missing.error()), "error.drivers_dir_failed");

  // A module that cannot be started at all: "no working driver found: failed to initialize
  // driver: ...".
  FakeScenario dead;
  // Every queued initialise answer fails, and the scan's error keeps that PKCS#11 code as its
  // numeric Code.
  dead.initialize = {CKR_FUNCTION_FAILED, CKR_FUNCTION_FAILED, CKR_FUNCTION_FAILED};
  Add("dead.so", dead);
  auto none = Scan();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(Msg(none.error()), i18n::T("error.no_working_driver"));
  EXPECT_EQ(none.error().Code(), static_cast<int64_t>(CKR_FUNCTION_FAILED));

  // A file that is no library: the load failure's own phrase comes first in the error table.
  fs::path broken = dir_ / "broken";
  // A file that is no shared library gives the load-failure message rather than the
  // no-working-driver one.
  orvane::testing::WriteTestFile(broken / "broken.so", "not a library");
  pkcs11::Options o;
  o.driversDir = broken;
  auto r = ScanAllCards(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(Msg(r.error()), i18n::T("error.pkcs11_load_failed"));
}

TEST_F(CardScanTest, SoftHsmTokenIsACardWithItsCertificate) {
  if (!orvane::testing::SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 is not installed";
  orvane::testing::SoftHsm hsm;
  ASSERT_TRUE(hsm.CreateTokenWith("card", kPin, set_->p256).has_value());
  hsm.LinkModule(drivers_, "softhsm2.so");
  auto cards = Scan();
  ASSERT_TRUE(cards.has_value()) << Msg(cards.error());
  const CardInfo* card = nullptr;
  // The module may list other tokens, so the card is picked by its label.
  for (const auto& c : *cards) {
    if (c.TokenLabel == "card") card = &c;
  }
  ASSERT_NE(card, nullptr);
  ASSERT_EQ(card->Certificates.size(), 1u);
  EXPECT_EQ(card->Certificates[0].TCKimlikNo, set_->p256Id);
  // Reopening by the scanned index must reach the same token, whose certificate is the P-256 one
  // created on it.
  auto s = pkcs11::InitPKCS11WithSlot(card->DriverPath, kPin, card->SlotIndex);
  ASSERT_TRUE(s.has_value()) << Msg(s.error());
  EXPECT_EQ(s->CertificateDer(), set_->p256.cert.Der());
}

}  // namespace
}  // namespace orvane::cards
