#include "internal/httpserver/session.h"

#include <linux/sockios.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <optional>
#include <type_traits>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/httpserver/beast_parser.h"
#include "internal/httpserver/request_wiping.h"
#include "internal/httpserver/response_body.h"
#include "internal/httpserver/wire.h"

namespace orvane::httpserver::detail {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using std::chrono::milliseconds;

// The text of the 503 that a request for a blocking handler gets past maxBlockingHandlers.
constexpr std::string_view kBusyText = "too many requests are in progress at once; try again later";

// Calls a response's onWriteError, if it has one. It is the caller's code, run on a server
// thread: what it throws is logged and goes no further.
void ReportWriteError(const std::function<void(const Error&)>& onError,
                      const Error& error) noexcept {
  if (!onError) return;
  try {
    try {
      onError(error);
    } catch (const std::exception& e) {
      base::LogError("http: onWriteError threw", {{"error", std::string_view(e.what())}});
    } catch (...) {
      base::LogError("http: onWriteError threw");
    }
  } catch (...) {  // the log line itself failed (out of memory): nothing more to do
  }
}

// The stop of one request in a blocking handler (its Request::stop): requested when its client
// has gone (the connection's I/O thread sees it closed or reset) and whenever the server's is
// (Server::StopHandlers, Shutdown past its limit, the destructor), also when that came first.
class HandlerStop {
 public:
  explicit HandlerStop(const std::stop_token& server) : onServerStop_(server, Forward{&source_}) {}
  std::stop_token Token() const { return source_.get_token(); }
  bool Requested() const { return source_.stop_requested(); }
  void Request() { source_.request_stop(); }

 private:
  struct Forward {
    std::stop_source* to;
    void operator()() const noexcept { to->request_stop(); }
  };
  std::stop_source source_;  // before the callback that requests it
  std::stop_callback<Forward> onServerStop_;
};

// What every session has, whatever its stream: its place in the admission's records, its lane
// and the closing for room. Every member function but Register and the destructor runs on its
// lane's thread.
class SessionBase : public Session, public Timed, public std::enable_shared_from_this<SessionBase> {
 public:
  SessionBase(std::shared_ptr<Core> core, IoLane& lane) : core_(std::move(core)), lane_(lane) {}
  ~SessionBase() override {
    if (registered_) core_->admission.Remove(id_);
  }

  void Register() {
    id_ = core_->admission.Add(weak_from_this());
    registered_ = true;
  }
  IoLane& Lane() override { return lane_; }
  uint64_t Id() const override { return id_; }
  virtual void Write(Response r) = 0;

  // Any thread (the accept thread, with no lock held): chosen to make room.
  void CloseForRoom() override {
    lane_.Post([self = shared_from_this()] { self->Evict(); });
  }

 protected:
  // Enters a phase, as far as the bound on connections is concerned; restartClock: it waits
  // afresh for a request from now.
  void EnterPhase(Phase phase, bool restartClock = false) {
    phase_ = phase;
    if (core_->admission.Tracking()) core_->admission.Enter(id_, phase, restartClock);
  }
  // Its thread is about to look for its first bytes.
  void Polling() {
    if (polled_) return;
    polled_ = true;
    if (core_->admission.Tracking()) core_->admission.Polling(id_);
  }
  // Its request goes to a blocking handler; false when the limit on those is reached.
  bool EnterBlockingHandler() {
    phase_ = Phase::kInHandler;
    blocking_ = core_->admission.EnterBlockingHandler(id_);
    return blocking_;
  }
  // Its blocking handler's response is back.
  void LeaveBlockingHandler() {
    handlerStop_.reset();
    if (std::exchange(blocking_, false)) core_->admission.LeaveBlockingHandler(id_);
  }
  // The stop of the request about to go to a blocking handler, watched until its response is
  // back (Ticked).
  std::stop_token WatchHandler() {
    handlerStop_ = std::make_unique<HandlerStop>(core_->stop.get_token());
    return handlerStop_->Token();
  }
  // Chosen to make room, it is kept after all.
  void Kept() { core_->admission.Kept(id_); }

