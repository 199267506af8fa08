#include "internal/gui/app/app.h"

#include <algorithm>
#include <condition_variable>
#include <list>

#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/gui/app/icons.h"
#include "internal/gui/dialogs/debug_dialog.h"
#include "internal/gui/dialogs/settings_dialog.h"
#include "internal/gui/theme/modern_dark_theme.h"
#include "internal/httpclient/client.h"
#include "internal/i18n/i18n.h"

namespace orvane::gui {

using i18n::T;
using namespace std::chrono_literals;

toolkit::Color StatusColor(std::string_view status) {
  if (status == "running") return kStatusRunning;
  if (status == "starting") return kStatusStarting;
  return kStatusStopped;
}

std::string_view StatusTextKey(std::string_view status) {
  if (status == "running") return "service.running";
  if (status == "starting") return "service.starting";
  return "service.stopped";
}

void dotLayout::Arrange(const std::vector<toolkit::ObjectPtr>& objects, toolkit::Size size) {
  for (const auto& o : objects) {
    o->Resize({10, 10});
    o->Move({(size.width - 10) / 2, (size.height - 10) / 2});
  }
}

toolkit::Size dotLayout::MinSize(const std::vector<toolkit::ObjectPtr>&) const { return {10, 10}; }

namespace {

using base::SleepFor;

// One GET of the probe address with a whole-exchange limit; a reply body is read at most
// 4 KiB far (the service answers "true"; another program on the port may send anything).
bool ProbeOK(const std::string& url, std::chrono::milliseconds limit, std::stop_token stop) {
  httpclient::ClientOptions options;
  options.timeout = limit;
  options.connectTimeout = limit;
  options.maxBodyBytes = 4096;
  options.truncateLongBodies = true;
  options.followRedirects = false;
  httpclient::Request request;
  request.url = url;
  request.cancel = stop;
  auto reply = httpclient::Client(options).Do(request);
  return reply && reply->status == 200;
}

// A scan's outcome as the waiting task receives it: room for one, never waited on by the scan.
struct ScanSlot {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<scanResult> result;
};

}  // namespace

// Hands functions to the UI thread until Close; shared with every task that posts, so a task
// never reaches a toolkit application that has gone.
struct App::Poster {
  std::mutex mu;
  toolkit::App* app = nullptr;

  void Post(std::function<void()> fn) {
    std::lock_guard lock(mu);
    if (app != nullptr) app->RunOnUI(std::move(fn));
  }
  void Close() {
    std::lock_guard lock(mu);
    app = nullptr;
  }
};

// The App's own tasks: started from any thread, finished ones joined as new ones start, all of
// them stopped and joined by StopAll.
class App::Tasks {
 public:
  ~Tasks() { StopAll(); }

  void Start(std::function<void(std::stop_token)> fn) {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    std::erase_if(tasks_, [](Task& t) { return t.done->load(); });  // joined as they go
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::jthread([fn = std::move(fn), done](std::stop_token stop) {
                            fn(stop);
                            done->store(true);
                          }),
                          done});
  }

  void RequestStopAll() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& t : tasks_) t.thread.request_stop();
  }

  void StopAll() {
    std::list<Task> tasks;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.thread.request_stop();
    tasks.clear();  // joins
  }

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
  bool stopped_ = false;
};

App::App(std::unique_ptr<toolkit::App> tk, AppOptions opts)
    : app(std::move(tk)),
      options(std::move(opts)),
      poster_(std::make_shared<Poster>()),
      tasks_(std::make_unique<Tasks>()) {
  poster_->app = app.get();
  // A save of the settings from any task (the local service's SetCertificateByTC on its request
  // task, the window's own) redraws the certificates panel, which reads the default certificate
  // from the file.
  configWatch_ = config::OnConfigSaved([this] {
    Post([this] {
      if (certsPanel) certsPanel->Refresh();
    });
  });
}

App::~App() { Shutdown(); }

void App::Shutdown() {
  configWatch_.reset();
  tasks_->StopAll();
  poster_->Close();
}

