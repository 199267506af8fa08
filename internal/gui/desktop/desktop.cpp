#include "internal/gui/desktop/desktop.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

#include "internal/base/log.h"
#include "internal/debug/debug.h"
#include "internal/gui/desktop/instance.h"
#include "internal/restapi/server.h"
#include "internal/toolkit/app.h"

namespace orvane::gui {
namespace {

// The service as the GUI's APIServer.
class ServiceAdapter : public APIServer {
 public:
  explicit ServiceAdapter(std::shared_ptr<restapi::Server> server) : server_(std::move(server)) {}
  bool IsRunning() override { return server_->IsRunning(); }
  Result<void> Start() override { return server_->Start(); }

 private:
  std::shared_ptr<restapi::Server> server_;
};

// The App as the service's WindowShower. It keeps the App: the service lives until the
// process ends, and an App that ended its loop only drops the request (ShowWindowSafely after
// Shutdown does nothing).
class WindowBridge : public restapi::WindowShower {
 public:
  explicit WindowBridge(std::shared_ptr<App> app) : app_(std::move(app)) {}
  void ShowWindowSafely() override { app_->ShowWindowSafely(); }

 private:
  std::shared_ptr<App> app_;
};

[[noreturn]] void End(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace

void RunDesktop(bool trayMode, const DesktopSettings& settings) {
  if (settings.debugSession.count() > 0) debug::Enable(settings.debugSession);
  if (!checkSingleInstance(settings.lockName, settings.port, settings.showWindowTimeout)) End(0);

  auto ready = std::make_shared<restapi::ReadyChannel>(1);
  auto server = std::make_shared<restapi::Server>(settings.port, ready);
  std::thread([server] {
    if (auto r = server->Start(); !r)
      base::LogError("REST API server error", {{"error", r.error()}});
  }).detach();
  // The bind result or the wait's end, whichever comes first; the start goes on either way.
  if (auto bound = ready->Receive(settings.bindWait); !bound) {
    base::LogWarn("REST API bind timeout, continuing anyway");
  } else if (!*bound) {
    base::LogError("REST API failed to bind", {{"error", bound->error()}});
  }

  AppOptions options;
  options.newToolkitApp = [](const std::string& id) { return toolkit::NewApp(id); };
  options.monitor = settings.monitor;
  Service service;
  service.api = std::make_shared<ServiceAdapter>(server);
  service.setWindow = [server](const std::shared_ptr<App>& app) {
    server->SetWindow(std::make_shared<WindowBridge>(app));
  };
  if (auto ran = RunWithOptions(trayMode, std::move(service), std::move(options)); !ran) {
    std::cerr << "Orvane.Core: " << ran.error().Message() << std::endl;
    End(1);
  }
  End(0);
}

}  // namespace orvane::gui
