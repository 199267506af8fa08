#include "internal/updater/update.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <thread>

#include "internal/updater/lock_holder.h"
#include "internal/updater/version_info.h"
#include "testing/file_faults.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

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
// lock is a file linked into place only where none is, naming its holder: a second holder is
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

  // The lock file of a holder on this machine and in this PID namespace that was killed: its
  // process is gone.
  const LockPlace here = ThisHolder().place;
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(gone, &status, 0), gone);
  testing::WriteTestFile(lockFile, EncodeLockHolder({.pid = gone, .startTime = 1, .place = here}));
  auto taken = FileLock::TryLock(path, noLocks);
  ASSERT_TRUE(taken) << taken.error().Message();
  ASSERT_TRUE(taken->has_value());
  EXPECT_TRUE(testing::ReadTestFile(lockFile).starts_with(std::to_string(::getpid()) + " "));
  // So is one of a process id that now belongs to a process started later.
  taken->reset();
  testing::WriteTestFile(lockFile,
                         EncodeLockHolder({.pid = ::getpid(), .startTime = 1, .place = here}));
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

// ---- the lock file, where flock(2) is not available

// FileOps of a file system without file locks (flock fails with ENOLCK), which call onChange
// before each call that changes an entry of a folder (link, rename, unlink) with its number,
// counted from 1: a test plays another holder there.
class NoFileLocks : public base::FileOps {
 public:
  std::function<void(size_t, const base::FileCall&)> onChange;

 protected:
  int Before(const base::FileCall& call) override {
    if (call.op == base::FileOp::kLock) return ENOLCK;
    const bool change = call.op == base::FileOp::kLink || call.op == base::FileOp::kRename ||
                        call.op == base::FileOp::kUnlink;
    if (change && onChange) onChange(++changes_, call);
    return 0;
  }

 private:
  size_t changes_ = 0;
};

// In a forked child: closes every descriptor but the standard ones and those kept, so that a
// pipe's write end that the test holds for another child does not stay open in this one too.
void CloseAllBut(std::initializer_list<int> kept) {
  for (int fd = 3; fd < 1024; ++fd) {
    if (std::find(kept.begin(), kept.end(), fd) == kept.end()) ::close(fd);
  }
}

// A holder in a process of its own: it tries for the lock once when made, says whether it got
// it, and keeps it until LetGo (or the object's end).
class ForkedHolder {
 public:
  explicit ForkedHolder(const fs::path& path) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      CloseAllBut({up[1], down[0]});
      NoFileLocks ops;
      auto lock = FileLock::TryLock(path, ops);
      const char said = !lock ? 'E' : *lock ? 'T' : 'B';
      (void)!::write(up[1], &said, 1);
      char c;
      (void)!::read(down[0], &c, 1);  // until LetGo closes the pipe
      if (lock) lock->reset();
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    toChild_ = down[1];
    char said = 'E';
    if (::read(up[0], &said, 1) != 1) ADD_FAILURE() << "the holder said nothing";
    ::close(up[0]);
    EXPECT_NE(said, 'E') << "the holder's attempt failed";
    holds_ = said == 'T';
  }
  ForkedHolder(const ForkedHolder&) = delete;
  ForkedHolder& operator=(const ForkedHolder&) = delete;
  ~ForkedHolder() { LetGo(); }

  bool Holds() const { return holds_; }
  pid_t Pid() const { return pid_; }
  void LetGo() {
    if (pid_ <= 0) return;
    ::close(toChild_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  bool holds_ = false;
};

// The pid of a process that has ended.
pid_t GonePid() {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  int status = 0;
  ::waitpid(gone, &status, 0);
  return gone;
}

// The holder record of a launcher of this machine and PID namespace whose process has ended.
std::string GoneHolderRecord() {
  return EncodeLockHolder({.pid = GonePid(), .startTime = 1, .place = ThisHolder().place});
}

// A fresh folder whose lock file names a holder that has gone, as one killed leaves it.
struct StaleLock {
  StaleLock() { testing::WriteTestFile(lockFile, record); }
  testing::TempDir dir;
  const fs::path path = dir / "update/update.lock";
  const fs::path lockFile = path.string() + ".pid";
  const std::string record = GoneHolderRecord();
};

// A process that runs until the object goes.
class Sleeper {
 public:
  Sleeper() {
    int p[2];
    if (::pipe(p) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      CloseAllBut({p[0]});
      char c;
      (void)!::read(p[0], &c, 1);
      ::_exit(0);
    }
    ::close(p[0]);
    toChild_ = p[1];
  }
  ~Sleeper() {
    ::close(toChild_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
};

void SetModified(const fs::path& p, std::chrono::seconds ago) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - ago);
}

// What is in the lock's folder besides the lock's own file (update.lock) and the names given.
std::vector<std::string> OthersIn(const fs::path& folder, std::set<std::string> expected = {}) {
  expected.insert("update.lock");
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (!expected.contains(name)) out.push_back(name);
  }
  return out;
}

