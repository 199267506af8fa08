#include "internal/gui/dialogs/settings_dialog.h"

#include <gtest/gtest.h>

#include "internal/i18n/i18n.h"
#include "internal/toolkit/headless.h"
#include "orvane/build_settings.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace orvane::gui::dialogs {
namespace {

namespace fs = std::filesystem;
using i18n::T;
using orvane::testing::WriteTestFile;

class SettingsDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("XDG_CONFIG_HOME", (dir_.path() / "config").string());
    env_.Set("HOME", dir_.path().string());
    ASSERT_TRUE(i18n::SetLanguage("tr").has_value());
    for (const char* name : {"libakis.so", "LIBTOKEN.SO", "libtoken.so.1", "readme.txt"}) {
      WriteTestFile(Drivers() / name, "module");
    }
    fs::create_directories(Drivers() / "folder.so");
    cfg_.TimestampServer = "http://tsa.example.test";
  }
  void TearDown() override { (void)i18n::SetLanguage("tr"); }

  fs::path Drivers() const { return dir_.path() / "drivers"; }
  fs::path ConfigFile() const { return dir_.path() / "config" / "Orvane" / "config.json"; }
  config::AppConfig Saved() const {
    auto saved = config::DecodeConfig(orvane::testing::ReadTestFile(ConfigFile()));
    EXPECT_TRUE(saved.has_value());
    return saved.value_or(config::AppConfig{});
  }
  SettingsDialog Open() { return ShowSettingsDialog(window_, cfg_, Drivers()); }
  // The last dialog shown on the window.
  toolkit::DialogPtr Last() const {
    return window_.Dialogs().empty() ? nullptr : window_.Dialogs().back();
  }

  orvane::testing::TempDir dir_;
  orvane::testing::ScopedEnv env_;
  config::AppConfig cfg_ = config::DefaultConfig();
  toolkit::HeadlessWindow window_{"main"};
};

TEST_F(SettingsDialogTest, DriverFilesEndInSoWhateverTheCaseFoldersSkipped) {
  EXPECT_EQ(getAvailableDrivers(Drivers()),
            (std::vector<std::string>{"LIBTOKEN.SO", "libakis.so"}));
  EXPECT_TRUE(getAvailableDrivers(dir_.path() / "missing").empty());
  EXPECT_TRUE(getAvailableDrivers(Drivers() / "readme.txt").empty());
}

TEST_F(SettingsDialogTest, ShowsTheChoicesInAScrollingDialog) {
  SettingsDialog d = Open();
  ASSERT_EQ(window_.Dialogs().size(), 1u);
  EXPECT_TRUE(d.dialog->Showing());
  EXPECT_EQ(d.dialog->kind, toolkit::Dialog::Kind::kCustom);
  EXPECT_EQ(d.dialog->title, T("settings.title"));
  EXPECT_EQ(d.dialog->dismissText, T("app.close"));
  EXPECT_EQ(d.dialog->size, (toolkit::Size{450, 450}));
  auto scroll = std::dynamic_pointer_cast<toolkit::Scroll>(d.dialog->content);
  ASSERT_NE(scroll, nullptr);
  EXPECT_EQ(scroll->MinSizeValue, (toolkit::Size{420, 400}));
  auto box = std::dynamic_pointer_cast<toolkit::Container>(scroll->Content);
  ASSERT_NE(box, nullptr);
  ASSERT_EQ(box->Objects().size(), 16u);
  const std::pair<int, const char*> labels[] = {
      {0, "settings.driver_section"},    {2, "settings.default_driver"},
      {5, "settings.signature_section"}, {7, "settings.signature_profile"},
      {10, "settings.language_section"}, {12, "settings.language"}};
  for (auto [i, key] : labels) {
    auto label = std::dynamic_pointer_cast<toolkit::Label>(box->Objects()[i]);
    ASSERT_NE(label, nullptr) << i;
    EXPECT_EQ(label->Text, T(key));
  }
  for (int i : {1, 4, 6, 9, 11, 14}) {
    EXPECT_NE(std::dynamic_pointer_cast<toolkit::Separator>(box->Objects()[i]), nullptr) << i;
  }
  EXPECT_EQ(box->Objects()[3], d.driverSelect);
  EXPECT_EQ(box->Objects()[8], d.profileSelect);
  EXPECT_EQ(box->Objects()[13], d.languageSelect);
  EXPECT_EQ(box->Objects()[15], d.saveButton);
  EXPECT_EQ(d.saveButton->Text, T("settings.save"));
  EXPECT_EQ(d.saveButton->Emphasis, toolkit::Importance::kHigh);

  EXPECT_EQ(d.driverSelect->Options,
            (std::vector<std::string>{T("settings.driver_auto"), "LIBTOKEN.SO", "libakis.so"}));
  EXPECT_EQ(d.profileSelect->Options,
            (std::vector<std::string>{"CAdES-X Long (p4 Turkish eSignet Profile)", "CAdES-X Long",
                                      "PAdES-T (PDF)", "XAdES-T (XML)"}));
  EXPECT_EQ(d.languageSelect->Options, (std::vector<std::string>{"Türkçe", "English"}));
}

