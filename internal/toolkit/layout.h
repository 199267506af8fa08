#pragma once
// Containers and their layouts.
#include <memory>
#include <vector>

#include "internal/toolkit/canvas.h"

namespace orvane::toolkit {

class Layout {
 public:
  virtual ~Layout() = default;
  // Sizes and moves the visible objects inside size. (Not named Layout: C++ gives no member
  // the name of its class.)
  virtual void Arrange(const std::vector<ObjectPtr>& objects, toolkit::Size size) = 0;
  virtual toolkit::Size MinSize(const std::vector<ObjectPtr>& objects) const = 0;
};
using LayoutPtr = std::shared_ptr<toolkit::Layout>;

// Stacked top to bottom / left to right, each at its minimum height / width and the full
// other dimension, separated by the theme's padding.
LayoutPtr NewVBoxLayout();
LayoutPtr NewHBoxLayout();
// Cells of equal size, columns wide, filled row by row, padding between cells.
LayoutPtr NewGridLayout(int columns);
// top, bottom, left and right at their minimum sizes along the edges (any may be null), every
// other object of the container filling the centre.
LayoutPtr NewBorderLayout(ObjectPtr top, ObjectPtr bottom, ObjectPtr left, ObjectPtr right);
// Every object the full size, drawn in order (later on top).
LayoutPtr NewStackLayout();
// Every object the full size less the theme's padding on each side.
LayoutPtr NewPaddedLayout();

class Container : public CanvasObject {
 public:
  explicit Container(LayoutPtr layout, std::vector<ObjectPtr> objects = {});

  void Add(ObjectPtr object);
  void Remove(const ObjectPtr& object);
  void RemoveAll();
  const std::vector<ObjectPtr>& Objects() const { return objects_; }
  const LayoutPtr& GetLayout() const { return layout_; }

  toolkit::Size MinSize() const override;
  void Resize(toolkit::Size size) override;
  void Refresh() override;  // lays the objects out again, then refreshes

 private:
  LayoutPtr layout_;
  std::vector<ObjectPtr> objects_;
};
using ContainerPtr = std::shared_ptr<Container>;

ContainerPtr NewVBox(std::vector<ObjectPtr> objects = {});
ContainerPtr NewHBox(std::vector<ObjectPtr> objects = {});
ContainerPtr NewGrid(int columns, std::vector<ObjectPtr> objects = {});
// The border objects are added to the container too.
ContainerPtr NewBorder(ObjectPtr top, ObjectPtr bottom, ObjectPtr left, ObjectPtr right,
                       std::vector<ObjectPtr> centre = {});
ContainerPtr NewStack(std::vector<ObjectPtr> objects = {});
ContainerPtr NewPadded(std::vector<ObjectPtr> objects = {});
ContainerPtr NewWithLayout(LayoutPtr layout, std::vector<ObjectPtr> objects = {});

}  // namespace orvane::toolkit