  // Chosen to make room: closes the connection unless a handler has started meanwhile, or its
  // client has sent bytes this thread has not read yet while it waits for a request (a new
  // connection's request on its way in, the next request on a kept-alive one) or for the rest
  // of its body (which may be here whole): it is not silent, and once read it is either
  // handled or an unfinished request that may be closed next time. One whose response is being
  // written is closed once that response is out (kept if its next request has come by then),
  // or by the write deadline; one lingering at its close, at once.
  void Evict() {
    if (lingering_) {  // it only waits for its client to close; what that sends is dropped
      CloseMadeRoom();
      return;
    }
    const bool waiting =
        phase_ == Phase::kNew || phase_ == Phase::kIdle || phase_ == Phase::kReadingBody;
    if (phase_ == Phase::kInHandler || (waiting && HasUnreadBytes())) {
      Kept();
      return;
    }
    if (phase_ == Phase::kWriting) {
      closeAfterWrite_ = true;
      return;
    }
    CloseMadeRoom();
  }

  virtual void CloseMadeRoom() = 0;
  // Whether the client has sent bytes that are not read yet.
  virtual bool HasUnreadBytes() = 0;

  std::shared_ptr<Core> core_;
  IoLane& lane_;
  uint64_t id_ = 0;
  Phase phase_ = Phase::kNew;
  // Chosen for room while its response was being written: closed once it is out.
  bool closeAfterWrite_ = false;
  // While a blocking handler runs: its request's stop.
  std::unique_ptr<HandlerStop> handlerStop_;
  // Its last response is out, and it lingers until its client closes (CloseGracefully).
  bool lingering_ = false;

 private:
  bool registered_ = false;
  bool polled_ = false;
  bool blocking_ = false;  // counted against the limit on requests in blocking handlers
};

// A blocking handler's response on its way back to its connection's I/O thread. When it never
// gets there to be written (the server stopped first: its lane refused it, or the context is
// destroyed with it still queued), its destructor tells the sender through onWriteError.
class PendingWrite {
 public:
  PendingWrite(std::shared_ptr<SessionBase> session, Response r)
      : session_(std::move(session)), response_(std::move(r)) {}
  PendingWrite(PendingWrite&& o) noexcept
      : session_(std::move(o.session_)), response_(std::move(o.response_)) {
    o.response_.reset();  // a moved-from optional still holds a value
  }
  PendingWrite& operator=(PendingWrite&&) = delete;
  ~PendingWrite() {
    if (response_) {
      ReportWriteError(response_->onWriteError,
                       Error("server stopped before the response was written"));
    }
  }

  void operator()() {
    Response r = std::move(*response_);
    response_.reset();
    session_->Write(std::move(r));
  }

 private:
  std::shared_ptr<SessionBase> session_;
  std::optional<Response> response_;
};

Response CallHandler(const Core& core, const Request& req) {
  try {
    return core.handler(req);
  } catch (const std::exception& e) {
    base::LogError(
        "http handler threw",
        {{"method", req.method}, {"path", req.path}, {"error", std::string_view(e.what())}});
  } catch (...) {
    base::LogError("http handler threw", {{"method", req.method}, {"path", req.path}});
  }
  return core.Own(Response::Error(500, "Internal Server Error"));
}

// One request's exchange, as far as its reply is concerned: made afresh as each request begins
// to be read, so that nothing of the one before it (a HEAD, HTTP/1.0) shapes the reply to this
// one, a refusal included.
struct Exchange {
  unsigned version = 11;  // the request's, once its request line is read
  bool head = false;      // a HEAD request: its reply has no body
  bool keepAlive = true;
  bool headDone = false;  // the parser has the request's head
};

// A connection over Stream: a plain socket, or TLS over one. Reading and parsing are done here
// rather than by Beast's composed reads, and a plain connection writes its response at once as
// far as its socket takes it: so a request whose bytes came and whose response fits in the
// socket costs one read and one write, and nothing is queued to run later on the I/O thread
// (which would make the thread poll the kernel again before it could wait).
template <class Stream>
class SessionOn final : public SessionBase {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  SessionOn(std::shared_ptr<Core> core, IoLane& lane, Stream stream, std::string remoteAddress,
            uint16_t remotePort)
      : SessionBase(std::move(core), lane),
        stream_(std::move(stream)),
        remoteAddress_(std::move(remoteAddress)),
        remotePort_(remotePort) {
    // Writes go as far as the socket takes them at once; the rest waits for room (Write).
    ErrorCode ignored;
    Socket().non_blocking(true, ignored);
  }

