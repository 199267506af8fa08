#include "internal/logger/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/log.h"
#include "internal/debug/debug.h"
#include "testing/temp_dir.h"

namespace orvane::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using base::TimePoint;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

size_t OpenFds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

mode_t Mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

class SignatureLog : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("XDG_DATA_HOME", home_.string());
    detail::ResetForTesting(&clock_);
    debug::Init(clock_);
  }
  void TearDown() override {
    debug::Disable();
    debug::Init(base::SystemClock());
    base::UninstallStructuredLogger();
    detail::ResetForTesting(nullptr);
  }
  fs::path LogDir() const { return home_ / "Orvane" / "logs"; }
  fs::path LogPath() const { return LogDir() / "signature.log"; }
  static std::string Read(const fs::path& p) {
    return fs::exists(p) ? orvane::testing::ReadTestFile(p) : std::string();
  }
  std::string Stamp() const {
    return base::FormatLocal(clock_.Now(), "%Y/%m/%d %H:%M:%S") + ".123456 ";
  }

  orvane::testing::TempDir dir_;
  fs::path home_ = dir_ / "data";  // does not exist yet
  orvane::testing::ScopedEnv env_;
  base::ManualClock clock_{TimePoint(seconds(1709634030) + microseconds(123456))};
};

TEST_F(SignatureLog, FirstCallCreatesFoldersAndFileWithTheLine) {
  ASSERT_FALSE(fs::exists(home_));
  LogSignature("SignDocument request from %s, level %s", "127.0.0.1", "bes-detached");
  EXPECT_EQ(Read(LogPath()), Stamp() + "SignDocument request from 127.0.0.1, level bes-detached\n");
  EXPECT_EQ(Mode(LogPath()), 0644u);
  EXPECT_EQ(Mode(home_ / "Orvane"), 0755u);
  EXPECT_EQ(Mode(LogDir()), 0755u);
  EXPECT_FALSE(fs::exists(LogDir() / "debug.log"));  // no copy outside a debug session

  clock_.Advance(seconds(2));
  LogSignature("signature uploaded");
  EXPECT_EQ(Lines(Read(LogPath())).back(), Stamp() + "signature uploaded");
}

TEST_F(SignatureLog, ExistingFileIsAppendedTo) {
  orvane::testing::WriteTestFile(LogPath(), "earlier line\n");
  InitSignatureLog();
  LogSignature("next");
  EXPECT_EQ(Read(LogPath()), "earlier line\n" + Stamp() + "next\n");
}

TEST_F(SignatureLog, LineBreakIsAddedOnlyWhenMissing) {
  debug::Enable(minutes(10));
  LogSignature("ends with a break\n");
  LogSignature("ends without");
  LogSignature("%s", "argument ends the line\n");  // escaped: the argument cannot end it
  debug::Disable();
  EXPECT_EQ(Read(LogPath()), Stamp() + "ends with a break\n" + Stamp() + "ends without\n" +
                                 Stamp() + "argument ends the line\\n\n");
  std::string debugLog = Read(LogDir() / "debug.log");
  EXPECT_NE(debugLog.find("\n[SIG] ends with a break\n[SIG] ends without\n"
                          "[SIG] argument ends the line\\n\n"),
            std::string::npos)
      << debugLog;
}

TEST_F(SignatureLog, UnwritableFolderGivesNoFileAndIsNotRetried) {
  // A regular file where a folder is expected: fails even for root.
  orvane::testing::WriteTestFile(dir_ / "blocker", "x");
  {
    orvane::testing::ScopedEnv env;
    env.Set("XDG_DATA_HOME", (dir_ / "blocker" / "data").string());
    size_t fds = OpenFds();
    LogSignature("first %d", 1);
    InitSignatureLog();
    EXPECT_EQ(OpenFds(), fds);
  }
  // The folder is usable now, but the process does not try again.
  LogSignature("second %d", 2);
  InitSignatureLog();
  EXPECT_FALSE(fs::exists(home_));

  // A debug session still gets its copies.
  debug::Enable(minutes(10));
  LogSignature("third %d", 3);
  debug::Disable();
  EXPECT_FALSE(fs::exists(LogPath()));
  EXPECT_NE(Read(LogDir() / "debug.log").find("[SIG] third 3\n"), std::string::npos);
}

TEST_F(SignatureLog, OpenedOncePerProcess) {
  LogSignature("in the first folder");
  orvane::testing::ScopedEnv env;
  fs::path other = dir_ / "other";
  env.Set("XDG_DATA_HOME", other.string());
  InitSignatureLog();
  LogSignature("still the first file");
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(Read(LogPath()),
            Stamp() + "in the first folder\n" + Stamp() + "still the first file\n");
}

