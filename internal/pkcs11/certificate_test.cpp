/*
 * Tests that MakeCertificateInfo takes names, serial, national ID and validity from certificates
 * made by the test PKI. It checks that its validity flag excludes both bounds, that x509::Parse
 * refuses broken DER, and that the test PKI's national IDs and signer set are well formed. Most
 * cases issue a certificate, parse its DER again and build the record at a fixed time, so nothing
 * depends on the clock.
 */
#include "internal/pkcs11/certificate.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "testing/pki.h"

namespace orvane::pkcs11 {
namespace {

using namespace std::chrono;
namespace pki = orvane::testing::pki;

// Whole Unix seconds as a TimePoint, so every time in these cases is exact and repeatable.
base::TimePoint At(int64_t unixSeconds) { return base::TimePoint(seconds(unixSeconds)); }

TEST(Certificate, RecordCarriesNamesSerialAndNationalId) {
  auto ca = pki::MakeRootCA("Orvane Test Root CA", pki::KeyKind::kP256);
  pki::CertProfile p = pki::SignerProfile("Ayşe Yılmaz", pki::NationalId(1));
  // Above the signed 64-bit maximum, so the decimal text must come from the full unsigned value:
  // 12345678901234567890 would not fit in int64_t.
  p.serial = 12345678901234567890ull;
  p.notBefore = At(1700000000);
  p.notAfter = At(1800000000);
  auto signer = pki::Issue(ca, p, pki::KeyKind::kP256);
  Bytes der = signer.cert.Der();

  auto cert = x509::Parse(der);
  ASSERT_TRUE(cert.has_value()) << cert.error().Message();
  // 1750000000 lies strictly between 1700000000 and 1800000000, so IsValid must be true.
  CertificateInfo info = MakeCertificateInfo(*cert, der, At(1750000000));
  EXPECT_EQ(info.Subject, "Ayşe Yılmaz");
  EXPECT_EQ(info.Issuer, "Orvane Test Root CA");
  EXPECT_EQ(info.Serial, "12345678901234567890");
  EXPECT_EQ(info.TCKimlikNo, "10000000146");
  EXPECT_EQ(info.ValidFrom, At(1700000000));
  EXPECT_EQ(info.ValidTo, At(1800000000));
  EXPECT_TRUE(info.IsValid);
  EXPECT_EQ(info.Der, der);
  // The algorithm names are read from the certificate the record holds, which shows the record
  // keeps the parsed certificate and not only its text fields.
  EXPECT_EQ(x509::KeyAlgorithmName(info.Certificate.get()), "EC");
  EXPECT_EQ(x509::SignatureAlgorithmName(info.Certificate.get()), "ecdsa-with-SHA256");
  EXPECT_EQ(FormatDateUTC(info.ValidFrom), "2023-11-14");
  EXPECT_EQ(FormatDateTimeUTC(info.ValidFrom), "2023-11-14 22:13:20");
}

TEST(Certificate, SeveralNamesGiveTheLastOne) {
  auto ca = pki::MakeRootCA("Orvane Test Root CA", pki::KeyKind::kP256);
  auto signer =
      pki::Issue(ca, pki::SignerProfile("Old Name", pki::NationalId(3)), pki::KeyKind::kP256);
  // A second common name and serialNumber after those of the profile, in their own RDNs.
  x509::CertificatePtr edited = x509::Own(X509_dup(signer.cert.get()));
  // Edits a copy of the issued certificate. With loc -1 each entry is appended, and with set 0
  // each one opens a new RDN, so the added CN and serialNumber come after the profile's.
  X509_NAME* subject = X509_get_subject_name(edited.get());
  const std::string cn = "Ayşe Yılmaz", id = pki::NationalId(4);
  for (const auto& [field, value] : {std::pair{"CN", cn}, std::pair{"serialNumber", id}}) {
    ASSERT_EQ(X509_NAME_add_entry_by_txt(subject, field, MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                         -1, 0),
              1);
  }
  // Re-signs with the CA's key after the subject change, so the DER that is parsed carries a
  // signature over the edited contents.
  ASSERT_GT(X509_sign(edited.get(), ca.key.get(), EVP_sha256()), 0);
  Bytes der = *x509::Der(edited.get());
  auto cert = x509::Parse(der);
  ASSERT_TRUE(cert.has_value()) << cert.error().Message();
  CertificateInfo info = MakeCertificateInfo(*cert, der, At(1750000000));
  // Both values come from the added entries, because the record takes the last CN and the last
  // serialNumber. The issuer was not edited.
  EXPECT_EQ(info.Subject, cn);
  EXPECT_EQ(info.TCKimlikNo, id);
  EXPECT_EQ(info.Issuer, "Orvane Test Root CA");
}

TEST(Certificate, ValidityIsStrictAtBothEnds) {
  auto ca = pki::MakeRootCA("CA", pki::KeyKind::kP256);
  pki::CertProfile p = pki::SignerProfile("Signer", pki::NationalId(2));
  p.notBefore = At(1700000000);
  // A period of exactly 86400 seconds. The cases probe each bound and one millisecond inside it.
  p.notAfter = At(1700086400);
  auto signer = pki::Issue(ca, p, pki::KeyKind::kP256);
  auto cert = x509::Parse(signer.cert.Der());
  ASSERT_TRUE(cert.has_value());
  struct Case {
    base::TimePoint now;
    bool valid;
  };
  // At either exact bound the flag is false. One millisecond inside either bound it is true, and a
  // time long before notBefore is false.
  const Case cases[] = {
      {At(1700000000), false},
      {At(1700000000) + milliseconds(1), true},
      {At(1700086400) - milliseconds(1), true},
      {At(1700086400), false},
      {At(1600000000), false},
  };
  for (const auto& c : cases) {
    // The DER is empty because only the flag is checked. The tick count printed on failure tells
    // which case broke.
    EXPECT_EQ(MakeCertificateInfo(*cert, {}, c.now).IsValid, c.valid)
        << c.now.time_since_epoch().count();
  }
}

TEST(Certificate, NoSerialNumberAttributeLeavesTheNationalIdEmpty) {
  auto ca = pki::MakeRootCA("CA", pki::KeyKind::kP256);
  // With an empty national ID the record's TCKimlikNo must be empty. The RSA key checks that the
  // key algorithm name is RSA.
  auto signer = pki::Issue(ca, pki::SignerProfile("Nobody", ""), pki::KeyKind::kRsa2048);
  auto cert = x509::Parse(signer.cert.Der());
  ASSERT_TRUE(cert.has_value());
  auto info = MakeCertificateInfo(*cert, {}, base::SystemClock().Now());
  EXPECT_EQ(info.TCKimlikNo, "");
  EXPECT_EQ(x509::KeyAlgorithmName(info.Certificate.get()), "RSA");
}

TEST(Certificate, BrokenDerIsRefused) {
  auto ca = pki::MakeRootCA("CA", pki::KeyKind::kP256);
  Bytes der = ca.cert.Der();
  // Three broken inputs: the first half of a valid DER, the whole DER with one zero byte added,
  // and a fixed five-byte sequence.
  Bytes truncated(der.begin(), der.begin() + der.size() / 2);
  Bytes trailing = der;
  trailing.push_back(0);
  Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x01};

