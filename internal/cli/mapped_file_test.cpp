#include "internal/cli/mapped_file.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace orvane::cli {
namespace {

using orvane::testing::ReadTestFile;
using orvane::testing::TempDir;
using orvane::testing::WriteTestFile;

TEST(MappedFileTest, ViewsTheWholeFile) {
  TempDir dir;
  std::string content(100'000, 'x');
  content[99'999] = 'y';
  WriteTestFile(dir / "doc.bin", content);
  Result<MappedFile> f = MappedFile::Open(dir / "doc.bin");
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_EQ(f->Size(), content.size());
  EXPECT_EQ(std::string(AsText(f->View())), content);
  MappedFile moved = std::move(*f);
  EXPECT_EQ(moved.Size(), content.size());
  EXPECT_EQ(f->Size(), 0u);
}

TEST(MappedFileTest, EmptyFileIsAnEmptyView) {
  TempDir dir;
  WriteTestFile(dir / "empty", "");
  Result<MappedFile> f = MappedFile::Open(dir / "empty");
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Size(), 0u);
}

// Files under /proc report a size of 0 and still have content: all of it is read.
TEST(MappedFileTest, AFileWhoseSizeReadsZeroIsReadToItsEnd) {
  const std::filesystem::path proc = "/proc/self/mountinfo";  // many lines, size 0 on stat
  ASSERT_EQ(std::filesystem::file_size(proc), 0u);
  Result<MappedFile> f = MappedFile::Open(proc);
  ASSERT_TRUE(f) << f.error().Message();
  // The same content as a plain read of the file gives (this process's mounts, unchanged).
  const std::string want = ReadTestFile(proc);
  ASSERT_GT(want.size(), 0u);
  EXPECT_EQ(std::string(AsText(f->View())), want);
  MappedFile moved = std::move(*f);
  EXPECT_EQ(moved.Size(), want.size());
  EXPECT_EQ(std::string(AsText(moved.View())), want);
}

TEST(MappedFileTest, ErrorsNameThePath) {
  TempDir dir;
  Result<MappedFile> missing = MappedFile::Open(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("missing"), std::string::npos);
  EXPECT_NE(missing.error().Message().find("open "), std::string::npos);
  Result<MappedFile> folder = MappedFile::Open(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().Message().find(dir.path().string()), std::string::npos);
}

}  // namespace
}  // namespace orvane::cli
