// Token access against SoftHSM2, a real PKCS#11 module with real tokens.
#include <gtest/gtest.h>

#include <set>

#include "internal/pkcs11/pkcs11.h"
#include "testing/log_capture.h"
#include "testing/pkcs11_slots.h"
#include "testing/pki.h"
#include "testing/signature_check.h"
#include "testing/softhsm.h"

namespace orvane::pkcs11 {
namespace {

namespace fs = std::filesystem;
namespace pki = orvane::testing::pki;
using orvane::testing::FindTokenSlot;
using orvane::testing::SoftHsm;

constexpr const char* kPin = "482915";
constexpr const char* kWrongPin = "95173568";
const std::string kModule = SoftHsm::kModulePath;

std::string Msg(const Error& e) { return e.Message(); }

class SoftHsmTest : public ::testing::Test {
 protected:
  // The signer set is built once for the whole suite and shared by every test through a raw
  // pointer; TearDownTestSuite deletes it and resets it to nullptr.
  static void SetUpTestSuite() { set_ = new pki::SignerSet(pki::MakeSignerSet()); }
  static void TearDownTestSuite() {
    delete set_;
    set_ = nullptr;
  }
  void SetUp() override {
    // Without SoftHSM2 every test is skipped rather than failed, and each test that runs gets a
    // fresh SoftHsm of its own, so tokens made in one test never show up in another.
    if (!SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    hsm_ = std::make_unique<SoftHsm>();
  }
  void MakeToken(const std::string& label, const pki::Identity& id) {
    auto r = hsm_->CreateTokenWith(label, kPin, id);
    ASSERT_TRUE(r.has_value()) << Msg(r.error());
  }
  // A label that is not found fails the test through EXPECT but still returns -1, which the caller
  // passes on as the slot index.
  int IndexOf(const std::string& label) {
    auto slot = FindTokenSlot(kModule, label);
    EXPECT_TRUE(slot.has_value()) << Msg(slot.error());
    return slot ? slot->index : -1;
  }
  // Signs with the session's key as its type wants and checks it with the session's certificate.
  static void ExpectSignsAndVerifies(const TokenSession& s) {
    Bytes data = ToBytes("CAdES signed attributes");
    // The mechanism follows the key type: RSA signs the data with CKM_SHA256_RSA_PKCS, and any
    // other type must be EC.
    if (s.KeyType() == CKK_RSA) {
      auto sig = s.Sign(CKM_SHA256_RSA_PKCS, data);
      ASSERT_TRUE(sig.has_value()) << Msg(sig.error());
      EXPECT_TRUE(orvane::testing::VerifyRsaSha256(s.Certificate(), data, *sig));
    } else {
      ASSERT_EQ(s.KeyType(), static_cast<CK_KEY_TYPE>(CKK_EC));
      // SoftHSM has no CKM_ECDSA_SHA256: the hash is made outside.
      auto sig = s.Sign(CKM_ECDSA, orvane::testing::Sha256(data));
      ASSERT_TRUE(sig.has_value()) << Msg(sig.error());
      // A P-256 signature in raw r||s form is two 32-byte halves, 64 bytes in all.
      EXPECT_EQ(sig->size(), 64u);
      EXPECT_TRUE(orvane::testing::VerifyEcdsaRawSha256(s.Certificate(), data, *sig));
    }
  }

  static pki::SignerSet* set_;
  std::unique_ptr<SoftHsm> hsm_;
  orvane::testing::LogCapture log_;
};

pki::SignerSet* SoftHsmTest::set_ = nullptr;

TEST_F(SoftHsmTest, ListingsWithRsaAndEcTokensAndTheEmptySlot) {
  MakeToken("rsa-token", set_->rsa);
  MakeToken("ec-token", set_->p256);

  auto slots = ListSlots(kModule);
  ASSERT_TRUE(slots.has_value()) << Msg(slots.error());
  ASSERT_EQ(slots->size(), 3u);
  std::multiset<std::string> labels;
  for (const auto& s : *slots) {
    labels.insert(s.TokenLabel);
    EXPECT_TRUE(s.TokenPresent);
    EXPECT_EQ(s.ManufacturerID, "SoftHSM project");
  }
  EXPECT_EQ(labels, (std::multiset<std::string>{"", "ec-token", "rsa-token"}));

  struct Case {
    const char* label;
    const pki::Identity* id;
    std::string nationalId;
    const char* subject;
    const char* keyAlgorithm;
  };
  const Case cases[] = {{"rsa-token", &set_->rsa, set_->rsaId, "Ayse Yilmaz", "RSA"},
                        {"ec-token", &set_->p256, set_->p256Id, "Mehmet Demir", "EC"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto slot = FindTokenSlot(kModule, c.label);
    ASSERT_TRUE(slot.has_value());
    auto certs = ListCertificates(kModule, slot->id);
    ASSERT_TRUE(certs.has_value()) << Msg(certs.error());
    ASSERT_EQ(certs->size(), 1u);
    const CertificateInfo& info = certs->front();
    EXPECT_EQ(info.TCKimlikNo, c.nationalId);
    EXPECT_EQ(info.Subject, c.subject);
    EXPECT_EQ(info.Issuer, "Orvane Test Root CA");
    EXPECT_TRUE(info.IsValid);
    EXPECT_EQ(info.Der, c.id->cert.Der());
    EXPECT_EQ(x509::KeyAlgorithmName(info.Certificate.get()), c.keyAlgorithm);
  }

  auto withCerts = listSlotsWithCerts(kModule);
  ASSERT_TRUE(withCerts.has_value()) << Msg(withCerts.error());
  ASSERT_EQ(withCerts->size(), 3u);
  // The certificates are counted over all three slots; the free slot holds none, so the two tokens
  // give 2.
  size_t certificates = 0;
  for (const auto& s : *withCerts) certificates += s.Certificates.size();
  EXPECT_EQ(certificates, 2u);

  Options o;
  // The drivers folder holds only a link to the SoftHSM module, so both scans are keyed by the one
  // file name "softhsm2.so".
  o.driversDir = hsm_->Dir() / "drivers";
  hsm_->LinkModule(o.driversDir, "softhsm2.so");
  auto scan = ListAllDriversWithCerts(o);
  ASSERT_TRUE(scan.has_value()) << Msg(scan.error());
  ASSERT_EQ(scan->size(), 1u);
  EXPECT_EQ(scan->at("softhsm2.so").size(), 3u);
  auto bySlots = ListAllDriversAndSlots(o);
  ASSERT_TRUE(bySlots.has_value()) << Msg(bySlots.error());
  EXPECT_EQ(bySlots->at("softhsm2.so").size(), 3u);
  // After every listing has ended, no user of the module remains.
  EXPECT_EQ(ModuleUsers(kModule), 0);
}

TEST_F(SoftHsmTest, SessionsSignWithRsaAndEcKeys) {
  MakeToken("rsa-token", set_->rsa);
  MakeToken("ec-token", set_->p256);
  for (const auto* label : {"rsa-token", "ec-token"}) {
    SCOPED_TRACE(label);
    auto s = InitPKCS11WithSlot(kModule, kPin, IndexOf(label));
    ASSERT_TRUE(s.has_value()) << Msg(s.error());
    const pki::Identity& id = std::string(label) == "rsa-token" ? set_->rsa : set_->p256;
    EXPECT_EQ(s->CertificateDer(), id.cert.Der());
    // The test expects the single key pair of a token made by CreateTokenWith to carry CKA_ID
    // 0x01.
    EXPECT_EQ(s->KeyID(), Bytes{0x01});
    EXPECT_EQ(s->DriverPath(), kModule);
    ExpectSignsAndVerifies(*s);
  }
}

TEST_F(SoftHsmTest, TokenWithTwoKeyPairsReportsTheCertificateOfItsKey) {
  ASSERT_TRUE(hsm_->CreateTokenWithPairs("two-keys", kPin, {&set_->rsa, &set_->p256}).has_value());

  auto s = InitPKCS11WithSlot(kModule, kPin, IndexOf("two-keys"));
  ASSERT_TRUE(s.has_value()) << Msg(s.error());
  // Which pair the token's search returns first is not fixed, so the expected certificate is
  // worked out from the key that was chosen: ID 0x01 is the RSA pair and 0x02 the P-256 pair.
  const pki::Identity& expected = s->KeyID() == Bytes{0x01} ? set_->rsa : set_->p256;
  EXPECT_EQ(s->CertificateDer(), expected.cert.Der());
  ExpectSignsAndVerifies(*s);
}

// A caller that names a certificate (Options::requireCertificate) gets that certificate and
// the private key of its CKA_ID, whichever key pair the token lists first. A certificate whose
// ID no key carries falls back to the first key and that key's certificate.
TEST_F(SoftHsmTest, AChosenCertificateIsSignedWithItsOwnKey) {
  ASSERT_TRUE(hsm_->CreateTokenWithPairs("two-keys", kPin, {&set_->rsa, &set_->p256}).has_value());
  // No private key on the token carries ID 0x09, so the certificate stored under it has no key to
  // sign with.
  const uint8_t id9[] = {0x09};
  // A certificate without a key on this token (its key lives elsewhere).
  const pki::Identity orphanId = pki::Issue(
      set_->ca, pki::SignerProfile("Anahtarsiz", pki::NationalId(77)), pki::KeyKind::kP256);
  ASSERT_TRUE(
      hsm_->ImportCertificate("two-keys", kPin, orphanId.cert.Der(), id9, "orphan").has_value());

  struct Case {
    const pki::Identity* chosen;
    Bytes keyId;
  } cases[] = {{&set_->rsa, {0x01}}, {&set_->p256, {0x02}}};
  // Rounds: which key the token lists first may change from one start of the module to the
  // next.
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(x509::SubjectCommonName(c.chosen->cert.get()));
      Options o;
      o.requireCertificate = c.chosen->cert.Der();
      auto s = InitPKCS11WithSlot(kModule, kPin, IndexOf("two-keys"), o);
      ASSERT_TRUE(s.has_value()) << Msg(s.error());
      EXPECT_EQ(s->CertificateDer(), c.chosen->cert.Der());
      EXPECT_EQ(s->KeyID(), c.keyId);
      ExpectSignsAndVerifies(*s);
    }
  }

