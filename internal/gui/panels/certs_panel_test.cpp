/*
 * Tests the certificates panel: first the pure text helpers on their own, then whole panels built
 * by NewCertsPanel. The fixture points the settings folder at a temporary directory and supplies a
 * headless window that records error dialogs. Rows are read back through RowAt and the details
 * through DetailsText. Taps on a row's buttons check the selection, the callback, the saved
 * config.json, the log lines and the dialogs shown.
 */
#include "internal/gui/panels/certs_panel.h"

#include <gtest/gtest.h>

#include "internal/gui/widgets/card.h"
#include "internal/i18n/i18n.h"
#include "internal/toolkit/headless.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace orvane::gui::panels {
namespace {

namespace fs = std::filesystem;
using i18n::T;
using i18n::Tf;
using namespace std::chrono;

// Every widget of type W under root, in toolkit::Walk's order.
template <class W>
std::vector<std::shared_ptr<W>> Find(const toolkit::ObjectPtr& root) {
  std::vector<std::shared_ptr<W>> out;
  toolkit::Walk(root, [&](const toolkit::ObjectPtr& o) {
    if (auto w = std::dynamic_pointer_cast<W>(o)) out.push_back(w);
  });
  return out;
}

// A UTC time point built from a civil date and time on sys_days, so no local zone enters.
base::TimePoint Utc(int y, unsigned m, unsigned d, int hour = 0, int minute = 0) {
  return sys_days(year(y) / month(m) / day(d)) + hours(hour) + minutes(minute);
}

// A certificate record with a fixed issuer and validity. The serial is what the default is matched
// by, and the TC number stays empty unless given.
pkcs11::CertificateInfo Cert(std::string subject, std::string serial, bool valid,
                             std::string tc = "") {
  pkcs11::CertificateInfo c;
  c.Subject = std::move(subject);
  c.Issuer = "Test Kök Sertifika Hizmet Sağlayıcısı";
  c.Serial = std::move(serial);
  c.TCKimlikNo = std::move(tc);
  c.ValidFrom = Utc(2024, 3, 5, 23, 30);  // late in the day: the UTC date is the one shown
  // Early in the day, so the date shown again has to be the UTC one.
  c.ValidTo = Utc(2027, 12, 31, 0, 15);
  c.IsValid = valid;
  return c;
}

// A row: the title button in the centre and the default button at the right.
struct Row {
  std::shared_ptr<toolkit::Button> title, makeDefault;
};
// The two buttons are told apart by the icon: only the default button has one, and the title
// button is made without.
Row RowAt(const CertsPanel& panel, size_t i) {
  auto row = std::dynamic_pointer_cast<toolkit::Container>(panel.listContainer->Objects().at(i));
  EXPECT_NE(row, nullptr);
  auto buttons = Find<toolkit::Button>(row);
  EXPECT_EQ(buttons.size(), 2u);
  Row r;
  for (auto& b : buttons) (b->Icon ? r.makeDefault : r.title) = b;
  return r;
}

// The text of the details area's single label, or an empty string, after a failed expectation,
// when there is none.
std::string DetailsText(const CertsPanel& panel) {
  auto labels = Find<toolkit::Label>(panel.detailsContainer);
  EXPECT_EQ(labels.size(), 1u);
  return labels.empty() ? "" : labels[0]->Text;
}

class CertsPanelTest : public ::testing::Test {
 protected:
  // Both variables point at the temporary folder, so config.json is read and written under it, at
  // the path ConfigFile returns.
  void SetUp() override {
    env_.Set("XDG_CONFIG_HOME", dir_.path().string());
    env_.Set("HOME", dir_.path().string());
  }
  fs::path ConfigFile() const { return dir_.path() / "Orvane" / "config.json"; }

  // Declared before env_, so the variables are restored before the folder is removed.
  orvane::testing::TempDir dir_;
  orvane::testing::ScopedEnv env_;
  config::AppConfig cfg_ = config::DefaultConfig();
  // Records the dialogs the panel shows, which the failure tests read back.
  toolkit::HeadlessWindow window_{"main"};
};

// Each case is checked for its exact result, for the 30-byte limit and for SanitizeUtf8 leaving it
// unchanged, that is, for no character being split by the cut.
TEST(CertsPanelText, TitlesAreCutAtThirtyBytesWithoutBreakingALetter) {
  const std::string a22(22, 'a'), a23(23, 'a'), a26(26, 'a'), a27(27, 'a');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"✓ " + a26, "✓ " + a26},                           // 30 bytes: whole
      {"✓ " + a27, "✓ " + a23 + "..."},                   // 31 bytes: 27 and "..."
      {"✓ " + a22 + "şen ve mutlu", "✓ " + a22 + "..."},  // byte 27 is inside "ş"
      {"✓ " + a23 + "şen ve mutlu", "✓ " + a23 + "..."},  // "ş" starts at the cut
      {"★ ✓ " + std::string(19, 'b') + "ÇĞİÖŞÜ", "★ ✓ " + std::string(19, 'b') + "..."},
      {std::string(40, 'x'), std::string(27, 'x') + "..."},
  };
  for (const Case& c : cases) {
    std::string got = ShortenTitle(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_LE(got.size(), 30u);
    EXPECT_EQ(toolkit::SanitizeUtf8(got), got) << "cut left an invalid sequence: " << c.in;
  }
}

