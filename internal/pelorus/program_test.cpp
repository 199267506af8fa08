// The Pelorus program run as a separate process on 127.0.0.1: flags, exit codes, log lines,
// the HTTP API over real sockets, and shutdown on SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/httputil.h"
#include "internal/base/openssl.h"
#include "internal/manifest/manifest.h"
#include "internal/manifest/verify.h"
#include "testing/manifest_keys.h"
#include "testing/pipelined_client.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace orvane::pelorus {
namespace {

using namespace std::chrono_literals;
using testing::ReadTestFile;
using testing::TempDir;
using testing::WriteTestFile;

// Passed as PELORUS_ADMIN_TOKEN by StartServer unless a test gives another value, and sent back as
// "Bearer <token>" on admin requests; ServesSignedManifestsAndAdministration checks that it never
// shows up in the server's stderr.
constexpr const char* kToken = "program-test-token";

// ---- processes ---------------------------------------------------------------------------

// A program under test, its output in files of the work folder.
struct Process : testing::Process {
  using testing::Process::Process;

  // Waits up to the limit; the process is killed when it is still running then, so that a
  // fault fails the test instead of hanging it.
  int Wait(std::chrono::milliseconds limit = 40s) {
    // The base Wait gives an empty optional when the limit passes first; only then is a failure
    // recorded and the status of the killed process returned, so callers still get an int to
    // compare.
    if (auto status = testing::Process::Wait(limit)) return *status;
    ADD_FAILURE() << "process did not end in time; stderr:\n" << Stderr();
    return Kill(SIGKILL);
  }
};

// The static counter gives each spawned process its own pair of output files, so several processes
// can share one work folder without overwriting each other's logs; the third call, for example,
// writes stdout-3 and stderr-3.
std::unique_ptr<Process> Spawn(const std::filesystem::path& binary,
                               const std::vector<std::string>& args,
                               const std::filesystem::path& workDir,
                               std::map<std::string, std::optional<std::string>> env = {}) {
  static int counter = 0;
  ++counter;
  auto p = std::make_unique<Process>(
      testing::SpawnOptions{.binary = binary,
                            .args = args,
                            .workDir = workDir,
                            .stdoutPath = workDir / ("stdout-" + std::to_string(counter)),
                            .stderrPath = workDir / ("stderr-" + std::to_string(counter)),
                            .env = std::move(env)});
  // EXPECT rather than ASSERT, so the pointer is still returned after a failed start and the
  // caller's Wait and output checks report what happened.
  EXPECT_TRUE(p->Started()) << p->StartError();
  return p;
}

// ---- a small HTTP/1.1 client over a plain socket ----------------------------------------

struct Reply {
  // Stays 0 when no status line was parsed, which matches no status a test expects.
  int status = 0;
  base::HttpHeaders headers;
  std::string body;
};

// A move-only owner of one client socket; buf_ keeps bytes already received but not yet consumed,
// so on a keep-alive connection the bytes of a following reply wait there for the next read.
class Connection {
 public:
  // On a socket or connect failure the descriptor is closed and nullopt returned, which is how the
  // readiness loops tell that nothing listens yet; the receive buffer is set before connect so it
  // is in force from the handshake on.
  static std::optional<Connection> Open(uint16_t port, int receiveBuffer = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    if (receiveBuffer > 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    // With SO_RCVTIMEO set, a recv in Fill fails after 20 seconds instead of blocking, so a silent
    // server turns into a failed read.
    timeval tv{20, 0};  // no read in these tests waits longer
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return Connection(fd);
  }
  // Leaves -1 in the moved-from object so its destructor does not close the descriptor now owned
  // here; the explicit move also leaves the class without a copy constructor.
  Connection(Connection&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Loops because send may take only part of the text. MSG_NOSIGNAL turns a write to a closed peer
  // into an error return rather than SIGPIPE ending the test process; on an error the rest is
  // dropped and the failure shows at the next read.
  void Send(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Builds one HTTP/1.1 request. An empty POST still carries "Content-Length: 0", and "Connection:
  // close" is added unless keepAlive is set, so a plain call gets one reply and then an end of
  // stream.
  void SendRequest(const std::string& method, const std::string& target,
                   const base::HttpHeaders& headers = {}, const std::string& body = "",
                   bool keepAlive = false) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : headers.items()) req += k + ": " + v + "\r\n";
    if (!body.empty() || method == "POST")
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!keepAlive) req += "Connection: close\r\n";
    Send(req + "\r\n" + body);
  }

  // Reads the status line and headers.
  std::optional<Reply> ReadHead() {
    // Fills until the blank line ending the head, then removes the head and its four-byte
    // separator from buf_, so whatever follows, the start of the body, stays buffered for ReadSome
    // or ReadReply.
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    Reply r;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    // The three status digits start at offset 9: in "HTTP/1.1 200 OK", characters 9 to 11 are
    // "200".
    r.status = std::stoi(statusLine.substr(9, 3));
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      // A header line is split at its first colon, so a value containing colons stays whole;
      // leading spaces of the value are trimmed next.
      size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.Add(line.substr(0, colon), value);
      pos = e + 2;
    }
    return r;
  }

