/*
 * Turns the driver listing into cards. ListAllDriversWithCerts yields each driver's slots, and
 * each slot with a present token that is not virtual becomes a CardInfo. A map keyed by the
 * cleaned reader name merges drivers that see the same reader. The map's key order, sorted by
 * cleaned reader name, is the order of the returned list. The two helpers are pure string checks
 * with no state.
 */
#include "internal/cards/scan.h"

#include <map>

#include "internal/base/log.h"
#include "internal/i18n/i18n.h"
#include "internal/pkcs11/listing.h"
#include "internal/pkcs11/names.h"

namespace orvane::cards {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

bool isWindowsHelloToken(std::string_view label) {
  static constexpr std::string_view kPhrases[] = {"windows hello", "microsoft virtual smart card",
                                                  "virtual smart card", "ms smart card",
                                                  "tpm virtual smart card"};
  // Lowering first lets the phrases match the label in any letter case.
  std::string l = pkcs11::TrimLower(label);
  for (std::string_view p : kPhrases) {
    if (l.find(p) != std::string::npos) return true;
  }
  // Checked as a whole word, so a longer word that merely contains these letters is not taken.
  return pkcs11::ContainsWord(l, "ngc");
}

std::string cleanReaderName(std::string_view description) {
  std::string out;
  out.reserve(description.size());
  // NUL bytes are dropped before trimming, so padding such as "Reader \0\0" still trims to
  // "Reader".
  for (char c : description) {
    if (c != '\0') out += c;
  }
  size_t b = 0, e = out.size();
  while (b < e && IsSpace(out[b])) ++b;
  while (e > b && IsSpace(out[e - 1])) --e;
  return out.substr(b, e - b);
}

Result<std::vector<CardInfo>> ScanAllCards(const pkcs11::Options& options) {
  base::LogDebug("starting card scan");
  const std::filesystem::path dir = options.DriversDir();
  base::LogDebug("drivers directory", {{"path", dir.string()}});

  auto scan = pkcs11::ListAllDriversWithCerts(options);
  if (!scan) {
    base::LogDebug("driver scan error", {{"error", scan.error()}});
    // Matched by substring on the error text; this is the one failure that is reported as success
    // with no cards.
    if (scan.error().Contains("no card inserted")) {
      base::LogDebug("no physical card present, returning empty list");
      return std::vector<CardInfo>();
    }
    std::string text = i18n::TranslateError(scan.error());
    auto code = scan.error().Code();
    // Keeps the PKCS#11 return value only when the listing carried one.
    return std::unexpected(code ? Error(std::move(text), *code) : Error(std::move(text)));
  }
  base::LogDebug("drivers loaded", {{"driverCount", scan->size()}});

  // One card per reader: two drivers that see the same reader give one card.
  std::map<std::string, CardInfo> byReader;
  for (auto& [name, slots] : *scan) {
    // Built once per driver; this is the path later handed to InitPKCS11WithSlot.
    const std::string path = (dir / name).string();
    base::LogDebug("processing driver", {{"driver", name}, {"slots", slots.size()}});
    for (size_t i = 0; i < slots.size(); ++i) {
      pkcs11::SlotWithCerts& slot = slots[i];
      base::LogDebug("checking slot", {{"driver", name},
                                       {"slotIndex", i},
                                       {"slotID", slot.SlotID},
                                       {"tokenPresent", slot.TokenPresent},
                                       {"tokenLabel", slot.TokenLabel}});
      // Skipped slots still advance i, so SlotIndex stays the slot's position in the driver's full
      // listing.
      if (!slot.TokenPresent) continue;
      if (isWindowsHelloToken(slot.TokenLabel)) {
        base::LogDebug("skipping Windows Hello token", {{"label", slot.TokenLabel}});
        continue;
      }

      CardInfo card;
      card.DriverName = name;
      card.DriverPath = path;
      card.SlotID = slot.SlotID;
      card.SlotIndex = static_cast<int>(i);
      card.TokenLabel = slot.TokenLabel;
      card.SlotDescription = slot.SlotDescription;
      card.IsConnected = false;
      // A certificate error wins: the card is listed as not loaded, and any certificates the slot
      // returned are ignored.
      if (!slot.CertError.empty()) {
        card.CertificatesLoaded = false;
        card.CertificateError = slot.CertError;
      } else {
        card.Certificates = std::move(slot.Certificates);
        card.CertificatesLoaded = true;
      }
      base::LogDebug("card detected", {{"driver", name},
                                       {"slotID", card.SlotID},
                                       {"tokenLabel", card.TokenLabel},
                                       {"description", card.SlotDescription}});

      std::string reader = cleanReaderName(card.SlotDescription);
      auto it = byReader.find(reader);
      if (it == byReader.end()) {
        byReader.emplace(reader, std::move(card));
      } else if (it->second.HasCertificates() || !card.HasCertificates()) {
        base::LogDebug(
            "skipping duplicate card on same reader",
            {{"reader", reader}, {"skippedDriver", name}, {"keptDriver", it->second.DriverName}});
      } else {
        base::LogDebug(
            "replacing duplicate card (new driver has certificates)",
            {{"reader", reader}, {"oldDriver", it->second.DriverName}, {"newDriver", name}});
        it->second = std::move(card);
      }
    }
  }

  std::vector<CardInfo> cards;
  cards.reserve(byReader.size());
  // Moving the cards out leaves the map's entries empty, which is harmless because the map is
  // discarded right after.
  for (auto& [reader, card] : byReader) cards.push_back(std::move(card));
  base::LogDebug("card scan complete", {{"totalCards", cards.size()}});
  return cards;
}

}  // namespace orvane::cards
