#pragma once
// The window's card operations: the card scan (the token layer's, internal/cards) started
// from the window, and the information dialog of an empty scan on the window.
#include <vector>

#include "internal/base/error.h"
#include "internal/cards/card_info.h"

namespace orvane::toolkit {
class Window;
}

namespace orvane::gui::handlers {

class CardHandler {
 public:
  // window: where ShowNoCardsInfo shows its dialog; null for a handler that only scans.
  CardHandler() = default;
  explicit CardHandler(toolkit::Window* window) : window(window) {}

  toolkit::Window* window = nullptr;

  // cards::ScanAllCards with the program's options. Uses no field of the handler, so the
  // window runs it on a background task.
  Result<std::vector<cards::CardInfo>> ScanAllCards() const;

  // The information dialog app.info / cards.no_cards_info on window (nothing without one).
  // UI thread only.
  void ShowNoCardsInfo() const;
};

}  // namespace orvane::gui::handlers
