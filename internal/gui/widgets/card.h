#pragma once
// A rounded, outlined box around one object: the frame of the desktop's panels and of their
// rows.
#include <memory>
#include <vector>

#include "internal/toolkit/layout.h"
#include "internal/toolkit/widget.h"

namespace orvane::gui::widgets {

class Card : public toolkit::BaseWidget {
 public:
  Card(toolkit::ObjectPtr content, float radius, toolkit::Color bgColor, toolkit::Color borderColor,
       float borderWidth)
      : Content(std::move(content)),
        radius(radius),
        bgColor(bgColor),
        borderColor(borderColor),
        borderWidth(borderWidth) {}

  toolkit::ObjectPtr Content;
  float radius = 0;
  toolkit::Color bgColor;
  toolkit::Color borderColor;
  float borderWidth = 0;

  std::unique_ptr<toolkit::WidgetRenderer> CreateRenderer() override;
};

std::shared_ptr<Card> NewCard(toolkit::ObjectPtr content, float radius, toolkit::Color bgColor,
                              toolkit::Color borderColor, float borderWidth);

// Draws a Card: the background rectangle first, then the content inset by the theme's padding.
class cardRenderer : public toolkit::WidgetRenderer {
 public:
  explicit cardRenderer(Card& card);

  void Destroy() override {}
  void Layout(toolkit::Size size) override;
  // The padded content's minimum plus the theme's padding on each side.
  toolkit::Size MinSize() const override;
  std::vector<toolkit::ObjectPtr> Objects() const override { return objects_; }
  void Refresh() override;

  const std::shared_ptr<toolkit::Rectangle>& Background() const { return bg_; }
  const toolkit::ContainerPtr& ContentContainer() const { return content_; }

 private:
  void CopyLook();

  Card& card_;
  std::shared_ptr<toolkit::Rectangle> bg_;
  toolkit::ContainerPtr content_;
  std::vector<toolkit::ObjectPtr> objects_;
};

}  // namespace orvane::gui::widgets
