// The timestamp settings push, with payloads made by `openssl enc` under the test key.
#include "internal/restapi/timestamp_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include "internal/base/encoding.h"
#include "internal/base/httputil.h"
#include "internal/base/log.h"
#include "internal/restapi/test_util.h"
#include "testing/log_capture.h"

namespace orvane::restapi {
namespace {

using testutil::kTestKey;
using testutil::MakeRequest;
using testutil::OpenSslEncrypt;

class PushTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::ResetTimestampConfigForTesting(); }
  void TearDown() override { detail::ResetTimestampConfigForTesting(); }

  // The query value as a page sends it: the three pieces joined by "timestamp", "+" written
  // as "ravix*", then form-encoded.
  static std::string Param(const std::string& a, const std::string& b, const std::string& c) {
    std::string joined = a + "timestamp" + b + "timestamp" + c;
    std::string out;
    for (char ch : joined) out += ch == '+' ? std::string("ravix*") : std::string(1, ch);
    return base::QueryEscape(out);
  }
  static httpserver::Response Push(const std::string& rawQuery) {
    return handleInitializeCert(MakeRequest("GET", "/ravix/signer/InitiliazeCert?" + rawQuery),
                                kTestKey);
  }
};

TEST_F(PushTest, ThreePiecesArePublishedWhole) {
  orvane::testing::LogCapture log;
  const std::string password = "pässwörd-93%&+";
  auto r = Push("timestamp=" + Param(OpenSslEncrypt("http://tsa.test:8080/ts"),
                                     OpenSslEncrypt("user-17"), OpenSslEncrypt(password)));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "true");
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain");
  auto cfg = GetTimestampConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->URL, "http://tsa.test:8080/ts");
  EXPECT_EQ(cfg->Username, "user-17");
  EXPECT_EQ(cfg->Password, password);
  EXPECT_NE(log.Text().find("Timestamp configuration initialized: URL=http://tsa.test:8080/ts, "
                            "Username=user-17"),
            std::string::npos);
  EXPECT_EQ(log.Text().find("pässwörd"), std::string::npos);

  // A second push replaces all three; a reader keeps the record it had.
  auto r2 = Push("timestamp=" + Param(OpenSslEncrypt("http://other.test"), OpenSslEncrypt("u2"),
                                      OpenSslEncrypt("p2")));
  EXPECT_EQ(r2.status, 200);
  auto cfg2 = GetTimestampConfig();
  EXPECT_EQ(cfg2->URL, "http://other.test");
  EXPECT_EQ(cfg2->Username, "u2");
  EXPECT_EQ(cfg2->Password, "p2");
  EXPECT_EQ(cfg->URL, "http://tsa.test:8080/ts");
}

// A Base64 text holding "+" arrives only as "ravix*": found by trying plain texts.
TEST_F(PushTest, RavixStarStandsForPlus) {
  std::string plain, cipher;
  for (int i = 0; i < 200 && cipher.find('+') == std::string::npos; ++i) {
    plain = "http://tsa.test/" + std::to_string(i);
    cipher = OpenSslEncrypt(plain);
  }
  ASSERT_NE(cipher.find('+'), std::string::npos);
  auto ok = Push("timestamp=" + Param(cipher, OpenSslEncrypt("u"), OpenSslEncrypt("p")));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(GetTimestampConfig()->URL, plain);
  // Sent as a bare "+" it arrives as a blank, which Base64 refuses at its position.
  std::string raw = cipher + "timestamp" + OpenSslEncrypt("u") + "timestamp" + OpenSslEncrypt("p");
  auto bad = Push("timestamp=" + raw);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body,
            "Error decrypting timestamp URL: base64 decode error: illegal base64 data "
            "at input byte " +
                std::to_string(cipher.find('+')));
}