// Turkish names (two bytes a letter) and marks (three bytes), the cut falling on every byte of
// a letter in turn: whole letters kept up to the 27th byte, nothing after.
TEST(CertsPanelText, TurkishNamesAreCutBetweenLetters) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"✓ Çağrı Işık Öztürk Yılmazoğlu", "✓ Çağrı Işık Öztür..."},    // the cut after "ü"
      {"✓ aaÇağrı Işık Öztürk Yılmazoğlu", "✓ aaÇağrı Işık Özt..."},  // byte 27 inside "ü"
      {"★ ✓ Çağrı Işık Öztürk Yılmaz", "★ ✓ Çağrı Işık Öz..."},
      {"★ ✓ Şükrü Gümüşçü Ağaoğlu", "★ ✓ Şükrü Gümüşç..."},
      {"⚠ İçöz Ğüşıç Öğüt Çıkışçıoğlu", "⚠ İçöz Ğüşıç Öğ..."},
      {"✓ Ayşe Yılmaz 😀😀😀😀", "✓ Ayşe Yılmaz 😀😀..."},   // byte 27 inside a 4-byte one
      {"✓ ÇAĞRI IŞIK ÖZTÜRK", "✓ ÇAĞRI IŞIK ÖZTÜRK"},  // 26 bytes: whole
  };
  for (const Case& c : cases) {
    std::string got = ShortenTitle(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(toolkit::SanitizeUtf8(got), got) << "cut left an invalid sequence: " << c.in;
  }
  // Every shift of the name against the cut.
  for (size_t pad = 0; pad < 8; ++pad) {
    const std::string in = "✓ " + std::string(pad, 'a') + "Çağrı Işık Öztürk Yılmazoğlu";
    const std::string got = ShortenTitle(in);
    ASSERT_GE(got.size(), 3u);
    // kept is the title without its three trailing dots, and it has to be a prefix of the input.
    const std::string kept = got.substr(0, got.size() - 3);
    EXPECT_EQ(got.substr(kept.size()), "...") << in;
    EXPECT_LE(got.size(), 30u) << in;
    EXPECT_EQ(toolkit::SanitizeUtf8(got), got) << "cut left an invalid sequence: " << in;
    EXPECT_EQ(in.compare(0, kept.size(), kept), 0) << in;
    // The next letter would not have fitted in 27 bytes.
    size_t next = kept.size() + 1;
    while (next < in.size() && (static_cast<unsigned char>(in[next]) & 0xC0) == 0x80) ++next;
    // next ends the first character after kept, so a value above 27 means that character would
    // have gone past the kept bytes.
    EXPECT_GT(next, 27u) << in;
  }
}

TEST(CertsPanelText, MarksAndDates) {
  EXPECT_EQ(CertificateMark(true, false), "✓");
  EXPECT_EQ(CertificateMark(false, false), "⚠");
  EXPECT_EQ(CertificateMark(true, true), "★ ✓");
  EXPECT_EQ(CertificateMark(false, true), "★ ⚠");
  // 23:59 UTC on 5 March is still the 5th, because the date is taken in UTC.
  EXPECT_EQ(FormatDetailDate(Utc(2024, 3, 5, 23, 59)), "05.03.2024");
  EXPECT_EQ(FormatDetailDate(Utc(1999, 12, 31)), "31.12.1999");
}

// Before any Refresh the details already show not-selected. After Refresh, with no certificates,
// the list holds only the connect-first label.
TEST_F(CertsPanelTest, EmptyPanelAsksToConnectFirst) {
  auto panel = NewCertsPanel(nullptr, cfg_, window_);
  EXPECT_EQ(panel->selectedIdx, -1);
  EXPECT_EQ(DetailsText(*panel), T("certs.not_selected"));
  panel->Refresh();
  ASSERT_EQ(panel->listContainer->Objects().size(), 1u);
  auto label = std::dynamic_pointer_cast<toolkit::Label>(panel->listContainer->Objects()[0]);
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->Text, T("certs.connect_first"));
  EXPECT_EQ(DetailsText(*panel), T("certs.not_selected"));

  auto frame = std::dynamic_pointer_cast<widgets::Card>(panel->container->Objects().at(0));
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->radius, 12);
  auto scrolls = Find<toolkit::Scroll>(frame->Content);
  ASSERT_EQ(scrolls.size(), 1u);
  // The list's scroll keeps the minimum size NewCertsPanel sets.
  EXPECT_EQ(scrolls[0]->MinSizeValue, (toolkit::Size{0, 180}));
}

