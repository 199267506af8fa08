#pragma once
// A document server that says what our HTTP server never would, for the tests and benchmarks
// of downloads: every connection on 127.0.0.1 is answered with the head given, then with body
// bytes as told (plain or as chunks, all at once or trickled), whatever the head announced. It
// lies about lengths, frames a body two ways at once, sends one byte a second, breaks a body
// off, or hangs up without a reply.
//
// Thread-safety: every connection is served on a thread of its own; the counters may be read
// from any thread. The destructor (or Stop) closes every connection and joins the threads.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/files.h"

namespace orvane::testing {

struct RawReply {
  // The status line and header fields, each ending in CRLF, without the blank line. Empty:
  // nothing at all is sent.
  std::string head;
  bool chunked = false;                // the body's data sent as chunks, then the last chunk
  uint64_t bodyBytes = 0;              // the body's data in all
  size_t pieceBytes = 64 << 10;        // sent at once
  std::chrono::milliseconds pause{0};  // after each piece
  // The connection is closed once the body is sent, whatever the head announced; otherwise it
  // is held open until the client goes.
  bool closeAfterBody = false;
};

class RawHttpPeer {
 public:
  explicit RawHttpPeer(RawReply reply);
  ~RawHttpPeer();
  RawHttpPeer(const RawHttpPeer&) = delete;
  RawHttpPeer& operator=(const RawHttpPeer&) = delete;

  std::string URL(std::string_view path) const;
  // The body's data bytes sent so far, over every connection.
  uint64_t BodyBytesSent() const { return sent_; }
  // Connections accepted so far.
  uint64_t Connections() const { return connections_; }
  // Connections whose client went (closed, or reset) before their body was all sent.
  uint64_t ClientsGone() const { return gone_; }
  // Closes every connection and stops accepting.
  void Stop();
  // Stops accepting and waits until every connection accepted so far has ended by itself: the
  // counters are then final. Call it once the client is done with the peer (a connection held
  // open lasts until its client goes).
  void Finish();

 private:
  // Stops accepting: the connections served so far, out of served_.
  std::list<std::jthread> EndAccepting();
  void Accept(std::stop_token stop);
  void Serve(std::stop_token stop, base::UniqueFd conn);

  const RawReply reply_;
  base::UniqueFd listener_;
  uint16_t port_ = 0;
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> connections_{0};
  std::atomic<uint64_t> gone_{0};
  std::mutex mu_;
  std::list<std::jthread> served_;  // guarded by mu_
  std::jthread acceptor_;
};

}  // namespace orvane::testing
