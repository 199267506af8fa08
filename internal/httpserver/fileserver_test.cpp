/*
 * Tests the file server against a temporary tree that SetUp builds: a dated zip, a JSON file, an
 * extensionless text file, a subdirectory, a directory with index.html, a name with markup
 * characters, and three symbolic links, two of which lead outside the served root. Get builds each
 * request with path, rawPath and target set alike. Most tests run tables of cases whose failure
 * messages name the path or header value at fault.
 */
#include "internal/httpserver/fileserver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace orvane::httpserver {
namespace {

namespace fs = std::filesystem;
using orvane::testing::TempDir;
using orvane::testing::WriteTestFile;

// Bytes 0-9 are digits and 10-19 letters, so each range case's expected body can be read off by
// offset.
constexpr char kContent[] = "0123456789abcdefghij";  // 20 bytes
constexpr time_t kMtime = 1700000000;                // Tue, 14 Nov 2023 22:13:20 GMT

// Sets both the access and modification times. An ASSERT in a void helper ends only the helper,
// not the test.
void SetMtime(const fs::path& p, time_t t) {
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

// Has no query and no headers; the cases add headers afterwards.
Request Get(std::string path) {
  Request r;
  r.method = "GET";
  r.path = r.rawPath = r.target = std::move(path);
  return r;
}

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is a subdirectory so that secret.txt can sit just outside it.
    root_ = dir_ / "releases";
    WriteTestFile(root_ / "app.zip", kContent);
    SetMtime(root_ / "app.zip", kMtime);
    WriteTestFile(root_ / "manifest.json", "{\"version\":\"1.0.0\"}");
    WriteTestFile(root_ / "notes", "plain words\n");
    WriteTestFile(root_ / "sub" / "inner.txt", "inner");
    WriteTestFile(root_ / "site" / "index.html", "<h1>hi</h1>");
    WriteTestFile(root_ / "a&b <c>.txt", "odd name");
    WriteTestFile(dir_ / "secret.txt", "outside");
    // escape.txt points at a file outside the root, and up points at the temporary directory
    // itself.
    fs::create_symlink(dir_ / "secret.txt", root_ / "escape.txt");
    fs::create_symlink(dir_.path(), root_ / "up");
    // This link's target lies inside the root, so it must be served.
    fs::create_symlink(root_ / "sub" / "inner.txt", root_ / "inside-link.txt");
    handler_ = FileServer(root_);
  }

  Response Serve(const Request& r) { return handler_(r); }

  TempDir dir_;
  fs::path root_;
  Handler handler_;
};

TEST_F(FileServerTest, ServesAFileWithTypeDateAndRanges) {
  Response r = Serve(Get("/app.zip"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.ReadBody().value(), kContent);
  EXPECT_EQ(r.BodySize(), 20u);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/zip");
  EXPECT_EQ(r.headers.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(r.headers.Get("Accept-Ranges"), "bytes");

  EXPECT_EQ(Serve(Get("/manifest.json")).headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(Serve(Get("/manifest.json")).ReadBody().value(), "{\"version\":\"1.0.0\"}");
  EXPECT_EQ(Serve(Get("/notes")).headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Serve(Get("/inside-link.txt")).ReadBody().value(), "inner");

  Request head = Get("/app.zip");
  head.method = "HEAD";
  EXPECT_EQ(Serve(head).status, 200);
  Request post = Get("/app.zip");
  post.method = "POST";
  Response refused = Serve(post);
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.headers.Get("Allow"), "GET, HEAD");
}

TEST_F(FileServerTest, NoPathLeadsOutOfTheFolder) {
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/../secret.txt", 400},
      {"/sub/../../secret.txt", 400},
      {"/..", 400},
      {"/sub/..", 400},
      {std::string("/app.zip\0.txt", 13), 400},
      {"/escape.txt", 404},     // symbolic link to a file outside
      {"/up/secret.txt", 404},  // symbolic link to a folder outside
      {"/up/", 404},
      {"/missing.zip", 404},
  };
  for (const auto& c : cases) {
    Response r = Serve(Get(c.path));
    EXPECT_EQ(r.status, c.status) << c.path;
    // Every case attaches no file, and no error body carries secret.txt's text.
    EXPECT_FALSE(r.file) << c.path;
    EXPECT_EQ(r.body.find("outside"), std::string::npos) << c.path;
  }
}

TEST_F(FileServerTest, DirectoriesAreListedOrServeTheirIndex) {
  Response listing = Serve(Get("/"));
  ASSERT_EQ(listing.status, 200);
  EXPECT_EQ(listing.headers.Get("Content-Type"), "text/html; charset=utf-8");
  // Each listing href is the bare relative name.
  EXPECT_NE(listing.body.find("<a href=\"app.zip\">app.zip</a>"), std::string::npos);
  EXPECT_NE(listing.body.find("<a href=\"sub/\">sub/</a>"), std::string::npos);
  // In the href '&' stays as "&amp;", while the space, '<' and '>' are percent-escaped.
  EXPECT_NE(listing.body.find("<a href=\"a&amp;b%20%3Cc%3E.txt\">a&amp;b &lt;c&gt;.txt</a>"),
            std::string::npos)
      << listing.body;
  // Listing order is sorted, so app.zip comes before manifest.json.
  EXPECT_LT(listing.body.find("app.zip"), listing.body.find("manifest.json"));

  Response redirect = Serve(Get("/sub"));
  EXPECT_EQ(redirect.status, 301);
  // The Location is relative: the last segment plus '/'.
  EXPECT_EQ(redirect.headers.Get("Location"), "sub/");

  Response index = Serve(Get("/site/"));
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.ReadBody().value(), "<h1>hi</h1>");
  // The type comes from the name "index.html".
  EXPECT_EQ(index.headers.Get("Content-Type"), "text/html; charset=utf-8");

  Handler noList = FileServer(root_, {.listDirectories = false});
  // Without listings, a directory with no index gets 404, while one with index.html is still
  // served.
  EXPECT_EQ(noList(Get("/sub/")).status, 404);
  EXPECT_EQ(noList(Get("/site/")).status, 200);
}

