#pragma once
// Widgets: objects the user reads or works with. Each widget draws itself through a
// renderer made of canvas objects (CreateRenderer); the built-in widgets below are drawn
// by the window's renderer directly and expose their state for it and for tests.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/toolkit/canvas.h"
#include "internal/toolkit/layout.h"

namespace orvane::toolkit {

class WidgetRenderer {
 public:
  virtual ~WidgetRenderer() = default;
  virtual void Destroy() {}
  virtual void Layout(toolkit::Size size) = 0;
  virtual toolkit::Size MinSize() const = 0;
  virtual std::vector<ObjectPtr> Objects() const = 0;
  virtual void Refresh() = 0;
};

// The base of every widget: keeps its renderer (made on first use) and passes size, layout
// and refresh to it.
class BaseWidget : public CanvasObject {
 public:
  virtual std::unique_ptr<WidgetRenderer> CreateRenderer() = 0;

  // The renderer, created on first call.
  WidgetRenderer& Renderer();
  toolkit::Size MinSize() const override;
  void Resize(toolkit::Size size) override;
  void Refresh() override;

 private:
  // Made on first use, from MinSize too (which is const).
  mutable std::unique_ptr<WidgetRenderer> renderer_;
};

// Widgets drawn natively by the window's renderer: their CreateRenderer gives an empty
// renderer whose MinSize is the widget's measured size.
class NativeWidget : public BaseWidget {
 public:
  std::unique_ptr<WidgetRenderer> CreateRenderer() override;
  virtual toolkit::Size NativeMinSize() const = 0;
};

enum class Wrapping { kOff, kWord };

class Label : public NativeWidget {
 public:
  explicit Label(std::string text = "") : Text(std::move(text)) {}
  std::string Text;
  TextAlign Alignment = TextAlign::kLeading;
  TextStyle Style;
  Wrapping Wrap = Wrapping::kOff;
  float TextSize = 0;  // 0: the theme's "text" size
  void SetText(std::string text) {
    Text = std::move(text);
    Refresh();
  }
  toolkit::Size NativeMinSize() const override;
};

enum class Importance { kMedium, kHigh, kLow, kSuccess, kDanger, kWarning };

class Button : public NativeWidget {
 public:
  Button(std::string text, std::function<void()> onTapped)
      : Text(std::move(text)), OnTapped(std::move(onTapped)) {}
  std::string Text;
  std::optional<IconResource> Icon;
  Importance Emphasis = Importance::kMedium;
  std::function<void()> OnTapped;

  bool Disabled() const { return disabled_; }
  void Disable() {
    disabled_ = true;
    Refresh();
  }
  void Enable() {
    disabled_ = false;
    Refresh();
  }
  // What a click does: OnTapped when enabled and visible.
  void Tap();
  toolkit::Size NativeMinSize() const override;

 private:
  bool disabled_ = false;
};

// A thin line in the theme's separator colour, horizontal or vertical by its container.
class Separator : public NativeWidget {
 public:
  toolkit::Size NativeMinSize() const override;
};

// A single-line text entry; masked shows bullets instead of the text, and a masked entry's
// text is wiped when the entry goes.
class Entry : public NativeWidget {
 public:
  ~Entry() override;
  std::string Text;
  std::string PlaceHolder;
  bool Password = false;
  std::function<void(const std::string&)> OnChanged;
  std::function<void(const std::string&)> OnSubmitted;  // Enter key
  void SetText(std::string text);
  // Overwrites the text's bytes before releasing them (for PINs).
  void Wipe();
  toolkit::Size NativeMinSize() const override;
};

// A drop-down choice.
class Select : public NativeWidget {
 public:
  Select(std::vector<std::string> options, std::function<void(const std::string&)> onChanged)
      : Options(std::move(options)), OnChanged(std::move(onChanged)) {}
  std::vector<std::string> Options;
  std::string Selected;  // empty: nothing chosen
  std::string PlaceHolder;
  std::function<void(const std::string&)> OnChanged;
  // Chooses an option as the user would (calls OnChanged); an unknown text chooses nothing.
  void SetSelected(const std::string& option);
  int SelectedIndex() const;  // -1 when nothing is chosen
  toolkit::Size NativeMinSize() const override;
};

// A scrolling view of one object, at least MinSizeValue large.
class Scroll : public NativeWidget {
 public:
  explicit Scroll(ObjectPtr content) : Content(std::move(content)) {}
  ObjectPtr Content;
  toolkit::Size MinSizeValue;
  void SetMinSize(toolkit::Size s) { MinSizeValue = s; }
  toolkit::Size NativeMinSize() const override;
  // Also sizes Content: the full width, and its min height or the view's height if larger.
  void Resize(toolkit::Size size) override;
};

std::shared_ptr<Label> NewLabel(std::string text);
std::shared_ptr<Label> NewLabelWithStyle(std::string text, TextAlign align, TextStyle style);
std::shared_ptr<Button> NewButton(std::string text, std::function<void()> onTapped);
std::shared_ptr<Button> NewButtonWithIcon(std::string text, IconResource icon,
                                          std::function<void()> onTapped);
std::shared_ptr<Separator> NewSeparator();
std::shared_ptr<Entry> NewEntry();
std::shared_ptr<Entry> NewPasswordEntry();
std::shared_ptr<Select> NewSelect(std::vector<std::string> options,
                                  std::function<void(const std::string&)> onChanged);
std::shared_ptr<Scroll> NewScroll(ObjectPtr content);

// Walks a tree depth-first (containers, scroll contents, widget renderers' objects) and calls
// visit for every object; for tests and for the renderer.
void Walk(const ObjectPtr& root, const std::function<void(const ObjectPtr&)>& visit);

}  // namespace orvane::toolkit