  // Reads up to n bytes of body.
  std::string ReadSome(size_t n) {
    // Receives only when nothing is buffered, so it can return fewer than n bytes; an empty string
    // means end of stream, an error or the receive timeout.
    if (buf_.empty() && !Fill()) return "";
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }

  // The bytes of one reply whose body has a Content-Length, head and body as they came.
  std::string ReadRawReply() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return "";
    }
    // Case-insensitive, and anchored on the CRLF before the header, which is always there since at
    // least the status line precedes it.
    static const std::regex kLength("\r\nContent-Length: (\\d+)\r\n", std::regex::icase);
    std::smatch m;
    // The head is cut two bytes past its end so the last header line keeps its CRLF and the
    // pattern's trailing "\r\n" can match it. With the blank line at offset 100 and a
    // Content-Length of 46, the reply is 104 + 46 = 150 bytes.
    std::string head = buf_.substr(0, end + 2);
    // Without a Content-Length header the reply is taken as the head alone.
    size_t length = std::regex_search(head, m, kLength) ? std::stoul(m[1]) : 0;
    while (buf_.size() < end + 4 + length) {
      if (!Fill()) return "";
    }
    std::string raw = buf_.substr(0, end + 4 + length);
    buf_.erase(0, raw.size());
    return raw;
  }

  // Reads one complete reply. Replies to HEAD, and 304 and 204 replies, are returned after the
  // head because they carry no body.
  std::optional<Reply> ReadReply(bool head = false) {
    auto r = ReadHead();
    if (!r) return std::nullopt;
    if (head || r->status == 304 || r->status == 204) return r;
    // Chunked body: each chunk is a hexadecimal size line, that many bytes and a CRLF; a size line
    // of "1a", for example, means 26 bytes. A zero-size chunk ends the body, and the two bytes
    // after it are taken as the closing CRLF.
    if (auto te = r->headers.Get("Transfer-Encoding"); te && *te == "chunked") {
      for (;;) {
        size_t e;
        while ((e = buf_.find("\r\n")) == std::string::npos) {
          if (!Fill()) return std::nullopt;
        }
        size_t size = std::stoul(buf_.substr(0, e), nullptr, 16);
        buf_.erase(0, e + 2);
        while (buf_.size() < size + 2) {
          if (!Fill()) return std::nullopt;
        }
        r->body += buf_.substr(0, size);
        buf_.erase(0, size + 2);
        if (size == 0) return r;
      }
    }
    // Without Content-Length the body is empty. Bytes past the stated length stay in buf_ for the
    // next reply.
    size_t length = std::stoul(r->headers.Get("Content-Length").value_or("0"));
    while (buf_.size() < length) {
      if (!Fill()) return std::nullopt;
    }
    r->body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // True when the peer closed the connection within the limit.
  bool ClosedByPeer(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) <= 0;
  }

 private:
  explicit Connection(int fd) : fd_(fd) {}
  // Appends whatever one recv returns, up to 64 KiB; false on close, on error or when the
  // 20-second receive timeout passes.
  bool Fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection that the server is asked to close. nullopt when nothing
// accepts on the port or the reply is cut short, which StartServer's readiness probe relies on.
std::optional<Reply> Fetch(uint16_t port, const std::string& method, const std::string& target,
                           const base::HttpHeaders& headers = {}, const std::string& body = "") {
  auto c = Connection::Open(port);
  if (!c) return std::nullopt;
  c->SendRequest(method, target, headers, body);
  // A HEAD reply is read without its body, since its Content-Length describes a body that is not
  // sent.
  return c->ReadReply(method == "HEAD");
}

// ---- fixture -----------------------------------------------------------------------------

class PelorusProgram : public ::testing::Test {
 protected:
  // Each test gets a fresh folder with a new key pair, the private key in PEM form and a releases
  // folder. The manifest's values and the 10-byte app.zip, which matches the size in its file map,
  // are what RepliesKeepTheirBytes and the range checks compare against.
  PelorusProgram() {
    keys_ = orvane::testing::keys::Generate();
    WriteTestFile(dir_ / "key.pem", orvane::testing::keys::Pem(keys_.privateKey));
    manifest::Manifest m;
    m.version = "2.1.0";
    m.build = 210;
    m.releaseDate = "2026-05-01T09:00:00+03:00";
    m.minLauncherVersion = "1.0.0";
    m.rolloutPercentage = 30;
    m.files = manifest::FileMap{{"app.zip", {"http://127.0.0.1/releases/app.zip", "", 10}}};
    m.changelog = manifest::Changelog{{"en", "Fixes"}};
    WriteTestFile(dir_ / "releases" / "manifest.json",
                  manifest::EncodeManifest(m, base::JsonWriter::Layout::kIndented));
    WriteTestFile(dir_ / "releases" / "app.zip", "0123456789");
  }

  // The program under test comes from the PELORUS_BINARY macro.
  static std::filesystem::path Binary() { return PELORUS_BINARY; }

  // Uses both the "-flag value" and the "--flag=value" forms, so every server start goes through
  // both kinds of parsing.
  std::vector<std::string> ServerArgs(uint16_t port) const {
    return {"-port", std::to_string(port), "--releases=" + (dir_ / "releases").string(),
            "-private-key", (dir_ / "key.pem").string()};
  }

