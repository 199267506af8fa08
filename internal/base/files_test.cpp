#include "internal/base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "testing/file_faults.h"
#include "testing/temp_dir.h"

namespace orvane::base {
namespace {

using orvane::testing::ReadTestFile;
using orvane::testing::TempDir;
using orvane::testing::WriteTestFile;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Files, MakeDirsUsesTheExactModeWhateverTheUmask) {
  TempDir dir;
  mode_t old = ::umask(077);
  auto r = MakeDirs(dir / "a/b/c", 0755);
  ::umask(old);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ModeOf(dir / "a"), 0755u);
  EXPECT_EQ(ModeOf(dir / "a/b/c"), 0755u);
  EXPECT_TRUE(MakeDirs(dir / "a/b/c"));  // existing is fine
  WriteTestFile(dir / "file", "x");
  auto bad = MakeDirs(dir / "file/sub");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Contains("not a directory")) << bad.error().Message();
}

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporaries) {
  TempDir dir;
  fs::path p = dir / "record.json";
  ASSERT_TRUE(WriteFileAtomic(p, std::string_view("first"), 0600));
  EXPECT_EQ(ModeOf(p), 0600u);
  ASSERT_TRUE(WriteFileAtomic(p, std::string_view("second, longer"), 0644));
  EXPECT_EQ(ReadTestFile(p), "second, longer");
  EXPECT_EQ(ModeOf(p), 0644u);
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir.path())) entries += e.exists() ? 1 : 0;
  EXPECT_EQ(entries, 1);
  EXPECT_FALSE(WriteFileAtomic(dir / "missing/x", std::string_view("x"), 0644));
}

TEST(Files, CreateFileAtomicNeverReplaces) {
  TempDir dir;
  fs::path p = dir / "config.json";
  EXPECT_TRUE(*CreateFileAtomic(p, "mine", 0644));
  EXPECT_FALSE(*CreateFileAtomic(p, "theirs", 0644));
  EXPECT_EQ(ReadTestFile(p), "mine");
}

TEST(Files, ConcurrentReadersSeeOldOrNewNeverHalf) {
  TempDir dir;
  fs::path p = dir / "f";
  const std::string a(100000, 'a'), b(200000, 'b');
  ASSERT_TRUE(WriteFileAtomic(p, std::string_view(a), 0644));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::jthread reader([&] {
    while (!stop) {
      auto r = ReadFile(p);
      if (!r || (*r != a && *r != b)) torn++;
    }
  });
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(WriteFileAtomic(p, std::string_view(i % 2 ? a : b), 0644));
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

// Entries of a folder (hidden temporary files included).
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicFile, NothingIsLeftWithoutACommit) {
  TempDir dir;
  const fs::path target = dir / "record.json";
  WriteTestFile(target, "old");
  {
    auto f = AtomicFile::Create(target, {.mode = 0600});
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_TRUE(f->Write("half of a new"));
    EXPECT_EQ(f->TempPath().parent_path(), dir.path());
    EXPECT_TRUE(f->TempPath().filename().string().starts_with(".record.json.tmp"));
    EXPECT_EQ(ModeOf(f->TempPath()), 0600u);
  }  // dropped: the temporary file goes, the target stays as it was
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"record.json"});
  EXPECT_EQ(ReadTestFile(target), "old");

  auto f = AtomicFile::Create(target, {.mode = 0644});
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Write("new"));
  ASSERT_TRUE(f->Write(" record"));
  ASSERT_TRUE(f->Commit());
  EXPECT_EQ(ReadTestFile(target), "new record");
  EXPECT_EQ(ModeOf(target), 0644u);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"record.json"});
  EXPECT_FALSE(f->Commit());  // once only
}

