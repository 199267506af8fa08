#include "internal/toolkit/headless.h"

namespace orvane::toolkit {

void HeadlessWindow::AddShortcut(Shortcut shortcut, std::function<void()> action) {
  for (auto& [s, a] : shortcuts_) {
    if (s == shortcut) {
      a = std::move(action);
      return;
    }
  }
  shortcuts_.emplace_back(shortcut, std::move(action));
}

void HeadlessWindow::Close() {
  if (onClose_) {
    auto intercept = onClose_;
    intercept();
  } else {
    Hide();
  }
}

bool HeadlessWindow::TypeShortcut(Shortcut shortcut) {
  for (const auto& [s, a] : shortcuts_) {
    if (s == shortcut && a) {
      auto action = a;  // the action may add or replace shortcuts
      action();
      return true;
    }
  }
  return false;
}

void HeadlessApp::SetTheme(std::shared_ptr<const Theme> theme) {
  SetCurrentTheme(std::move(theme));
}

WindowPtr HeadlessApp::NewWindow(const std::string& title) {
  return std::make_shared<HeadlessWindow>(title);
}

void HeadlessApp::RunOnUI(std::function<void()> fn) {
  if (!fn) return;
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(fn));
}

// Runs what was queued when it was called; what those functions queue waits for the next call,
// so a function that queues itself again cannot keep this loop going.
int HeadlessApp::RunPending() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(queue_);
  }
  int ran = 0;
  for (auto& fn : batch) {
    fn();
    ++ran;
  }
  return ran;
}

}  // namespace orvane::toolkit
