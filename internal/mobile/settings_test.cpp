/*
 * Tests for the operator settings declared in settings.h, run through LoadOperatorSettings on a
 * temporary folder or through ParseOperatorSettings on a JSON text. They check four things. An
 * absent file gives the build values. The file overrides member by member, and left-out, null and
 * empty members fall back to the build value. Every malformed file fails with a message that
 * starts with the file's path and never shows the password text. Each of the six address members
 * accepts only https, or http to a loopback host, while identifier members keep plain http.
 */
#include "internal/mobile/settings.h"

#include <gtest/gtest.h>

#include "operator_settings.h"
#include "testing/temp_dir.h"

namespace orvane::mobile {
namespace {

using testing::TempDir;
using testing::WriteTestFile;

// An empty temporary folder has no mobile_operators.json, so loading must succeed with every field
// equal to its compiled-in constant from operator_settings.h; the ASSERT prints the error when it
// does not.
TEST(OperatorSettings, WithoutAFileTheBuildSettings) {
  TempDir dir;
  auto s = LoadOperatorSettings(dir.path());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->turkcell.profileQueryURL, build::kTurkcellProfileQueryURL);
  EXPECT_EQ(s->turkcell.signatureURL, build::kTurkcellSignatureURL);
  EXPECT_EQ(s->turkcell.apID, build::kTurkcellAPID);
  EXPECT_EQ(s->turkcell.apPWD, build::kTurkcellAPPWD);
  EXPECT_EQ(s->turkcell.signatureProfile, build::kTurkcellSignatureProfile);
  EXPECT_EQ(s->vodafone.registrationURL, build::kVodafoneRegistrationURL);
  EXPECT_EQ(s->vodafone.signatureURL, build::kVodafoneSignatureURL);
  EXPECT_EQ(s->vodafone.apID, build::kVodafoneAPID);
  EXPECT_EQ(s->vodafone.apPWD, build::kVodafoneAPPWD);
  EXPECT_EQ(s->vodafone.serviceNamespace, build::kVodafoneServiceNamespace);
  EXPECT_EQ(s->vodafone.msspID, build::kVodafoneMSSPID);
  EXPECT_EQ(s->turktelekom.profileQueryURL, build::kTurkTelekomProfileQueryURL);
  EXPECT_EQ(s->turktelekom.signatureURL, build::kTurkTelekomSignatureURL);
  EXPECT_EQ(s->turktelekom.apID, build::kTurkTelekomAPID);
  EXPECT_EQ(s->turktelekom.apPWD, build::kTurkTelekomAPPWD);
  EXPECT_EQ(s->turktelekom.serviceNamespace, build::kTurkTelekomServiceNamespace);
  // The addresses carry the operator's word, which the header rule relies on.
  EXPECT_NE(s->turkcell.signatureURL.find("turkcell"), std::string::npos);
  EXPECT_NE(s->vodafone.signatureURL.find("vodafone"), std::string::npos);
  EXPECT_NE(s->turktelekom.signatureURL.find("turktelekom"), std::string::npos);
}

// Turkcell gives all five members, so each replaces its build value. Vodafone gives only ap_pwd,
// with mssp_id null and service_namespace empty, and these must fall back like the absent ap_id.
// An empty turktelekom object keeps all its build values. The turkcell addresses are plain http,
// accepted only because their host is 127.0.0.1.
TEST(OperatorSettings, TheFileOverridesWhatItGives) {
  TempDir dir;
  WriteTestFile(dir / "mobile_operators.json", R"({
    "turkcell": {"profile_query_url": "http://127.0.0.1:9/turkcell/q", "signature_url": "http://127.0.0.1:9/turkcell/s",
                 "ap_id": "http://abcdefghijklmnopqr", "ap_pwd": "AB12CD34", "signature_profile": "http://p/x#sha256"},
    "vodafone": {"ap_pwd": "a1b2c", "mssp_id": null, "service_namespace": ""},
    "turktelekom": {}
  })");
  auto s = LoadOperatorSettings(dir.path());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->turkcell.profileQueryURL, "http://127.0.0.1:9/turkcell/q");
  EXPECT_EQ(s->turkcell.signatureURL, "http://127.0.0.1:9/turkcell/s");
  EXPECT_EQ(s->turkcell.apID, "http://abcdefghijklmnopqr");
  EXPECT_EQ(s->turkcell.apPWD, "AB12CD34");
  EXPECT_EQ(s->turkcell.signatureProfile, "http://p/x#sha256");
  EXPECT_EQ(s->vodafone.apPWD, "a1b2c");
  // Left out, null or empty: the build setting.
  EXPECT_EQ(s->vodafone.apID, build::kVodafoneAPID);
  EXPECT_EQ(s->vodafone.msspID, build::kVodafoneMSSPID);
  EXPECT_EQ(s->vodafone.serviceNamespace, build::kVodafoneServiceNamespace);
  EXPECT_EQ(s->turktelekom.apPWD, build::kTurkTelekomAPPWD);
}

