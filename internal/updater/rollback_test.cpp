/*
 * Tests the main-program backup and restore and the crash record, on a temporary folder and a
 * manual clock. The fixture keeps one shared, read-only config, and builds a new manager or
 * detector for each call, so state carries over only on disk. Several tests put FileFaults into
 * the config's fileOps to fail a numbered file call or to run an action there. Those tests check
 * that copies and records replace their targets by rename, and never write through a link or
 * rewrite a file in place. The crash tests follow a record from MarkStarting to MarkSuccessful or
 * MarkFailed, then ask ShouldRollback.
 */
#include "internal/updater/rollback.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testing/file_faults.h"
#include "testing/temp_dir.h"

namespace orvane::updater {
namespace {

using namespace std::chrono_literals;
using orvane::testing::ReadTestFile;
using orvane::testing::TempDir;
using orvane::testing::WriteTestFile;

// Builds a TimePoint from Unix seconds. At(1'700'000'000) is also the manual clock's start, so a
// createdAt or startTime stamped by the code under test compares equal to clock_.Now().
base::TimePoint At(int64_t unixSeconds) {
  return base::TimePoint(std::chrono::seconds(unixSeconds));
}

// Masks with 07777 to keep the permission, setuid, setgid and sticky bits and drop the file-type
// bits, so a result compares directly with 0755. EXPECT rather than ASSERT lets a failed stat be
// reported and still return the zeroed mode.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The chmod after the write sets the exact mode whatever the process umask is. A failed ASSERT
// here ends only this helper, not the calling test.
void WriteWithMode(const fs::path& p, const std::string& content, mode_t mode) {
  WriteTestFile(p, content);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

class RollbackTest : public ::testing::Test {
 protected:
  // Both folders exist before the config is frozen as const. The backup path is left unset, so
  // backups go to the default folder that BackupDir spells out.
  RollbackTest() : clock_(At(1'700'000'000)) {
    UpdateConfig c;
    c.executableDir = tmp_ / "exe";
    c.appPath = tmp_ / "app";
    fs::create_directories(c.executableDir);
    fs::create_directories(c.appPath);
    config_ = std::make_shared<const UpdateConfig>(c);
  }

  fs::path App(const std::string& name) const { return config_->appPath / name; }
  fs::path BackupDir() const { return config_->executableDir / "update" / "backup"; }

  // A new manager on each call, so nothing can be cached between Backup, GetBackupInfo and Restore
  // except through the files.
  RollbackManager Manager() const { return RollbackManager(config_, clock_); }
  // Used when a test needs a changed config, such as another fileOps or backupPath, without
  // touching the shared one.
  RollbackManager ManagerWith(UpdateConfig c) const {
    return RollbackManager(std::make_shared<const UpdateConfig>(std::move(c)), clock_);
  }

  static LocalVersionInfo Installed(std::string version, int64_t build) {
    LocalVersionInfo info;
    info.version = std::move(version);
    info.build = build;
    return info;
  }

  // Declared first, so the temporary folder exists before the constructor body builds paths under
  // it, and it is destroyed after the clock and config.
  TempDir tmp_;
  base::ManualClock clock_;
  std::shared_ptr<const UpdateConfig> config_;
};

// With backupPath and appPath unset, both fall back to folders under executableDir. Once set, they
// are used as given.
TEST_F(RollbackTest, FoldersDefaultBesideTheExecutable) {
  UpdateConfig c;
  c.executableDir = tmp_ / "exe";
  auto m = ManagerWith(c);
  EXPECT_EQ(m.getBackupDir(), tmp_ / "exe" / "update" / "backup");
  EXPECT_EQ(m.getAppDir(), tmp_ / "exe");

  c.backupPath = tmp_ / "b";
  c.appPath = tmp_ / "a";
  auto set = ManagerWith(c);
  EXPECT_EQ(set.getBackupDir(), tmp_ / "b");
  EXPECT_EQ(set.getAppDir(), tmp_ / "a");
}

TEST_F(RollbackTest, BackupInfoEncodingIsExact) {
  // `.files = {}` leaves the optional list disengaged, which is encoded as null. An engaged list,
  // even an empty one, would be encoded as a list instead.
  BackupInfo none{.version = "1.2.3", .build = 7, .createdAt = At(1'700'000'000), .files = {}};
  const std::string t = FormatRecordTime(At(1'700'000'000));
  EXPECT_EQ(EncodeBackupInfo(none),
            "{\n  \"version\": \"1.2.3\",\n  \"build\": 7,\n"
            "  \"created_at\": \"" +
                t + "\",\n  \"files\": null\n}");

  BackupInfo some = none;
  some.files = std::vector<std::string>{"Orvane.Core"};
  EXPECT_EQ(EncodeBackupInfo(some),
            "{\n  \"version\": \"1.2.3\",\n  \"build\": 7,\n"
            "  \"created_at\": \"" +
                t + "\",\n  \"files\": [\n    \"Orvane.Core\"\n  ]\n}");

  // Both forms must come back unchanged, including the difference between null and a list.
  for (const auto& info : {none, some}) {
    auto back = ParseBackupInfo(EncodeBackupInfo(info));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->version, info.version);
    EXPECT_EQ(back->build, info.build);
    EXPECT_EQ(back->createdAt, info.createdAt);
    EXPECT_EQ(back->files, info.files);
  }
  // Parsing rejects text that is not JSON, a top level that is not an object, and a files value
  // that is a string rather than a list.
  EXPECT_FALSE(ParseBackupInfo("not json"));
  EXPECT_FALSE(ParseBackupInfo("[]"));
  EXPECT_FALSE(ParseBackupInfo(R"({"files": "Orvane.Core"})"));
}

// With no program file in appPath, the backup still writes a record, its files is null, and
// restoring it succeeds with nothing to copy.
TEST_F(RollbackTest, BackupWithoutMainProgramWritesNullFilesAndRestoresNothing) {
  ASSERT_TRUE(Manager().Backup(Installed("1.0.0", 1)));
  const std::string text = ReadTestFile(BackupDir() / "backup_info.json");
  EXPECT_NE(text.find("\"files\": null"), std::string::npos) << text;
  // The record ends at its closing brace with no newline after it.
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(ModeOf(BackupDir() / "backup_info.json"), 0644u);

  auto info = Manager().GetBackupInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, "1.0.0");
  EXPECT_EQ(info->build, 1);
  EXPECT_EQ(info->createdAt, clock_.Now());
  EXPECT_FALSE(info->files.has_value());

  EXPECT_TRUE(Manager().Restore());
  EXPECT_FALSE(fs::exists(App("Orvane.Core")));
}

TEST_F(RollbackTest, BackupCopiesMainProgramWithItsMode) {
  WriteWithMode(App("Orvane.Core"), "old program", 0755);
  ASSERT_TRUE(Manager().Backup(Installed("1.4.0", 3)));
  EXPECT_EQ(ReadTestFile(BackupDir() / "Orvane.Core"), "old program");
  EXPECT_EQ(ModeOf(BackupDir() / "Orvane.Core"), 0755u);
  auto info = Manager().GetBackupInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->files, std::vector<std::string>{"Orvane.Core"});
}

// The copy of the program in the backup is made under a fresh name and renamed into place: a
// link put where the copy goes (after the folder was made) is replaced, and the file outside
// that it names is neither truncated nor overwritten, nor given the program's mode.
TEST_F(RollbackTest, TheBackupCopyNeverWritesThroughALinkPutInItsPlace) {
  // The program is 0755 and the outside file is 0600, so the test can tell whether the program's
  // mode reached the outside file.
  WriteWithMode(App("Orvane.Core"), "program", 0755);
  const fs::path victim = tmp_ / "outside" / "victim";
  WriteWithMode(victim, "precious", 0600);
  auto faults = std::make_shared<orvane::testing::FileFaults>();
  // At the first mkdir of the backup folder, the action makes the folder itself and puts a symlink
  // where the copy will go. The manager therefore meets the link after its own folder step.
  faults->Arm(
      {.at = 1, .matching = "mkdir " + BackupDir().string(), .action = [&](const base::FileCall&) {
         fs::create_directories(BackupDir());
         fs::create_symlink(victim, BackupDir() / "Orvane.Core");
       }});
  UpdateConfig c = *config_;
  c.fileOps = faults;
  // The backup still succeeds. The checks that follow show that the link was replaced and the
  // linked-to file was left alone.
  ASSERT_TRUE(ManagerWith(c).Backup(Installed("1.0.0", 1)));
  EXPECT_TRUE(faults->Fired());
  EXPECT_EQ(ReadTestFile(victim), "precious");
  EXPECT_EQ(ModeOf(victim), 0600u);
  EXPECT_FALSE(fs::is_symlink(BackupDir() / "Orvane.Core"));
  EXPECT_EQ(ReadTestFile(BackupDir() / "Orvane.Core"), "program");
}

// A later backup clears the folder, so a stray file goes. The copy takes the new program's mode
// (0700) and content.
TEST_F(RollbackTest, BackupReplacesThePreviousBackupEntirely) {
  WriteWithMode(App("Orvane.Core"), "v1", 0755);
  ASSERT_TRUE(Manager().Backup(Installed("1.0.0", 1)));
  WriteTestFile(BackupDir() / "stray.txt", "left from before");

  WriteWithMode(App("Orvane.Core"), "v2", 0700);
  // An hour later, so a createdAt equal to Now proves that the record was rewritten by this
  // backup.
  clock_.Advance(1h);
  ASSERT_TRUE(Manager().Backup(Installed("2.0.0", 2)));
  EXPECT_FALSE(fs::exists(BackupDir() / "stray.txt"));
  EXPECT_EQ(ReadTestFile(BackupDir() / "Orvane.Core"), "v2");
  EXPECT_EQ(ModeOf(BackupDir() / "Orvane.Core"), 0700u);
  auto info = Manager().GetBackupInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, "2.0.0");
  EXPECT_EQ(info->createdAt, clock_.Now());
  EXPECT_EQ(info->files, std::vector<std::string>{"Orvane.Core"});
}

// With no main program to save, a backup that holds one is the only way back to a working
// program: a record of nothing never takes its place. A backup of nothing replaces only
// another backup of nothing.
TEST_F(RollbackTest, BackupOfNothingKeepsABackupThatHoldsFiles) {
  WriteWithMode(App("Orvane.Core"), "v1", 0755);
  ASSERT_TRUE(Manager().Backup(Installed("1.0.0", 1)));
  const std::string record = ReadTestFile(BackupDir() / "backup_info.json");

  fs::remove(App("Orvane.Core"));
  clock_.Advance(1h);
  ASSERT_TRUE(Manager().Backup(Installed("2.0.0", 2)));
  // The record is byte for byte the earlier one: the backup of nothing left the first backup in
  // place, and that backup still restores v1.
  EXPECT_EQ(ReadTestFile(BackupDir() / "backup_info.json"), record);
  EXPECT_EQ(ReadTestFile(BackupDir() / "Orvane.Core"), "v1");
  ASSERT_TRUE(Manager().Restore());
  EXPECT_EQ(ReadTestFile(App("Orvane.Core")), "v1");

  // A record whose copy is gone is no backup to keep.
  fs::remove(App("Orvane.Core"));
  // The record still lists the program, but its copy is gone. The next backup of nothing is then
  // free to replace it, and the one after that replaces a backup of nothing.
  fs::remove(BackupDir() / "Orvane.Core");
  ASSERT_TRUE(Manager().Backup(Installed("3.0.0", 3)));
  auto info = Manager().GetBackupInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, "3.0.0");
  EXPECT_FALSE(info->files.has_value());
  ASSERT_TRUE(Manager().Backup(Installed("4.0.0", 4)));
  EXPECT_EQ(Manager().GetBackupInfo()->version, "4.0.0");
}

TEST_F(RollbackTest, BackupFailuresNameTheirStep) {
  // A regular file where the backup folder's parent must be.
  WriteTestFile(tmp_ / "blocker", "x");
  UpdateConfig c = *config_;
  // The parent of the backup folder is a regular file. Either failing step is accepted, whichever
  // of cleaning or creating meets it first.
  c.backupPath = tmp_ / "blocker" / "backup";
  auto r = ManagerWith(c).Backup(Installed("1.0.0", 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to clean backup directory: ") ||
              r.error().Message().starts_with("failed to create backup directory: "))
      << r.error().Message();

  // The main program's name taken by a folder: it cannot be copied.
  fs::create_directories(App("Orvane.Core") / "inside");
  // A folder in the program's place makes the copy fail. The message names the file that could not
  // be backed up.
  auto dir = Manager().Backup(Installed("1.0.0", 1));
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().Message().starts_with("failed to backup Orvane.Core: "))
      << dir.error().Message();
}

TEST_F(RollbackTest, RestoreCopiesBackBitsAndContentThroughRename) {
  WriteWithMode(App("Orvane.Core"), "old program", 0755);
  ASSERT_TRUE(Manager().Backup(Installed("1.0.0", 1)));
  fs::remove(App("Orvane.Core"));
  WriteWithMode(App("Orvane.Core"), "broken new program", 0644);
  // A second name for the file being replaced: a rename leaves it alone, an in-place rewrite
  // would change it too.
  ASSERT_EQ(::link(App("Orvane.Core").c_str(), (tmp_ / "old-inode").c_str()), 0);

  // The program was replaced with a 0644 "broken" file that has a second hard link. After restore,
  // the name holds the old content and mode 0755.
  ASSERT_TRUE(Manager().Restore());
  EXPECT_EQ(ReadTestFile(App("Orvane.Core")), "old program");
  EXPECT_EQ(ModeOf(App("Orvane.Core")), 0755u);
  // The second name still sees the broken content, so the old file was replaced by rename and not
  // overwritten.
  EXPECT_EQ(ReadTestFile(tmp_ / "old-inode"), "broken new program");
  // Nothing but the program itself is left in the folder.
  std::vector<std::string> names;
  // Listing the app folder shows that no temporary copy was left beside the restored program.
  for (const auto& e : fs::directory_iterator(config_->appPath)) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"Orvane.Core"});
  // The backup stays for a later crash of the restored version.
  EXPECT_TRUE(fs::exists(BackupDir() / "Orvane.Core"));
  EXPECT_TRUE(fs::exists(BackupDir() / "backup_info.json"));
}

// An empty folder standing under the program's name is replaced by the restored file.
TEST_F(RollbackTest, RestoreReplacesAnEmptyFolderInTheWay) {
  WriteWithMode(App("Orvane.Core"), "old program", 0755);
  ASSERT_TRUE(Manager().Backup(Installed("1.0.0", 1)));
  fs::remove(App("Orvane.Core"));
  fs::create_directory(App("Orvane.Core"));
  ASSERT_TRUE(Manager().Restore());
  EXPECT_EQ(ReadTestFile(App("Orvane.Core")), "old program");
}

// The restore's temporary copy gets a fresh name: a folder that a release left under the name
// "Orvane.Core.tmp" (with or without entries) is no obstacle.
TEST_F(RollbackTest, RestoreIsNotStoppedByAFolderNamedLikeATemporaryFile) {
  WriteWithMode(App("Orvane.Core"), "old program", 0755);
  ASSERT_TRUE(Manager().Backup(Installed("1.0.0", 1)));
  WriteWithMode(App("Orvane.Core"), "current program", 0755);
  // A non-empty folder with the plain .tmp name, and an empty hidden one, both sit where a fixed
  // temporary name would go.
  WriteTestFile(App("Orvane.Core.tmp") / "x", "x");
  fs::create_directory(App(".Orvane.Core.tmp"));

  ASSERT_TRUE(Manager().Restore());
  EXPECT_EQ(ReadTestFile(App("Orvane.Core")), "old program");
  // The folder and its entry are untouched, so the restore used some other name for its copy.
  EXPECT_EQ(ReadTestFile(App("Orvane.Core.tmp") / "x"), "x");
}

TEST_F(RollbackTest, RestoreFailureLeavesTheTargetWhole) {
  WriteWithMode(App("Orvane.Core"), "old program", 0755);
  ASSERT_TRUE(Manager().Backup(Installed("1.0.0", 1)));
  WriteWithMode(App("Orvane.Core"), "current program", 0755);
  // Every write of the copy fails, as on a full disk.
  auto faults = std::make_shared<orvane::testing::FileFaults>();
  UpdateConfig c = *config_;
  c.fileOps = faults;
  // Sticky from the first write on, every later write fails with ENOSPC, the way a full device
  // would.
  faults->Arm({.at = 1, .error = ENOSPC, .sticky = true, .matching = "write "});

  auto r = ManagerWith(c).Restore();
  ASSERT_FALSE(r);
  // The message names the file and then the failing step, "write".
  EXPECT_TRUE(r.error().Message().starts_with("failed to restore Orvane.Core: write: "))
      << r.error().Message();
  // The failed copy never reached the target: the current program is still whole under its name.
  EXPECT_EQ(ReadTestFile(App("Orvane.Core")), "current program");
  // The copy that did not complete is gone.
  for (const auto& e : fs::directory_iterator(config_->appPath)) {
    EXPECT_EQ(e.path().filename(), "Orvane.Core");
  }
}

TEST_F(RollbackTest, RestoreWithoutBackupInfo) {
  auto r = Manager().Restore();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("no backup available: ")) << r.error().Message();
}

