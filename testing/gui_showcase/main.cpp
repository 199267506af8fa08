// gui_showcase: the desktop's two panels side by side in a window of the display toolkit, with
// the cards a scan of a drivers folder finds, and one of the dialogs opened over them. The
// display tests drive it under Xvfb and take screenshots.
//
//   gui_showcase [--drivers DIR] [--lang tr|en] [--no-connect] [pin|settings|debug|nocards]
//
// The first card with certificates is connected and its first certificate chosen, so both
// kinds of card rows show (--no-connect leaves every card unconnected). Prints "ready" once
// the window shows, and "pin <length>" when the PIN dialog is confirmed (never the PIN).
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "internal/cards/scan.h"
#include "internal/config/config.h"
#include "internal/gui/dialogs/debug_dialog.h"
#include "internal/gui/dialogs/pin_dialog.h"
#include "internal/gui/dialogs/settings_dialog.h"
#include "internal/gui/handlers/card_handler.h"
#include "internal/gui/panels/cards_panel.h"
#include "internal/gui/panels/certs_panel.h"
#include "internal/gui/theme/modern_dark_theme.h"
#include "internal/i18n/i18n.h"
#include "internal/toolkit/app.h"

namespace {

using namespace orvane;
using cards::CardInfo;

struct Args {
  std::string drivers;
  std::string lang;
  std::string dialog;
  bool connect = true;
};

int Usage() {
  std::fprintf(stderr,
               "usage: gui_showcase [--drivers DIR] [--lang tr|en] [--no-connect] "
               "[pin|settings|debug|nocards]\n");
  return 2;
}

void Print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int Run(const Args& args) {
  auto created = toolkit::NewApp("tollan");
  if (!created) {
    std::fprintf(stderr, "gui_showcase: %s\n", created.error().Message().c_str());
    return 1;
  }
  std::unique_ptr<toolkit::App> app = std::move(*created);
  app->SetTheme(std::make_shared<gui::modernDarkTheme>());

  config::AppConfig cfg = config::DefaultConfig();
  if (auto loaded = config::LoadConfig()) cfg = *loaded;
  if (!args.lang.empty()) cfg.Language = args.lang;
  if (!cfg.Language.empty()) (void)i18n::SetLanguage(cfg.Language);

  toolkit::WindowPtr window = app->NewWindow(i18n::T("app.title"));
  window->Resize({850, 450});
  window->CenterOnScreen();
  window->SetCloseIntercept([&app] { app->Quit(); });

  std::vector<std::shared_ptr<CardInfo>> detected;
  std::shared_ptr<gui::panels::CertsPanel> certsPanel =
      gui::panels::NewCertsPanel(nullptr, cfg, *window);
  std::shared_ptr<gui::panels::CardsPanel> cardsPanel;
  // What the main window does when a card is connected: mark it, show its certificates.
  auto connect = [&](const std::shared_ptr<CardInfo>& card) {
    for (auto& c : detected) c->IsConnected = c == card;
    if (card->CertificatesLoaded && !card->Certificates.empty()) {
      certsPanel->certificates = card->Certificates;
      certsPanel->selectedIdx = 0;
      certsPanel->Refresh();
    }
    cardsPanel->Refresh();
  };
  cardsPanel = gui::panels::NewCardsPanel(connect);

  pkcs11::Options options;
  if (!args.drivers.empty()) options.driversDir = args.drivers;
  auto scanned = cards::ScanAllCards(options);
  if (scanned) {
    for (CardInfo& card : *scanned) detected.push_back(std::make_shared<CardInfo>(std::move(card)));
  }
  // A fixed order, so screenshots are comparable from run to run.
  std::sort(detected.begin(), detected.end(),
            [](const auto& a, const auto& b) { return a->TokenLabel < b->TokenLabel; });
  cardsPanel->cards = detected;
  cardsPanel->Refresh();
  certsPanel->Refresh();
  if (args.connect) {
    for (auto& card : detected) {
      if (card->HasCertificates()) {
        connect(card);
        break;
      }
    }
  }

  auto content = toolkit::NewGrid(2, {cardsPanel->container, certsPanel->container});
  window->SetContent(content);
  window->Show();
  if (!scanned) toolkit::ShowError(scanned.error().Message(), *window);

  if (args.dialog == "pin") {
    gui::dialogs::ShowPINDialog(
        *window, [](const std::string& pin) { Print("pin " + std::to_string(pin.size())); });
  } else if (args.dialog == "settings") {
    gui::dialogs::ShowSettingsDialog(*window, cfg);
  } else if (args.dialog == "debug") {
    gui::dialogs::ShowDebugDialog(*window);
  } else if (args.dialog == "nocards") {
    gui::handlers::CardHandler(window.get()).ShowNoCardsInfo();
  }
  Print("ready");
  app->Run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--drivers" || a == "--lang") && i + 1 < argc) {
      (a == "--drivers" ? args.drivers : args.lang) = argv[++i];
    } else if (a == "--no-connect") {
      args.connect = false;
    } else if (a == "pin" || a == "settings" || a == "debug" || a == "nocards") {
      args.dialog = a;
    } else {
      return Usage();
    }
  }
  return Run(args);
}
