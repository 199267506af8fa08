/*
 * Exercises Checker against a loopback HTTP server that serves a manifest signed with a key pair
 * made for each test, with version.json kept in a temporary directory and time taken from a manual
 * clock. Each test first edits config_ or the served body, then builds a fresh Checker through
 * MakeChecker, which copies config_ at that moment, and calls Check or one of the version.json
 * methods. The server handler records the query, headers and request count under mu_, so a test
 * can show that a check sent no request at all. Parameterised tables cover version comparison,
 * rollout buckets, query building and error texts, while SalvageLocalVersion and the client option
 * builders are tested on their own.
 */
#include "internal/updater/checker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include "internal/base/files.h"
#include "internal/manifest/signing.h"
#include "internal/updater/hash.h"
#include "internal/updater/machine_id.h"
#include "testing/file_faults.h"
#include "testing/loopback_server.h"
#include "testing/manifest_keys.h"
#include "testing/temp_dir.h"

namespace orvane::updater {
namespace {

using manifest::EncodeManifest;
using manifest::SignManifest;
namespace testkeys = orvane::testing::keys;

using namespace std::chrono_literals;

// A machine identifier whose rollout bucket is the one asked for.
std::string MachineWithBucket(int bucket) {
  // Tries "host-0", "host-1" and so on, and returns the first identifier whose bucket matches. The
  // loop has no bound of its own, so it ends only when some identifier lands in the requested
  // bucket.
  for (int i = 0;; ++i) {
    std::string id = "host-" + std::to_string(i);
    if (CalculateRolloutBucket(id) == bucket) return id;
  }
}

class CheckerTest : public ::testing::Test {
 protected:
  // The manual clock's time is also the time SignManifest stamps on each served manifest, so
  // advancing the clock ages the manifest against maxManifestAgeHours.
  CheckerTest() : keys_(testkeys::Generate()), clock_(base::TimePoint(1778669012s)) {
    config_.manifestURL = server_.URL("/manifest");
    config_.machineID = "host-1";
    config_.versionFile = dir_ / "version.json";
    config_.executableDir = dir_.path();
    config_.checkTimeout = 10s;
    // StaleManifestIsRefused steps one hour past this 8760-hour limit.
    config_.maxManifestAgeHours = 8760;
    // Runs on the server's thread, so every member it reads or writes is touched under mu_. It
    // answers every request with whatever status and body ServeText last set.
    server_.SetHandler("/manifest", [this](const httpserver::Request& r) {
      std::lock_guard lock(mu_);
      lastQuery_ = r.rawQuery;
      lastHeaders_ = r.headers;
      ++requests_;
      httpserver::Response resp;
      resp.status = status_;
      resp.body = body_;
      resp.headers.Set("Content-Type", "application/json");
      return resp;
    });
  }

  // Rollout defaults to 100, so in most tables only the version and the failed list decide
  // eligibility.
  Manifest Release(std::string version, int64_t build, int64_t rollout = 100) {
    Manifest m;
    m.version = std::move(version);
    m.build = build;
    m.releaseDate = "2026-05-13T13:43:32+03:00";
    m.minLauncherVersion = "1.0.0";
    m.rolloutPercentage = rollout;
    m.files =
        FileMap{{"app.zip", FileInfo{"http://127.0.0.1:1/app.zip", std::string(64, 'a'), 10}}};
    m.changelog = Changelog{{"tr", "düzeltmeler"}};
    return m;
  }
  // Signs with the fixture's private key at the clock's current time, so the checker's public key
  // accepts the result. An ASSERT inside a void helper returns only from the helper, not from the
  // calling test.
  void Serve(Manifest m) {
    ASSERT_TRUE(SignManifest(m, keys_.privateKey, clock_));
    ServeText(EncodeManifest(m));
  }
  // Replaces the body and status under mu_, because the handler may be reading them on the server
  // thread at the same moment.
  void ServeText(std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
    status_ = status;
  }
  // Copies config_ into a new shared config, so changes made to config_ after this call do not
  // reach the returned checker.
  Checker MakeChecker() {
    return Checker(std::make_shared<const UpdateConfig>(config_),
                   httpclient::Client(CheckClientOptions(config_)), keys_.publicKey, clock_);
  }
  // Writes atomically with mode 0644, the mode that SuccessfulCheckUpdatesOnlyLastUpdateCheck
  // expects a check's rewrite to keep.
  void WriteVersion(const LocalVersionInfo& info) {
    ASSERT_TRUE(base::WriteFileAtomic(dir_ / "version.json", EncodeLocalVersion(info), 0644));
  }