  void Run() override {
    lane_.deadlines.Watch(std::static_pointer_cast<Timed>(Self()));
    if constexpr (kTls) {
      EnterPhase(Phase::kReadingHead);
      SetExpiry(core_->timeouts.tlsHandshake);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = Self()](ErrorCode ec) { self->OnHandshake(ec); });
    } else {
      WaitForRequest();
    }
  }

  // A TLS connection past its handshake is ended with close_notify, so that its client sees
  // the end of the session rather than a truncated one: the pending read is cancelled, and its
  // completion starts the TLS shutdown (a second read beside it is not allowed).
  void CloseIfIdle() override {
    // A lingering connection ends by itself within its bounds; at once when its client has
    // acknowledged every byte and sends nothing more, since closing cannot cost it a reply then.
    if (lingering_) {
      if (!closed_) LingerWhileShuttingDown();
      return;
    }
    if (!idle_) return;
    if constexpr (kTls) {
      if (handshaken_ && !closed_) {
        closeWhenIdle_ = true;
        ErrorCode ignored;
        Socket().cancel(ignored);
        return;
      }
    }
    Close();
  }
  void ForceClose() override { Close(); }

  SteadyTime Deadline() const override { return deadline_; }
  bool Ended() const override { return closed_; }
  // As a timer of its own would: the socket is closed, and what waits on it ends. A lingering
  // connection whose client has taken more of the replies meanwhile lingers on.
  void DeadlinePassed() override {
    if (lingering_ && LingersOn()) return;
    timedOut_ = true;
    Close();
  }
  // While its blocking handler runs: a client that has gone is not waited for (as nginx takes
  // a client's end during a request for an abort). Its handler is told at once, and the
  // connection closed, so its descriptor goes now; the handler's place is given back when it
  // returns, its response (unsendable) reaching Write.
  void Ticked() override {
    if (!handlerStop_ || handlerStop_->Requested() || !ClientGone()) return;
    base::LogDebug("http: client gone while its handler runs; handler told to stop",
                   {{"remote", HostPort(remoteAddress_, remotePort_)}});
    handlerStop_->Request();
    Close();
  }

 private:
  struct Outgoing;

  std::shared_ptr<SessionOn> Self() {
    return std::static_pointer_cast<SessionOn>(shared_from_this());
  }
  tcp::socket& Socket() { return beast::get_lowest_layer(stream_); }

  // The deadline of what the connection does next (none for zero), checked by the lane's tick.
  void SetExpiry(milliseconds d) {
    deadline_ = d.count() > 0 ? std::chrono::steady_clock::now() + d : SteadyTime::max();
  }

  void OnHandshake(ErrorCode ec) {
    if (ec) {
      base::LogDebug("http: TLS handshake error",
                     {{"remote", HostPort(remoteAddress_, remotePort_)}, {"error", ErrorText(ec)}});
      Close();
      return;
    }
    handshaken_ = true;
    WaitForRequest();
  }

  // Waits for the first byte of the next request under the idle deadline; only then does
  // the connection count as busy (so Shutdown ends connections that sent nothing).
  void WaitForRequest() {
    idle_ = true;
    // A new connection stays new until its first bytes are read. One that has counted as
    // waiting since its response was handed to the socket keeps that time: its client may have
    // read the response, and begun other exchanges, long before the write's completion got
    // here. Any other waits afresh. Waiting again after a response, it may be closed for room:
    // accepting paused while every other connection had a handler running goes on.
    if (phase_ == Phase::kWriting) {
      EnterPhase(Phase::kIdle);
    } else if (phase_ != Phase::kNew) {
      EnterPhase(Phase::kIdle, true);
    }
    if (closed_) {
      Close();
      return;
    }
    if (core_->shuttingDown) {
      // Shutdown began after the last response was built, so it went out without
      // "Connection: close": end gracefully all the same, since closing with the client's
      // unread bytes (a pipelined request) would reset the connection and could destroy
      // that response before the client has read it. With nothing of the client's unread,
      // closing at once cannot: the response goes out ahead of the FIN.
      if constexpr (!kTls) {
        if (!HasUnreadBytes()) {
          Close();
          return;
        }
      }
      CloseGracefully();
      return;
    }
    if (buffer_.size() > 0) {  // a pipelined request is already here
      ReadRequest();
      return;
    }
    const Timeouts& t = core_->timeouts;
    // A connection that has sent no request yet waits for one under the head's deadline: one
    // that connects and sends nothing is not kept as long as a client between requests may be.
    const bool first = !answered_ && t.read.count() > 0;
    SetExpiry(first || t.idle.count() == 0 ? t.read : t.idle);
    Polling();
    waitingFirst_ = true;
    ReadSome();
  }

  // Reads what the client has sent next into the buffer; OnRead takes it from there. At least
  // kFirstRead at a time, so that a browser's request head comes in one read.
  void ReadSome() {
    const size_t room = std::max(kFirstRead, beast::read_size(buffer_, kReadChunk));
    stream_.async_read_some(buffer_.prepare(room),
                            [self = Self()](ErrorCode ec, size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(ErrorCode ec, size_t n) {
    const bool first = std::exchange(waitingFirst_, false);
    if (ec) {
      if (first && closeWhenIdle_ && ec == net::error::operation_aborted && !closed_) {
        CloseGracefully();  // the read that CloseIfIdle cancelled
      } else {
        Close();  // end of stream (a request cut short with it), reset, deadline, shutdown
      }
      return;
    }
    buffer_.commit(n);
    if (first) {
      ReadRequest();
    } else {
      Parse();
    }
  }

  void ReadRequest() {
    idle_ = false;
    // A whole head in what came is about to be handled: it counts as in its handler from here
    // (until its body turns out to be still due), so that the next client cannot take its
    // place meanwhile. A head that has begun but not ended makes this connection one that may
    // be closed for room: accepting paused at the bound goes on.
    EnterPhase(HeadEndsInBuffer() ? Phase::kInHandler : Phase::kReadingHead);
    parser_.emplace();
    parser_->Limit(core_->limits);
    exchange_ = {};
    SetExpiry(core_->timeouts.read);
    Parse();
  }

  // Feeds what the buffer holds to the parser, as Beast's reads do, until the request is
  // whole (OnRequest), its head has come (OnHeader, which may take over), the parser needs
  // more bytes (ReadSome), or the request is refused.
  void Parse() {
    for (;;) {
      if (parser_->is_done()) {
        OnRequest();
        return;
      }
      if (buffer_.size() == 0) {
        ReadSome();
        return;
      }
      ErrorCode ec;
      const size_t used = parser_->Feed(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) {
        ReadSome();
        return;
      }
      if (ec) {
        OnReadError(ec);
        return;
      }
      if (!exchange_.headDone && parser_->is_header_done()) {
        exchange_.headDone = true;
        if (!OnHeader()) return;
      }
    }
  }

  // The head has come; false when this took the exchange over (a refusal, or 100 Continue
  // on its way, after which parsing goes on).
  bool OnHeader() {
    InParser& p = *parser_;
    TakeRequestLine();
    // The body is still due: the connection waits for its client, and may be closed for room
    // like one whose head is unfinished.
    if (!p.is_done()) EnterPhase(Phase::kReadingBody);
    auto expect = FindField(p.fields, "Expect");
    if (!p.is_done() && p.version >= 11 && expect && ContainsToken(*expect, "100-continue")) {
      // RFC 9110 section 10.1.1: tell the client to send the body, unless it is already
      // known to be too large.
      if (auto len = parser_->content_length(); len && *len > core_->limits.maxBodyBytes) {
        SendError(413, "Request Entity Too Large");
        return false;
      }
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      http::async_write(stream_, *cont, [self = Self(), cont](ErrorCode ec, size_t) {
        if (ec) {
          self->Close();
        } else {
          self->Parse();
        }
      });
      return false;
    }
    return true;
  }

  // What the request line said, as far as the reply is concerned (HTTP/1.1 and no HEAD until
  // it has been read).
  void TakeRequestLine() {
    exchange_.version = parser_->version;
    exchange_.head = parser_->method == "HEAD";
  }

  void OnReadError(ErrorCode ec) {
    TakeRequestLine();
    if (ec == http::error::body_limit) {
      SendError(413, "Request Entity Too Large");
    } else if (ec == http::error::header_limit) {
      SendError(431, "Request Header Fields Too Large");
    } else if (ec.category() == http::make_error_code(http::error::body_limit).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      SendError(400, "Bad Request");
    } else {
      Close();
    }
  }

  void OnRequest() {
    EnterPhase(Phase::kInHandler);
    SetExpiry(milliseconds(0));  // the handler's time is not limited here
    InParser& p = *parser_;
    exchange_.keepAlive = p.keep_alive();
    Request req = TakeRequest(p);
    req.remoteAddress = remoteAddress_;
    req.remotePort = remotePort_;
    req.tls = kTls;
    parser_.reset();
    WipeParsedBytes(buffer_);  // the request holds them now
    if (!SplitTarget(req.target, req)) {
      WipeRequest(req);
      SendError(400, "Bad Request");
      return;
    }
    if (req.path == "*") {
      WipeRequest(req);
      if (req.method == "OPTIONS") {
        Response r;
        r.status = 200;
        Write(core_->Own(std::move(r)));
      } else {
        SendError(400, "Bad Request");
      }
      return;
    }
    Dispatch(req);
    WipeRequest(req);  // moved from for the pool: a short text keeps its bytes when moved
  }
  // A quick handler runs here, on the I/O thread; a blocking one on the pool, whose thread
  // hands the response back to this one.
  void Dispatch(Request& req) {
    const Core& core = *core_;
    req.stop = core.stop.get_token();
    Work work = core.router   ? core.router->WorkFor(req)
                : core.workOf ? core.workOf(req)
                              : Work::kBlocking;
    if (work == Work::kQuick) {
      auto start = std::chrono::steady_clock::now();
      Response resp = CallHandler(core, req);
      auto took = std::chrono::steady_clock::now() - start;
      if (took > core.quickHandlerWarning) {
        base::LogWarn(
            "http: quick handler held its I/O thread",
            {{"method", req.method}, {"path", req.path}, {"duration", base::FormatDuration(took)}});
      }
      // Wiped before its response goes: a response that fits in the socket is written here
      // and then, so its client may read it, and act on it, before this frame returns.
      WipeRequest(req);
      Write(std::move(resp));
      return;
    }
    // Requests waiting in blocking handlers hold their connections, which are never closed for
    // room: past their limit further ones are refused at once, so that they cannot fill the
    // bound on connections.
    if (!EnterBlockingHandler()) {
      RefuseAtLimit(req.method, req.path);
      return;
    }
    req.stop = WatchHandler();
    std::string method = req.method, path = req.path;  // for the log line of a refusal
    // The handler runs as the pool's task; its response is handed back once the task no
    // longer counts against the pool's limit. The guard keeps this I/O context running until
    // the response is back.
    // The request moves to the heap once: a task holding it by value would leave the bytes of
    // its short texts (a short query with a PIN) in this frame as it is moved into the pool.
    // It is wiped once its handler has returned, or as it goes unrun with a refused task.
    std::shared_ptr<Request> owned(new Request(std::move(req)), [](Request* r) {
      WipeRequest(*r);
      delete r;
    });
    auto out = std::make_shared<std::optional<Response>>();
    auto submitted = core.pool->Submit(
        [self = Self(), owned, out] {
          *out = CallHandler(*self->core_, *owned);
          WipeRequest(*owned);
        },
        [self = Self(), out, guard = net::make_work_guard(lane_.ctx)] {
          self->lane_.Post(PendingWrite(
              self, *out ? std::move(**out)
                         : self->core_->Own(Response::Error(500, "Internal Server Error"))));
        });
    switch (submitted) {
      case HandlerPool::Submitted::kTaken:
        return;
      case HandlerPool::Submitted::kAtLimit:
        RefuseAtLimit(method, path);
        return;
      case HandlerPool::Submitted::kNoThread:  // the pool has logged why
        base::LogWarn("http: no thread for a blocking handler; request refused",
                      {{"method", method}, {"path", path}});
        break;
      case HandlerPool::Submitted::kJoining:  // the server is being destroyed
        break;
    }
    SendError(503, "Service Unavailable");
  }

  // A request for a blocking handler past maxBlockingHandlers.
  void RefuseAtLimit(std::string_view method, std::string_view path) {
    base::LogWarn("http: blocking handlers at their limit; request refused",
                  {{"method", method},
                   {"path", path},
                   {"limit", static_cast<uint64_t>(core_->admission.MaxBlockingHandlers())}});
    SendError(503, kBusyText);
  }

  void SendError(int status, std::string_view text) {
    exchange_.keepAlive = false;
    Write(core_->Own(Response::Error(status, text)));
  }

  void Write(Response r) override {
    LeaveBlockingHandler();
    auto onError = std::move(r.onWriteError);
    if (core_->dropping) {  // the server stopped waiting for handlers
      ReportWriteError(onError, Error("server stopped before the response was written"));
      Close();
      return;
    }
    if (closed_) {  // closed by Shutdown while the handler ran
      ReportWriteError(onError, Error("connection closed before the response was written"));
      return;
    }
    try {
      bool close = false;
      auto out = std::make_shared<Outgoing>(
          BuildResponse(std::move(r),
                        {.version = exchange_.version,
                         .head = exchange_.head,
                         .keepAlive = exchange_.keepAlive && !core_->shuttingDown},
                        close));
      // Once its response is on its way the connection has nothing to do but wait for its
      // client: from here it counts as waiting for its next request, as far as the bound on
      // connections is concerned, and accepting paused at the bound goes on. Its client may
      // read the response before the write's completion runs here, or never read it.
      EnterPhase(Phase::kWriting, true);
      if constexpr (!kTls) {
        // As much as the socket takes now; a response that fits is done here, and the next
        // request is waited for without a round through the I/O thread's queue (but a client
        // that pipelines many requests gets a round now and then, to bound the stack).
        ErrorCode ec;
        http::write(stream_, out->serializer, ec);
        if (ec != net::error::would_block) {
          out.reset();
          if (inlineWrites_ < kMaxInlineWrites) {
            ++inlineWrites_;
            OnWritten(ec, close, onError);
            --inlineWrites_;
          } else {
            net::post(stream_.get_executor(),
                      [self = Self(), ec, close, onError] { self->OnWritten(ec, close, onError); });
          }
          return;
        }
      }
      WriteRest(std::move(out), close, std::move(onError));
    } catch (const std::exception& e) {  // out of memory building the response
      base::LogError("http: cannot write a response", {{"error", std::string_view(e.what())}});
      ReportWriteError(onError, Error(base::Sprintf("write: %s", std::string_view(e.what()))));
      Close();
    }
  }

  // Writes what is left of a response, a piece at a time as the socket takes it. The write
  // deadline runs from the last piece taken (as nginx's send_timeout), so a response that keeps
  // moving is never cut, however long it takes, and one whose client stops reading is.
  void WriteRest(std::shared_ptr<Outgoing> out, bool close,
                 std::function<void(const Error&)> onError) {
    SetExpiry(core_->timeouts.write);
    http::async_write_some(
        stream_, out->serializer,
        [self = Self(), out, close, onError = std::move(onError)](ErrorCode ec, size_t) mutable {
          if (!ec && !out->serializer.is_done()) {
            self->WriteRest(std::move(out), close, std::move(onError));
          } else {
            self->OnWritten(ec, close, onError);
          }
        });
  }

  void OnWritten(ErrorCode ec, bool close, const std::function<void(const Error&)>& onError) {
    answered_ = true;
    bool evicted = std::exchange(closeAfterWrite_, false);
    if (evicted && !ec && !close && HasUnreadBytes()) {
      Kept();  // its next request is already here
      evicted = false;
    }
    if (ec) {
      ReportWriteError(onError, Error("write: " + ErrorText(ec)));
      Close();
    } else if (close || evicted) {
      CloseGracefully();
    } else {
      WaitForRequest();
    }
  }

  // What an error says; one that came of the connection's deadline says so (its socket was
  // closed under the operation, which on its own would read as a cancellation).
  std::string ErrorText(ErrorCode ec) const {
    return timedOut_ ? beast::error_code(beast::error::timeout).message() : ec.message();
  }

  // Lingering close, as nginx's: once the last response is on its way, the sending side is shut
  // (after close_notify on TLS) and what the client still sends (the rest of a refused body,
  // pipelined requests this connection will not answer) is read and dropped until the client
  // closes. Closing with the client's bytes unread would make the kernel reset the connection,
  // which destroys the replies still on their way. Bounded by Timeouts::linger and
  // Limits::maxLingerBytes, both counted afresh whenever the client has taken more of the
  // replies; at the connection bound it may be closed for room as one kept alive may.
  void CloseGracefully() {
    if (closed_) return;
    lingering_ = true;
    idle_ = false;  // Shutdown lets it end by itself (CloseIfIdle)
    EnterPhase(Phase::kIdle);
    lingerQueue_ = Unacknowledged();
    lingerDropped_ = 0;
    LingerAfresh();
    if constexpr (kTls) {
      // close_notify alone: with the peer's marked as come, SSL_shutdown is done once ours is
      // written, without reading (and decrypting) what the client still sends, which is dropped
      // from the socket below as on a plain connection.
      SSL* ssl = stream_.native_handle();
      SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
      stream_.async_shutdown([self = Self()](ErrorCode ec) {
        if (ec) {
          self->Close();
        } else {
          self->ShutSendingSide();
        }
      });
    } else {
      ShutSendingSide();
    }
  }

  // Sends FIN behind the replies, then drains.
  void ShutSendingSide() {
    if (closed_) return;
    ErrorCode ec;
    Socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      Close();
      return;
    }
    sendingShut_ = true;
    Drain();
  }

  void Drain() {
    if (!drainBuffer_) drainBuffer_ = std::make_unique<std::array<char, 4096>>();
    Socket().async_read_some(net::buffer(*drainBuffer_), [self = Self()](ErrorCode ec, size_t n) {
      // Dropped unread, but what came may be a pipelined request with a PIN in its query.
      OPENSSL_cleanse(self->drainBuffer_->data(), n);
      if (ec) {
        self->Close();  // the client closed (end of stream), a reset, a bound
        return;
      }
      self->lingerDropped_ += n;
      if (!self->ClientTookMore() && self->lingerDropped_ > self->core_->limits.maxLingerBytes) {
        self->Close();
        return;
      }
      self->Drain();
    });
  }

  // While lingering: whether the client has acknowledged more of what was sent since last asked;
  // if so, the bounds of the lingering are counted afresh from now.
  bool ClientTookMore() {
    const size_t left = Unacknowledged();
    if (left >= lingerQueue_) return false;
    lingerQueue_ = left;
    lingerDropped_ = 0;
    LingerAfresh();
    return true;
  }

  // The lingering's time bound from now. While the server shuts down, the connection looks at
  // every tick whether its client has everything.
  void LingerAfresh() {
    SetExpiry(core_->timeouts.linger);
    lingerEnds_ = deadline_;
    if (core_->shuttingDown) LingerWhileShuttingDown();
  }

  // The server shuts down: a lingering connection whose sending side is shut and whose client
  // has acknowledged every byte and sends nothing more is closed at once, since that cannot cost
  // it a reply; else it is looked at again at the next tick.
  void LingerWhileShuttingDown() {
    if (sendingShut_ && Unacknowledged() == 0 && !SocketHasUnread()) {
      Close();
      return;
    }
    deadline_ = std::min(lingerEnds_, std::chrono::steady_clock::now() + kDeadlineTick);
  }

  // A lingering connection's deadline has passed: whether it lingers on (its client took more,
  // or its time bound is still ahead while the server shuts down).
  bool LingersOn() {
    if (closed_) return false;
    if (!ClientTookMore()) {
      if (!core_->shuttingDown ||
          DeadlineHasPassed(lingerEnds_, std::chrono::steady_clock::now())) {
        return false;
      }
      LingerWhileShuttingDown();
    }
    return !closed_;
  }

  // The bytes written to the socket that the client has not acknowledged yet (SIOCOUTQ: sent
  // and unacknowledged, or not sent yet).
  size_t Unacknowledged() {
    int n = 0;
    if (::ioctl(Socket().native_handle(), SIOCOUTQ, &n) != 0 || n < 0) return 0;
    return static_cast<size_t>(n);
  }

  // Whether the socket holds bytes of the client's not read yet.
  bool SocketHasUnread() {
    ErrorCode ec;
    const size_t n = Socket().available(ec);
    return !ec && n > 0;
  }

  bool HeadEndsInBuffer() const {
    auto data = buffer_.data();
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    return text.find("\r\n\r\n") != std::string_view::npos ||
           text.find("\n\n") != std::string_view::npos;
  }

  // Whether the client has gone: its connection was reset, or the client ended its sending
  // side with nothing of it unread. Bytes still unread (a pipelined request, read or in the
  // socket) are no end: a client that shuts its sending side after pipelining still reads its
  // answers. Not a read: nothing of the client's is taken from the socket.
  bool ClientGone() {
    pollfd p{.fd = Socket().native_handle(), .events = POLLIN | POLLRDHUP, .revents = 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return true;
    return (p.revents & POLLRDHUP) != 0 && !HasUnreadBytes();
  }

  bool HasUnreadBytes() override { return buffer_.size() > 0 || SocketHasUnread(); }

  void CloseMadeRoom() override {
    if (closed_) return;
    const bool forRequest =
        phase_ == Phase::kNew || phase_ == Phase::kIdle || phase_ == Phase::kWriting;
    base::LogDebug(
        "http: connection bound reached; closed the connection waiting longest",
        {{"remote", HostPort(remoteAddress_, remotePort_)},
         {"waiting", forRequest ? std::string_view("request") : std::string_view("rest")}});
    Close();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    deadline_ = SteadyTime::max();
    ErrorCode ec;
    auto& socket = Socket();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    // A lane winding down returns from run() once its last connection has ended: it need not
    // wait for the next tick to forget this one.
    if (core_->shuttingDown) lane_.deadlines.PruneSoon();
  }

  // A response and the serializer that writes it, which keeps its place across partial writes.
  struct Outgoing {
    explicit Outgoing(std::shared_ptr<OutResponse> r)
        : response(std::move(r)), serializer(*response) {}
    std::shared_ptr<OutResponse> response;
    http::response_serializer<OutBody> serializer;
  };

  // Read in pieces of up to this size (Beast's reads use the same), and never less than
  // kFirstRead.
  static constexpr size_t kReadChunk = 65536;
  static constexpr size_t kFirstRead = 4096;
  // Responses written at once, one after the other, before the next continues from the queue.
  static constexpr int kMaxInlineWrites = 16;

  Stream stream_;
  ReadBuffer buffer_;
  std::optional<InParser> parser_;
  std::string remoteAddress_;
  uint16_t remotePort_;
  SteadyTime deadline_ = SteadyTime::max();
  Exchange exchange_;
  int inlineWrites_ = 0;  // OnWritten calls from Write on the stack
  bool idle_ = true;
  bool closed_ = false;
  bool timedOut_ = false;       // the deadline closed it
  bool waitingFirst_ = false;   // the pending read waits for a request's first bytes
  bool handshaken_ = false;     // TLS: the handshake completed
  bool closeWhenIdle_ = false;  // TLS: CloseIfIdle cancelled the wait for the next request
  bool answered_ = false;       // a response has been written on it
  // Lingering: what the client had not acknowledged when last it took more, and what has been
  // dropped since.
  size_t lingerQueue_ = 0;
  uint64_t lingerDropped_ = 0;
  SteadyTime lingerEnds_ = SteadyTime::max();  // its time bound
  bool sendingShut_ = false;                   // FIN (and close_notify) sent
  std::unique_ptr<std::array<char, 4096>> drainBuffer_;
};

}  // namespace

Core::Core(Handler h, const ServerOptions& options, HandlerPool& handlerPool,
           std::function<void()> resumeAccept)
    : limits(options.limits),
      timeouts(options.timeouts),
      quickHandlerWarning(options.quickHandlerWarning),
      ownReplyHeaders(options.ownReplyHeaders),
      onAcceptFailed(options.onAcceptFailed),
      pool(&handlerPool),
      admission({.maxConnections = options.maxConnections,
                 .maxBlockingHandlers = options.maxBlockingHandlers},
                std::move(resumeAccept)) {
  if (auto* routed = h.target<RoutedHandler>()) router = routed->router;
  if (!router) workOf = options.workOf;
  handler = std::move(h);
}

Response Core::Own(Response r) const {
  for (const auto& [name, value] : ownReplyHeaders.items()) r.headers.Set(name, value);
  return r;
}

std::shared_ptr<Session> MakeSession(std::shared_ptr<Core> core, IoLane& lane, tcp::socket socket,
                                     ssl::context* tls, std::string remoteAddress,
                                     uint16_t remotePort) {
  std::shared_ptr<SessionBase> session;
  if (tls != nullptr) {
    using TlsStream = beast::ssl_stream<tcp::socket>;
    session = std::make_shared<SessionOn<TlsStream>>(std::move(core), lane,
                                                     TlsStream(std::move(socket), *tls),
                                                     std::move(remoteAddress), remotePort);
  } else {
    session = std::make_shared<SessionOn<tcp::socket>>(std::move(core), lane, std::move(socket),
                                                       std::move(remoteAddress), remotePort);
  }
  session->Register();
  return session;
}

std::string AddressText(const net::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

std::string HostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) {
    return base::Sprintf("[%s]:%d", host, port);
  }
  return base::Sprintf("%s:%d", host, port);
}

}  // namespace orvane::httpserver::detail
