/*
 * Forwards the window's card scan to the card layer unchanged, and shows the empty-scan
 * information dialog on the handler's window, or nothing when it has none.
 */
#include "internal/gui/handlers/card_handler.h"

#include "internal/cards/scan.h"
#include "internal/i18n/i18n.h"
#include "internal/toolkit/window.h"

namespace orvane::gui::handlers {

Result<std::vector<cards::CardInfo>> CardHandler::ScanAllCards() const {
  return cards::ScanAllCards();
}

void CardHandler::ShowNoCardsInfo() const {
  if (window == nullptr) return;
  toolkit::ShowInformation(i18n::T("app.info"), i18n::T("cards.no_cards_info"), *window);
}

}  // namespace orvane::gui::handlers