  testing::TempDir dir_;
  testkeys::KeyPair keys_;
  base::ManualClock clock_;
  UpdateConfig config_;
  // Guards body_, status_, lastQuery_, lastHeaders_ and requests_, which the handler and the test
  // thread share.
  std::mutex mu_;
  std::string body_;
  int status_ = 200;
  std::string lastQuery_;
  httpserver::Headers lastHeaders_;
  int requests_ = 0;
  testing::LoopbackServer server_;  // last: stops before the members its handler uses
};

// With no version.json the installed version is the zero Version, so any valid release is newer. A
// check that has no record to update must also leave the file uncreated.
TEST_F(CheckerTest, WithoutVersionFileEveryReleaseIsAnUpdateAndNoFileIsMade) {
  Serve(Release("1.4.0", 3));
  CheckResult r = MakeChecker().Check(Context::WithTimeout(10s));
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_TRUE(r.updateAvailable);
  EXPECT_TRUE(r.eligible);
  EXPECT_EQ(r.currentVersion, Version{});
  EXPECT_EQ(r.newVersion, (Version{1, 4, 0, 3}));
  ASSERT_TRUE(r.manifest);
  EXPECT_EQ(r.manifest->version, "1.4.0");
  EXPECT_FALSE(fs::exists(dir_ / "version.json"));
  std::lock_guard lock(mu_);
  EXPECT_EQ(lastHeaders_.Get("User-Agent"), "Orvane-Updater/1.0");
  EXPECT_EQ(lastHeaders_.Get("Accept"), "application/json");
}

// One row holds the installed version text and build written to version.json, the offered release,
// and whether Check must report an update.
struct VersionCase {
  std::string installed;
  int64_t installedBuild;
  std::string offered;
  int64_t offeredBuild;
  bool available;
};
// Lets gtest print a row as, for example, "1.4.0+3 vs 1.4.0+4" in failure output.
void PrintTo(const VersionCase& c, std::ostream* os) {
  *os << c.installed << "+" << c.installedBuild << " vs " << c.offered << "+" << c.offeredBuild;
}

class CheckerVersions : public CheckerTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(CheckerVersions, Compare) {
  const VersionCase& c = GetParam();
  WriteVersion(LocalVersionInfo{.version = c.installed, .build = c.installedBuild});
  Serve(Release(c.offered, c.offeredBuild));
  CheckResult r = MakeChecker().Check(Context::WithTimeout(10s));
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_EQ(r.updateAvailable, c.available);
  EXPECT_EQ(r.eligible, c.available);  // rollout 100: eligible exactly when available
}

// Versions compare before builds, so 1.5.0+0 against 1.4.0+99 is no update. Parts compare as
// numbers, so 1.2.10 is above 1.2.9. With "garbage" the installed version is 0.0.0 with build 5:
// 0.0.0+5 is then equal and gives no update, while 0.0.1+1 is newer.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckerVersions,
    ::testing::Values(
        VersionCase{"1.4.0", 3, "1.4.0", 3, false}, VersionCase{"1.4.0", 3, "1.4.0", 4, true},
        VersionCase{"1.5.0", 0, "1.4.0", 99, false}, VersionCase{"1.5.0", 1000, "1.4.0", 1, false},
        VersionCase{"1.2.9", 1, "1.2.10", 1, true},
        // The stored build replaces any "+build" in the stored text.
        VersionCase{"1.4.0+9", 2, "1.4.0", 3, true},
        // A stored text that does not parse counts as 0.0.0.
        VersionCase{"garbage", 5, "0.0.1", 1, true}, VersionCase{"garbage", 5, "0.0.0", 5, false}));

// Holds the rollout percentage the manifest carries, the bucket of the machine identifier, and
// whether Check reports the machine eligible.
struct RolloutCase {
  int64_t rollout;
  int bucket;
  bool eligible;
};
void PrintTo(const RolloutCase& c, std::ostream* os) {
  *os << "rollout " << c.rollout << " bucket " << c.bucket;
}

class CheckerRollout : public CheckerTest, public ::testing::WithParamInterface<RolloutCase> {};

TEST_P(CheckerRollout, BucketAgainstPercentage) {
  const RolloutCase& c = GetParam();
  config_.machineID = MachineWithBucket(c.bucket);
  Serve(Release("2.0.0", 1, c.rollout));
  CheckResult r = MakeChecker().Check(Context::WithTimeout(10s));
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_TRUE(r.updateAvailable);
  EXPECT_EQ(r.eligible, c.eligible);
}

// A machine takes the release when its bucket is below the percentage. With 37, bucket 36 is in
// and bucket 37 is out. A value of 1 admits only bucket 0, 99 shuts out bucket 99, values of 100
// and above admit every bucket, and 0 or a negative value admits none.
INSTANTIATE_TEST_SUITE_P(Table, CheckerRollout,
                         ::testing::Values(RolloutCase{100, 99, true}, RolloutCase{250, 99, true},
                                           RolloutCase{0, 0, false}, RolloutCase{-5, 0, false},
                                           RolloutCase{37, 0, true}, RolloutCase{37, 36, true},
                                           RolloutCase{37, 37, false}, RolloutCase{37, 99, false},
                                           RolloutCase{1, 0, true}, RolloutCase{99, 99, false}));

// The failed list is matched against the manifest's version text as written, so "1.4.0" blocks
// only a release named exactly that. The check still reports the update, just not as eligible.
TEST_F(CheckerTest, FailedVersionsBlockByExactText) {
  WriteVersion(LocalVersionInfo{.version = "1.0.0", .build = 1, .failedVersions = {"1.4.0"}});
  Serve(Release("1.4.0", 3));
  CheckResult blocked = MakeChecker().Check(Context::WithTimeout(10s));
  ASSERT_FALSE(blocked.error);
  EXPECT_TRUE(blocked.updateAvailable);
  EXPECT_FALSE(blocked.eligible);

  // The build is the same, but the text "1.4.0+3" is not in the failed list, so this release is
  // eligible.
  Serve(Release("1.4.0+3", 3));
  CheckResult other = MakeChecker().Check(Context::WithTimeout(10s));
  ASSERT_FALSE(other.error);
  EXPECT_TRUE(other.eligible);
}

// A successful check rewrites version.json with only lastUpdateCheck changed, set to the clock's
// time. Every other member and the file mode stay as they were.
TEST_F(CheckerTest, SuccessfulCheckUpdatesOnlyLastUpdateCheck) {
  LocalVersionInfo stored{.version = "1.0.0",
                          .build = 1,
                          .installedAt = base::TimePoint(1700000000s),
                          .configSchemaVersion = 3,
                          .lastUpdateCheck = std::nullopt,
                          .failedVersions = {"0.9.0"}};
  WriteVersion(stored);
  Serve(Release("1.4.0", 3));
  clock_.Advance(90s);
  CheckResult r = MakeChecker().Check(Context::WithTimeout(10s));
  ASSERT_FALSE(r.error);
  auto text = base::ReadFile(dir_ / "version.json");
  ASSERT_TRUE(text);
  stored.lastUpdateCheck = clock_.Now();
  EXPECT_EQ(*text, EncodeLocalVersion(stored));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "version.json").c_str(), &st), 0);
  // Masking with 07777 keeps only the permission bits, so the file-type bits do not enter the
  // comparison.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(CheckerTest, DatesKeepTheOffsetTheyWereWrittenWith) {
  // An installer wrote UTC and another offset; this machine runs three hours east of UTC.
  struct ZoneReset {
    ~ZoneReset() { ::tzset(); }  // after TZ is restored
  } zoneReset;
  // Declared after zoneReset, so it is destroyed first and restores TZ before zoneReset calls
  // tzset again. This way later tests in the process see the original zone.
  testing::ScopedEnv tz;
  tz.Set("TZ", "TRT-3");
  ::tzset();
  testing::WriteTestFile(dir_ / "version.json",
                         "{\n  \"version\": \"1.0.0\",\n  \"build\": 1,\n"
                         "  \"installed_at\": \"2025-01-01T10:00:00Z\",\n"
                         "  \"config_schema_version\": 0,\n"
                         "  \"last_update_check\": \"2025-01-02T10:00:00.5-05:00\"\n}");
  Serve(Release("1.4.0", 3));
  CheckResult r = MakeChecker().Check(Context::WithTimeout(10s));
  ASSERT_FALSE(r.error);
  auto text = base::ReadFile(dir_ / "version.json");
  ASSERT_TRUE(text);
  // installed_at is written back with the Z it was read with, not converted to the machine's
  // offset.
  EXPECT_NE(text->find("\"installed_at\": \"2025-01-01T10:00:00Z\""), std::string::npos) << *text;
  // The check's own time is new, and written in the machine's offset.
  EXPECT_NE(text->find("+03:00"), std::string::npos) << *text;
  // The old last_update_check and its -05:00 offset are gone, replaced by the check's own time.
  EXPECT_EQ(text->find("-05:00"), std::string::npos) << *text;
}

