#pragma once
// Shared by the display implementation's files (app.cpp, fonts.cpp, render.cpp); ImGui's
// headers stay behind this header, which nothing outside the display library includes.
#include <imgui.h>

#include <deque>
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

// What the keyboard gave a window, kept until a frame takes it. ImGui 1.86 sees a key as held
// or not when a frame starts, so a press and its release before the next frame (a short tap
// while a frame is slow) would never be seen; and a frame drops the characters it gets while no
// entry has the keyboard, so those typed while a dialog opens wait until its entry has taken
// the keyboard (Renderer::HoldsInput). Keys and characters keep the order they came in.
class InputQueue {
 public:
  // A key as GLFW reports it (action GLFW_PRESS, GLFW_RELEASE or GLFW_REPEAT).
  struct Key {
    int key = 0, scancode = 0, action = 0, mods = 0;
  };
  InputQueue() = default;
  InputQueue(const InputQueue&) = delete;
  InputQueue& operator=(const InputQueue&) = delete;
  ~InputQueue();

  void PushKey(const Key& key);
  void PushChar(unsigned int c);
  // Before a frame starts: unless hold, the events in the order they came, keys to keySink and
  // characters to io's queue, up to a second change of one key, which waits for the next frame
  // with what follows it. Whether anything waits.
  bool Replay(ImGuiIO& io, const std::function<void(const Key&)>& keySink, bool hold);
  bool Pending() const { return !events_.empty(); }
  // After a frame: the storage of ImGui's character queue zeroed (a PIN's digits pass there).
  static void WipeTaken(ImGuiIO& io);

 private:
  struct Event {
    bool isChar = false;
    Key key;
    unsigned int c = 0;
  };
  std::deque<Event> events_;
};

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
  // Whether the keyboard's input should wait before the next frame: a dialog is about to open
  // (it is shown but not drawn yet) or has opened and its first entry has not taken the
  // keyboard yet (ImGui gives the focus a frame after it is asked for).
  bool HoldsInput(const std::vector<DialogPtr>& dialogs) const;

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
  // The end of a frame: the edit buffers of entries no longer drawn, and ImGui's edit state of
  // a masked entry that is no longer edited or drawn, wiped.
  void WipeLeftovers();

  // The text of one entry as ImGui edits it: handed to ImGui while the entry is drawn, grown
  // as ImGui asks (never larger than that), kept from frame to frame while the entry is drawn,
  // and wiped and freed once it is not.
  struct EditBuffer {
    std::vector<char> bytes;
    bool drawn = false;  // in this frame
  };

  Fonts& fonts_;
  std::vector<std::function<void()>>* after_ = nullptr;
  // By serial, not address: a dialog or entry made after one has gone may take its address.
  std::map<uint64_t, std::unique_ptr<DialogChrome>> chrome_;
  std::vector<uint64_t> lastDialogs_;       // the dialogs drawn in the last frame
  std::map<uint64_t, EditBuffer> buffers_;  // by the entry's serial
  bool focusFirstEntry_ = false;  // a dialog just opened: its first entry takes the keyboard
  ImGuiID focusAsked_ = 0;        // the entry given the keyboard, until it has it
  int focusFramesLeft_ = 0;       // frames the input still waits for it
  ImGuiID passwordStateId_ = 0;   // the masked entry whose text ImGui's edit state holds
  bool passwordDrawn_ = false;    // that entry was drawn in this frame
};

}  // namespace orvane::toolkit::display
