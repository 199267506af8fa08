/*
 * Implements the layouts as private Layout subclasses and the Container that delegates to them. A
 * Container keeps its non-null children. Add, Remove and RemoveAll re-arrange through Refresh at
 * the current size, Resize arranges at the new size, and MinSize asks the layout. Every layout
 * skips null and hidden objects, reads the theme's padding on each call, and places through Place,
 * which clamps negative sizes to zero. The factory functions build Containers over each layout;
 * NewBorder also adds the edge objects as children.
 */
#include "internal/toolkit/layout.h"

#include <algorithm>
#include <cmath>

namespace orvane::toolkit {
namespace {

// The padding is read on every call, so a theme change applies at the next Arrange or MinSize.
float Padding() { return CurrentTheme().Size("padding"); }

bool Shown(const ObjectPtr& o) { return o && o->Visible(); }

std::vector<ObjectPtr> VisibleOf(const std::vector<ObjectPtr>& objects) {
  std::vector<ObjectPtr> out;
  for (const auto& o : objects) {
    if (Shown(o)) out.push_back(o);
  }
  return out;
}

// Sizes go negative when the space is below the minimum, as with the border's middle band, and are
// clamped to zero here. Positions are not clamped.
void Place(const ObjectPtr& o, float x, float y, float w, float h) {
  o->Move({x, y});
  o->Resize({std::max(0.f, w), std::max(0.f, h)});
}

// Vertical or horizontal box: the main axis takes each object's minimum, the cross axis the
// full size.
class BoxLayout : public toolkit::Layout {
 public:
  explicit BoxLayout(bool vertical) : vertical_(vertical) {}

  // With padding 4 and vertical, minimum heights 20 and 30 are placed at y 0 and 24, each
  // size.width wide. Leftover height stays empty below the last object, because nothing stretches.
  void Arrange(const std::vector<ObjectPtr>& objects, toolkit::Size size) override {
    float pad = Padding();
    float at = 0;
    for (const auto& o : VisibleOf(objects)) {
      auto min = o->MinSize();
      if (vertical_) {
        Place(o, 0, at, size.width, min.height);
        at += min.height + pad;
      } else {
        Place(o, at, 0, min.width, size.height);
        at += min.width + pad;
      }
    }
  }

  toolkit::Size MinSize(const std::vector<ObjectPtr>& objects) const override {
    auto shown = VisibleOf(objects);
    toolkit::Size out;
    for (const auto& o : shown) {
      auto min = o->MinSize();
      if (vertical_) {
        out.width = std::max(out.width, min.width);
        out.height += min.height;
      } else {
        out.width += min.width;
        out.height = std::max(out.height, min.height);
      }
    }
    // Padding goes only between objects: three shown objects take two pads, which matches the
    // offsets Arrange uses.
    if (shown.size() > 1) {
      float pads = Padding() * static_cast<float>(shown.size() - 1);
      (vertical_ ? out.height : out.width) += pads;
    }
    return out;
  }

 private:
  bool vertical_;
};

// Cells of one size: the available space less the padding between cells, divided equally
// among the columns and the rows the visible objects fill.
class GridLayout : public toolkit::Layout {
 public:
  // A column count below 1 becomes 1, so Rows and the cell width never divide by zero.
  explicit GridLayout(int columns) : columns_(std::max(1, columns)) {}

  void Arrange(const std::vector<ObjectPtr>& objects, toolkit::Size size) override {
    auto shown = VisibleOf(objects);
    if (shown.empty()) return;
    float pad = Padding();
    int rows = Rows(shown.size());
    // With 3 columns, width 100 and padding 5, cellW is (100-10)/3 = 30, and the cells start at x
    // 0, 35 and 70.
    float cellW = (size.width - pad * static_cast<float>(columns_ - 1)) / columns_;
    float cellH = (size.height - pad * static_cast<float>(rows - 1)) / rows;
    for (size_t i = 0; i < shown.size(); ++i) {
      // Cells fill row by row: with 3 columns, index 4 lands at column 1, row 1.
      int col = static_cast<int>(i) % columns_, row = static_cast<int>(i) / columns_;
      Place(shown[i], col * (cellW + pad), row * (cellH + pad), cellW, cellH);
    }
  }