TEST_F(CheckerTest, FailedCheckSavesNothing) {
  WriteVersion(LocalVersionInfo{.version = "1.0.0", .build = 1});
  const std::string before = *base::ReadFile(dir_ / "version.json");
  // The server answers 500, so the check ends before lastUpdateCheck is touched and the file's
  // bytes must stay unchanged.
  ServeText("{}", 500);
  CheckResult r = MakeChecker().Check(Context::WithTimeout(10s));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "failed to fetch manifest: server returned status 500");
  EXPECT_EQ(*base::ReadFile(dir_ / "version.json"), before);
}

struct QueryCase {
  // Appended to the server's manifest path, so a row can add a query or a fragment.
  std::string suffix;     // after the path
  std::string wantQuery;  // with %s for the hash
};
void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.suffix; }

class CheckerQuery : public CheckerTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(CheckerQuery, MachineIdHashJoinsSortedQuery) {
  // Set before MakeChecker, which copies the config.
  config_.manifestURL = server_.URL("/manifest") + GetParam().suffix;
  Serve(Release("1.0.0", 1));
  CheckResult r = MakeChecker().Check(Context::WithTimeout(10s));
  ASSERT_FALSE(r.error) << r.error->Message();
  std::string want = GetParam().wantQuery;
  // Replaces the %s placeholder with the hash of the configured identifier, the value Check must
  // send as machine_id.
  want.replace(want.find("%s"), 2, HashBytes(config_.machineID));
  std::lock_guard lock(mu_);
  EXPECT_EQ(lastQuery_, want);
}

