#include "internal/base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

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

}  // namespace
}  // namespace orvane::base
