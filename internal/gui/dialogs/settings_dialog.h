#pragma once
// The settings dialog behind the main window's Settings button.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/toolkit/widget.h"
#include "internal/toolkit/window.h"

namespace orvane::gui::dialogs {

// The signature profiles shown, in order, with the signature_level each stores.
struct SignatureProfile {
  const char* shown;
  const char* level;
};
inline constexpr SignatureProfile kSignatureProfiles[] = {
    {"CAdES-X Long (p4 Turkish eSignet Profile)", "p4"},
    {"CAdES-X Long", "xlong"},
    {"PAdES-T (PDF)", "pades"},
    {"XAdES-T (XML)", "xades"},
};

// The languages shown, in order, with the language code each stores.
struct LanguageChoice {
  const char* shown;
  const char* code;
};
inline constexpr LanguageChoice kLanguages[] = {{"Türkçe", "tr"}, {"English", "en"}};

// The dialog and the widgets a test (or the renderer) works with.
struct SettingsDialog {
  toolkit::DialogPtr dialog;
  std::shared_ptr<toolkit::Select> driverSelect;
  std::shared_ptr<toolkit::Select> profileSelect;
  std::shared_ptr<toolkit::Select> languageSelect;
  std::shared_ptr<toolkit::Button> saveButton;
};

// Opens the settings dialog on window over the shared record cfg, which must outlive the
// dialog. Save writes the choices the user changed since the dialog opened (or since the last
// Save) and nothing else: default_driver, signature_level and language each only when its
// choice shows another option than it did, in cfg and in config.json as the file holds it then
// (config::UpdateConfig). Everything else stays as the file has it: keys saved by others
// meanwhile (selected_certificate, allowed_remote_ips), the timestamp server (no field shows
// it), a value the lists cannot show (a driver file that is gone, the level "bes" or "esa" set
// by hand) until the user picks another, and members this release does not know. cfg then
// becomes the record written. The dialog stays open.
// The drivers offered are those of driversDir (empty: appdata::DriversDir()).
SettingsDialog ShowSettingsDialog(toolkit::Window& window, config::AppConfig& cfg,
                                  const std::filesystem::path& driversDir = {});

// The names of the driver files of the drivers folder (appdata::DriversDir()): entries that
// are no folders and whose lower-cased name ends in ".so", their names unchanged, sorted.
// Empty when the folder cannot be listed.
std::vector<std::string> getAvailableDrivers();
// The same of another folder.
std::vector<std::string> getAvailableDrivers(const std::filesystem::path& dir);

}  // namespace orvane::gui::dialogs