// Check adds the hashed machine_id, drops any machine_id already in the URL, sorts the parameters
// by name and drops the fragment. The third row shows both incoming machine_id values replaced by
// one hashed value and "x%20y" re-encoded as "x+y".
INSTANTIATE_TEST_SUITE_P(
    Table, CheckerQuery,
    ::testing::Values(QueryCase{"", "machine_id=%s"},
                      QueryCase{"?z=1&channel=stable", "channel=stable&machine_id=%s&z=1"},
                      QueryCase{"?machine_id=plain&b=2&machine_id=again&a=x%20y",
                                "a=x+y&b=2&machine_id=%s"},
                      QueryCase{"?a=1#fragment", "a=1&machine_id=%s"}));

struct FailureCase {
  std::string name;
  int status;
  std::string body;
  std::string wantPrefix;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class CheckerFailures : public CheckerTest, public ::testing::WithParamInterface<FailureCase> {};

// Every failure must leave no manifest and no update. The message is compared by prefix because
// the rest of it is not fixed by these rows.
TEST_P(CheckerFailures, ErrorTexts) {
  const FailureCase& c = GetParam();
  ServeText(c.body, c.status);
  CheckResult r = MakeChecker().Check(Context::WithTimeout(10s));
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Message().starts_with(c.wantPrefix)) << r.error->Message();
  EXPECT_FALSE(r.manifest);
  EXPECT_FALSE(r.updateAvailable);
}