// A listing's whole body over a name holding every character markup gives a meaning to: the
// link is the path-escaped name (its "&" and "'" as references), the text the name escaped.
TEST(FileServerListing, NamesAreEscapedForHtml) {
  TempDir dir;
  // The name holds &, <, >, ", ', CR, LF, tab and one non-ASCII letter.
  WriteTestFile(dir / "&<>\"'\r\n\tŞ", "odd");
  WriteTestFile(dir / "x:y" / "inner.txt", "inner");
  Request r = Get("/");
  Response listing = FileServer(dir.path())(r);
  ASSERT_EQ(listing.status, 200);
  // In the href the quote becomes %22 and the apostrophe &#39;. In the text the quote becomes
  // &#34; and CR, LF and tab stay raw. "x:y" gets the "./" prefix.
  EXPECT_EQ(listing.body,
            "<pre>\n"
            "<a href=\"&amp;%3C%3E%22&#39;%0D%0A%09%C5%9E\">&amp;&lt;&gt;&#34;&#39;\r\n\tŞ</a>\n"
            "<a href=\"./x:y/\">x:y/</a>\n"
            "</pre>\n");
}

TEST_F(FileServerTest, ConditionalRequests) {
  struct Case {
    const char* header;
    const char* value;
    int status;
  } cases[] = {
      {"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT", 304},
      {"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT", 304},
      {"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT", 200},
      {"If-Modified-Since", "not a date", 200},
      {"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT", 412},
      {"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:20 GMT", 200},
  };
  for (const auto& c : cases) {
    Request req = Get("/app.zip");
    req.headers.Add(c.header, c.value);
    Response r = Serve(req);
    EXPECT_EQ(r.status, c.status) << c.header << ": " << c.value;
    if (r.status == 304) {
      // A 304 carries no body but still has Last-Modified.
      EXPECT_EQ(r.BodySize(), 0u);
      EXPECT_EQ(r.headers.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
    }
  }
}

TEST_F(FileServerTest, ByteRanges) {
  struct Case {
    const char* range;
    int status;
    const char* contentRange;  // nullptr: none
    std::string body;
  } cases[] = {
      {"bytes=0-4", 206, "bytes 0-4/20", "01234"},
      {"bytes=15-", 206, "bytes 15-19/20", "fghij"},
      {"bytes=-3", 206, "bytes 17-19/20", "hij"},
      {"bytes=-50", 206, "bytes 0-19/20", kContent},
      {"bytes=18-1000", 206, "bytes 18-19/20", "ij"},
      {"bytes= 2-3 ", 206, "bytes 2-3/20", "23"},
      {"bytes=20-", 416, "bytes */20", ""},
      {"bytes=-0", 416, "bytes */20", ""},
      {"bytes=5-2", 416, "bytes */20", ""},
      {"bytes=abc", 416, "bytes */20", ""},
      {"items=0-1", 416, "bytes */20", ""},
      {"bytes=0-1,4-5", 200, nullptr, kContent},  // several ranges: the whole file
  };
  for (const auto& c : cases) {
    Request req = Get("/app.zip");
    req.headers.Add("Range", c.range);
    Response r = Serve(req);
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.headers.Get("Content-Range"),
              c.contentRange ? std::optional<std::string>(c.contentRange) : std::nullopt)
        << c.range;
    // The body of a 416 is not checked.
    if (c.status != 416) {
      EXPECT_EQ(r.ReadBody().value(), c.body) << c.range;
    }
  }

  Request stale = Get("/app.zip");
  stale.headers.Add("Range", "bytes=0-4");
  // A date before the file's time fails If-Range, so the full file comes back with 200. The exact
  // time gives 206.
  stale.headers.Add("If-Range", "Mon, 13 Nov 2023 00:00:00 GMT");
  EXPECT_EQ(Serve(stale).status, 200);
  Request fresh = Get("/app.zip");
  fresh.headers.Add("Range", "bytes=0-4");
  fresh.headers.Add("If-Range", "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(Serve(fresh).status, 206);
}

TEST_F(FileServerTest, SpecialFilesAreNotOpened) {
  // A FIFO would block an ordinary open for reading until a writer came.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0644), 0);
  // The server opens with O_NONBLOCK, so this returns 404 instead of hanging.
  EXPECT_EQ(Serve(Get("/pipe")).status, 404);
}

TEST(ContentTypeForName, ByExtensionIgnoringCase) {
  // An uppercase extension after a directory part is still found; unknown and missing extensions
  // fall back to application/octet-stream.
  EXPECT_EQ(ContentTypeForName("a/B.PDF"), "application/pdf");
  EXPECT_EQ(ContentTypeForName("x.json"), "application/json");
  EXPECT_EQ(ContentTypeForName("setup.exe"), "application/octet-stream");
  EXPECT_EQ(ContentTypeForName("noext"), "application/octet-stream");
}

}  // namespace
}  // namespace orvane::httpserver
