/*
 * Checks the cards panel through its widget tree. Each test builds a panel with NewCardsPanel,
 * gives it CardInfo records and refreshes it, then walks listContainer or container with Find to
 * check labels, cards, separators and buttons. Tapping a row's button checks that the callback
 * receives the very shared record held in cards. One test refreshes from inside the callback, as
 * the main window does.
 */
#include "internal/gui/panels/cards_panel.h"

#include <gtest/gtest.h>

#include "internal/i18n/i18n.h"

namespace orvane::gui::panels {
namespace {

using i18n::T;

// Collects every widget of type W under root in the order toolkit::Walk visits them; the index
// checks below, such as labels[0] being the icon, depend on that order.
template <class W>
std::vector<std::shared_ptr<W>> Find(const toolkit::ObjectPtr& root) {
  std::vector<std::shared_ptr<W>> out;
  toolkit::Walk(root, [&](const toolkit::ObjectPtr& o) {
    if (auto w = std::dynamic_pointer_cast<W>(o)) out.push_back(w);
  });
  return out;
}

// A card record with only the slot description and the connected flag set, the two fields a row
// shows.
std::shared_ptr<cards::CardInfo> Card(std::string description, bool connected) {
  auto card = std::make_shared<cards::CardInfo>();
  card->SlotDescription = std::move(description);
  card->IsConnected = connected;
  return card;
}

// Before the first Refresh the list has no rows; with cards empty, Refresh adds a single not-found
// label.
TEST(CardsPanel, StartsEmptyAndShowsNotFoundAfterRefresh) {
  auto panel = NewCardsPanel(nullptr);
  EXPECT_TRUE(panel->listContainer->Objects().empty());
  panel->Refresh();
  ASSERT_EQ(panel->listContainer->Objects().size(), 1u);
  auto label = std::dynamic_pointer_cast<toolkit::Label>(panel->listContainer->Objects()[0]);
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->Text, T("cards.not_found"));
}

// The frame's values are those of kFrameRadius, kCardFill, kCardOutline and kCardOutlineWidth in
// the header.
TEST(CardsPanel, FrameIsARoundedCardInAStack) {
  auto panel = NewCardsPanel(nullptr);
  ASSERT_EQ(panel->container->Objects().size(), 1u);
  auto frame = std::dynamic_pointer_cast<widgets::Card>(panel->container->Objects()[0]);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->radius, 12);
  EXPECT_EQ(frame->bgColor, (toolkit::Color{58, 61, 92, 255}));
  EXPECT_EQ(frame->borderColor, (toolkit::Color{74, 77, 106, 96}));
  EXPECT_EQ(frame->borderWidth, 1);
  // The title in bold above the list.
  auto labels = Find<toolkit::Label>(frame->Content);
  ASSERT_FALSE(labels.empty());
  EXPECT_EQ(labels[0]->Text, T("cards.title"));
  EXPECT_TRUE(labels[0]->Style.bold);
  EXPECT_EQ(Find<toolkit::Scroll>(frame->Content).size(), 1u);
}

TEST(CardsPanel, RowsShowConnectedAndConnectableCards) {
  std::vector<std::shared_ptr<cards::CardInfo>> connected;
  auto panel =
      NewCardsPanel([&](const std::shared_ptr<cards::CardInfo>& c) { connected.push_back(c); });
  panel->cards = {Card("Reader A", true), Card("Reader B", false), Card("Reader Ç", false)};
  panel->Refresh();
  ASSERT_EQ(panel->listContainer->Objects().size(), 3u);

  struct Want {
    std::string description;
    bool connected;
  };
  const Want wants[] = {{"Reader A", true}, {"Reader B", false}, {"Reader Ç", false}};
  for (size_t i = 0; i < 3; ++i) {
    const Want& want = wants[i];
    const toolkit::ObjectPtr& row = panel->listContainer->Objects()[i];
    // Each row holds exactly one Card, with the row radius rather than the frame's, and one
    // separator.
    auto cards = Find<widgets::Card>(row);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0]->radius, 10);
    EXPECT_EQ(cards[0]->bgColor, (toolkit::Color{58, 61, 92, 255}));
    EXPECT_EQ(Find<toolkit::Separator>(row).size(), 1u);

    auto labels = Find<toolkit::Label>(row);
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(labels[0]->Text, "💳");
    EXPECT_EQ(labels[1]->Text, want.description);
    // Only a connected card's name is bold.
    EXPECT_EQ(labels[1]->Style.bold, want.connected) << want.description;

    auto buttons = Find<toolkit::Button>(row);
    ASSERT_EQ(buttons.size(), 1u);
    const auto& button = buttons[0];
    if (want.connected) {
      EXPECT_EQ(button->Text, T("app.connected"));
      EXPECT_EQ(button->Emphasis, toolkit::Importance::kSuccess);
      EXPECT_TRUE(button->Disabled());
      // A connected card's button is disabled, so tapping it must not reach the callback.
      button->Tap();
      EXPECT_TRUE(connected.empty());
    } else {
      EXPECT_EQ(button->Text, T("app.connect"));
      EXPECT_EQ(button->Emphasis, toolkit::Importance::kHigh);
      EXPECT_FALSE(button->Disabled());
      // Cleared first so that exactly this tap's call is counted; the record passed must be the
      // same shared pointer held in cards.
      connected.clear();
      button->Tap();
      ASSERT_EQ(connected.size(), 1u);
      EXPECT_EQ(connected[0], panel->cards[i]);
    }
  }
}

TEST(CardsPanel, ConnectingAndRefreshingFromTheCallbackRebuildsTheRows) {
  std::shared_ptr<CardsPanel> panel;
  panel = NewCardsPanel([&](const std::shared_ptr<cards::CardInfo>& c) {
    // What the main window does: mark the card and refresh the panel from inside the action.
    for (auto& card : panel->cards) card->IsConnected = card == c;
    panel->Refresh();
  });
  panel->cards = {Card("Reader A", false), Card("Reader B", false)};
  panel->Refresh();
  auto second = Find<toolkit::Button>(panel->listContainer->Objects()[1]);
  ASSERT_EQ(second.size(), 1u);
  // The tap runs the callback, which marks the card and refreshes; the buttons are then fetched
  // again because the rows were rebuilt.
  second[0]->Tap();
  auto first = Find<toolkit::Button>(panel->listContainer->Objects()[0]);
  auto now = Find<toolkit::Button>(panel->listContainer->Objects()[1]);
  EXPECT_EQ(first[0]->Text, T("app.connect"));
  EXPECT_EQ(now[0]->Text, T("app.connected"));
  EXPECT_TRUE(now[0]->Disabled());
}

// With a null callback the connect button still taps without effect and the card stays
// unconnected.
TEST(CardsPanel, WithoutCallbackConnectDoesNothing) {
  auto panel = NewCardsPanel(nullptr);
  panel->cards = {Card("Reader", false)};
  panel->Refresh();
  auto buttons = Find<toolkit::Button>(panel->listContainer);
  ASSERT_EQ(buttons.size(), 1u);
  buttons[0]->Tap();  // no crash, nothing changes
  EXPECT_FALSE(panel->cards[0]->IsConnected);
}

}  // namespace
}  // namespace orvane::gui::panels
