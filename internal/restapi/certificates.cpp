/*
 * Serves the two certificate routes. Each request scans the cards afresh and keeps only the cards
 * and certificates that pass the two Counts rules. GetCertificates then lists identity numbers,
 * with the selected one first. SetCertificateByTC stores the serial of the first match as the
 * default. Settings are read through LoadSettings, which never fails the request, and written only
 * through config::UpdateConfig. Every failure reply is built by Failure.
 */
#include "internal/restapi/certificates.h"

#include <optional>
#include <string>
#include <vector>

#include "internal/base/json_writer.h"
#include "internal/cards/scan.h"
#include "internal/config/config.h"
#include "internal/i18n/i18n.h"
#include "internal/logger/logger.h"
#include "internal/restapi/reply.h"
#include "internal/restapi/routes.h"

namespace orvane::restapi {
namespace {

using base::JsonWriter;
using cards::CardInfo;

// A card whose certificates were not loaded, or that has none, is skipped whole.
bool Counts(const CardInfo& card) { return card.CertificatesLoaded && !card.Certificates.empty(); }
bool Counts(const pkcs11::CertificateInfo& cert) { return !cert.TCKimlikNo.empty(); }

// A config that cannot be loaded is logged and replaced by the defaults, so loading never fails a
// request.
config::AppConfig LoadSettings() {
  auto cfg = config::LoadConfig();
  if (cfg) return std::move(*cfg);
  LogLine("Warning: Could not load config: %v", cfg.error());
  return config::DefaultConfig();
}

// {"error":..., "success":false}, with "tckns":[] for GetCertificates.
httpserver::Response Failure(int status, std::string_view error, bool withList) {
  JsonWriter w;
  w.BeginObject().Member("error", error).MemberBool("success", false);
  if (withList) w.Key("tckns").BeginArray().EndArray();
  w.EndObject();
  return Json(status, w.Take());
}

}  // namespace

httpserver::Response handleGetCertificates(const httpserver::Request& request,
                                           const pkcs11::Options& tokens) {
  if (!IsGet(request)) return MethodNotAllowed();
  config::AppConfig cfg = LoadSettings();
  auto cards = cards::ScanAllCards(tokens);
  if (!cards) {
    LogLine("Error scanning cards: %v", cards.error());
    return Failure(500, cards.error().Message(), true);
  }
  // Each certificate with the selected serial overwrites selected, so the last one scanned gives
  // the number reported.
  std::optional<std::string> selected;
  std::vector<std::string> others;
  for (const CardInfo& card : *cards) {
    if (!Counts(card)) continue;
    for (const pkcs11::CertificateInfo& cert : card.Certificates) {
      if (!Counts(cert)) continue;
      // Every certificate with the selected serial (the same one seen through two drivers)
      // gives the default number and is not listed besides.
      if (!cfg.SelectedCertificate.empty() && cfg.SelectedCertificate == cert.Serial) {
        LogLine("Found selected certificate: Serial=%s, TC=%s", cert.Serial, cert.TCKimlikNo);
        selected = cert.TCKimlikNo;
      } else {
        others.push_back(cert.TCKimlikNo);
      }
    }
  }
  // The selected number counts once, however many certificates matched. Three others plus a match
  // gives 4.
  size_t count = others.size() + (selected ? 1 : 0);
  LogLine("GetCertificates: Found %d TC numbers from %d cards (selected: %v)", count, cards->size(),
          selected.has_value());
  JsonWriter w;
  w.BeginObject()
      .Key("count")
      .Uint(count)
      .MemberBool("has_default", selected.has_value())
      .MemberBool("success", true)
      .Key("tckns")
      .BeginArray();
  if (selected) w.String(*selected);
  for (const std::string& tc : others) w.String(tc);
  w.EndArray().EndObject();
  return Json(200, w.Take());
}

httpserver::Response handleSetCertificateByTC(const httpserver::Request& request,
                                              const pkcs11::Options& tokens) {
  if (!IsGet(request)) return MethodNotAllowed();
  auto tcValue = request.Query().Get("tc");
  // A missing or empty tc is refused before anything is logged or scanned.
  if (!tcValue || tcValue->empty()) return Failure(400, MissingKeyText("tc"), false);
  const std::string& tc = *tcValue;
  logger::RequestRecord record;  // it signs nothing: its lines count as such (logger.h)
  logger::LogSignature("SetCertificateByTC request from %s: tc=%s", clientIP(request), tc);
  (void)LoadSettings();  // its warning line, and a missing file created with the defaults
  auto cards = cards::ScanAllCards(tokens);
  if (!cards) {
    LogLine("Error scanning cards: %v", cards.error());
    return Failure(500, cards.error().Message(), false);
  }
  // found points into *cards, which lives until the function returns.
  const pkcs11::CertificateInfo* found = nullptr;
  for (const CardInfo& card : *cards) {
    if (!Counts(card)) continue;
    for (const pkcs11::CertificateInfo& cert : card.Certificates) {
      if (Counts(cert) && cert.TCKimlikNo == tc) {
        found = &cert;
        break;
      }
    }
    // Both loops stop at the first counting certificate with the number, in scan order.
    if (found != nullptr) break;
  }
  if (found == nullptr) {
    LogLine("Certificate with TC %s not found", tc);
    return Failure(404, i18n::Tf("api.certificate_not_found", tc), false);
  }
  LogLine("Found certificate with TC %s: Serial=%s, Subject=%s, Valid=%v", tc, found->Serial,
          found->Subject, found->IsValid);
  // An invalid certificate is refused without touching the settings.
  if (!found->IsValid) {
    LogLine("Certificate with TC %s is invalid or expired: Serial=%s", tc, found->Serial);
    return Failure(400, i18n::Tf("api.certificate_invalid", tc), false);
  }
  // Only selected_certificate changes, on the record as the file holds it now: a setting the
  // window saved while the cards were scanned is kept. A file that cannot be loaded becomes
  // the defaults with the new selection.
  const std::string serial = found->Serial;
  if (auto saved =
          config::UpdateConfig([&](config::AppConfig& c) { c.SelectedCertificate = serial; });
      !saved) {
    LogLine("Error saving config: %v", saved.error());
    return Failure(500, i18n::T("api.config_save_failed") + ": " + saved.error().Message(), false);
  }
  LogLine("Successfully set certificate as default: TC=%s, Serial=%s\n", tc, found->Serial);
  JsonWriter w;
  w.BeginObject()
      .Member("message", i18n::T("api.certificate_set_success"))
      .Member("serial", found->Serial)
      .Member("subject", found->Subject)
      .MemberBool("success", true)
      .Member("tc", tc)
      .EndObject();
  return Json(200, w.Take());
}

}  // namespace orvane::restapi
