/*
 * Dialogs stack on their window: Window keeps an owning list with the newest last, and Dialog's
 * Show, Hide, Confirm and Dismiss act through the window it names. ShowDialog puts a dialog at the
 * back, moving it there if it is already listed. CloseDialog takes it out. Each marks showing_ and
 * calls DialogsChanged. The Show factories make and show a dialog; the New ones only make it, and
 * the caller sizes and shows it.
 */
#include "internal/toolkit/window.h"

#include <algorithm>

namespace orvane::toolkit {

void Dialog::Show() {
  // A dialog with no window is not shown, and showing_ stays as it was.
  if (!window_) return;
  auto self = weak_from_this().lock();
  // A dialog not owned by a shared_ptr is shown by reference; its owner keeps it alive.
  if (!self) self = std::shared_ptr<Dialog>(std::shared_ptr<Dialog>{}, this);
  window_->ShowDialog(self);
}

void Dialog::Hide() {
  // The window may hold the last reference: nothing of this dialog is touched after it.
  if (window_) {
    window_->CloseDialog(this);
  } else {
    showing_ = false;
  }
}

void Dialog::Confirm() {
  // onClosed is copied before Hide, since Hide may release the last reference and the member could
  // not be read afterwards.
  auto done = onClosed;
  Hide();
  if (done) done(true);
}

void Dialog::Dismiss() {
  auto done = onClosed;
  Hide();
  if (done) done(false);
}

void Window::ShowDialog(const DialogPtr& dialog) {
  // A null dialog is ignored; any other is bound to this window even if SetWindow named another
  // one.
  if (!dialog) return;
  dialog->window_ = this;
  dialog->showing_ = true;
  // Shown again: it comes to the front.
  auto it = std::find_if(dialogs_.begin(), dialogs_.end(),
                         [&](const DialogPtr& d) { return d.get() == dialog.get(); });
  DialogPtr keep = dialog;
  if (it != dialogs_.end()) {
    keep = *it;  // the owning reference, not an alias Dialog::Show made
    dialogs_.erase(it);
  }
  dialogs_.push_back(std::move(keep));
  DialogsChanged();
}

void Window::CloseDialog(Dialog* dialog) {
  auto it = std::find_if(dialogs_.begin(), dialogs_.end(),
                         [&](const DialogPtr& d) { return d.get() == dialog; });
  // A dialog not in the list is only marked hidden, and DialogsChanged is not called.
  if (it == dialogs_.end()) {
    if (dialog) dialog->showing_ = false;
    return;
  }
  DialogPtr closing = std::move(*it);  // kept alive until the window has been told
  dialogs_.erase(it);
  closing->showing_ = false;
  DialogsChanged();
}

namespace {

DialogPtr Make(Dialog::Kind kind, const std::string& title, Window& window) {
  // Made with make_shared so that Show, through weak_from_this, finds an owner and the window
  // shares ownership of it.
  auto d = std::make_shared<Dialog>();
  d->kind = kind;
  d->title = title;
  d->SetWindow(&window);
  return d;
}

}  // namespace

DialogPtr ShowInformation(const std::string& title, const std::string& message, Window& window) {
  auto d = Make(Dialog::Kind::kInformation, title, window);
  d->message = message;
  d->dismissText = "OK";
  window.ShowDialog(d);
  return d;
}

DialogPtr ShowError(const std::string& message, Window& window) {
  auto d = Make(Dialog::Kind::kError, "Error", window);
  d->message = message;
  d->dismissText = "OK";
  window.ShowDialog(d);
  return d;
}

DialogPtr ShowConfirm(const std::string& title, const std::string& message,
                      std::function<void(bool)> onClosed, Window& window) {
  auto d = Make(Dialog::Kind::kConfirm, title, window);
  d->message = message;
  d->confirmText = "Yes";
  d->dismissText = "No";
  d->onClosed = std::move(onClosed);
  window.ShowDialog(d);
  return d;
}

DialogPtr NewCustomConfirm(const std::string& title, const std::string& confirm,
                           const std::string& dismiss, ObjectPtr content,
                           std::function<void(bool)> onClosed, Window& window) {
  auto d = Make(Dialog::Kind::kConfirm, title, window);
  d->content = std::move(content);
  d->confirmText = confirm;
  d->dismissText = dismiss;
  d->onClosed = std::move(onClosed);
  return d;
}

DialogPtr NewCustom(const std::string& title, const std::string& dismiss, ObjectPtr content,
                    Window& window) {
  auto d = Make(Dialog::Kind::kCustom, title, window);
  d->content = std::move(content);
  d->dismissText = dismiss;
  return d;
}

}  // namespace orvane::toolkit
