// Draws the object tree of a window with Dear ImGui: canvas primitives through the window's
// draw list, the native widgets as ImGui items placed at the rectangles the layouts gave them,
// and dialogs as modal popups over a backdrop.
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cstdio>

#include "internal/base/memory.h"
#include "internal/toolkit/canvas.h"
#include "internal/toolkit/display_internal.h"
#include "internal/toolkit/layout.h"
#include "internal/toolkit/widget.h"

namespace orvane::toolkit::display {

namespace {
// U+1F4B3 CREDIT CARD, which card rows show as their icon.
constexpr std::string_view kCardPictogram = "\xF0\x9F\x92\xB3";
}  // namespace

ImVec4 ToVec4(Color c) {
  if (c.a == 0) return {0, 0, 0, 0};
  // Premultiplied to straight alpha, which is what ImGui's blending expects; an opaque
  // colour keeps its components exactly.
  float a = static_cast<float>(c.a) / 255.f;
  auto straight = [a](uint8_t v) { return std::min(1.f, static_cast<float>(v) / 255.f / a); };
  return {straight(c.r), straight(c.g), straight(c.b), a};
}

ImU32 ToU32(Color c) { return ImGui::ColorConvertFloat4ToU32(ToVec4(c)); }

Color ThemeColor(std::string_view name) { return CurrentTheme().Color(name, CurrentVariant()); }
float ThemeSize(std::string_view name) { return CurrentTheme().Size(name); }

void ApplyTheme(ImGuiStyle& style) {
  ImGui::StyleColorsDark(&style);
  ImVec4* c = style.Colors;
  const ImVec4 none{0, 0, 0, 0};
  auto col = [](std::string_view name) { return ToVec4(ThemeColor(name)); };
  c[ImGuiCol_Text] = col("foreground");
  c[ImGuiCol_TextDisabled] = col("placeholder");
  c[ImGuiCol_WindowBg] = col("background");
  c[ImGuiCol_ChildBg] = none;
  c[ImGuiCol_PopupBg] = col("menuBackground");
  c[ImGuiCol_Border] = col("inputBorder");
  c[ImGuiCol_BorderShadow] = none;
  c[ImGuiCol_FrameBg] = col("inputBackground");
  c[ImGuiCol_FrameBgHovered] = col("inputBackground");
  c[ImGuiCol_FrameBgActive] = col("inputBackground");
  c[ImGuiCol_TitleBg] = col("menuBackground");
  c[ImGuiCol_TitleBgActive] = col("menuBackground");
  c[ImGuiCol_TitleBgCollapsed] = col("menuBackground");
  c[ImGuiCol_ScrollbarBg] = none;
  c[ImGuiCol_ScrollbarGrab] = col("scrollBar");
  c[ImGuiCol_ScrollbarGrabHovered] = col("hover");
  c[ImGuiCol_ScrollbarGrabActive] = col("pressed");
  c[ImGuiCol_CheckMark] = col("primary");
  c[ImGuiCol_Button] = col("button");
  c[ImGuiCol_ButtonHovered] = col("hover");
  c[ImGuiCol_ButtonActive] = col("pressed");
  c[ImGuiCol_Header] = col("selection");
  c[ImGuiCol_HeaderHovered] = col("hover");
  c[ImGuiCol_HeaderActive] = col("pressed");
  c[ImGuiCol_Separator] = col("separator");
  c[ImGuiCol_TextSelectedBg] = col("selection");
  c[ImGuiCol_NavHighlight] = col("focus");
  // Dialogs draw their own backdrop (ImGui's dimming fades in, which would keep the loop
  // drawing frames).
  c[ImGuiCol_ModalWindowDimBg] = none;
  float padding = ThemeSize("padding");
  style.WindowRounding = 0;
  style.ChildRounding = 0;
  style.FrameRounding = ThemeSize("inputRadius");
  style.PopupRounding = ThemeSize("inputRadius");
  style.GrabRounding = ThemeSize("inputRadius");
  style.ScrollbarSize = ThemeSize("scrollBar");
  style.ScrollbarRounding = ThemeSize("scrollBar") / 2;
  style.FrameBorderSize = ThemeSize("inputBorder");
  style.PopupBorderSize = ThemeSize("inputBorder");
  style.WindowBorderSize = 0;
  style.ChildBorderSize = 0;
  style.WindowPadding = {padding, padding};
  style.FramePadding = {padding, padding / 2};
  style.ItemSpacing = {padding, padding / 2};
  style.DisabledAlpha = 1;
}

namespace {

// Dialog buttons side by side at their minimum sizes, centred, the theme's padding apart.
class CenterRowLayout : public toolkit::Layout {
 public:
  void Arrange(const std::vector<ObjectPtr>& objects, toolkit::Size size) override {
    toolkit::Size min = MinSize(objects);
    float x = (size.width - min.width) / 2;
    for (const auto& o : objects) {
      if (!o->Visible()) continue;
      toolkit::Size s = o->MinSize();
      o->Resize({s.width, size.height});
      o->Move({x, 0});
      x += s.width + ThemeSize("padding");
    }
  }
  toolkit::Size MinSize(const std::vector<ObjectPtr>& objects) const override {
    toolkit::Size total;
    int n = 0;
    for (const auto& o : objects) {
      if (!o->Visible()) continue;
      toolkit::Size s = o->MinSize();
      total.width += s.width;
      total.height = std::max(total.height, s.height);
      ++n;
    }
    if (n > 1) total.width += ThemeSize("padding") * static_cast<float>(n - 1);
    return total;
  }
};

// Replaces dst's bytes by src without leaving the old bytes in freed or unused memory.
void AssignWiping(std::string& dst, std::string_view src) {
  if (src.size() > dst.capacity()) {
    std::string fresh;
    fresh.reserve(src.size() + 32);
    fresh.assign(src);
    base::Cleanse(dst.data(), dst.size());
    dst.swap(fresh);
    return;
  }
  size_t old = dst.size();
  dst.assign(src);
  if (old > src.size()) base::Cleanse(dst.data() + src.size(), old - src.size());
}

// ImGui asks for the edit buffer to hold BufSize bytes (the new text and its NUL) whenever it
// hands the text back, a change or not: the buffer grows to that size when it is smaller, with
// some room to spare, and otherwise stays as it is. The buffer it leaves is wiped.
int ResizeCallback(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag != ImGuiInputTextFlags_CallbackResize) return 0;
  auto* buffer = static_cast<std::vector<char>*>(data->UserData);
  const size_t wanted = static_cast<size_t>(std::max(data->BufSize, 1));
  if (buffer->size() < wanted) {
    std::vector<char> bigger(wanted + wanted / 2);
    std::copy(buffer->begin(), buffer->end(), bigger.begin());
    base::Cleanse(buffer->data(), buffer->size());
    buffer->swap(bigger);
  }
  data->Buf = buffer->data();
  data->BufSize = static_cast<int>(buffer->size());
  return 0;
}

// ImGui's identity of an object's items: its serial, which no later object takes over.
void PushObjectID(const CanvasObject& o) {
  ImGui::PushID(reinterpret_cast<const void*>(static_cast<uintptr_t>(o.Serial())));
}

// Overwrites ImGui's own copies of an edited text (its edit buffers and undo history).
void WipeInputState(ImGuiInputTextState& state) {
  if (!state.TextW.empty()) base::Cleanse(state.TextW.Data, state.TextW.size_in_bytes());
  if (!state.TextA.empty()) base::Cleanse(state.TextA.Data, state.TextA.size_in_bytes());
  if (!state.InitialTextA.empty()) {
    base::Cleanse(state.InitialTextA.Data, state.InitialTextA.size_in_bytes());
  }
  base::Cleanse(&state.Stb.undostate, sizeof(state.Stb.undostate));
  state.ClearFreeMemory();
  state.CurLenA = state.CurLenW = 0;
  state.ID = 0;  // a fresh state is made when the entry is edited again
}

ImVec2 Add(ImVec2 a, ImVec2 b) { return {a.x + b.x, a.y + b.y}; }

}  // namespace