TEST(AtomicFile, ModesAreExactOrLessTheUmask) {
  TempDir dir;
  mode_t old = ::umask(027);
  auto exact = AtomicFile::Create(dir / "exact", {.mode = 0644, .exactMode = true});
  auto masked = AtomicFile::Create(dir / "masked", {.mode = 0666, .exactMode = false});
  ::umask(old);
  ASSERT_TRUE(exact && masked);
  ASSERT_TRUE(exact->Commit());
  ASSERT_TRUE(masked->Commit());
  EXPECT_EQ(ModeOf(dir / "exact"), 0644u);
  EXPECT_EQ(ModeOf(dir / "masked"), 0640u);
}

TEST(AtomicFile, AFixedTemporaryNameReplacesALeftover) {
  TempDir dir;
  const fs::path target = dir / "app.zip";
  const fs::path temp = dir / "app.zip.tmp";
  WriteTestFile(temp, "leftover of a broken run");
  ASSERT_EQ(::chmod(temp.c_str(), 0777), 0);
  auto f = AtomicFile::Create(target, {.mode = 0600, .exactMode = false, .tempPath = temp});
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->TempPath(), temp);
  EXPECT_EQ(ModeOf(temp), 0600u);  // a fresh file, not the leftover's mode
  ASSERT_TRUE(f->Write("zip"));
  ASSERT_TRUE(f->Close());
  EXPECT_EQ(ReadTestFile(temp), "zip");
  EXPECT_FALSE(f->Write("more"));  // closed
  ASSERT_TRUE(f->Commit());
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"app.zip"});

  // A temporary path that cannot be made: a folder with content stands there.
  WriteTestFile(temp / "inside", "x");
  auto blocked = AtomicFile::Create(target, {.tempPath = temp});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Message().starts_with("remove " + temp.string() + ": "))
      << blocked.error().Message();
}

TEST(AtomicFile, AFailedRenameKeepsTheFileForARetryOrTheCaller) {
  TempDir dir;
  const fs::path target = dir / "Orvane.Core";
  fs::create_directories(target / "busy");  // a folder with content is in the way
  auto f = AtomicFile::Create(target, {.mode = 0755});
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Write("program"));
  auto first = f->Commit();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Message().starts_with("rename " + target.string() + ": "))
      << first.error().Message();
  EXPECT_TRUE(fs::exists(f->TempPath()));
  fs::remove_all(target);
  ASSERT_TRUE(f->Commit());  // retried
  EXPECT_EQ(ReadTestFile(target), "program");

  // A caller's own renaming step, and a file the caller keeps after it failed.
  auto g = AtomicFile::Create(target, {.tempPath = dir / "Orvane.Core.tmp"});
  ASSERT_TRUE(g);
  auto refused = g->CommitWith([](const Dir&, const std::string&,
                                  const std::string&) -> Result<void> { return Fail("refused"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "refused");
  g->Keep();
  g = std::move(*AtomicFile::Create(dir / "other", {}));
  EXPECT_TRUE(fs::exists(dir / "Orvane.Core.tmp"));
}

// A flush that fails (here: the descriptor made a pipe's, on which fsync(2) fails with
// EINVAL, as it fails with EIO on a failing device) ends the file: the temporary file goes at
// once, the target keeps the old content, and no retry can install what may not be on the
// device, whether the failure came from Close or from inside Commit.
TEST(AtomicFile, AFailedFlushIsFinal) {
  struct Case {
    const char* name;
    bool closeFirst;
  };
  for (const Case& c : {Case{"Close", true}, Case{"Commit", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir / "Orvane.Core";
    WriteTestFile(target, "installed program");
    auto f = AtomicFile::Create(target, {.mode = 0755, .tempPath = dir / "Orvane.Core.tmp"});
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_TRUE(f->Write("restored program"));
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ASSERT_GE(::dup2(pipeFds[1], f->Fd()), 0);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);

    auto failed = c.closeFirst ? f->Close() : f->Commit();
    ASSERT_FALSE(failed);
    const std::string text = failed.error().Message();
    EXPECT_EQ(text, "sync " + (dir / "Orvane.Core.tmp").string() + ": invalid argument");
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"Orvane.Core"});
    for (int retry = 0; retry < 2; ++retry) {
      auto again = f->Commit();
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().Message(), text);
      auto closed = f->Close();
      ASSERT_FALSE(closed);
      EXPECT_EQ(closed.error().Message(), text);
    }
    auto absent = f->CommitIfAbsent();
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().Message(), text);
    EXPECT_EQ(ReadTestFile(target), "installed program");
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"Orvane.Core"});
  }
}

