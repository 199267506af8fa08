/*
 * Tests ShowNoCardsInfo on a headless window. With a window, exactly one information dialog is
 * recorded, with the translated app.info title and cards.no_cards_info message, and it is showing.
 * Without one, the call returns quietly.
 */
#include "internal/gui/handlers/card_handler.h"

#include <gtest/gtest.h>

#include "internal/i18n/i18n.h"
#include "internal/toolkit/headless.h"

namespace orvane::gui::handlers {
namespace {

TEST(CardHandlerWindow, NoCardsInfoIsShownOnTheHandlersWindow) {
  toolkit::HeadlessWindow window("main");
  CardHandler handler(&window);
  handler.ShowNoCardsInfo();
  // ASSERT rather than EXPECT, so Dialogs()[0] below is never read from an empty list.
  ASSERT_EQ(window.Dialogs().size(), 1u);
  const toolkit::DialogPtr& dialog = window.Dialogs()[0];
  EXPECT_EQ(dialog->kind, toolkit::Dialog::Kind::kInformation);
  EXPECT_EQ(dialog->title, i18n::T("app.info"));
  EXPECT_EQ(dialog->message, i18n::T("cards.no_cards_info"));
  EXPECT_TRUE(dialog->Showing());
}

TEST(CardHandlerWindow, WithoutAWindowNothingIsShown) {
  CardHandler handler;
  EXPECT_EQ(handler.window, nullptr);
  handler.ShowNoCardsInfo();  // the local service's handler: no window, no dialog, no crash
}

}  // namespace
}  // namespace orvane::gui::handlers