TEST_F(SignatureLog, DebugSessionGetsTheUnstampedCopy) {
  debug::Enable(minutes(10));
  LogSignature("signing with slot %d of %s", 1, "AKIS");
  debug::Disable();
  EXPECT_EQ(Read(LogPath()), Stamp() + "signing with slot 1 of AKIS\n");
  std::string debugLog = Read(LogDir() / "debug.log");
  std::vector<std::string> lines = Lines(debugLog);
  ASSERT_GE(lines.size(), 4u);
  // Blank line, header, the enabled record, then the copy.
  EXPECT_EQ(lines[3], "[SIG] signing with slot 1 of AKIS");
  EXPECT_EQ(debugLog.find(Stamp()), std::string::npos);
}

TEST_F(SignatureLog, ArgumentsCannotForgeLines) {
  debug::Enable(minutes(10));
  const std::string url = "https://example.test/doc.pdf\n" + Stamp() + "forged\r";
  LogSignature("downloading %s", url);
  debug::Disable();
  std::vector<std::string> lines = Lines(Read(LogPath()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            Stamp() + "downloading https://example.test/doc.pdf\\n" + Stamp() + "forged\\r");
  std::string debugLog = Read(LogDir() / "debug.log");
  EXPECT_NE(debugLog.find("[SIG] downloading https://example.test/doc.pdf\\n"), std::string::npos);
  for (const std::string& line : Lines(debugLog)) EXPECT_FALSE(line.starts_with(Stamp())) << line;
}

// A page's megabyte of URL, with a password in it, costs the log one short line: the value is
// cut where it was formatted and marked, and the password is shown as "***", in the file and
// in the debug copy.
TEST_F(SignatureLog, LongValuesAreCutAndURLPasswordsHidden) {
  debug::Enable(minutes(10));
  const std::string url =
      "https://user:s3cr3t-pw@example.test/doc.pdf?pad=" + std::string(1'000'000, 'a');
  LogSignature("Document URL: %s", url);
  LogSignature("Post URL: %s, then %s", "http://poster:upl0ad-pw@127.0.0.1:1/up?x",
               "http://plain.test/");
  debug::Disable();
  const std::string file = Read(LogPath());
  const std::string debugLog = Read(LogDir() / "debug.log");
  for (const std::string* text : {&file, &debugLog}) {
    EXPECT_LT(text->size(), 8u * 1024u);
    EXPECT_EQ(text->find("s3cr3t-pw"), std::string::npos);
    EXPECT_EQ(text->find("upl0ad-pw"), std::string::npos);
  }
  std::vector<std::string> lines = Lines(file);
  ASSERT_EQ(lines.size(), 2u);
  const std::string shown = "https://user:***@example.test/doc.pdf?pad=";
  EXPECT_EQ(lines[0], Stamp() + "Document URL: " + shown +
                          std::string(base::kLogValueMaxBytes - shown.size(), 'a') +
                          "...[cut: 1000042 bytes]");
  EXPECT_EQ(lines[1],
            Stamp() + "Post URL: http://poster:***@127.0.0.1:1/up?x, then http://plain.test/");
  EXPECT_NE(debugLog.find("[SIG] Document URL: " + shown), std::string::npos);
}

// Past its bound the file is moved to signature.log.1 (the previous one replaced) and a new one
// begun: the two hold the latest lines, and neither grows past the bound.
TEST_F(SignatureLog, RotatesAtItsBound) {
  constexpr uint64_t kBound = 1000;
  detail::ResetForTesting(&clock_, kBound);
  const fs::path previous = LogDir() / "signature.log.1";
  std::vector<std::string> written;
  for (int i = 0; i < 60; ++i) {
    LogSignature("request %d %s", i, std::string(40, 'x'));
    written.push_back(Stamp() + "request " + std::to_string(i) + " " + std::string(40, 'x'));
    ASSERT_LE(fs::file_size(LogPath()), kBound);
    if (fs::exists(previous)) {
      ASSERT_LE(fs::file_size(previous), kBound);
    }
  }
  ASSERT_TRUE(fs::exists(previous));
  EXPECT_EQ(Mode(LogPath()), 0644u);
  EXPECT_EQ(Mode(previous), 0644u);
  // No third file; the two hold the newest lines in order, the older ones are gone.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(LogDir())) ++files;
  EXPECT_EQ(files, 2u);
  std::vector<std::string> kept = Lines(Read(previous));
  for (const std::string& line : Lines(Read(LogPath()))) kept.push_back(line);
  ASSERT_GT(kept.size(), 10u);
  ASSERT_LT(kept.size(), written.size());
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), written.end() - kept.size()));
  EXPECT_GT(Lines(Read(LogPath())).size(), 0u);
}

