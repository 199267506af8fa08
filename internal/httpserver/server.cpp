#include "internal/httpserver/server.h"

#include <openssl/err.h>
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
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/httpserver/beast_parser.h"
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

// State shared by the server and its connections. Sessions register here so that Shutdown
// can reach them; handler threads are counted so that the server outlives them.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::weak_ptr<class SessionBase>> sessions;
  uint64_t nextId = 0;
  int workers = 0;
  bool acceptClosed = false;
  std::atomic<bool> shuttingDown{false};
};

class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  explicit SessionBase(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  virtual ~SessionBase() {
    std::lock_guard lock(shared_->mu);
    shared_->sessions.erase(id_);
    shared_->cv.notify_all();
  }
  // Both run on the I/O thread.
  virtual void CloseIfIdle() = 0;
  virtual void ForceClose() = 0;
  virtual void Run() = 0;

  void Register() {
    std::lock_guard lock(shared_->mu);
    id_ = shared_->nextId++;
    shared_->sessions[id_] = weak_from_this();
  }

 protected:
  std::shared_ptr<Shared> shared_;
  uint64_t id_ = 0;
};

struct SessionConfig {
  net::io_context* ioc;
  std::shared_ptr<const Handler> handler;
  Limits limits;
  Timeouts timeouts;
};

Response CallHandler(const Handler& handler, const Request& req) {
  try {
    return handler(req);
  } catch (const std::exception& e) {
    base::LogError(
        "http handler threw",
        {{"method", req.method}, {"path", req.path}, {"error", std::string_view(e.what())}});
  } catch (...) {
    base::LogError("http handler threw", {{"method", req.method}, {"path", req.path}});
  }
  return Response::Error(500, "Internal Server Error");
}

template <class Stream>
class Session final : public SessionBase {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  Session(std::shared_ptr<Shared> shared, SessionConfig config, Stream stream,
          std::string remoteAddress, uint16_t remotePort)
      : SessionBase(std::move(shared)),
        config_(std::move(config)),
        stream_(std::move(stream)),
        remoteAddress_(std::move(remoteAddress)),
        remotePort_(remotePort) {}