void App::StopTasks() { tasks_->RequestStopAll(); }

void App::Post(std::function<void()> fn) { poster_->Post(std::move(fn)); }

Result<std::shared_ptr<App>> NewApp(AppOptions options) {
  if (!options.newToolkitApp) return Fail("no toolkit application");
  auto tk = options.newToolkitApp("tollan");
  if (!tk) return std::unexpected(tk.error());
  auto a = std::make_shared<App>(std::move(*tk), std::move(options));
  a->app->SetTheme(std::make_shared<modernDarkTheme>());
  a->app->SetIcon(AppIcon());

  if (auto loaded = config::LoadConfig()) {
    a->config = std::move(*loaded);
  } else {
    base::Logf("Failed to load config: %v, using defaults", loaded.error());
    a->config = config::DefaultConfig();
  }
  if (!a->config.Language.empty()) {
    if (auto set = i18n::SetLanguage(a->config.Language); !set) {
      base::Logf("Failed to set language: %v", set.error());
    }
  }

  a->window = a->app->NewWindow(T("app.title"));
  a->window->SetIcon(AppIcon());
  a->window->Resize({850, 450});
  a->window->CenterOnScreen();

  a->cardHandler = std::make_unique<handlers::CardHandler>(a->window.get());
  a->signHandler =
      std::make_unique<handlers::SignHandler>(a->window.get(), a->config, a->options.sign);
  return a;
}

void App::setupUI() {
  auto title = toolkit::NewLabelWithStyle(T("app.title"), toolkit::TextAlign::kCenter,
                                          toolkit::TextStyle{.bold = true});
  auto top = toolkit::NewVBox({title, toolkit::NewSeparator()});

  cardsPanel = panels::NewCardsPanel(
      [this](const std::shared_ptr<cards::CardInfo>& card) { onCardConnect(card); });
  certsPanel = panels::NewCertsPanel(
      [this](int index, const pkcs11::CertificateInfo& info) { onCertSelect(index, info); }, config,
      *window);
  auto centre = toolkit::NewGrid(2, {cardsPanel->container, certsPanel->container});

  const toolkit::Theme& theme = toolkit::CurrentTheme();
  settingsBtn = toolkit::NewButtonWithIcon(T("app.settings"), theme.Icon("settings"),
                                           [this] { showSettings(); });
  refreshBtn = toolkit::NewButtonWithIcon(T("app.refresh"), theme.Icon("viewRefresh"),
                                          [this] { scanAllCards(); });
  signBtn = toolkit::NewButtonWithIcon(T("app.sign"), theme.Icon("documentCreate"),
                                       [this] { signFile(); });
  signBtn->Emphasis = toolkit::Importance::kHigh;
  signBtn->Disable();
  // The test signature's token work runs on a task of the App's own (a web signature may hold
  // the card for minutes), which Shutdown stops and joins; its dialogs come back through the
  // run-on-UI call. Meanwhile Sign waits, disabled and marked, so one test runs at a time.
  signHandler->runOnUI = [poster = poster_](std::function<void()> fn) {
    poster->Post(std::move(fn));
  };
  signHandler->startTask = [tasks = tasks_.get()](std::function<void(std::stop_token)> fn) {
    tasks->Start(std::move(fn));
  };
  signHandler->onRunning = [this](bool running) {
    if (!signBtn) return;
    signBtn->Text = running ? T("app.sign") + " …" : T("app.sign");
    if (running) {
      signBtn->Disable();
    } else {
      signBtn->Enable();
    }
  };

  statusDot = std::make_shared<toolkit::Circle>();
  statusDot->FillColor = StatusColor("starting");
  statusLabel = toolkit::NewLabel(T(StatusTextKey("starting")));
  auto dot = toolkit::NewWithLayout(std::make_shared<dotLayout>(), {statusDot});
  auto statusRow = toolkit::NewHBox({dot, statusLabel});

  auto bottom =
      toolkit::NewVBox({toolkit::NewSeparator(),
                        toolkit::NewGrid(3, {settingsBtn, refreshBtn, signBtn}), statusRow});
  window->SetContent(toolkit::NewBorder(top, bottom, nullptr, nullptr, {centre}));

  // Once: the window keeps every shortcut it is given, and a second binding would open the
  // dialog twice.
  if (!shortcutAdded_) {
    window->AddShortcut({'D', toolkit::kModControl | toolkit::kModShift},
                        [this] { dialogs::ShowDebugDialog(*window); });
    shortcutAdded_ = true;
  }
}

