#include "internal/updater/update.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "internal/updater/version_info.h"
#include "testing/file_faults.h"
#include "testing/temp_dir.h"

namespace orvane::updater {
namespace {

using namespace std::chrono_literals;

struct JoinCase {
  std::string base;
  std::string name;
  std::string want;  // empty: refused
};
void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.base << " + " << c.name; }

class JoinInsideTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinInsideTest, Table) {
  const JoinCase& c = GetParam();
  auto got = JoinInside(c.base, c.name);
  if (c.want.empty()) {
    ASSERT_FALSE(got) << "joined to " << got->string();
    EXPECT_EQ(got.error().Message(), "illegal file path: " + c.name);
  } else {
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->string(), c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Containment, JoinInsideTest,
    ::testing::Values(
        JoinCase{"/opt/app", "Orvane.Core", "/opt/app/Orvane.Core"},
        JoinCase{"/opt/app", "bin/tool", "/opt/app/bin/tool"},
        JoinCase{"/opt/app", "a//b/./c", "/opt/app/a/b/c"},
        JoinCase{"/opt/app", "a/../b", "/opt/app/b"}, JoinCase{"/opt/app/", "x", "/opt/app/x"},
        JoinCase{"/opt//app/.", "x", "/opt/app/x"}, JoinCase{"/opt/app", "dir/", "/opt/app/dir"},
        // The folder itself may never be a target.
        JoinCase{"/opt/app", "", ""}, JoinCase{"/opt/app", ".", ""}, JoinCase{"/opt/app", "./", ""},
        JoinCase{"/opt/app", "a/..", ""}, JoinCase{"/opt/app", "a/../", ""},
        // Outside.
        JoinCase{"/opt/app", "..", ""}, JoinCase{"/opt/app", "../x", ""},
        JoinCase{"/opt/app", "a/../../x", ""}, JoinCase{"/opt/app", "../app2/x", ""},
        JoinCase{"/opt/app", "../app", ""}, JoinCase{"/opt/app", "/abs", ""},
        JoinCase{"/opt/app", "/opt/app/x", ""}, JoinCase{"/opt/app", std::string("a\0b", 3), ""},
        // The root as base.
        JoinCase{"/", "etc", "/etc"}, JoinCase{"/", "..", ""}));

TEST(JoinInside, RelativeBaseIsTakenFromTheWorkingFolder) {
  auto got = JoinInside("rel", "x");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::filesystem::current_path() / "rel" / "x");
  EXPECT_FALSE(JoinInside("rel", "../rel2/x"));
}

TEST(Folders, DefaultsBesideTheExecutableAndSettingsWin) {
  UpdateConfig c;
  c.executableDir = "/inst";
  EXPECT_EQ(*PendingDir(c), fs::path("/inst/update/pending"));
  EXPECT_EQ(*AppDir(c), fs::path("/inst"));
  EXPECT_EQ(*VersionFilePath(c), fs::path("/inst/version.json"));
  c.pendingPath = "/p";
  c.appPath = "/a";
  c.versionFile = "/v.json";
  EXPECT_EQ(*PendingDir(c), fs::path("/p"));
  EXPECT_EQ(*AppDir(c), fs::path("/a"));
  EXPECT_EQ(*VersionFilePath(c), fs::path("/v.json"));
  // Without a setting the test binary's own folder is the executable's.
  EXPECT_EQ(*ExecutableDirOf(UpdateConfig{}), fs::read_symlink("/proc/self/exe").parent_path());
}

TEST(UpdateState, Names) {
  const std::pair<UpdateState, std::string_view> table[] = {
      {UpdateState::kIdle, "idle"},
      {UpdateState::kChecking, "checking"},
      {UpdateState::kDownloading, "downloading"},
      {UpdateState::kVerifying, "verifying"},
      {UpdateState::kApplying, "applying"},
      {UpdateState::kComplete, "complete"},
      {UpdateState::kFailed, "failed"},
      {UpdateState::kRollback, "rollback"},
  };
  for (const auto& [state, name] : table) EXPECT_EQ(StateName(state), name);
}

TEST(UpdateProgress, JsonLeavesOutEmptyTexts) {
  UpdateProgress p;
  EXPECT_EQ(p.ToJson(), R"({"state":"idle","bytes_downloaded":0,"total_bytes":0,"percentage":0})");
  p.state = UpdateState::kDownloading;
  p.currentFile = "a<b>.zip";
  p.bytesDownloaded = 512;
  p.totalBytes = 2048;
  p.percentage = 25;
  p.error = "boom";
  EXPECT_EQ(p.ToJson(),
            R"({"state":"downloading","current_file":"a\u003cb\u003e.zip","bytes_downloaded":512,)"
            R"("total_bytes":2048,"percentage":25,"error":"boom"})");
  p.percentage = 12.5;
  EXPECT_NE(p.ToJson().find(R"("percentage":12.5)"), std::string::npos);
}

