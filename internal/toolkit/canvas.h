#pragma once
// The retained object tree that windows show. Objects are plain C++ and need no display:
// the renderer of a window walks the tree each frame, and tests build and inspect trees
// without one. Objects are created, changed and refreshed on the UI thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/utf8.h"
#include "internal/toolkit/theme.h"

namespace orvane::toolkit {

class CanvasObject;
using ObjectPtr = std::shared_ptr<CanvasObject>;

// A number never handed out twice in the process: what tells objects and dialogs apart from
// frame to frame where an address cannot (a later object may take the address of one freed).
uint64_t NewSerial();

class CanvasObject : public std::enable_shared_from_this<CanvasObject> {
 public:
  virtual ~CanvasObject() = default;

  virtual toolkit::Size MinSize() const = 0;
  // Size and position (relative to the parent) as the parent's layout set them.
  virtual void Resize(toolkit::Size size) { size_ = size; }
  void Move(Position pos) { pos_ = pos; }
  toolkit::Size GetSize() const { return size_; }
  Position GetPosition() const { return pos_; }

  bool Visible() const { return visible_; }
  virtual void Show() { visible_ = true; }
  virtual void Hide() { visible_ = false; }

  // Asks for a redraw after a change (and, for containers and widgets, a new layout).
  virtual void Refresh();
  // How many times Refresh was called (tests use it to see that a change was drawn).
  int RefreshCount() const { return refreshCount_; }
  // This object's own number (NewSerial); the renderer's identity of its items.
  uint64_t Serial() const { return serial_; }

 private:
  uint64_t serial_ = NewSerial();
  toolkit::Size size_;
  Position pos_;
  bool visible_ = true;
  int refreshCount_ = 0;
};

// Called by Refresh of any object; the window in front installs it to schedule a frame.
void SetRefreshHook(std::function<void()> hook);

// Canvas primitives.

// A rectangle, optionally rounded and outlined.
class Rectangle : public CanvasObject {
 public:
  toolkit::Color FillColor;
  toolkit::Color StrokeColor;
  float StrokeWidth = 0;
  float CornerRadius = 0;
  toolkit::Size MinSize() const override { return minSize_; }
  void SetMinSize(toolkit::Size s) { minSize_ = s; }

 private:
  toolkit::Size minSize_;
};

// A filled circle inscribed in the object's square.
class Circle : public CanvasObject {
 public:
  toolkit::Color FillColor;
  toolkit::Color StrokeColor;
  float StrokeWidth = 0;
  toolkit::Size MinSize() const override { return {1, 1}; }
};

enum class TextAlign { kLeading, kCenter, kTrailing };

// A single run of text in one style.
class Text : public CanvasObject {
 public:
  std::string Content;
  toolkit::Color ColorValue;  // {0,0,0,0}: the theme's foreground
  float TextSize = 0;         // 0: the theme's "text" size
  TextStyle Style;
  TextAlign Align = TextAlign::kLeading;
  toolkit::Size MinSize() const override;
};

// Measures text as the renderer will draw it. Without a display a fixed-advance estimate
// is used (0.6 × size per character, 1.2 × size per line); the renderer installs its font
// metrics when it starts.
toolkit::Size MeasureText(const std::string& text, float size, TextStyle style);
void SetTextMeasurer(std::function<toolkit::Size(const std::string&, float, TextStyle)> m);

// Text as the renderer may draw it: every invalid UTF-8 sequence (a cut multi-byte character
// among them) replaced by U+FFFD, so a cut string still draws.
using base::SanitizeUtf8;

}  // namespace orvane::toolkit