Renderer::~Renderer() {
  for (auto& [serial, buffer] : buffers_) {
    base::Cleanse(buffer.bytes.data(), buffer.bytes.size());
  }
}

bool Renderer::HoldsInput(const std::vector<DialogPtr>& dialogs) const {
  if (focusFramesLeft_ > 0) return true;
  // The topmost dialog shown, when it was not drawn yet (it opens on top of those drawn): its
  // entry has not been given the keyboard.
  auto top = std::find_if(dialogs.rbegin(), dialogs.rend(),
                          [](const DialogPtr& d) { return d && d->Showing(); });
  return top != dialogs.rend() && std::find(lastDialogs_.begin(), lastDialogs_.end(),
                                            (*top)->Serial()) == lastDialogs_.end();
}

void Renderer::Frame(const ObjectPtr& content, const std::vector<DialogPtr>& dialogs, ImVec2 size,
                     std::vector<std::function<void()>>& after) {
  after_ = &after;
  ImGui::SetNextWindowPos({0, 0});
  ImGui::SetNextWindowSize(size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
  ImGui::Begin("##content", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                   ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoFocusOnAppearing);
  ImGui::PopStyleVar();
  if (content) {
    content->Move({0, 0});
    content->Resize({size.x, size.y});
    Draw(content, ImGui::GetWindowPos());
  }

  std::vector<DialogPtr> showing;
  for (const auto& d : dialogs) {
    if (d && d->Showing()) showing.push_back(d);
  }
  std::vector<uint64_t> now;
  for (const auto& d : showing) now.push_back(d->Serial());
  size_t common = 0;
  while (common < now.size() && common < lastDialogs_.size() &&
         now[common] == lastDialogs_[common]) {
    ++common;
  }
  if (lastDialogs_.size() > common && GImGui->OpenPopupStack.Size > static_cast<int>(common)) {
    ImGui::ClosePopupToLevel(static_cast<int>(common), true);
  }
  for (auto it = chrome_.begin(); it != chrome_.end();) {
    if (std::find(now.begin(), now.end(), it->first) == now.end()) {
      it = chrome_.erase(it);
    } else {
      ++it;
    }
  }
  lastDialogs_ = now;
  DrawDialogs(showing, 0, size);
  ImGui::End();
  WipeLeftovers();
  if (focusFramesLeft_ > 0) --focusFramesLeft_;
  if (focusFramesLeft_ == 0) focusAsked_ = 0;
  after_ = nullptr;
}

void Renderer::WipeLeftovers() {
  for (auto it = buffers_.begin(); it != buffers_.end();) {
    if (it->second.drawn) {
      it->second.drawn = false;
      ++it;
      continue;
    }
    base::Cleanse(it->second.bytes.data(), it->second.bytes.size());
    it = buffers_.erase(it);
  }
  // A masked entry that is no longer edited, or no longer drawn (its dialog closed while it
  // had the keyboard, which ImGui would only notice frames later), leaves no copy of its text
  // in ImGui's edit state, and no edit under way that a later entry could take over.
  ImGuiContext& g = *GImGui;
  if (passwordStateId_ != 0 && (g.ActiveId != passwordStateId_ || !passwordDrawn_)) {
    if (g.ActiveId == passwordStateId_) ImGui::ClearActiveID();
    if (g.InputTextState.ID == passwordStateId_) WipeInputState(g.InputTextState);
    passwordStateId_ = 0;
  }
  passwordDrawn_ = false;
}

void Renderer::Draw(const ObjectPtr& object, ImVec2 origin) {
  if (!object || !object->Visible()) return;
  CanvasObject* o = object.get();
  Position pos = o->GetPosition();
  toolkit::Size s = o->GetSize();
  ImVec2 min{origin.x + pos.x, origin.y + pos.y};
  ImVec2 size{s.width, s.height};
  ImVec2 max = Add(min, size);
  ImDrawList* dl = ImGui::GetWindowDrawList();

  if (auto* c = dynamic_cast<Container*>(o)) {
    for (const auto& child : c->Objects()) Draw(child, min);
    return;
  }
  if (auto* r = dynamic_cast<Rectangle*>(o)) {
    if (r->FillColor.a != 0) dl->AddRectFilled(min, max, ToU32(r->FillColor), r->CornerRadius);
    if (r->StrokeWidth > 0 && r->StrokeColor.a != 0) {
      dl->AddRect(min, max, ToU32(r->StrokeColor), r->CornerRadius, 0, r->StrokeWidth);
    }
    return;
  }
  if (auto* c = dynamic_cast<Circle*>(o)) {
    ImVec2 centre{(min.x + max.x) / 2, (min.y + max.y) / 2};
    float radius = std::min(size.x, size.y) / 2;
    if (radius <= 0) return;
    if (c->FillColor.a != 0) dl->AddCircleFilled(centre, radius, ToU32(c->FillColor));
    if (c->StrokeWidth > 0 && c->StrokeColor.a != 0) {
      dl->AddCircle(centre, radius, ToU32(c->StrokeColor), 0, c->StrokeWidth);
    }
    return;
  }
  if (auto* t = dynamic_cast<Text*>(o)) {
    float textSize = t->TextSize > 0 ? t->TextSize : ThemeSize("text");
    Color color = t->ColorValue.a != 0 ? t->ColorValue : ThemeColor("foreground");
    DrawText(dl, t->Content, min, max, textSize, t->Style.bold, t->Align, color, false, {0, 0});
    return;
  }
  if (auto* l = dynamic_cast<Label*>(o)) {
    float textSize = l->TextSize > 0 ? l->TextSize : ThemeSize("text");
    if (l->Text == kCardPictogram) {
      DrawCardPictogram(dl, min, max, textSize, ThemeColor("foreground"));
      return;
    }
    // A label's minimum size holds half the theme's padding around its text on each side.
    ImVec2 inset{ThemeSize("padding") / 2, 0};
    DrawText(dl, l->Text, min, max, textSize, l->Style.bold, l->Alignment, ThemeColor("foreground"),
             l->Wrap == Wrapping::kWord, inset);
    return;
  }
  if (dynamic_cast<Button*>(o) != nullptr) {
    PushObjectID(*o);
    DrawButton(std::static_pointer_cast<Button>(object), min, size);
    ImGui::PopID();
    return;
  }
  if (dynamic_cast<Separator*>(o) != nullptr) {
    dl->AddRectFilled(min, max, ToU32(ThemeColor("separator")));
    return;
  }
  if (dynamic_cast<Entry*>(o) != nullptr) {
    PushObjectID(*o);
    DrawEntry(std::static_pointer_cast<Entry>(object), min, size);
    ImGui::PopID();
    return;
  }
  if (dynamic_cast<Select*>(o) != nullptr) {
    PushObjectID(*o);
    DrawSelect(std::static_pointer_cast<Select>(object), min, size);
    ImGui::PopID();
    return;
  }
  if (auto* sc = dynamic_cast<Scroll*>(o)) {
    PushObjectID(*o);
    DrawScroll(*sc, min, size);
    ImGui::PopID();
    return;
  }
  if (auto* w = dynamic_cast<BaseWidget*>(o)) {
    for (const auto& child : w->Renderer().Objects()) Draw(child, min);
  }
}

// The font atlas holds the Basic Multilingual Plane only (Dear ImGui's 16-bit glyph
// indices), so the card symbol U+1F4B3 that card rows show as their icon is drawn as a
// pictogram instead: a rounded card with a magnetic stripe, one text line high.
void Renderer::DrawCardPictogram(ImDrawList* dl, ImVec2 min, ImVec2 max, float size, Color color) {
  float h = std::floor(size * 0.75f);
  float w = std::floor(size * 1.1f);
  float x = std::floor(min.x + ThemeSize("padding") / 2);
  float y = std::floor(min.y + (max.y - min.y - h) / 2);
  ImU32 col = ToU32(color);
  dl->AddRect({x, y}, {x + w, y + h}, col, 2.f, 0, 1.2f);
  dl->AddRectFilled({x, y + h * 0.25f}, {x + w, y + h * 0.45f}, col);
  dl->AddRectFilled({x + w * 0.12f, y + h * 0.62f}, {x + w * 0.45f, y + h * 0.78f}, col);
}

void Renderer::DrawText(ImDrawList* dl, const std::string& text, ImVec2 min, ImVec2 max, float size,
                        bool bold, TextAlign align, Color color, bool wrap, ImVec2 inset) {
  ImFont* font = fonts_.Pick(size, bold);
  if (font == nullptr || text.empty()) return;
  std::string clean = SanitizeUtf8(text);
  const char* begin = clean.data();
  const char* end = begin + clean.size();
  float width = max.x - min.x - 2 * inset.x;
  float scale = size / font->FontSize;

  std::vector<std::pair<const char*, const char*>> lines;
  for (const char* p = begin; p <= end;) {
    const char* nl = std::find(p, end, '\n');
    if (!wrap || width <= 0) {
      lines.emplace_back(p, nl);
    } else {
      const char* s = p;
      do {
        const char* cut = font->CalcWordWrapPositionA(scale, s, nl, width);
        if (cut <= s && s < nl) {
          unsigned int ch = 0;
          cut = s + std::max(1, ImTextCharFromUtf8(&ch, s, nl));
        }
        lines.emplace_back(s, cut);
        s = cut;
        while (s < nl && (*s == ' ' || *s == '\t')) ++s;
      } while (s < nl);
    }
    if (nl == end) break;
    p = nl + 1;
  }

  float lineHeight = size;
  float total = lineHeight * static_cast<float>(lines.size());
  float y = min.y + std::max(0.f, (max.y - min.y - total) / 2);
  ImU32 col = ToU32(color);
  for (const auto& [s, e] : lines) {
    float lw = font->CalcTextSizeA(size, FLT_MAX, 0, s, e).x;
    float x = min.x + inset.x;
    if (align == TextAlign::kCenter) x = min.x + (max.x - min.x - lw) / 2;
    if (align == TextAlign::kTrailing) x = max.x - inset.x - lw;
    dl->AddText(font, size, {std::floor(x), std::floor(y)}, col, s, e);
    y += lineHeight;
  }
}

void Renderer::DrawButton(const std::shared_ptr<Button>& button, ImVec2 min, ImVec2 size) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  bool disabled = button->Disabled();
  bool hovered = false, held = false, clicked = false;
  if (size.x > 0 && size.y > 0) {
    ImGui::SetCursorScreenPos(min);
    clicked = ImGui::InvisibleButton("##button", size);
    hovered = ImGui::IsItemHovered();
    held = ImGui::IsItemActive();
  }
  Color bg;
  switch (button->Emphasis) {
    case Importance::kHigh:
      bg = ThemeColor("primary");
      break;
    case Importance::kSuccess:
      bg = ThemeColor("success");
      break;
    case Importance::kDanger:
      bg = ThemeColor("error");
      break;
    case Importance::kWarning:
      bg = ThemeColor("warning");
      break;
    case Importance::kMedium:
      bg = ThemeColor("button");
      break;
    case Importance::kLow:
      break;  // transparent until hovered
  }
  // A disabled button of a colour emphasis keeps its colour, dimmed (a connected card's
  // button stays green); the others take the disabled button colour.
  bool coloured = bg.a != 0 && button->Emphasis != Importance::kMedium;
  if (disabled && coloured) {
    bg = {static_cast<uint8_t>(bg.r / 2), static_cast<uint8_t>(bg.g / 2),
          static_cast<uint8_t>(bg.b / 2), static_cast<uint8_t>(bg.a / 2)};
  } else if (disabled) {
    bg = ThemeColor("disabledButton");
  }
  ImVec2 max = Add(min, size);
  float rounding = ThemeSize("inputRadius");
  if (bg.a != 0) dl->AddRectFilled(min, max, ToU32(bg), rounding);
  if (!disabled && (held || hovered)) {
    // Pressed and hovered shades lie over the emphasis colour, so a success button still
    // reads green while the pointer is on it.
    ImVec4 shade = ToVec4(ThemeColor(held ? "pressed" : "hover"));
    shade.w *= bg.a != 0 ? 0.45f : 1.f;
    dl->AddRectFilled(min, max, ImGui::ColorConvertFloat4ToU32(shade), rounding);
  }
  // The icon in a square of the theme's inline icon size, half a padding before the text;
  // the two centred together.
  Color ink = ThemeColor(disabled && !coloured ? "disabled" : "foreground");
  float textSize = ThemeSize("text");
  bool hasIcon = button->Icon && !button->Icon->glyph.empty();
  float iconSize = hasIcon ? ThemeSize("iconInline") : 0;
  float gap = hasIcon && !button->Text.empty() ? ThemeSize("padding") / 2 : 0;
  float textWidth = button->Text.empty() ? 0 : fonts_.Measure(button->Text, textSize, {}).width;
  float left = std::floor(min.x + (size.x - (iconSize + gap + textWidth)) / 2);
  if (hasIcon) {
    DrawText(dl, button->Icon->glyph, {left, min.y}, {left + iconSize, max.y}, textSize, false,
             TextAlign::kCenter, ink, false, {0, 0});
  }
  if (!button->Text.empty()) {
    float x = left + iconSize + gap;
    DrawText(dl, button->Text, {x, min.y}, {x + textWidth, max.y}, textSize, false,
             TextAlign::kLeading, ink, false, {0, 0});
  }
  if (clicked && !disabled) after_->push_back([button] { button->Tap(); });
}

