#pragma once
// The local signing service: the HTTP service inside Orvane.Core through which web pages in
// the user's browser list the cards' national identity numbers, choose the default
// certificate, push timestamp settings and have documents signed. The main program builds one
// Server for port 2152 with a one-entry ReadyCh and runs Start on a background task; the GUI
// keeps it (IsRunning, Start), hands itself over with SetWindow and probes IAmAlive.
//
// States: stopped (neither flag), starting (from Start's first step until the bind succeeds
// or fails), running (from a successful bind until serving ends). Start while starting or
// running does nothing and returns success at once; every way out of Start clears both flags,
// so a later Start can try again.
//
// The listener is on 127.0.0.1, or on every interface (0.0.0.0) when config.json's
// allowed_remote_ips has an entry (read once per Start); requests pass the CORS layer, the
// address filter and the route table (routes.h). Requests are served concurrently, each
// blocking route on a thread of its own; ServiceLimits bounds what a silent or slow client
// can hold.
//
// Thread-safety: Start, IsRunning, SetWindow and Close may be called from any thread; the
// fields port, ReadyCh and env are set before the first Start and not changed afterwards. The
// Server must outlive a Start that is serving (the program's lives until the process ends).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "internal/base/error.h"
#include "internal/httpserver/http.h"
#include "internal/restapi/service.h"

namespace orvane::httpserver {
class Server;
}

namespace orvane::restapi {

// What the GUI's application object offers the service: bring the main window to the front.
// Called on the task of a /show-window request; reaching the UI thread is the GUI's business.
class WindowShower {
 public:
  virtual ~WindowShower() = default;
  virtual void ShowWindowSafely() = 0;
};

// A queue of bind outcomes with a fixed room: success, or the bind's error. Offer never
// waits: when the queue is full the value is dropped. Thread-safe.
class ReadyChannel {
 public:
  explicit ReadyChannel(size_t capacity = 1) : capacity_(capacity) {}
  // False when the queue was full and value was dropped.
  bool Offer(Result<void> value);
  // The oldest value, waiting up to limit; nullopt when none came.
  std::optional<Result<void>> Receive(std::chrono::milliseconds limit);
  size_t Size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Result<void>> values_;
};

class Server {
  // The GUI's application object as SetWindow stored it, and the shower it offers (nullptr for
  // an object that is no WindowShower).
  struct Window {
    std::shared_ptr<const void> object;
    WindowShower* shower = nullptr;
  };

 public:
  Server(int port, std::shared_ptr<ReadyChannel> readyCh, ServiceEnv env = {})
      : port(port), ReadyCh(std::move(readyCh)), env(std::move(env)) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The TCP port; the program sets 2152, tests 0 (a free port, see BoundPort).
  int port;

 private:
  Window appGUI;          // guarded by guiMu_
  mutable std::mutex mu;  // guards running, starting, run_ and http_
  bool running = false;
  bool starting = false;

 public:
  // Where Start reports the bind outcome without waiting; may be null (no reports).
  std::shared_ptr<ReadyChannel> ReadyCh;
  ServiceEnv env;

  // Binds and serves on the calling task until serving ends; the error of a failed bind (also
  // offered on ReadyCh and logged "REST API: TCP bind failed on <address>: <error>") or the
  // one that ended serving. While starting or running: success at once, nothing offered.
  // onBound, when given, is told this call's bind outcome as ReadyCh is offered it, on the
  // calling task (a caller that runs several Starts learns which one bound).
  //
  // When the listener fails for good, the service is stopped at once (IsRunning false, a new
  // Start may bind), while this Start still waits for the requests under way to be answered
  // (idle connections are closed at once) before it returns the listener's error.
  Result<void> Start(const std::function<void(const Result<void>&)>& onBound = {});
  bool IsRunning() const;

  // Stores the GUI's application object (any type) for /show-window. An object that derives
  // from WindowShower is called there; any other is answered "GUI does not support
  // ShowWindowSafely". The raw-pointer form does not own the object, which must outlive the
  // server's use of it.
  template <class T>
  void SetWindow(std::shared_ptr<T> gui) {
    WindowShower* shower = nullptr;
    if constexpr (std::is_base_of_v<WindowShower, T>) {
      shower = gui.get();
    } else if constexpr (std::is_polymorphic_v<T>) {
      shower = dynamic_cast<WindowShower*>(gui.get());
    }
    StoreWindow(std::shared_ptr<const void>(gui, gui.get()), shower);
  }
  template <class T>
  void SetWindow(T* gui) {
    SetWindow(std::shared_ptr<T>(gui, [](T*) {}));
  }

  // /show-window: 200 "OK" after ShowWindowSafely returned; 500 "GUI not initialized" before
  // SetWindow, 500 "GUI does not support ShowWindowSafely" for an object that is no
  // WindowShower.
  httpserver::Response handleShowWindow(const httpserver::Request& request) const;

  // The port bound by the Start that is serving; 0 when none is.
  int BoundPort() const;
  // Ends serving (the program's Quit): the listener closes and idle connections with it, every
  // request under way is told to stop (Request::stop: its download and its waits for room, the
  // card and the remote services end, no PIN is presented and nothing is uploaded from then on)
  // and answered, a signing with 503 and the api.request_cancelled text, within a second; then
  // the serving Start returns.
  void Close();

 private:
  void StoreWindow(std::shared_ptr<const void> object, WindowShower* shower);
  // Back to stopped, unless a later Start has begun meanwhile (run is no longer the current
  // one): each Start's way out, and the moment its listener fails.
  void EndRun(uint64_t run);

  mutable std::mutex guiMu_;  // guards appGUI
  uint64_t run_ = 0;          // the number of the latest Start that began starting
  std::shared_ptr<httpserver::Server> http_;
};

}  // namespace orvane::restapi
