#pragma once
// The card scan: every driver file's tokens turned into one CardInfo per physical reader, with
// the driver that sees it, the slot, the label and the certificates read without a PIN. Only the
// toolkit's display-free object model here: the local service scans on a CardHandler without a
// window, the GUI on its own one, bound to the main window, from a background task.
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/gui/models/card_info.h"
#include "internal/pkcs11/options.h"

namespace orvane::toolkit {
class Window;
}

namespace orvane::gui::handlers {

// Whether a token label names a virtual card: trimmed and lowered, it contains "windows hello",
// "microsoft virtual smart card", "virtual smart card", "ms smart card" or "tpm virtual smart
// card", or the word "ngc" on its own (not inside a word such as "SpringCard").
bool isWindowsHelloToken(std::string_view label);

// A slot description with every NUL byte removed and surrounding white space trimmed: the key
// that tells readers apart, whichever way a driver pads the name.
std::string cleanReaderName(std::string_view description);

class CardHandler {
 public:
  // window: where ShowNoCardsInfo shows its dialog; null for a handler that only scans.
  CardHandler() = default;
  explicit CardHandler(toolkit::Window* window) : window(window) {}

  toolkit::Window* window = nullptr;

  // Scans the drivers folder (ListAllDriversWithCerts). No card at all is an empty list, not an
  // error; an inserted card whose certificates cannot be read is listed with its
  // CertificateError. Any other failure is an error whose text is already translated for the
  // user (i18n::TranslateError), with the PKCS#11 return value kept as its code. The cards come
  // in no fixed order; the list is the caller's.
  //
  // Thread-safety: uses no field of the handler; any number may run at once, beside token
  // sessions on the same modules.
  Result<std::vector<models::CardInfo>> ScanAllCards() const;
  Result<std::vector<models::CardInfo>> ScanAllCards(const pkcs11::Options& options) const;

  // The information dialog app.info / cards.no_cards_info on window (nothing without one).
  // UI thread only.
  void ShowNoCardsInfo() const;
};

}  // namespace orvane::gui::handlers
