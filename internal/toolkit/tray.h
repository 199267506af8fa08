#pragma once
// A system-tray icon with a menu over the freedesktop system tray protocol (XEmbed): the icon
// is a small X window docked into the tray host that owns _NET_SYSTEM_TRAY_S<screen>; it docks
// again whenever a tray host appears later (the MANAGER announcement), and without a host it
// simply waits, without error. A click opens the menu as a small override-redirect window.
//
// Runs on a thread of its own with its own X connection; menu actions are handed to the UI
// thread through post.
#include <functional>
#include <memory>

#include "internal/base/error.h"
#include "internal/toolkit/window.h"

namespace orvane::toolkit {

class TrayIcon {
 public:
  using Poster = std::function<void(std::function<void()>)>;

  // Fails only when the display cannot be opened.
  static Result<std::unique_ptr<TrayIcon>> Start(Poster post);
  virtual ~TrayIcon() = default;  // stops the thread and closes the connection

  virtual void SetIcon(const Image& icon) = 0;
  virtual void SetMenu(Menu menu) = 0;
  // Docked into a tray host right now.
  virtual bool Docked() const = 0;
};

}  // namespace orvane::toolkit