  // Starts the server and waits until /health answers.
  std::unique_ptr<Process> StartServer(uint16_t port, std::vector<std::string> extra = {},
                                       std::optional<std::string> token = kToken,
                                       std::map<std::string, std::optional<std::string>> env = {}) {
    // The extra flags come after the base ones. The token always sets PELORUS_ADMIN_TOKEN in the
    // environment; AdminWithoutConfiguredTokenIsForbidden passes std::nullopt and expects the
    // server to report the variable as not set.
    auto args = ServerArgs(port);
    args.insert(args.end(), extra.begin(), extra.end());
    env["PELORUS_ADMIN_TOKEN"] = token;
    auto p = Spawn(Binary(), args, dir_.path(), std::move(env));
    bool up = false;
    // Polls /health every 20 ms for up to 15 seconds and stops at once when the process has ended,
    // so a server that exits on start does not cost the whole wait; up stays false in that case.
    testing::WaitFor(
        [&] {
          if (p->Ended()) return true;
          auto r = Fetch(port, "GET", "/health");
          return up = r && r->status == 200;
        },
        15s, 20ms);
    if (up) return p;
    ADD_FAILURE() << "server did not come up; stderr:\n" << p->Stderr();
    // The process is returned even after a failure, so the test can still signal it and read its
    // output.
    return p;
  }

  // A self-signed certificate for "localhost" made by the openssl command, and its key; the
  // flags that serve HTTPS with them.
  std::vector<std::string> TlsFlags() {
    // The command must exit 0. The paths sit in single quotes for the shell, and all openssl
    // output is discarded, so a failure shows only as a non-zero status.
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
        "-subj /CN=localhost -keyout '" +
        (dir_ / "tls.key").string() + "' -out '" + (dir_ / "tls.crt").string() +
        "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    // Mixes the single-dash and double-dash forms, like ServerArgs.
    return {"-tls-cert", (dir_ / "tls.crt").string(), "--tls-key", (dir_ / "tls.key").string()};
  }

  TempDir dir_;
  orvane::testing::keys::KeyPair keys_;
};

// ---- command line ------------------------------------------------------------------------

TEST_F(PelorusProgram, FlagTable) {
  // The exact help text. Help requests print it on stdout with exit 0; every parse error prints
  // one message line, then this text on stderr, with exit 2.
  const std::string usage =
      "Usage of " + Binary().string() +
      ":\n"
      "  -generate-keys\n    \tGenerate new signing keys\n"
      "  -max-connections int\n    \tMaximum connections served at once (lowered to fit the "
      "open-file limit) (default 4096)\n"
      "  -port int\n    \tServer port (default 8080)\n"
      "  -private-key string\n    \tPrivate key for signing manifests (default "
      "\"./private_key.pem\")\n"
      "  -releases string\n    \tReleases directory (default \"./releases\")\n"
      "  -tls-cert string\n    \tTLS certificate file\n"
      "  -tls-key string\n    \tTLS key file\n";
  const struct {
    std::vector<std::string> args;
    int exit;
    std::string out, err;
  } cases[] = {
      {{"-h"}, 0, usage, ""},
      {{"-help"}, 0, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"-nope"}, 2, "", "flag provided but not defined: -nope\n" + usage},
      {{"--port=http"}, 2, "", "invalid value \"http\" for flag -port: parse error\n" + usage},
      {{"-port"}, 2, "", "flag needs an argument: -port\n" + usage},
      {{"-generate-keys=maybe"},
       2,
       "",
       "invalid boolean value \"maybe\" for -generate-keys: parse error\n" + usage},
      {{"--=x"}, 2, "", "bad flag syntax: --=x\n" + usage},
      {{"-max-connections", "0"},
       2,
       "",
       "invalid value \"0\" for flag -max-connections: must be at least 1\n" + usage},
  };
  // Each case runs in its own process; the first argument labels any failure.
  for (const auto& c : cases) {
    auto p = Spawn(Binary(), c.args, dir_.path());
    EXPECT_EQ(p->Wait(), c.exit) << c.args[0];
    EXPECT_EQ(p->Stdout(), c.out) << c.args[0];
    EXPECT_EQ(p->Stderr(), c.err) << c.args[0];
  }
}

TEST_F(PelorusProgram, GenerateKeysOnlyPrintsHints) {
  // A copy of the program in a folder of its own, since the hints look beside the executable.
  auto bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  std::error_code ec;
  // The hard link fails, for example across file systems, and then the binary is copied instead.
  std::filesystem::create_hard_link(Binary(), bin / "Pelorus", ec);  // cheap when it works
  if (ec) std::filesystem::copy_file(Binary(), bin / "Pelorus");
  // Resolved to a canonical path because the expected hint text holds the absolute folder beside
  // the executable.
  auto binDir = std::filesystem::canonical(bin);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-generate-keys"},
           {"--generate-keys=true", "-private-key", "/no/such/key.pem", "-port", "1"}}) {
    auto p = Spawn(bin / "Pelorus", args, dir_.path());
    EXPECT_EQ(p->Wait(), 0);
    EXPECT_EQ(p->Stdout(),
              "Generating new Ed25519 key pair...\n"
              "Run the keygen tool to generate keys:\n"
              "  sh tools/keygen/keygen.sh -output " +
                  binDir.string() +
                  "\n\nThe following files will be created:\n"
                  "  Public key:  " +
                  (binDir / "public_key.pem").string() +
                  "\n"
                  "  Private key: " +
                  (binDir / "private_key.pem").string() + "\n");
    EXPECT_EQ(p->Stderr(), "");
  }
  // Printing the hints creates neither key file.
  EXPECT_FALSE(std::filesystem::exists(binDir / "private_key.pem"));
  EXPECT_FALSE(std::filesystem::exists(binDir / "public_key.pem"));
  // An existing private key file alone is enough for the program to refuse and print the "already
  // exist" line instead of the hints.
  WriteTestFile(binDir / "private_key.pem", "x");
  auto p = Spawn(bin / "Pelorus", {"-generate-keys"}, dir_.path());
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(p->Stdout(),
            "Generating new Ed25519 key pair...\n"
            "Keys already exist. Delete them first to regenerate.\n");
}