  Options orphan;
  orphan.requireCertificate = orphanId.cert.Der();
  auto s = InitPKCS11WithSlot(kModule, kPin, IndexOf("two-keys"), orphan);
  ASSERT_TRUE(s.has_value()) << Msg(s.error());
  // The orphan certificate has no key of its own, so the session falls back to whichever key came
  // first. The expected certificate is then that key's own, not the orphan the caller asked for.
  ASSERT_TRUE(s->KeyID() == Bytes{0x01} || s->KeyID() == Bytes{0x02});
  const pki::Identity& first = s->KeyID() == Bytes{0x01} ? set_->rsa : set_->p256;
  EXPECT_EQ(s->CertificateDer(), first.cert.Der());
  ExpectSignsAndVerifies(*s);
}

TEST_F(SoftHsmTest, ExpiredCertificateGivesNoSession) {
  MakeToken("old-token", set_->expired);
  // The clock is fixed at the present, which lies after the expired certificate's NotAfter, so the
  // session is refused before any key is used. The error gives the expiry date in UTC and the
  // clock's time in local format.
  base::ManualClock clock(std::chrono::system_clock::now());
  Options o;
  o.clock = &clock;
  auto s = InitPKCS11WithSlot(kModule, kPin, IndexOf("old-token"), o);
  ASSERT_FALSE(s.has_value());
  std::string expiredOn = FormatDateTimeUTC(x509::NotAfter(set_->expired.cert.get()));
  EXPECT_EQ(Msg(s.error()),
            "certificate has expired (expired on: " + expiredOn +
                ", current time: " + base::FormatLocal(clock.Now(), "%Y-%m-%d %H:%M:%S") + ")");
  // A session that is refused leaves no user of the module behind.
  EXPECT_EQ(ModuleUsers(kModule), 0);
}

TEST_F(SoftHsmTest, WrongPinAndSlotIndexEqualToTheCount) {
  MakeToken("rsa-token", set_->rsa);
  auto s = InitPKCS11WithSlot(kModule, kWrongPin, IndexOf("rsa-token"));
  ASSERT_FALSE(s.has_value());
  // The token's refusal reaches the caller with its PKCS#11 code and name.
  EXPECT_EQ(Msg(s.error()), "login failed: pkcs11: 0xA0: CKR_PIN_INCORRECT");

  auto slots = ListSlots(kModule);
  ASSERT_TRUE(slots.has_value());
  int count = static_cast<int>(slots->size());
  // Slot indices count from 0, so an index equal to the count is the first one out of range.
  auto out = InitPKCS11WithSlot(kModule, kPin, count);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(Msg(out.error()), "slot index " + std::to_string(count) +
                                  " out of range (available slots: " + std::to_string(count) + ")");
  // The wrong PIN must not appear anywhere in the captured log.
  EXPECT_EQ(log_.Text().find(kWrongPin), std::string::npos);
}

TEST_F(SoftHsmTest, AutoDetectWithTwoDriverNamesForOneToken) {
  MakeToken("rsa-token", set_->rsa);
  Options o;
  o.driversDir = hsm_->Dir() / "drivers";
  // The two links name one module; because the session expected below is opened through "a.so",
  // which was linked second, the search order is not the order in which the links were made.
  hsm_->LinkModule(o.driversDir, "b.so");
  hsm_->LinkModule(o.driversDir, "a.so");

  auto wrong = InitPKCS11Auto(kWrongPin, o);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(Msg(wrong.error()), "login failed");
  // A refused PIN ends the search at the first driver tried, so the PIN reaches only one token.
  EXPECT_EQ(log_.Records("trying driver").size(), 1u);

  auto s = InitPKCS11Auto(kPin, o);
  ASSERT_TRUE(s.has_value()) << Msg(s.error());
  EXPECT_EQ(s->DriverPath(), (o.driversDir / "a.so").string());
  EXPECT_EQ(s->CertificateDer(), set_->rsa.cert.Der());
  ExpectSignsAndVerifies(*s);
  // Both names are one module: one user while the session lives.
  EXPECT_EQ(ModuleUsers((o.driversDir / "b.so").string()), 1);
}

}  // namespace
}  // namespace orvane::pkcs11
