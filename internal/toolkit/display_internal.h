#pragma once
// Shared by the display implementation's files (app.cpp, fonts.cpp, render.cpp); ImGui's
// headers stay behind this header, which nothing outside the display library includes.
#include <imgui.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/toolkit/theme.h"
#include "internal/toolkit/widget.h"
#include "internal/toolkit/window.h"

namespace orvane::toolkit::display {

// The fonts of the theme in one atlas shared by every window's ImGui context: regular and
// bold DejaVu Sans at the theme's text sizes. Built on the CPU; each window's GL context
// shares the one texture made from it.
class Fonts {
 public:
  // Loads the theme's fonts at its sizes; fails when a font file cannot be read.
  Result<> Build(const Theme& theme);
  ImFontAtlas* Atlas() { return &atlas_; }
  // The loaded font nearest to size in the style (drawn scaled to size).
  ImFont* Pick(float size, bool bold) const;
  float DefaultSize() const { return defaultSize_; }
  // Width and height of text as drawn at size, after sanitising it.
  toolkit::Size Measure(const std::string& text, float size, TextStyle style) const;
  // Bumped on every Build, so the GL texture is made again.
  int Generation() const { return generation_; }

 private:
  ImFontAtlas atlas_;
  std::vector<std::pair<float, ImFont*>> regular_, bold_;
  float defaultSize_ = 13;
  int generation_ = 0;
  std::string key_;  // the font files and sizes the atlas holds
};

// A theme colour as ImGui takes it (straight alpha; theme colours are premultiplied).
ImU32 ToU32(Color c);
ImVec4 ToVec4(Color c);
Color ThemeColor(std::string_view name);
float ThemeSize(std::string_view name);

// Maps the current theme onto an ImGui style.
void ApplyTheme(ImGuiStyle& style);

// Draws a window's content and its dialogs into the current ImGui frame. Keeps what must
// persist between frames (the dialogs' own buttons and labels); actions the user triggers
// are queued in `after` and run once the frame is drawn, since they may change the tree
// being walked.
class Renderer {
 public:
  explicit Renderer(Fonts& fonts) : fonts_(fonts) {}
  ~Renderer();
  void Frame(const ObjectPtr& content, const std::vector<DialogPtr>& dialogs, ImVec2 size,
             std::vector<std::function<void()>>& after);

 private:
  // A dialog's title, text and buttons as objects laid out with its content.
  struct DialogChrome {
    std::string title, message, confirm, dismiss;
    ObjectPtr content;
    std::shared_ptr<Label> messageLabel;
    ContainerPtr body;
  };
  void Draw(const ObjectPtr& object, ImVec2 origin);
  void DrawText(ImDrawList* dl, const std::string& text, ImVec2 min, ImVec2 max, float size,
                bool bold, TextAlign align, Color color, bool wrap, ImVec2 inset);
  void DrawCardPictogram(ImDrawList* dl, ImVec2 min, ImVec2 max, float size, Color color);
  void DrawButton(const std::shared_ptr<Button>& button, ImVec2 min, ImVec2 size);
  void DrawEntry(const std::shared_ptr<Entry>& entry, ImVec2 min, ImVec2 size);
  void DrawSelect(const std::shared_ptr<Select>& select, ImVec2 min, ImVec2 size);
  void DrawScroll(Scroll& scroll, ImVec2 min, ImVec2 size);
  void DrawDialogs(const std::vector<DialogPtr>& dialogs, size_t index, ImVec2 windowSize);
  DialogChrome& ChromeOf(const DialogPtr& dialog);

  Fonts& fonts_;
  std::vector<std::function<void()>>* after_ = nullptr;
  std::map<const Dialog*, std::unique_ptr<DialogChrome>> chrome_;
  std::vector<const Dialog*> lastDialogs_;
  bool focusFirstEntry_ = false;  // a dialog just opened: its first entry takes the keyboard
  std::vector<char> buffer_;      // the entry being edited; wiped after masked entries
  ImGuiID passwordStateId_ = 0;   // the masked entry whose text ImGui's edit state holds
};

}  // namespace orvane::toolkit::display
