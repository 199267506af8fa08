#include "internal/gui/desktop/desktop.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/debug/debug.h"
#include "internal/gui/desktop/instance.h"
#include "internal/gui/desktop/service_runner.h"
#include "internal/logger/logger.h"
#include "internal/restapi/server.h"
#include "internal/toolkit/app.h"

namespace orvane::gui {
namespace {

// The service as the GUI's APIServer: each Start a call of the runner, which owns its thread;
// it returns once the service serves, with the error of a call that failed first, or after
// the bind wait.
class ServiceAdapter : public APIServer {
 public:
  ServiceAdapter(std::shared_ptr<restapi::Server> server, std::shared_ptr<ServiceRunner> runner,
                 std::chrono::milliseconds wait)
      : server_(std::move(server)), runner_(std::move(runner)), wait_(wait) {}
  bool IsRunning() override { return server_->IsRunning(); }
  Result<void> Start() override { return runner_->Start(wait_); }

 private:
  std::shared_ptr<restapi::Server> server_;
  std::shared_ptr<ServiceRunner> runner_;
  const std::chrono::milliseconds wait_;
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
  logger::FlushSignatureLog();  // the count of the requests it left out
  base::FlushLogs();            // the service's I/O threads keep their lines in batches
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
  restapi::ServiceEnv env;
  // A view of settings, which outlive the service: this function never returns.
  env.settingsKey = settings.timestampSettingsKey;
  auto server = std::make_shared<restapi::Server>(settings.port, ready, std::move(env));
  auto runner = std::make_shared<ServiceRunner>(ServiceRunner::Calls{
      .start = [server](const ServiceRunner::BindReport& bound) { return server->Start(bound); },
      .close = [server] { server->Close(); },
      .failed =
          [](const Error& e) {
            base::LogError("REST API server error", {{"error", e}});
          }});
  (void)runner->Start(std::chrono::milliseconds(0));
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
  service.api = std::make_shared<ServiceAdapter>(server, runner, settings.bindWait);
  service.setWindow = [server](const std::shared_ptr<App>& app) {
    server->SetWindow(std::make_shared<WindowBridge>(app));
  };
  auto app = StartApp(trayMode, std::move(service), std::move(options));
  if (!app) {
    std::cerr << "Orvane.Core: " << app.error().Message() << std::endl;
    End(1);
  }
  (*app)->app->Run();

  // Quit: the requests under way told to stop and answered (Server::Close) and the App's tasks
  // joined, within quitLimit; past it the process ends whatever still runs.
  std::jthread limit([wait = settings.quitLimit](std::stop_token stop) {
    if (!base::SleepFor(stop, wait)) return;
    base::LogWarn("Quit: tasks still running, ending anyway");
    End(0);
  });
  // The window's tasks are told first: a test signature waiting for the card that a web
  // signature holds must not take it when the service's requests end and let it go.
  (*app)->StopTasks();
  if (!runner->Stop(settings.serviceStopWait)) {
    base::LogWarn("Quit: the local service still answers a request, ending anyway");
    End(0);
  }
  (*app)->Shutdown();
  End(0);
}

}  // namespace orvane::gui
