#include "internal/manifest/nonce.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace orvane::manifest {
namespace {

using Nonce = std::array<uint8_t, 16>;

Nonce Draw() {
  Nonce n{};
  EXPECT_TRUE(DrawNonceBytes(n));
  return n;
}

// Every byte handed out once: nonces drawn on several threads, across many blocks, never meet.
TEST(DrawNonceBytes, NoTwoNoncesMeetAcrossThreadsAndBlocks) {
  constexpr int kThreads = 4;
  constexpr int kEach = 3 * static_cast<int>(kNonceBlockBytes / sizeof(Nonce)) + 7;
  std::mutex mu;
  std::set<Nonce> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<Nonce> mine;
      for (int i = 0; i < kEach; ++i) mine.push_back(Draw());
      std::lock_guard lock(mu);
      seen.insert(mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

// Draws of other sizes: a few bytes, a whole block, more than a block.
TEST(DrawNonceBytes, AnySize) {
  for (size_t size : {size_t{1}, size_t{31}, kNonceBlockBytes, kNonceBlockBytes + 1}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> a(size), b(size);
    ASSERT_TRUE(DrawNonceBytes(a));
    ASSERT_TRUE(DrawNonceBytes(b));
    if (size >= 16) {
      EXPECT_NE(a, b);
    }
  }
}

// A child after fork draws bytes of its own, not the rest of the block it inherited.
TEST(DrawNonceBytes, AForkedChildDrawsItsOwn) {
  (void)Draw();  // the block is drawn, most of it still to hand out
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Nonce n{};
    const bool ok = static_cast<bool>(DrawNonceBytes(n));
    const ssize_t written = ::write(pipeFds[1], n.data(), n.size());
    ::_exit(ok && written == static_cast<ssize_t>(n.size()) ? 0 : 1);
  }
  ::close(pipeFds[1]);
  const Nonce parent = Draw();
  Nonce fromChild{};
  size_t got = 0;
  while (got < fromChild.size()) {
    const ssize_t n = ::read(pipeFds[0], fromChild.data() + got, fromChild.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, fromChild.size());
  EXPECT_NE(fromChild, parent);
}

}  // namespace
}  // namespace orvane::manifest
