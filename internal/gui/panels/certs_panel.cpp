/*
 * Builds and refreshes the certificates panel. NewCertsPanel lays out a titled frame with a
 * scrolling list and a details area, and Refresh fills both from certificates and selectedIdx.
 * Each row's buttons reach the panel through a weak pointer: choosing sets selectedIdx, refreshes,
 * then calls onCertSelect, while the default button runs setAsDefault, which writes
 * selected_certificate through config::UpdateConfig and refreshes. config refers to the main
 * window's record and is rewritten from config.json on each list refresh and after each save.
 */
#include "internal/gui/panels/certs_panel.h"

#include <ctime>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/gui/panels/cards_panel.h"
#include "internal/i18n/i18n.h"

namespace orvane::gui::panels {

using i18n::T;
using i18n::Tf;

namespace {

// The 27 kept bytes plus the three of "..." make at most 30, so a shortened title is never longer
// than one left whole.
constexpr size_t kTitleMaxBytes = 30;
constexpr size_t kTitleKeptBytes = 27;

// UTF-8 continuation bytes have the form 10xxxxxx, and only they have 10 as their top two bits.
bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string ShortenTitle(std::string_view text) {
  if (text.size() <= kTitleMaxBytes) return std::string(text);
  // Example: "✓ " (4 bytes), 22 letters a, then "ş" (2 bytes). text[27] is the second byte of "ş",
  // so cut moves back to 26 and the result is those 26 bytes followed by "...".
  size_t cut = kTitleKeptBytes;
  // text[cut] is the first byte dropped: when it continues a character, that character
  // started before the cut and goes too.
  while (cut > 0 && IsContinuationByte(text[cut])) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

std::string CertificateMark(bool isValid, bool isDefault) {
  std::string mark = isValid ? "✓" : "⚠";
  return isDefault ? "★ " + mark : mark;
}

std::string FormatDetailDate(base::TimePoint t) {
  // to_time_t and gmtime_r give the calendar fields in UTC. tm_mon counts from 0 and tm_year from
  // 1900, hence the two additions. For 23:30 UTC on 5 March 2024 the result is 05.03.2024 in any
  // local zone.
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return base::Sprintf("%02d.%02d.%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
}

std::shared_ptr<CertsPanel> NewCertsPanel(CertSelectCallback onCertSelect,
                                          config::AppConfig& config, toolkit::Window& window) {
  auto panel = std::make_shared<CertsPanel>(std::move(onCertSelect), config, window);
  panel->listContainer = toolkit::NewVBox();
  panel->detailsContainer = toolkit::NewVBox({toolkit::NewLabel(T("certs.not_selected"))});

  auto header = toolkit::NewVBox(
      {toolkit::NewLabelWithStyle(T("certs.title"), toolkit::TextAlign::kLeading, {.bold = true}),
       toolkit::NewSeparator()});
  auto scroll = toolkit::NewScroll(panel->listContainer);
  scroll->SetMinSize({0, 180});
  auto footer = toolkit::NewVBox({toolkit::NewSeparator(), panel->detailsContainer});
  auto body = toolkit::NewBorder(header, footer, nullptr, nullptr, {scroll});
  panel->container = toolkit::NewStack({NewPanelCard(body, kFrameRadius)});
  return panel;
}

void CertsPanel::Refresh() {
  refreshList();
  refreshDetails();
}

void CertsPanel::refreshList() {
  // The default certificate is the one the file names now: the local service or the user may
  // have changed it since the window last looked. A file that cannot be read leaves the
  // window's record as it is.
  if (auto onDisk = config::ReadSavedConfig()) config = std::move(*onDisk);
  listContainer->RemoveAll();
  for (size_t i = 0; i < certificates.size(); ++i) {
    listContainer->Add(createCertificateItem(static_cast<int>(i), certificates[i]));
  }
  if (certificates.empty()) listContainer->Add(toolkit::NewLabel(T("certs.connect_first")));
  listContainer->Refresh();
}

bool CertsPanel::IsDefault(const pkcs11::CertificateInfo& cert) const {
  // An empty saved serial means no default, so a certificate whose own serial is empty is never
  // starred.
  return !config.SelectedCertificate.empty() && cert.Serial == config.SelectedCertificate;
}

toolkit::ObjectPtr CertsPanel::createCertificateItem(int index,
                                                     const pkcs11::CertificateInfo& cert) {
  const bool isDefault = IsDefault(cert);
  std::string title = ShortenTitle(CertificateMark(cert.IsValid, isDefault) + " " + cert.Subject);
  // The actions hold only a weak pointer, because the panel owns the rows that own them; a tap
  // after the panel is gone does nothing. weak_from_this is empty unless a shared_ptr owns the
  // panel, as it does when NewCertsPanel builds it.
  std::weak_ptr<CertsPanel> weak = weak_from_this();

  auto choose = toolkit::NewButton(std::move(title), [weak, index] {
    auto self = weak.lock();
    if (!self) return;
    // Refresh drops the row holding this very action: keep the old rows until it returns.
    auto keep = self->listContainer->Objects();
    // selectedIdx is set before Refresh so the emphasis and details follow the new choice. The
    // callback then runs on the rebuilt panel. The index is checked again because certificates may
    // have been replaced since this row was built.
    self->selectedIdx = index;
    self->Refresh();
    if (self->onCertSelect && index >= 0 &&
        static_cast<size_t>(index) < self->certificates.size()) {
      self->onCertSelect(index, self->certificates[index]);
    }
  });
  choose->Emphasis =
      index == selectedIdx ? toolkit::Importance::kHigh : toolkit::Importance::kMedium;

  const toolkit::Theme& theme = toolkit::CurrentTheme();
  // cert is captured by value, so the action works from its own copy even after certificates
  // changes.
  auto makeDefault = toolkit::NewButtonWithIcon("", theme.Icon("confirm"), [weak, cert] {
    auto self = weak.lock();
    if (!self) return;
    auto keep = self->listContainer->Objects();
    self->setAsDefault(cert);
  });
  makeDefault->Emphasis = toolkit::Importance::kLow;
  if (isDefault) {
    makeDefault->Icon = theme.Icon("checkButtonChecked");
    makeDefault->Disable();
  }

  return toolkit::NewBorder(nullptr, nullptr, nullptr, makeDefault, {choose});
}

void CertsPanel::refreshDetails() {
  detailsContainer->RemoveAll();
  if (selectedIdx < 0 || static_cast<size_t>(selectedIdx) >= certificates.size()) {
    detailsContainer->Add(toolkit::NewLabel(T("certs.not_selected")));
  } else {
    const pkcs11::CertificateInfo& cert = certificates[selectedIdx];
    std::string text =
        Tf("certs.detail_status", T(cert.IsValid ? "certs.status_valid" : "certs.status_invalid"));
    text += "\n" + Tf("certs.detail_owner", ShortenTitle(cert.Subject));
    text += "\n" + Tf("certs.detail_issuer", ShortenTitle(cert.Issuer));
    text += "\n" + Tf("certs.detail_valid_from", FormatDetailDate(cert.ValidFrom));
    text += "\n" + Tf("certs.detail_valid_to", FormatDetailDate(cert.ValidTo));
    if (!cert.TCKimlikNo.empty()) text += "\n" + Tf("certs.detail_tc", cert.TCKimlikNo);
    auto label = toolkit::NewLabel(std::move(text));
    label->Wrap = toolkit::Wrapping::kWord;
    detailsContainer->Add(label);
  }
  detailsContainer->Refresh();
}

void CertsPanel::setAsDefault(const pkcs11::CertificateInfo& cert) {
  // An invalid certificate leaves config and config.json untouched and only shows an error.
  if (!cert.IsValid) {
    toolkit::ShowError(T("certs.cannot_set_invalid_as_default"), window);
    base::Logf("Cannot set invalid certificate as default: %s (expired or invalid)", cert.Serial);
    return;
  }
  // Only selected_certificate changes, on the file's record as it is now: the other keys stay
  // as the settings dialog, the local service or the user last saved them.
  config.SelectedCertificate = cert.Serial;
  // config already holds the new serial at this point, so it keeps that serial even if the save
  // below fails.
  auto saved =
      config::UpdateConfig([&](config::AppConfig& c) { c.SelectedCertificate = cert.Serial; });
  if (!saved) {
    base::Logf("Failed to save default certificate: %v", saved.error());
    toolkit::ShowError(T("certs.failed_to_save_config"), window);
    return;
  }
  // On success config becomes the file's record as saved, and Refresh then rebuilds the rows so
  // the star moves to this certificate.
  config = std::move(*saved);
  base::Logf("Default certificate set: %s", cert.Serial);
  Refresh();
}

}  // namespace orvane::gui::panels