TEST_F(CertsPanelTest, RowsCarryMarksStarsAndDefaultButtons) {
  // config.json does not exist yet in the temporary folder, so refreshList leaves this serial in
  // the record and the first row is starred.
  cfg_.SelectedCertificate = "1001";
  auto panel = NewCertsPanel(nullptr, cfg_, window_);
  panel->certificates = {Cert("Ayşe Yılmaz", "1001", true), Cert("Mehmet Öz", "1002", true),
                         Cert("Eski Sertifika", "1003", false),
                         Cert("Mehmet Öz Uzun İsimli Bir Sertifika Sahibi", "1004", true)};
  panel->Refresh();
  ASSERT_EQ(panel->listContainer->Objects().size(), 4u);

  struct Want {
    std::string title;
    bool isDefault;
  } wants[] = {
      {"★ ✓ Ayşe Yılmaz", true},
      {"✓ Mehmet Öz", false},
      {"⚠ Eski Sertifika", false},
      {ShortenTitle("✓ Mehmet Öz Uzun İsimli Bir Sertifika Sahibi"), false},
  };
  const toolkit::Theme& theme = toolkit::CurrentTheme();
  for (size_t i = 0; i < 4; ++i) {
    Row row = RowAt(*panel, i);
    ASSERT_TRUE(row.title && row.makeDefault) << i;
    EXPECT_EQ(row.title->Text, wants[i].title);
    EXPECT_EQ(row.title->Emphasis, toolkit::Importance::kMedium);
    EXPECT_EQ(row.makeDefault->Text, "");
    EXPECT_EQ(row.makeDefault->Emphasis, toolkit::Importance::kLow);
    EXPECT_EQ(*row.makeDefault->Icon,
              theme.Icon(wants[i].isDefault ? "checkButtonChecked" : "confirm"));
    // Only the default row's button is disabled and shows the checked icon; every other row, the
    // invalid one included, shows the confirm icon.
    EXPECT_EQ(row.makeDefault->Disabled(), wants[i].isDefault);
  }
  EXPECT_EQ(RowAt(*panel, 3).title->Text, "✓ Mehmet Öz Uzun İsimli...");
}

TEST_F(CertsPanelTest, ChoosingARowMovesTheEmphasisAndRewritesTheDetails) {
  std::vector<std::pair<int, std::string>> chosen;
  auto panel = NewCertsPanel(
      [&](int i, const pkcs11::CertificateInfo& c) { chosen.emplace_back(i, c.Serial); }, cfg_,
      window_);
  panel->certificates = {Cert("Ayşe Yılmaz", "1001", true, "12345678901"),
                         Cert("Eski Sertifika Sahibinin Uzun Adı", "1003", false)};
  // Setting selectedIdx before the first Refresh gives row 0 high emphasis and fills the details
  // from certificate 0.
  panel->selectedIdx = 0;
  panel->Refresh();
  EXPECT_EQ(RowAt(*panel, 0).title->Emphasis, toolkit::Importance::kHigh);
  EXPECT_EQ(RowAt(*panel, 1).title->Emphasis, toolkit::Importance::kMedium);
  const std::string issuer = ShortenTitle("Test Kök Sertifika Hizmet Sağlayıcısı");
  // The subject is short enough to stay whole, the issuer goes through ShortenTitle, and the dates
  // are the UTC ones Cert sets.
  EXPECT_EQ(DetailsText(*panel), Tf("certs.detail_status", T("certs.status_valid")) + "\n" +
                                     Tf("certs.detail_owner", "Ayşe Yılmaz") + "\n" +
                                     Tf("certs.detail_issuer", issuer) + "\n" +
                                     Tf("certs.detail_valid_from", "05.03.2024") + "\n" +
                                     Tf("certs.detail_valid_to", "31.12.2027") + "\n" +
                                     Tf("certs.detail_tc", "12345678901"));
  auto details = Find<toolkit::Label>(panel->detailsContainer);
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0]->Wrap, toolkit::Wrapping::kWord);

  // Tapping the second title sets selectedIdx and rebuilds the rows with the emphasis moved. It
  // then calls the callback once, with index 1 and that certificate.
  RowAt(*panel, 1).title->Tap();
  EXPECT_EQ(panel->selectedIdx, 1);
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0], (std::pair<int, std::string>{1, "1003"}));
  EXPECT_EQ(RowAt(*panel, 0).title->Emphasis, toolkit::Importance::kMedium);
  EXPECT_EQ(RowAt(*panel, 1).title->Emphasis, toolkit::Importance::kHigh);
  // No TC line without the number; the owner cut like a title.
  EXPECT_EQ(DetailsText(*panel), Tf("certs.detail_status", T("certs.status_invalid")) + "\n" +
                                     Tf("certs.detail_owner", "Eski Sertifika Sahibinin Uz...") +
                                     "\n" + Tf("certs.detail_issuer", issuer) + "\n" +
                                     Tf("certs.detail_valid_from", "05.03.2024") + "\n" +
                                     Tf("certs.detail_valid_to", "31.12.2027"));

  panel->selectedIdx = 5;  // out of range: nothing selected
  panel->Refresh();
  EXPECT_EQ(DetailsText(*panel), T("certs.not_selected"));
}

