/*
 * Tests Card's minimum size, draw order, background look, layout, and how Refresh copies changed
 * fields. All of them use whatever padding the current theme reports. Block stands in as content:
 * a rectangle with a fixed minimum size.
 */
#include "internal/gui/widgets/card.h"

#include <gtest/gtest.h>

namespace orvane::gui::widgets {
namespace {

std::shared_ptr<toolkit::Rectangle> Block(float w, float h) {
  auto r = std::make_shared<toolkit::Rectangle>();
  r->SetMinSize({w, h});
  return r;
}

TEST(Card, MinSizeIsTheContentPaddedTwice) {
  const float p = toolkit::CurrentTheme().Size("padding");
  // These are zero, a typical size and a fractional width. With padding p, each must come out as
  // (w + 4p, h + 4p). If p were 8, then 100x40 would give 132x72.
  const std::pair<float, float> sizes[] = {{0, 0}, {100, 40}, {3.5f, 250}};
  for (auto [w, h] : sizes) {
    auto card = NewCard(Block(w, h), 10, {1, 2, 3, 4}, {5, 6, 7, 8}, 1);
    // The padded container adds the padding on each side, the renderer as much again.
    EXPECT_EQ(card->MinSize(), (toolkit::Size{w + 4 * p, h + 4 * p})) << w << "x" << h;
  }
}

TEST(Card, DrawsTheBackgroundFirstThenTheContent) {
  auto content = Block(10, 10);
  auto card = NewCard(content, 12, {58, 61, 92, 255}, {74, 77, 106, 96}, 1);
  // Objects() comes straight from the renderer. Index 0 must be the background rectangle and index
  // 1 the padded container.
  std::vector<toolkit::ObjectPtr> objects = card->Renderer().Objects();
  ASSERT_EQ(objects.size(), 2u);
  auto bg = std::dynamic_pointer_cast<toolkit::Rectangle>(objects[0]);
  ASSERT_NE(bg, nullptr);
  EXPECT_EQ(bg->FillColor, (toolkit::Color{58, 61, 92, 255}));
  EXPECT_EQ(bg->StrokeColor, (toolkit::Color{74, 77, 106, 96}));
  EXPECT_EQ(bg->StrokeWidth, 1);
  EXPECT_EQ(bg->CornerRadius, 12);
  auto box = std::dynamic_pointer_cast<toolkit::Container>(objects[1]);
  ASSERT_NE(box, nullptr);
  ASSERT_EQ(box->Objects().size(), 1u);
  EXPECT_EQ(box->Objects()[0], content);
}

TEST(Card, LayoutGivesBackgroundAndContentTheWholeSize) {
  const float p = toolkit::CurrentTheme().Size("padding");
  auto content = Block(10, 10);
  auto card = NewCard(content, 12, {}, {}, 1);
  // The test expects Resize to lay the card out. Both objects get the whole 200x100, and the
  // padded container then insets the content by p on each side. With p = 8, the content would sit
  // at (8, 8) and measure 184x84.
  card->Resize({200, 100});
  std::vector<toolkit::ObjectPtr> objects = card->Renderer().Objects();
  EXPECT_EQ(objects[0]->GetSize(), (toolkit::Size{200, 100}));
  EXPECT_EQ(objects[1]->GetSize(), (toolkit::Size{200, 100}));
  EXPECT_EQ(content->GetSize(), (toolkit::Size{200 - 2 * p, 100 - 2 * p}));
  EXPECT_EQ(content->GetPosition(), (toolkit::Position{p, p}));
}

TEST(Card, RefreshCopiesTheLookIntoTheBackground) {
  auto content = Block(10, 10);
  auto card = NewCard(content, 12, {1, 1, 1, 255}, {2, 2, 2, 255}, 1);
  auto bg = std::dynamic_pointer_cast<toolkit::Rectangle>(card->Renderer().Objects()[0]);
  ASSERT_NE(bg, nullptr);
  // Every field is changed after the renderer exists. This checks that the look is copied again on
  // Refresh, not only in the constructor.
  card->bgColor = {9, 8, 7, 255};
  card->borderColor = {6, 5, 4, 3};
  card->borderWidth = 2.5f;
  card->radius = 4;
  // The count is read before Refresh. The final check then shows that the background was itself
  // refreshed, not just given new field values.
  int before = bg->RefreshCount();
  card->Refresh();
  EXPECT_EQ(bg->FillColor, (toolkit::Color{9, 8, 7, 255}));
  EXPECT_EQ(bg->StrokeColor, (toolkit::Color{6, 5, 4, 3}));
  EXPECT_EQ(bg->StrokeWidth, 2.5f);
  EXPECT_EQ(bg->CornerRadius, 4);
  EXPECT_GT(bg->RefreshCount(), before);
}

}  // namespace
}  // namespace orvane::gui::widgets