void Renderer::DrawEntry(const std::shared_ptr<Entry>& entry, ImVec2 min, ImVec2 size) {
  if (size.x <= 0 || size.y <= 0) return;
  float textSize = fonts_.DefaultSize();
  ImGui::SetCursorScreenPos(min);
  const bool askFocus = focusFirstEntry_;
  if (focusFirstEntry_) {
    ImGui::SetKeyboardFocusHere();
    focusFirstEntry_ = false;
  }
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                      {ThemeSize("padding"), std::max(0.f, (size.y - textSize) / 2)});
  ImGui::SetNextItemWidth(size.x);
  // The entry's own buffer, holding its text and room to type: the same bytes from frame to
  // frame while it is drawn.
  EditBuffer& buffer = buffers_[entry->Serial()];
  buffer.drawn = true;
  const size_t needed = std::max<size_t>(256, entry->Text.size() + 64);
  if (buffer.bytes.size() < needed) {
    base::Cleanse(buffer.bytes.data(), buffer.bytes.size());
    buffer.bytes.assign(needed, 0);
  }
  std::copy(entry->Text.begin(), entry->Text.end(), buffer.bytes.begin());
  buffer.bytes[entry->Text.size()] = 0;
  ImGuiInputTextFlags flags =
      ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackResize;
  if (entry->Password) flags |= ImGuiInputTextFlags_Password;
  std::string hint = SanitizeUtf8(entry->PlaceHolder);
  bool submitted = ImGui::InputTextWithHint("##entry", hint.c_str(), buffer.bytes.data(),
                                            static_cast<int>(buffer.bytes.size()), flags,
                                            ResizeCallback, &buffer.bytes);
  ImGui::PopStyleVar();
  const ImGuiID id = ImGui::GetItemID();
  if (askFocus) {
    // The keyboard waits for it a few frames at most: ImGui hands the focus over in the next.
    focusAsked_ = id;
    focusFramesLeft_ = 3;
  }
  if (ImGui::IsItemActive() && focusAsked_ == id) {
    focusAsked_ = 0;  // it has the keyboard: what waited may come
    focusFramesLeft_ = 0;
  }
  if (entry->Password && ImGui::IsItemActive()) passwordStateId_ = id;
  if (entry->Password && id == passwordStateId_) passwordDrawn_ = true;
  std::string_view now(buffer.bytes.data());
  if (now != entry->Text) {
    if (entry->Password) {
      AssignWiping(entry->Text, now);
    } else {
      entry->Text.assign(now);
    }
    // The callback reads the entry's own text when it runs: no further copy of a secret.
    after_->push_back([entry] {
      if (entry->OnChanged) entry->OnChanged(entry->Text);
    });
  }
  if (submitted) {
    after_->push_back([entry] {
      if (entry->OnSubmitted) entry->OnSubmitted(entry->Text);
    });
  }
  if (entry->Password) base::Cleanse(buffer.bytes.data(), buffer.bytes.size());
}

