#pragma once
// Helpers of the local signing service's tests: requests built by hand, push payloads made by
// `openssl enc`, and the real service on a free loopback port.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/error.h"
#include "internal/httpserver/http.h"
#include "internal/restapi/server.h"
#include "testing/temp_dir.h"

namespace orvane::restapi::testutil {

// The key the tests encrypt with; the service gets it through ServiceEnv::settingsKey.
inline constexpr std::string_view kTestKey = "0123456789abcdef";

// A request as the server would pass it on: target split into path (decoded) and query.
httpserver::Request MakeRequest(std::string method, std::string target,
                                std::string remote = "127.0.0.1");

// plain encrypted by `openssl enc -aes-128-ecb` under key (PKCS#7 padding unless noPad, then
// plain must be whole blocks), as one Base64 line.
std::string OpenSslEncrypt(std::string_view plain, std::string_view key = kTestKey,
                           bool noPad = false);

// A home of its own for a test: XDG_CONFIG_HOME and XDG_DATA_HOME (config.json, the
// signature log and debug.log) under a fresh folder, the signature log reopened there.
class IsolatedHome {
 public:
  IsolatedHome();
  ~IsolatedHome();
  std::filesystem::path ConfigFile() const;  // .../Orvane/config.json
  std::filesystem::path LogDir() const;      // .../Orvane/logs
  std::string SignatureLog() const;          // its text; empty when there is none
  // Writes config.json with the given allowed_remote_ips JSON value ("null", "[]", ...).
  void WriteConfig(std::string_view allowedRemoteIpsJson, std::string_view selected = "");
  const testing::TempDir& Dir() const { return dir_; }

 private:
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

// The real service on 127.0.0.1 and a free port, its Start on a thread of its own; Close and
// join at the end.
class RunningService {
 public:
  explicit RunningService(ServiceEnv env = {});
  ~RunningService();
  Server& server() { return *server_; }
  int port() const { return server_->BoundPort(); }
  std::string Url(std::string_view target) const;
  // What the ready queue got (the first Start's outcome).
  const Result<void>& Ready() const { return ready_; }
  // Start's result once Close has ended serving.
  Result<void> Stop();

 private:
  std::shared_ptr<ReadyChannel> ready_channel_ = std::make_shared<ReadyChannel>(1);
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Result<void> result_;
  Result<void> ready_;
  bool stopped_ = false;
  std::atomic<bool> done_{false};
};

}  // namespace orvane::restapi::testutil