// A case with an empty expected cause checks only the path prefix and that the password is absent.
// These are the inputs whose exact parser wording is not fixed: a trailing comma, an array value,
// an unterminated text and a raw control byte.
TEST(OperatorSettings, AFileThatDoesNotReadIsAnError) {
  const std::string secret = "S3cr3tPw";
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"turkcell\": {\"ap_pwd\": \"" + secret + "\",}}", ""},
      {"[]", "expected a JSON object, got array"},
      {R"({"turkcell": "http://x"})", R"(member "turkcell": expected an object)"},
      {R"({"vodafone": {"ap_id": 12}})", R"(member "vodafone": member "ap_id": expected a text)"},
      {R"({"turkcel": {}})", R"(member "turkcel": unknown member)"},
      {"{\"turktelekom\": {\"ap_pw\": \"" + secret + "\"}}",
       R"(member "turktelekom": member "ap_pw": unknown member)"},
      {R"({"turkcell": {"ap_id": ["a"]}})", ""},
      {R"({"vodafone": {"service_namespace": "http://ns\r\nX-Injected: 1"}})",
       R"(member "vodafone": member "service_namespace": control characters are not allowed)"},
      {"{\"turktelekom\": {\"ap_pwd\": \"" + secret + "\\t\"}}",
       R"(member "turktelekom": member "ap_pwd": control characters are not allowed)"},
      // The parser's quote of where it stopped would show the password.
      {"{\"turkcell\": {\"ap_pwd\": \"" + secret + "}}", ""},
      {"{\"turkcell\": {\"ap_pwd\": \"" + secret + "\x01\"}}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh folder for each case, so no earlier case's file can be read.
    TempDir dir;
    WriteTestFile(dir / "mobile_operators.json", c.text);
    auto s = LoadOperatorSettings(dir.path());
    ASSERT_FALSE(s);
    const std::string& m = s.error().Message();
    EXPECT_EQ(
        m.rfind("mobile operator settings " + (dir / "mobile_operators.json").string() + ": ", 0),
        0u)
        << m;
    if (!c.error.empty()) {
      EXPECT_TRUE(m.ends_with(c.error)) << m;
    }
    // The password sits inside several inputs, including an unknown member's value and texts the
    // parser stops in, so no message may echo any part of the file that contains it.
    EXPECT_EQ(m.find(secret), std::string::npos) << m;
  }
  // Too large to be a settings file.
  TempDir dir;
  // About 70 KiB of text is over the 64 KiB maxBytes of the default SettingsLimits, so the load
  // must fail.
  WriteTestFile(dir / "mobile_operators.json",
                "{\"turkcell\": {\"ap_id\": \"" + std::string(70 * 1024, 'a') + "\"}}");
  EXPECT_FALSE(LoadOperatorSettings(dir.path()));
  // A folder where the file should be.
  TempDir other;
  // A directory at the file's path exists but is no readable file, which must be an error rather
  // than the build settings that a missing file gives.
  std::filesystem::create_directories(other / "mobile_operators.json");
  EXPECT_FALSE(LoadOperatorSettings(other.path()));
}

TEST(OperatorSettings, AddressesAreHttpsOrLoopback) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://mobilimza.turkcell.example/MSSP2/services/MSS_Signature", true},
      {"HTTPS://mobilimza.vodafone.example/Dianta2", true},
      {"http://127.0.0.1:8080/turkcell/s", true},
      {"http://127.254.3.9/vodafone", true},
      {"http://[::1]:9/turktelekom", true},
      {"http://localhost/turkcell", true},
      {"HTTP://LocalHost:80/turkcell", true},
      {"http://user:pw@127.0.0.1/turkcell", true},
      {"http://mobilimza.turkcell.example/MSSP2/services/MSS_Signature", false},
      {"http://128.0.0.1/turkcell", false},
      {"http://127.0.0.1.example/turkcell", false},
      {"http://localhost.example/turkcell", false},
      {"http://127.1/turkcell", false},
      {"http://[::2]/turkcell", false},
      {"http://[::1/turkcell", false},
      {"http://127.0.0.1@mobilimza.vodafone.example/", false},
      {"http://mobilimza.vodafone.example/?127.0.0.1", false},
      {"http://mobilimza.vodafone.example#@127.0.0.1", false},
      {"ftp://127.0.0.1/turkcell", false},
      {"127.0.0.1/turkcell", false},
  };
  const std::pair<const char*, const char*> members[] = {
      {"turkcell", "profile_query_url"},    {"turkcell", "signature_url"},
      {"vodafone", "registration_url"},     {"vodafone", "signature_url"},
      {"turktelekom", "profile_query_url"}, {"turktelekom", "signature_url"},
  };
  for (const Case& c : cases) {
    for (const auto& [op, member] : members) {
      SCOPED_TRACE(c.url + " as " + op + "." + member);
      nlohmann::json j;
      j[op][member] = c.url;
      // Each URL is tried alone in one member of a one-member JSON; the message has no file-path
      // prefix, which only LoadOperatorSettings adds.
      auto s = ParseOperatorSettings(j.dump());
      if (c.ok) {
        EXPECT_TRUE(s) << s.error().Message();
      } else {
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().Message(),
                  "member \"" + std::string(op) + "\": member \"" + member +
                      "\": the address must be https (http only to a loopback host: "
                      "127.0.0.0/8, ::1 or localhost)");
      }
    }
  }
  // The other values are identifiers, not addresses: plain http is their form.
  EXPECT_TRUE(ParseOperatorSettings(
      R"({"vodafone": {"service_namespace": "http://ns.vodafone.example/mssp",
                       "mssp_id": "http://mssp.vodafone.example"},
          "turkcell": {"signature_profile": "http://p.turkcell.example/x#sha256"}})"));
}

}  // namespace
}  // namespace orvane::mobile