// What each record preselects, and a Save with nothing changed: the file keeps every value as
// it was, those the lists cannot show included (a driver file that is gone, the level "esa", a
// language without a display name), the hand-set timestamp server (no field shows it) and a
// member this release does not know.
TEST_F(SettingsDialogTest, PreselectionsAndASaveWithNothingChanged) {
  const std::string autoOption = T("settings.driver_auto");
  struct Case {
    std::string driver, level, language;
    std::string shownDriver, shownProfile, shownLanguage;
  } cases[] = {
      {"", "", "", autoOption, "CAdES-X Long (p4 Turkish eSignet Profile)", "Türkçe"},
      {"auto", "p4", "tr", autoOption, "CAdES-X Long (p4 Turkish eSignet Profile)", "Türkçe"},
      {"libakis.so", "xlong", "en", "libakis.so", "CAdES-X Long", "English"},
      {"LIBTOKEN.SO", "pades", "tr", "LIBTOKEN.SO", "PAdES-T (PDF)", "Türkçe"},
      {"libgone.so", "xades", "tr", autoOption, "XAdES-T (XML)", "Türkçe"},  // a driver gone
      {"libtoken.so.1", "esa", "tr", autoOption, "CAdES-X Long (p4 Turkish eSignet Profile)",
       "Türkçe"},
      {"auto", "bes", "tr", autoOption, "CAdES-X Long (p4 Turkish eSignet Profile)", "Türkçe"},
      // A language without a display name: nothing chosen.
      {"auto", "p4", "de", autoOption, "CAdES-X Long (p4 Turkish eSignet Profile)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driver + "/" + c.level + "/" + c.language);
    cfg_.DefaultDriver = c.driver;
    cfg_.SignatureLevel = c.level;
    cfg_.Language = c.language;
    cfg_.TimestampServer = "http://tsa.example.test";
    std::string file = config::EncodeConfig(cfg_);
    file.insert(file.size() - 2, ",\n  \"future\": {\"kept\": true}");
    WriteTestFile(ConfigFile(), file);
    SettingsDialog d = Open();
    EXPECT_EQ(d.driverSelect->Selected, c.shownDriver);
    EXPECT_EQ(d.profileSelect->Selected, c.shownProfile);
    EXPECT_EQ(d.languageSelect->Selected, c.shownLanguage);
    d.saveButton->Tap();
    EXPECT_TRUE(d.dialog->Showing()) << "Save closed the dialog";
    for (const config::AppConfig& got : {cfg_, Saved()}) {
      EXPECT_EQ(got.DefaultDriver, c.driver);
      EXPECT_EQ(got.SignatureLevel, c.level);
      EXPECT_EQ(got.Language, c.language);
      EXPECT_EQ(got.TimestampServer, "http://tsa.example.test");
    }
    EXPECT_NE(orvane::testing::ReadTestFile(ConfigFile()).find("\"future\": {\"kept\": true}"),
              std::string::npos);
    ASSERT_NE(Last(), nullptr);
    EXPECT_EQ(Last()->kind, toolkit::Dialog::Kind::kInformation);
    EXPECT_EQ(Last()->title, T("app.success"));
    EXPECT_EQ(Last()->message, T("settings.save_success"));
    (void)i18n::SetLanguage("tr");
  }
}

// Save writes what the user changed in the dialog and nothing else: each choice against what
// it showed when the dialog opened (or at the last Save), so a value that another writer or the
// user's editor put in the file meanwhile stays until the user picks another one.
TEST_F(SettingsDialogTest, ASaveWritesOnlyWhatTheUserChanged) {
  cfg_.DefaultDriver = "libgone.so";
  cfg_.SignatureLevel = "bes";
  cfg_.Language = "tr";
  cfg_.TimestampServer = "http://tsa.example.test";
  WriteTestFile(ConfigFile(), config::EncodeConfig(cfg_));
  SettingsDialog d = Open();
  d.languageSelect->SetSelected("English");
  d.saveButton->Tap();
  config::AppConfig want = cfg_;
  want.Language = "en";
  EXPECT_EQ(Saved(), want);
  EXPECT_EQ(cfg_, want);
  (void)i18n::SetLanguage("tr");

  d.profileSelect->SetSelected("XAdES-T (XML)");
  d.saveButton->Tap();
  want.SignatureLevel = "xades";
  EXPECT_EQ(Saved(), want);
  // The file changed by hand meanwhile; Save without a new choice keeps the hand's values.
  config::AppConfig edited = want;
  edited.SignatureLevel = "esa";
  edited.DefaultDriver = "libother.so";
  WriteTestFile(ConfigFile(), config::EncodeConfig(edited));
  d.saveButton->Tap();
  EXPECT_EQ(Saved(), edited);
  EXPECT_EQ(cfg_, edited);
  // Picking the automatic driver is a choice, stored as "auto".
  d.driverSelect->SetSelected("libakis.so");
  d.driverSelect->SetSelected(T("settings.driver_auto"));
  d.saveButton->Tap();
  edited.DefaultDriver = "auto";
  EXPECT_EQ(Saved(), edited);
}

TEST_F(SettingsDialogTest, ChoicesMadeBySaveAreStored) {
  cfg_.Language = "tr";
  SettingsDialog d = Open();
  d.driverSelect->SetSelected("LIBTOKEN.SO");
  d.profileSelect->SetSelected("PAdES-T (PDF)");
  d.saveButton->Tap();
  EXPECT_EQ(Saved().DefaultDriver, "LIBTOKEN.SO");
  EXPECT_EQ(Saved().SignatureLevel, "pades");
  d.driverSelect->SetSelected(T("settings.driver_auto"));
  d.profileSelect->Selected.clear();  // nothing chosen
  d.saveButton->Tap();
  EXPECT_EQ(Saved().DefaultDriver, "auto");
  EXPECT_EQ(Saved().SignatureLevel, "p4");
}

TEST_F(SettingsDialogTest, RestartNoteOnlyWhenTheLanguageChanges) {
  cfg_.Language = "tr";
  SettingsDialog d = Open();
  d.languageSelect->SetSelected("English");
  d.saveButton->Tap();
  EXPECT_EQ(i18n::GetLanguage(), "en");
  EXPECT_EQ(cfg_.Language, "en");
  ASSERT_NE(Last(), nullptr);
  // The texts of the new language.
  EXPECT_EQ(Last()->message, T("settings.save_success") + "\n\n" + T("settings.restart_required"));

  d.saveButton->Tap();  // no change
  EXPECT_EQ(Last()->message, T("settings.save_success"));

  // Turkish over an unset language is no change either: unset means Turkish. Picked (another
  // language first, then Turkish again), it is stored, without the note.
  (void)i18n::SetLanguage("tr");
  cfg_.Language = "";
  WriteTestFile(ConfigFile(), config::EncodeConfig(cfg_));
  SettingsDialog again = Open();
  again.saveButton->Tap();
  EXPECT_EQ(Last()->message, T("settings.save_success"));
  EXPECT_EQ(cfg_.Language, "");
  again.languageSelect->SetSelected("English");
  again.languageSelect->SetSelected("Türkçe");
  again.saveButton->Tap();
  EXPECT_EQ(Last()->message, T("settings.save_success"));
  EXPECT_EQ(cfg_.Language, "tr");
  EXPECT_EQ(Saved().Language, "tr");
}

TEST_F(SettingsDialogTest, AFailedSaveIsShownAndTheRecordKeepsTheNewValues) {
  orvane::testing::LogCapture log;
  // The settings folder is a regular file.
  WriteTestFile(dir_.path() / "config" / "Orvane", "not a folder");
  cfg_.SignatureLevel = "p4";
  SettingsDialog d = Open();
  d.profileSelect->SetSelected("XAdES-T (XML)");
  d.saveButton->Tap();
  ASSERT_NE(Last(), nullptr);
  EXPECT_EQ(Last()->kind, toolkit::Dialog::Kind::kError);
  EXPECT_EQ(Last()->message, T("settings.save_error"));
  EXPECT_EQ(cfg_.SignatureLevel, "xades");
  EXPECT_EQ(cfg_.TimestampServer, "http://tsa.example.test");  // no field shows it
  EXPECT_NE(log.Text().find("Settings save error: "), std::string::npos) << log.Text();
}

}  // namespace
}  // namespace orvane::gui::dialogs