// One request that signed, then a flood of requests that signed nothing, enough to rotate the
// log many times over: the signing's lines stay in the two files, the failed requests take no
// more than a quarter of the bound after it, and those left out are counted in one line, also
// before the next signing's lines. Lines of a request go out as they come while the allowance
// lasts.
TEST_F(SignatureLog, FailedRequestsNeverPushASigningsRecordOut) {
  constexpr uint64_t kBound = 64 << 10;
  detail::ResetForTesting(&clock_, kBound);
  const fs::path previous = LogDir() / "signature.log.1";
  {
    RequestRecord record;
    EXPECT_EQ(RequestRecord::Current(), &record);
    LogSignature("=== API Sign Request (Port 2152) ===");
    EXPECT_NE(Read(LogPath()).find("=== API Sign Request"), std::string::npos);
    LogSignature("Document URL: %s", "http://app/contract.pdf");
    record.Signed();
    LogSignature("=== API Sign Completed Successfully ===");
  }
  EXPECT_EQ(RequestRecord::Current(), nullptr);
  int written = 0;
  for (int i = 0; i < 600; ++i) {  // about ten times the bound
    RequestRecord record;
    LogSignature("=== API Sign Request (Port 2152) ===");
    LogSignature("Document URL: http://page/%d/%s", i, std::string(1000, 'x'));
    LogSignature("ERROR: Failed to download document: refused");
    if (!Read(LogPath()).empty() &&
        Read(LogPath()).find("page/" + std::to_string(i) + "/") != std::string::npos) {
      ++written;
    }
  }
  const std::string both = Read(previous) + Read(LogPath());
  EXPECT_NE(both.find("Document URL: http://app/contract.pdf"), std::string::npos);
  EXPECT_NE(both.find("=== API Sign Completed Successfully ==="), std::string::npos);
  EXPECT_FALSE(fs::exists(previous));  // nothing rotated at all
  EXPECT_GT(written, 10);
  EXPECT_LE(both.size(), kBound / 4 + 4096);
  EXPECT_NE(both.find("NOT RECORDED: 1 requests that signed nothing, since "), std::string::npos);
  {
    RequestRecord record;
    LogSignature("=== API Sign Request (Port 2152) ===");
    record.Signed();
  }
  const std::string after = Read(LogPath());
  EXPECT_NE(after.find(Stamp() + "NOT RECORDED: " + std::to_string(600 - written - 1) +
                       " requests that signed nothing, since "),
            std::string::npos)
      << after.substr(after.size() - 300);
  EXPECT_TRUE(after.ends_with("=== API Sign Request (Port 2152) ===\n"));
  // Lines outside any record (the GUI's test signature) go out as ever.
  LogSignature("test signature");
  EXPECT_TRUE(Read(LogPath()).ends_with(Stamp() + "test signature\n"));
}

// The count of the requests left out waits for the next lines or the hour; the program's end
// writes it (FlushSignatureLog), once.
TEST_F(SignatureLog, TheEndWritesTheCountStillPending) {
  detail::ResetForTesting(&clock_, 4096);  // an allowance of 1 KiB
  int written = 0;
  constexpr int kRequests = 10;
  for (int i = 0; i < kRequests; ++i) {
    RequestRecord record;
    LogSignature("Document URL: http://page/%d/%s", i, std::string(300, 'x'));
    if (Read(LogPath()).find("page/" + std::to_string(i) + "/") != std::string::npos) ++written;
  }
  ASSERT_LT(written, kRequests - 1);
  const std::string before = Read(LogPath());
  EXPECT_NE(before.find("NOT RECORDED: 1 requests that signed nothing, since "), std::string::npos);
  clock_.Advance(seconds(5));
  FlushSignatureLog();
  const std::string after = Read(LogPath());
  EXPECT_EQ(after, before + Stamp() + "NOT RECORDED: " + std::to_string(kRequests - written - 1) +
                       " requests that signed nothing, since " +
                       base::FormatLocal(clock_.Now() - seconds(5), "%Y/%m/%d %H:%M:%S") + "\n");
  FlushSignatureLog();  // nothing left to count
  EXPECT_EQ(Read(LogPath()), after);
}

TEST_F(SignatureLog, ConcurrentCallsOpenOnceAndKeepLinesWhole) {
  const std::string filler(300, 'x');
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  size_t fds = OpenFds();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &filler] {
        for (int i = 0; i < kLines; ++i) LogSignature("request %d step %d %s", t, i, filler);
      });
    }
  }
  EXPECT_EQ(OpenFds(), fds + 1);
  std::vector<std::string> lines = Lines(Read(LogPath()));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    ASSERT_TRUE(line.starts_with(Stamp() + "request ")) << line;
    ASSERT_TRUE(line.ends_with(" " + filler)) << line;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + Stamp().size(), "request %d step %d", &t, &i), 2);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++);  // each thread's lines in its own order
  }
}

}  // namespace
}  // namespace orvane::logger