// A 204 or 304 fails like a 404, even with no body. The Unsigned row has a well-formed body whose
// signature "AAAA" does not verify, so its message comes from verification rather than from
// parsing.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckerFailures,
    ::testing::Values(
        FailureCase{"NoContent", 204, "", "failed to fetch manifest: server returned status 204"},
        FailureCase{"NotModified", 304, "", "failed to fetch manifest: server returned status 304"},
        FailureCase{"NotFound", 404, "gone",
                    "failed to fetch manifest: server returned status 404"},
        FailureCase{"NotJson", 200, "<html>",
                    "failed to fetch manifest: failed to parse manifest: "},
        FailureCase{"Empty", 200, "", "failed to fetch manifest: failed to parse manifest: "},
        // Checked before the signature is looked at.
        FailureCase{"EmptyFiles", 200,
                    R"({"version":"1.0.0","build":1,"files":{},"timestamp":1,)"
                    R"("nonce":"0123456789abcdef","signature":"x"})",
                    "failed to fetch manifest: invalid manifest: missing required fields"},
        FailureCase{"Unsigned", 200,
                    R"({"version":"1.0.0","build":1,"files":{"a":{"url":"u"}},"timestamp":1,)"
                    R"("nonce":"0123456789abcdef","signature":"AAAA"})",
                    "manifest verification failed: "}),
    [](const auto& info) { return info.param.name; });

// 2 << 20 adds 2 MiB of padding, twice the 1 MiB body limit that CheckClientOptions sets with
// truncation on. The body is cut, and the JSON no longer parses.
TEST_F(CheckerTest, TwoMebibyteBodyIsCutAndFailsToParse) {
  Manifest m = Release("1.0.0", 1);
  m.changelog = Changelog{{"padding", std::string(2 << 20, 'x')}};
  Serve(m);
  CheckResult r = MakeChecker().Check(Context::WithTimeout(10s));
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(
      r.error->Message().starts_with("failed to fetch manifest: failed to parse manifest: "))
      << r.error->Message().substr(0, 300);
}

TEST_F(CheckerTest, SignatureFromAnotherKeyIsRefused) {
  Manifest m = Release("1.0.0", 1);
  // Signed with a freshly generated key rather than the fixture's, so the checker's public key
  // rejects it.
  ASSERT_TRUE(SignManifest(m, testkeys::Generate().privateKey, clock_));
  ServeText(EncodeManifest(m));
  CheckResult r = MakeChecker().Check(Context::WithTimeout(10s));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "manifest verification failed: invalid signature");
}

TEST_F(CheckerTest, StaleManifestIsRefused) {
  Serve(Release("1.0.0", 1));
  // One hour past the 8760-hour age limit set in the fixture.
  clock_.Advance(8761h);
  CheckResult r = MakeChecker().Check(Context::WithTimeout(10s));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "manifest verification failed: manifest timestamp expired");
}

// The signature and age both pass, so the manifest is kept in the result even though its version
// text does not parse.
TEST_F(CheckerTest, InvalidVersionInSignedManifest) {
  Serve(Release("v1", 1));
  CheckResult r = MakeChecker().Check(Context::WithTimeout(10s));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "invalid version in manifest: invalid version format: v1");
  EXPECT_TRUE(r.manifest);  // verified, so it is kept
}

TEST_F(CheckerTest, ServerDownGivesTheDoubledPhrase) {
  // Nothing on this port answers, so the request fails. The transport error carries its own
  // "failed to fetch manifest" under the one Check adds, which is why the phrase appears twice.
  config_.manifestURL = "http://127.0.0.1:1/manifest";
  CheckResult r = MakeChecker().Check(Context::WithTimeout(10s));
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(
      r.error->Message().starts_with("failed to fetch manifest: failed to fetch manifest: "))
      << r.error->Message();
}

TEST_F(CheckerTest, EndedContextFailsTheRequest) {
  Serve(Release("1.0.0", 1));
  // A context whose stop was already requested, and one whose deadline has already passed, both
  // end the request with the same doubly wrapped error.
  std::stop_source stop;
  stop.request_stop();
  CheckResult r =
      MakeChecker().Check(Context{.deadline = std::nullopt, .cancel = stop.get_token()});
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(
      r.error->Message().starts_with("failed to fetch manifest: failed to fetch manifest: "));
  CheckResult late = MakeChecker().Check(Context::WithTimeout(-1ms));
  ASSERT_TRUE(late.error);
  EXPECT_TRUE(
      late.error->Message().starts_with("failed to fetch manifest: failed to fetch manifest: "));
}

