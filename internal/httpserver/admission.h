#pragma once
// Admission of connections and requests: the bound on connections served at once, the room made
// past it, and the limit on requests waiting in blocking handlers.
//
// Each connection served has a plain record (ConnectionRecord): when it was accepted, since when
// it has waited without a complete request, and its phase. Its session updates the record as it
// goes, on its own I/O thread, always under Admission's one lock (the phases only while there is
// a bound: nothing else reads them). Past the bound the accept
// thread chooses the connection to close for room with ChooseConnectionToClose, a pure function
// over the records, under that same lock.
//
// Lock discipline: Admission keeps weak references to its connections and never holds a strong
// one while it holds its lock. The connections it must act on (the one chosen to close, every
// one at shutdown) are locked after the lock is let go, so that the last reference to a
// connection, whose end takes the lock again (Remove), is never released under it.
//
// Thread-safety: every member may be called from any thread; ChooseConnectionToClose is pure.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace orvane::httpserver {

using SteadyTime = std::chrono::steady_clock::time_point;

// Where a connection is in its exchange, as far as admission is concerned.
enum class Phase : uint8_t {
  kNew,          // accepted, no byte of a request read yet
  kIdle,         // kept alive and waiting for its next request (or lingering at its close)
  kReadingHead,  // part of a request head has come (a TLS connection: its handshake runs)
  kReadingBody,  // the head has come, the body is still due
  kInHandler,    // a whole request has come and its handler runs
  kWriting,      // its response is being written (counted as waiting for the next request)
};

struct ConnectionRecord {
  uint64_t id = 0;
  SteadyTime acceptedAt{};
  // Since when it has waited without a complete request: its accept, or the moment its last
  // response was handed to the socket; a request's head and body count from then too.
  SteadyTime waitingSince{};
  Phase phase = Phase::kNew;
  bool polled = false;    // kNew: its thread has looked for its first bytes
  bool evicting = false;  // chosen to make room, and not yet closed or kept
  bool blocking = false;  // counts against the limit on requests waiting in blocking handlers
};

struct RoomChoice {
  std::optional<uint64_t> close;        // the connection to close, when one may be
  std::optional<SteadyTime> graceEnds;  // when the first one spared for being new stops being so
};

// The connection to close for room among records, never skip (the one just accepted). Those
// waiting for a request (new and silent, kept alive, a response on its way) go before
// those that have sent part of one (a head, a body, a TLS handshake), and within each the one
// that has waited longest goes first. Never chosen: a connection in its handler, one already
// chosen, a new one whose thread has not looked for its first bytes yet (a client taken from
// the listen queue is read before another takes its place), nor a new one within grace of its
// accept (clients connect and send at once, and one closed in that moment loses a request it
// has sent; graceEnds tells when the first such one is due).
RoomChoice ChooseConnectionToClose(std::span<const ConnectionRecord> records,
                                   std::optional<uint64_t> skip, SteadyTime now,
                                   std::chrono::steady_clock::duration grace);

// The connections a server serves at once (ServerOptions::maxConnections) under an open-file
// limit (the soft RLIMIT_NOFILE, base::OpenFileLimit): wanted, but never more than fit in the
// descriptors left once reserve is kept for the rest of the process, each connection holding
// perConnection of them (its socket; and the file it streams, for a file server), so that
// clients holding every place cannot starve the process of descriptors. Under a very low limit
// at least a quarter of what would fit (and 1).
size_t ConnectionBound(size_t wanted, uint64_t openFileLimit, uint64_t reserve,
                       uint64_t perConnection = 1);

// The requests that may wait in blocking handlers at once (ServerOptions::maxBlockingHandlers)
// under a connection bound: three quarters of it. Their connections are never closed for room,
// so past this further ones are refused with 503 at once, and a quarter of the places stays for
// the quick routes however many wait.
size_t BlockingHandlerBound(size_t connectionBound);

class Admission {
 public:
  // What admission asks of a connection.
  class Connection {
   public:
    // Any thread: chosen to make room. The connection closes itself on its own thread, unless
    // by then it has been found busy (Kept).
    virtual void CloseForRoom() = 0;

   protected:
    ~Connection() = default;
  };

  struct Options {
    size_t maxConnections = 0;  // 0: no bound
    // Requests that may wait in blocking handlers at once, each counted from its dispatch until
    // its response is back on its connection (or the connection ends).
    size_t maxBlockingHandlers = SIZE_MAX;
    std::chrono::milliseconds newConnectionGrace{250};
    // Connections chosen to make room keep their descriptors until their own threads have
    // closed them (one whose response is on its way: until it is out, so those are not
    // counted). Accepting waits while this many are still to be closed, so that a burst of
    // clients past the bound cannot run the process out of descriptors.
    size_t maxClosing = 16;
  };