TEST_F(RollbackTest, RestoreSkipsMissingCopiesAndRefusesNamesOutsideTheFolders) {
  fs::create_directories(BackupDir());
  BackupInfo info{.version = "1.0.0", .build = 1, .createdAt = {}, .files = {{"Orvane.Core"}}};
  WriteTestFile(BackupDir() / "backup_info.json", EncodeBackupInfo(info));
  // The record lists the program but no copy exists in the backup, so restore skips it and
  // succeeds without creating it.
  EXPECT_TRUE(Manager().Restore());  // the saved copy is gone: nothing to do
  EXPECT_FALSE(fs::exists(App("Orvane.Core")));

  // A listed name that climbs out of the folders is refused with an exact message. A file really
  // is there for it to copy, at executableDir/update/outside.
  info.files = std::vector<std::string>{"../outside"};
  WriteTestFile(BackupDir() / "backup_info.json", EncodeBackupInfo(info));
  WriteTestFile(BackupDir() / ".." / "outside", "x");
  auto r = Manager().Restore();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to restore ../outside: illegal file path: ../outside");
  // The target the name would reach, one level above appPath, was never written.
  EXPECT_FALSE(fs::exists(tmp_ / "outside"));
}

// copyFile truncates a longer destination and copies the 0750 mode. A missing source fails without
// creating the destination, and so does a missing destination folder.
TEST(CopyFile, CopiesContentAndModeAndTruncates) {
  TempDir tmp;
  WriteWithMode(tmp / "src", "abc", 0750);
  WriteTestFile(tmp / "dst", "a much longer earlier content");
  ASSERT_TRUE(copyFile(tmp / "src", tmp / "dst"));
  EXPECT_EQ(ReadTestFile(tmp / "dst"), "abc");
  EXPECT_EQ(ModeOf(tmp / "dst"), 0750u);

  EXPECT_FALSE(copyFile(tmp / "missing", tmp / "dst2"));
  EXPECT_FALSE(fs::exists(tmp / "dst2"));
  EXPECT_FALSE(copyFile(tmp / "src", tmp / "no-such-dir" / "dst"));
}