// Only a text that does not parse as a URL is an invalid manifest URL; one that parses but
// names no server the check can ask fails as the request. Either way nothing is sent and
// nothing saved.
TEST_F(CheckerTest, ManifestUrlsThatDoNotParseOrNameNoServer) {
  struct Case {
    std::string url;
    // An expected error that ends in ": " is matched as a prefix, because the text that follows it
    // is not fixed here.
    std::string error;  // after "failed to fetch manifest: "
  };
  // The request errors echo the full URL, which includes the hashed machine_id query that Check
  // appends.
  const std::string hash = "?machine_id=" + HashBytes(config_.machineID);
  const std::string request = "failed to fetch manifest: GET ";
  // A path with a space parses as a URL, but the request refuses it as an invalid URL.
  const std::string blank = server_.URL("/mani fest");
  const Case cases[] = {
      {"", request + hash + ": unsupported protocol scheme \"\""},
      {"manifest.json", request + "manifest.json" + hash + ": unsupported protocol scheme \"\""},
      {"http:x", request + "http:x" + hash + ": no host in request URL"},
      {"http:///x", request + "http:///x" + hash + ": no host in request URL"},
      {"http://a<b>\"c/m", request + "http://a<b>\"c/m" + hash + ": "},
      {blank, request + blank + hash + ": invalid URL"},
      {"http://host/\x01",
       "invalid manifest URL: parse \"http://host/\\x01\": net/url: invalid control character in "
       "URL"},
      {"http://host:port/x",
       "invalid manifest URL: parse \"http://host:port/x\": invalid port \":port\" after host"},
      {":x", "invalid manifest URL: parse \":x\": missing protocol scheme"},
      {"http://a{b}/",
       "invalid manifest URL: parse \"http://a{b}/\": invalid character \"{\" in "
       "host name"},
      {"http://h/%zz", "invalid manifest URL: parse \"http://h/%zz\": invalid URL escape \"%zz\""},
  };
  LocalVersionInfo installed{.version = "1.0.0", .build = 1};
  WriteVersion(installed);
  const std::string before = testing::ReadTestFile(dir_ / "version.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    config_.manifestURL = c.url;
    // Each case builds a new checker, since MakeChecker copies config_ as it stands.
    CheckResult r = MakeChecker().Check(Context::WithTimeout(10s));
    ASSERT_TRUE(r.error);
    const std::string want = "failed to fetch manifest: " + c.error;
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(r.error->Message().starts_with(want)) << r.error->Message();
    } else {
      EXPECT_EQ(r.error->Message(), want);
    }
    EXPECT_FALSE(r.manifest);
  }
  // No case reached the server, and version.json keeps its bytes after all of them.
  EXPECT_EQ(requests_, 0);
  EXPECT_EQ(testing::ReadTestFile(dir_ / "version.json"), before);
}

// With no version.json, the first mark writes an empty record holding only the failed list.
// Marking the same version again leaves the file in place, and a new version is appended after the
// old one.
TEST_F(CheckerTest, MarkVersionFailedWritesOnce) {
  Checker checker = MakeChecker();
  ASSERT_TRUE(checker.MarkVersionFailed("1.4.0"));
  auto text = base::ReadFile(dir_ / "version.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"version\": \"\",\n"
            "  \"build\": 0,\n"
            "  \"installed_at\": \"0001-01-01T00:00:00Z\",\n"
            "  \"config_schema_version\": 0,\n"
            "  \"last_update_check\": \"0001-01-01T00:00:00Z\",\n"
            "  \"failed_versions\": [\n"
            "    \"1.4.0\"\n"
            "  ]\n"
            "}");
  struct stat first {};
  ASSERT_EQ(::stat((dir_ / "version.json").c_str(), &first), 0);
  ASSERT_TRUE(checker.MarkVersionFailed("1.4.0"));
  struct stat second {};
  ASSERT_EQ(::stat((dir_ / "version.json").c_str(), &second), 0);
  // The same inode shows the file was not replaced by an atomic rewrite, so a duplicate mark
  // writes nothing.
  EXPECT_EQ(first.st_ino, second.st_ino);  // not replaced

  ASSERT_TRUE(checker.MarkVersionFailed("1.5.0"));
  auto info = checker.loadLocalVersion();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->failedVersions, (std::vector<std::string>{"1.4.0", "1.5.0"}));
}

