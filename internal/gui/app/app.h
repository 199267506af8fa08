#pragma once
// The desktop application: the main window with its card and certificate panels, the three
// buttons and the service status row, the tray icon and menu, the card scans, the test
// signature and the monitor that watches the local signing service and restarts it.
//
// Thread-safety. The UI thread (the main thread, running the toolkit's event loop) runs every
// button, menu, shortcut and dialog callback, and is the only one that touches the widgets,
// the App's fields and the settings record. Background tasks (a scan and its waiting task per
// scan, the monitor, one restart-and-poll task per failed probe, the test signature's task,
// ShowWindowSafely's caller and the saves of config.json from the local service's request
// tasks, which redraw the certificates panel) change the window only through the toolkit's
// run-on-UI-thread call. Those tasks read only what does not change once the monitor runs
// (apiServer, options) and the App's thread-safe task list and status generation. Every task
// is the App's: Shutdown (or the destructor) stops them all and joins them, a scan call and a
// service Start by waiting for their return (neither can be stopped), a test signature by
// ending its wait for the card or its network request. Tasks post only through the App's
// poster, which drops what arrives after Shutdown.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/cards/card_info.h"
#include "internal/config/config.h"
#include "internal/gui/handlers/card_handler.h"
#include "internal/gui/handlers/sign_handler.h"
#include "internal/gui/panels/cards_panel.h"
#include "internal/gui/panels/certs_panel.h"
#include "internal/pkcs11/certificate.h"
#include "internal/toolkit/canvas.h"
#include "internal/toolkit/layout.h"
#include "internal/toolkit/widget.h"
#include "internal/toolkit/window.h"
#include "internal/x509/x509.h"

