#pragma once
// The cards panel of the main window: the tokens the last card scan found, one row each, with
// a button that connects the card.
#include <functional>
#include <memory>
#include <vector>

#include "internal/cards/card_info.h"
#include "internal/gui/widgets/card.h"
#include "internal/toolkit/layout.h"
#include "internal/toolkit/widget.h"

namespace orvane::gui::panels {

// The look every Card of the panels shares (alpha-premultiplied components).
inline constexpr toolkit::Color kCardFill{58, 61, 92, 255};
inline constexpr toolkit::Color kCardOutline{74, 77, 106, 96};
inline constexpr float kCardOutlineWidth = 1;
inline constexpr float kFrameRadius = 12;  // a panel's frame
inline constexpr float kRowRadius = 10;    // a row inside a panel

// A Card in the panels' look.
std::shared_ptr<widgets::Card> NewPanelCard(toolkit::ObjectPtr content, float radius);

// Called on the UI thread with the card whose connect button was pressed.
using CardConnectCallback = std::function<void(const std::shared_ptr<cards::CardInfo>&)>;

// Made by NewCardsPanel. The main window places container, sets cards and calls Refresh; the
// cards are shared with it, so the connected flag it sets shows at the next Refresh.
class CardsPanel : public std::enable_shared_from_this<CardsPanel> {
 public:
  toolkit::ContainerPtr container;      // a stack holding the frame
  toolkit::ContainerPtr listContainer;  // the rows
  std::vector<std::shared_ptr<cards::CardInfo>> cards;
  CardConnectCallback onCardConnect;

  // Rebuilds the rows from cards (one line cards.not_found when there are none).
  void Refresh();
  // One card's row: a Card of its name and button, and a separator.
  toolkit::ObjectPtr createCardItem(const std::shared_ptr<cards::CardInfo>& card);
};

// A panel with an empty list (no rows until the first Refresh).
std::shared_ptr<CardsPanel> NewCardsPanel(CardConnectCallback onCardConnect);

}  // namespace orvane::gui::panels