// The crash record.
class CrashDetectorTest : public RollbackTest {
 protected:
  // As with Manager, a new detector per call, so each mark is read back from the record file.
  CrashDetector Detector() const { return CrashDetector(config_, clock_); }
  fs::path CrashFile() const { return config_->executableDir / "update" / "crash_info.json"; }
};

// The record's path depends only on executableDir; changing backupPath or appPath does not move
// it.
TEST_F(CrashDetectorTest, PathIgnoresTheSettingsFolders) {
  UpdateConfig c = *config_;
  c.backupPath = tmp_ / "elsewhere";
  c.appPath = tmp_ / "elsewhere2";
  auto path = CrashDetector(std::make_shared<const UpdateConfig>(c), clock_).CrashInfoPath();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, CrashFile());
}

TEST_F(CrashDetectorTest, EncodingIsExact) {
  CrashInfo info{.version = "1.4.0",
                 .startTime = At(1'700'000'000),
                 .crashed = true,
                 .exitCode = -1,
                 .runTimeSeconds = 1.5};
  EXPECT_EQ(EncodeCrashInfo(info), "{\n  \"version\": \"1.4.0\",\n  \"start_time\": \"" +
                                       FormatRecordTime(At(1'700'000'000)) +
                                       "\",\n  \"crashed\": true,\n  \"exit_code\": -1,\n"
                                       "  \"run_time_seconds\": 1.5\n}");
  auto back = ParseCrashInfo(EncodeCrashInfo(info));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->version, "1.4.0");
  EXPECT_EQ(back->startTime, info.startTime);
  EXPECT_TRUE(back->crashed);
  EXPECT_EQ(back->exitCode, -1);
  EXPECT_EQ(back->runTimeSeconds, 1.5);
  // crashed must be a JSON boolean; a string is rejected.
  EXPECT_FALSE(ParseCrashInfo(R"({"crashed": "yes"})"));
}

// A start is recorded as crashed with exit code 0 and run time 0. A start with no end therefore
// reads as a crash, yet a run time of 0 gives no rollback (see the table test).
TEST_F(CrashDetectorTest, StartThenEndsRecordRunTimeAndExitCode) {
  ASSERT_TRUE(Detector().MarkStarting("1.4.0"));
  EXPECT_EQ(ModeOf(CrashFile()), 0644u);
  auto started = Detector().GetCrashInfo();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->version, "1.4.0");
  EXPECT_EQ(started->startTime, clock_.Now());
  EXPECT_TRUE(started->crashed);
  EXPECT_EQ(started->exitCode, 0);
  EXPECT_EQ(started->runTimeSeconds, 0);
  EXPECT_FALSE(Detector().ShouldRollback().first);  // no end seen yet

  // 1500 ms on the clock becomes runTimeSeconds 1.5 when the end is marked successful.
  clock_.Advance(1500ms);
  ASSERT_TRUE(Detector().MarkSuccessful());
  auto ok = Detector().GetCrashInfo();
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->crashed);
  EXPECT_EQ(ok->exitCode, 0);
  EXPECT_DOUBLE_EQ(ok->runTimeSeconds, 1.5);

  ASSERT_TRUE(Detector().MarkStarting("1.5.0"));
  // 2250 ms gives 2.25 at the failed end, and MarkFailed keeps the version written by the
  // MarkStarting before it.
  clock_.Advance(2250ms);
  // A second name for the record: it is replaced by rename, never rewritten in place.
  ASSERT_EQ(::link(CrashFile().c_str(), (tmp_ / "old-record").c_str()), 0);
  ASSERT_TRUE(Detector().MarkFailed(3));
  auto bad = Detector().GetCrashInfo();
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->crashed);
  EXPECT_EQ(bad->exitCode, 3);
  EXPECT_DOUBLE_EQ(bad->runTimeSeconds, 2.25);
  EXPECT_EQ(bad->version, "1.5.0");
  // The hard link still holds the start record with run time 0, so the failed end replaced the
  // file by rename.
  auto old = ParseCrashInfo(ReadTestFile(tmp_ / "old-record"));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->runTimeSeconds, 0);

  // A crash after 2.25 s is under the threshold, so rollback is asked for and names 1.5.0.
  auto [should, version] = Detector().ShouldRollback();
  EXPECT_TRUE(should);
  EXPECT_EQ(version, "1.5.0");

  for (const auto& e : fs::directory_iterator(CrashFile().parent_path())) {
    EXPECT_EQ(e.path().filename(), "crash_info.json");  // no temporary file left
  }
}

