#pragma once
// Fixtures of the CRL and OCSP tests: a loopback HTTP server whose routes the test sets, a
// program runner without a shell (for the openssl command), and PKI files in the layout of
// `openssl ca` and `openssl ocsp` (PEM certificates and keys, index.txt).
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/httpserver/server.h"
#include "testing/pki.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace orvane::revocation::testutil {

namespace pki = orvane::testing::pki;

// Runs argv[0] (looked up in PATH) with its output in outputFile; the exit status, or -1.
inline int RunProgram(const std::vector<std::string>& argv, const std::string& outputFile) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A loopback server answering each path with the handler set for it (404 otherwise).
class LoopbackServer {
 public:
  LoopbackServer() : server_([this](const httpserver::Request& r) { return Serve(r); }) {
    ok_ = server_.Bind("127.0.0.1", 0).has_value() && server_.Start().has_value();
  }
  ~LoopbackServer() { (void)server_.Shutdown(std::chrono::seconds(5)); }

  bool Ok() const { return ok_; }
  std::string Url(const std::string& path) const {
    return base::Sprintf("http://127.0.0.1:%d%s", int{server_.Port()}, path);
  }
  void Handle(const std::string& path, httpserver::Handler handler) {
    std::lock_guard lock(mu_);
    handlers_[path] = std::move(handler);
  }
  void Serve(const std::string& path, std::string body, int status = 200) {
    Handle(path, [body = std::move(body), status](const httpserver::Request&) {
      httpserver::Response r;
      r.status = status;
      r.body = body;
      return r;
    });
  }
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }

 private:
  httpserver::Response Serve(const httpserver::Request& request) {
    httpserver::Handler handler;
    {
      std::lock_guard lock(mu_);
      ++hits_[request.path];
      if (auto h = handlers_.find(request.path); h != handlers_.end()) handler = h->second;
    }
    if (handler) return handler(request);
    httpserver::Response r;
    r.status = 404;
    r.body = "not found";
    return r;
  }

  std::mutex mu_;
  std::map<std::string, httpserver::Handler> handlers_;
  std::map<std::string, int> hits_;
  bool ok_ = false;
  httpserver::Server server_;  // last: stops before the maps go
};

inline std::string SerialHex(const X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string s(hex);
  OPENSSL_free(hex);
  BN_free(bn);
  return s;
}

// Writes <name>.pem and <name>.key.
inline void WriteIdentity(const std::filesystem::path& dir, const std::string& name,
                          const pki::Identity& id) {
  testing::WriteTestFile(dir / (name + ".pem"), id.cert.Pem());
  testing::WriteTestFile(dir / (name + ".key"), id.key.PrivateKeyPem());
}

// One line of an `openssl ca` database: valid, or revoked (with a reason code, which makes
// the CRL entry carry an extension, unless withReason is false).
inline std::string IndexLine(const pki::Identity& id, bool revoked, bool withReason = true) {
  const char* when = withReason ? "240101000000Z,keyCompromise" : "240101000000Z";
  return base::Sprintf("%s\t301231235959Z\t%s\t%s\tunknown\t/CN=%s\n", revoked ? "R" : "V",
                       revoked ? when : "", SerialHex(id.cert.get()), SerialHex(id.cert.get()));
}

}  // namespace orvane::revocation::testutil
