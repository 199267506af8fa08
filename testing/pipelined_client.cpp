/*
 * Connects to the loopback port and, when caFile is set, runs a blocking TLS handshake that checks
 * the certificate for "localhost". It then makes the socket non-blocking and loops in one thread:
 * each pass offers up to 16384 bytes of the requests, reads up to readBytes, counts the whole
 * replies in what has arrived, and sleeps pause after each read. The loop stops on end of stream,
 * reset, a socket or TLS error, or idleLimit without data, and result.end names which.
 */
#include "testing/pipelined_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/openssl.h"

namespace orvane::testing {
namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Takes the whole replies off the front of got; how many.
size_t TakeReplies(std::string& got, std::string& firstStatusLine) {
  size_t taken = 0;
  for (;;) {
    // A head ends at the first blank line and its body is Content-Length bytes, 0 without that
    // header: with end 40 and "Content-Length: 5", 49 bytes must be there before the reply is
    // erased.
    const size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) return taken;
    // The head keeps its last "\r\n", so the search below needs a line start before the header
    // name and the status line can never match.
    std::string head = got.substr(0, end + 2);
    // Only the first reply ever seen sets it, across all calls.
    if (firstStatusLine.empty()) firstStatusLine = head.substr(0, head.find("\r\n"));
    // Lowercasing makes the header name match in any case; the status line was copied before this.
    std::transform(head.begin(), head.end(), head.begin(), LowerAscii);
    size_t length = 0;
    if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      // 17 is the length of "\r\ncontent-length:"; strtoul skips the space after it.
      length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    }
    if (got.size() < end + 4 + length) return taken;
    got.erase(0, end + 4 + length);
    ++taken;
  }
}

}  // namespace

std::string PipelinedGets(std::string_view target, size_t count, size_t closeAt) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out += "GET ";
    out += target;
    out += " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // Only the request at index closeAt carries it; a closeAt of count or more gives none.
    if (i == closeAt) out += "Connection: close\r\n";
    out += "\r\n";
  }
  return out;
}

PipelineResult RunPipeline(const PipelineOptions& o) {
  PipelineResult result;
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (o.receiveBuffer > 0) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &o.receiveBuffer, sizeof o.receiveBuffer);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(o.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Connect failures return with no replies counted.
    result.end = std::string("connect: ") + std::strerror(errno);
    return result;
  }
  // The handshake blocks (under this limit); then the socket does not.
  timeval limit{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

  base::OpenSslPtr<SSL_CTX, SSL_CTX_free> ctx;
  base::OpenSslPtr<SSL, SSL_free> ssl;
  if (!o.caFile.empty()) {
    ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), o.caFile.c_str(), nullptr) != 1) {
      ERR_clear_error();
      result.end = "TLS setup failed";
      return result;
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    ssl.reset(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd.get());
    SSL_set1_host(ssl.get(), "localhost");
    if (SSL_connect(ssl.get()) != 1) {
      ERR_clear_error();
      result.end = "TLS handshake failed";
      return result;
    }
    // Partial writes let sent advance by whatever part of a chunk the TLS layer took.
    SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);

  std::string got;
  size_t sent = 0;
  bool sending = true;
  auto lastData = std::chrono::steady_clock::now();
  // At least one byte, so a readBytes of 0 still reads.
  std::vector<char> piece(std::max<size_t>(o.readBytes, 1));
  for (;;) {
    // What the socket takes of the requests; once the server has closed, nothing more.
    if (sending && sent < o.requests.size()) {
      const size_t want = std::min<size_t>(o.requests.size() - sent, 16384);
      if (ssl) {
        int n = SSL_write(ssl.get(), o.requests.data() + sent, static_cast<int>(want));
        if (n > 0) {
          sent += static_cast<size_t>(n);
        } else {
          int err = SSL_get_error(ssl.get(), n);
          // Want-read or want-write means try again on a later pass; any other failure stops
          // sending but not reading, so replies the server already wrote are still counted.
          if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) sending = false;
          ERR_clear_error();
        }
      } else {
        ssize_t n = ::send(fd.get(), o.requests.data() + sent, want, MSG_NOSIGNAL);
        if (n > 0) {
          sent += static_cast<size_t>(n);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          sending = false;
        }
      }
    }

    ssize_t n;
    bool wouldBlock = false;
    if (ssl) {
      int r = SSL_read(ssl.get(), piece.data(), static_cast<int>(piece.size()));
      n = r;
      if (r <= 0) {
        const int err = SSL_get_error(ssl.get(), r);
        // errno is taken at once, before later calls can change it.
        const int sysErr = errno;
        ERR_clear_error();
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
          wouldBlock = true;
        } else if (err == SSL_ERROR_ZERO_RETURN) {
          result.end = "eof";
          break;
        } else if (err == SSL_ERROR_SYSCALL && (sysErr == 0 || r == 0)) {
          result.end = "eof without close_notify";
          break;
        } else if (err == SSL_ERROR_SYSCALL && sysErr == ECONNRESET) {
          result.end = "reset";
          break;
        } else {
          result.end = "TLS error";
          break;
        }
      }
    } else {
      n = ::recv(fd.get(), piece.data(), piece.size(), 0);
      if (n == 0) {
        result.end = "eof";
        break;
      }
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          wouldBlock = true;
        } else {
          result.end = errno == ECONNRESET ? "reset" : std::string("recv: ") + std::strerror(errno);
          break;
        }
      }
    }
    if (!wouldBlock) {
      got.append(piece.data(), static_cast<size_t>(n));
      // Partial replies stay in got until a later read completes them.
      result.replies += TakeReplies(got, result.firstStatusLine);
      // Only received data restarts the idle clock; sending does not.
      lastData = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(o.pause);
      continue;
    }
    if (std::chrono::steady_clock::now() - lastData > o.idleLimit) {
      result.end = "idle";
      break;
    }
    short events = POLLIN;
    // POLLOUT only while requests remain, so a writable socket does not wake poll at once; the 50
    // ms timeout lets the idle check run.
    if (sending && sent < o.requests.size()) events |= POLLOUT;
    pollfd p{fd.get(), events, 0};
    ::poll(&p, 1, 50);
  }
  return result;
}

PipelineResult RunSlowPipeline(uint16_t port, std::string_view target, size_t count, size_t closeAt,
                               std::string caFile) {
  // 16 << 10 is 16384 bytes; idleLimit keeps its 30 s default.
  return RunPipeline({.port = port,
                      .caFile = std::move(caFile),
                      .requests = PipelinedGets(target, count, closeAt),
                      .readBytes = 64,
                      .pause = std::chrono::milliseconds(1),
                      .receiveBuffer = 16 << 10});
}

}  // namespace orvane::testing