// Ending with no record succeeds, and does not create one.
TEST_F(CrashDetectorTest, EndsWithoutRecordDoNothing) {
  EXPECT_TRUE(Detector().MarkSuccessful());
  EXPECT_TRUE(Detector().MarkFailed(1));
  EXPECT_FALSE(fs::exists(CrashFile()));
  EXPECT_FALSE(Detector().GetCrashInfo());
}

// A regular file named "update" where the record's folder should be makes MarkStarting fail.
TEST_F(CrashDetectorTest, MarkStartingFailsWhenUpdateIsAFile) {
  WriteTestFile(config_->executableDir / "update", "a file, not a folder");
  EXPECT_FALSE(Detector().MarkStarting("1.0.0"));
}

// A start that cannot be recorded (the device is full: the new record cannot be written, but
// an entry can still be removed) leaves no record of an earlier start behind, which would name
// another version than the one that runs and take its end for that version's.
TEST_F(CrashDetectorTest, AStartThatCannotBeRecordedLeavesNoRecordOfAnEarlierStart) {
  // The record first holds 1.4.0 as failed after 1 s, which is a crash short enough to roll back.
  ASSERT_TRUE(Detector().MarkStarting("1.4.0"));
  clock_.Advance(1s);
  ASSERT_TRUE(Detector().MarkFailed(3));
  UpdateConfig c = *config_;
  auto faults = std::make_shared<orvane::testing::FileFaults>();
  // Every open fails with ENOSPC from the first one on, so the new record cannot be written but
  // the old one can still be removed.
  faults->Arm({.at = 1, .error = ENOSPC, .sticky = true, .matching = "open "});
  c.fileOps = faults;
  const CrashDetector full(std::make_shared<const UpdateConfig>(c), clock_);
  EXPECT_FALSE(full.MarkStarting("1.5.0"));
  EXPECT_TRUE(faults->Fired());
  // The old 1.4.0 record is gone even though the start failed.
  EXPECT_FALSE(fs::exists(CrashFile()));
  clock_.Advance(1s);
  // The end finds no record, succeeds, and records nothing.
  EXPECT_TRUE(full.MarkFailed(3));  // nothing to record the end in
  EXPECT_FALSE(Detector().ShouldRollback().first);
}

