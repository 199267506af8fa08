/*
 * Builds and draws Card widgets. The renderer puts the card's content in a padded container and
 * draws a rectangle behind it. That rectangle takes its look from the card's fields, which are
 * copied again on every Refresh. Changing a Card's look therefore shows only after Refresh. The
 * renderer keeps a reference to its Card, so the Card must outlive it.
 */
#include "internal/gui/widgets/card.h"

namespace orvane::gui::widgets {

std::unique_ptr<toolkit::WidgetRenderer> Card::CreateRenderer() {
  return std::make_unique<cardRenderer>(*this);
}

std::shared_ptr<Card> NewCard(toolkit::ObjectPtr content, float radius, toolkit::Color bgColor,
                              toolkit::Color borderColor, float borderWidth) {
  return std::make_shared<Card>(std::move(content), radius, bgColor, borderColor, borderWidth);
}

cardRenderer::cardRenderer(Card& card) : card_(card), bg_(std::make_shared<toolkit::Rectangle>()) {
  std::vector<toolkit::ObjectPtr> inner;
  // A null Content leaves the padded container empty instead of holding a null object.
  if (card_.Content) inner.push_back(card_.Content);
  content_ = toolkit::NewPadded(std::move(inner));
  CopyLook();
  objects_ = {bg_, content_};
}

void cardRenderer::CopyLook() {
  bg_->FillColor = card_.bgColor;
  bg_->CornerRadius = card_.radius;
  bg_->StrokeColor = card_.borderColor;
  bg_->StrokeWidth = card_.borderWidth;
}

void cardRenderer::Layout(toolkit::Size size) {
  bg_->Move({0, 0});
  bg_->Resize(size);
  content_->Move({0, 0});
  content_->Resize(size);
}

toolkit::Size cardRenderer::MinSize() const {
  const float padding = toolkit::CurrentTheme().Size("padding");
  toolkit::Size min = content_->MinSize();
  return {min.width + 2 * padding, min.height + 2 * padding};
}

void cardRenderer::Refresh() {
  CopyLook();
  bg_->Refresh();
  content_->Refresh();
}

}  // namespace orvane::gui::widgets