// A symbolic link is never written through: one at the target is replaced by the new file
// (rename(2) replaces the link, not what it points to), and one planted at a fixed temporary
// name is removed before the temporary file is made (O_NOFOLLOW as a second guard).
TEST(AtomicFile, SymbolicLinksAreReplacedNotFollowed) {
  TempDir dir;
  const fs::path elsewhere = dir / "elsewhere";
  WriteTestFile(elsewhere, "not ours");
  struct Case {
    const char* name;
    fs::path link;  // where the link stands
    AtomicFile::Options options;
  };
  const fs::path target = dir / "config.json";
  const Case cases[] = {
      {"at the target", target, {}},
      {"at the temporary name", dir / "app.zip.tmp", {.tempPath = dir / "app.zip.tmp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(target, ec);
    fs::create_symlink(elsewhere, c.link);
    auto f = AtomicFile::Create(target, c.options);
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_TRUE(f->Write("new"));
    ASSERT_TRUE(f->Commit());
    EXPECT_EQ(ReadTestFile(elsewhere), "not ours");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(ReadTestFile(target), "new");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "app.zip.tmp")));
  }
  // A dangling link at the target is replaced too; nothing is made where it pointed.
  fs::remove(target);
  fs::create_symlink(dir / "nowhere", target);
  ASSERT_TRUE(WriteFileAtomic(target, "whole", 0644));
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(ReadTestFile(target), "whole");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(AtomicFile, CommitIfAbsentNeverReplaces) {
  TempDir dir;
  const fs::path target = dir / "config.json";
  for (const char* content : {"first", "second"}) {
    auto f = AtomicFile::Create(target, {});
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write(content));
    auto made = f->CommitIfAbsent();
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, std::string(content) == "first");
  }
  EXPECT_EQ(ReadTestFile(target), "first");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(Files, CopyAllCopiesEverything) {
  TempDir dir;
  const std::string big(200000, 'z');
  WriteTestFile(dir / "src", big);
  UniqueFd in(::open((dir / "src").c_str(), O_RDONLY));
  auto out = AtomicFile::Create(dir / "dst", {});
  ASSERT_TRUE(in.valid() && out);
  ASSERT_TRUE(CopyAll(in.get(), dir / "src", out->Fd()));
  ASSERT_TRUE(out->Commit());
  EXPECT_EQ(ReadTestFile(dir / "dst"), big);
  auto bad = CopyAll(-1, dir / "nothing", 1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("read " + (dir / "nothing").string() + ": "));
}

TEST(Files, ReadErrorsNameThePath) {
  TempDir dir;
  auto r = ReadFile(dir / "nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open " + (dir / "nope").string() + ": no such file or directory");
  WriteTestFile(dir / "big", std::string(100, 'x'));
  EXPECT_FALSE(ReadFileLimited(dir / "big", 99));
  EXPECT_TRUE(ReadFileLimited(dir / "big", 100));
}

TEST(Files, AppendKeepsEarlierContent) {
  TempDir dir;
  fs::path p = dir / "log";
  for (const char* line : {"one\n", "two\n"}) {
    auto fd = OpenAppend(p, 0644);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(WriteAll(fd->get(), line));
  }
  EXPECT_EQ(ReadTestFile(p), "one\ntwo\n");
  EXPECT_EQ(ModeOf(p), 0644u);
}

TEST(Files, ExecutableDirIsTheTestBinarysFolder) {
  auto dir = ExecutableDir();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(fs::exists(*dir / "base_test"));
}

