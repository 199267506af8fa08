#include "internal/updater/installer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/updater/checker.h"
#include "internal/updater/hash.h"
#include "testing/file_faults.h"
#include "testing/loopback_server.h"
#include "testing/raw_http_peer.h"
#include "testing/temp_dir.h"
#include "testing/zip_archive.h"

namespace orvane::updater {
namespace {

using namespace std::chrono_literals;
using testing::ReadTestFile;
using testing::WriteTestFile;
using testing::ZipEntry;
using testing::ZipMethod;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// Keeps the file-creation mask fixed for the modes a test expects.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// ---- zip fixtures, built with libzip at test time

uint32_t Le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
void PutLe32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Rewrites the uncompressed size that the archive declares for the entry, in its local header
// and in the central directory alike (APPNOTE 4.3.7 and 4.3.12), as a hostile archive would.
void DeclareSize(const fs::path& archive, const std::string& name, uint32_t size) {
  std::string b = ReadTestFile(archive);
  int patched = 0;
  for (size_t at = 0; at + 46 <= b.size(); ++at) {
    const uint32_t sig = Le32(b, at);
    if (sig == 0x04034b50 && b.compare(at + 30, name.size(), name) == 0) {
      PutLe32(b, at + 22, size);
      ++patched;
    } else if (sig == 0x02014b50 && b.compare(at + 46, name.size(), name) == 0) {
      PutLe32(b, at + 24, size);
      ++patched;
    }
  }
  ASSERT_EQ(patched, 2) << name;
  WriteTestFile(archive, b);
}

// ---- downloads

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() {
    config_.executableDir = dir_.path();
    config_.downloadTimeout = 20s;
    Rebuild();
  }
  void Rebuild() {
    queue_ = std::make_shared<ProgressQueue>(10);
    auto config = std::make_shared<const UpdateConfig>(config_);
    downloader_.emplace(
        config, std::make_shared<const httpclient::Client>(DownloadClientOptions(config_)), queue_);
  }
  fs::path Pending() const { return dir_ / "update/pending"; }
  std::vector<UpdateProgress> Events() {
    std::vector<UpdateProgress> out;
    while (auto e = queue_->Receive(0ms)) out.push_back(*e);
    return out;
  }
  // No temporary file is left anywhere below the pending folder.
  void ExpectNoTmp() {
    if (!fs::exists(Pending())) return;
    for (const auto& e : fs::recursive_directory_iterator(Pending())) {
      EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
    }
  }

  testing::TempDir dir_;
  UpdateConfig config_;
  std::shared_ptr<ProgressQueue> queue_;
  std::optional<Downloader> downloader_;
  testing::LoopbackServer server_;
};

TEST_F(DownloadTest, StreamsInChunksWithProgressAndVerifies) {
  const std::string body = Pattern(100'000);
  server_.Put("/r/f.bin", ToBytes(body));
  auto path = downloader_->Download(Context::WithTimeout(20s), server_.URL("/r/f.bin"),
                                    HashBytes(body), static_cast<int64_t>(body.size()), "f.bin");
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, Pending() / "f.bin");
  EXPECT_EQ(ReadTestFile(*path), body);
  EXPECT_EQ(ModeOf(Pending()), 0755u);
  ExpectNoTmp();

  auto events = Events();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].state, UpdateState::kDownloading);
  EXPECT_EQ(events[0].currentFile, "f.bin");
  EXPECT_EQ(events[0].bytesDownloaded, 0);
  EXPECT_EQ(events[0].totalBytes, 100'000);
  const int64_t want[] = {32768, 65536, 98304, 100000};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(events[i + 1].state, UpdateState::kDownloading);
    EXPECT_EQ(events[i + 1].bytesDownloaded, want[i]);
    EXPECT_DOUBLE_EQ(events[i + 1].percentage, static_cast<double>(want[i]) / 1000.0);
  }
  EXPECT_EQ(events[5].state, UpdateState::kVerifying);
  EXPECT_EQ(events[5].currentFile, "f.bin");
}

TEST_F(DownloadTest, UnknownSizeIsNotCheckedAndReportsZeroPercent) {
  const std::string body = Pattern(40'000);
  server_.Put("/f", ToBytes(body));
  for (int64_t size : {int64_t{0}, int64_t{-1}}) {
    auto path = downloader_->Download(Context::WithTimeout(20s), server_.URL("/f"), HashBytes(body),
                                      size, "f" + std::to_string(size));
    ASSERT_TRUE(path) << path.error().Message();
    for (const auto& e : Events()) EXPECT_EQ(e.percentage, 0) << size;
  }
}

TEST_F(DownloadTest, EmptyFile) {
  server_.Put("/empty", {});
  auto path = downloader_->Download({}, server_.URL("/empty"), HashBytes(""), 0, "empty");
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(fs::file_size(*path), 0u);
}

TEST_F(DownloadTest, SizeMismatchLeavesNothing) {
  const std::string body = Pattern(1000);
  server_.Put("/f", ToBytes(body));
  auto shorter = downloader_->Download({}, server_.URL("/f"), HashBytes(body), 1001, "f");
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().Message(), "size mismatch: expected 1001, got 1000");
  EXPECT_FALSE(fs::exists(Pending() / "f"));
  ExpectNoTmp();
  // A body longer than announced is stopped once it passes the size.
  auto longer = downloader_->Download({}, server_.URL("/f"), HashBytes(body), 999, "f");
  ASSERT_FALSE(longer);
  EXPECT_TRUE(longer.error().Message().starts_with("size mismatch: expected 999, got "))
      << longer.error().Message();
  EXPECT_FALSE(fs::exists(Pending() / "f"));
  ExpectNoTmp();
}