void Renderer::DrawSelect(const std::shared_ptr<Select>& select, ImVec2 min, ImVec2 size) {
  if (size.x <= 0 || size.y <= 0) return;
  float textSize = fonts_.DefaultSize();
  ImGui::SetCursorScreenPos(min);
  if (focusFirstEntry_) {
    ImGui::SetKeyboardFocusHere();
    focusFirstEntry_ = false;
  }
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                      {ThemeSize("padding"), std::max(0.f, (size.y - textSize) / 2)});
  ImGui::SetNextItemWidth(size.x);
  std::string preview =
      SanitizeUtf8(select->Selected.empty() ? select->PlaceHolder : select->Selected);
  bool open = ImGui::BeginCombo("##select", preview.c_str());
  ImGui::PopStyleVar();
  if (!open) return;
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImGui::GetStyle().FramePadding);
  for (size_t i = 0; i < select->Options.size(); ++i) {
    const std::string& option = select->Options[i];
    bool chosen = option == select->Selected;
    ImGui::PushID(static_cast<int>(i));
    std::string text = SanitizeUtf8(option);
    if (ImGui::Selectable(text.c_str(), chosen)) {
      after_->push_back([select, option] { select->SetSelected(option); });
    }
    if (chosen) ImGui::SetItemDefaultFocus();
    ImGui::PopID();
  }
  ImGui::PopStyleVar();
  ImGui::EndCombo();
}