namespace orvane::gui {

// The local signing service as the GUI sees it. The GUI uses only Start (the monitor's
// restarts), on a task of the App's that Shutdown joins: Start begins the service and returns
// once it serves, or with the error of a failed start (a service that serves on elsewhere, not
// on the calling task); at once without an error while another Start is starting or serving.
class APIServer {
 public:
  virtual ~APIServer() = default;
  virtual bool IsRunning() = 0;
  virtual Result<void> Start() = 0;
};

class App;

// The service as the program hands it to the GUI; either part may be missing.
struct Service {
  std::shared_ptr<APIServer> api;  // kept as apiServer: the monitor runs only with one
  // The service's SetWindow: it gets the App, whose ShowWindowSafely its show-window request
  // calls.
  std::function<void(const std::shared_ptr<App>&)> setWindow;
};

// The service monitor's timing and address. The defaults are the program's.
struct MonitorOptions {
  std::string probeURL = "http://127.0.0.1:2152/ravix/signer/IAmAlive";
  std::chrono::milliseconds firstProbe{3'000};  // after the monitor starts
  std::chrono::milliseconds interval{15'000};   // between probes, for the life of the program
  std::chrono::milliseconds probeTimeout{3'000};
  // After a failed probe: Start again, then up to pollRounds polls pollInterval apart.
  std::chrono::milliseconds pollInterval{1'000};
  int pollRounds = 10;
  std::chrono::milliseconds pollTimeout{2'000};
};

struct AppOptions {
  // Makes the toolkit application: the display one in the program (toolkit::NewApp), a
  // headless one in tests. Required.
  std::function<Result<std::unique_ptr<toolkit::App>>(const std::string& id)> newToolkitApp;
  // The card scan; empty: ScanAllCards of the App's CardHandler. Runs on a task of its own.
  std::function<Result<std::vector<cards::CardInfo>>()> scan;
  // How long a scan's result is waited for before the list is shown empty.
  std::chrono::milliseconds scanWait{6'000};
  MonitorOptions monitor;
  handlers::SignOptions sign;
};

// The service status colours (not premultiplied) and texts.
inline constexpr toolkit::Color kStatusRunning{76, 175, 80, 255};
inline constexpr toolkit::Color kStatusStarting{255, 193, 7, 255};
inline constexpr toolkit::Color kStatusStopped{229, 57, 53, 255};
toolkit::Color StatusColor(std::string_view status);
// service.running, service.starting, service.stopped (any other status).
std::string_view StatusTextKey(std::string_view status);

// The status dot's layout: every object 10 × 10, centred; the minimum 10 × 10 whatever the
// objects.
class dotLayout : public toolkit::Layout {
 public:
  void Arrange(const std::vector<toolkit::ObjectPtr>& objects, toolkit::Size size) override;
  toolkit::Size MinSize(const std::vector<toolkit::ObjectPtr>& objects) const override;
};

// One scan's outcome.
struct scanResult {
  std::vector<std::shared_ptr<cards::CardInfo>> cards;
  std::optional<Error> err;
};

class App : public std::enable_shared_from_this<App> {
 public:
  App(std::unique_ptr<toolkit::App> app, AppOptions options);
  ~App();  // Shutdown
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  std::unique_ptr<toolkit::App> app;
  toolkit::WindowPtr window;
  // Loaded at start; shared with the panels, dialogs and test signature. The window's view of
  // config.json: the certificates panel takes the file's record into it whenever it redraws,
  // and each writer of the window stores here the record it wrote.
  config::AppConfig config;
  std::vector<std::shared_ptr<cards::CardInfo>> detectedCards;  // the last scan's cards
  // The card connected last. Cards are shared: a rescan replaces detectedCards, and the card
  // connected before it stays valid for a connect or a sign.
  std::shared_ptr<cards::CardInfo> selectedCard;
  std::vector<pkcs11::CertificateInfo> certificates;  // the connected card's
  int selectedCertIdx = -1;
  x509::CertificatePtr currentCert;
  // currentCert as its token stores it (CertificateInfo::Der): what the test signature looks
  // for on the card before the login.
  Bytes currentCertDer;
  std::unique_ptr<handlers::CardHandler> cardHandler;
  std::unique_ptr<handlers::SignHandler> signHandler;
  std::shared_ptr<panels::CardsPanel> cardsPanel;
  std::shared_ptr<panels::CertsPanel> certsPanel;
  std::shared_ptr<toolkit::Button> settingsBtn, refreshBtn, signBtn;
  std::shared_ptr<APIServer> apiServer;  // set before startServiceMonitor, then unchanged
  std::shared_ptr<toolkit::Circle> statusDot;
  std::shared_ptr<toolkit::Label> statusLabel;
  const AppOptions options;

  // The local service's show-window request, on its own task: hands to the UI thread (and
  // returns without waiting) a fresh setupUI when the window has no content, then shows the
  // window and asks for the focus. Does nothing once the App has shut down.
  void ShowWindowSafely();

  // Callbacks, UI thread.
  void onCardConnect(const std::shared_ptr<cards::CardInfo>& card);
  void onCertSelect(int index, const pkcs11::CertificateInfo& info);
  void showSettings();
  void signFile();
  // Also the Refresh button: Refresh disabled until the scan's result, or scanWait, whichever
  // comes first, reaches the UI thread.
  void scanAllCards();

  // The window's content (replacing any earlier one) and the Ctrl+Shift+D shortcut.
  void setupUI();
  // The tray menu and icon, when the toolkit application has a tray.
  void setupSystemTray();
  // The monitor task, when apiServer is set: a probe options.monitor.firstProbe after the
  // start, then one every interval for as long as the App lives; the status shows the
  // outcome of the last probe.
  void startServiceMonitor();
  // One probe (any thread): GET of the probe address; 200 sets "running"; anything else sets
  // "starting" and starts a restart-and-poll task, which starts the service again and polls
  // up to pollRounds times: "running" at the first 200, "stopped" after the last failure, even
  // when newer probes have begun meanwhile. Whether it succeeded.
  bool checkAndUpdateServiceStatus();
  // Hands the status ("running", "starting", anything else "stopped") to the UI thread: the
  // dot's colour, the label's text.
  void updateStatusUI(std::string status);

  // Ends every task of the App (the monitor, the scans and their waits, the restart-and-poll
  // tasks and their Start calls, the test signature) and joins them, then stops handing
  // functions to the UI thread. The toolkit application may go after it.
  void Shutdown();
  // Shutdown's first step alone: every task is asked to end and no new one starts, without
  // waiting. At Quit, before the local service's requests end and let go of a card that a
  // test signature waits for, so that it does not sign once the user has quit.
  void StopTasks();

 private:
  class Tasks;
  struct Poster;

  void Post(std::function<void()> fn);
  void setStatus(std::string status, uint64_t generation);
  bool probe(std::stop_token stop);
  void restartAndPoll(std::stop_token stop, uint64_t generation);
  void monitor(std::stop_token stop);

  std::shared_ptr<Poster> poster_;
  std::unique_ptr<Tasks> tasks_;
  std::shared_ptr<void> configWatch_;         // config::OnConfigSaved, until Shutdown
  std::atomic<uint64_t> probeGeneration_{0};  // probes begun, any thread
  uint64_t shownGeneration_ = 0;              // the newest probe of a status shown; UI thread
  uint64_t outcomeGeneration_ = 0;            // of the running or stopped shown last; UI thread
  bool shortcutAdded_ = false;                // UI thread
};

// A new App: the toolkit application with the identifier "tollan", the dark theme and the
// application icon; the settings (the defaults, not saved, when they cannot be loaded); the
// language; the main window titled app.title, 850 × 450, centred; the card and sign handlers.
// Fails only when the toolkit application cannot be made (no display).
Result<std::shared_ptr<App>> NewApp(AppOptions options);

// What RunWithOptions does before the event loop: NewApp, setupUI, setupSystemTray, the first
// scan, the service handed over (setWindow, apiServer), the monitor, closing the window only
// hiding it, and the window shown (hidden in tray mode).
Result<std::shared_ptr<App>> StartApp(bool trayMode, Service service, AppOptions options);

// StartApp, then the event loop on the calling (main) thread until the tray menu's Quit;
// then Shutdown.
Result<void> RunWithOptions(bool trayMode, Service service, AppOptions options);

}  // namespace orvane::gui