  toolkit::Size MinSize(const std::vector<ObjectPtr>& objects) const override {
    auto shown = VisibleOf(objects);
    if (shown.empty()) return {};
    toolkit::Size cell;
    for (const auto& o : shown) {
      auto min = o->MinSize();
      cell.width = std::max(cell.width, min.width);
      cell.height = std::max(cell.height, min.height);
    }
    float pad = Padding();
    int rows = Rows(shown.size());
    // Every cell is as large as the largest visible minimum on each axis, so any object fits any
    // cell.
    return {cell.width * columns_ + pad * static_cast<float>(columns_ - 1),
            cell.height * rows + pad * static_cast<float>(rows - 1)};
  }

 private:
  int Rows(size_t count) const {
    // This is ceiling division: 7 objects in 3 columns give 3 rows.
    return static_cast<int>((count + static_cast<size_t>(columns_) - 1) / columns_);
  }
  int columns_;
};

class BorderLayout : public toolkit::Layout {
 public:
  BorderLayout(ObjectPtr top, ObjectPtr bottom, ObjectPtr left, ObjectPtr right)
      : top_(std::move(top)),
        bottom_(std::move(bottom)),
        left_(std::move(left)),
        right_(std::move(right)) {}

  void Arrange(const std::vector<ObjectPtr>& objects, toolkit::Size size) override {
    float pad = Padding();
    float top = 0, bottom = 0, left = 0,
          right = 0;  // space taken along each edge, padding included
    if (Shown(top_)) {
      float h = top_->MinSize().height;
      Place(top_, 0, 0, size.width, h);
      // Each edge's reserved space includes its padding, so the centre starts one pad inside the
      // edge.
      top = h + pad;
    }
    if (Shown(bottom_)) {
      float h = bottom_->MinSize().height;
      Place(bottom_, 0, size.height - h, size.width, h);
      bottom = h + pad;
    }
    // Top and bottom span the full width, while left and right only fill the band between them.
    // When the edges take more than size.height, Place clamps this band's height to zero.
    float middleH = size.height - top - bottom;
    if (Shown(left_)) {
      float w = left_->MinSize().width;
      Place(left_, 0, top, w, middleH);
      left = w + pad;
    }
    if (Shown(right_)) {
      float w = right_->MinSize().width;
      Place(right_, size.width - w, top, w, middleH);
      right = w + pad;
    }
    // Every other visible object is placed over the same centre rectangle, one on top of another.
    // The edge objects are placed even when they are absent from objects, but only children are
    // drawn, which is why NewBorder adds them.
    for (const auto& o : objects) {
      if (!Shown(o) || IsEdge(o)) continue;
      Place(o, left, top, size.width - left - right, middleH);
    }
  }

  toolkit::Size MinSize(const std::vector<ObjectPtr>& objects) const override {
    float pad = Padding();
    toolkit::Size centre;
    for (const auto& o : objects) {
      if (!Shown(o) || IsEdge(o)) continue;
      auto min = o->MinSize();
      centre.width = std::max(centre.width, min.width);
      centre.height = std::max(centre.height, min.height);
    }
    toolkit::Size out = centre;
    // Sides add their width plus a pad, and height is the largest of their minimums and the
    // centre's. Top and bottom are added after, so their height goes over the full width.
    for (const auto* side : {&left_, &right_}) {
      if (!Shown(*side)) continue;
      auto min = (*side)->MinSize();
      out.width += min.width + pad;
      out.height = std::max(out.height, min.height);
    }
    for (const auto* side : {&top_, &bottom_}) {
      if (!Shown(*side)) continue;
      auto min = (*side)->MinSize();
      out.width = std::max(out.width, min.width);
      out.height += min.height + pad;
    }
    return out;
  }

 private:
  // Objects are compared by pointer identity, so an edge object that also appears among the centre
  // objects is treated as an edge.
  bool IsEdge(const ObjectPtr& o) const {
    return o == top_ || o == bottom_ || o == left_ || o == right_;
  }
  ObjectPtr top_, bottom_, left_, right_;
};

// Stack (inset 0) and padded (inset by the theme's padding on each side).
class StackLayout : public toolkit::Layout {
 public:
  explicit StackLayout(bool padded) : padded_(padded) {}

  void Arrange(const std::vector<ObjectPtr>& objects, toolkit::Size size) override {
    // With padding 8 and size 100x50, each object gets 84x34 at (8,8).
    float inset = padded_ ? Padding() : 0;
    for (const auto& o : VisibleOf(objects)) {
      Place(o, inset, inset, size.width - 2 * inset, size.height - 2 * inset);
    }
  }

