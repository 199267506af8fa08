#include "internal/toolkit/widget.h"

#include <string.h>

#include <algorithm>

#include "internal/base/memory.h"

namespace orvane::toolkit {
namespace {

float ThemeSize(const char* name) { return CurrentTheme().Size(name); }

float TextSizeOr(float size) { return size > 0 ? size : ThemeSize("text"); }

// The renderer of a natively drawn widget: no objects of its own, its widget's measured size.
class NativeRenderer : public WidgetRenderer {
 public:
  explicit NativeRenderer(const NativeWidget* widget) : widget_(widget) {}
  void Layout(toolkit::Size) override {}
  toolkit::Size MinSize() const override { return widget_->NativeMinSize(); }
  std::vector<ObjectPtr> Objects() const override { return {}; }
  void Refresh() override {}

 private:
  const NativeWidget* widget_;
};

// Greedy word wrapping: how many lines text takes at width (a word longer than the width has
// a line of its own), and their height.
float WrappedHeight(const std::string& text, float size, TextStyle style, float width) {
  float height = 0;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string paragraph =
        text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    std::string line;
    size_t at = 0;
    for (;;) {
      size_t sp = paragraph.find(' ', at);
      std::string word =
          paragraph.substr(at, sp == std::string::npos ? std::string::npos : sp - at);
      std::string candidate = line.empty() ? word : line + " " + word;
      if (!line.empty() && MeasureText(candidate, size, style).width > width) {
        height += MeasureText(line, size, style).height;
        line = word;
      } else {
        line = std::move(candidate);
      }
      if (sp == std::string::npos) break;
      at = sp + 1;
    }
    height += MeasureText(line, size, style).height;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return height;
}

// The whole buffer zeroed, the bytes past the end included, so no copy of a secret stays in
// memory the string still owns or hands back to the allocator.
void WipeString(std::string& s) {
  base::Wipe(s);
  s.shrink_to_fit();
}

}  // namespace

WidgetRenderer& BaseWidget::Renderer() {
  if (!renderer_) renderer_ = CreateRenderer();
  return *renderer_;
}

toolkit::Size BaseWidget::MinSize() const {
  // CreateRenderer is not const; the renderer is a cache of the widget's own drawing.
  return const_cast<BaseWidget*>(this)->Renderer().MinSize();
}

void BaseWidget::Resize(toolkit::Size size) {
  CanvasObject::Resize(size);
  Renderer().Layout(size);
}

void BaseWidget::Refresh() {
  Renderer().Refresh();
  CanvasObject::Refresh();
}

std::unique_ptr<WidgetRenderer> NativeWidget::CreateRenderer() {
  return std::make_unique<NativeRenderer>(this);
}

// The text measured, inset by half the theme's padding on each side. A wrapping label asks
// for the width of one character only, and for the height its text takes at the width it was
// given (one line before it has any).
toolkit::Size Label::NativeMinSize() const {
  float size = TextSizeOr(TextSize);
  float pad = ThemeSize("padding");
  if (Wrap == Wrapping::kOff) {
    auto text = MeasureText(Text, size, Style);
    return {text.width + pad, text.height + pad};
  }
  float width = MeasureText("M", size, Style).width;
  float available = GetSize().width - pad;
  float height = available > 0 ? WrappedHeight(Text, size, Style, available)
                               : MeasureText("M", size, Style).height;
  return {width + pad, height + pad};
}

void Button::Tap() {
  if (disabled_ || !Visible() || !OnTapped) return;
  auto action = OnTapped;  // the action may replace or drop the button
  action();
}

// The padding on each side, the icon at the theme's inline icon size, half a padding between
// icon and text.
toolkit::Size Button::NativeMinSize() const {
  float pad = ThemeSize("padding");
  float size = ThemeSize("text");
  auto text = Text.empty() ? toolkit::Size{0, MeasureText("", size, {}).height}
                           : MeasureText(Text, size, {});
  float width = text.width, height = text.height;
  if (Icon && !Icon->glyph.empty()) {
    float icon = ThemeSize("iconInline");
    width += icon + (Text.empty() ? 0 : pad / 2);
    height = std::max(height, icon);
  }
  return {width + 2 * pad, height + 2 * pad};
}

toolkit::Size Separator::NativeMinSize() const {
  float thick = ThemeSize("separator");
  return {thick, thick};
}

void Entry::SetText(std::string text) {
  if (text == Text) {
    if (Password) WipeString(text);
    return;
  }
  if (Password) WipeString(Text);
  // Assigned, not moved: a short text lives inside the string object, and a move would leave
  // its bytes behind in the argument.
  Text.assign(text);
  if (Password) WipeString(text);
  if (OnChanged) OnChanged(Text);
  Refresh();
}

Entry::~Entry() {
  if (Password) WipeString(Text);
}

void Entry::Wipe() {
  WipeString(Text);
  Refresh();
}

// Room for ten characters and the text's height, the padding on each side.
toolkit::Size Entry::NativeMinSize() const {
  float pad = ThemeSize("padding");
  auto text = MeasureText(std::string(10, 'M'), ThemeSize("text"), {});
  return {text.width + 2 * pad, text.height + 2 * pad};
}

void Select::SetSelected(const std::string& option) {
  if (std::find(Options.begin(), Options.end(), option) == Options.end()) return;
  if (option == Selected) return;
  Selected = option;
  if (OnChanged) OnChanged(Selected);
  Refresh();
}

int Select::SelectedIndex() const {
  if (Selected.empty()) return -1;
  auto it = std::find(Options.begin(), Options.end(), Selected);
  return it == Options.end() ? -1 : static_cast<int>(it - Options.begin());
}

// The widest of ten characters, the placeholder and the options, with room for the drop-down
// mark; the text's height; the padding on each side.
toolkit::Size Select::NativeMinSize() const {
  float pad = ThemeSize("padding");
  float size = ThemeSize("text");
  auto text = MeasureText(std::string(10, 'M'), size, {});
  text.width = std::max(text.width, MeasureText(PlaceHolder, size, {}).width);
  for (const auto& o : Options) text.width = std::max(text.width, MeasureText(o, size, {}).width);
  return {text.width + ThemeSize("iconInline") + 2 * pad, text.height + 2 * pad};
}

toolkit::Size Scroll::NativeMinSize() const { return MinSizeValue; }

void Scroll::Resize(toolkit::Size size) {
  BaseWidget::Resize(size);
  if (!Content) return;
  Content->Move({0, 0});
  Content->Resize({size.width, std::max(Content->MinSize().height, size.height)});
}

std::shared_ptr<Label> NewLabel(std::string text) {
  return std::make_shared<Label>(std::move(text));
}

std::shared_ptr<Label> NewLabelWithStyle(std::string text, TextAlign align, TextStyle style) {
  auto label = std::make_shared<Label>(std::move(text));
  label->Alignment = align;
  label->Style = style;
  return label;
}

std::shared_ptr<Button> NewButton(std::string text, std::function<void()> onTapped) {
  return std::make_shared<Button>(std::move(text), std::move(onTapped));
}

std::shared_ptr<Button> NewButtonWithIcon(std::string text, IconResource icon,
                                          std::function<void()> onTapped) {
  auto button = std::make_shared<Button>(std::move(text), std::move(onTapped));
  button->Icon = std::move(icon);
  return button;
}

std::shared_ptr<Separator> NewSeparator() { return std::make_shared<Separator>(); }

std::shared_ptr<Entry> NewEntry() { return std::make_shared<Entry>(); }

std::shared_ptr<Entry> NewPasswordEntry() {
  auto entry = std::make_shared<Entry>();
  entry->Password = true;
  return entry;
}

std::shared_ptr<Select> NewSelect(std::vector<std::string> options,
                                  std::function<void(const std::string&)> onChanged) {
  return std::make_shared<Select>(std::move(options), std::move(onChanged));
}

std::shared_ptr<Scroll> NewScroll(ObjectPtr content) {
  return std::make_shared<Scroll>(std::move(content));
}

void Walk(const ObjectPtr& root, const std::function<void(const ObjectPtr&)>& visit) {
  if (!root) return;
  visit(root);
  if (auto* c = dynamic_cast<Container*>(root.get())) {
    auto children = c->Objects();  // visit may change the container
    for (const auto& o : children) Walk(o, visit);
  } else if (auto* s = dynamic_cast<Scroll*>(root.get())) {
    auto content = s->Content;
    Walk(content, visit);
  } else if (auto* w = dynamic_cast<BaseWidget*>(root.get())) {
    for (const auto& o : w->Renderer().Objects()) Walk(o, visit);
  }
}

}  // namespace orvane::toolkit
