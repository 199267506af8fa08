// libFuzzer target: the HTTP request reading of internal/httpserver on arbitrary bytes, as the
// local signing service and the update server read them from any client, then the routing,
// the static file handler and the query and date readers on what was accepted.
//
// Beyond "no crash" it checks: what is accepted has its one Host and no faulty framing; a
// cleaned path is clean (cleaning it again changes nothing); a query survives encoding and
// decoding; a date the reader accepts is written back as the same instant; and the file
// handler never hands out a file outside its folder.
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "internal/base/httputil.h"
#include "internal/httpserver/fileserver.h"
#include "internal/httpserver/http.h"
#include "internal/httpserver/wire.h"

namespace {

using namespace orvane;
namespace fs = std::filesystem;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// A small release folder with a file, a sub-folder and a link that points out of it.
const fs::path& Root() {
  static const fs::path root = [] {
    std::string tmpl = (fs::temp_directory_path() / "http-fuzz-XXXXXX").string();
    Check(::mkdtemp(tmpl.data()) != nullptr);
    fs::path base(tmpl);
    fs::create_directories(base / "releases" / "sub");
    std::ofstream(base / "releases" / "app.zip") << "0123456789";
    std::ofstream(base / "releases" / "sub" / "a.txt") << "inner";
    std::ofstream(base / "secret.txt") << "outside";
    std::error_code ec;
    fs::create_symlink(base / "secret.txt", base / "releases" / "link.txt", ec);
    return fs::canonical(base / "releases");
  }();
  return root;
}

fs::path FdPath(int fd) {
  char buf[PATH_MAX];
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf - 1);
  Check(n > 0);
  return fs::path(std::string(buf, static_cast<size_t>(n)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static const httpserver::Handler files =
      httpserver::StripPrefix("/releases/", httpserver::FileServer(Root()));
  static const httpserver::Router router = [] {
    httpserver::Router r;
    r.Handle("/health", [](const httpserver::Request&) { return httpserver::Response(); });
    r.HandlePrefix("/releases/", files);
    return r;
  }();

  auto req = httpserver::ParseRequest(bytes, {.maxHeaderBytes = 8192, .maxBodyBytes = 65536});
  if (!req) return 0;

  // Framing the reader refuses never gets through: one Host, never empty, and always one in
  // HTTP/1.1; Transfer-Encoding only in HTTP/1.1, in one field.
  auto hosts = req->headers.GetAll("Host");
  Check(hosts.size() == 1 || (hosts.empty() && req->versionMinor == 0));
  for (const auto& host : hosts) Check(!host.empty());
  auto codings = req->headers.GetAll("Transfer-Encoding");
  Check(codings.empty() || (codings.size() == 1 && req->versionMinor == 1));

  std::string clean = httpserver::CleanPath(req->path);
  Check(httpserver::CleanPath(clean) == clean);

  base::QueryValues q = base::ParseQuery(req->rawQuery);
  base::QueryValues again = base::ParseQuery(q.Encode());
  Check(again.items().size() == q.items().size());
  for (const auto& [k, v] : q.items()) Check(again.Has(k));

  for (const auto& [name, value] : req->headers.items()) {
    if (auto t = base::ParseHttpDate(value))
      Check(base::ParseHttpDate(base::FormatHttpDate(*t)) == t);
  }

  httpserver::Response resp = router.Serve(*req);
  if (resp.file) {
    fs::path served = FdPath(resp.file->fd.get());
    auto [r, p] = std::mismatch(Root().begin(), Root().end(), served.begin(), served.end());
    Check(r == Root().end());
    Check(resp.file->offset + resp.file->length <= fs::file_size(served));
  }
  return 0;
}