  toolkit::Size MinSize(const std::vector<ObjectPtr>& objects) const override {
    toolkit::Size out;
    for (const auto& o : VisibleOf(objects)) {
      auto min = o->MinSize();
      out.width = std::max(out.width, min.width);
      out.height = std::max(out.height, min.height);
    }
    if (padded_) {
      float pad = Padding();
      out.width += 2 * pad;
      out.height += 2 * pad;
    }
    return out;
  }

 private:
  bool padded_;
};

}  // namespace

LayoutPtr NewVBoxLayout() { return std::make_shared<BoxLayout>(true); }
LayoutPtr NewHBoxLayout() { return std::make_shared<BoxLayout>(false); }
LayoutPtr NewGridLayout(int columns) { return std::make_shared<GridLayout>(columns); }
LayoutPtr NewBorderLayout(ObjectPtr top, ObjectPtr bottom, ObjectPtr left, ObjectPtr right) {
  return std::make_shared<BorderLayout>(std::move(top), std::move(bottom), std::move(left),
                                        std::move(right));
}
LayoutPtr NewStackLayout() { return std::make_shared<StackLayout>(false); }
LayoutPtr NewPaddedLayout() { return std::make_shared<StackLayout>(true); }

// Null objects are dropped. Nothing is arranged here; that waits for the first Resize or Refresh.
Container::Container(LayoutPtr layout, std::vector<ObjectPtr> objects)
    : layout_(std::move(layout)) {
  for (auto& o : objects) {
    if (o) objects_.push_back(std::move(o));
  }
}

void Container::Add(ObjectPtr object) {
  if (!object) return;
  objects_.push_back(std::move(object));
  Refresh();
}

void Container::Remove(const ObjectPtr& object) {
  auto it = std::find(objects_.begin(), objects_.end(), object);
  // Only the first occurrence is removed, and an absent object causes no refresh.
  if (it == objects_.end()) return;
  objects_.erase(it);
  Refresh();
}

void Container::RemoveAll() {
  objects_.clear();
  Refresh();
}

toolkit::Size Container::MinSize() const {
  if (layout_) return layout_->MinSize(objects_);
  toolkit::Size out;  // without a layout: the largest visible object
  for (const auto& o : VisibleOf(objects_)) {
    auto min = o->MinSize();
    out.width = std::max(out.width, min.width);
    out.height = std::max(out.height, min.height);
  }
  return out;
}

// The size is stored first, then the layout arranges at it. Without a layout the children keep
// their own positions.
void Container::Resize(toolkit::Size size) {
  CanvasObject::Resize(size);
  if (layout_) layout_->Arrange(objects_, size);
}

void Container::Refresh() {
  // This uses GetSize, so a Refresh before any Resize arranges at whatever size the container
  // already holds.
  if (layout_) layout_->Arrange(objects_, GetSize());
  CanvasObject::Refresh();
}

ContainerPtr NewVBox(std::vector<ObjectPtr> objects) {
  return NewWithLayout(NewVBoxLayout(), std::move(objects));
}
ContainerPtr NewHBox(std::vector<ObjectPtr> objects) {
  return NewWithLayout(NewHBoxLayout(), std::move(objects));
}
ContainerPtr NewGrid(int columns, std::vector<ObjectPtr> objects) {
  return NewWithLayout(NewGridLayout(columns), std::move(objects));
}
ContainerPtr NewBorder(ObjectPtr top, ObjectPtr bottom, ObjectPtr left, ObjectPtr right,
                       std::vector<ObjectPtr> centre) {
  std::vector<ObjectPtr> all;
  // Null edges are skipped. The layout tells edges from the centre by identity, not by their place
  // in this list.
  for (const auto& edge : {top, bottom, left, right}) {
    if (edge) all.push_back(edge);
  }
  for (auto& o : centre) all.push_back(std::move(o));
  return NewWithLayout(
      NewBorderLayout(std::move(top), std::move(bottom), std::move(left), std::move(right)),
      std::move(all));
}
ContainerPtr NewStack(std::vector<ObjectPtr> objects) {
  return NewWithLayout(NewStackLayout(), std::move(objects));
}
ContainerPtr NewPadded(std::vector<ObjectPtr> objects) {
  return NewWithLayout(NewPaddedLayout(), std::move(objects));
}
// Every factory above ends here.
ContainerPtr NewWithLayout(LayoutPtr layout, std::vector<ObjectPtr> objects) {
  return std::make_shared<Container>(std::move(layout), std::move(objects));
}

}  // namespace orvane::toolkit
