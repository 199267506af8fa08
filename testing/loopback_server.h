#pragma once
// A loopback HTTP server for tests: fixed bodies (certificates, CRLs) and handlers (OCSP
// responders) by exact path, 404 for anything else. 127.0.0.1, a port of the system's choosing.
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
  void Put(const std::string& path, Bytes body,
           std::string contentType = "application/octet-stream") {
    std::lock_guard lock(mu_);
    files_[path] = {std::move(body), std::move(contentType)};
  }
  void SetHandler(const std::string& path, httpserver::Handler handler) {
    std::lock_guard lock(mu_);
    handlers_[path] = std::move(handler);
  }

 private:
  httpserver::Response Serve(const httpserver::Request& r) {
    httpserver::Handler handler;
    {
      std::lock_guard lock(mu_);
      if (auto h = handlers_.find(r.path); h != handlers_.end()) handler = h->second;
    }
    if (handler) return handler(r);
    std::lock_guard lock(mu_);
    auto it = files_.find(r.path);
    if (it == files_.end()) return httpserver::Response::Text(404, "not found");
    httpserver::Response resp;
    resp.headers.Set("Content-Type", it->second.second);
    resp.body.assign(it->second.first.begin(), it->second.first.end());
    return resp;
  }

  std::mutex mu_;
  std::map<std::string, std::pair<Bytes, std::string>> files_;
  std::map<std::string, httpserver::Handler> handlers_;
  httpserver::Server server_;  // last: stops before the maps go
};

}  // namespace orvane::testing
