/*
 * Serves a scripted HTTP reply on a loopback port. The constructor binds and starts the acceptor
 * thread, Accept starts one Serve thread per connection, and Serve reads the whole request, then
 * writes the head and a filler body in paced pieces. served_ is shared between the acceptor and
 * EndAccepting under mu_; connections_, sent_ and gone_ count what happened. Stop cancels the
 * connection threads, while Finish lets each end by itself.
 */
#include "testing/raw_http_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <utility>

#include "internal/base/httputil.h"

namespace orvane::testing {
namespace {

// Waits up to d unless stop is asked for; false when it was.
bool Pause(std::stop_token stop, std::chrono::milliseconds d) {
  // Nothing notifies the local condition variable, so only the timeout or a stop request wakes it;
  // a non-positive d does not wait.
  if (d.count() <= 0) return !stop.stop_requested();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; });
}

// Sends all of data unless the client has gone or stop is asked for.
bool SendAll(std::stop_token stop, int fd, std::string_view data) {
  while (!data.empty()) {
    if (stop.stop_requested()) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    // MSG_NOSIGNAL keeps a closed client from raising SIGPIPE; the 50 ms poll keeps stop requests
    // noticed.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The Content-Length a request head announces (0 without one); head ends with CRLF.
size_t ContentLength(std::string_view head) {
  // Looks at the text after each CRLF, so the request line is skipped. The trailing CRLF gives the
  // last header line its end. E.g. "Content-Length: 12" gives 12; no digits leave 0.
  for (size_t at = head.find("\r\n"); at != std::string_view::npos;
       at = head.find("\r\n", at + 2)) {
    const std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    constexpr std::string_view kName = "content-length:";
    if (line.size() > kName.size() && base::EqualFoldAscii(line.substr(0, kName.size()), kName)) {
      size_t value = 0;
      std::string_view digits = line.substr(kName.size());
      while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
      std::from_chars(digits.data(), digits.data() + digits.size(), value);
      return value;
    }
  }
  return 0;
}

}  // namespace

RawHttpPeer::RawHttpPeer(RawReply reply) : reply_(std::move(reply)) {
  listener_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  (void)::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  (void)::listen(listener_.get(), 128);
  // Port 0 was bound, so the kernel chose the port; getsockname reads it.
  socklen_t len = sizeof a;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, once listener_ and port_ are set, because Accept reads them on its own thread.
  acceptor_ = std::jthread([this](std::stop_token stop) { Accept(stop); });
}

RawHttpPeer::~RawHttpPeer() { Stop(); }

std::list<std::jthread> RawHttpPeer::EndAccepting() {
  acceptor_.request_stop();
  // Joining the acceptor first means no thread can be added to served_ after the exchange.
  if (acceptor_.joinable()) acceptor_.join();
  std::lock_guard lock(mu_);
  return std::exchange(served_, {});
}

void RawHttpPeer::Stop() {
  std::list<std::jthread> served = EndAccepting();
  for (auto& t : served) t.request_stop();
  // Each thread joins as served goes.
}

void RawHttpPeer::Finish() {
  for (auto& t : EndAccepting()) t.join();  // without a stop request: each ends by itself
}

std::string RawHttpPeer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void RawHttpPeer::Accept(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) continue;
    ++connections_;
    std::lock_guard lock(mu_);
    served_.emplace_back(
        [this, c = std::move(conn)](std::stop_token s) mutable { Serve(s, std::move(c)); });
  }
}

void RawHttpPeer::Serve(std::stop_token stop, base::UniqueFd conn) {
  const int fd = conn.get();
  std::string request;
  char buf[4096];
  // The whole request, its body included: a connection closed with bytes still unread would
  // be reset, and the client would miss the reply.
  size_t end = std::string::npos;
  size_t want = std::string::npos;
  while (want == std::string::npos || request.size() < want) {
    if (stop.stop_requested()) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, static_cast<size_t>(n));
    if (end == std::string::npos && (end = request.find("\r\n\r\n")) != std::string::npos) {
      // Example: header end found at 100 with Content-Length 12 gives want = 100 + 4 + 12 = 116;
      // the substr keeps the last header CRLF that ContentLength needs.
      want = end + 4 + ContentLength(std::string_view(request).substr(0, end + 2));
    }
  }
  if (!reply_.head.empty() && !SendAll(stop, fd, reply_.head + "\r\n")) return;
  // Body bytes are the letter d, sent pieceBytes at a time; e.g. bodyBytes 10000 with pieceBytes
  // 4096 sends 4096, 4096 and 1808, with chunk sizes in hex such as 1000.
  const std::string piece(reply_.pieceBytes, 'd');
  bool whole = true;
  for (uint64_t left = reply_.bodyBytes; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
    std::string out;
    if (reply_.chunked) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      out = std::string(size) + piece.substr(0, n) + "\r\n";
    } else {
      out = piece.substr(0, n);
    }
    if (!SendAll(stop, fd, out)) {
      whole = false;
      break;
    }
    // sent_ counts body bytes only, not chunk framing.
    sent_ += n;
    left -= n;
    if (left > 0 && !Pause(stop, reply_.pause)) {
      whole = false;
      break;
    }
  }
  if (!whole) {
    // A reply cut short counts in gone_ only when the client ended it, not a stop request.
    if (!stop.stop_requested()) ++gone_;
    return;
  }
  if (reply_.chunked && !SendAll(stop, fd, "0\r\n\r\n")) return;
  if (reply_.closeAfterBody) return;
  // Held open until the client goes.
  while (!stop.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

}  // namespace orvane::testing