TEST_F(PelorusProgram, StartFailuresExitWithOne) {
  const struct {
    std::vector<std::string> args;
    std::string log;
  } cases[] = {
      {{"-private-key", (dir_ / "missing.pem").string()},
       "Failed to create server: failed to initialize manifest manager: failed to load private "
       "key: failed to read private key file: open " +
           (dir_ / "missing.pem").string() + ": no such file or directory\n"},
      {{"-private-key", (dir_ / "releases" / "app.zip").string()},
       "Failed to create server: failed to initialize manifest manager: failed to load private "
       "key: invalid private key\n"},
  };
  for (const auto& c : cases) {
    // Each case gets its own free port, so a bind problem cannot hide the key error being tested.
    std::vector<std::string> args = {"-port", std::to_string(testing::FreeLoopbackPort()),
                                     "-releases", (dir_ / "releases").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto p = Spawn(Binary(), args, dir_.path(), {{"PELORUS_ADMIN_TOKEN", kToken}});
    EXPECT_EQ(p->Wait(), 1);
    std::string err = p->Stderr();
    EXPECT_TRUE(err.ends_with(c.log)) << err;
    // Log lines start with the local date and time: 2026/05/13 13:43:32.
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Failed)")))
        << err;
  }
  // A manifest that does not parse also stops the start with exit 1. Only the message prefix is
  // checked, since the parser's detail follows it.
  WriteTestFile(dir_ / "releases" / "manifest.json", "{");
  auto p = Spawn(Binary(), ServerArgs(testing::FreeLoopbackPort()), dir_.path());
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_NE(p->Stderr().find("Failed to create server: failed to initialize manifest manager: "
                             "failed to parse manifest: "),
            std::string::npos)
      << p->Stderr();
}