TEST(ProgressQueue, DropsWhenFullAndNeverWaits) {
  ProgressQueue q(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(q.TrySend(UpdateProgress{.bytesDownloaded = i}));
  EXPECT_FALSE(q.TrySend(UpdateProgress{.bytesDownloaded = 99}));
  EXPECT_EQ(q.Size(), 3u);
  for (int i = 0; i < 3; ++i) {
    auto e = q.Receive(0ms);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->bytesDownloaded, i);  // the dropped one never shows up
  }
  EXPECT_FALSE(q.Receive(10ms));
  EXPECT_TRUE(q.TrySend(UpdateProgress{}));
}

TEST(ProgressQueue, ReceiverOnAnotherThreadAndClose) {
  ProgressQueue q(2);
  std::jthread sender([&] {
    (void)q.TrySend(UpdateProgress{.state = UpdateState::kComplete});
    q.Close();
  });
  auto e = q.Receive(10s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->state, UpdateState::kComplete);
  sender.join();
  EXPECT_FALSE(q.Receive(10s));  // closed and empty: returns at once
  EXPECT_FALSE(q.TrySend(UpdateProgress{}));
}

TEST(Context, DeadlineAndCancel) {
  EXPECT_TRUE(Context{}.Err());
  EXPECT_TRUE(Context::WithTimeout(1h).Err());
  auto expired = Context::WithTimeout(-1ms).Err();
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Message(), "context deadline exceeded");
  std::stop_source stop;
  Context ctx{.deadline = std::nullopt, .cancel = stop.get_token()};
  EXPECT_TRUE(ctx.Err());
  stop.request_stop();
  ASSERT_FALSE(ctx.Err());
  EXPECT_EQ(ctx.Err().error().Message(), "context canceled");
}

TEST(FileLock, SecondHolderIsRefusedUntilTheFirstEnds) {
  testing::TempDir dir;
  const auto path = dir / "update/.lock";
  auto first = FileLock::TryLock(path);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  auto second = FileLock::TryLock(path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
  first->reset();
  auto third = FileLock::TryLock(path);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->has_value());
}

// A waiter gets the lock once its holder lets go, and gives up at its limit while the holder
// keeps it.
TEST(FileLock, WaitEndsWhenTheHolderLetsGoOrAtItsLimit) {
  testing::TempDir dir;
  const auto path = dir / "update/update.lock";
  auto first = FileLock::TryLock(path);
  ASSERT_TRUE(first && first->has_value());
  auto timedOut = FileLock::Wait(path, std::chrono::milliseconds(120));
  ASSERT_TRUE(timedOut) << timedOut.error().Message();
  EXPECT_FALSE(timedOut->has_value());

  std::jthread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    first->reset();
  });
  auto waited = FileLock::Wait(path, std::chrono::seconds(30));
  ASSERT_TRUE(waited) << waited.error().Message();
  EXPECT_TRUE(waited->has_value());
}

// Where flock(2) is not available (ENOLCK: a network file system without a lock manager), the
// lock is a file made with O_EXCL that holds the holder's process id: a second holder is
// refused while it stands, it goes with its holder, and one whose process is gone (killed) is
// taken over.
TEST(FileLock, WithoutFileLocksALockFileHoldingTheProcessIdServes) {
  testing::TempDir dir;
  const auto path = dir / "update/update.lock";
  const fs::path lockFile = path.string() + ".pid";
  testing::FileFaults noLocks;
  noLocks.Arm({.at = 1, .error = ENOLCK, .sticky = true, .matching = "flock"});

  auto first = FileLock::TryLock(path, noLocks);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE(noLocks.Fired());
  EXPECT_EQ((*first)->LockFile(), lockFile);
  ASSERT_TRUE(fs::exists(lockFile));
  EXPECT_TRUE(testing::ReadTestFile(lockFile).starts_with(std::to_string(::getpid()) + " "));
  auto second = FileLock::TryLock(path, noLocks);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_FALSE(second->has_value());
  auto timedOut = FileLock::Wait(path, 120ms, noLocks);
  ASSERT_TRUE(timedOut) << timedOut.error().Message();
  EXPECT_FALSE(timedOut->has_value());
  first->reset();
  EXPECT_FALSE(fs::exists(lockFile));

  // The lock file of a holder that was killed: its process is gone.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(gone, &status, 0), gone);
  testing::WriteTestFile(lockFile, std::to_string(gone) + " 1\n");
  auto taken = FileLock::TryLock(path, noLocks);
  ASSERT_TRUE(taken) << taken.error().Message();
  ASSERT_TRUE(taken->has_value());
  EXPECT_TRUE(testing::ReadTestFile(lockFile).starts_with(std::to_string(::getpid()) + " "));
  // So is one of a process id that now belongs to a process started later.
  taken->reset();
  testing::WriteTestFile(lockFile, std::to_string(::getpid()) + " 1\n");
  auto again = FileLock::TryLock(path, noLocks);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->has_value());
  again->reset();
  for (const auto& e : fs::directory_iterator(path.parent_path())) {
    EXPECT_EQ(e.path().filename(), "update.lock") << "left behind: " << e.path();
  }
}

