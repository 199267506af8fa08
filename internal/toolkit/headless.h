#pragma once
// An application and windows without a display, for tests of GUI logic: windows keep their
// content and dialogs, RunOnUI queues functions that RunPending runs on the caller's thread.
#include <deque>
#include <mutex>

#include "internal/toolkit/window.h"

namespace orvane::toolkit {

class HeadlessWindow : public Window {
 public:
  explicit HeadlessWindow(std::string title = "") : title_(std::move(title)) {}
  void SetTitle(const std::string& title) override { title_ = title; }
  std::string Title() const override { return title_; }
  void SetIcon(const Image&) override {}
  void Resize(toolkit::Size size) override { size_ = size; }
  toolkit::Size GetSize() const { return size_; }
  void CenterOnScreen() override {}
  void SetContent(ObjectPtr content) override { content_ = std::move(content); }
  ObjectPtr Content() const override { return content_; }
  void SetCloseIntercept(std::function<void()> onClose) override { onClose_ = std::move(onClose); }
  void Show() override { visible_ = true; }
  void Hide() override { visible_ = false; }
  bool Visible() const override { return visible_; }
  void RequestFocus() override { ++focusRequests_; }
  void AddShortcut(Shortcut shortcut, std::function<void()> action) override;

  // What the user's actions do.
  void Close();                   // the close intercept, or hide
  bool TypeShortcut(Shortcut s);  // runs the action; false when none is bound
  int FocusRequests() const { return focusRequests_; }

 private:
  std::string title_;
  toolkit::Size size_;
  ObjectPtr content_;
  std::function<void()> onClose_;
  bool visible_ = false;
  int focusRequests_ = 0;
  std::vector<std::pair<Shortcut, std::function<void()>>> shortcuts_;
};

class HeadlessApp : public App {
 public:
  explicit HeadlessApp(std::string id = "test") : id_(std::move(id)) {}
  std::string ID() const override { return id_; }
  void SetTheme(std::shared_ptr<const Theme> theme) override;
  void SetIcon(const Image&) override {}
  WindowPtr NewWindow(const std::string& title) override;
  void Run() override { running_ = true; }
  void Quit() override { running_ = false; }
  void RunOnUI(std::function<void()> fn) override;
  bool SupportsTray() const override { return true; }
  void SetTrayMenu(Menu menu) override { menu_ = std::move(menu); }
  void SetTrayIcon(const Image&) override {}

  // Runs the queued functions; returns how many ran.
  int RunPending();
  const Menu& TrayMenu() const { return menu_; }
  bool Running() const { return running_; }

 private:
  std::string id_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  Menu menu_;
  bool running_ = false;
};

}  // namespace orvane::toolkit
