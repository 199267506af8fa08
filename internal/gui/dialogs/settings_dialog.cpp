#include "internal/gui/dialogs/settings_dialog.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "internal/appdata/appdata.h"
#include "internal/base/log.h"
#include "internal/i18n/i18n.h"
#include "internal/toolkit/layout.h"

namespace orvane::gui::dialogs {

using i18n::T;
namespace fs = std::filesystem;

namespace {

bool EndsWithSoIgnoringCase(const std::string& name) {
  if (name.size() < 3) return false;
  std::string tail = name.substr(name.size() - 3);
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return tail == ".so";
}

// The language code in effect for a record: an empty language is Turkish.
std::string EffectiveLanguage(const std::string& code) { return code.empty() ? "tr" : code; }

struct Widgets {
  std::weak_ptr<toolkit::Select> driver, profile, language;
};

// What the three choices showed when the dialog opened, or at the last Save, and whether the
// user has picked an option in each since: a choice is changed when the user picked in it (the
// automatic driver picked over a driver file that is gone, which shows as automatic, is a
// choice) or when it shows another option.
struct Shown {
  std::string driver, profile, language;
  bool driverPicked = false, profilePicked = false, languagePicked = false;
};

void Save(toolkit::Window& window, config::AppConfig& cfg, const Widgets& w, Shown& shown) {
  auto driver = w.driver.lock();
  auto profile = w.profile.lock();
  auto language = w.language.lock();
  if (!driver || !profile || !language) return;

  // Only what the user changed in the dialog is written, applied to the file's record as it is
  // now (not to the window's copy, which may be older than a default certificate the local
  // service saved meanwhile), and to the window's copy too, which keeps it even when the save
  // fails. A value the lists cannot show (a driver file that is gone, a level such as "bes" or
  // "esa" set by hand) and the timestamp server, which no field shows, stay as they are.
  std::optional<std::string> chosenDriver, level, code;
  if (shown.driverPicked || driver->Selected != shown.driver) {
    chosenDriver =
        driver->Selected.empty() || driver->SelectedIndex() <= 0 ? "auto" : driver->Selected;
  }
  if (shown.profilePicked || profile->Selected != shown.profile) {
    level = "p4";
    for (const SignatureProfile& p : kSignatureProfiles) {
      if (profile->Selected == p.shown) level = p.level;
    }
  }
  bool languageChanged = false;
  if (shown.languagePicked || language->Selected != shown.language) {
    // Nothing chosen keeps the language as it was.
    for (const LanguageChoice& l : kLanguages) {
      if (language->Selected != l.shown) continue;
      // Compared with the language in effect, so choosing Turkish over an unset language
      // (which already means Turkish) asks for no restart.
      if (l.code != EffectiveLanguage(cfg.Language)) {
        (void)i18n::SetLanguage(l.code);
        languageChanged = true;
      }
      code = l.code;
    }
  }
  auto change = [&](config::AppConfig& c) {
    if (chosenDriver) c.DefaultDriver = *chosenDriver;
    if (level) c.SignatureLevel = *level;
    if (code) c.Language = *code;
  };
  change(cfg);

  auto saved = config::UpdateConfig(change);
  if (!saved) {
    base::Logf("Settings save error: %v", saved.error());
    toolkit::ShowError(T("settings.save_error"), window);
    return;
  }
  cfg = std::move(*saved);
  shown = {driver->Selected, profile->Selected, language->Selected};  // nothing picked since
  std::string message = T("settings.save_success");
  if (languageChanged) message += "\n\n" + T("settings.restart_required");
  toolkit::ShowInformation(T("app.success"), message, window);
}

}  // namespace

std::vector<std::string> getAvailableDrivers() {
  return getAvailableDrivers(appdata::DriversDir());
}

std::vector<std::string> getAvailableDrivers(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {};  // a listing that fails midway offers only the automatic choice
    std::error_code typeEc;
    if (it->is_directory(typeEc)) continue;
    std::string name = it->path().filename().string();
    if (EndsWithSoIgnoringCase(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

SettingsDialog ShowSettingsDialog(toolkit::Window& window, config::AppConfig& cfg,
                                  const fs::path& driversDir) {
  SettingsDialog out;

  const std::string autoOption = T("settings.driver_auto");
  std::vector<std::string> drivers{autoOption};
  for (std::string& name :
       driversDir.empty() ? getAvailableDrivers() : getAvailableDrivers(driversDir)) {
    drivers.push_back(std::move(name));
  }
  out.driverSelect = toolkit::NewSelect(drivers, nullptr);
  out.driverSelect->Selected = autoOption;
  if (!cfg.DefaultDriver.empty() && cfg.DefaultDriver != "auto") {
    // Index 0 is the automatic option: a driver file called like its text is still a file.
    auto found = std::find(drivers.begin() + 1, drivers.end(), cfg.DefaultDriver);
    if (found != drivers.end()) out.driverSelect->Selected = *found;
  }

  std::vector<std::string> profiles;
  for (const SignatureProfile& p : kSignatureProfiles) profiles.emplace_back(p.shown);
  out.profileSelect = toolkit::NewSelect(profiles, nullptr);
  out.profileSelect->Selected = profiles[0];
  for (const SignatureProfile& p : kSignatureProfiles) {
    if (cfg.SignatureLevel == p.level) out.profileSelect->Selected = p.shown;
  }

  std::vector<std::string> languages;
  for (const LanguageChoice& l : kLanguages) languages.emplace_back(l.shown);
  out.languageSelect = toolkit::NewSelect(languages, nullptr);
  const std::string current = EffectiveLanguage(cfg.Language);
  for (const LanguageChoice& l : kLanguages) {
    if (current == l.code) out.languageSelect->Selected = l.shown;
  }

  Widgets w{out.driverSelect, out.profileSelect, out.languageSelect};
  auto shown = std::make_shared<Shown>(
      Shown{out.driverSelect->Selected, out.profileSelect->Selected, out.languageSelect->Selected});
  std::weak_ptr<Shown> picks = shown;
  auto picked = [picks](bool Shown::*flag) {
    return [picks, flag](const std::string&) {
      if (auto s = picks.lock()) (*s).*flag = true;
    };
  };
  out.driverSelect->OnChanged = picked(&Shown::driverPicked);
  out.profileSelect->OnChanged = picked(&Shown::profilePicked);
  out.languageSelect->OnChanged = picked(&Shown::languagePicked);
  toolkit::Window* win = &window;
  config::AppConfig* record = &cfg;
  out.saveButton = toolkit::NewButton(T("settings.save"),
                                      [win, record, w, shown] { Save(*win, *record, w, *shown); });
  out.saveButton->Emphasis = toolkit::Importance::kHigh;

  auto box = toolkit::NewVBox({
      toolkit::NewLabel(T("settings.driver_section")),
      toolkit::NewSeparator(),
      toolkit::NewLabel(T("settings.default_driver")),
      out.driverSelect,
      toolkit::NewSeparator(),
      toolkit::NewLabel(T("settings.signature_section")),
      toolkit::NewSeparator(),
      toolkit::NewLabel(T("settings.signature_profile")),
      out.profileSelect,
      toolkit::NewSeparator(),
      toolkit::NewLabel(T("settings.language_section")),
      toolkit::NewSeparator(),
      toolkit::NewLabel(T("settings.language")),
      out.languageSelect,
      toolkit::NewSeparator(),
      out.saveButton,
  });
  auto scroll = toolkit::NewScroll(box);
  scroll->SetMinSize({420, 400});

  out.dialog = toolkit::NewCustom(T("settings.title"), T("app.close"), scroll, window);
  out.dialog->Resize({450, 450});
  out.dialog->Show();
  return out;
}

}  // namespace orvane::gui::dialogs