TEST(FileLock, FolderThatIsAFileFails) {
  testing::TempDir dir;
  testing::WriteTestFile(dir / "update", "not a folder");
  EXPECT_FALSE(FileLock::TryLock(dir / "update/.lock"));
}

// ---- version.json

base::TimePoint At(int64_t unixSeconds, int64_t nanos = 0) {
  return base::TimePoint(std::chrono::seconds(unixSeconds)) +
         std::chrono::duration_cast<base::TimePoint::duration>(std::chrono::nanoseconds(nanos));
}

TEST(VersionInfo, EncodeIndentedInOrderWithoutLineEnd) {
  testing::ScopedEnv env;
  env.Set("TZ", "UTC");
  tzset();
  LocalVersionInfo info;
  info.version = "1.4.0";
  info.build = 3;
  info.installedAt = At(1778669012, 120'000'000);
  info.configSchemaVersion = 2;
  EXPECT_EQ(EncodeLocalVersion(info),
            "{\n"
            "  \"version\": \"1.4.0\",\n"
            "  \"build\": 3,\n"
            "  \"installed_at\": \"2026-05-13T10:43:32.12Z\",\n"
            "  \"config_schema_version\": 2,\n"
            "  \"last_update_check\": \"0001-01-01T00:00:00Z\"\n"
            "}");
  info.failedVersions = {"1.3.0", "1.4.0+3"};
  const std::string withList = EncodeLocalVersion(info);
  EXPECT_NE(withList.find("\"failed_versions\": [\n    \"1.3.0\",\n    \"1.4.0+3\"\n  ]\n}"),
            std::string::npos)
      << withList;
}

TEST(VersionInfo, TimesCarryTheLocalOffsetAndRoundTrip) {
  testing::ScopedEnv env;
  env.Set("TZ", "TRT-3");  // POSIX form: no zone database needed
  tzset();
  EXPECT_EQ(FormatRecordTime(At(1778669012)), "2026-05-13T13:43:32+03:00");
  EXPECT_EQ(FormatRecordTime(At(1778669012, 5)), "2026-05-13T13:43:32.000000005+03:00");
  EXPECT_EQ(FormatRecordTime(std::nullopt), "0001-01-01T00:00:00Z");
  auto back = ParseRecordTime("2026-05-13T13:43:32.000000005+03:00");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, At(1778669012, 5));
  auto zero = ParseRecordTime("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_FALSE(zero->has_value());
  EXPECT_FALSE(ParseRecordTime("0002-01-01T00:00:00Z"));  // not representable, not wrapped
  EXPECT_FALSE(ParseRecordTime("yesterday"));
  env.Set("TZ", std::nullopt);
  tzset();
}

TEST(VersionInfo, ParseRoundTripAndIgnoresUnknownMembers) {
  LocalVersionInfo info;
  info.version = "2.0.0";
  info.build = 7;
  info.installedAt = At(1700000000, 1);
  info.lastUpdateCheck = At(1700000100);
  info.configSchemaVersion = 4;
  info.failedVersions = {"1.9.9"};
  auto back = ParseLocalVersion(EncodeLocalVersion(info));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->version, "2.0.0");
  EXPECT_EQ(back->build, 7);
  EXPECT_EQ(back->installedAt, info.installedAt);
  EXPECT_EQ(back->lastUpdateCheck, info.lastUpdateCheck);
  EXPECT_EQ(back->configSchemaVersion, 4);
  EXPECT_EQ(back->failedVersions, info.failedVersions);

  auto minimal =
      ParseLocalVersion(R"({"version":"1.0.0","extra":{"x":[1]},"failed_versions":null})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->build, 0);
  EXPECT_FALSE(minimal->installedAt);
  EXPECT_TRUE(minimal->failedVersions.empty());
}

TEST(VersionInfo, WrongTypesAndBrokenTextAreErrors) {
  for (const char* bad :
       {R"({"version":1})", R"({"build":"3"})", R"({"build":1.5})", R"({"installed_at":"soon"})",
        R"({"installed_at":5})", R"({"failed_versions":"1.0.0"})", R"({"failed_versions":[1]})",
        "[]", "{", ""}) {
    EXPECT_FALSE(ParseLocalVersion(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvane::updater
