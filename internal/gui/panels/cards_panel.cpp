/*
 * Builds the cards panel: a titled, scrollable card-style frame whose list box Refresh rebuilds
 * from the panel's cards. Each row shows the slot description, bold when connected, and a button.
 * For a connected card the button is a disabled success marker; for any other card it is a connect
 * action. The action reaches the panel through a weak pointer, so a row's button does not keep the
 * panel alive, and it passes the row's card to onCardConnect.
 */
#include "internal/gui/panels/cards_panel.h"

#include "internal/i18n/i18n.h"

namespace orvane::gui::panels {

using i18n::T;

std::shared_ptr<widgets::Card> NewPanelCard(toolkit::ObjectPtr content, float radius) {
  return widgets::NewCard(std::move(content), radius, kCardFill, kCardOutline, kCardOutlineWidth);
}

std::shared_ptr<CardsPanel> NewCardsPanel(CardConnectCallback onCardConnect) {
  auto panel = std::make_shared<CardsPanel>();
  panel->listContainer = toolkit::NewVBox();
  panel->onCardConnect = std::move(onCardConnect);

  auto header = toolkit::NewVBox(
      {toolkit::NewLabelWithStyle(T("cards.title"), toolkit::TextAlign::kLeading, {.bold = true}),
       toolkit::NewSeparator()});
  auto scroll = toolkit::NewScroll(panel->listContainer);
  auto body = toolkit::NewBorder(header, nullptr, nullptr, nullptr, {scroll});
  panel->container = toolkit::NewStack({NewPanelCard(body, kFrameRadius)});
  return panel;
}

void CardsPanel::Refresh() {
  listContainer->RemoveAll();
  for (const auto& card : cards) listContainer->Add(createCardItem(card));
  // With no cards, the not-found label is shown instead of an empty box.
  if (cards.empty()) listContainer->Add(toolkit::NewLabel(T("cards.not_found")));
  listContainer->Refresh();
}

toolkit::ObjectPtr CardsPanel::createCardItem(const std::shared_ptr<cards::CardInfo>& card) {
  auto name = toolkit::NewLabelWithStyle(card->SlotDescription, toolkit::TextAlign::kLeading,
                                         {.bold = card->IsConnected});
  auto header = toolkit::NewHBox({toolkit::NewLabel("💳"), name});

  std::shared_ptr<toolkit::Button> button;
  if (card->IsConnected) {
    button = toolkit::NewButton(T("app.connected"), nullptr);
    button->Emphasis = toolkit::Importance::kSuccess;
    button->Disable();
  } else {
    // weak_from_this needs the panel to be owned by a shared_ptr, as NewCardsPanel creates it.
    std::weak_ptr<CardsPanel> weak = weak_from_this();
    button = toolkit::NewButton(T("app.connect"), [weak, card] {
      auto self = weak.lock();
      if (!self || !self->onCardConnect) return;
      // The callback refreshes this panel, which drops the row holding this very action:
      // keep the old rows (and the card) alive until it returns.
      auto keep = self->listContainer->Objects();
      // A local copy of the card, so the callback gets a pointer owned by this call rather than by
      // the lambda that the refresh may destroy.
      auto target = card;
      self->onCardConnect(target);
    });
    button->Emphasis = toolkit::Importance::kHigh;
  }

  auto item = NewPanelCard(toolkit::NewVBox({header, button}), kRowRadius);
  return toolkit::NewVBox({item, toolkit::NewSeparator()});
}

}  // namespace orvane::gui::panels