  void Run() override {
    if constexpr (kTls) {
      SetExpiry(config_.timeouts.tlsHandshake);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = Self()](ErrorCode ec) { self->OnHandshake(ec); });
    } else {
      WaitForRequest();
    }
  }

  void CloseIfIdle() override {
    if (idle_) Close();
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
    WaitForRequest();
  }

  // Waits for the first byte of the next request under the idle deadline; only then does
  // the connection count as busy (so Shutdown ends connections that sent nothing).
  void WaitForRequest() {
    idle_ = true;
    if (closed_ || shared_->shuttingDown) {
      Close();
      return;
    }
    if (buffer_.size() > 0) {  // a pipelined request is already here
      ReadRequest();
      return;
    }
    const Timeouts& t = config_.timeouts;
    SetExpiry(t.idle.count() > 0 ? t.idle : t.read);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = Self()](ErrorCode ec, size_t n) { self->OnFirstBytes(ec, n); });
  }

  void OnFirstBytes(ErrorCode ec, size_t n) {
    if (ec) {
      Close();
      return;
    }
    buffer_.commit(n);
    ReadRequest();
  }

  void ReadRequest() {
    idle_ = false;
    parser_.emplace();
    parser_->header_limit(
        static_cast<std::uint32_t>(std::min<uint64_t>(config_.limits.maxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(config_.limits.maxBodyBytes);
    SetExpiry(config_.timeouts.read);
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
      if (auto len = parser_->content_length(); len && *len > config_.limits.maxBodyBytes) {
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
    SetExpiry(milliseconds(0));  // the handler's time is not limited here
    InParser& p = *parser_;
    keepAlive_ = p.keep_alive();
    version_ = p.version;
    Request req;
    req.method = std::move(p.method);
    req.target = std::move(p.target);
    req.versionMajor = static_cast<int>(p.version / 10);
    req.versionMinor = static_cast<int>(p.version % 10);
    for (auto& [name, value] : p.fields) req.headers.Add(std::move(name), std::move(value));
    req.body = std::move(p.body);
    req.remoteAddress = remoteAddress_;
    req.remotePort = remotePort_;
    req.tls = kTls;
    parser_.reset();
    isHead_ = req.method == "HEAD";
    if (!SplitTarget(req.target, req)) {
      SendError(400, "Bad Request");
      return;
    }
    if (req.path == "*") {
      if (req.method == "OPTIONS") {
        Response r;
        r.status = 200;
        Write(std::move(r));
      } else {
        SendError(400, "Bad Request");
      }
      return;
    }
    Dispatch(std::move(req));
  }

  // Runs the handler on a thread of its own; the response comes back to the I/O thread.
  void Dispatch(Request req) {
    {
      std::lock_guard lock(shared_->mu);
      ++shared_->workers;
    }
    try {
      auto guard = net::make_work_guard(*config_.ioc);
      std::thread([self = Self(), req = std::move(req), guard = std::move(guard),
                   handler = config_.handler, shared = shared_]() mutable {
        Response resp = CallHandler(*handler, req);
        net::post(guard.get_executor(),
                  [self, resp = std::move(resp)]() mutable { self->Write(std::move(resp)); });
        guard.reset();
        self.reset();
        std::lock_guard lock(shared->mu);
        --shared->workers;
        shared->cv.notify_all();
      }).detach();
    } catch (const std::exception& e) {
      {
        std::lock_guard lock(shared_->mu);
        --shared_->workers;
        shared_->cv.notify_all();
      }
      base::LogError("http: cannot start handler thread", {{"error", std::string_view(e.what())}});
      SendError(503, "Service Unavailable");
    }
  }

  void SendError(int status, std::string_view text) {
    keepAlive_ = false;
    if (version_ == 0) version_ = 11;
    Write(Response::Error(status, text));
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
    close = close || !keepAlive_ || handlerClose || shared_->shuttingDown;
    res->keep_alive(!close);
    return res;
  }

  void Write(Response r) {
    if (closed_) return;  // closed by Shutdown while the handler ran
    bool close = false;
    auto res = Build(std::move(r), close);
    SetExpiry(config_.timeouts.write);
    http::async_write(stream_, *res, [self = Self(), res, close](ErrorCode ec, size_t) {
      if (ec) {
        self->Close();
      } else if (close) {
        self->CloseGracefully();
      } else {
        self->WaitForRequest();
      }
    });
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
          if (ec) {
            self->Close();  // end of stream, time-out or reset
          } else {
            self->Drain(dropped + n);
          }
        });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    ErrorCode ec;
    auto& socket = beast::get_lowest_layer(stream_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  SessionConfig config_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<InParser> parser_;
  std::string remoteAddress_;
  uint16_t remotePort_;
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool isHead_ = false;
  bool idle_ = true;
  bool closed_ = false;
  std::unique_ptr<std::array<char, 4096>> drainBuffer_;
};

bool TransientAcceptError(const ErrorCode& ec) {
  return ec == net::error::connection_aborted || ec == net::error::no_descriptors ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == net::error::interrupted || ec == net::error::try_again || ec.value() == ENFILE ||
         ec.value() == EPROTO || ec.value() == EPERM;
}

std::string DrainOpenSSLErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

}  // namespace

struct Server::Impl {
  enum class State { kNew, kBound, kServing, kDone };

  Impl(Handler h, ServerOptions o)
      : handler(std::make_shared<const Handler>(std::move(h))), options(std::move(o)) {}

  std::shared_ptr<const Handler> handler;
  ServerOptions options;
  // Declared before the io_context: connections that the io_context still holds when it is
  // destroyed refer to it.
  std::optional<ssl::context> sslContext;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  net::steady_timer retryTimer{ioc};
  milliseconds retryDelay{0};
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::optional<Error> acceptError;  // I/O thread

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
        std::string detail = DrainOpenSSLErrors();
        return Fail(base::Sprintf("load TLS certificate %s: %s", options.tlsCertFile,
                                  detail.empty() ? ec.message() : detail));
      }
      ctx.use_private_key_file(options.tlsKeyFile, ssl::context::pem, ec);
      if (ec) {
        std::string detail = DrainOpenSSLErrors();
        return Fail(base::Sprintf("load TLS key %s: %s", options.tlsKeyFile,
                                  detail.empty() ? ec.message() : detail));
      }
      if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
        return Fail(base::Sprintf("TLS key %s does not match certificate %s: %s",
                                  options.tlsKeyFile, options.tlsCertFile, DrainOpenSSLErrors()));
      }
      sslContext.emplace(std::move(ctx));
      return {};
    } catch (const std::exception& e) {
      DrainOpenSSLErrors();
      return Fail(base::Sprintf("TLS setup: %s", std::string_view(e.what())));
    }
  }

  void DoAccept() {
    acceptor.async_accept(
        [this](ErrorCode ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
  }

  void OnAccept(ErrorCode ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      if (TransientAcceptError(ec)) {
        // Out of descriptors and the like: back off and try again (5 ms doubling to 1 s).
        retryDelay = retryDelay.count() == 0 ? milliseconds(5)
                                             : std::min(retryDelay * 2, milliseconds(1000));
        base::LogWarn("http: accept error; retrying",
                      {{"error", ec.message()}, {"delay", base::FormatDuration(retryDelay)}});
        retryTimer.expires_after(retryDelay);
        retryTimer.async_wait([this](ErrorCode tec) {
          if (!tec && acceptor.is_open()) DoAccept();
        });
        return;
      }
      acceptError = Error(base::Sprintf("accept on %s: %s", address, ec.message()));
      ErrorCode ignored;
      acceptor.close(ignored);
      std::lock_guard lock(shared->mu);
      shared->acceptClosed = true;
      shared->cv.notify_all();
      return;
    }
    retryDelay = milliseconds(0);
    DoAccept();
    if (shared->shuttingDown) return;  // socket closes as it goes out of scope
    ErrorCode rec;
    tcp::endpoint remote = socket.remote_endpoint(rec);
    if (rec) return;  // the peer is already gone
    ErrorCode ignored;
    socket.set_option(tcp::socket::keep_alive(true), ignored);
    SessionConfig config{&ioc, handler, options.limits, options.timeouts};
    std::shared_ptr<SessionBase> session;
    if (sslContext) {
      using TlsStream = beast::ssl_stream<beast::tcp_stream>;
      session = std::make_shared<Session<TlsStream>>(
          shared, std::move(config), TlsStream(beast::tcp_stream(std::move(socket)), *sslContext),
          AddressText(remote.address()), remote.port());
    } else {
      session = std::make_shared<Session<beast::tcp_stream>>(
          shared, std::move(config), beast::tcp_stream(std::move(socket)),
          AddressText(remote.address()), remote.port());
    }
    session->Register();
    session->Run();
  }

  // On the I/O thread: stop accepting, end idle connections; busy ones end after their
  // response because shuttingDown is set.
  void BeginShutdown() {
    shared->shuttingDown = true;
    ErrorCode ec;
    acceptor.close(ec);
    retryTimer.cancel();
    std::vector<std::shared_ptr<SessionBase>> live;
    {
      std::lock_guard lock(shared->mu);
      shared->acceptClosed = true;
      for (auto& [id, weak] : shared->sessions) {
        if (auto s = weak.lock()) live.push_back(std::move(s));
      }
      shared->cv.notify_all();
    }
    for (auto& s : live) s->CloseIfIdle();
  }

  void ForceCloseAll() {
    std::vector<std::shared_ptr<SessionBase>> live;
    {
      std::lock_guard lock(shared->mu);
      for (auto& [id, weak] : shared->sessions) {
        if (auto s = weak.lock()) live.push_back(std::move(s));
      }
    }
    for (auto& s : live) s->ForceClose();
    ioc.stop();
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

  Result<void> RunLoop() {
    Result<void> result;
    try {
      ioc.run();
      if (acceptError) result = std::unexpected(*acceptError);
    } catch (const std::exception& e) {
      result = Fail(base::Sprintf("http server on %s: %s", address, std::string_view(e.what())));
    }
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
  (void)Shutdown(milliseconds(0));
  impl_->JoinBackground();
  // Handler threads still running refer to the io_context; wait for them.
  std::unique_lock lock(impl_->shared->mu);
  impl_->shared->cv.wait(lock, [&] { return impl_->shared->workers == 0; });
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
      tcp::resolver resolver(d.ioc);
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
    d.DoAccept();
  }
  return d.RunLoop();
}

Result<void> Server::Start() {
  Impl& d = *impl_;
  std::lock_guard lock(d.stateMu);
  if (d.state == Impl::State::kNew) return Fail("http server: not bound");
  if (d.state != Impl::State::kBound) return Fail("http server: already serving");
  d.state = Impl::State::kServing;
  d.DoAccept();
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
  net::post(d.ioc, [&d] { d.BeginShutdown(); });

  size_t forced = 0;
  {
    std::unique_lock lock(d.shared->mu);
    bool drained = d.shared->cv.wait_for(
        lock, timeout, [&] { return d.shared->acceptClosed && d.shared->sessions.empty(); });
    if (!drained) forced = d.shared->sessions.size();
  }
  if (forced > 0) net::post(d.ioc, [&d] { d.ForceCloseAll(); });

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