void App::setupSystemTray() {
  if (!app->SupportsTray()) return;
  toolkit::Menu menu;
  menu.label = T("app.title");
  menu.items.push_back({.label = T("tray.show"), .action = [this] {
                          window->Show();
                          window->RequestFocus();
                        }});
  menu.items.push_back({.separator = true});
  menu.items.push_back(
      {.label = T("tray.quit"), .action = [this] { app->Quit(); }, .isQuit = true});
  app->SetTrayMenu(std::move(menu));
  app->SetTrayIcon(AppIcon());
}

void App::scanAllCards() {
  refreshBtn->Disable();
  auto slot = std::make_shared<ScanSlot>();
  auto scan = options.scan;
  if (!scan) scan = [handler = *cardHandler] { return handler.ScanAllCards(); };

  // The scan: not stoppable (a module may take its time), so a task apart from the one that
  // waits for it, owning everything it touches and posting nothing; a result after the wait
  // lands in the slot unread. Shutdown waits for it.
  tasks_->Start([slot, scan = std::move(scan)](std::stop_token) {
    scanResult r;
    if (auto cards = scan()) {
      for (auto& c : *cards) r.cards.push_back(std::make_shared<cards::CardInfo>(std::move(c)));
    } else {
      r.err = std::move(cards.error());
    }
    std::lock_guard lock(slot->mu);
    if (!slot->result) slot->result = std::move(r);
    slot->cv.notify_all();
  });

  tasks_->Start([this, slot](std::stop_token stop) {
    std::optional<scanResult> got;
    {
      std::unique_lock lock(slot->mu);
      slot->cv.wait_for(lock, stop, options.scanWait, [&] { return slot->result.has_value(); });
      if (stop.stop_requested()) return;
      got = std::move(slot->result);
    }
    Post([this, got = std::move(got)]() mutable {
      refreshBtn->Enable();
      if (!got) {  // the wait ran out: an empty list, no message
        detectedCards.clear();
        cardsPanel->cards.clear();
        cardsPanel->Refresh();
        return;
      }
      if (got->err) {
        toolkit::ShowError(got->err->Message(), *window);
        cardsPanel->cards.clear();
        cardsPanel->Refresh();
        return;
      }
      detectedCards = std::move(got->cards);
      cardsPanel->cards = detectedCards;
      cardsPanel->Refresh();
      if (detectedCards.empty()) cardHandler->ShowNoCardsInfo();
    });
  });
}

void App::onCardConnect(const std::shared_ptr<cards::CardInfo>& card) {
  if (!card) return;
  for (auto& c : detectedCards) c->IsConnected = false;
  card->IsConnected = true;
  selectedCard = card;
  if (card->CertificatesLoaded && !card->Certificates.empty()) {
    certificates = card->Certificates;
    selectedCertIdx = 0;
    currentCert = certificates[0].Certificate;
    currentCertDer = certificates[0].Der;
    certsPanel->certificates = certificates;
    certsPanel->selectedIdx = 0;
    certsPanel->Refresh();
  }
  signBtn->Enable();
  cardsPanel->Refresh();
}

void App::onCertSelect(int index, const pkcs11::CertificateInfo& info) {
  selectedCertIdx = index;
  currentCert = info.Certificate;
  currentCertDer = info.Der;
}

void App::showSettings() { dialogs::ShowSettingsDialog(*window, config); }

