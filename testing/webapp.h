#pragma once
// A loopback stand-in for the web application that calls the local signing service: it serves
// the documents a page names (fixed bodies by exact path, with the status of its choosing,
// slow ones that wait before answering, files streamed from disk) and receives the uploads of
// signed documents, recording each one's request target, headers and body, and answering as
// told (200, 204, 500, a redirect, or after a delay). It also serves the test page a browser opens.
//
// Every POST is taken as an upload, whatever its path. 127.0.0.1, a port of the system's
// choosing. Slow answers end early when the stand-in goes.
//
// Thread-safety: every member may be called from the test while requests are served.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/httpserver/server.h"

namespace orvane::testing {

struct Upload {
  std::string target;  // path and query exactly as received
  std::string path;    // decoded
  std::string rawQuery;
  httpserver::Headers headers;
  std::string body;
};

class WebApp {
 public:
  // uploadBodyLimit: the largest upload body taken (a signed PDF carries its document).
  explicit WebApp(uint64_t uploadBodyLimit = uint64_t{300} << 20);
  ~WebApp();
  WebApp(const WebApp&) = delete;
  WebApp& operator=(const WebApp&) = delete;

  // "http://127.0.0.1:<port><path>".
  std::string URL(std::string_view path) const;
  uint16_t Port() const;

  // GET path answers status with body (any method but POST).
  void Serve(const std::string& path, std::string body,
             std::string contentType = "application/octet-stream", int status = 200);
  void Serve(const std::string& path, BytesView body,
             std::string contentType = "application/octet-stream", int status = 200) {
    Serve(path, std::string(AsText(body)), std::move(contentType), status);
  }
  // GET path waits delay, then answers 200 with body.
  void ServeSlow(const std::string& path, std::chrono::milliseconds delay, std::string body);
  // GET path answers status with a Location header.
  void ServeRedirect(const std::string& path, std::string location, int status = 302);
  // GET path streams the file (not held in memory).
  void ServeFile(const std::string& path, const std::filesystem::path& file);

  // How uploads are answered from now on: the status (200, 204, 500, ...) after the delay,
  // with a Location header when location is not empty (303 to a page, say).
  void SetUploadReply(int status, std::chrono::milliseconds delay = {}, std::string location = {});
  // Keep only the size of upload bodies (benchmarks).
  void SetKeepUploadBodies(bool keep);

  std::vector<Upload> Uploads() const;
  size_t UploadCount() const;
  void ClearUploads();
  // How many GET requests reached path.
  int Hits(const std::string& path) const;

 private:
  struct Document {
    std::string body;
    std::string contentType;
    int status = 200;
    std::chrono::milliseconds delay{0};
    std::filesystem::path file;
    std::string location;
  };
  httpserver::Response Handle(const httpserver::Request& request);
  // Waits delay, or less when the stand-in is going: false then.
  bool Wait(std::chrono::milliseconds delay);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Document> documents_;
  std::map<std::string, int> hits_;
  std::vector<Upload> uploads_;
  int uploadStatus_ = 200;
  std::chrono::milliseconds uploadDelay_{0};
  std::string uploadLocation_;
  bool keepBodies_ = true;
  std::unique_ptr<httpserver::Server> server_;  // last: stops before the state goes
};

}  // namespace orvane::testing