struct Refused {
  std::string name;
  std::function<void(const fs::path&)> plant;
  std::string what;  // as the refusal says it
};
void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class FileLockRefusesTest : public ::testing::TestWithParam<Refused> {};

// What has the lock file's name but is not a small regular file is no lock of this launcher's
// making: it is refused at once, however long the caller would wait, and left as it is. Neither
// a read nor an open may wait on it (a FIFO's open waits for a writer).
TEST_P(FileLockRefusesTest, AtOnceWithoutTouchingIt) {
  testing::TempDir dir;
  const auto path = dir / "update/update.lock";
  const fs::path lockFile = path.string() + ".pid";
  fs::create_directories(path.parent_path());
  GetParam().plant(lockFile);
  const auto before = fs::symlink_status(lockFile).type();
  NoFileLocks ops;
  std::optional<Result<std::optional<FileLock>>> tried, waited;
  const bool returned = testing::ReturnsWithin(
      [&] {
        tried.emplace(FileLock::TryLock(path, ops));
        waited.emplace(FileLock::Wait(path, 30s, ops));
      },
      20s,
      [&] {
        // Lets a stuck attempt go: a writer for a FIFO's open, and the thing itself removed.
        base::UniqueFd writer(::open(lockFile.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (!tried || !waited) fs::remove_all(lockFile);
      });
  ASSERT_TRUE(returned) << "the attempt did not end";
  const std::string want = "refusing the lock file " + lockFile.string() + ": " + GetParam().what +
                           ", not a small regular file; remove it to let updates run";
  for (auto* r : {&*tried, &*waited}) {
    ASSERT_FALSE(*r) << "locked or busy";
    EXPECT_EQ(r->error().Message(), want);
  }
  EXPECT_EQ(fs::symlink_status(lockFile).type(), before);
  EXPECT_EQ(OthersIn(path.parent_path(), {"update.lock.pid", "update.lock.pid.target"}),
            std::vector<std::string>{})
      << "left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileLockRefusesTest,
    ::testing::Values(
        Refused{"Large",
                [](const fs::path& p) { testing::WriteTestFile(p, std::string(4097, '7')); },
                "it holds 4097 bytes"},
        Refused{"Folder", [](const fs::path& p) { fs::create_directory(p); }, "it is a folder"},
        Refused{"FolderWithContent",
                [](const fs::path& p) { testing::WriteTestFile(p / "x", "1 1\n"); },
                "it is a folder"},
        // Even one that leads to a live holder's record: a lock is never read through a link.
        Refused{"LinkToARecord",
                [](const fs::path& p) {
                  testing::WriteTestFile(p.string() + ".target",
                                         std::to_string(::getpid()) + " 1\n");
                  fs::create_symlink(p.filename().string() + ".target", p);
                },
                "it is a symbolic link"},
        Refused{"DanglingLink", [](const fs::path& p) { fs::create_symlink("nowhere", p); },
                "it is a symbolic link"},
        Refused{"Fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
                "it is a FIFO"}),
    [](const auto& info) { return info.param.name; });

// A holder that could not read its own start time (an older launcher wrote "<pid> 0") runs all
// the same: its lock is not taken from it, whatever process its pid now shows. Once its pid is
// gone here its lock is taken over at once, or, from an older launcher, whose record does not
// say that the pid is this namespace's, once it has stood unrenewed for long.
TEST(FileLockWithoutFlock, AHolderWithoutItsStartTimeKeepsItsLock) {
  const LockPlace here = ThisHolder().place;
  for (const bool older : {true, false}) {
    SCOPED_TRACE(older ? "older launcher's record" : "this launcher's record");
    testing::TempDir dir;
    const auto path = dir / "update/update.lock";
    const fs::path lockFile = path.string() + ".pid";
    auto record = [&](pid_t pid) {
      return older ? std::to_string(pid) + " 0\n"
                   : EncodeLockHolder({.pid = pid, .startTime = 0, .place = here});
    };
    NoFileLocks ops;
    auto holder = std::make_unique<Sleeper>();
    const pid_t pid = holder->Pid();
    testing::WriteTestFile(lockFile, record(pid));
    auto busy = FileLock::TryLock(path, ops);
    ASSERT_TRUE(busy) << busy.error().Message();
    EXPECT_FALSE(busy->has_value()) << "taken from a holder that runs";
    EXPECT_EQ(testing::ReadTestFile(lockFile), record(pid));

    holder.reset();
    auto after = FileLock::TryLock(path, ops);
    ASSERT_TRUE(after) << after.error().Message();
    EXPECT_EQ(after->has_value(), !older);
    if (older) {
      SetModified(lockFile, 1h);
      auto abandoned = FileLock::TryLock(path, ops);
      ASSERT_TRUE(abandoned) << abandoned.error().Message();
      EXPECT_TRUE(abandoned->has_value());
      EXPECT_EQ(testing::ReadTestFile(lockFile), EncodeLockHolder(ThisHolder()));
    } else {
      EXPECT_EQ(testing::ReadTestFile(lockFile), EncodeLockHolder(ThisHolder()));
    }
  }
}

// A holder of another PID namespace (a container sharing the folder) or of another machine:
// its pid means nothing here, gone or running with another start time, so its lock is taken
// over only once it has stood unrenewed for far longer than its holder renews it.
TEST(FileLockWithoutFlock, AHolderElsewhereIsTakenOverOnlyOnceItStoppedRenewing) {
  const LockPlace here = ThisHolder().place;
  LockPlace otherNamespace = here, otherMachine = here;
  otherNamespace.pidNamespace = "pid:[1]";
  otherMachine.bootID = "another-machine";
  for (const auto& [label, place] : {std::pair{"another PID namespace", otherNamespace},
                                     std::pair{"another machine", otherMachine}}) {
    for (const pid_t pid : {GonePid(), ::getpid()}) {
      SCOPED_TRACE(std::string(label) + ", pid " + std::to_string(pid));
      testing::TempDir dir;
      const auto path = dir / "update/update.lock";
      const fs::path lockFile = path.string() + ".pid";
      const std::string record = EncodeLockHolder({.pid = pid, .startTime = 1, .place = place});
      testing::WriteTestFile(lockFile, record);
      NoFileLocks ops;
      auto busy = FileLock::Wait(path, 200ms, ops);
      ASSERT_TRUE(busy) << busy.error().Message();
      EXPECT_FALSE(busy->has_value()) << "taken over while its holder renews it";
      EXPECT_EQ(testing::ReadTestFile(lockFile), record);

      SetModified(lockFile, kLockAbandoned + 30s);
      auto taken = FileLock::TryLock(path, ops);
      ASSERT_TRUE(taken) << taken.error().Message();
      EXPECT_TRUE(taken->has_value());
      EXPECT_EQ(testing::ReadTestFile(lockFile), EncodeLockHolder(ThisHolder()));
    }
  }
}

// The holder renews its lock file while it holds it, so that a launcher elsewhere never takes
// it for abandoned.
TEST(FileLockWithoutFlock, TheHolderRenewsItsLockFile) {
  testing::TempDir dir;
  const auto path = dir / "update/update.lock";
  const fs::path lockFile = path.string() + ".pid";
  NoFileLocks ops;
  auto lock = FileLock::TryLock(path, ops);
  ASSERT_TRUE(lock && *lock);
  SetModified(lockFile, 1h);
  EXPECT_TRUE(testing::WaitFor(
      [&] { return fs::file_time_type::clock::now() - fs::last_write_time(lockFile) < 1min; },
      kLockRenewal * 6))
      << "not renewed";
}

// A lock file that changes under every attempt (here: each time an attempt claims the stale
// file it found, another stale one has taken its place) is tried again at once only a few
// times; the wait keeps its deadline and ends without the lock.
TEST(FileLockWithoutFlock, AWaitKeepsItsDeadlineWhileTheLockFileKeepsChanging) {
  const StaleLock stale;
  const fs::path& path = stale.path;
  const fs::path& lockFile = stale.lockFile;
  NoFileLocks ops;
  size_t swaps = 0;
  ops.onChange = [&](size_t, const base::FileCall& call) {
    if (call.op != base::FileOp::kLink || call.path2.find(".claim") == std::string_view::npos) {
      return;
    }
    const fs::path next = lockFile.string() + ".next";
    testing::WriteTestFile(next, stale.record);
    fs::rename(next, lockFile);
    ++swaps;
  };
  std::optional<Result<std::optional<FileLock>>> waited;
  ASSERT_TRUE(testing::ReturnsWithin([&] { waited.emplace(FileLock::Wait(path, 300ms, ops)); }, 20s,
                                     [&] { ops.onChange = nullptr; }))
      << "the wait did not keep its deadline";
  ASSERT_TRUE(*waited) << waited->error().Message();
  EXPECT_FALSE((*waited)->has_value());
  EXPECT_GT(swaps, 3u);
  EXPECT_EQ(OthersIn(path.parent_path(), {"update.lock.pid"}), std::vector<std::string>{})
      << "left behind";
}

// A launcher killed in the middle of a takeover, after its claim on the abandoned lock file:
// the lock counts as taken over (the claim could be a live takeover's) until the claim has
// stood for as long as an abandoned lock file, and then the next launcher takes it over.
TEST(FileLockWithoutFlock, ATakeoverKilledHalfWayHoldsTheLockUntilItsClaimIsAbandoned) {
  const StaleLock stale;
  const fs::path& path = stale.path;
  const fs::path& lockFile = stale.lockFile;
  const pid_t killed = ::fork();
  if (killed == 0) {
    CloseAllBut({});
    NoFileLocks ops;
    ops.onChange = [](size_t, const base::FileCall& call) {
      if (call.op == base::FileOp::kRename) ::_exit(9);
    };
    (void)FileLock::TryLock(path, ops);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  ASSERT_EQ(WEXITSTATUS(status), 9) << "not killed in its takeover";
  EXPECT_EQ(testing::ReadTestFile(lockFile), stale.record);

  NoFileLocks ops;
  auto busy = FileLock::TryLock(path, ops);
  ASSERT_TRUE(busy) << busy.error().Message();
  EXPECT_FALSE(busy->has_value());
  EXPECT_EQ(testing::ReadTestFile(lockFile), stale.record);

  base::ManualClock later(base::SystemClock().Now() + kLockAbandoned + 1min);
  auto taken = FileLock::TryLock(path, ops, later);
  ASSERT_TRUE(taken) << taken.error().Message();
  EXPECT_TRUE(taken->has_value());
  EXPECT_EQ(testing::ReadTestFile(lockFile), EncodeLockHolder(ThisHolder()));
  taken->reset();
  // What is left is the killed one's temporary file, for the clean-up of leftovers.
  for (const auto& name : OthersIn(path.parent_path())) {
    EXPECT_TRUE(base::IsAtomicTempName(name)) << "left behind: " << name;
  }
}

// Three launchers over the lock file of one that was killed: whatever moment of one's takeover
// the other two come at, no more than one holds the lock, the file names that one, and no lock
// of another is removed or set aside. The first launcher's k-th change to the folder's entries
// lets a second try first, and its j-th one a third. The one killed was this launcher (its
// process gone here) or an older one (its record an hour old).
TEST(FileLockWithoutFlock, ThreeOverAStaleLockNeverHoldItTogether) {
  size_t points = 0;
  for (const bool older : {true, false})
    for (size_t k = 1;; ++k) {
      bool reached = false;
      for (size_t j = k + 1;; ++j) {
        SCOPED_TRACE(std::string(older ? "older" : "this") + " launcher's lock, second at change " +
                     std::to_string(k) + ", third at change " + std::to_string(j));
        testing::TempDir dir;
        const auto path = dir / "update/update.lock";
        const fs::path lockFile = path.string() + ".pid";
        if (older) {
          testing::WriteTestFile(lockFile, std::to_string(GonePid()) + " 1\n");
          SetModified(lockFile, 1h);
        } else {
          testing::WriteTestFile(lockFile, GoneHolderRecord());
        }
        std::unique_ptr<ForkedHolder> second, third;
        NoFileLocks ops;
        ops.onChange = [&](size_t n, const base::FileCall&) {
          if (n == k) second = std::make_unique<ForkedHolder>(path);
          if (n == j) third = std::make_unique<ForkedHolder>(path);
        };
        auto first = FileLock::TryLock(path, ops);
        ASSERT_TRUE(first) << first.error().Message();
        reached = second != nullptr;
        if (!reached) break;
        ++points;
        std::vector<pid_t> holders;
        if (first->has_value()) holders.push_back(::getpid());
        if (second->Holds()) holders.push_back(second->Pid());
        if (third && third->Holds()) holders.push_back(third->Pid());
        ASSERT_LE(holders.size(), 1u) << ::testing::PrintToString(holders);
        if (!holders.empty()) {
          auto named = ParseLockHolder(testing::ReadTestFile(lockFile));
          ASSERT_TRUE(named);
          EXPECT_EQ(named->pid, holders[0]);
        }
        const bool thirdCame = third != nullptr;
        first->reset();
        second.reset();
        third.reset();
        const auto left = OthersIn(path.parent_path(), {"update.lock.pid"});
        EXPECT_EQ(left, std::vector<std::string>{}) << "left behind";
        if (!thirdCame) break;
      }
      if (!reached) break;
    }
  RecordProperty("interleavings", static_cast<int>(points));
  EXPECT_GT(points, 3u);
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
