/*
 * Checks the hashing functions against known SHA-256 values, with file tests writing into a fresh
 * TempDir. HashFile must cover the file's whole content and wrap the open error for a missing
 * file. VerifyFileHash must compare digests as case-sensitive text and pass HashFile's error
 * through.
 */
#include "internal/updater/hash.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace orvane::updater {
namespace {

using testing::TempDir;
using testing::WriteTestFile;

constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(HashBytes, KnownDigests) {
  EXPECT_EQ(HashBytes(std::string_view("abc")), kAbc);
  EXPECT_EQ(HashBytes(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HashFile, HashesTheWholeFile) {
  TempDir dir;
  WriteTestFile(dir / "a.bin", "abc");
  auto h = HashFile(dir / "a.bin");
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, kAbc);
  auto missing = HashFile(dir / "none");
  ASSERT_FALSE(missing);
  // The prefix comes from HashFile's wrap, and the rest from the open failure, path included.
  EXPECT_EQ(missing.error().Message(),
            "failed to read file: open " + (dir / "none").string() + ": no such file or directory");
}

TEST(VerifyFileHash, ComparesAsCaseSensitiveText) {
  TempDir dir;
  WriteTestFile(dir / "a.bin", "abc");
  EXPECT_TRUE(VerifyFileHash(dir / "a.bin", kAbc));
  std::string upper = kAbc;
  // Only the letters a–f change, so the digest means the same but its text differs.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto r = VerifyFileHash(dir / "a.bin", upper);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "hash mismatch: expected " + upper + ", got " + kAbc);
  auto missing = VerifyFileHash(dir / "none", kAbc);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("failed to read file: "));
}

}  // namespace
}  // namespace orvane::updater
