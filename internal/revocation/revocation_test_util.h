#pragma once
// Fixtures of the CRL and OCSP tests: a loopback HTTP server whose routes the test sets, a
// program runner without a shell (for the openssl command), and PKI files in the layout of
// `openssl ca` and `openssl ocsp` (PEM certificates and keys, index.txt).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/openssl.h"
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

// One connection on 127.0.0.1 answered with bytes our HTTP server would never send: a head
// as given, then bodyBytes of filler, after which the connection is closed whatever the head
// announced. It notices when the client goes away before the body is sent.
class RawReplyServer {
 public:
  RawReplyServer(std::string head, size_t bodyBytes)
      : head_(std::move(head)), bodyBytes_(bodyBytes) {
    listener_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    socklen_t size = sizeof address;
    ok_ = ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size) == 0 &&
          ::listen(listener_.get(), 1) == 0 &&
          ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) == 0;
    port_ = ntohs(address.sin_port);
    if (ok_) thread_ = std::thread([this] { Answer(); });
  }
  ~RawReplyServer() { Finish(); }

  bool Ok() const { return ok_; }
  std::string Url(const std::string& path) const {
    return base::Sprintf("http://127.0.0.1:%d%s", int{port_}, path);
  }
  // Waits until the connection is over (call it once the client is done: a client that never
  // came is not waited for); then how much of the body went out, and whether the client closed
  // its end before all of it did.
  void Finish() {
    if (!thread_.joinable()) return;
    ::shutdown(listener_.get(), SHUT_RDWR);  // ends an accept still waiting
    thread_.join();
  }
  size_t BodySent() const { return sent_; }
  bool ClientLeftEarly() const { return leftEarly_; }

 private:
  void Answer() {
    base::UniqueFd conn(::accept(listener_.get(), nullptr, nullptr));
    if (!conn.valid()) return;
    // The request, its body included, so that closing the connection does not reset it.
    std::string request;
    char buf[16384];
    size_t end = std::string::npos;
    while ((end = request.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    size_t length = 0;
    if (size_t at = request.find("Content-Length: "); at != std::string::npos && at < end) {
      length = std::stoul(request.substr(at + 16));
    }
    while (request.size() < end + 4 + length) {
      ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    if (::send(conn.get(), head_.data(), head_.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(head_.size())) {
      leftEarly_ = true;
      return;
    }
    const std::string filler(64 * 1024, 'x');
    while (sent_ < bodyBytes_) {
      const size_t piece = std::min(filler.size(), bodyBytes_ - sent_);
      ssize_t n = ::send(conn.get(), filler.data(), piece, MSG_NOSIGNAL);
      if (n <= 0) {
        leftEarly_ = true;
        return;
      }
      sent_ += static_cast<size_t>(n);
    }
  }

  std::string head_;
  size_t bodyBytes_;
  base::UniqueFd listener_;
  uint16_t port_ = 0;
  bool ok_ = false;
  size_t sent_ = 0;
  bool leftEarly_ = false;
  std::thread thread_;  // last: joined before the members it uses go
};

// A DER CRL issued and signed by issuer, listing no revoked certificate (RFC 5280 5.1), valid
// from a day ago for a week. A CRL OpenSSL cannot make means a broken test environment: the
// reason is printed and the program aborts (as testing/pki.h does).
inline Bytes MakeCRL(const pki::Identity& issuer) {
  base::CrlPtr crl(X509_CRL_new());
  X509_CRL_set_version(crl.get(), 1);  // v2
  X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer.cert.get()));
  base::Asn1TimePtr last(ASN1_TIME_adj(nullptr, time(nullptr), -1, 0));
  base::Asn1TimePtr next(ASN1_TIME_adj(nullptr, time(nullptr), 7, 0));
  X509_CRL_set1_lastUpdate(crl.get(), last.get());
  X509_CRL_set1_nextUpdate(crl.get(), next.get());
  auto der = X509_CRL_sign(crl.get(), issuer.key.get(), EVP_sha256()) > 0
                 ? base::I2d(i2d_X509_CRL, crl.get(), "encode CRL")
                 : Result<Bytes>(std::unexpected(base::OpenSslError("sign CRL")));
  if (!der) {
    std::fprintf(stderr, "MakeCRL: %s\n", der.error().Message().c_str());
    std::abort();
  }
  return std::move(*der);
}

// In whole bytes ("0A"), as `openssl ocsp` looks serial numbers up in index.txt.
inline std::string SerialHex(const X509* cert) {
  base::BnPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  base::OpenSslFree<char> hex(BN_bn2hex(bn.get()));
  return hex ? std::string(hex.get()) : std::string();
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

// A real OCSP responder: `openssl ocsp` run offline over one request, answering from the files
// in work (index.txt, and ca.pem and ca.key of the CA that signs as the responder). The reply
// carries the DER response, or is a 500 with the command's output, which is also appended to
// *error when given. Calls that share work must not overlap.
inline httpserver::Response OpensslOcspReply(const std::filesystem::path& work,
                                             const std::string& request,
                                             std::string* error = nullptr) {
  testing::WriteTestFile(work / "req.der", request);
  const std::string ca = (work / "ca.pem").string();
  const int status =
      RunProgram({"openssl", "ocsp", "-index", (work / "index.txt").string(), "-CA", ca, "-rsigner",
                  ca, "-rkey", (work / "ca.key").string(), "-reqin", (work / "req.der").string(),
                  "-respout", (work / "resp.der").string()},
                 (work / "ocsp.log").string());
  if (status != 0) {
    const std::string message =
        base::Sprintf("openssl ocsp exited with %d: %s", status, ReadFile(work / "ocsp.log"));
    if (error) *error += message + "\n";
    return httpserver::Response::Text(500, message);
  }
  httpserver::Response resp;
  resp.headers.Set("Content-Type", "application/ocsp-response");
  resp.body = testing::ReadTestFile(work / "resp.der");
  return resp;
}

// One "good" response of `openssl ocsp` for signer, signed by ca as the responder, to a request
// without a nonce, made in work: a responder that answers every request with it gives the same
// bytes each time (an echoed nonce would differ), for signatures compared byte for byte. Empty
// when openssl fails (its output is in work/ocsp.log).
inline Bytes FixedOcspResponse(const std::filesystem::path& work, const pki::Identity& ca,
                               const pki::Identity& signer) {
  testing::WriteTestFile(work / "index.txt", IndexLine(signer, false));
  WriteIdentity(work, "ca", ca);
  WriteIdentity(work, "signer", signer);
  const int status = RunProgram(
      {"openssl", "ocsp", "-issuer", (work / "ca.pem").string(), "-cert",
       (work / "signer.pem").string(), "-no_nonce", "-reqout", (work / "request.der").string()},
      (work / "ocsp.log").string());
  if (status != 0) return {};
  httpserver::Response reply = OpensslOcspReply(work, ReadFile(work / "request.der"));
  if (reply.status != 200) return {};
  return Bytes(reply.body.begin(), reply.body.end());
}

}  // namespace orvane::revocation::testutil