TEST_F(DownloadTest, HashMismatchRemovesEverythingDownloadAllHad) {
  const std::string a = Pattern(5000), b = Pattern(6000);
  server_.Put("/a", ToBytes(a));
  server_.Put("/b", ToBytes(b));
  Manifest m;
  const std::string wrong = HashBytes("something else");
  m.files = FileMap{{"a.bin", FileInfo{server_.URL("/a"), HashBytes(a), 5000}},
                    {"b.bin", FileInfo{server_.URL("/b"), wrong, 6000}}};
  auto all = downloader_->DownloadAll(Context::WithTimeout(20s), m);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Message(),
            "failed to download b.bin: hash verification failed: "
            "hash mismatch: expected " +
                wrong + ", got " + HashBytes(b));
  EXPECT_FALSE(fs::exists(Pending() / "a.bin"));
  EXPECT_FALSE(fs::exists(Pending() / "b.bin"));
  ExpectNoTmp();
  auto events = Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().state, UpdateState::kFailed);
  EXPECT_EQ(events.back().error, "hash verification failed");
}

TEST_F(DownloadTest, UpperCaseHashNeverMatches) {
  const std::string body = "hello";
  server_.Put("/f", ToBytes(body));
  std::string upper = HashBytes(body);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto r = downloader_->Download({}, server_.URL("/f"), upper, 5, "f");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("hash verification failed: hash mismatch: "));
}

TEST_F(DownloadTest, DownloadAllCollectsEveryFile) {
  server_.Put("/a", ToBytes(std::string("A")));
  server_.Put("/b", ToBytes(std::string("BB")));
  Manifest m;
  m.files = FileMap{{"a", FileInfo{server_.URL("/a"), HashBytes("A"), 1}},
                    {"b.zip", FileInfo{server_.URL("/b"), HashBytes("BB"), 2}}};
  auto all = downloader_->DownloadAll({}, m);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(*all, (DownloadedFiles{{"a", Pending() / "a"}, {"b.zip", Pending() / "b.zip"}}));
}

struct NameCase {
  std::string name;
  std::string wantPrefix;
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class DownloadNames : public DownloadTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(DownloadNames, RefusedNames) {
  server_.Put("/f", ToBytes(std::string("x")));
  auto r = downloader_->Download({}, server_.URL("/f"), HashBytes("x"), 1, GetParam().name);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(GetParam().wantPrefix)) << r.error().Message();
  EXPECT_FALSE(fs::exists(dir_ / "update/x"));
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

INSTANTIATE_TEST_SUITE_P(Table, DownloadNames,
                         ::testing::Values(
                             // Only the pending folder itself is created.
                             NameCase{"bin/tool", "failed to create temp file: "},
                             NameCase{"../x", "illegal file path: ../x"},
                             NameCase{"../../x", "illegal file path: ../../x"},
                             NameCase{".", "illegal file path: ."},
                             NameCase{"", "illegal file path: "},
                             NameCase{"sub/..", "illegal file path: sub/.."}));

TEST_F(DownloadTest, StatusOtherThan200) {
  auto r = downloader_->Download({}, server_.URL("/missing"), HashBytes(""), 0, "f");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "server returned status 404");
  ExpectNoTmp();
  EXPECT_FALSE(fs::exists(Pending() / "f"));
  for (const auto& e : Events()) EXPECT_NE(e.state, UpdateState::kFailed);
}

TEST_F(DownloadTest, UnreachableServerReportsFailedEvent) {
  auto r = downloader_->Download({}, "http://127.0.0.1:1/f", HashBytes(""), 0, "f");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to download: GET http://127.0.0.1:1/f: "))
      << r.error().Message();
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].state, UpdateState::kFailed);
  EXPECT_EQ("failed to download: " + events[1].error, r.error().Message());
}