  // These two fail inside OpenSSL, so the message is the prefix followed by OpenSSL's queued error
  // text. rfind at position 0 checks the prefix only.
  for (const Bytes* b : {&truncated, &garbage}) {
    auto r = x509::Parse(*b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message().rfind("failed to parse certificate: error:", 0), 0u)
        << r.error().Message();
  }
  auto r = x509::Parse(trailing);
  ASSERT_FALSE(r.has_value());
  // A complete certificate followed by extra bytes gets a message of its own that counts the extra
  // bytes.
  EXPECT_EQ(r.error().Message(), "failed to parse certificate: 1 bytes of trailing data");
  EXPECT_FALSE(x509::Parse({}).has_value());
}

TEST(TestPki, NationalIdsCarryValidCheckDigits) {
  // Worked for 10000000146. The odd places sum to 1+0+0+0+1 = 2 and the even places to 0, and
  // 2*7-0 = 14 gives 4, the tenth digit. The first ten digits sum to 6, the eleventh.
  EXPECT_EQ(pki::NationalId(1), "10000000146");
  for (uint32_t seed : {7u, 123456u, 987654321u}) {
    std::string id = pki::NationalId(seed);
    ASSERT_EQ(id.size(), 11u);
    EXPECT_NE(id[0], '0');
    int d[11];
    for (int i = 0; i < 11; ++i) d[i] = id[i] - '0';
    int odd = d[0] + d[2] + d[4] + d[6] + d[8], even = d[1] + d[3] + d[5] + d[7];
    // Adding 10 before the second modulo keeps the result in 0..9 when odd*7 - even is negative,
    // since C++ % keeps the sign of the left operand.
    EXPECT_EQ(((odd * 7 - even) % 10 + 10) % 10, d[9]) << id;
    int sum = 0;
    for (int i = 0; i < 10; ++i) sum += d[i];
    EXPECT_EQ(sum % 10, d[10]) << id;
  }
}

TEST(TestPki, SignerSetHasOneExpiredSignerUnderOneCA) {
  auto now = system_clock::now();
  auto set = pki::MakeSignerSet(now);
  for (const pki::Identity* id : {&set.rsa, &set.p256, &set.expired}) {
    // X509_verify returns 1 when the signature checks out under the CA's public key, and this must
    // hold for all three signers, the expired one included.
    EXPECT_EQ(X509_verify(id->cert.get(), X509_get0_pubkey(set.ca.cert.get())), 1);
  }
  auto expired = x509::Parse(set.expired.cert.Der());
  ASSERT_TRUE(expired.has_value());
  // The expired signer is judged invalid at the same time the set was made for, and its national
  // ID still comes through.
  EXPECT_FALSE(MakeCertificateInfo(*expired, {}, now).IsValid);
  EXPECT_EQ(MakeCertificateInfo(*expired, {}, now).TCKimlikNo, set.expiredId);
  EXPECT_EQ(x509::KeyAlgorithmName(set.p256.cert.get()), "EC");
  EXPECT_EQ(x509::KeyAlgorithmName(set.rsa.cert.get()), "RSA");
}

}  // namespace
}  // namespace orvane::pkcs11