void Renderer::DrawScroll(Scroll& scroll, ImVec2 min, ImVec2 size) {
  if (size.x <= 0 || size.y <= 0) return;
  ImGui::SetCursorScreenPos(min);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
  if (ImGui::BeginChild("##scroll", size, false)) {
    ImVec2 origin = ImGui::GetCursorScreenPos();
    if (scroll.Content) {
      // Content taller than the view shares the width with the vertical scroll bar, so its
      // right edge is not drawn under the bar.
      const float bar = ImGui::GetStyle().ScrollbarSize;
      toolkit::Size laid = scroll.Content->GetSize();
      if (laid.height > size.y && laid.width > size.x - bar && size.x > bar) {
        scroll.Content->Resize({size.x - bar, laid.height});
      }
      Draw(scroll.Content, origin);
      toolkit::Size s = scroll.Content->GetSize();
      Position p = scroll.Content->GetPosition();
      // Tells ImGui how far the content reaches, which sets the scrolling range.
      ImGui::SetCursorScreenPos(origin);
      ImGui::Dummy({p.x + s.width, p.y + s.height});
    }
  }
  ImGui::EndChild();
  ImGui::PopStyleVar();
}

Renderer::DialogChrome& Renderer::ChromeOf(const DialogPtr& dialog) {
  auto& slot = chrome_[dialog->Serial()];
  const Dialog& d = *dialog;
  if (slot && slot->title == d.title && slot->message == d.message &&
      slot->confirm == d.confirmText && slot->dismiss == d.dismissText &&
      slot->content == d.content) {
    return *slot;
  }
  auto chrome = std::make_unique<DialogChrome>();
  chrome->title = d.title;
  chrome->message = d.message;
  chrome->confirm = d.confirmText;
  chrome->dismiss = d.dismissText;
  chrome->content = d.content;

  // The buttons hold the dialog while it shows (it may be shown by a non-owning reference,
  // which a weak pointer could not follow); the chrome goes when the dialog closes.
  DialogPtr held = dialog;
  std::vector<ObjectPtr> buttons;
  if (!d.dismissText.empty()) {
    auto b = NewButton(d.dismissText, [held] { held->Dismiss(); });
    buttons.push_back(b);
  }
  if (!d.confirmText.empty()) {
    auto b = NewButton(d.confirmText, [held] { held->Confirm(); });
    b->Emphasis = Importance::kHigh;
    buttons.push_back(b);
  }
  auto row = NewWithLayout(std::make_shared<CenterRowLayout>(), buttons);

  TextStyle bold;
  bold.bold = true;
  auto title = NewLabelWithStyle(d.title, TextAlign::kLeading, bold);
  title->TextSize = ThemeSize("subHeadingText");
  ObjectPtr centre = d.content;
  if (!centre && !d.message.empty()) {
    chrome->messageLabel = NewLabel(d.message);
    chrome->messageLabel->Wrap = Wrapping::kWord;
    centre = chrome->messageLabel;
  }
  std::vector<ObjectPtr> middle;
  if (centre) middle.push_back(centre);
  auto border = NewBorder(title, buttons.empty() ? nullptr : row, nullptr, nullptr, middle);
  chrome->body = NewPadded({border});
  slot = std::move(chrome);
  return *slot;
}