TEST_F(PelorusProgram, PortInUseExitsWithOneAfterTheStartLine) {
  uint16_t port = testing::FreeLoopbackPort();
  auto first = StartServer(port);
  // Spawned directly rather than through StartServer, because its /health probe would be answered
  // by the first server.
  auto second = Spawn(Binary(), ServerArgs(port), dir_.path());
  EXPECT_EQ(second->Wait(), 1);
  std::string err = second->Stderr();
  // The start line must come before the listen error, so the program logs that it is starting
  // before it binds.
  size_t start = err.find("Starting update server on :" + std::to_string(port) + "\n");
  size_t fail = err.find("Server error: listen tcp ");
  ASSERT_NE(start, std::string::npos) << err;
  ASSERT_NE(fail, std::string::npos) << err;
  EXPECT_LT(start, fail);
  // The search starts at the error line, so the system's message must belong to the listen error.
  EXPECT_NE(err.find("Address already in use", fail), std::string::npos) << err;
  // The first server is unharmed.
  auto r = Fetch(port, "GET", "/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
}

// ---- the API over sockets ----------------------------------------------------------------

TEST_F(PelorusProgram, ServesSignedManifestsAndAdministration) {
  uint16_t port = testing::FreeLoopbackPort();
  auto server = StartServer(port);

  auto first = Fetch(port, "GET", "/manifest?machine_id=m1");
  // Two manifests signed within the same second could share a timestamp; waiting over a second
  // lets the check below ask for a strictly larger one.
  std::this_thread::sleep_for(1100ms);  // let the clock pass a second
  // A POST with no body is also answered with a signed manifest.
  auto second = Fetch(port, "POST", "/manifest");
  ASSERT_TRUE(first && second);
  std::vector<manifest::Manifest> manifests;
  // Each reply carries no-cache headers and a manifest that parses, is valid and verifies with the
  // public key generated by the fixture.
  for (const auto* r : {&*first, &*second}) {
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(r->headers.Get("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(r->headers.Get("Pragma"), "no-cache");
    EXPECT_EQ(r->headers.Get("Expires"), "0");
    auto m = manifest::ParseManifest(r->body);
    ASSERT_TRUE(m) << r->body;
    auto ok = manifest::VerifyManifest(*m, keys_.publicKey, 8760);
    EXPECT_TRUE(ok) << ok.error().Message();
    EXPECT_TRUE(m->IsValid());
    manifests.push_back(*m);
  }
  // Each signing uses a new nonce, and timestamps grow between replies.
  EXPECT_NE(manifests[0].nonce, manifests[1].nonce);
  EXPECT_LT(manifests[0].timestamp, manifests[1].timestamp);

  // Administration: refused without the token, done with it.
  auto noToken = Fetch(port, "POST", "/admin/rollout", {}, R"({"percentage":60})");
  ASSERT_TRUE(noToken);
  EXPECT_EQ(noToken->status, 401);
  auto wrong = Fetch(port, "POST", "/admin/reload", {{"Authorization", "Bearer nope"}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  base::HttpHeaders admin = {{"Authorization", std::string("Bearer ") + kToken}};
  auto rollout = Fetch(port, "POST", "/admin/rollout", admin, R"({"percentage":60})");
  ASSERT_TRUE(rollout);
  EXPECT_EQ(rollout->status, 200);
  EXPECT_EQ(rollout->body, "{\"percentage\":60,\"success\":true}\n");
  // The rollout change is written into the manifest file on disk, not only held in memory.
  auto stored = manifest::ParseManifest(ReadTestFile(dir_ / "releases" / "manifest.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->rolloutPercentage, 60);

  // The file is edited behind the server's back; until the reload the server keeps serving what it
  // loaded before.
  stored->version = "2.2.0";
  WriteTestFile(dir_ / "releases" / "manifest.json", manifest::EncodeManifest(*stored));
  auto reload = Fetch(port, "POST", "/admin/reload", admin);
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->status, 200);
  EXPECT_EQ(reload->body, "{\"success\":true}\n");
  auto after = Fetch(port, "GET", "/manifest");
  ASSERT_TRUE(after);
  auto m = manifest::ParseManifest(after->body);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, "2.2.0");
  // After the reload the server serves the edited version together with the rollout it wrote to
  // the file earlier.
  EXPECT_EQ(m->rolloutPercentage, 60);

  // SIGINT ends the server with exit 0, as SIGTERM does in the other tests.
  server->Signal(SIGINT);
  EXPECT_EQ(server->Wait(), 0);
  std::string err = server->Stderr();
  EXPECT_NE(err.find("WARNING: Running without TLS. Use --tls-cert and --tls-key for production!"),
            std::string::npos);
  EXPECT_NE(err.find("Manifest request from 127.0.0.1:"), std::string::npos);
  // The log line ends with the machine_id exactly as the client sent it.
  EXPECT_NE(err.find(", machine_id_hash=m1\n"), std::string::npos);
  EXPECT_NE(err.find("Rollout updated to 60%\n"), std::string::npos);
  EXPECT_NE(err.find("Manifest reloaded\n"), std::string::npos);
  EXPECT_NE(err.find("Shutting down server...\n"), std::string::npos);
  EXPECT_TRUE(err.ends_with("Server stopped\n")) << err;
  // The admin token must not appear anywhere in the log.
  EXPECT_EQ(err.find(kToken), std::string::npos);
}

// The replies' bytes, head and body, as launchers and probes receive them; only what changes
// with every reply (the date, the times, the nonce and the signature) is masked.
TEST_F(PelorusProgram, RepliesKeepTheirBytes) {
  uint16_t port = testing::FreeLoopbackPort();
  // TZ=UTC is set for the server alone; the time mask below expects a value ending in Z.
  auto server = StartServer(port, {}, kToken, {{"TZ", "UTC"}});
  auto c = Connection::Open(port);
  ASSERT_TRUE(c);
  // Each pattern replaces a field of fixed width, 20-character times, 10-digit timestamps, 32 hex
  // digits of nonce and 88 characters of signature, so the unmasked Content-Length values 46 and
  // 438 stay exact.
  auto masked = [](std::string raw) {
    for (const auto& [pattern, mask] : std::initializer_list<std::pair<const char*, const char*>>{
             {"\r\nDate: [^\r]*\r\n", "\r\nDate: <date>\r\n"},
             {R"("time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")", R"("time":"<time>")"},
             {R"("timestamp":\d{10},)", R"("timestamp":<timestamp>,)"},
             {R"("nonce":"[0-9a-f]{32}")", R"("nonce":"<nonce>")"},
             {R"("signature":"[A-Za-z0-9+/]{86}==")", R"("signature":"<signature>")"}}) {
      raw = std::regex_replace(raw, std::regex(pattern), mask);
    }
    return raw;
  };
  // Both requests share one keep-alive connection; each ReadRawReply takes exactly one reply from
  // the stream, so the second starts where the first ended.
  c->SendRequest("GET", "/health", {}, "", /*keepAlive=*/true);
  EXPECT_EQ(masked(c->ReadRawReply()),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\n"
            "Content-Length: 46\r\n\r\n{\"status\":\"ok\",\"time\":\"<time>\"}\n");
  c->SendRequest("GET", "/manifest?machine_id=m1", {}, "", /*keepAlive=*/true);
  EXPECT_EQ(masked(c->ReadRawReply()),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            "Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\n"
            "Expires: 0\r\nDate: <date>\r\nContent-Length: 438\r\n\r\n"
            "{\"version\":\"2.1.0\",\"build\":210,\"release_date\":\"2026-05-01T09:00:00+03:00\","
            "\"min_launcher_version\":\"1.0.0\",\"rollout_percentage\":30,\"files\":{\"app.zip\":"
            "{\"url\":\"http://127.0.0.1/releases/app.zip\",\"sha256\":\"\",\"size\":10}},"
            "\"changelog\":{\"en\":\"Fixes\"},\"config_schema_version\":0,"
            "\"timestamp\":<timestamp>,\"nonce\":\"<nonce>\",\"signature\":\"<signature>\"}\n");
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

// Every manifest request is logged, also those answered just before SIGTERM and those
// answered while the server stops: each line whole, none lost.
TEST_F(PelorusProgram, SigtermKeepsEveryRequestLine) {
  uint16_t port = testing::FreeLoopbackPort();
  auto server = StartServer(port);
  constexpr int kClients = 4;
  // Waiting for all 4 × 200 = 800 answers before signalling ensures those requests were handled
  // before the stop began.
  constexpr int kBefore = 200;  // each, all answered before the signal
  // sent grows before a request goes out and answered after a 200 reply arrives, so at any moment
  // answered ≤ sent, which bounds the count of log lines from both sides.
  std::atomic<int> sent{0}, answered{0};
  std::atomic<bool> signalled{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      auto c = Connection::Open(port);
      if (!c) return;
      // Before the signal a fixed number; then on until the server ends the connection.
      for (int n = 0; n < kBefore || signalled; ++n) {
        if (n == kBefore) {
          while (!signalled) std::this_thread::sleep_for(1ms);
        }
        ++sent;
        c->SendRequest("GET", base::Sprintf("/manifest?machine_id=c%d-%d", i, n), {}, "",
                       /*keepAlive=*/true);
        auto r = c->ReadReply();
        // A failed read, meaning the connection was closed or cut short, or any status other than
        // 200, ends this client.
        if (!r || r->status != 200) return;
        ++answered;
        // The server marks its last reply on a connection with "Connection: close"; nothing sent
        // after it would be answered.
        if (r->headers.Get("Connection") == "close") return;
      }
    });
  }
  while (answered < kClients * kBefore) std::this_thread::sleep_for(1ms);
  server->Signal(SIGTERM);
  // Set after the signal is sent, so every request past the 200th goes out once the server has
  // been told to stop.
  signalled = true;
  // Joining is bounded: each client ends on a close, a reply that is not 200, or the 20-second
  // receive timeout.
  for (auto& t : clients) t.join();
  EXPECT_EQ(server->Wait(), 0);
  const std::string err = server->Stderr();
  static const std::regex kLine(
      R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Manifest request from 127\.0\.0\.1:\d+, )"
      R"(machine_id_hash=c\d-\d+$)");
  int lines = 0, whole = 0;
  // Splits stderr at newlines; a last line without a newline is still checked.
  for (size_t start = 0; start < err.size();) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(start, end - start);
    if (line.find("Manifest request") != std::string::npos) {
      ++lines;
      // regex_match needs the whole line to match, so a line cut off or mixed with another one is
      // not counted as whole.
      whole += std::regex_match(line, kLine) ? 1 : 0;
    }
    start = end + 1;
  }
  // A request answered was logged; one whose reply the stop cut short may be logged too.
  EXPECT_GE(lines, answered.load());
  EXPECT_LE(lines, sent.load());
  EXPECT_GE(answered.load(), kClients * kBefore);
  EXPECT_EQ(whole, lines) << err;
  EXPECT_TRUE(err.ends_with("Server stopped\n")) << err;
}

TEST_F(PelorusProgram, AdminWithoutConfiguredTokenIsForbidden) {
  uint16_t port = testing::FreeLoopbackPort();
  auto server = StartServer(port, {}, std::nullopt);
  for (const char* path : {"/admin/rollout", "/admin/reload"}) {
    // Even a request with an empty bearer gets 403, not 401, when the server has no token
    // configured.
    auto r = Fetch(port, "POST", path, {{"Authorization", "Bearer "}}, R"({"percentage":1})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, "Forbidden\n");
  }
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
  // The warning is logged at start and read here after the process has ended, so all of its output
  // is in the file.
  EXPECT_NE(server->Stderr().find("PELORUS_ADMIN_TOKEN is not set"), std::string::npos);
}

TEST_F(PelorusProgram, ReleaseFilesWithRangesAndConditions) {
  uint16_t port = testing::FreeLoopbackPort();
  auto server = StartServer(port);
  auto whole = Fetch(port, "GET", "/releases/app.zip");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, "0123456789");
  EXPECT_EQ(whole->headers.Get("Access-Control-Allow-Origin"), "*");
  auto lastModified = whole->headers.Get("Last-Modified");
  ASSERT_TRUE(lastModified);

  // The range is inclusive: bytes 3 to 5 of "0123456789" are "345", and Content-Range gives the
  // total of 10.
  auto range = Fetch(port, "GET", "/releases/app.zip", {{"Range", "bytes=3-5"}});
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, "345");
  EXPECT_EQ(range->headers.Get("Content-Range"), "bytes 3-5/10");

  auto notModified =
      Fetch(port, "GET", "/releases/app.zip", {{"If-Modified-Since", *lastModified}});
  ASSERT_TRUE(notModified);
  EXPECT_EQ(notModified->status, 304);
  // A date well before the file was written yields the full file again.
  auto modified = Fetch(port, "GET", "/releases/app.zip",
                        {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  ASSERT_TRUE(modified);
  EXPECT_EQ(modified->status, 200);

  // The preflight answer does not depend on whether the path exists.
  auto options = Fetch(port, "OPTIONS", "/releases/whatever");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 200);
  EXPECT_EQ(options->body, "");
  EXPECT_EQ(options->headers.Get("Access-Control-Allow-Methods"), "GET, OPTIONS");

  auto missing = Fetch(port, "GET", "/releases/none.zip");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // Error replies carry the CORS header too.
  EXPECT_EQ(missing->headers.Get("Access-Control-Allow-Origin"), "*");
  // The encoded dot-dot would lead from the releases folder to key.pem in the folder above; any
  // status other than 200 passes, as long as the key text is not in the body.
  auto escape = Fetch(port, "GET", "/releases/%2e%2e/key.pem");
  ASSERT_TRUE(escape);
  EXPECT_NE(escape->status, 200);
  EXPECT_EQ(escape->body.find("PRIVATE KEY"), std::string::npos);

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
  std::string err = server->Stderr();
  // Each request for a release file, failed ones included, gets a log line with method, path and
  // peer.
  EXPECT_NE(err.find(" GET /releases/none.zip 127.0.0.1:"), std::string::npos) << err;
  EXPECT_NE(err.find(" OPTIONS /releases/whatever 127.0.0.1:"), std::string::npos) << err;
}

TEST_F(PelorusProgram, SigtermWaitsForADownloadAndClosesIdleConnections) {
  // 24 MiB read at about 8 MiB/s: the download outlives the signal by a few seconds.
  const size_t size = 24 << 20;
  std::string big(size, 'x');
  // Every 4096th byte takes the next letter, cycling through 26, so a block missed, repeated or
  // out of order makes the comparison below fail.
  for (size_t i = 0; i < size; i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  WriteTestFile(dir_ / "releases" / "big.bin", big);
  uint16_t port = testing::FreeLoopbackPort();
  auto server = StartServer(port);

  auto idle = Connection::Open(port);
  ASSERT_TRUE(idle);
  // A keep-alive connection that has had its reply and stays open without a further request.
  idle->SendRequest("GET", "/health", {}, "", /*keepAlive=*/true);
  auto healthy = idle->ReadReply();
  ASSERT_TRUE(healthy);
  EXPECT_EQ(healthy->status, 200);

  // The 64 KiB receive buffer keeps the kernel from taking in much of the file ahead of the reads,
  // so the server still has data to write when the signal arrives.
  auto download = Connection::Open(port, 64 * 1024);
  ASSERT_TRUE(download);
  download->SendRequest("GET", "/releases/big.bin");
  auto head = download->ReadHead();
  ASSERT_TRUE(head);
  ASSERT_EQ(head->status, 200);
  // Up to 1 MiB is taken before the signal, which proves the download has started.
  std::string received = download->ReadSome(1 << 20);

  server->Signal(SIGTERM);
  // The signal must end the idle connection within 10 seconds even though the download is still
  // running.
  EXPECT_TRUE(idle->ClosedByPeer(10s));  // the idle keep-alive connection is ended

  // Read on at about 8 MiB/s, so the rest of the download takes some 3 seconds.
  auto paced = std::chrono::steady_clock::now();
  while (received.size() < size) {
    std::string part = download->ReadSome(256 << 10);
    if (part.empty()) break;
    received += part;
    // part.size()/8 microseconds is 8 bytes per microsecond: a 256 KiB part (262144 bytes) adds
    // 32768 µs. Adding to one running deadline keeps the average rate even when a sleep
    // overshoots.
    paced += std::chrono::microseconds(part.size() / 8);
    std::this_thread::sleep_until(paced);
  }
  EXPECT_EQ(received.size(), size);
  // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print two 24 MiB strings.
  EXPECT_TRUE(received == big);
  // Called after the whole file arrived, so the exit status shows the server stopped cleanly after
  // the download.
  EXPECT_EQ(server->Wait(), 0);
  std::string err = server->Stderr();
  EXPECT_NE(err.find("Shutting down server..."), std::string::npos);
  EXPECT_EQ(err.find("Server shutdown error"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("Server stopped\n")) << err;
}

TEST_F(PelorusProgram, TlsWithCertificateAndKeyPlainWithOnlyOne) {
  const std::vector<std::string> tlsFlags = TlsFlags();

  uint16_t plainPort = testing::FreeLoopbackPort();
  // A certificate without a key is not enough: this server runs plain, so the plain /health probe
  // inside StartServer works and the warning is logged.
  auto plain = StartServer(plainPort, {"-tls-cert", (dir_ / "tls.crt").string()});
  plain->Signal(SIGTERM);
  EXPECT_EQ(plain->Wait(), 0);
  EXPECT_NE(plain->Stderr().find("WARNING: Running without TLS."), std::string::npos);

  uint16_t port = testing::FreeLoopbackPort();
  auto args = ServerArgs(port);
  args.insert(args.end(), tlsFlags.begin(), tlsFlags.end());
  // Spawned directly, because StartServer's plain /health probe cannot get a reply from a TLS
  // server.
  auto server = Spawn(Binary(), args, dir_.path(), {{"PELORUS_ADMIN_TOKEN", kToken}});

  std::string reply;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  // Retries every 50 ms until a reply arrives or 15 seconds pass. The Connection opened first only
  // checks that the port accepts, and the TLS handshake runs on a second socket.
  while (reply.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    auto c = Connection::Open(port);
    if (!c) continue;
    base::OpenSslPtr<SSL_CTX, SSL_CTX_free> ctx(SSL_CTX_new(TLS_client_method()));
    // The self-signed certificate is the only trusted root, and the peer must be verified, so the
    // handshake succeeds only with the certificate the server was given.
    ASSERT_EQ(SSL_CTX_load_verify_locations(ctx.get(), (dir_ / "tls.crt").c_str(), nullptr), 1);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    base::OpenSslPtr<SSL, SSL_free> owner(SSL_new(ctx.get()));
    SSL* ssl = owner.get();
    base::UniqueFd socketOwner(::socket(AF_INET, SOCK_STREAM, 0));
    int fd = socketOwner.get();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      SSL_set_fd(ssl, fd);
      // Sets the name checked against the certificate, so a certificate not issued for "localhost"
      // fails the handshake.
      SSL_set1_host(ssl, "localhost");
      if (SSL_connect(ssl) == 1) {
        std::string req = "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        SSL_write(ssl, req.data(), static_cast<int>(req.size()));
        char buf[4096];
        int n;
        while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
      }
    }
  }
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_NE(reply.find("\"status\":\"ok\""), std::string::npos);
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
  // A server given both certificate and key must not log the plain-text warning.
  EXPECT_EQ(server->Stderr().find("Running without TLS"), std::string::npos);
}

// A launcher on a slow line pipelines manifest requests, the 500th asking for the close, and
// reads the replies slowly: every reply the server wrote arrives, plain and over TLS, before an
// end of stream (after close_notify), though the rest of the pipeline was still coming in.
TEST_F(PelorusProgram, PipelinedRepliesAllArriveBeforeTheClose) {
  const std::vector<std::string> tlsFlags = TlsFlags();
  const struct {
    bool tls;
    size_t requests;
  } cases[] = {{false, 1000}, {false, 10000}, {true, 1000}, {true, 10000}};
  uint16_t plainPort = testing::FreeLoopbackPort();
  // Both servers are started once and serve all four cases.
  auto plain = StartServer(plainPort);
  uint16_t tlsPort = testing::FreeLoopbackPort();
  auto args = ServerArgs(tlsPort);
  args.insert(args.end(), tlsFlags.begin(), tlsFlags.end());
  auto tls = Spawn(Binary(), args, dir_.path(), {{"PELORUS_ADMIN_TOKEN", kToken}});
  // A TCP accept is the only readiness check that works for the TLS server here.
  ASSERT_TRUE(testing::WaitFor([&] { return Connection::Open(tlsPort).has_value(); }, 15s, 20ms));
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.tls ? "TLS " : "plain ") << c.requests);
    // Reading 256 bytes, then pausing 1 ms, with a 16 KiB receive buffer, takes in at most about
    // 256 KB a second, far slower than the server writes, so its replies back up while requests
    // are still being sent.
    orvane::testing::PipelineOptions o{
        .port = c.tls ? tlsPort : plainPort,
        .caFile = c.tls ? (dir_ / "tls.crt").string() : "",
        .requests = orvane::testing::PipelinedGets("/manifest", c.requests, 500),
        .readBytes = 256,
        .pause = 1ms,
        .receiveBuffer = 16 << 10};
    auto result = orvane::testing::RunPipeline(o);
    EXPECT_EQ(result.firstStatusLine, "HTTP/1.1 200 OK");
    // On a mismatch the message names what ended the stream.
    EXPECT_EQ(result.replies, 501u) << "ended by " << result.end;
    EXPECT_EQ(result.end, "eof");
  }
  for (auto* server : {plain.get(), tls.get()}) {
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(), 0);
  }
}

// Past -max-connections a new client is served all the same: the connection that has waited
// longest for a request (here one that connected and sent nothing) is closed for it.
TEST_F(PelorusProgram, PastTheConnectionBoundTheLongestWaitingMakesRoom) {
  uint16_t port = testing::FreeLoopbackPort();
  // With a bound of 2, the two silent connections below fill it, so every /health request after
  // them comes in past the bound.
  auto server = StartServer(port, {"-max-connections", "2"});
  auto first = Connection::Open(port);
  ASSERT_TRUE(first);
  auto second = Connection::Open(port);
  ASSERT_TRUE(second);
  // A new and silent connection is spared for a moment after its accept (its request may be on
  // its way); clients past the bound are answered meanwhile, and the first to come once that
  // moment is over closes the connection that has waited longest.
  bool closed = testing::WaitFor(
      [&] {
        auto r = Fetch(port, "GET", "/health");
        EXPECT_TRUE(r && r->status == 200);
        return first->ClosedByPeer(50ms);
      },
      20s, 10ms);
  EXPECT_TRUE(closed);
  // Only the first connection has to be closed; the second stays open until the server stops.
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

}  // namespace
}  // namespace orvane::pelorus
