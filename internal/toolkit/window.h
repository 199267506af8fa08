#pragma once
// Applications, windows and dialogs as the GUI code sees them. Interfaces: the display
// implementation lives in app.h; headless.h has one for tests that records what is shown.
//
// Thread-safety: everything here runs on the UI thread, except App::RunOnUI, which any
// thread may call.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/toolkit/canvas.h"
#include "internal/toolkit/theme.h"
#include "internal/toolkit/widget.h"

namespace orvane::toolkit {

// An RGBA image, 8 bits per component, rows top to bottom.
struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

enum KeyModifier : unsigned { kModShift = 1, kModControl = 2, kModAlt = 4, kModSuper = 8 };

struct Shortcut {
  char key = 0;  // an upper-case letter or digit
  unsigned modifiers = 0;
  bool operator==(const Shortcut&) const = default;
};

class Window;

// A dialog over its window, modal: the window takes no input while it shows.
class Dialog : public std::enable_shared_from_this<Dialog> {
 public:
  enum class Kind { kInformation, kError, kConfirm, kCustom };

  Kind kind = Kind::kCustom;
  std::string title;
  std::string message;      // information, error and confirm texts
  ObjectPtr content;        // custom content (confirm and custom dialogs)
  std::string confirmText;  // empty: no confirm button
  std::string dismissText;  // "OK" for information and error
  std::function<void(bool confirmed)> onClosed;
  toolkit::Size size;  // 0 × 0: the content's minimum size

  void Resize(toolkit::Size s) { size = s; }
  void Show();  // shows it on its window
  void Hide();  // closes it without calling onClosed
  // What the buttons do: close the dialog, then call onClosed(true/false).
  void Confirm();
  void Dismiss();
  bool Showing() const { return showing_; }
  // This dialog's own number (NewSerial): the renderer's identity of it.
  uint64_t Serial() const { return serial_; }
  // The window it shows on (the factories below set it).
  void SetWindow(Window* window) { window_ = window; }
  Window* GetWindow() const { return window_; }

 private:
  friend class Window;
  uint64_t serial_ = NewSerial();
  Window* window_ = nullptr;
  bool showing_ = false;
};
using DialogPtr = std::shared_ptr<Dialog>;

class Window {
 public:
  virtual ~Window() = default;
  virtual void SetTitle(const std::string& title) = 0;
  virtual std::string Title() const = 0;
  virtual void SetIcon(const Image& icon) = 0;
  virtual void Resize(toolkit::Size size) = 0;
  virtual void CenterOnScreen() = 0;
  virtual void SetContent(ObjectPtr content) = 0;
  virtual ObjectPtr Content() const = 0;
  // Called instead of closing when the user closes the window.
  virtual void SetCloseIntercept(std::function<void()> onClose) = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual bool Visible() const = 0;
  virtual void RequestFocus() = 0;
  virtual void AddShortcut(Shortcut shortcut, std::function<void()> action) = 0;

  // Dialogs shown on this window, oldest first; the last one takes the input.
  const std::vector<DialogPtr>& Dialogs() const { return dialogs_; }
  void ShowDialog(const DialogPtr& dialog);
  void CloseDialog(Dialog* dialog);

 protected:
  virtual void DialogsChanged() {}

 private:
  std::vector<DialogPtr> dialogs_;
};
using WindowPtr = std::shared_ptr<Window>;

// The standard dialogs, made and shown on window.
DialogPtr ShowInformation(const std::string& title, const std::string& message, Window& window);
DialogPtr ShowError(const std::string& message, Window& window);
DialogPtr ShowConfirm(const std::string& title, const std::string& message,
                      std::function<void(bool)> onClosed, Window& window);
// Made but not shown (callers resize them first).
DialogPtr NewCustomConfirm(const std::string& title, const std::string& confirm,
                           const std::string& dismiss, ObjectPtr content,
                           std::function<void(bool)> onClosed, Window& window);
DialogPtr NewCustom(const std::string& title, const std::string& dismiss, ObjectPtr content,
                    Window& window);

// One menu entry of the tray menu.
struct MenuItem {
  std::string label;
  std::function<void()> action;
  bool separator = false;  // a separator line; label and action unused
  bool isQuit = false;     // the menu's quit item
};
struct Menu {
  std::string label;
  std::vector<MenuItem> items;
};

class App {
 public:
  virtual ~App() = default;
  virtual std::string ID() const = 0;
  virtual void SetTheme(std::shared_ptr<const Theme> theme) = 0;
  virtual void SetIcon(const Image& icon) = 0;
  virtual WindowPtr NewWindow(const std::string& title) = 0;
  // Runs the event loop on the calling (main) thread until Quit.
  virtual void Run() = 0;
  virtual void Quit() = 0;
  // Queues fn to run on the UI thread and wakes the loop; never waits.
  // Functions queued once the loop has ended are dropped; the App must outlive every task
  // that may call this.
  virtual void RunOnUI(std::function<void()> fn) = 0;
  // A desktop application with a system tray; the menu and icon show once a tray host runs.
  virtual bool SupportsTray() const = 0;
  virtual void SetTrayMenu(Menu menu) = 0;
  virtual void SetTrayIcon(const Image& icon) = 0;
};

}  // namespace orvane::toolkit