void App::signFile() {
  if (auto r = signHandler->SelectAndSignFile(selectedCard, currentCert, currentCertDer); !r) {
    toolkit::ShowError(r.error().Message(), *window);
  }
}

void App::ShowWindowSafely() {
  Post([this] {
    if (!window->Content()) {
      base::Logf("Window content is nil, re-setting UI");
      setupUI();
    }
    window->Show();
    window->RequestFocus();
  });
}

void App::updateStatusUI(std::string status) { setStatus(std::move(status), probeGeneration_); }

// Restart-and-poll tasks of successive probes overlap (ten polls outlast the interval between
// probes when the port's holder never answers), and each runs its polls to the end, so that a
// service that stays down shows "stopped" after ten failed polls. Which status shows, decided
// on the UI thread: an outcome ("running", "stopped") is dropped only when a newer probe has
// shown one already; "starting" only when a newer probe has shown anything.
void App::setStatus(std::string status, uint64_t generation) {
  Post([this, status = std::move(status), generation] {
    const bool outcome = status != "starting";
    if (generation < (outcome ? outcomeGeneration_ : shownGeneration_)) return;
    shownGeneration_ = std::max(shownGeneration_, generation);
    if (outcome) outcomeGeneration_ = generation;
    statusDot->FillColor = StatusColor(status);
    statusLabel->SetText(T(StatusTextKey(status)));
    statusLabel->Refresh();
    statusDot->Refresh();
  });
}

bool App::checkAndUpdateServiceStatus() { return probe({}); }

bool App::probe(std::stop_token stop) {
  const uint64_t generation = ++probeGeneration_;
  if (ProbeOK(options.monitor.probeURL, options.monitor.probeTimeout, stop)) {
    setStatus("running", generation);
    return true;
  }
  setStatus("starting", generation);
  tasks_->Start([this, generation](std::stop_token stop) { restartAndPoll(stop, generation); });
  return false;
}

void App::restartAndPoll(std::stop_token stop, uint64_t generation) {
  // Start on a task apart, so that the polls keep their times; Shutdown waits for it.
  tasks_->Start([api = apiServer](std::stop_token) {
    if (auto r = api->Start(); !r) base::Logf("Service restart attempt failed: %v", r.error());
  });
  const MonitorOptions& m = options.monitor;
  for (int round = 0; round < m.pollRounds; ++round) {
    if (!SleepFor(stop, m.pollInterval)) return;
    if (ProbeOK(m.probeURL, m.pollTimeout, stop)) {
      setStatus("running", generation);
      return;
    }
  }
  setStatus("stopped", generation);
}

void App::monitor(std::stop_token stop) {
  if (!SleepFor(stop, options.monitor.firstProbe)) return;
  for (;;) {
    probe(stop);
    if (!SleepFor(stop, options.monitor.interval)) return;
  }
}

void App::startServiceMonitor() {
  if (!apiServer) return;
  tasks_->Start([this](std::stop_token stop) { monitor(stop); });
}

Result<std::shared_ptr<App>> StartApp(bool trayMode, Service service, AppOptions options) {
  auto created = NewApp(std::move(options));
  if (!created) return created;
  std::shared_ptr<App> a = *created;
  a->setupUI();
  a->setupSystemTray();
  a->scanAllCards();  // before the window shows
  if (service.setWindow) service.setWindow(a);
  if (service.api) a->apiServer = service.api;
  a->startServiceMonitor();
  // Closing only hides; the tray's Quit ends the loop.
  a->window->SetCloseIntercept([w = a->window.get()] { w->Hide(); });
  if (trayMode) {
    a->window->Hide();
  } else {
    a->window->Show();
  }
  return a;
}

Result<void> RunWithOptions(bool trayMode, Service service, AppOptions options) {
  auto a = StartApp(trayMode, std::move(service), std::move(options));
  if (!a) return std::unexpected(a.error());
  (*a)->app->Run();
  (*a)->Shutdown();
  return {};
}

}  // namespace orvane::gui
