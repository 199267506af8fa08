#pragma once
// Test helper of the signers' tests: a change of one byte of a file that leaves its size and its
// modification time as they were, so that only the content itself tells it. The signers read
// a file twice (hashed, then copied into the signature); a QuietChange made between the reads
// is what a check of the file's metadata cannot see.
//
// Used by one test at a time; not thread-safe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace orvane::cli::test {

class QuietChange {
 public:
  enum class Way {
    // Written through a MAP_SHARED mapping to a page that is already dirty: the kernel stamps
    // the modification time when a clean page is first written (the write fault), not again
    // until writeback has cleaned it.
    kSharedMapping,
    // Written in place, then the modification time set back (anyone who may write the file may
    // set its times).
    kTimeSetBack,
  };

  static std::string Name(Way way) {
    return way == Way::kSharedMapping ? "through a shared mapping" : "modification time set back";
  }

  // Before the signer opens the file: for kSharedMapping, maps it and dirties the page of the
  // byte in its middle (writing the byte's own value), so that the time the signer sees is the
  // one stamped for that page.
  QuietChange(const std::filesystem::path& file, Way way) : file_(file), way_(way) {
    fd_ = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd_, 0) << file;
    struct stat st {};
    EXPECT_EQ(::fstat(fd_, &st), 0);
    size_ = static_cast<size_t>(st.st_size);
    middle_ = size_ / 2;
    if (way_ != Way::kSharedMapping || fd_ < 0 || size_ == 0) return;
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    EXPECT_NE(p, MAP_FAILED);
    if (p == MAP_FAILED) return;
    map_ = static_cast<volatile uint8_t*>(p);
    map_[middle_] = map_[middle_];
  }
  QuietChange(const QuietChange&) = delete;
  QuietChange& operator=(const QuietChange&) = delete;
  ~QuietChange() {
    if (map_ != nullptr) ::munmap(const_cast<uint8_t*>(map_), size_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Between the signer's reads: the byte in the middle of the file changed, its size and (but
  // for a writeback of the mapped page in the meantime) its modification time as they were.
  void Apply() {
    if (map_ != nullptr) {
      map_[middle_] = static_cast<uint8_t>(map_[middle_] ^ 0x01);
      return;
    }
    struct stat before {};
    ASSERT_EQ(::fstat(fd_, &before), 0);
    uint8_t b = 0;
    ASSERT_EQ(::pread(fd_, &b, 1, static_cast<off_t>(middle_)), 1);
    b ^= 0x01;
    ASSERT_EQ(::pwrite(fd_, &b, 1, static_cast<off_t>(middle_)), 1);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd_, times), 0);
  }

 private:
  std::filesystem::path file_;
  Way way_;
  int fd_ = -1;
  size_t size_ = 0;
  size_t middle_ = 0;
  volatile uint8_t* map_ = nullptr;
};

}  // namespace orvane::cli::test