// A release URL that no request can be made for fails before anything is sent or reported,
// whatever is wrong with it; a well-formed URL that cannot be fetched is a download failure.
TEST_F(DownloadTest, MalformedUrlsFailToCreateTheRequest) {
  struct Case {
    std::string url;
    std::string reason;  // after `failed to create request: parse "<url>": `
  };
  const std::string port = server_.URL("").substr(std::string("http://127.0.0.1").size());
  const Case cases[] = {
      {"", "empty URL"},
      {"http://127.0.0.1/a\nb", "net/url: invalid control character in URL"},
      {"http://127.0.0.1/a\x7f", "net/url: invalid control character in URL"},
      {"://127.0.0.1/f", "missing protocol scheme"},
      {":relative", "missing protocol scheme"},
      {"releases/app.zip", "missing protocol scheme"},
      {"1http://127.0.0.1/f", "missing protocol scheme"},
      {"http:127.0.0.1/f", "missing host"},
      {"http:///releases/f", "missing host"},
      {"http://user@/f", "missing host"},
      {"http://127.0.0.1:80x/f", "invalid port \":80x\" after host"},
      {"http://[::1/f", "missing ']' in host"},
      {"http://[::1]x/f", "invalid port \"x\" after host"},
      {"http://bad host/f", "invalid character \" \" in host name"},
      {"http://bad<host>/f", "invalid character \"<\" in host name"},
      {"http://us er@127.0.0.1/f", "net/url: invalid userinfo"},
      {"http://127.0.0.1%zz/f", "invalid URL escape \"%zz\""},
      {"http://127.0.0.1" + port + "/a%zzb", "invalid URL escape \"%zz\""},
      {"http://127.0.0.1" + port + "/a%4", "invalid URL escape \"%4\""},
      {"http://127.0.0.1" + port + "/f#x%", "invalid URL escape \"%\""},
      {"http://127.0.0.1" + port + "/a b", "invalid character \" \" in URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = downloader_->Download({}, c.url, HashBytes(""), 0, "f");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              base::Sprintf("failed to create request: parse %q: %s", c.url, c.reason));
    EXPECT_TRUE(Events().empty());  // refused before the first event
    ExpectNoTmp();
  }
  // Well-formed, but not a scheme the client speaks: the request is made and fails to go out.
  auto ftp = downloader_->Download({}, "ftp://127.0.0.1/f", HashBytes(""), 0, "f");
  ASSERT_FALSE(ftp);
  EXPECT_TRUE(ftp.error().Message().starts_with("failed to download: ")) << ftp.error().Message();
  // Escapes, a query of any form and a fragment are fine.
  const std::string body = "ok";
  server_.Put("/r/a b.bin", ToBytes(body));
  auto fine =
      downloader_->Download({}, server_.URL("/r/a%20b.bin?x=%zz&y#frag"), HashBytes(body), 2, "f");
  ASSERT_TRUE(fine) << fine.error().Message();
}

TEST_F(DownloadTest, PendingFolderThatCannotBeMade) {
  WriteTestFile(dir_ / "update", "a file where a folder must be");
  auto r = downloader_->Download({}, server_.URL("/f"), "", 0, "f");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to create pending directory: "));
}

TEST_F(DownloadTest, BodyCutInTheMiddle) {
  // Half the body announced, then the connection closed.
  orvane::testing::RawHttpPeer peer({.head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n",
                                     .bodyBytes = 50'000,
                                     .closeAfterBody = true});
  auto r = downloader_->Download({}, peer.URL("/f"), HashBytes(""), 100'000, "f");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("download error: ")) << r.error().Message();
  EXPECT_FALSE(fs::exists(Pending() / "f"));
  ExpectNoTmp();
}

TEST_F(DownloadTest, ContextDeadlineInTheMiddle) {
  // Half the body announced, then nothing more until the client goes.
  orvane::testing::RawHttpPeer peer(
      {.head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n", .bodyBytes = 50'000});
  auto r = downloader_->Download(Context::WithTimeout(700ms), peer.URL("/f"), HashBytes(""),
                                 100'000, "f");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context deadline exceeded");
  EXPECT_FALSE(fs::exists(Pending() / "f"));
  ExpectNoTmp();
}

TEST_F(DownloadTest, ContextCancelledInTheMiddle) {
  // Half the body announced, then nothing more until the client goes.
  orvane::testing::RawHttpPeer peer(
      {.head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n", .bodyBytes = 50'000});
  std::stop_source stop;
  // Cancels once the first chunk has been written, as the launcher's monitor would.
  std::jthread watcher([&](std::stop_token st) {
    while (!st.stop_requested()) {
      auto e = queue_->Receive(50ms);
      if (e && e->bytesDownloaded > 0) {
        stop.request_stop();
        return;
      }
    }
  });
  auto r = downloader_->Download(
      Context{.deadline = httpclient::Deadline::After(30s), .cancel = stop.get_token()},
      peer.URL("/f"), HashBytes(""), 100'000, "f");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context canceled");
  ExpectNoTmp();
}

// The check client and the download client leave a server that accepts and never completes
// the TLS handshake after their handshake limit of 10 seconds, not after the 30 seconds of
// the connect limit (nor the 40 of both together). Both wait at once, so this takes about
// 10 seconds; the margins are wide.
TEST_F(DownloadTest, TlsHandshakeLimitOfBothClients) {
  // Reads the ClientHello and never answers.
  orvane::testing::RawHttpPeer silent(orvane::testing::RawReply{});
  const std::string url = "https" + silent.URL("/release.zip").substr(std::string("http").size());
  config_.manifestURL = url;
  config_.checkTimeout = 60s;
  config_.downloadTimeout = 60s;
  Rebuild();
  Checker checker(std::make_shared<const UpdateConfig>(config_),
                  httpclient::Client(CheckClientOptions(config_)), Bytes(32, 0));

  const auto start = std::chrono::steady_clock::now();
  auto check = std::async(std::launch::async, [&] { return checker.fetchManifest({}); });
  auto download = downloader_->Download({}, url, HashBytes(""), 0, "release.zip");
  auto manifest = check.get();
  const auto took = std::chrono::steady_clock::now() - start;

  ASSERT_FALSE(manifest);
  EXPECT_TRUE(manifest.error().Message().starts_with("failed to fetch manifest: GET " + url))
      << manifest.error().Message();
  EXPECT_TRUE(manifest.error().Message().ends_with(": TLS handshake timeout (10s)"))
      << manifest.error().Message();
  ASSERT_FALSE(download);
  EXPECT_EQ(download.error().Message(),
            "failed to download: GET " + url + ": TLS handshake timeout (10s)");
  EXPECT_LT(took, 25s);
  ExpectNoTmp();
}

TEST_F(DownloadTest, CleanPending) {
  EXPECT_TRUE(downloader_->CleanPending());  // no folder: nothing to do
  WriteTestFile(Pending() / "a", "1");
  WriteTestFile(Pending() / "sub/b", "2");
  ASSERT_TRUE(downloader_->CleanPending());
  EXPECT_TRUE(fs::exists(Pending()));
  EXPECT_TRUE(fs::is_empty(Pending()));
  fs::remove_all(dir_ / "update");
  WriteTestFile(Pending(), "a file where the folder should be");
  EXPECT_FALSE(downloader_->CleanPending());
}

// ---- installation

class ApplyTest : public ::testing::Test {
 protected:
  ApplyTest() : umask_(022) {
    config_.executableDir = dir_ / "inst";
    config_.appPath = dir_ / "app";
    fs::create_directories(config_.appPath);
    queue_ = std::make_shared<ProgressQueue>(10);
    applier_.emplace(std::make_shared<const UpdateConfig>(config_), queue_);
  }
  fs::path App() const { return dir_ / "app"; }
  fs::path Dl(const std::string& name) const { return dir_ / "dl" / name; }
  fs::path Zip(const std::string& name, const std::vector<ZipEntry>& entries,
               ZipMethod method = ZipMethod::kDeflate) {
    fs::create_directories(dir_ / "dl");
    testing::MakeZip(Dl(name), entries, method);
    return Dl(name);
  }

  // A release of these archive entries, or without any a plain file "data/notes.txt".
  DownloadedFiles IntoData(const std::vector<ZipEntry>& entries) {
    if (!entries.empty()) return {{"release.zip", Zip("release.zip", entries)}};
    WriteTestFile(Dl("notes.txt"), "notes");
    return {{"data/notes.txt", Dl("notes.txt")}};
  }

  ScopedUmask umask_;
  testing::TempDir dir_;
  UpdateConfig config_;
  std::shared_ptr<ProgressQueue> queue_;
  std::optional<Applier> applier_;
};

TEST_F(ApplyTest, UnpacksArchivesInAnyCaseAndCopiesTheRest) {
  DownloadedFiles files;
  files["Release.ZIP"] = Zip("Release.ZIP", {{"Orvane.Core", "#!/bin/sh\n", 0755},
                                             {"lib/", "", 0755, true},
                                             {"lib/libx.so", "ELF", 0644},
                                             {"empty/", "", 0755, true},
                                             {"share/doc/readme", "text", std::nullopt},
                                             {"suid", "x", 06755},
                                             {"secret", "s", 0600},
                                             {"nomode", "n", std::nullopt, false, 0},
                                             {"sticky", "t", 01777}});
  files["More.Zip"] = Zip("More.Zip", {{"more.txt", "more", 0640}});
  WriteTestFile(Dl("tool.zip.sig"), "signature");
  files["tool.zip.sig"] = Dl("tool.zip.sig");

  auto r = applier_->Apply(files);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadTestFile(App() / "Orvane.Core"), "#!/bin/sh\n");
  EXPECT_EQ(ModeOf(App() / "Orvane.Core"), 0755u);
  EXPECT_EQ(ModeOf(App() / "lib/libx.so"), 0644u);
  EXPECT_TRUE(fs::is_directory(App() / "empty"));
  EXPECT_EQ(ReadTestFile(App() / "share/doc/readme"), "text");
  EXPECT_EQ(ModeOf(App() / "suid"), 0755u);  // setuid and setgid dropped
  EXPECT_EQ(ModeOf(App() / "secret"), 0600u);
  EXPECT_EQ(ModeOf(App() / "nomode"), 0644u);  // no mode recorded: 0666 less the umask
  EXPECT_EQ(ModeOf(App() / "sticky"), 0755u);  // 0777 less the umask, no sticky bit
  EXPECT_EQ(ReadTestFile(App() / "more.txt"), "more");
  EXPECT_EQ(ModeOf(App() / "more.txt"), 0640u);
  EXPECT_EQ(ReadTestFile(App() / "tool.zip.sig"), "signature");  // copied, not unpacked
  EXPECT_FALSE(fs::exists(App() / "Orvane.Core.tmp"));

  auto first = queue_->Receive(0ms);
  auto second = queue_->Receive(0ms);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->state, UpdateState::kApplying);
  EXPECT_EQ(second->state, UpdateState::kComplete);
}

TEST_F(ApplyTest, PlainFileKeepsTheDownloadedFilesMode) {
  WriteTestFile(Dl("data.bin"), "d");
  fs::permissions(Dl("data.bin"), fs::perms(0640));
  WriteTestFile(App() / "data.bin", "old");
  ASSERT_TRUE(applier_->Apply({{"data.bin", Dl("data.bin")}}));
  EXPECT_EQ(ReadTestFile(App() / "data.bin"), "d");
  EXPECT_EQ(ModeOf(App() / "data.bin"), 0640u);
}

class HostileEntries : public ApplyTest, public ::testing::WithParamInterface<ZipEntry> {};

TEST_P(HostileEntries, RefusedBeforeAnythingIsWritten) {
  const ZipEntry& bad = GetParam();
  WriteTestFile(App() / "keep", "installed");
  auto archive = Zip("h.zip", {bad, {"after", "x", 0644}});
  auto r = applier_->Apply({{"h.zip", archive}});
  ASSERT_FALSE(r);
  std::string shown = bad.name;
  if (bad.dir && !shown.ends_with("/")) shown += "/";
  EXPECT_EQ(r.error().Message(), "failed to extract h.zip: illegal file path: " + shown);
  EXPECT_EQ(ReadTestFile(App() / "keep"), "installed");  // the folder was not set aside
  EXPECT_FALSE(fs::exists(App().string() + ".old"));
  EXPECT_FALSE(fs::exists(dir_ / "x"));
  EXPECT_FALSE(fs::exists(dir_ / "app2"));
  EXPECT_FALSE(fs::exists(dir_ / "d"));
  EXPECT_FALSE(fs::exists(App() / "after"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileEntries,
    ::testing::Values(ZipEntry{"../x", "evil", 0644}, ZipEntry{"/abs", "evil", 0644},
                      ZipEntry{".", "evil", 0644}, ZipEntry{"a/..", "evil", 0644},
                      ZipEntry{"../app2/x", "evil", 0644}, ZipEntry{"sub/../../x", "evil", 0644},
                      ZipEntry{"../d/", "", 0755, true}, ZipEntry{"./", "", 0755, true}));

// A symbolic link already in the installation ("data" to a folder outside it) never leads a
// write outside: an entry or a copied file whose path goes through it is refused, with a text
// that names the link, before anything of the release is written.
struct ThroughALink {
  std::string name;
  std::vector<ZipEntry> entries;  // empty: a plain file "data/notes.txt" is copied
  std::string error;
};

void PrintTo(const ThroughALink& c, std::ostream* os) { *os << c.name; }

class EntriesThroughALink : public ApplyTest, public ::testing::WithParamInterface<ThroughALink> {};

TEST_P(EntriesThroughALink, AreRefusedAndNothingIsWrittenOutside) {
  const ThroughALink& c = GetParam();
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside / "sub");
  fs::create_directories(App() / "share");
  fs::create_symlink(outside, App() / "data");
  fs::create_symlink(outside / "sub", App() / "share" / "sub");
  WriteTestFile(App() / "Orvane.Core", "installed");

  auto r = applier_->Apply(IntoData(c.entries));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), c.error);
  EXPECT_TRUE(fs::is_empty(outside / "sub"));
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_EQ(ReadTestFile(App() / "Orvane.Core"), "installed");
  EXPECT_FALSE(fs::exists(App() / "first"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, EntriesThroughALink,
    ::testing::Values(
        ThroughALink{"FileEntry",
                     {{"first", "1", 0644}, {"data/payload", "evil", 0644}},
                     "failed to extract release.zip: illegal file path: data/payload: data is a "
                     "symbolic link"},
        ThroughALink{"DeeperFileEntry",
                     {{"first", "1", 0644}, {"data/sub/deep/payload", "evil", 0644}},
                     "failed to extract release.zip: illegal file path: data/sub/deep/payload: "
                     "data is a symbolic link"},
        ThroughALink{"LinkFurtherDown",
                     {{"first", "1", 0644}, {"share/sub/payload", "evil", 0644}},
                     "failed to extract release.zip: illegal file path: share/sub/payload: "
                     "share/sub is a symbolic link"},
        ThroughALink{"FolderEntry",
                     {{"first", "1", 0644}, {"data/", "", 0755, true}},
                     "failed to extract release.zip: illegal file path: data/: data is a "
                     "symbolic link"},
        ThroughALink{"FolderEntryBelow",
                     {{"first", "1", 0644}, {"data/new/", "", 0755, true}},
                     "failed to extract release.zip: illegal file path: data/new/: data is a "
                     "symbolic link"},
        ThroughALink{"CopiedFile",
                     {},
                     "failed to copy data/notes.txt: illegal file path: data/notes.txt: data is "
                     "a symbolic link"}),
    [](const auto& info) { return info.param.name; });

// A folder of the installation that is swapped for a link to a folder outside after the
// release's paths were checked (between the check and the write) leads no write outside: every
// file is reached through the descriptors of folders opened without following links.
TEST_F(ApplyTest, ALinkSwappedInAfterTheCheckLeadsNoWriteOutside) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;  // empty: a plain file "data/notes.txt" is copied
    std::string at;                 // the call at which the link is swapped in
  };
  const Case cases[] = {
      {"FileEntry",
       {{"data/payload", "evil", 0644}},
       "open " + (App() / "data/payload.tmp").string()},
      {"FileRenamed",
       {{"data/payload", "evil", 0644}},
       "rename " + (App() / "data/payload.tmp").string()},
      {"DeeperFileEntry",
       {{"data/sub/payload", "evil", 0644}},
       "mkdir " + (App() / "data/sub").string()},
      {"FolderEntry", {{"data/new/", "", 0755, true}}, "mkdir " + (App() / "data/new").string()},
      {"CopiedFile", {}, "open " + (App() / "data/notes.txt.tmp").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path outside = dir_ / "outside";
    fs::remove_all(outside);
    fs::remove_all(App() / "data");
    fs::remove_all(App() / "data.moved");
    fs::create_directories(outside);
    fs::create_directories(App() / "data");
    auto faults = std::make_shared<testing::FileFaults>();
    faults->Arm({.at = 1, .matching = c.at, .action = [&](const base::FileCall&) {
                   fs::rename(App() / "data", App() / "data.moved");
                   fs::create_directory_symlink(outside, App() / "data");
                 }});
    UpdateConfig withFaults = config_;
    withFaults.fileOps = faults;
    Applier applier(std::make_shared<const UpdateConfig>(withFaults), queue_);
    (void)applier.Apply(IntoData(c.entries));
    EXPECT_TRUE(faults->Fired());
    EXPECT_TRUE(fs::is_empty(outside)) << fs::directory_iterator(outside)->path();
  }
}

// A link would be installed as a file holding the link's text (and the launcher would fail to
// start it for good); devices, pipes and sockets have no place in a release either. The
// archive is refused before anything is written.
TEST_F(ApplyTest, EntriesThatAreNeitherFilesNorFoldersAreRefused) {
  struct Case {
    const char* name;
    uint32_t type;
    const char* what;
  } cases[] = {
      {"Orvane.Core", S_IFLNK, "is a symbolic link"},
      {"pipe", S_IFIFO, "is not a regular file or a directory"},
      {"device", S_IFCHR, "is not a regular file or a directory"},
      {"socket", S_IFSOCK, "is not a regular file or a directory"},
  };
  WriteTestFile(App() / "Orvane.Core", "installed");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZipEntry special{c.name, "/usr/bin/true", std::nullopt};
    special.rawAttributes = (c.type | 0777) << 16;
    auto archive = Zip("s.zip", {{"first", "1", 0644}, special});
    auto r = applier_->Apply({{"s.zip", archive}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              std::string("failed to extract s.zip: illegal file type: ") + c.name + " " + c.what);
    EXPECT_FALSE(fs::exists(App() / "first"));
    EXPECT_EQ(ReadTestFile(App() / "Orvane.Core"), "installed");
  }
}

// A small archive must not fill the disk: sizes declared beyond the limit are refused unread,
// and an entry that inflates past the size it declares is stopped at that size.
TEST_F(ApplyTest, DeclaredSizesAreBounded) {
  // 1.5 GiB declared twice: over the 2 GiB that a release may hold.
  auto big = Zip("big.zip", {{"a", "small", 0644}, {"b", "small", 0644}, {"c", "x", 0644}});
  DeclareSize(big, "a", 0x60000000);
  DeclareSize(big, "b", 0x60000000);
  auto refused = applier_->Apply({{"big.zip", big}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "failed to extract big.zip: archive too large: its entries declare more than "
            "2147483648 bytes");
  EXPECT_TRUE(fs::is_empty(App()));
}

TEST_F(ApplyTest, AnEntryIsStoppedAtItsDeclaredSize) {
  // 4 MiB of zeros deflate to a few KiB; the entry says 1000 bytes.
  auto bomb = Zip("bomb.zip", {{"bomb", std::string(4 << 20, '\0'), 0644}});
  ASSERT_LT(fs::file_size(bomb), 64u << 10);
  DeclareSize(bomb, "bomb", 1000);
  auto faults = std::make_shared<testing::FileFaults>();
  UpdateConfig counted = config_;
  counted.fileOps = faults;
  Applier applier(std::make_shared<const UpdateConfig>(counted), queue_);
  auto stopped = applier.Apply({{"bomb.zip", bomb}});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(),
            "failed to extract bomb.zip: failed to extract bomb: entry larger than its declared "
            "size of 1000 bytes");
  EXPECT_LE(faults->Written()[(App() / "bomb.tmp").string()], 1000u);
  EXPECT_TRUE(fs::is_empty(App()));
}

TEST_F(ApplyTest, CopiedNameOutsideIsRefused) {
  WriteTestFile(Dl("f"), "x");
  auto r = applier_->Apply({{"../evil", Dl("f")}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to copy ../evil: illegal file path: ../evil");
  EXPECT_FALSE(fs::exists(dir_ / "evil"));
}

TEST_F(ApplyTest, MainProgramMustBeExecutable) {
  // A plain file is installed with the downloaded file's mode, never executable.
  WriteTestFile(Dl("Orvane.Core"), "binary");
  fs::permissions(Dl("Orvane.Core"), fs::perms(0644));
  auto copied = applier_->Apply({{"Orvane.Core", Dl("Orvane.Core")}});
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().Message(), "Orvane.Core is not executable after the update");

  auto archive = Zip("r.zip", {{"Orvane.Core", "binary", 0644}});
  auto unpacked = applier_->Apply({{"r.zip", archive}});
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(unpacked.error().Message(), "Orvane.Core is not executable after the update");

  // No complete event for a failed installation.
  while (auto e = queue_->Receive(0ms)) EXPECT_NE(e->state, UpdateState::kComplete);
}

TEST_F(ApplyTest, FailingMidwayKeepsWhatWasInstalled) {
  WriteTestFile(App() / "sub", "a file where a folder must be");
  auto archive = Zip("r.zip", {{"first", "1", 0644}, {"sub/x", "2", 0644}});
  auto r = applier_->Apply({{"r.zip", archive}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().Message().starts_with("failed to extract r.zip: failed to create parent "
                                      "directory: "))
      << r.error().Message();
  EXPECT_EQ(ReadTestFile(App() / "first"), "1");
}

TEST_F(ApplyTest, DirectoryEntryBlockedByAFile) {
  WriteTestFile(App() / "d", "file");
  auto archive = Zip("r.zip", {{"d/", "", 0755, true}});
  auto r = applier_->Apply({{"r.zip", archive}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().Message().starts_with("failed to extract r.zip: failed to create "
                                      "directory: "))
      << r.error().Message();
}

TEST_F(ApplyTest, CorruptEntryFailsItsCrcAndLeavesNoTarget) {
  const std::string content = Pattern(4000);
  auto archive = Zip("c.zip", {{"f.txt", content, 0644}}, ZipMethod::kStore);
  std::string bytes = ReadTestFile(archive);
  size_t at = bytes.find(content.substr(0, 64));
  ASSERT_NE(at, std::string::npos);
  bytes[at + 100] ^= 0x01;
  WriteTestFile(archive, bytes);
  auto r = applier_->Apply({{"c.zip", archive}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to extract c.zip: failed to extract f.txt: "))
      << r.error().Message();
  EXPECT_FALSE(fs::exists(App() / "f.txt"));
  EXPECT_FALSE(fs::exists(App() / "f.txt.tmp"));
}

TEST_F(ApplyTest, NotAnArchive) {
  WriteTestFile(Dl("bad.zip"), "PK but not really");
  auto r = applier_->Apply({{"bad.zip", Dl("bad.zip")}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to extract bad.zip: failed to open zip: "))
      << r.error().Message();
}

TEST_F(ApplyTest, LeftoverTemporaryFileDoesNotLendItsMode) {
  WriteTestFile(App() / "Orvane.Core.tmp", "stale");
  fs::permissions(App() / "Orvane.Core.tmp", fs::perms(0600));
  auto archive = Zip("r.zip", {{"Orvane.Core", "new", 0755}});
  ASSERT_TRUE(applier_->Apply({{"r.zip", archive}}));
  EXPECT_EQ(ModeOf(App() / "Orvane.Core"), 0755u);
}

TEST_F(ApplyTest, AtomicRenameSetsAsideWhatCannotBeRemoved) {
  WriteTestFile(App() / "target/inner", "a folder with content is in the way");
  WriteTestFile(App() / "src", "new");
  ASSERT_TRUE(applier_->atomicRename(App() / "src", App() / "target"));
  EXPECT_EQ(ReadTestFile(App() / "target"), "new");
  EXPECT_EQ(ReadTestFile(App() / "target.old/inner"), "a folder with content is in the way");

  WriteTestFile(App() / "src2", "newer");
  ASSERT_TRUE(applier_->atomicRename(App() / "src2", App() / "target"));  // plain replace
  EXPECT_EQ(ReadTestFile(App() / "target"), "newer");
  EXPECT_FALSE(fs::exists(App() / "src2"));
}

// The target is never deleted to make room: when the rename fails while the target is there,
// the target is moved aside and back, and is still there when the retry fails too.
// rename(2) replaces a file atomically; the target is set aside (by a rename, never deleted)
// only when the rename failed because of what has the target's name. Any other failure leaves
// both files as they were.
TEST_F(ApplyTest, AtomicRenameNeverLosesTheTarget) {
  // The errno of the first rename, and the error text when nothing may be set aside.
  const struct {
    int error;
    const char* reason;  // null: the target is set aside and the second rename succeeds
  } cases[] = {{EIO, "input/output error"},
               {EPERM, "operation not permitted"},
               {ENOSPC, "no space left on device"},
               {EXDEV, "invalid cross-device link"},
               {EISDIR, nullptr},
               {ENOTEMPTY, nullptr},
               {EEXIST, nullptr},
               {ENOTDIR, nullptr}};
  auto faults = std::make_shared<testing::FileFaults>();
  UpdateConfig c = config_;
  c.fileOps = faults;
  Applier applier(std::make_shared<const UpdateConfig>(c), queue_);
  const fs::path src = App() / "src";
  const fs::path target = App() / "target";
  const std::string setAside = "rename " + target.string() + " -> " + target.string() + ".old";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    WriteTestFile(target, "installed");
    WriteTestFile(src, "new");
    // The first rename of src fails.
    faults->Arm({.at = 1, .error = k.error, .matching = "rename " + src.string()});
    auto r = applier.atomicRename(src, target);
    const auto log = faults->Log();
    EXPECT_FALSE(fs::exists(App() / "target.old"));
    for (const auto& line : log) EXPECT_NE(line, "unlink " + target.string());
    EXPECT_EQ(std::count(log.begin(), log.end(), setAside), k.reason ? 0 : 1);
    if (!k.reason) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(ReadTestFile(target), "new");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "rename " + target.string() + ": " + k.reason);
    EXPECT_EQ(ReadTestFile(target), "installed");
    EXPECT_EQ(ReadTestFile(src), "new");
  }

  // Every rename of src fails: the set-aside goes back.
  WriteTestFile(target, "installed");
  WriteTestFile(src, "new");
  faults->Arm({.at = 1, .error = EISDIR, .sticky = true, .matching = "rename " + src.string()});
  ASSERT_FALSE(applier.atomicRename(src, target));
  EXPECT_EQ(ReadTestFile(target), "installed");
  EXPECT_EQ(ReadTestFile(src), "new");
  EXPECT_FALSE(fs::exists(App() / "target.old"));
}

TEST_F(ApplyTest, AtomicCopyFailures) {
  EXPECT_FALSE(applier_->atomicCopy(dir_ / "missing", App() / "x"));
  WriteTestFile(Dl("f"), "x");
  EXPECT_FALSE(applier_->atomicCopy(Dl("f"), App() / "nofolder/x"));
}

// A killed writer leaves its temporary file (".<name>.tmp" and 16 hex digits) beside its
// target. Those of the targets that only a holder of the update lock writes (the clean-up's
// caller holds it) are leftovers at once; any other (the crash record's, written after the
// lock is let go) only once it has not changed for ten minutes, as a younger one may be
// another process's write in flight.
TEST_F(ApplyTest, CleanOldFilesRemovesLeftoverTemporaryFilesOfAtomicWrites) {
  base::ManualClock clock(std::chrono::system_clock::now());
  // The launcher's folders: its records beside it, in the application folder.
  UpdateConfig c = config_;
  c.executableDir = App();
  Applier applier(std::make_shared<const UpdateConfig>(c), queue_, clock);
  const fs::path locked[] = {App() / ".version.json.tmp0123456789abcdef",
                             App() / "update" / ".journal.json.tmp0123456789abcdef",
                             App() / "update" / "backup" / ".backup_info.json.tmp00112233445566ff",
                             App() / ".Orvane.Core.tmpfedcba9876543210"};
  // The crash record's, and a settings save of the main program that runs from the folder.
  const fs::path stale[] = {App() / "update" / ".crash_info.json.tmpfedcba9876543210",
                            App() / ".config.json.tmpfedcba9876543210"};
  const fs::path fresh[] = {App() / "update" / ".crash_info.json.tmp00112233445566ff",
                            App() / ".config.json.tmp00112233445566ff"};
  const fs::path notOurs[] = {App() / ".config.json.tmp0011", App() / "x.tmp0123456789abcdef",
                              App() / ".x.tmp0123456789ABCDEF"};
  for (const auto& p : locked) WriteTestFile(p, "{}");
  for (const auto& p : stale) WriteTestFile(p, "{}");
  for (const auto& p : fresh) WriteTestFile(p, "{}");
  for (const auto& p : notOurs) WriteTestFile(p, "keep");
  for (const auto& p : stale) fs::last_write_time(p, fs::file_time_type::clock::now() - 11min);

  ASSERT_TRUE(applier.CleanOldFiles());
  for (const auto& p : locked) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : fresh) EXPECT_TRUE(fs::exists(p)) << p;
  clock.Advance(11min);
  ASSERT_TRUE(applier.CleanOldFiles());
  for (const auto& p : fresh) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : notOurs) EXPECT_TRUE(fs::exists(p)) << p;
}

// A "<name>.tmp" is the installation's own only for a file that the release installs (a
// plain file's target or an archive's entry): those go at once; any other, which a program
// running from the folder may be writing, only once it has not changed for ten minutes.
TEST_F(ApplyTest, CleanOldFilesRemovesOnlyTheInstallationsOwnTemporaryFilesAtOnce) {
  base::ManualClock clock(std::chrono::system_clock::now());
  Applier applier(std::make_shared<const UpdateConfig>(config_), queue_, clock);
  DownloadedFiles files;
  files["release.zip"] =
      Zip("release.zip",
          {{"Orvane.Core", "p", 0755}, {"lib/", "", 0755, true}, {"lib/libx.so", "x", 0644}});
  WriteTestFile(Dl("notes.txt"), "n");
  files["notes.txt"] = Dl("notes.txt");
  const fs::path own[] = {App() / "Orvane.Core.tmp", App() / "lib" / "libx.so.tmp",
                          App() / "notes.txt.tmp"};
  const fs::path others[] = {App() / "session.tmp", App() / "lib" / "cache.tmp"};
  const fs::path old = App() / "old.tmp";
  for (const auto& p : own) WriteTestFile(p, "half");
  for (const auto& p : others) WriteTestFile(p, "in flight");
  WriteTestFile(old, "left long ago");
  fs::last_write_time(old, fs::file_time_type::clock::now() - 11min);

  ASSERT_TRUE(applier.CleanOldFiles(applier.OwnLeftovers(files)));
  for (const auto& p : own) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : others) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_FALSE(fs::exists(old));
  clock.Advance(11min);
  ASSERT_TRUE(applier.CleanOldFiles());
  for (const auto& p : others) EXPECT_FALSE(fs::exists(p)) << p;
}

// The clean-up removes at once only what the launcher itself makes, in the folder where it makes
// it: the temporary files and set-asides of what the release installs, and the temporary files
// of its own records in their own folders. A file of another program with the same kind of
// name elsewhere in the installation (a plug-in's "lib.old", a ".version.json.tmp…" of a tool
// of its own in a subfolder) waits for the ten-minute rule.
TEST_F(ApplyTest, CleanOldFilesRemovesAtOnceOnlyWhatItMadeWhereItMadeIt) {
  base::ManualClock clock(std::chrono::system_clock::now());
  UpdateConfig c = config_;
  c.executableDir = App();
  c.backupPath = App() / "update" / "backup";
  c.versionFile = App() / "version.json";
  Applier applier(std::make_shared<const UpdateConfig>(c), queue_, clock);
  WriteTestFile(Dl("notes.txt"), "n");
  const DownloadedFiles files{{"notes.txt", Dl("notes.txt")}};
  const fs::path own[] = {App() / "notes.txt.tmp",
                          App() / "notes.txt.old",
                          App() / "Orvane.Core.old",
                          App() / ".Orvane.Core.tmp0123456789abcdef",
                          App() / ".version.json.tmp0123456789abcdef",
                          App() / "update" / ".journal.json.tmp0123456789abcdef",
                          App() / "update" / "backup" / ".backup_info.json.tmp0123456789abcdef",
                          App() / "update" / "backup" / ".Orvane.Core.tmp0123456789abcdef"};
  const fs::path foreign[] = {App() / "plugins" / "lib.old",
                              App() / "old.old",
                              App() / "share" / ".version.json.tmp0123456789abcdef",
                              App() / "share" / ".journal.json.tmp0123456789abcdef",
                              App() / "update" / ".Orvane.Core.tmp0123456789abcdef",
                              App() / "share" / ".backup_info.json.tmp0123456789abcdef",
                              App() / "share" / "Orvane.Core.old",
                              App() / "share" / "notes.txt.tmp"};
  for (const auto& p : own) WriteTestFile(p, "left");
  for (const auto& p : foreign) WriteTestFile(p, "another program's");

  ASSERT_TRUE(applier.CleanOldFiles(applier.OwnLeftovers(files)));
  for (const auto& p : own) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : foreign) EXPECT_TRUE(fs::exists(p)) << p;
  clock.Advance(11min);
  ASSERT_TRUE(applier.CleanOldFiles());
  for (const auto& p : foreign) EXPECT_FALSE(fs::exists(p)) << p;
}

TEST_F(ApplyTest, CleanOldFilesByExactSuffix) {
  WriteTestFile(App() / "x.tmp", "1");
  fs::last_write_time(App() / "x.tmp", fs::file_time_type::clock::now() - 11min);
  WriteTestFile(App() / "y.TMP", "1");
  fs::last_write_time(App() / "y.TMP", fs::file_time_type::clock::now() - 11min);
  WriteTestFile(App() / "deep/er/x.old", "2");
  WriteTestFile(App() / "x.TMP", "3");
  WriteTestFile(App() / "x.Old", "4");
  for (const char* name : {"deep/er/x.old", "x.TMP", "x.Old"}) {
    fs::last_write_time(App() / name, fs::file_time_type::clock::now() - 11min);
  }
  WriteTestFile(App() / "y.old/inner", "5");
  WriteTestFile(App() / "keep", "6");
  ASSERT_TRUE(applier_->CleanOldFiles());
  EXPECT_FALSE(fs::exists(App() / "x.tmp"));
  EXPECT_FALSE(fs::exists(App() / "deep/er/x.old"));
  EXPECT_TRUE(fs::exists(App() / "x.TMP"));
  EXPECT_TRUE(fs::exists(App() / "y.TMP"));
  EXPECT_TRUE(fs::exists(App() / "x.Old"));
  EXPECT_TRUE(fs::is_directory(App() / "y.old"));
  EXPECT_TRUE(fs::exists(App() / "y.old/inner"));
  EXPECT_TRUE(fs::exists(App() / "keep"));
}

}  // namespace
}  // namespace orvane::updater
