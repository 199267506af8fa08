#pragma once
// The signature log: LogDir()/signature.log, the permanent record of what the signing paths
// did. Each line is "2006/01/02 15:04:05.000000 <message>" (local time); during a debug
// session the message is also copied into the debug log as "[SIG] <message>".
//
// The file is kept under kSignatureLogMaxBytes: a line that would take it past the bound first
// moves it aside to signature.log.1 (replacing the previous one), and a new signature.log is
// begun (base::RotatingFile).
//
// A page can send requests that fail without end (no PIN, a document that never comes), and
// each would add its lines; rotation would then push the record of what was truly signed out
// of both files. So the lines of one request of the local service are held by its
// RequestRecord: a request that delivered a signature (Signed) is always kept, and renews an
// allowance of kSignatureLogMaxBytes / 4 for the lines of requests that did not. While the
// allowance lasts, lines go out as they come, as without a record; once it is spent, each new
// request's lines are held until it ends: kept when it signs, otherwise only counted, and the
// count written in one line ("NOT RECORDED: <n> requests that signed nothing, since <time>")
// before the next lines written, and at most once an hour meanwhile. So failed requests never
// take more than a quarter of the file after the last signing, and cannot push a signing's
// record out.
//
// Thread-safety: callable from any thread. The file is opened once per process (concurrent
// first calls wait for that one opening); each line goes out in one serialised write, so lines
// of concurrent requests never mix within a line.
#include <cstdint>
#include <span>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/format.h"

namespace orvane::logger {

// The bound of signature.log. Each request of the local service writes a few hundred bytes
// (its values cut at base::kLogValueMaxBytes), so the two files keep the latest tens of
// thousands of requests; a page sending requests without end cannot fill the disk.
inline constexpr uint64_t kSignatureLogMaxBytes = 16ull << 20;

// Opens the signature log on its first call in the process; later calls do nothing, whether
// the opening succeeded or not. Failures are silent: signing goes on without the file.
void InitSignatureLog();

// Writes out the count of the requests left out since the last such line, when there are any
// (RequestRecord): the process calls it as it ends, so that the count does not go with it.
// Requests still under way are not counted. Never fails.
void FlushSignatureLog();

// Appends the message, formatted printf-style, to the signature log (a line break is added
// unless the message ends with one). The arguments are formatted as base::kLogValueFormat
// says: control characters escaped, so an argument (a URL, a card label) cannot forge a line;
// URL passwords shown as "***"; each cut at base::kLogValueMaxBytes. Never fails.
void LogSignatureArgs(std::string_view format, std::span<const base::FormatArg> args);
template <class... A>
void LogSignature(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    LogSignatureArgs(format, {});
  } else {
    const base::FormatArg list[] = {base::FormatArg(args)...};
    LogSignatureArgs(format, list);
  }
}

// The signature-log lines of one request of the local service, on the thread that serves it
// (at most one per thread; LogSignature on that thread goes through it). The destructor ends
// the request: lines held are written or counted as the header says.
class RequestRecord {
 public:
  RequestRecord();
  ~RequestRecord();
  RequestRecord(const RequestRecord&) = delete;
  RequestRecord& operator=(const RequestRecord&) = delete;

  // The record of the calling thread, or nullptr.
  static RequestRecord* Current();
  // The request delivered a signature: its lines, held or to come, are kept.
  void Signed();

 private:
  friend void LogSignatureArgs(std::string_view, std::span<const base::FormatArg>);
  void Line(std::string line);

  bool holding_ = false;  // the allowance was spent when the request began
  bool signed_ = false;
  std::string held_;      // stamped lines not yet written
  uint64_t written_ = 0;  // bytes written as they came
  RequestRecord* previous_ = nullptr;
};

namespace detail {

// Tests: forget the opened file (or the failed opening), so that the next call opens the log
// afresh in the current LogDir with the bound maxBytes (0: kSignatureLogMaxBytes), and take
// the line times from clock (nullptr: the system clock; it must outlive its use).
void ResetForTesting(const base::Clock* clock = nullptr, uint64_t maxBytes = 0);

}  // namespace detail
}  // namespace orvane::logger
