#pragma once
// A client on 127.0.0.1 that pipelines requests and reads the replies slowly, as a client on a
// slow line does: the server answers faster than the client reads, so when the server ends the
// connection (a request asked for "Connection: close"), replies it has written still wait in its
// socket, and requests it will never answer are still on their way in. It counts the replies
// that arrive before the connection ends, and how it ended.
//
// One thread does everything (the TLS session is not shared between threads): it sends what
// the socket takes, reads readBytes at a time with a pause after each read, and goes on until
// the server ends the connection or sends nothing for idleLimit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::testing {

struct PipelineOptions {
  uint16_t port = 0;
  // TLS when set: the PEM file that the server's certificate (for "localhost") is checked
  // against.
  std::string caFile;
  // What is sent: every request, back to back.
  std::string requests;
  size_t readBytes = 64;                        // read at a time
  std::chrono::microseconds pause{1000};        // after each read
  int receiveBuffer = 0;                        // SO_RCVBUF when above 0
  std::chrono::milliseconds idleLimit{30'000};  // nothing at all arrives: the client gives up
};

struct PipelineResult {
  size_t replies = 0;  // whole replies read (Content-Length framing)
  // How the connection ended: "eof" (the server's end of stream; with TLS after its
  // close_notify), "eof without close_notify" (TLS), "reset", "idle" (idleLimit passed), or
  // what failed ("connect: ...", "TLS handshake failed").
  std::string end;
  std::string firstStatusLine;
};

PipelineResult RunPipeline(const PipelineOptions& options);

// count requests for target, back to back; the one at closeAt (counted from 0) asks for
// "Connection: close".
std::string PipelinedGets(std::string_view target, size_t count, size_t closeAt);

// The client on a slow line of the lingering-close tests: count requests for target (TLS when
// caFile is set), the one at closeAt asking for "Connection: close", their replies read 64
// bytes a millisecond through a 16 KiB receive buffer. A server that lingers after its last
// reply lets all closeAt + 1 replies arrive, and then ends with "eof".
PipelineResult RunSlowPipeline(uint16_t port, std::string_view target, size_t count, size_t closeAt,
                               std::string caFile = {});

}  // namespace orvane::testing
