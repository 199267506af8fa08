/*
 * Supplies the shared fixtures for the service tests: requests assembled without a socket, OpenSSL
 * payloads whose failure is turned into a gtest expectation, a temporary XDG home whose config and
 * logs tests can read and write, and the real server run on a thread of its own. RunningService
 * blocks in its constructor until the server reports its bind on a one-slot channel. Stop closes
 * the server until that thread finishes, then joins it.
 */
#include "internal/restapi/test_util.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/httputil.h"
#include "internal/logger/logger.h"
#include "testing/settings_push.h"
#include "testing/softhsm.h"

namespace orvane::restapi::testutil {

httpserver::Request MakeRequest(std::string method, std::string target, std::string remote) {
  httpserver::Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  r.rawPath = target.substr(0, q);
  // With no "?", substr(0, npos) keeps the whole target as the path and the query is empty: "/x"
  // gives "/x" and "".
  r.rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
  // An undecodable escape leaves the raw path as it is, so "/a%zz" stays "/a%zz".
  r.path = base::PathUnescape(r.rawPath).value_or(r.rawPath);
  r.remoteAddress = std::move(remote);
  r.remotePort = 50123;
  r.headers.Add("Host", "127.0.0.1:2152");
  return r;
}

std::string OpenSslEncrypt(std::string_view plain, std::string_view key, bool noPad) {
  auto encrypted = testing::OpenSslEncrypt(plain, key, noPad);
  // A failure only marks the test as failed; the empty text returned then fails later, at
  // decryption.
  EXPECT_TRUE(encrypted) << (encrypted ? "" : encrypted.error().Message());
  return encrypted.value_or("");
}

IsolatedHome::IsolatedHome() {
  env_.Set("XDG_CONFIG_HOME", (dir_ / "config").string());
  env_.Set("XDG_DATA_HOME", (dir_ / "data").string());
  logger::detail::ResetForTesting();
}

IsolatedHome::~IsolatedHome() { logger::detail::ResetForTesting(); }

std::filesystem::path IsolatedHome::ConfigFile() const {
  return dir_ / "config" / "Orvane" / "config.json";
}

std::filesystem::path IsolatedHome::LogDir() const { return dir_ / "data" / "Orvane" / "logs"; }

std::string IsolatedHome::SignatureLog() const {
  auto p = LogDir() / "signature.log";
  return std::filesystem::exists(p) ? testing::ReadTestFile(p) : std::string();
}

void IsolatedHome::WriteConfig(std::string_view allowed, std::string_view selected) {
  testing::WriteTestFile(
      ConfigFile(),
      "{\"default_driver\": \"auto\", \"language\": \"tr\", \"selected_certificate\": \"" +
          std::string(selected) + "\", \"allowed_remote_ips\": " + std::string(allowed) + "}");
}

RunningService::RunningService(ServiceEnv env) {
  // Without a key of its own, the service decrypts what OpenSslEncrypt produced under kTestKey.
  if (env.settingsKey.empty()) env.settingsKey = kTestKey;
  // Port 0 lets the system choose a free port; port() reads it back from BoundPort.
  server_ = std::make_unique<Server>(0, ready_channel_, std::move(env));
  thread_ = std::thread([this] {
    result_ = server_->Start();
    done_ = true;
  });
  auto got = ready_channel_->Receive(std::chrono::seconds(30));
  EXPECT_TRUE(got.has_value()) << "the service did not report its bind";
  if (got) ready_ = *got;
  EXPECT_TRUE(ready_) << ready_.error().Message();
}

// The stopped_ flag makes a second Stop a no-op, so the destructor is harmless after an explicit
// Stop.
RunningService::~RunningService() { (void)Stop(); }

std::string RunningService::Url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(target);
}

Result<void> RunningService::Stop() {
  if (!stopped_) {
    stopped_ = true;
    // Start may still be between its report and the moment it serves: Close until it returns.
    while (!done_) {
      server_->Close();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    thread_.join();
  }
  // Repeated calls return the same stored Start result.
  return result_;
}

}  // namespace orvane::restapi::testutil