// No config.json exists at first. The tap writes one whose selected_certificate is the tapped
// serial, and the rows are rebuilt with the star moved.
TEST_F(CertsPanelTest, SetAsDefaultSavesTheSettingsAndStarsTheRow) {
  orvane::testing::LogCapture log;
  auto panel = NewCertsPanel(nullptr, cfg_, window_);
  panel->certificates = {Cert("Ayşe Yılmaz", "1001", true), Cert("Mehmet Öz", "1002", true)};
  panel->Refresh();
  RowAt(*panel, 1).makeDefault->Tap();

  EXPECT_EQ(cfg_.SelectedCertificate, "1002");
  ASSERT_TRUE(fs::exists(ConfigFile()));
  // The file is decoded back to check what was actually written, not only the in-memory record.
  auto saved = config::DecodeConfig(orvane::testing::ReadTestFile(ConfigFile()));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->SelectedCertificate, "1002");
  EXPECT_TRUE(window_.Dialogs().empty());
  EXPECT_EQ(RowAt(*panel, 1).title->Text, "★ ✓ Mehmet Öz");
  EXPECT_TRUE(RowAt(*panel, 1).makeDefault->Disabled());
  EXPECT_EQ(RowAt(*panel, 0).title->Text, "✓ Ayşe Yılmaz");
  EXPECT_EQ(log.Records("Default certificate set: 1002").size(), 1u) << log.Text();
}

// Refusing an expired certificate keeps the old default, writes no file, and shows one error
// dialog along with the matching log line.
TEST_F(CertsPanelTest, AnExpiredCertificateIsRefused) {
  orvane::testing::LogCapture log;
  cfg_.SelectedCertificate = "1001";
  auto panel = NewCertsPanel(nullptr, cfg_, window_);
  panel->certificates = {Cert("Eski", "1003", false)};
  panel->Refresh();
  RowAt(*panel, 0).makeDefault->Tap();
  EXPECT_EQ(cfg_.SelectedCertificate, "1001");
  EXPECT_FALSE(fs::exists(ConfigFile()));
  ASSERT_EQ(window_.Dialogs().size(), 1u);
  EXPECT_EQ(window_.Dialogs()[0]->kind, toolkit::Dialog::Kind::kError);
  EXPECT_EQ(window_.Dialogs()[0]->message, T("certs.cannot_set_invalid_as_default"));
  EXPECT_EQ(
      log.Records("Cannot set invalid certificate as default: 1003 (expired or invalid)").size(),
      1u)
      << log.Text();
}

// setAsDefault puts the new serial into the record before saving, so after the failure cfg_ holds
// "1001", while an error dialog and a log line report the failed write.
TEST_F(CertsPanelTest, AFailedSaveIsShownAndTheRecordKeepsTheValue) {
  orvane::testing::LogCapture log;
  // The settings folder is a regular file: config.json cannot be written.
  orvane::testing::WriteTestFile(dir_.path() / "Orvane", "not a folder");
  auto panel = NewCertsPanel(nullptr, cfg_, window_);
  panel->certificates = {Cert("Ayşe Yılmaz", "1001", true)};
  panel->Refresh();
  RowAt(*panel, 0).makeDefault->Tap();
  EXPECT_EQ(cfg_.SelectedCertificate, "1001");
  ASSERT_EQ(window_.Dialogs().size(), 1u);
  EXPECT_EQ(window_.Dialogs()[0]->kind, toolkit::Dialog::Kind::kError);
  EXPECT_EQ(window_.Dialogs()[0]->message, T("certs.failed_to_save_config"));
  // The error text after the prefix is not fixed here, so only the prefix is looked for.
  bool logged = false;
  for (const std::string& line : log.Lines()) {
    if (line.find("Failed to save default certificate: ") != std::string::npos) logged = true;
  }
  EXPECT_TRUE(logged) << log.Text();
}

}  // namespace
}  // namespace orvane::gui::panels
