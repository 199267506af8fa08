/*
 * Exercises every timestamp road against one loopback TSA server shared by the whole suite. Tests
 * switch its mode, delay and identity rule, and the fixture resets these after each test. Progress
 * output is captured through a sink placed in Options, and tests compare its exact text as well as
 * the requests the server recorded. Tables cover when basic auth is sent, TSA failure statuses and
 * malformed replies. Other tests cover timeouts, size caps, URL errors, escaping of injected text,
 * the ".tst" file road, kamusm dispatch and the national service's identity checks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "internal/asn1/digest.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/openssl.h"
#include "internal/base/progress.h"
#include "internal/timestamp/timestamp.h"
#include "national_settings.h"
#include "testing/temp_dir.h"
#include "testing/tsa_server.h"

namespace orvane::timestamp {
namespace {

using namespace std::chrono_literals;
using orvane::testing::TempDir;
using orvane::testing::TsaMode;
using orvane::testing::TsaServer;
using orvane::testing::WriteTestFile;

// Fixed input for the hashing roads; the requests must carry its SHA-256.
const Bytes kData = ToBytes("bytes to be timestamped");

// One loopback TSA per test program (its keys take a moment to make); each test sets the
// mode it needs and the fixture puts the defaults back.
class TimestampTest : public ::testing::Test {
 protected:
  // Created once for the suite and kept in a static pointer, so server state set by one test lasts
  // until TearDown resets it.
  static void SetUpTestSuite() { tsa_ = new TsaServer(); }
  static void TearDownTestSuite() {
    delete tsa_;
    tsa_ = nullptr;
  }
  // Puts back a granting server with no delay and no identity rule. Tests that need an error body
  // or a raw reply set their own each time.
  void TearDown() override {
    tsa_->SetMode(TsaMode::kGrant);
    tsa_->SetDelay(0ms);
    tsa_->ClearIdentity();
  }

  // The national road pointed at the stand-in.
  static Options National() {
    // Default options except the national address, so the national road posts to the server's base
    // URL.
    Options o;
    o.nationalURL = tsa_->BaseURL();
    return o;
  }

  // The options with the progress lines going to sink.
  static Options With(base::ProgressSink* sink, Options o = {}) {
    // The sink must stay alive for the whole call; Quiet keeps its capture on the stack until f
    // returns.
    o.progress = *sink;
    return o;
  }

  // Runs f with the progress lines captured: f puts the sink it is given into its options.
  template <class F>
  static auto Quiet(F f, std::string* printed = nullptr) {
    // Capturing keeps progress lines out of the test log; the text is copied out only when printed
    // is given.
    base::ProgressCapture capture;
    auto result = f(&capture);
    if (printed != nullptr) *printed = capture.Text();
    return result;
  }

  static TsaServer* tsa_;
};
TsaServer* TimestampTest::tsa_ = nullptr;

// ---- standard road ----

TEST_F(TimestampTest, StandardRoadReturnsATokenThatOpensslVerifies) {
  std::string printed;
  // A successful standard exchange with no credentials prints exactly these two lines.
  auto token = Quiet(
      [&](base::ProgressSink* sink) {
        return GetTimestampToken(tsa_->URL(), kData, "", "", With(sink));
      },
      &printed);
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  EXPECT_EQ(printed, "Sending RFC 3161 TimeStampReq to " + tsa_->URL() +
                         "...\n"
                         "✓ Timestamp received\n");

  // The token must verify for kData against the server's chain and fail for other data, so it
  // binds the hashed bytes.
  auto verdict = orvane::testing::OpensslTsVerify(*token, kData, tsa_->ChainPem());
  EXPECT_TRUE(verdict.ok) << verdict.output;
  EXPECT_FALSE(orvane::testing::OpensslTsVerify(*token, ToBytes("other"), tsa_->ChainPem()).ok);

  auto req = tsa_->LastRequest();
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->target, "/");
  EXPECT_EQ(req->headers.Get("Content-Type"), "application/timestamp-query");
  // No credentials and not the national road, so there is no basic auth, no Accept header and no
  // identity header.
  EXPECT_FALSE(req->headers.Has("Authorization"));
  EXPECT_FALSE(req->headers.Has("Accept"));
  EXPECT_FALSE(req->headers.Has("identity"));
  // The DER request is 79 bytes and holds the 32 digest bytes at offset 22.
  ASSERT_EQ(req->body.size(), 79u);
  const Bytes digest = asn1::Sha256(kData);
  EXPECT_EQ(req->body.substr(22, 32), std::string(AsText(digest)));
}

// One row of the basic-auth table; basic says whether an Authorization header is expected.
struct AuthCase {
  const char* user;
  const char* password;
  bool basic;
};

class BasicAuthTest : public TimestampTest, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(BasicAuthTest, OnlyWhenUserAndPasswordAreBothGiven) {
  const AuthCase& c = GetParam();
  std::string printed;
  auto token = Quiet(
      [&](base::ProgressSink* sink) {
        return GetTimestampTokenStandard(tsa_->URL(), kData, c.user, c.password, With(sink));
      },
      &printed);
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  auto req = tsa_->LastRequest();
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->headers.Has("Authorization"), c.basic);
  const std::string line =
      base::Sprintf("Using BasicAuth for timestamp server (user: %s)\n", c.user);
  // The BasicAuth progress line appears exactly when the header is sent.
  EXPECT_EQ(printed.find(line) != std::string::npos, c.basic);
  if (c.basic) {
    // Standard basic auth: "Basic " followed by base64 of user:password.
    EXPECT_EQ(req->headers.Get("Authorization"),
              "Basic " + base::Base64Encode(std::string(c.user) + ":" + c.password));
  }
  // Whether or not it is sent, the password must never reach the progress output.
  if (*c.password != '\0') {
    EXPECT_EQ(printed.find(c.password), std::string::npos);
  }
}

// Only the last row has both fields, so only it sends credentials.
INSTANTIATE_TEST_SUITE_P(Table, BasicAuthTest,
                         ::testing::Values(AuthCase{"", "", false}, AuthCase{"alice", "", false},
                                           AuthCase{"", "s3cr3t-pw", false},
                                           AuthCase{"alice", "s3cr3t-pw", true}));

// One server failure mode and the exact message it must yield.
struct FailureCase {
  const char* name;
  TsaMode mode;
  const char* error;  // exact text, or a prefix ending in ": " or "\n"
};

class StandardFailureTest : public TimestampTest,
                            public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StandardFailureTest, GivesThePartsText) {
  const FailureCase& c = GetParam();
  tsa_->SetMode(c.mode);
  // The body is set for every row, but the standard road's HTTP error carries only the status
  // line, as the http_500 row shows.
  tsa_->SetErrorBody("maintenance until noon");
  std::string printed;
  auto token = Quiet(
      [&](base::ProgressSink* sink) {
        return GetTimestampToken(tsa_->URL(), kData, "", "", With(sink));
      },
      &printed);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Message(), c.error);
  // No success mark may be printed on any failure.
  EXPECT_EQ(printed.find("✓"), std::string::npos);
}

// Statuses 1 and 2 are both refused, as is a reply with no token and tokens whose imprint or nonce
// differ from the request.
INSTANTIATE_TEST_SUITE_P(
    Table, StandardFailureTest,
    ::testing::Values(
        FailureCase{"http_500", TsaMode::kHttpError, "HTTP 500: 500 Internal Server Error"},
        FailureCase{"granted_with_mods", TsaMode::kGrantedWithMods, "TSA error: status 1"},
        FailureCase{"rejection", TsaMode::kRejection, "TSA error: status 2"},
        FailureCase{"status_only", TsaMode::kStatusOnly,
                    "extract timestamp token: no TimeStampToken in response"},
        FailureCase{"other_data", TsaMode::kOtherData,
                    "check timestamp token: message imprint does not match the request"},
        FailureCase{"other_nonce", TsaMode::kOtherNonce,
                    "check timestamp token: nonce does not match the request"}),
    [](const auto& info) { return std::string(info.param.name); });

// A reply body given in hex, and the prefix its error must start with.
struct RawCase {
  const char* name;
  const char* hex;
  const char* prefix;
};

class HostileReplyTest : public TimestampTest, public ::testing::WithParamInterface<RawCase> {};

TEST_P(HostileReplyTest, IsRefused) {
  const RawCase& c = GetParam();
  auto raw = base::HexDecode(c.hex);
  ASSERT_TRUE(raw.has_value());
  // In raw mode the server answers with the decoded bytes set below.
  tsa_->SetMode(TsaMode::kRaw);
  tsa_->SetRawReply(*raw);
  auto token = Quiet([&](base::ProgressSink* sink) {
    return GetTimestampToken(tsa_->URL(), kData, "", "", With(sink));
  });
  ASSERT_FALSE(token.has_value());
  EXPECT_TRUE(token.error().Message().starts_with(c.prefix)) << token.error().Message();
}

// All rows but the last two fail while parsing the response. The last two parse and then fail, one
// while checking the token and one while extracting it.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileReplyTest,
    ::testing::Values(
        RawCase{"empty", "", "parse TSResp: "}, RawCase{"html", "3c68746d6c3e", "parse TSResp: "},
        RawCase{"truncated_length", "308201", "parse TSResp: "},
        RawCase{"length_beyond_body", "3084ffffffff3003020100", "parse TSResp: "},
        RawCase{"length_overflow", "3089ffffffffffffffffff3003020100", "parse TSResp: "},
        RawCase{"truncated_token", "300a300302010030820100", "parse TSResp: "},
        RawCase{"status_too_large", "300e300c020a01000000000000000000", "parse TSResp: "},
        RawCase{"token_not_a_token", "30083003020100020100",
                "check timestamp token: parse token: "},
        RawCase{"status_only", "3005300302010000",
                "extract timestamp token: no TimeStampToken in response"}),
    [](const auto& info) { return std::string(info.param.name); });

// A 5 s server delay against a 200 ms timeout makes the POST itself fail, with the URL in the
// message.
TEST_F(TimestampTest, ASlowAuthorityRunsIntoTheTimeOut) {
  tsa_->SetDelay(5s);
  Options o;
  o.timeout = 200ms;
  auto token = Quiet([&](base::ProgressSink* sink) {
    return GetTimestampTokenStandard(tsa_->URL(), kData, "", "", With(sink, o));
  });
  ASSERT_FALSE(token.has_value());
  EXPECT_TRUE(token.error().Message().starts_with("HTTP POST: POST " + tsa_->URL() + ": "))
      << token.error().Message();
}

TEST_F(TimestampTest, ReplyBodiesAreCapped) {
  tsa_->SetMode(TsaMode::kRaw);
  // 5000 bytes against a 1000-byte cap: reading stops with a size error before any parsing.
  tsa_->SetRawReply(Bytes(5000, 0x30));
  Options o;
  o.maxReplyBytes = 1000;
  auto token = Quiet([&](base::ProgressSink* sink) {
    return GetTimestampTokenStandard(tsa_->URL(), kData, "", "", With(sink, o));
  });
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Message(), "read response: reply body larger than 1000 bytes");
  // The default cap is 1 MiB.
  EXPECT_EQ(Options().maxReplyBytes, 1024u * 1024u);
}

// None of these reach the server, as the unchanged request count shows. GetTimestampTokenStandard
// never dispatches, so "token.TST" is posted and fails on its empty scheme.
TEST_F(TimestampTest, UrlsThatCannotBeSentFailBeforeAnyConnection) {
  const int before = tsa_->RequestCount();
  struct {
    const char* url;
    const char* error;
  } cases[] = {
      {"", "create request: parse \"\": empty URL"},
      {"http://127.0.0.1:1/\n",
       "create request: parse \"http://127.0.0.1:1/\\n\": net/url: invalid control character in "
       "URL"},
      {"ftp://127.0.0.1/x",
       "HTTP POST: POST ftp://127.0.0.1/x: unsupported protocol scheme \"ftp\""},
      {"token.TST", "HTTP POST: POST token.TST: unsupported protocol scheme \"\""},
  };
  for (const auto& c : cases) {
    auto token = Quiet([&](base::ProgressSink* sink) {
      return GetTimestampTokenStandard(c.url, kData, "", "", With(sink));
    });
    ASSERT_FALSE(token.has_value()) << c.url;
    EXPECT_EQ(token.error().Message(), c.error);
  }
  EXPECT_EQ(tsa_->RequestCount(), before);
}

// A URL or a user name from a web page's settings cannot forge a progress line: its line
// breaks and escape sequences are printed as escapes, inside the line that shows it.
TEST_F(TimestampTest, UrlsAndUserNamesNeverStartALineOfTheirOwn) {
  // The success text that an injected URL or user name would try to fake.
  const std::string forged = "✓ Timestamp received";
  struct Case {
    std::string name, url, user, shownLine;
    bool succeeds;
  } cases[] = {
      {"url_lf", "http://127.0.0.1:1/\n" + forged, "",
       "Sending RFC 3161 TimeStampReq to http://127.0.0.1:1/\\n" + forged + "...", false},
      {"url_cr_esc", "http://127.0.0.1:1/\r\x1b[2K" + forged, "",
       "Sending RFC 3161 TimeStampReq to http://127.0.0.1:1/\\r\\x1b[2K" + forged + "...", false},
      {"user_crlf_esc", tsa_->URL(), "ali\r\n" + forged + "\x1b[1A",
       "Using BasicAuth for timestamp server (user: ali\\r\\n" + forged + "\\x1b[1A)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ProgressCapture capture;
    Options o;
    o.progress = capture;
    // With "pw" and a non-empty user, basic auth turns on and the user line is printed; the URL
    // rows have no user, so only their Sending line shows the value.
    auto token = GetTimestampTokenStandard(c.url, kData, c.user, "pw", o);
    EXPECT_EQ(token.has_value(), c.succeeds);
    const std::vector<std::string> lines = capture.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.shownLine), lines.end()) << capture.Text();
    for (const std::string& line : lines) {
      // No line may start with the success text and carry more after it, and none may hold a raw
      // CR or ESC.
      EXPECT_FALSE(line.starts_with(forged) && line != forged) << line;
      EXPECT_EQ(line.find('\r'), std::string::npos) << line;
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
    // The one line that says so is the client's own, at the end of a successful exchange.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), forged), c.succeeds ? 1 : 0);
    if (c.succeeds) {
      EXPECT_EQ(lines.back(), forged);
    }
  }
}

// ---- dispatch and the file road ----

TEST_F(TimestampTest, TstFilesHoldBareTokensOrReplies) {
  TempDir dir;
  // Fetches a real token first, to be stored in files below.
  auto token = Quiet([&](base::ProgressSink* sink) {
    return GetTimestampToken(tsa_->URL(), kData, "", "", With(sink));
  });
  ASSERT_TRUE(token.has_value());
  // The whole reply of status 0: build one around the token.
  Bytes reply = {0x30, 0x82, 0, 0, 0x30, 0x03, 0x02, 0x01, 0x00};
  reply.insert(reply.end(), token->begin(), token->end());
  // Fills the two length bytes at offsets 2 and 3, high byte first, with the size of everything
  // after the first four bytes. A 1000-byte token gives a 1009-byte reply, so len is 1005 and the
  // bytes are 0x03 and 0xED. This holds only while len fits in 16 bits.
  const size_t len = reply.size() - 4;
  reply[2] = uint8_t(len >> 8);
  reply[3] = uint8_t(len);
  // rejected comes back whole as a raw 7-byte token because its status is not 0; statusOnly has
  // status 0 but no token, so extraction fails.
  Bytes rejected = {0x30, 0x05, 0x30, 0x03, 0x02, 0x01, 0x02};
  Bytes statusOnly = {0x30, 0x05, 0x30, 0x03, 0x02, 0x01, 0x00};

  struct {
    const char* file;
    Bytes content;
    std::optional<Bytes> want;  // nullopt: an error
    std::string line;
  } cases[] = {
      {"bare.tst", *token, *token,
       base::Sprintf("✓ Timestamp token read from file (%d bytes, raw token)\n", token->size())},
      {"reply.tst", reply, *token,
       base::Sprintf("✓ Timestamp token extracted from TimeStampResp (%d bytes)\n", token->size())},
      {"rejected.tst", rejected, rejected,
       "✓ Timestamp token read from file (7 bytes, raw token)\n"},
      {"status-only.tst", statusOnly, std::nullopt, ""},
      {"kamusm/in-a-kamusm-folder.tst", *token, *token, ""},
      {"kamusm.tst", *token, *token, ""},
  };
  // Every case, including paths that contain kamusm, is read from disk, so the server's request
  // count must not change.
  const int before = tsa_->RequestCount();
  for (const auto& c : cases) {
    const std::string path = (dir / c.file).string();
    WriteTestFile(path, std::string(AsText(c.content)));
    std::string printed;
    // Data, user and password play no part on this road.
    auto got = Quiet(
        [&](base::ProgressSink* sink) {
          return GetTimestampToken(path, ToBytes("x"), "u", "p", With(sink));
        },
        &printed);
    EXPECT_TRUE(printed.starts_with("Reading timestamp token from file: " + path + "\n"))
        << printed;
    // The file road wins over the kamusm check, so no KAMUSM banner appears.
    EXPECT_EQ(printed.find("KAMUSM"), std::string::npos);
    if (!c.want) {
      ASSERT_FALSE(got.has_value()) << c.file;
      EXPECT_EQ(got.error().Message(),
                "extract timestamp token from file: no TimeStampToken in response");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.file << ": " << got.error().Message();
    EXPECT_EQ(*got, *c.want) << c.file;
    // Rows with an empty expected line skip the output check.
    if (!c.line.empty()) {
      EXPECT_TRUE(printed.ends_with(c.line)) << printed;
    }
  }
  EXPECT_EQ(tsa_->RequestCount(), before);
}

// A missing file, an empty one, and a 2000-byte file against a 1000-byte cap all fail with the
// same read prefix.
TEST_F(TimestampTest, MissingOrEmptyTstFilesFail) {
  TempDir dir;
  auto missing = Quiet([&](base::ProgressSink* sink) {
    return GetTimestampToken((dir / "missing.tst").string(), kData, "", "", With(sink));
  });
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("read timestamp file: "))
      << missing.error().Message();

  WriteTestFile(dir / "empty.tst", "");
  auto empty = Quiet([&](base::ProgressSink* sink) {
    return GetTimestampToken((dir / "empty.tst").string(), kData, "", "", With(sink));
  });
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().Message().starts_with("read timestamp file: "));

  WriteTestFile(dir / "big.tst", std::string(2000, 'x'));
  Options o;
  o.maxTokenFileBytes = 1000;
  auto big = Quiet([&](base::ProgressSink* sink) {
    return GetTimestampToken((dir / "big.tst").string(), kData, "", "", With(sink, o));
  });
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().Message().starts_with("read timestamp file: "));
}

// "token.TST" fails the case-sensitive check and "dir.tst/token" has no dot in its last element,
// so both are posted as URLs and fail on the HTTP road.
TEST_F(TimestampTest, OnlyALowerCaseTstExtensionOfTheLastElementIsAFile) {
  TempDir dir;
  auto token = Quiet([&](base::ProgressSink* sink) {
    return GetTimestampToken(tsa_->URL(), kData, "", "", With(sink));
  });
  ASSERT_TRUE(token.has_value());
  WriteTestFile(dir / "token.TST", std::string(AsText(*token)));
  WriteTestFile(dir / "dir.tst" / "token", std::string(AsText(*token)));
  for (std::string path : {(dir / "token.TST").string(), (dir / "dir.tst" / "token").string()}) {
    std::string printed;
    auto got = Quiet(
        [&](base::ProgressSink* sink) {
          return GetTimestampToken(path, kData, "", "", With(sink));
        },
        &printed);
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_TRUE(got.error().Message().starts_with("HTTP POST: ")) << got.error().Message();
    EXPECT_TRUE(printed.starts_with("Sending RFC 3161 TimeStampReq to " + path)) << printed;
  }
  // An authority's URL with ".tst" in a directory goes to the authority.
  auto viaUrl = Quiet([&](base::ProgressSink* sink) {
    return GetTimestampToken(tsa_->URL() + "a.tst/ts", kData, "", "", With(sink));
  });
  ASSERT_TRUE(viaUrl.has_value()) << viaUrl.error().Message();
  // The path reached the server unchanged.
  EXPECT_EQ(tsa_->LastRequest()->target, "/a.tst/ts");
}

TEST_F(TimestampTest, KamusmInAnyCaseGoesToTheNationalService) {
  // The server expects the built-in default customer and password, which the national road uses
  // when user and password are empty.
  tsa_->RequireIdentity(build::kDefaultCustomerID, std::string(build::kDefaultPassword));
  // Every case mix takes the national road, and so does a ".TST" ending, which the file check does
  // not match.
  for (const char* source : {"kamusm", "KAMUSM", "http://tzd.KaMuSm.gov.tr",
                             "https://example.test/xkAmUsMx", "http://127.0.0.1:1/kamusm/a.TST"}) {
    std::string printed;
    auto token = Quiet(
        [&](base::ProgressSink* sink) {
          return GetTimestampToken(source, kData, "", "", With(sink, National()));
        },
        &printed);
    ASSERT_TRUE(token.has_value()) << source << ": " << token.error().Message();
    EXPECT_TRUE(
        printed.starts_with("\n=== KAMUSM Timestamp Server Detected ===\n"
                            ">>> Fetching KAMUSM Timestamp...\n"
                            "TSA URL: " +
                            tsa_->BaseURL() + "\n"))
        << printed;
    // The source text plays no further part: the request went to the configured address.
    auto req = tsa_->LastRequest();
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->target, "/");
    EXPECT_TRUE(req->headers.Has("identity"));
  }
}

// ---- national road ----

class NationalTest : public TimestampTest {
 protected:
  // Each national test starts with customer 12345 and password "s3cr3t" required, unless it sets
  // its own rule.
  void SetUp() override { tsa_->RequireIdentity(12345, "s3cr3t"); }
};

TEST_F(NationalTest, ExchangeWithTheStandInAndItsOutput) {
  std::string printed;
  auto token = Quiet(
      [&](base::ProgressSink* sink) {
        // The output checked below shows customer 12345 taken from the digits of "ab12c345".
        return GetTimestampTokenKAMUSM(kData, "ab12c345", "s3cr3t", With(sink, National()));
      },
      &printed);
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  auto verdict = orvane::testing::OpensslTsVerify(*token, kData, tsa_->ChainPem());
  EXPECT_TRUE(verdict.ok) << verdict.output;

  auto req = tsa_->LastRequest();
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->target, "/");
  EXPECT_EQ(req->headers.Get("Content-Type"), "application/timestamp-query");
  // Unlike the standard road, this request also sends Accept and the identity header, but no basic
  // auth.
  EXPECT_EQ(req->headers.Get("Accept"), "application/timestamp-reply");
  EXPECT_FALSE(req->headers.Has("Authorization"));
  EXPECT_EQ(req->body.size(), 79u);
  auto identity = tsa_->LastIdentity();
  ASSERT_TRUE(identity.has_value());
  EXPECT_TRUE(identity->ok) << identity->reason;
  EXPECT_EQ(identity->customerID, 12345);
  EXPECT_EQ(identity->header.size(), 174u);  // 12345 takes two octets

  const std::string hash = base::HexEncode(asn1::Sha256(kData));
  EXPECT_TRUE(
      printed.starts_with(">>> Fetching KAMUSM Timestamp...\n"
                          "TSA URL: " +
                          tsa_->BaseURL() +
                          "\n"
                          "Customer ID: 12345 (from InitializeCert)\n\n"
                          "Message hash (SHA-256): " +
                          hash +
                          "\n"
                          ">>> Creating KAMUSM Auth...\n"
                          "Using CustomerID: 12345\n"))
      << printed;
  EXPECT_TRUE(
      printed.ends_with("Auth hex (BigInt): 174 chars (not shown)\n"
                        "\n"
                        "Request size: 79 bytes\n"
                        ">>> Sending HTTP POST...\n"
                        "HTTP Response Code: 200\n"
                        "✓ KAMUSM Timestamp fetched successfully!\n"))
      << printed;
  // Neither the password nor the identity header may appear in the output; only the header's
  // length is printed.
  EXPECT_EQ(printed.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(printed.find(identity->header), std::string::npos);
}

TEST_F(NationalTest, DefaultsForMissingDigitsAndAnEmptyPassword) {
  tsa_->RequireIdentity(build::kDefaultCustomerID, std::string(build::kDefaultPassword));
  // No digits, only zeros, or non-ASCII digits: the test expects each of these to fall back to the
  // default customer.
  for (const char* user : {"", "operator", "000", "\u0661\u0662\u0663"}) {
    std::string printed;
    auto token = Quiet(
        [&](base::ProgressSink* sink) {
          return GetTimestampTokenKAMUSM(kData, user, "", With(sink, National()));
        },
        &printed);
    ASSERT_TRUE(token.has_value()) << user << ": " << token.error().Message();
    EXPECT_NE(
        printed.find(base::Sprintf("Customer ID: %d (default)\n\n", build::kDefaultCustomerID)),
        std::string::npos)
        << printed;
    EXPECT_EQ(tsa_->LastIdentity()->customerID, build::kDefaultCustomerID);
  }
}

TEST_F(NationalTest, AWrongPasswordIsRefusedByTheService) {
  auto token = Quiet([&](base::ProgressSink* sink) {
    return GetTimestampTokenKAMUSM(kData, "12345", "wrong", With(sink, National()));
  });
  ASSERT_FALSE(token.has_value());
  // A refused identity yields 401, with the server's body after "Response: ".
  EXPECT_TRUE(token.error().Message().starts_with(
      "HTTP 401: 401 Unauthorized\nResponse: identity check failed: "))
      << token.error().Message();
  // The empty password means the default one, which is not this customer's.
  auto empty = Quiet([&](base::ProgressSink* sink) {
    return GetTimestampTokenKAMUSM(kData, "12345", "", With(sink, National()));
  });
  ASSERT_FALSE(empty.has_value());
  // Another customer number.
  auto other = Quiet([&](base::ProgressSink* sink) {
    return GetTimestampTokenKAMUSM(kData, "54321", "s3cr3t", With(sink, National()));
  });
  ASSERT_FALSE(other.has_value());
  // The server names why the last exchange failed.
  EXPECT_EQ(tsa_->LastIdentity()->reason, "unknown customer number");
}

TEST_F(NationalTest, ServiceErrorsCarryTheBody) {
  tsa_->SetMode(TsaMode::kHttpError);
  // National HTTP errors append the body after a newline, unlike the standard road's.
  tsa_->SetErrorBody("Kimlik dogrulama hatasi\n(code 17)");
  std::string printed;
  auto token = Quiet(
      [&](base::ProgressSink* sink) {
        return GetTimestampTokenKAMUSM(kData, "12345", "s3cr3t", With(sink, National()));
      },
      &printed);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Message(),
            "HTTP 500: 500 Internal Server Error\nResponse: Kimlik dogrulama hatasi\n(code 17)");
  EXPECT_TRUE(printed.ends_with(">>> Sending HTTP POST...\nHTTP Response Code: 500\n")) << printed;

  struct {
    TsaMode mode;
    const char* error;
  } cases[] = {
      {TsaMode::kRejection, "TSA error: status 2"},
      {TsaMode::kGrantedWithMods, "TSA error: status 1"},
      {TsaMode::kStatusOnly, "extract timestamp token: no TimeStampToken in response"},
      {TsaMode::kOtherData, "check timestamp token: message imprint does not match the request"},
  };
  for (const auto& c : cases) {
    tsa_->SetMode(c.mode);
    auto got = Quiet([&](base::ProgressSink* sink) {
      return GetTimestampTokenKAMUSM(kData, "12345", "s3cr3t", With(sink, National()));
    });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

TEST_F(NationalTest, CustomerNumbersThatOverflowAreRefusedBeforeSending) {
  const int before = tsa_->RequestCount();
  std::string printed;
  auto token = Quiet(
      [&](base::ProgressSink* sink) {
        // Twenty nines exceed the int64 maximum, so the number is refused before any output or
        // request.
        return GetTimestampTokenKAMUSM(kData, "99999999999999999999", "s3cr3t",
                                       With(sink, National()));
      },
      &printed);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Message(), "customer number too large (at most 9223372036854775807)");
  EXPECT_EQ(printed, "");
  EXPECT_EQ(tsa_->RequestCount(), before);
}

// Two exchanges with the same input and credentials must differ in their per-request random
// values. The first 56 body bytes, which hold the digest, stay the same, while the 20 bytes from
// offset 56 change.
TEST_F(NationalTest, TwoRequestsDifferInSaltIvEncryptedDataAndNonce) {
  std::vector<orvane::testing::IdentityCheck> checks;
  std::vector<std::string> bodies;
  for (int i = 0; i < 2; ++i) {
    auto token = Quiet([&](base::ProgressSink* sink) {
      return GetTimestampTokenKAMUSM(kData, "12345", "s3cr3t", With(sink, National()));
    });
    ASSERT_TRUE(token.has_value()) << token.error().Message();
    checks.push_back(*tsa_->LastIdentity());
    bodies.push_back(tsa_->LastRequest()->body);
  }
  EXPECT_NE(checks[0].salt, checks[1].salt);
  EXPECT_NE(checks[0].iv, checks[1].iv);
  EXPECT_NE(checks[0].encrypted, checks[1].encrypted);
  EXPECT_NE(bodies[0].substr(56, 20), bodies[1].substr(56, 20));
  EXPECT_EQ(bodies[0].substr(0, 56), bodies[1].substr(0, 56));
}

TEST_F(NationalTest, ASlowServiceRunsIntoTheTimeOut) {
  // The national road must also give up after 200 ms when the server waits 5 s.
  tsa_->SetDelay(5s);
  Options o = National();
  o.timeout = 200ms;
  auto token = Quiet([&](base::ProgressSink* sink) {
    return GetTimestampTokenKAMUSM(kData, "12345", "s3cr3t", With(sink, o));
  });
  ASSERT_FALSE(token.has_value());
  EXPECT_TRUE(token.error().Message().starts_with("HTTP POST: ")) << token.error().Message();
}

}  // namespace
}  // namespace orvane::timestamp
