#include "internal/base/byte_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace orvane::base {
namespace {

namespace fs = std::filesystem;
using orvane::testing::TempDir;
using orvane::testing::WriteTestFile;

// A content whose every block differs, so that a block read out of place shows.
std::string Numbered(size_t size) {
  std::string s;
  for (size_t i = 0; s.size() < size; ++i) s += std::to_string(i) + ",";
  s.resize(size);
  return s;
}

// What Read hands over, joined, and how many blocks it took.
struct Taken {
  std::string bytes;
  size_t blocks = 0;
  size_t largest = 0;
};

Result<Taken> TakeAll(const ByteSource& source, uint64_t offset, uint64_t length) {
  Taken t;
  auto read = source.Read(offset, length, [&t](BytesView block) -> Result<void> {
    t.largest = std::max(t.largest, block.size());
    t.bytes += AsText(block);
    ++t.blocks;
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return t;
}

FileSource OpenOrFail(const fs::path& path) {
  auto f = FileSource::Open(path);
  EXPECT_TRUE(f) << (f ? "" : f.error().Message());
  EXPECT_TRUE(f && *f) << path << " was not taken as a file of known size";
  return std::move(**f);
}

TEST(FileSourceTest, ReadsRangesInBlocks) {
  TempDir dir;
  const std::string content = Numbered(2 * ByteSource::kBlockSize + 12345);
  WriteTestFile(dir / "doc.bin", content);
  FileSource f = OpenOrFail(dir / "doc.bin");
  EXPECT_EQ(f.Size(), content.size());
  struct Case {
    uint64_t offset, length;
    size_t blocks;
  } cases[] = {
      {0, content.size(), 3},
      {0, 0, 0},
      {7, 1, 1},
      {ByteSource::kBlockSize - 3, ByteSource::kBlockSize + 6, 2},
      {content.size() - 1, 1, 1},
      {content.size(), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    auto t = TakeAll(f, c.offset, c.length);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->bytes, content.substr(c.offset, c.length));
    EXPECT_EQ(t->blocks, c.blocks);
    EXPECT_LE(t->largest, ByteSource::kBlockSize);
  }
  std::vector<uint8_t> out(10);
  ASSERT_TRUE(f.ReadAt(1000, out));
  EXPECT_EQ(std::string(out.begin(), out.end()), content.substr(1000, 10));
}

TEST(FileSourceTest, RangesPastTheEndAreRefused) {
  TempDir dir;
  WriteTestFile(dir / "doc.bin", "0123456789");
  FileSource f = OpenOrFail(dir / "doc.bin");
  MemorySource m(AsBytes(std::string_view("0123456789")));
  const ByteSource* sources[] = {&f, &m};
  for (const ByteSource* source : sources) {
    EXPECT_FALSE(TakeAll(*source, 5, 6));
    EXPECT_FALSE(TakeAll(*source, 11, 0));
    EXPECT_FALSE(TakeAll(*source, UINT64_MAX, 2));
    std::vector<uint8_t> out(3);
    auto past = source->ReadAt(8, out);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().Message(), "read: bytes 8 to 11 asked of a source of 10 bytes");
  }
}

// The block taker's error ends the read with it.
TEST(FileSourceTest, TheTakersErrorEndsTheRead) {
  TempDir dir;
  WriteTestFile(dir / "doc.bin", Numbered(3 * ByteSource::kBlockSize));
  FileSource f = OpenOrFail(dir / "doc.bin");
  int calls = 0;
  auto read = f.Read(0, f.Size(), [&calls](BytesView) -> Result<void> {
    if (++calls == 2) return Fail("write: no space left on device");
    return {};
  });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "write: no space left on device");
  EXPECT_EQ(calls, 2);
}

// A file that changes after it was opened is refused, by its size or by its modification
// time; one that shrinks under a read ends that read.
TEST(FileSourceTest, AChangedFileIsRefused) {
  TempDir dir;
  const std::string content = Numbered(ByteSource::kBlockSize + 100);
  const std::string changed =
      "read " + (dir / "doc.bin").string() + ": the file changed while it was read";
  struct Case {
    const char* name;
    void (*change)(const fs::path&);
    bool readFails;  // the read itself fails (the file is shorter than it was)
  } cases[] = {
      {"grown", [](const fs::path& p) { WriteTestFile(p, Numbered(ByteSource::kBlockSize + 101)); },
       false},
      {"shrunk", [](const fs::path& p) { fs::resize_file(p, 10); }, true},
      {"touched",
       [](const fs::path& p) {
         // The same bytes, another modification time (a rewrite within one tick of the
         // file system's clock would keep it: the time is set here).
         const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 5}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteTestFile(dir / "doc.bin", content);
    FileSource f = OpenOrFail(dir / "doc.bin");
    auto first = TakeAll(f, 0, f.Size());
    ASSERT_TRUE(first) << first.error().Message();
    ASSERT_TRUE(f.CheckUnchanged());
    c.change(dir / "doc.bin");
    auto unchanged = f.CheckUnchanged();
    ASSERT_FALSE(unchanged);
    EXPECT_EQ(unchanged.error().Message(), changed);
    auto second = TakeAll(f, 0, f.Size());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(), changed);
    if (c.readFails) {
      std::vector<uint8_t> out(100);
      auto at = f.ReadAt(f.Size() - 100, out);
      ASSERT_FALSE(at);
      EXPECT_EQ(at.error().Message(), changed);
    }
  }
}

// Files that cannot be read by offset up to the size they report are left to be read whole.
TEST(FileSourceTest, FilesWhoseSizeSaysNothingAreNotTaken) {
  TempDir dir;
  WriteTestFile(dir / "empty", "");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Held open for writing, so that opening it for reading does not wait.
  const int writer = ::open((dir / "fifo").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  std::vector<fs::path> paths = {dir / "empty", dir / "fifo", "/dev/null"};
  for (const char* p : {"/proc/self/mountinfo", "/sys/class/net/lo/address"}) {
    std::error_code ec;
    if (fs::exists(p, ec)) paths.push_back(p);
  }
  for (const fs::path& p : paths) {
    SCOPED_TRACE(p);
    auto f = FileSource::Open(p);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_FALSE(*f);
  }
  ::close(writer);
  auto missing = FileSource::Open(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "open " + (dir / "missing").string() + ": no such file or directory");
}

TEST(MemorySourceTest, HandsOverItsBytesInOneBlock) {
  const std::string content = Numbered(3 * ByteSource::kBlockSize);
  MemorySource m(AsBytes(content));
  EXPECT_EQ(m.Size(), content.size());
  auto t = TakeAll(m, 5, content.size() - 10);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->blocks, 1u);
  EXPECT_EQ(t->bytes, content.substr(5, content.size() - 10));
  EXPECT_TRUE(m.CheckUnchanged());
}

}  // namespace
}  // namespace orvane::base
