#include "internal/gui/dialogs/pin_dialog.h"

#include <openssl/crypto.h>

#include "internal/i18n/i18n.h"
#include "internal/toolkit/layout.h"

namespace orvane::gui::dialogs {

using i18n::T;

PINDialog ShowPINDialog(toolkit::Window& window, PINDialogCallback callback) {
  PINDialog out;
  out.entry = toolkit::NewPasswordEntry();
  out.entry->Password = true;
  out.entry->PlaceHolder = T("pin.placeholder");
  out.info = toolkit::NewLabel(T("pin.info"));
  out.info->Wrap = toolkit::Wrapping::kWord;
  auto content = toolkit::NewVBox({out.info, out.entry});

  // The dialog holds its content and the content the entry: weak references avoid cycles.
  std::weak_ptr<toolkit::Entry> weakEntry = out.entry;
  toolkit::Window* win = &window;
  // The dialog ends once: a second confirmation (Return and a click on Sign in one frame) or a
  // dismissal after it finds the entry wiped and does nothing.
  auto ended = std::make_shared<bool>(false);
  out.dialog = toolkit::NewCustomConfirm(
      T("pin.title"), T("pin.sign"), T("app.cancel"), content,
      [weakEntry, win, ended, callback = std::move(callback)](bool confirmed) {
        auto entry = weakEntry.lock();
        if (!entry || *ended) return;
        *ended = true;
        if (!confirmed) {
          entry->Wipe();
          return;
        }
        if (entry->Text.empty()) {
          entry->Wipe();
          toolkit::ShowError(T("pin.empty_error"), *win);
          return;
        }
        std::string pin = entry->Text;
        entry->Wipe();
        if (callback) callback(pin);
        OPENSSL_cleanse(pin.data(), pin.size());
      },
      window);
  // Return and the keypad's Enter confirm, as the Sign button does.
  std::weak_ptr<toolkit::Dialog> weakDialog = out.dialog;
  out.entry->OnSubmitted = [weakDialog](const std::string&) {
    if (auto d = weakDialog.lock(); d && d->Showing()) d->Confirm();
  };
  out.dialog->Resize({400, 180});
  out.dialog->Show();
  return out;
}

}  // namespace orvane::gui::dialogs