void Renderer::DrawDialogs(const std::vector<DialogPtr>& dialogs, size_t index, ImVec2 windowSize) {
  if (index >= dialogs.size()) return;
  const DialogPtr& dialog = dialogs[index];
  DialogChrome& chrome = ChromeOf(dialog);

  toolkit::Size min = chrome.body->MinSize();
  ImVec2 size{dialog->size.width, dialog->size.height};
  if (size.x <= 0 || size.y <= 0) {
    // Unsized: as wide as the text asks within bounds, as tall as its wrapped lines.
    float width = std::clamp(min.width, 320.f, std::max(320.f, windowSize.x - 40));
    float height = min.height;
    if (chrome.messageLabel) {
      float padding = ThemeSize("padding");
      float wrapWidth = width - 4 * padding;
      float textSize = ThemeSize("text");
      ImFont* font = fonts_.Pick(textSize, false);
      std::string clean = SanitizeUtf8(chrome.message);
      float wrapped =
          font ? font->CalcTextSizeA(textSize, FLT_MAX, wrapWidth, clean.c_str()).y : textSize;
      height += std::max(0.f, wrapped - chrome.messageLabel->MinSize().height);
    }
    size = {width, height};
  }
  size.x = std::max(size.x, min.width);
  size.y = std::max(size.y, min.height);
  // Never larger than the window: a dialog whose content asks for more than the window has
  // keeps its buttons on screen, and its scrolling content gives way.
  size.x = std::min(size.x, windowSize.x);
  size.y = std::min(size.y, windowSize.y);

  char id[64];
  std::snprintf(id, sizeof id, "##dialog%llu", static_cast<unsigned long long>(dialog->Serial()));
  const bool opening = !ImGui::IsPopupOpen(id);
  if (opening) ImGui::OpenPopup(id);
  ImGui::SetNextWindowPos({windowSize.x / 2, windowSize.y / 2}, ImGuiCond_Always, {0.5f, 0.5f});
  ImGui::SetNextWindowSize(size, ImGuiCond_Always);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleColor(ImGuiCol_PopupBg, ImVec4{0, 0, 0, 0});
  bool open = ImGui::BeginPopupModal(id, nullptr,
                                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
  if (!open) return;

  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 origin = ImGui::GetWindowPos();
  // The backdrop covers the whole window (and dialogs below this one), then the panel.
  dl->PushClipRectFullScreen();
  dl->AddRectFilled({0, 0}, windowSize, ToU32(ThemeColor("overlayBackground")));
  dl->PopClipRect();
  float rounding = ThemeSize("inputRadius");
  dl->AddRectFilled(origin, Add(origin, size), ToU32(ThemeColor("background")), rounding);
  dl->AddRect(origin, Add(origin, size), ToU32(ThemeColor("inputBorder")), rounding, 0,
              std::max(1.f, ThemeSize("inputBorder")));

  chrome.body->Move({0, 0});
  chrome.body->Resize({size.x, size.y});
  focusFirstEntry_ = opening;
  Draw(chrome.body, origin);
  focusFirstEntry_ = false;
  DrawDialogs(dialogs, index + 1, windowSize);
  ImGui::EndPopup();
}

}  // namespace orvane::toolkit::display