  // resumeAccept is called, under the lock, when accepting paused at the bound may go on; it
  // must only hand that over to the accept thread.
  Admission(Options options, std::function<void()> resumeAccept);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Whether phases are tracked: only the bound on connections needs them.
  bool Tracking() const { return options_.maxConnections > 0; }
  size_t MaxBlockingHandlers() const { return options_.maxBlockingHandlers; }

  // The accept thread: registers a new connection (kNew, accepted now); its id, in order of
  // acceptance from 0.
  uint64_t Add(std::weak_ptr<Connection> connection);
  // The connection's end: it is forgotten, and accepting paused at the bound goes on.
  void Remove(uint64_t id);

  // The connection's thread, when Tracking: it enters phase; restartClock: it waits afresh
  // from now. Entering a phase that may be closed for room lets accepting paused at the bound
  // go on.
  void Enter(uint64_t id, Phase phase, bool restartClock = false);
  // The connection's thread, when Tracking: it looks for its first bytes.
  void Polling(uint64_t id);
  // The connection's thread: its whole request goes to a blocking handler (kInHandler), and
  // counts against maxBlockingHandlers until LeaveBlockingHandler or Remove. False when
  // maxBlockingHandlers are counted already: the request is to be refused.
  bool EnterBlockingHandler(uint64_t id);
  // The connection's thread: its blocking handler's response is back (it counts no more).
  void LeaveBlockingHandler(uint64_t id);
  // The connection's thread: chosen to make room, it is kept after all (and accepting paused
  // for it goes on).
  void Kept(uint64_t id);

  // What the accept thread does after a connection: accept the next one, or wait until a
  // connection ends or may be closed for room, or until retryAt.
  struct AfterAccept {
    bool acceptMore = true;
    std::optional<SteadyTime> retryAt;
  };
  // The accept thread, after Add(newest) (nullopt: the socket it accepted gave no connection).
  // Past the bound, it chooses connections to close for room until those not being closed are
  // within it, and asks each to close (after letting the lock go). Accepting may go on up to
  // one past the bound, or while some connection could be closed for the next, newest not
  // counted before its first bytes are read: so when every other connection has its handler
  // running, newest is read one past the bound and the next client waits in the listen queue
  // rather than take its place before its request is read. Nor while maxClosing connections
  // are still to be closed. Otherwise accepting pauses until resumeAccept.
  AfterAccept MakeRoom(std::optional<uint64_t> newest);
  // Any thread: accepting paused at the bound goes on (a new connection's grace has passed).
  void ResumeAccept();

  // Accepting has ended for good: from now on the connections only grow fewer.
  void CloseAccepting();
  void WaitAcceptClosed();
  // The connections not yet ended.
  std::vector<std::shared_ptr<Connection>> Connections();
  // Waits until every connection has ended, or deadline; how many are left.
  size_t WaitEnded(SteadyTime deadline);

 private:
  ConnectionRecord* Find(uint64_t id);
  // Under the lock: clears a record's flag, and takes it from count, when it was set.
  bool Clear(uint64_t id, bool ConnectionRecord::*flag, size_t& count);
  // Under the lock: whether maxClosing connections chosen to make room are still to be closed.
  bool ClosingMany() const;
  size_t Live() const { return records_.size() - evicting_; }
  void ResumeAcceptLocked();
  static bool MayBeClosed(Phase phase);

  const Options options_;
  const std::function<void()> resumeAccept_;
  std::mutex mu_;
  std::condition_variable cv_;  // a connection ended, or accepting closed
  // The records and the connections, side by side; index_ finds a record by its id.
  std::vector<ConnectionRecord> records_;
  std::vector<std::weak_ptr<Connection>> connections_;
  std::unordered_map<uint64_t, size_t> index_;
  uint64_t nextId_ = 0;
  size_t evicting_ = 0;  // records chosen to make room and not yet gone or kept
  size_t blocking_ = 0;  // requests counted against maxBlockingHandlers
  bool acceptPaused_ = false;
  bool acceptClosed_ = false;
};

namespace detail {
// Test seam: room-making at the bound calls it for each connection it looks at, with the id of
// the connection and the number of references to it that others hold at that moment; empty
// outside tests. A test holds room-making there until the connection's own thread has let go
// of it.
extern std::function<void(uint64_t id, const std::function<long()>& othersHolding)> roomMakingSeam;
}  // namespace detail

}  // namespace orvane::httpserver