// A version.json that is there but holds no record is neither a version nor "nothing
// installed": the check stops before it asks for the manifest, the file is left as it is, and
// no failed-version mark replaces it with a record of that version alone.
TEST_F(CheckerTest, ADamagedVersionFileStopsTheCheckAndIsLeftAlone) {
  // An unterminated object, an empty file and a version of the wrong type each count as damaged.
  for (const char* damaged : {"{broken", "", R"({"version": 5, "build": 1})"}) {
    SCOPED_TRACE(damaged);
    testing::WriteTestFile(dir_ / "version.json", damaged);
    Serve(Release("1.0.0", 1));
    CheckResult r = MakeChecker().Check(Context::WithTimeout(10s));
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->Message().starts_with(
        "failed to read version info: " + (dir_ / "version.json").string() + " is damaged: "))
        << r.error->Message();
    EXPECT_FALSE(r.manifest);
    // The mark is refused, so a record holding "1.0.0" alone never takes the place of the damaged
    // file.
    EXPECT_FALSE(MakeChecker().MarkVersionFailed("1.0.0"));
    EXPECT_EQ(testing::ReadTestFile(dir_ / "version.json"), damaged);
  }
}

// What a damaged record still holds: the members before a cut, the members of the right type.
TEST(SalvageLocalVersion, KeepsWhatStillParses) {
  // installedAt and lastUpdateCheck are left empty, so only the members checked below carry
  // values.
  const LocalVersionInfo whole{.version = "1.4.0",
                               .build = 3,
                               .installedAt = std::nullopt,
                               .configSchemaVersion = 2,
                               .lastUpdateCheck = std::nullopt,
                               .failedVersions = {"1.2.0", "1.3.0"}};
  const std::string text = EncodeLocalVersion(whole);
  struct Case {
    std::string text;
    std::string version;
    int64_t build;
    std::vector<std::string> failed;
  };
  // Row two drops the last six characters and still keeps both list entries. Row three cuts inside
  // "1.3.0", so only "1.2.0" survives. Row four cuts before "build", leaving build at 0.
  // Wrong-typed members and list entries are skipped, a nested "version" is not taken for the
  // top-level one, and text that is not a JSON object yields an empty record.
  const Case cases[] = {
      {text, "1.4.0", 3, {"1.2.0", "1.3.0"}},
      {text.substr(0, text.size() - 6), "1.4.0", 3, {"1.2.0", "1.3.0"}},
      {text.substr(0, text.find("\"1.3.0\"") + 4), "1.4.0", 3, {"1.2.0"}},
      {text.substr(0, text.find("\"build\"")), "1.4.0", 0, {}},
      {R"({"version": 5, "build": 7, "failed_versions": ["1.2.0", 3, ["x"], "1.3.0"]})",
       "",
       7,
       {"1.2.0", "1.3.0"}},
      {R"({"build": "7", "nested": {"version": "9.9.9"}, "version": "1.4.0"})", "1.4.0", 0, {}},
      {"", "", 0, {}},
      {"\xff\xfe garbage", "", 0, {}},
      {R"(["1.2.0"])", "", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const LocalVersionInfo got = SalvageLocalVersion(c.text);
    EXPECT_EQ(got.version, c.version);
    EXPECT_EQ(got.build, c.build);
    EXPECT_EQ(got.failedVersions, c.failed);
  }
}

// A record cut anywhere (a write that a crash stopped, a full disk) salvages only what it held:
// a number ends where the text ends without saying so, so "build": 1234 cut after its 12 is no
// build 12. Each member is the record's own or missing, the failed list a prefix of the
// record's, in the indented layout the updater writes and in a compact one.
TEST(SalvageLocalVersion, ACutRecordNeverHoldsAValueItDidNotHold) {
  // Uses multi-digit values, so a cut inside a number would show up as a smaller number, such as
  // 12 from 1234.
  const LocalVersionInfo whole{.version = "1.4.0",
                               .build = 1234,
                               .installedAt = std::nullopt,
                               .configSchemaVersion = 56,
                               .lastUpdateCheck = std::nullopt,
                               .failedVersions = {"1.2.0", "1.3.0"}};
  const std::string layouts[] = {
      EncodeLocalVersion(whole),
      R"({"build":1234,"config_schema_version":56,"version":"1.4.0",)"
      R"("failed_versions":["1.2.0","1.3.0"]})",
  };
  for (const std::string& text : layouts) {
    // Covers every prefix, from the empty text to the whole record inclusive.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      const std::string part = text.substr(0, cut);
      SCOPED_TRACE(part);
      const LocalVersionInfo got = SalvageLocalVersion(part);
      EXPECT_TRUE(got.version.empty() || got.version == whole.version) << got.version;
      EXPECT_TRUE(got.build == 0 || got.build == whole.build) << got.build;
      EXPECT_TRUE(got.configSchemaVersion == 0 ||
                  got.configSchemaVersion == whole.configSchemaVersion)
          << got.configSchemaVersion;
      // This ASSERT ends the test at the first cut whose list is too long, before std::equal could
      // read past the end of the record's list.
      ASSERT_LE(got.failedVersions.size(), whole.failedVersions.size());
      EXPECT_TRUE(std::equal(got.failedVersions.begin(), got.failedVersions.end(),
                             whole.failedVersions.begin()));
    }
    // The whole record salvages whole.
    const LocalVersionInfo got = SalvageLocalVersion(text);
    EXPECT_EQ(got.version, whole.version);
    EXPECT_EQ(got.build, whole.build);
    EXPECT_EQ(got.configSchemaVersion, whole.configSchemaVersion);
    EXPECT_EQ(got.failedVersions, whole.failedVersions);
  }
}

