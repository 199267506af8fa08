#include "internal/httpserver/server.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/memory.h"
#include "internal/base/openssl.h"
#include "internal/httpserver/beast_parser.h"
#include "internal/httpserver/handler_pool.h"
#include "internal/httpserver/wire.h"

namespace orvane::httpserver {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;
using std::chrono::milliseconds;

// ---------------------------------------------------------------------------------------
// Response body: either text held in memory or a range of an open file read in pieces, so
// that release files are streamed. `skip` sends the header alone (HEAD, 204, 304).

struct OutBody {
  struct value_type {
    std::string text;
    std::shared_ptr<const FileBody> file;
    bool skip = false;
  };

  static std::uint64_t size(const value_type& v) {
    if (v.skip) return 0;
    return v.file ? v.file->length : v.text.size();
  }

  class writer {
   public:
    using const_buffers_type = net::const_buffer;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& v) : v_(v) {}

    void init(ErrorCode& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(ErrorCode& ec) {
      ec = {};
      if (v_.skip) return boost::none;
      if (!v_.file) {
        if (sent_ || v_.text.empty()) return boost::none;
        sent_ = true;
        return std::make_pair(net::const_buffer(v_.text.data(), v_.text.size()), false);
      }
      const FileBody& f = *v_.file;
      if (done_ >= f.length) return boost::none;
      if (buf_.empty()) buf_.resize(64 * 1024);
      size_t want = static_cast<size_t>(std::min<uint64_t>(f.length - done_, buf_.size()));
      ssize_t n;
      do {
        n = ::pread(f.fd.get(), buf_.data(), want, static_cast<off_t>(f.offset + done_));
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        ec = ErrorCode(errno, boost::system::system_category());
        return boost::none;
      }
      if (n == 0) {  // the file shrank under us: the promised length cannot be sent
        ec = ErrorCode(EIO, boost::system::system_category());
        return boost::none;
      }
      done_ += static_cast<uint64_t>(n);
      return std::make_pair(net::const_buffer(buf_.data(), static_cast<size_t>(n)),
                            done_ < f.length);
    }

   private:
    const value_type& v_;
    bool sent_ = false;
    uint64_t done_ = 0;
    std::vector<char> buf_;
  };
};

using OutResponse = http::response<OutBody>;

// Zeroes what it frees. A connection's read buffer holds the raw bytes of its requests, a
// query carrying a PIN among them; growing it or letting it go must not leave them in freed
// memory.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};
using ReadBuffer = beast::basic_flat_buffer<WipingAllocator<char>>;

// Zeroes the bytes of the requests already parsed out of buffer; those not yet read (a
// pipelined request) stay, moved to its front. The free room that prepare gives covers every
// byte outside them.
void WipeParsedBytes(ReadBuffer& buffer) {
  auto room = buffer.prepare(buffer.capacity() - buffer.size());
  OPENSSL_cleanse(room.data(), room.size());
}

// Once its handler has returned, a request's texts are zeroed: its target and query may hold a
// PIN, its body anything.
void WipeRequest(Request& r) {
  base::Wipe(r.target);
  base::Wipe(r.rawQuery);
  base::Wipe(r.rawPath);
  base::Wipe(r.path);
  base::Wipe(r.body);
}
using detail::FindField;
using detail::InParser;

bool IsTokenChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool ValidFieldName(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// No CR, LF or NUL: a handler's value must not be able to split the response.
bool ValidFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool ContainsToken(std::string_view list, std::string_view token) {
  size_t i = 0;
  while (i <= list.size()) {
    size_t j = list.find(',', i);
    if (j == std::string_view::npos) j = list.size();
    std::string_view t = list.substr(i, j - i);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (base::EqualFoldAscii(t, token)) return true;
    i = j + 1;
  }
  return false;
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

// One I/O thread's context. Other threads hand it work through Post, which refuses once the
// thread has left run() for good: what was posted then would wait, unrun, until the context
// is destroyed with the server, keeping its connection (and socket) alive till then. A lane
// can end while another thread still holds one of its connections: Shutdown's sweep may take
// hold of a connection just as its last callback ends and its thread runs out of work.
struct IoLane {
  net::io_context ctx{1};
  std::mutex mu;
  bool stopped = false;  // guarded by mu

  // Posts fn, or drops it once the lane has stopped: fn (and what it holds) is then destroyed
  // on the caller's thread, without the lock held.
  template <class F>
  void Post(F fn) {
    std::unique_lock lock(mu);
    if (stopped) return;
    net::post(ctx, std::move(fn));
  }
};

// What the server and its connections share. Sessions register here so that Shutdown can
// reach them. Everything but the session list and the flags is set before serving and then
// only read.
struct Core {
  Handler handler;
  // The routes' Work when the handler is a Router's; else workOf's, when set; else every
  // request is blocking.
  std::shared_ptr<const Router> router;
  std::function<Work(const Request&)> workOf;
  Limits limits;
  Timeouts timeouts;
  milliseconds quickHandlerWarning{0};
  // ServerOptions::ownReplyHeaders and onAcceptFailed.
  Headers ownReplyHeaders;
  std::function<void(const Error&)> onAcceptFailed;
  // The server's pool; it is joined before the server goes, and sessions that outlive it
  // (held by a stopped I/O context until it is destroyed) no longer dispatch.
  HandlerPool* pool = nullptr;
  size_t maxBlockingHandlers = 0;
  // Requested when the server stops waiting for handlers (Request::stop).
  std::stop_source stop;
  // Set at the same moment: every response not yet written is dropped (with onWriteError),
  // whichever comes first on its I/O thread, the closing of its connection or the response.
  std::atomic<bool> dropping{false};

  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::weak_ptr<class SessionBase>> sessions;
  uint64_t nextId = 0;
  bool acceptClosed = false;
  std::atomic<bool> shuttingDown{false};
  // ServerOptions::maxConnections (0: none). Past the bound the accept thread closes the
  // connection that has waited longest without a complete request (MakeRoom); when every
  // other connection has a handler running it takes no new one (acceptPaused) until one ends
  // or waits for its next request, which then calls resumeAccept under mu, unless accepting
  // has closed for good. evicting counts the connections chosen to make room and not yet gone.
  size_t maxConnections = 0;
  bool acceptPaused = false;
  size_t evicting = 0;
  std::function<void()> resumeAccept;

  // Any thread, under mu: accepting goes on after a pause at the bound.
  void ResumeAcceptLocked() {
    if (acceptPaused && !acceptClosed) {
      acceptPaused = false;
      resumeAccept();  // only posts to the accept thread
    }
  }

  // A response the server makes itself, with ServerOptions::ownReplyHeaders on it.
  Response Own(Response r) const {
    for (const auto& [name, value] : ownReplyHeaders.items()) r.headers.Set(name, value);
    return r;
  }
};

// A connection, bound to one I/O context for its whole life: every member function but
// Register and the destructor runs on that context's thread. The destructor runs wherever
// the last reference goes: on that thread, on a pool thread (a blocking handler's job lets go
// of it after handing the response back), or on the thread that destroys the server (a
// context destroyed with work still queued for the connection).
class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  // What a connection waits for, in the order in which the bound on connections closes them:
  // the next request (kept alive, or new and silent), the rest of a request it has begun (a
  // half-sent head or body, a TLS handshake), or its handler and response, never closed for
  // room.
  enum class Waiting : int { kRequest = 0, kRestOfRequest = 1, kHandler = 2 };

  SessionBase(std::shared_ptr<Core> core, IoLane& lane) : core_(std::move(core)), lane_(lane) {}
  virtual ~SessionBase() {
    std::lock_guard lock(core_->mu);
    core_->sessions.erase(id_);
    if (evicting_) --core_->evicting;
    core_->ResumeAcceptLocked();
    core_->cv.notify_all();
  }
  virtual void CloseIfIdle() = 0;
  virtual void ForceClose() = 0;
  virtual void Run() = 0;
  virtual void Write(Response r) = 0;

  IoLane& Lane() { return lane_; }
  uint64_t Id() const { return id_; }

  // Any thread: what the connection waits for, and since when (steady clock) it has waited
  // without a complete request.
  Waiting WaitingFor() const { return static_cast<Waiting>(waiting_.load()); }
  int64_t WaitingSince() const { return since_.load(); }
  // Whether bytes of a request have come on it yet; whether its thread has looked for them.
  bool Begun() const { return begun_.load(); }
  bool Polled() const { return polled_.load(); }

  // Under core->mu: chosen to make room at the bound. The closing itself runs on the lane
  // (Evict), which keeps the connection if its request has come complete meanwhile.
  bool Evicting() const { return evicting_; }
  void MarkEvicting() {
    evicting_ = true;
    ++core_->evicting;
  }
  // The connection's own thread: closes it unless a handler has started meanwhile, or, while
  // it waits for a request, its client has sent bytes this thread has not read yet (a new
  // connection's request on its way in, the next request on a kept-alive one): it is not silent,
  // and once read it is either handled or a half-sent request that may be closed next time.
  // One whose last response is still being written is closed once that response is out.
  void Evict() {
    if (WaitingFor() == Waiting::kHandler ||
        (WaitingFor() == Waiting::kRequest && !writing_ && HasUnreadBytes())) {
      KeepAfterAll();
      return;
    }
    if (writing_) {
      closeAfterWrite_ = true;
      return;
    }
    CloseForRoom();
  }

  void Register() {
    std::lock_guard lock(core_->mu);
    id_ = core_->nextId++;
    core_->sessions[id_] = weak_from_this();
  }

 protected:
  static int64_t Now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
  // The connection's own thread.
  void SetWaiting(Waiting w, bool restartClock) {
    if (restartClock) since_ = Now();
    if (w != Waiting::kRequest) begun_ = true;
    waiting_ = static_cast<int>(w);
  }
  virtual void CloseForRoom() = 0;
  // The connection's own thread: whether the client has sent bytes that are not read yet.
  virtual bool HasUnreadBytes() = 0;
  // The connection's own thread: chosen to make room, it is kept after all.
  void KeepAfterAll() {
    std::lock_guard lock(core_->mu);
    if (evicting_) {
      evicting_ = false;
      --core_->evicting;
    }
  }

  std::shared_ptr<Core> core_;
  IoLane& lane_;
  uint64_t id_ = 0;

 private:
  std::atomic<int> waiting_{static_cast<int>(Waiting::kRequest)};
  std::atomic<int64_t> since_{Now()};
  std::atomic<bool> begun_{false};

 protected:
  std::atomic<bool> polled_{false};
  bool evicting_ = false;  // guarded by core_->mu
  // The connection's own thread: a kept-alive response is being written, and the connection
  // already counts as waiting for its next request; chosen for room meanwhile, it is closed
  // once the response is out.
  bool writing_ = false;
  bool closeAfterWrite_ = false;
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

template <class Stream>
class Session final : public SessionBase {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  Session(std::shared_ptr<Core> core, IoLane& lane, Stream stream, std::string remoteAddress,
          uint16_t remotePort)
      : SessionBase(std::move(core), lane),
        stream_(std::move(stream)),
        remoteAddress_(std::move(remoteAddress)),
        remotePort_(remotePort) {}

  void Run() override {
    if constexpr (kTls) {
      SetWaiting(Waiting::kRestOfRequest, false);
      SetExpiry(core_->timeouts.tlsHandshake);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = Self()](ErrorCode ec) { self->OnHandshake(ec); });
    } else {
      WaitForRequest();
    }
  }

  // Shutdown's end of a connection that waits for its next request (or, new, has not sent
  // one). A TLS connection past its handshake is ended with close_notify, so that its client
  // sees the end of the session rather than a truncated one: the pending read is cancelled,
  // and its completion starts the TLS shutdown (a second read beside it is not allowed).
  void CloseIfIdle() override {
    if (!idle_) return;
    if constexpr (kTls) {
      if (handshaken_ && !closed_) {
        closeWhenIdle_ = true;
        ErrorCode ignored;
        beast::get_lowest_layer(stream_).socket().cancel(ignored);
        return;
      }
    }
    Close();
  }
  void ForceClose() override { Close(); }

 private:
  std::shared_ptr<Session> Self() { return std::static_pointer_cast<Session>(shared_from_this()); }

  void SetExpiry(milliseconds d) {
    auto& lowest = beast::get_lowest_layer(stream_);
    if (d.count() > 0) {
      lowest.expires_after(d);
    } else {
      lowest.expires_never();
    }
  }

  void OnHandshake(ErrorCode ec) {
    if (ec) {
      base::LogDebug("http: TLS handshake error",
                     {{"remote", HostPort(remoteAddress_, remotePort_)}, {"error", ec.message()}});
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
    const bool answered = WaitingFor() == Waiting::kHandler;
    // One that has counted as waiting since its response was handed to the socket keeps that
    // time: its client may have read the response, and begun other exchanges, long before the
    // write's completion got here.
    SetWaiting(Waiting::kRequest, WaitingFor() != Waiting::kRequest);
    // A connection that waits again after its response may be closed for room: accepting
    // paused while every other connection had a handler running goes on. Under the lock, so
    // that the accept thread's decision to pause sees this connection waiting, or this sees the
    // pause. (A new connection's first wait does not: the next client would take its place
    // before its request is read.)
    if (answered && core_->maxConnections > 0) {
      std::lock_guard lock(core_->mu);
      core_->ResumeAcceptLocked();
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
    SetExpiry(t.idle.count() > 0 ? t.idle : t.read);
    polled_ = true;
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = Self()](ErrorCode ec, size_t n) { self->OnFirstBytes(ec, n); });
  }

  void OnFirstBytes(ErrorCode ec, size_t n) {
    if (ec) {
      if (closeWhenIdle_ && ec == net::error::operation_aborted && !closed_) {
        CloseGracefully();  // the read that CloseIfIdle cancelled
      } else {
        Close();
      }
      return;
    }
    buffer_.commit(n);
    ReadRequest();
  }

  void ReadRequest() {
    idle_ = false;
    // A whole head in what came is about to be handled: it counts as handled from here, so
    // that the next client cannot take its place meanwhile. A head that has begun but not
    // ended makes this connection one that may be closed for room: accepting paused at the
    // bound goes on.
    const bool wholeHead = HeadEndsInBuffer();
    SetWaiting(wholeHead ? Waiting::kHandler : Waiting::kRestOfRequest, false);
    if (core_->maxConnections > 0 && !wholeHead) {
      std::lock_guard lock(core_->mu);
      core_->ResumeAcceptLocked();
    }
    parser_.emplace();
    parser_->header_limit(
        static_cast<std::uint32_t>(std::min<uint64_t>(core_->limits.maxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(core_->limits.maxBodyBytes);
    SetExpiry(core_->timeouts.read);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = Self()](ErrorCode ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(ErrorCode ec) {
    if (ec) {
      OnReadError(ec);
      return;
    }
    InParser& p = *parser_;
    version_ = p.version;
    auto expect = FindField(p.fields, "Expect");
    if (!p.is_done() && p.version >= 11 && expect && ContainsToken(*expect, "100-continue")) {
      // RFC 9110 section 10.1.1: tell the client to send the body, unless it is already
      // known to be too large.
      if (auto len = parser_->content_length(); len && *len > core_->limits.maxBodyBytes) {
        SendError(413, "Request Entity Too Large");
        return;
      }
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      http::async_write(stream_, *cont, [self = Self(), cont](ErrorCode ec, size_t) {
        if (ec) {
          self->Close();
        } else {
          self->ReadBody();
        }
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) {
      OnRequest();
      return;
    }
    http::async_read(stream_, buffer_, *parser_, [self = Self()](ErrorCode ec, size_t) {
      if (ec) {
        self->OnReadError(ec);
      } else {
        self->OnRequest();
      }
    });
  }

  void OnReadError(ErrorCode ec) {
    if (ec == http::error::body_limit) {
      SendError(413, "Request Entity Too Large");
    } else if (ec == http::error::header_limit) {
      SendError(431, "Request Header Fields Too Large");
    } else if (ec.category() == http::make_error_code(http::error::body_limit).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      SendError(400, "Bad Request");
    } else {
      Close();  // end of stream, time-out, reset, shutdown
    }
  }

  void OnRequest() {
    SetWaiting(Waiting::kHandler, false);
    SetExpiry(milliseconds(0));  // the handler's time is not limited here
    InParser& p = *parser_;
    keepAlive_ = p.keep_alive();
    version_ = p.version;
    Request req = detail::TakeRequest(p);
    req.remoteAddress = remoteAddress_;
    req.remotePort = remotePort_;
    req.tls = kTls;
    parser_.reset();
    WipeParsedBytes(buffer_);  // the request holds them now
    isHead_ = req.method == "HEAD";
    if (!SplitTarget(req.target, req)) {
      WipeRequest(req);
      SendError(400, "Bad Request");
      return;
    }
    if (req.path == "*") {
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
    WipeRequest(req);  // handled, or moved from: a short text keeps its bytes when moved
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
      Write(std::move(resp));
      return;
    }
    std::string method = req.method, path = req.path;  // for the log line of a refusal
    // The handler runs as the pool's task; its response is handed back once the task no
    // longer counts against the limit, so that a client that has read it can be served again
    // at once. The guard keeps this I/O context running until the response is back.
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
        base::LogWarn("http: blocking handlers at their limit; request refused",
                      {{"method", method},
                       {"path", path},
                       {"limit", static_cast<uint64_t>(core.maxBlockingHandlers)}});
        break;
      case HandlerPool::Submitted::kNoThread:  // the pool has logged why
        base::LogWarn("http: no thread for a blocking handler; request refused",
                      {{"method", method}, {"path", path}});
        break;
      case HandlerPool::Submitted::kJoining:  // the server is being destroyed
        break;
    }
    SendError(503, "Service Unavailable");
  }

  void SendError(int status, std::string_view text) {
    keepAlive_ = false;
    if (version_ == 0) version_ = 11;
    Write(core_->Own(Response::Error(status, text)));
  }

  std::shared_ptr<OutResponse> Build(Response&& r, bool& close) {
    auto res = std::make_shared<OutResponse>();
    res->version(version_ == 10 ? 10 : 11);
    int status = (r.status >= 100 && r.status <= 999) ? r.status : 500;
    res->result(static_cast<unsigned>(status));
    std::string_view reason = r.reason;
    if (reason.empty() || !ValidFieldValue(reason)) reason = base::StatusText(status);
    std::string fallback = base::Sprintf("status code %d", status);
    std::string_view shown = reason.empty() ? std::string_view(fallback) : reason;
    res->reason(beast::string_view(shown.data(), shown.size()));
    bool handlerClose = false;
    for (const auto& [name, value] : r.headers.items()) {
      if (!ValidFieldName(name) || !ValidFieldValue(value)) {
        base::LogWarn("http: dropped invalid response header", {{"name", name}});
        continue;
      }
      if (base::EqualFoldAscii(name, "Connection")) {
        handlerClose = handlerClose || ContainsToken(value, "close");
        continue;
      }
      if (base::EqualFoldAscii(name, "Content-Length") ||
          base::EqualFoldAscii(name, "Transfer-Encoding")) {
        continue;  // the body decides these
      }
      res->insert(beast::string_view(name.data(), name.size()),
                  beast::string_view(value.data(), value.size()));
    }
    if (res->find(http::field::date) == res->end()) {
      res->set(http::field::date, base::FormatHttpDate(base::SystemClock().Now()));
    }
    auto& body = res->body();
    bool bodyless = status < 200 || status == 204 || status == 304;
    if (bodyless) {
      body.skip = true;
    } else {
      res->content_length(r.BodySize());
      body.text = std::move(r.body);
      body.file = std::move(r.file);
      body.skip = isHead_;
    }
    close = close || !keepAlive_ || handlerClose || core_->shuttingDown;
    res->keep_alive(!close);
    return res;
  }

  void Write(Response r) override {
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
      auto res = Build(std::move(r), close);
      SetExpiry(core_->timeouts.write);
      // A kept-alive connection with no pipelined request behind this one has nothing left
      // to handle once its response is on its way: from here it waits for its next request,
      // as far as the bound on connections is concerned, and accepting paused at the bound
      // goes on. Its client may read the response before the write's completion runs here.
      if (!close && buffer_.size() == 0 && core_->maxConnections > 0) {
        writing_ = true;
        SetWaiting(Waiting::kRequest, true);
        std::lock_guard lock(core_->mu);
        core_->ResumeAcceptLocked();
      }
      http::async_write(stream_, *res, [self = Self(), res, close, onError](ErrorCode ec, size_t) {
        bool evicted = std::exchange(self->closeAfterWrite_, false);
        self->writing_ = false;
        if (evicted && !ec && !close && self->HasUnreadBytes()) {
          self->KeepAfterAll();  // its next request is already here
          evicted = false;
        }
        if (ec) {
          ReportWriteError(onError, Error("write: " + ec.message()));
          self->Close();
        } else if (close || evicted) {
          self->CloseGracefully();
        } else {
          self->WaitForRequest();
        }
      });
    } catch (const std::exception& e) {  // out of memory building the response
      base::LogError("http: cannot write a response", {{"error", std::string_view(e.what())}});
      ReportWriteError(onError, Error(base::Sprintf("write: %s", std::string_view(e.what()))));
      Close();
    }
  }

  void CloseGracefully() {
    if constexpr (kTls) {
      // Send close_notify, giving the peer a moment to answer it.
      SetExpiry(milliseconds(1000));
      stream_.async_shutdown([self = Self()](ErrorCode) { self->Close(); });
    } else {
      // Lingering close: send FIN, then read and drop what the client still sends (the rest
      // of a refused body, a pipelined request) for a moment. Closing with unread data would
      // make the kernel send a reset, which can destroy the response before the client
      // reads it.
      ErrorCode ec;
      beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ec);
      if (ec) {
        Close();
        return;
      }
      idle_ = true;  // nothing more to do for this client: Shutdown may close it at once
      SetWaiting(Waiting::kRequest, false);
      SetExpiry(milliseconds(500));
      Drain(0);
    }
  }

  void Drain(size_t dropped) {
    if (closed_ || dropped > 256 * 1024) {
      Close();
      return;
    }
    if (!drainBuffer_) drainBuffer_ = std::make_unique<std::array<char, 4096>>();
    beast::get_lowest_layer(stream_).async_read_some(
        net::buffer(*drainBuffer_), [self = Self(), dropped](ErrorCode ec, size_t n) {
          // Dropped unread, but what came may be a pipelined request with a PIN in its query.
          OPENSSL_cleanse(self->drainBuffer_->data(), n);
          if (ec) {
            self->Close();  // end of stream, time-out or reset
          } else {
            self->Drain(dropped + n);
          }
        });
  }

  bool HeadEndsInBuffer() const {
    auto data = buffer_.data();
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    return text.find("\r\n\r\n") != std::string_view::npos ||
           text.find("\n\n") != std::string_view::npos;
  }

  bool HasUnreadBytes() override {
    if (buffer_.size() > 0) return true;
    ErrorCode ec;
    const size_t n = beast::get_lowest_layer(stream_).socket().available(ec);
    return !ec && n > 0;
  }

  void CloseForRoom() override {
    if (closed_) return;
    base::LogDebug("http: connection bound reached; closed the connection waiting longest",
                   {{"remote", HostPort(remoteAddress_, remotePort_)},
                    {"waiting", WaitingFor() == Waiting::kRequest ? std::string_view("request")
                                                                  : std::string_view("rest")}});
    Close();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    ErrorCode ec;
    auto& socket = beast::get_lowest_layer(stream_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  Stream stream_;
  ReadBuffer buffer_;
  std::optional<InParser> parser_;
  std::string remoteAddress_;
  uint16_t remotePort_;
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool isHead_ = false;
  bool idle_ = true;
  bool closed_ = false;
  bool handshaken_ = false;     // TLS: the handshake completed
  bool closeWhenIdle_ = false;  // TLS: CloseIfIdle cancelled the wait for the next request
  std::unique_ptr<std::array<char, 4096>> drainBuffer_;
};

// How long a new connection that has sent nothing yet is spared when room is made at the
// bound on connections.
constexpr milliseconds kNewConnectionGrace{250};

bool TransientAcceptError(const ErrorCode& ec) {
  return ec == net::error::connection_aborted || ec == net::error::no_descriptors ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == net::error::interrupted || ec == net::error::try_again || ec.value() == ENFILE ||
         ec.value() == EPROTO || ec.value() == EPERM;
}

unsigned IoThreadCount(unsigned wanted) {
  if (wanted > 0) return wanted;
  return std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
}

std::shared_ptr<Core> MakeCore(Handler handler, const ServerOptions& options, HandlerPool& pool) {
  auto core = std::make_shared<Core>();
  if (auto* routed = handler.target<detail::RoutedHandler>()) core->router = routed->router;
  if (!core->router) core->workOf = options.workOf;
  core->handler = std::move(handler);
  core->maxConnections = options.maxConnections;
  core->limits = options.limits;
  core->timeouts = options.timeouts;
  core->quickHandlerWarning = options.quickHandlerWarning;
  core->ownReplyHeaders = options.ownReplyHeaders;
  core->onAcceptFailed = options.onAcceptFailed;
  core->pool = &pool;
  core->maxBlockingHandlers = options.maxBlockingHandlers;
  return core;
}

// The server whose I/O thread this is, if any (Shutdown there would wait for itself).
thread_local const void* tIoThreadOf = nullptr;

}  // namespace

struct Server::Impl {
  enum class State { kNew, kBound, kServing, kDone };

  Impl(Handler h, ServerOptions o)
      : options(std::move(o)),
        pool({.maxThreads = options.maxBlockingHandlers}),
        core(MakeCore(std::move(h), options, pool)) {
    for (unsigned i = IoThreadCount(options.ioThreads); i > 0; --i) {
      lanes.push_back(std::make_unique<IoLane>());
      guards.push_back(net::make_work_guard(lanes.back()->ctx));
    }
    acceptGuard.emplace(acceptContext.get_executor());
    core->resumeAccept = [this] { ResumeAccept(); };
  }

  ServerOptions options;
  HandlerPool pool;
  std::shared_ptr<Core> core;
  // Declared before the I/O contexts: connections that a context still holds when it is
  // destroyed refer to it.
  std::optional<ssl::context> sslContext;
  // The accepting context, run by the serving thread, and one context per I/O thread. The
  // acceptor has a context of its own so that accepting and Shutdown go on while an I/O
  // thread is busy in a quick handler.
  net::io_context acceptContext{1};
  std::vector<std::unique_ptr<IoLane>> lanes;
  // Keep the I/O threads running while they carry no connection, until serving ends.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  // Keeps the accepting context running until accepting ends, also when no accept is pending
  // (a callback threw before it could start the next one).
  std::optional<net::executor_work_guard<net::io_context::executor_type>> acceptGuard;
  tcp::acceptor acceptor{acceptContext};
  net::steady_timer retryTimer{acceptContext};
  net::steady_timer graceTimer{acceptContext};
  milliseconds retryDelay{0};        // accept thread
  bool acceptPending = false;        // accept thread
  size_t usable = 0;                 // I/O contexts with a running thread (accept thread)
  size_t nextIo = 0;                 // accept thread
  std::optional<Error> acceptError;  // accept thread, read after it has ended

  mutable std::mutex stateMu;
  std::condition_variable stateCv;
  State state = State::kNew;
  bool shutdownRequested = false;
  Result<void> serveResult;
  std::thread background;
  uint16_t port = 0;
  std::string address;

  Result<void> LoadTls() {
    try {
      ssl::context ctx(ssl::context::tls_server);
      ErrorCode ec;
      ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                          ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                          ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                      ec);
      ctx.use_certificate_chain_file(options.tlsCertFile, ec);
      if (ec) {
        return std::unexpected(base::OpenSslError(
            base::Sprintf("load TLS certificate %s", options.tlsCertFile), ec.message()));
      }
      ctx.use_private_key_file(options.tlsKeyFile, ssl::context::pem, ec);
      if (ec) {
        return std::unexpected(
            base::OpenSslError(base::Sprintf("load TLS key %s", options.tlsKeyFile), ec.message()));
      }
      if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
        return std::unexpected(base::OpenSslError(base::Sprintf(
            "TLS key %s does not match certificate %s", options.tlsKeyFile, options.tlsCertFile)));
      }
      sslContext.emplace(std::move(ctx));
      return {};
    } catch (const std::exception& e) {
      base::DrainOpenSslErrors();
      return Fail(base::Sprintf("TLS setup: %s", std::string_view(e.what())));
    }
  }

  // Accept thread. Connections go to the I/O contexts in turn.
  void DoAccept() {
    IoLane& target = *lanes[nextIo++ % usable];
    acceptor.async_accept(target.ctx, [this, &target](ErrorCode ec, tcp::socket socket) {
      acceptPending = false;
      OnAccept(ec, std::move(socket), target);
    });
    acceptPending = true;
  }

  // Accept thread: accepts again after a pause, 5 ms doubling to 1 s while the trouble
  // lasts; returns the pause.
  milliseconds AcceptLater() {
    retryDelay =
        retryDelay.count() == 0 ? milliseconds(5) : std::min(retryDelay * 2, milliseconds(1000));
    retryTimer.expires_after(retryDelay);
    retryTimer.async_wait([this](ErrorCode tec) {
      if (!tec && acceptor.is_open() && !acceptPending) DoAccept();
    });
    return retryDelay;
  }

  void OnAccept(ErrorCode ec, tcp::socket socket, IoLane& target) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      if (TransientAcceptError(ec)) {  // out of descriptors and the like
        milliseconds delay = AcceptLater();
        base::LogWarn("http: accept error; retrying",
                      {{"error", ec.message()}, {"delay", base::FormatDuration(delay)}});
        return;
      }
      // The connections already taken are still served.
      EndAccepting(Error(base::Sprintf("accept on %s: %s", address, ec.message())));
      return;
    }
    retryDelay = milliseconds(0);
    std::shared_ptr<SessionBase> session = MakeSession(std::move(socket), target);
    if (session) {
      session->Register();
      target.Post([session] { session->Run(); });
    }
    // The next accept, unless the bound on connections is reached with every connection's
    // handler running: then the session that ends first, or first waits for its next request,
    // resumes accepting. Checked after registering, so that this connection counts.
    if (core->maxConnections > 0) {
      // The sessions looked at are let go after the lock: the last reference to one would
      // run its destructor, which takes the lock.
      std::vector<std::shared_ptr<SessionBase>> seen;
      std::lock_guard lock(core->mu);
      std::optional<int64_t> graceEnds;
      if (!MakeRoom(session, seen, graceEnds)) {
        core->acceptPaused = true;
        // A connection spared only because it is new goes back to the rule when its time is
        // up: the next client is then taken, and may close it if it is still silent.
        if (graceEnds) {
          graceTimer.expires_at(std::chrono::steady_clock::time_point(
              std::chrono::steady_clock::duration(*graceEnds)));
          graceTimer.async_wait([this](ErrorCode tec) {
            if (tec) return;
            std::lock_guard relock(core->mu);
            core->ResumeAcceptLocked();
          });
        }
        return;
      }
    }
    DoAccept();
  }

  // Accept thread, under core->mu: past the bound, closes the connection that has waited
  // longest without a complete request (one waiting for its next request before one that has
  // begun a request), but never newest, the one just accepted. A client that holds many
  // connections open, silent or half-sent, cannot keep others out: each new connection is
  // read. Whether accepting may go on: up to one past the bound, or with a connection that
  // could be closed for the next, newest not counted before its first bytes are read. So when every
  // other connection's handler runs, newest is read one past the bound and the next client
  // waits in the listen queue, rather than take its place before its request is read; once it
  // turns out to hold a half-sent head, accepting goes on (ReadRequest).
  // graceEnds: when the first connection spared for being new (kNewConnectionGrace) stops
  // being so, if one was.
  bool MakeRoom(const std::shared_ptr<SessionBase>& newest,
                std::vector<std::shared_ptr<SessionBase>>& seen,
                std::optional<int64_t>& graceEnds) {
    const size_t bound = core->maxConnections;
    const uint64_t newestId = newest ? newest->Id() : UINT64_MAX;
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto live = [&] { return core->sessions.size() - core->evicting; };
    while (live() > bound) {
      auto victim = LongestWaiting(newestId, now, seen, graceEnds);
      if (!victim) break;
      victim->MarkEvicting();
      victim->Lane().Post([victim] { victim->Evict(); });
    }
    // Newest counts once it has been read and found to hold part of a request only.
    const bool unread = newest && !newest->Begun();
    return live() <= bound ||
           LongestWaiting(unread ? newestId : UINT64_MAX, now, seen, graceEnds) != nullptr;
  }

  // Under core->mu: the connection to close for room, or nullptr when every one (but skip) has
  // its handler running, is already being closed or is spared for being new. Each session
  // looked at is kept in seen.
  std::shared_ptr<SessionBase> LongestWaiting(uint64_t skip, int64_t now,
                                              std::vector<std::shared_ptr<SessionBase>>& seen,
                                              std::optional<int64_t>& graceEnds) {
    static constexpr int64_t kGrace =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(kNewConnectionGrace)
            .count();
    SessionBase* best = nullptr;
    std::pair<int, int64_t> bestKey{};
    for (auto& [id, weak] : core->sessions) {
      if (id == skip) continue;
      auto s = weak.lock();
      if (!s || s->Evicting() || s->WaitingFor() == SessionBase::Waiting::kHandler) continue;
      // Not before its thread has looked for its first bytes: a client taken from the listen
      // queue is read before another takes its place.
      if (!s->Begun() && !s->Polled()) continue;
      // Nor while it is new and its request may still be on its way in: clients connect and
      // send at once, and one closed in that moment loses a request it has sent.
      if (!s->Begun() && now - s->WaitingSince() < kGrace) {
        const int64_t ends = s->WaitingSince() + kGrace;
        if (!graceEnds || ends < *graceEnds) graceEnds = ends;
        continue;
      }
      std::pair<int, int64_t> key{static_cast<int>(s->WaitingFor()), s->WaitingSince()};
      if (best == nullptr || key < bestKey) {
        best = s.get();
        bestKey = key;
      }
      seen.push_back(std::move(s));
    }
    return best != nullptr ? best->shared_from_this() : nullptr;
  }

  // Accept thread: the session of an accepted socket; nullptr while shutting down or when the
  // peer is already gone (the socket then closes here).
  std::shared_ptr<SessionBase> MakeSession(tcp::socket socket, IoLane& target) {
    if (core->shuttingDown) return nullptr;
    ErrorCode rec;
    tcp::endpoint remote = socket.remote_endpoint(rec);
    if (rec) return nullptr;
    ErrorCode ignored;
    socket.set_option(tcp::socket::keep_alive(true), ignored);
    // A response is written in one piece; no reason to wait for the peer's ACK of the last.
    socket.set_option(tcp::no_delay(true), ignored);
    if (sslContext) {
      using TlsStream = beast::ssl_stream<beast::tcp_stream>;
      return std::make_shared<Session<TlsStream>>(
          core, target, TlsStream(beast::tcp_stream(std::move(socket)), *sslContext),
          AddressText(remote.address()), remote.port());
    }
    return std::make_shared<Session<beast::tcp_stream>>(
        core, target, beast::tcp_stream(std::move(socket)), AddressText(remote.address()),
        remote.port());
  }

  // Any thread (a session ending, under core->mu): accepting goes on after a pause at the
  // bound on connections.
  void ResumeAccept() {
    net::post(acceptContext, [this] {
      if (acceptor.is_open() && !acceptPending && !core->shuttingDown) DoAccept();
    });
  }

  // Accept thread: the I/O threads end once their connections have.
  void ReleaseIo() {
    for (auto& g : guards) g.reset();
  }

  // Accept thread: accepting ends for good. From here on the session list only shrinks.
  void CloseAccepting() {
    ErrorCode ignored;
    acceptor.close(ignored);
    retryTimer.cancel();
    graceTimer.cancel();
    ReleaseIo();
    acceptGuard.reset();
    std::lock_guard lock(core->mu);
    core->acceptClosed = true;
    core->cv.notify_all();
  }

  // Accept thread: accepting failed for good. The connections already taken are wound down as
  // Shutdown does, without its limit: idle ones are closed now, busy ones once their response
  // is written, and serving ends with the error when the last has ended. onAcceptFailed hears
  // of it at once, so that its owner need not wait for long handlers to learn it.
  void EndAccepting(Error error) {
    const bool first = !acceptError;
    if (first) acceptError = std::move(error);
    core->shuttingDown = true;
    CloseAccepting();
    EndIdleSessions();
    if (first && core->onAcceptFailed) core->onAcceptFailed(*acceptError);
  }

  // Runs step until it returns. What a callback throws (out of memory making a connection or
  // building a response, a parser's allocation) is logged as msg and goes no further; then
  // repair runs, to take up what the callback left undone, and step runs again. A connection
  // whose callback threw loses its pending work, and so ends; the others go on.
  template <class Step, class Repair>
  void RunLogged(std::string_view msg, Step step, Repair repair) {
    while (true) {
      std::string what;
      try {
        step();
        return;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "unknown exception";
      }
      try {
        base::LogError(msg, {{"address", address}, {"error", what}});
      } catch (...) {
      }
      repair();
    }
  }

  // Runs the accepting context until accepting has ended; accepting goes on after a callback
  // threw.
  void RunAccept() {
    RunLogged(
        "http: accept callback threw", [&] { acceptContext.run(); },
        [&] {
          try {
            if (!acceptPending && acceptor.is_open() && !core->shuttingDown) AcceptLater();
          } catch (const std::exception& e) {  // cannot even try again
            EndAccepting(
                Error(base::Sprintf("http server on %s: %s", address, std::string_view(e.what()))));
          }
        });
  }

  std::vector<std::shared_ptr<SessionBase>> LiveSessions() {
    std::vector<std::shared_ptr<SessionBase>> live;
    std::lock_guard lock(core->mu);
    for (auto& [id, weak] : core->sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
    return live;
  }

  // Any thread, once accepting has ended (the list is final): ends the idle connections;
  // busy ones end after their response because shuttingDown is set.
  void EndIdleSessions() {
    for (auto& s : LiveSessions()) {
      s->Lane().Post([s] { s->CloseIfIdle(); });
    }
  }

  // Any thread, once accepting has ended: closes every connection on its own thread, and
  // stops the handlers and the I/O threads. Responses not yet written are dropped from now
  // on (Core::dropping), whether they reach their I/O thread before the closing or after.
  void ForceCloseAll() {
    core->dropping = true;
    for (auto& s : LiveSessions()) {
      s->Lane().Post([s] { s->ForceClose(); });
    }
    core->stop.request_stop();
    for (auto& lane : lanes) {
      lane->Post([c = &lane->ctx] { c->stop(); });
    }
  }

  void RunIo(IoLane& lane) {
    tIoThreadOf = this;
    RunLogged(
        "http: I/O callback threw", [&] { lane.ctx.run(); }, [] {});
    {
      std::lock_guard lock(lane.mu);
      lane.stopped = true;
    }
    // What was posted after run() returned and before the lane refused new work: blocking
    // handlers' responses (their connections are closed, so running them now tells each
    // sender through onWriteError, rather than when the server is destroyed) and closings.
    lane.ctx.restart();
    RunLogged(
        "http: I/O callback threw", [&] { lane.ctx.poll(); }, [] {});
    tIoThreadOf = nullptr;
  }

  // Joins the background thread, if there is one and it is not the caller.
  void JoinBackground() {
    std::thread t;
    {
      std::lock_guard lock(stateMu);
      if (!background.joinable()) return;
      if (background.get_id() == std::this_thread::get_id()) {
        background.detach();
        return;
      }
      t = std::move(background);
    }
    t.join();
  }

  // The serving thread: starts the I/O threads, accepts until shutdown, then waits for the
  // I/O threads to end.
  Result<void> RunLoop() {
    std::vector<std::thread> threads;
    std::optional<Error> startError;
    for (auto& lane : lanes) {
      try {
        threads.emplace_back([this, l = lane.get()] { RunIo(*l); });
      } catch (const std::exception& e) {
        startError = Error(
            base::Sprintf("http server: cannot start I/O thread: %s", std::string_view(e.what())));
        break;
      }
    }
    usable = threads.size();
    for (size_t i = usable; i < guards.size(); ++i) guards[i].reset();
    if (usable == 0) {
      EndAccepting(*startError);
    } else {
      try {
        DoAccept();
      } catch (const std::exception& e) {
        EndAccepting(
            Error(base::Sprintf("http server on %s: %s", address, std::string_view(e.what()))));
      }
      RunAccept();
      for (auto& t : threads) t.join();
    }
    Result<void> result;
    if (acceptError) result = std::unexpected(*acceptError);
    {
      std::lock_guard lock(stateMu);
      state = State::kDone;
      serveResult = result;
    }
    stateCv.notify_all();
    return result;
  }
};

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() {
  Impl& d = *impl_;
  // No grace: handlers are asked to return at once, and what they answer is dropped (each
  // sender hears of it through onWriteError). Requested before Shutdown counts what is left,
  // so that a handler that starts meanwhile is stopped too.
  d.core->dropping = true;
  d.core->stop.request_stop();
  (void)Shutdown(milliseconds(0));
  d.JoinBackground();
  // Blocking handlers still running hand their responses to the stopped I/O contexts; wait
  // for them before the contexts go.
  d.pool.Join();
}

Result<void> Server::Bind(std::string_view address, uint16_t port) {
  Impl& d = *impl_;
  std::lock_guard lock(d.stateMu);
  std::string where = HostPort(address, port);
  if (d.state != Impl::State::kNew) return Fail("listen tcp " + where + ": server already bound");
  if (!d.sslContext && !d.options.tlsCertFile.empty() && !d.options.tlsKeyFile.empty()) {
    if (auto r = d.LoadTls(); !r) return r;
  }
  auto fail = [&](std::string_view step, const ErrorCode& ec) -> Result<void> {
    ErrorCode ignored;
    d.acceptor.close(ignored);
    return Fail(base::Sprintf("listen tcp %s: %s: %s", where, step, ec.message()));
  };

  ErrorCode ec;
  tcp::endpoint endpoint;
  bool anyAddress = address.empty() || address == "::";
  if (address.empty()) {
    endpoint = tcp::endpoint(net::ip::address_v6::any(), port);
  } else {
    auto ip = net::ip::make_address(std::string(address), ec);
    if (!ec) {
      endpoint = tcp::endpoint(ip, port);
    } else {
      tcp::resolver resolver(d.acceptContext);
      auto results = resolver.resolve(std::string(address), std::to_string(port), ec);
      if (ec || results.empty()) {
        return Fail(base::Sprintf("listen tcp %s: lookup %s: %s", where, address,
                                  ec ? ec.message() : std::string("no addresses")));
      }
      endpoint = results.begin()->endpoint();
    }
  }
  d.acceptor.open(endpoint.protocol(), ec);
  if (ec && address.empty()) {  // no IPv6 on this machine: every IPv4 interface
    endpoint = tcp::endpoint(net::ip::address_v4::any(), port);
    anyAddress = false;
    d.acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  // SO_REUSEADDR lets a restarted server take a port whose old connections linger in
  // TIME_WAIT; on Linux it does not let two sockets listen on one port (that would take
  // SO_REUSEPORT, which is never set).
  d.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  if (anyAddress && endpoint.protocol() == tcp::v6()) {
    d.acceptor.set_option(net::ip::v6_only(false), ec);  // dual-stack, as ":port" means
    ec = {};
  }
  d.acceptor.bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  d.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  auto local = d.acceptor.local_endpoint(ec);
  if (ec) return fail("getsockname", ec);
  d.port = local.port();
  d.address = HostPort(AddressText(local.address()), d.port);
  d.state = Impl::State::kBound;
  return {};
}

uint16_t Server::Port() const {
  std::lock_guard lock(impl_->stateMu);
  return impl_->port;
}

std::string Server::Address() const {
  std::lock_guard lock(impl_->stateMu);
  return impl_->address;
}

bool Server::Tls() const {
  std::lock_guard lock(impl_->stateMu);
  return impl_->sslContext.has_value();
}

Result<void> Server::Serve() {
  Impl& d = *impl_;
  {
    std::lock_guard lock(d.stateMu);
    if (d.state == Impl::State::kNew) return Fail("http server: not bound");
    if (d.state == Impl::State::kDone && d.shutdownRequested) return {};
    if (d.state != Impl::State::kBound) return Fail("http server: already serving");
    d.state = Impl::State::kServing;
  }
  return d.RunLoop();
}

Result<void> Server::Start() {
  Impl& d = *impl_;
  std::lock_guard lock(d.stateMu);
  if (d.state == Impl::State::kNew) return Fail("http server: not bound");
  if (d.state != Impl::State::kBound) return Fail("http server: already serving");
  d.state = Impl::State::kServing;
  try {
    d.background = std::thread([&d] { (void)d.RunLoop(); });
  } catch (const std::exception& e) {
    d.state = Impl::State::kBound;
    return Fail(base::Sprintf("http server: cannot start thread: %s", std::string_view(e.what())));
  }
  return {};
}

Result<void> Server::Wait() {
  Impl& d = *impl_;
  std::unique_lock lock(d.stateMu);
  if (!d.background.joinable() && d.state != Impl::State::kDone) {
    return Fail("http server: not started");
  }
  d.stateCv.wait(lock, [&] { return d.state == Impl::State::kDone; });
  lock.unlock();
  d.JoinBackground();
  lock.lock();
  return d.serveResult;
}

Result<void> Server::Shutdown(milliseconds timeout) {
  Impl& d = *impl_;
  if (tIoThreadOf == &d) {
    // It would wait for the very thread it runs on.
    return Fail("http server shutdown: called on one of the server's I/O threads");
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  {
    std::unique_lock lock(d.stateMu);
    if (d.state == Impl::State::kNew || d.state == Impl::State::kBound) {
      ErrorCode ec;
      d.acceptor.close(ec);
      d.shutdownRequested = true;
      d.state = Impl::State::kDone;
      d.stateCv.notify_all();
      return {};
    }
    if (d.shutdownRequested || d.state == Impl::State::kDone) {
      d.shutdownRequested = true;
      d.stateCv.wait(lock, [&] { return d.state == Impl::State::kDone; });
      return {};
    }
    d.shutdownRequested = true;
  }
  Core& core = *d.core;
  // Responses built from here on carry "Connection: close"; connections accepted meanwhile
  // are closed at once.
  core.shuttingDown = true;
  net::post(d.acceptContext, [&d] { d.CloseAccepting(); });
  {
    // Quick: the accept thread runs nothing that waits. From then on no connection is added,
    // so what is counted below is all there is.
    std::unique_lock lock(core.mu);
    core.cv.wait(lock, [&] { return core.acceptClosed; });
  }
  d.EndIdleSessions();

  size_t forced = 0;
  {
    std::unique_lock lock(core.mu);
    bool drained = core.cv.wait_until(lock, deadline, [&] { return core.sessions.empty(); });
    if (!drained) forced = core.sessions.size();
  }
  if (forced > 0) d.ForceCloseAll();

  {
    std::unique_lock lock(d.stateMu);
    d.stateCv.wait(lock, [&] { return d.state == Impl::State::kDone; });
  }
  d.JoinBackground();
  if (forced > 0) {
    return Fail(base::Sprintf("http server shutdown: %d connections still open after %s; closed",
                              forced, base::FormatDuration(timeout)));
  }
  return {};
}

}  // namespace orvane::httpserver