// Every call that an atomic write makes goes through its FileOps; whichever of them fails, the
// target holds the old content or the new, whole, and no temporary file stays.
TEST(AtomicFile, AFailureAtAnyCallLeavesTheOldFileOrTheNew) {
  TempDir dir;
  const fs::path target = dir / "record.json";
  orvane::testing::FileFaults faults;
  faults.Arm({});
  ASSERT_TRUE(WriteFileAtomic(target, "old", 0644, faults));
  const size_t calls = faults.Calls();
  EXPECT_GE(calls, 7u);  // open, fchmod, write, fsync, close, rename, and the folder's flush
  for (size_t n = 1; n <= calls; ++n) {
    SCOPED_TRACE(n);
    WriteTestFile(target, "old");
    faults.Arm({.at = n, .error = orvane::testing::FileFaults::kTypical});
    auto r = WriteFileAtomic(target, "new content", 0644, faults);
    EXPECT_TRUE(faults.Fired());
    const std::string now = ReadTestFile(target);
    EXPECT_TRUE(now == "old" || now == "new content") << now;
    // A success is the new content (a failed flush of the folder after the rename is passed
    // over); a failure left the old.
    EXPECT_EQ(now == "new content", r.has_value()) << faults.Log()[n - 1];
    for (const auto& e : fs::directory_iterator(dir.path())) {
      EXPECT_FALSE(IsAtomicTempName(e.path().filename().string())) << e.path();
    }
  }
}

TEST(Files, AtomicTempNames) {
  const std::pair<const char*, const char*> yes[] = {
      {".version.json.tmp0123456789abcdef", "version.json"},
      {".x.tmp00000000000000ff", "x"},
      {"..x.tmp.tmp00000000000000ff", ".x.tmp"}};
  for (const auto& [name, target] : yes) {
    EXPECT_TRUE(IsAtomicTempName(name)) << name;
    EXPECT_EQ(AtomicTempTarget(name), std::optional<std::string_view>(target)) << name;
  }
  for (const char* no :
       {"version.json.tmp0123456789abcdef", "..tmp0123456789abcdef", ".x.tmp0123456789ABCDEF",
        ".x.tmp0123456789abcde", ".x.tmp", ".x.old0123456789abcdef", "x.tmp"}) {
    EXPECT_FALSE(IsAtomicTempName(no)) << no;
    EXPECT_EQ(AtomicTempTarget(no), std::nullopt) << no;
  }
  // The names AtomicFile makes are such names.
  TempDir dir;
  auto f = AtomicFile::Create(dir / "config.json", {});
  ASSERT_TRUE(f);
  EXPECT_TRUE(IsAtomicTempName(f->TempPath().filename().string())) << f->TempPath();
}

TEST(Files, RemoveFileAndRemoveAll) {
  TempDir dir;
  EXPECT_TRUE(RemoveFile(dir / "missing"));
  EXPECT_TRUE(RemoveAll(dir / "missing"));
  fs::create_directory(dir / "empty");
  EXPECT_TRUE(RemoveFile(dir / "empty"));
  EXPECT_FALSE(fs::exists(dir / "empty"));
  WriteTestFile(dir / "full/inner", "x");
  auto refused = RemoveFile(dir / "full");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("remove " + (dir / "full").string() + ": "))
      << refused.error().Message();

  // A tree with a link out of it: the link goes, what it points at stays.
  WriteTestFile(dir / "outside/keep", "kept");
  WriteTestFile(dir / "tree/a/b/file", "x");
  fs::create_directory_symlink(dir / "outside", dir / "tree/a/link");
  ASSERT_TRUE(RemoveAll(dir / "tree"));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_EQ(ReadTestFile(dir / "outside/keep"), "kept");
}

TEST(Files, ReadAllReadsWhatTheFileGives) {
  // /proc files report a size of 0.
  UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  auto text = ReadAll(fd.get(), "/proc/self/status");
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_NE(text->find("Name:"), std::string::npos);
  UniqueFd again(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  auto cut = ReadAll(again.get(), "/proc/self/status", 10);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "read /proc/self/status: file larger than 10 bytes");
}

}  // namespace
}  // namespace orvane::base
