// The keyboard's events as a window's callbacks get them, handed to ImGui frame by frame.
#include <GLFW/glfw3.h>

#include <algorithm>

#include "internal/base/memory.h"
#include "internal/toolkit/display_internal.h"

namespace orvane::toolkit::display {

InputQueue::~InputQueue() {
  for (Event& e : events_) base::Cleanse(&e, sizeof e);
}

void InputQueue::PushKey(const Key& key) { events_.push_back({.isChar = false, .key = key}); }

void InputQueue::PushChar(unsigned int c) { events_.push_back({.isChar = true, .c = c}); }

bool InputQueue::Replay(ImGuiIO& io, const std::function<void(const Key&)>& keySink, bool hold) {
  if (hold) return !events_.empty();
  std::vector<int> changed;
  while (!events_.empty()) {
    Event& e = events_.front();
    if (e.isChar) {
      io.AddInputCharacter(e.c);
    } else {
      const bool change = e.key.action == GLFW_PRESS || e.key.action == GLFW_RELEASE;
      if (change && std::find(changed.begin(), changed.end(), e.key.key) != changed.end()) break;
      if (change) changed.push_back(e.key.key);
      keySink(e.key);
    }
    // A PIN's digits pass here as keys and characters: none stays behind in the queue's
    // storage.
    base::Cleanse(&events_.front(), sizeof(Event));
    events_.pop_front();
  }
  return !events_.empty();
}

void InputQueue::WipeTaken(ImGuiIO& io) {
  ImVector<ImWchar>& typed = io.InputQueueCharacters;
  if (typed.Capacity > 0) base::Cleanse(typed.Data, sizeof(ImWchar) * typed.Capacity);
}

}  // namespace orvane::toolkit::display
