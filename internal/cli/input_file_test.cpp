#include "internal/cli/input_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "internal/base/files.h"
#include "testing/temp_dir.h"

namespace orvane::cli {
namespace {

namespace fs = std::filesystem;
using orvane::testing::ReadTestFile;
using orvane::testing::TempDir;
using orvane::testing::WriteTestFile;

TEST(InputFileTest, ReadsTheWholeFile) {
  TempDir dir;
  std::string content(100'000, 'x');
  content[99'999] = 'y';
  WriteTestFile(dir / "doc.bin", content);
  Result<InputFile> f = InputFile::Read(dir / "doc.bin");
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_EQ(f->Size(), content.size());
  EXPECT_EQ(std::string(AsText(f->View())), content);
  InputFile moved = std::move(*f);
  EXPECT_EQ(moved.Size(), content.size());
  EXPECT_EQ(f->Size(), 0u);
}

TEST(InputFileTest, EmptyFileIsAnEmptyView) {
  TempDir dir;
  WriteTestFile(dir / "empty", "");
  Result<InputFile> f = InputFile::Read(dir / "empty");
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Size(), 0u);
}

// Files whose reported size is not their content's: what a plain read gives is read, all of
// it.
class InputFileSize : public ::testing::TestWithParam<const char*> {};

TEST_P(InputFileSize, ReportedSizeIsNoLimitToTheRead) {
  const fs::path path = GetParam();
  std::error_code ec;
  if (!fs::exists(path, ec)) GTEST_SKIP() << path << " is not here";
  // The same content as a plain read of the file gives (this process's mounts, unchanged).
  const std::string want = ReadTestFile(path);
  ASSERT_GT(want.size(), 0u);
  ASSERT_NE(fs::file_size(path), want.size()) << "the file reports its size now";
  Result<InputFile> f = InputFile::Read(path);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(std::string(AsText(f->View())), want);
}

INSTANTIATE_TEST_SUITE_P(Files, InputFileSize,
                         ::testing::Values(
                             // reports 0
                             "/proc/self/mountinfo",
                             // a sysfs attribute: reports 4096, and mmap(2) refuses it (ENODEV)
                             "/sys/class/net/lo/address"),
                         [](const auto& info) {
                           return std::string(info.index == 0 ? "Proc" : "Sys");
                         });

// A pipe has no size at all; its content (larger than the first buffer) is read to the end
// that its writer makes.
TEST(InputFileTest, APipeIsReadToItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string content;
  for (int i = 0; content.size() < 300'000; ++i) content += std::to_string(i) + ",";
  std::thread writer([&] {
    size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::write(fds[1], content.data() + done, content.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  Result<InputFile> f = InputFile::Read("/dev/fd/" + std::to_string(fds[0]));
  // What the read left (nothing when it read to the end) goes, so that the writer ends.
  (void)base::ReadAll(fds[0], "pipe");
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(std::string(AsText(f->View())), content);
}

// The content is the reader's own: a file that shrinks after it was read (while the signature
// is made) changes nothing in it.
TEST(InputFileTest, AFileThatShrinksAfterTheReadLeavesTheContentWhole) {
  TempDir dir;
  const std::string content(3 * 4096 + 17, 'z');
  WriteTestFile(dir / "doc.bin", content);
  Result<InputFile> f = InputFile::Read(dir / "doc.bin");
  ASSERT_TRUE(f) << f.error().Message();
  fs::resize_file(dir / "doc.bin", 0);
  EXPECT_EQ(std::string(AsText(f->View())), content);
}

TEST(InputFileTest, ErrorsNameThePath) {
  TempDir dir;
  Result<InputFile> missing = InputFile::Read(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "open " + (dir / "missing").string() + ": no such file or directory");
  Result<InputFile> folder = InputFile::Read(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), "read " + dir.path().string() + ": is a directory");
}

}  // namespace
}  // namespace orvane::cli