// A version.json that is there but cannot be read now (the device fails its opening) is not
// 0.0.0: the check stops before it asks for the manifest, so that no release is compared with
// a version that is not installed, and leaves the file for the next start.
TEST_F(CheckerTest, AnUnreadableVersionFileStopsTheCheck) {
  WriteVersion(LocalVersionInfo{.version = "1.4.0", .build = 3});
  const fs::path file = dir_ / "version.json";
  const std::string before = testing::ReadTestFile(file);
  Serve(Release("1.5.0", 1));
  auto faults = std::make_shared<testing::FileFaults>();
  // Arms EIO for opens of version.json only. The check must stop on that error instead of treating
  // the file as missing.
  faults->Arm({.at = 1, .error = EIO, .matching = "open " + file.string()});
  // The checker's file access goes through config_.fileOps, which is how the armed fault reaches
  // its read.
  config_.fileOps = faults;

  CheckResult r = MakeChecker().Check(Context::WithTimeout(10s));
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(faults->Fired());
  EXPECT_EQ(r.error->Message(),
            "failed to read version info: " + base::ErrnoError("open", file, EIO).Message());
  EXPECT_FALSE(r.updateAvailable);
  EXPECT_FALSE(r.eligible);
  EXPECT_FALSE(r.manifest);
  EXPECT_EQ(testing::ReadTestFile(file), before);
  std::lock_guard lock(mu_);
  // Zero requests shows that the read failure ended the check before the manifest was asked for.
  EXPECT_EQ(requests_, 0);
}

TEST_F(CheckerTest, SaveFailsStructurally) {
  config_.versionFile = dir_ / "nofolder/version.json";
  // A regular file sits where the version file's folder must be, so neither the save nor the mark
  // can write.
  testing::WriteTestFile(dir_ / "nofolder", "a file where a folder must be");
  EXPECT_FALSE(MakeChecker().saveLocalVersion(LocalVersionInfo{}));
  EXPECT_FALSE(MakeChecker().MarkVersionFailed("1.0.0"));
}

TEST(ClientOptions, Limits) {
  UpdateConfig c;
  auto check = CheckClientOptions(c);
  EXPECT_GT(check.timeout, std::chrono::hours(24));  // zero: no limit
  EXPECT_EQ(check.tlsHandshakeTimeout, 10s);
  // The 1 MiB cap with truncation on is the cut that TwoMebibyteBodyIsCutAndFailsToParse relies
  // on.
  EXPECT_EQ(check.maxBodyBytes, 1u << 20);
  EXPECT_TRUE(check.truncateLongBodies);
  EXPECT_TRUE(check.proxy.empty());
  c.checkTimeout = 5s;
  c.downloadTimeout = 7s;
  EXPECT_EQ(CheckClientOptions(c).timeout, 5s);
  auto dl = DownloadClientOptions(c);
  EXPECT_EQ(dl.timeout, 7s);
  EXPECT_TRUE(dl.minTls12);
  EXPECT_EQ(dl.tlsHandshakeTimeout, 10s);
  EXPECT_EQ(dl.responseHeaderTimeout, 30s);
  // Download bodies are never truncated, unlike manifest bodies.
  EXPECT_FALSE(dl.truncateLongBodies);
}

}  // namespace
}  // namespace orvane::updater
