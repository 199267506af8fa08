#pragma once
// The certificates panel of the main window: the connected card's certificates, the chosen
// one's details, and the button that makes a certificate the default of the local service.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/pkcs11/certificate.h"
#include "internal/toolkit/layout.h"
#include "internal/toolkit/widget.h"
#include "internal/toolkit/window.h"

namespace orvane::gui::panels {

// Called on the UI thread with the index and the record of the certificate chosen.
using CertSelectCallback = std::function<void(int, const pkcs11::CertificateInfo&)>;

// A title as the panel shows it: longer than 30 bytes, its first 27 bytes and "...". A cut
// that would fall inside a multi-byte UTF-8 character moves back to the character's start, so
// a Turkish letter is dropped whole rather than broken into an invalid sequence.
std::string ShortenTitle(std::string_view text);

// "✓" for a valid certificate, "⚠" otherwise; "★ " in front for the default one.
std::string CertificateMark(bool isValid, bool isDefault);

// Day, month and year of t in UTC (the zone the records carry): 05.03.2024.
std::string FormatDetailDate(base::TimePoint t);

// Made by NewCertsPanel. The main window places container, sets certificates and selectedIdx
// and calls Refresh. The settings record and the window are the main window's and outlive
// the panel.
class CertsPanel : public std::enable_shared_from_this<CertsPanel> {
 public:
  CertsPanel(CertSelectCallback onCertSelect, config::AppConfig& config, toolkit::Window& window)
      : onCertSelect(std::move(onCertSelect)), config(config), window(window) {}

  toolkit::ContainerPtr container;         // a stack holding the frame
  toolkit::ContainerPtr listContainer;     // the rows
  toolkit::ContainerPtr detailsContainer;  // the chosen certificate's details
  std::vector<pkcs11::CertificateInfo> certificates;
  int selectedIdx = -1;
  CertSelectCallback onCertSelect;
  config::AppConfig& config;
  toolkit::Window& window;

  // refreshList, then refreshDetails. refreshList first takes config.json's record into
  // config when the file can be read, so the star marks the default the file names now.
  void Refresh();
  void refreshList();
  void refreshDetails();
  // One certificate's row: its title button (high emphasis when chosen) and its default button.
  toolkit::ObjectPtr createCertificateItem(int index, const pkcs11::CertificateInfo& cert);
  // Makes a valid certificate the default: selected_certificate set in config and in
  // config.json as the file holds it then (config::UpdateConfig); refuses an invalid one.
  void setAsDefault(const pkcs11::CertificateInfo& cert);

 private:
  bool IsDefault(const pkcs11::CertificateInfo& cert) const;
};

// A panel with an empty list, no selection and the details certs.not_selected.
std::shared_ptr<CertsPanel> NewCertsPanel(CertSelectCallback onCertSelect,
                                          config::AppConfig& config, toolkit::Window& window);

}  // namespace orvane::gui::panels