TEST_F(PushTest, Refusals) {
  const std::string u = OpenSslEncrypt("u"), p = OpenSslEncrypt("p"), url = OpenSslEncrypt("x");
  // A block whose last byte is 4 with one of the three before it differing; one of 17s; one
  // of zeros.
  const std::string badPadding =
      OpenSslEncrypt(std::string(12, 'a') + "\x05\x04\x04\x04", kTestKey, true);
  const std::string padding17 = OpenSslEncrypt(std::string(15, 'a') + "\x11", kTestKey, true);
  const std::string padding0 = OpenSslEncrypt(std::string(16, '\0'), kTestKey, true);
  struct Case {
    std::string query;
    std::string body;
  };
  const Case cases[] = {
      {"", "Missing timestamp parameter"},
      {"timestamp=", "Missing timestamp parameter"},
      {"Timestamp=" + Param(url, u, p), "Missing timestamp parameter"},
      // "ravix%" with its "%" not encoded: the pair cannot be decoded and counts as absent.
      {"timestamp=" + url + "ravix%zztimestamp" + u + "timestamp" + p,
       "Missing timestamp parameter"},
      {"timestamp=" + base::QueryEscape(url + "timestamp" + u),
       "Invalid timestamp format: expected 3 parts, got 2"},
      {"timestamp=" + base::QueryEscape(url + "timestamp" + u + "timestamp" + p + "timestamp" + p),
       "Invalid timestamp format: expected 3 parts, got 4"},
      {"timestamp=" + base::QueryEscape("QUJDREVG"
                                        "timestamp" +
                                        u + "timestamp" + p),
       "Error decrypting timestamp URL: ciphertext is not a multiple of the block size"},
      {"timestamp=" + Param("", u, p),
       "Error decrypting timestamp URL: ciphertext is not a multiple of the block size"},
      {"timestamp=" + Param(url, badPadding, p),
       "Error decrypting timestamp username: unpadding error: invalid padding"},
      {"timestamp=" + Param(url, u, padding17),
       "Error decrypting timestamp password: unpadding error: invalid padding size"},
      {"timestamp=" + Param(padding0, u, p),
       "Error decrypting timestamp URL: unpadding error: invalid padding size"},
      // "ravix%" stands for "&", which no Base64 text holds.
      {"timestamp=" +
           base::QueryEscape("ravix%" + url.substr(6) + "timestamp" + u + "timestamp" + p),
       "Error decrypting timestamp URL: base64 decode error: illegal base64 data at input byte 0"},
  };
  SetTimestampConfig({"kept", "kept-user", "kept-password"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Push(c.query);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(GetTimestampConfig()->URL, "kept");  // a failed push changes nothing
  }
  EXPECT_EQ(handleInitializeCert(
                MakeRequest("POST", "/ravix/signer/InitiliazeCert?timestamp=" + Param(url, u, p)),
                kTestKey)
                .status,
            405);
}

// The log line tells of settings already in use: it is written once the record is published.
TEST_F(PushTest, LoggedOncePublished) {
  std::atomic<int> level{-4};
  std::mutex mu;
  std::string seen = "no line";
  base::InstallStructuredLogger({[&](std::string_view line) {
                                   if (line.find("Timestamp configuration initialized") ==
                                       std::string_view::npos) {
                                     return;
                                   }
                                   auto cfg = GetTimestampConfig();
                                   std::lock_guard lock(mu);
                                   seen = cfg ? cfg->URL : "no record";
                                 },
                                 &level});
  auto r = Push("timestamp=" + Param(OpenSslEncrypt("http://tsa.test/new"), OpenSslEncrypt("u"),
                                     OpenSslEncrypt("p")));
  base::UninstallStructuredLogger();
  EXPECT_EQ(r.status, 200);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, "http://tsa.test/new");
}

// A full block of padding decrypts to the empty text: an empty value is pushed.
TEST_F(PushTest, AFullBlockOfPaddingIsAnEmptyValue) {
  const std::string empty = OpenSslEncrypt("");
  ASSERT_EQ(empty.size(), 24u);  // one block
  auto r = Push("timestamp=" + Param(empty, OpenSslEncrypt("u"), empty));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(GetTimestampConfig()->URL, "");
  EXPECT_EQ(GetTimestampConfig()->Password, "");
}

TEST(Decrypt, ErrorsInStepOrder) {
  const std::string good = OpenSslEncrypt("hello");
  EXPECT_EQ(Decrypt(good, kTestKey).value(), "hello");
  EXPECT_EQ(Decrypt(OpenSslEncrypt(std::string(40, 'z')), kTestKey).value(), std::string(40, 'z'));
  // One block is 22 Base64 characters and "==": the last of the 22 carries 4 unused bits,
  // which need not be zero.
  ASSERT_EQ(good.size(), 24u);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string loose = good;
  loose[21] = kAlphabet[kAlphabet.find(good[21]) | 1];
  EXPECT_EQ(Decrypt(loose, kTestKey).value(), "hello");
  struct Case {
    std::string text;
    std::string key;
    std::string error;
  };
  const Case cases[] = {
      {"QUJD*EVG", std::string(kTestKey),
       "base64 decode error: illegal base64 data at input byte 4"},
      {"QUJDREVG", "short", "cipher creation error: crypto/aes: invalid key size 5"},
      {"not base64!", "short", "base64 decode error: illegal base64 data at input byte 3"},
      {"QUJDREVG", std::string(kTestKey), "ciphertext is not a multiple of the block size"},
      {"", std::string(kTestKey), "ciphertext is not a multiple of the block size"},
      {base::Base64Encode(std::string(24, 'x')), std::string(kTestKey),
       "ciphertext is not a multiple of the block size"},
      // Unused bits that are not zero decode (to one byte here).
      {"QR==", std::string(kTestKey), "ciphertext is not a multiple of the block size"},
      // "xx=" followed by another character than "=": reported at the first "=".
      {"QQ=A", std::string(kTestKey), "base64 decode error: illegal base64 data at input byte 2"},
      {"QUJDREVGQQ=A", std::string(kTestKey),
       "base64 decode error: illegal base64 data at input byte 10"},
      // A text that ends inside a quantum: its length less the quantum's characters.
      {"QUJDR\nEV", std::string(kTestKey),
       "base64 decode error: illegal base64 data at input byte 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Decrypt(c.text, c.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(Pkcs5UnPadding, Table) {
  struct Case {
    Bytes in;
    std::optional<Bytes> out;
    const char* error;
  };
  const Case cases[] = {
      {{}, std::nullopt, "invalid padding size"},
      {{'a', 0}, std::nullopt, "invalid padding size"},
      {{'a', 17}, std::nullopt, "invalid padding size"},
      {{3, 3}, std::nullopt, "invalid padding size"},  // more than the length
      {{'a', 5, 4, 4, 4}, std::nullopt, "invalid padding"},
      {{'a', 4, 4, 4, 4}, Bytes{'a'}, nullptr},
      {{'a', 'b', 1}, Bytes{'a', 'b'}, nullptr},
      {Bytes(16, 16), Bytes{}, nullptr},
      {{2, 2}, Bytes{}, nullptr},
  };
  for (const auto& c : cases) {
    auto r = pkcs5UnPadding(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace orvane::restapi