// Rollback happens only for a crash whose run time is above 0 and below 30. So 29.9 and 0.001 roll
// back; 30.0, 45, 0 and -1 do not, and no uncrashed run does.
TEST_F(CrashDetectorTest, ShouldRollbackTable) {
  struct Case {
    bool crashed;
    double runTime;
    bool want;
  };
  const Case cases[] = {
      {true, 29.9, true}, {true, 0.001, true}, {true, 30.0, false}, {true, 45, false},
      {true, 0, false},   {true, -1, false},   {false, 5, false},   {false, 29.9, false},
  };
  fs::create_directories(CrashFile().parent_path());
  for (const auto& c : cases) {
    CrashInfo info{.version = "9.9.9",
                   .startTime = clock_.Now(),
                   .crashed = c.crashed,
                   .exitCode = 1,
                   .runTimeSeconds = c.runTime};
    WriteTestFile(CrashFile(), EncodeCrashInfo(info));
    auto [should, version] = Detector().ShouldRollback();
    EXPECT_EQ(should, c.want) << "crashed=" << c.crashed << " run time " << c.runTime;
    // The version is empty whenever no rollback is asked for.
    EXPECT_EQ(version, c.want ? "9.9.9" : "");
  }
  // An unparsable record and a missing one both mean no rollback.
  WriteTestFile(CrashFile(), "{broken");
  EXPECT_FALSE(Detector().ShouldRollback().first);
  fs::remove(CrashFile());
  EXPECT_FALSE(Detector().ShouldRollback().first);
}

TEST_F(CrashDetectorTest, ClearRemovesTheRecord) {
  ASSERT_TRUE(Detector().MarkStarting("1.0.0"));
  EXPECT_TRUE(Detector().ClearCrashInfo());
  EXPECT_FALSE(fs::exists(CrashFile()));
  // The first clear returns true. A second one returns false because there is no file left to
  // remove.
  EXPECT_FALSE(Detector().ClearCrashInfo());  // nothing left to delete
}

}  // namespace
}  // namespace orvane::updater
