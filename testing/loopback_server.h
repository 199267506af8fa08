#pragma once
// A loopback HTTP server for tests: fixed replies (certificates, CRLs, error statuses) and
// handlers (OCSP responders) by exact path, 404 for anything else; the requests for each path
// are counted. 127.0.0.1, a port of the system's choosing.
//
// Thread-safety: the setters and Hits may be called from any thread while requests are served.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "internal/base/bytes.h"
#include "internal/httpserver/server.h"

namespace orvane::testing {

class LoopbackServer {
 public:
  LoopbackServer() : server_([this](const httpserver::Request& r) { return Serve(r); }) {
    EXPECT_TRUE(server_.Bind("127.0.0.1", 0));
    EXPECT_TRUE(server_.Start());
  }
  ~LoopbackServer() { (void)server_.Shutdown(std::chrono::milliseconds(2000)); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.Port()) + path;
  }
  // path answered with 200, the body and the Content-Type.
  void Put(const std::string& path, BytesView body,
           std::string contentType = "application/octet-stream") {
    httpserver::Response reply;
    reply.headers.Set("Content-Type", std::move(contentType));
    reply.body.assign(body.begin(), body.end());
    PutReply(path, std::move(reply));
  }
  // path answered with this reply, status and header fields as they stand.
  void PutReply(const std::string& path, httpserver::Response reply) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(reply);
  }
  void SetHandler(const std::string& path, httpserver::Handler handler) {
    std::lock_guard lock(mu_);
    handlers_[path] = std::move(handler);
  }
  // The requests for path so far, answered or not.
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }

 private:
  httpserver::Response Serve(const httpserver::Request& r) {
    httpserver::Handler handler;
    {
      std::lock_guard lock(mu_);
      ++hits_[r.path];
      if (auto h = handlers_.find(r.path); h != handlers_.end()) handler = h->second;
    }
    if (handler) return handler(r);
    std::lock_guard lock(mu_);
    auto it = replies_.find(r.path);
    if (it == replies_.end()) return httpserver::Response::Text(404, "not found");
    return it->second;
  }

  std::mutex mu_;
  std::map<std::string, httpserver::Response> replies_;
  std::map<std::string, httpserver::Handler> handlers_;
  std::map<std::string, int> hits_;
  httpserver::Server server_;  // last: stops before the maps go
};

}  // namespace orvane::testing
