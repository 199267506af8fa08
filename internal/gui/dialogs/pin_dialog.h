#pragma once
// The PIN dialog of the test signature.
#include <functional>
#include <memory>
#include <string>

#include "internal/toolkit/widget.h"
#include "internal/toolkit/window.h"

namespace orvane::gui::dialogs {

// Gets the PIN exactly as typed, on the UI thread. The text is wiped when the call returns:
// a callback that keeps the PIN beyond the call copies it and wipes its copy.
using PINDialogCallback = std::function<void(const std::string& pin)>;

// The dialog and the widgets a test (or the renderer) works with.
struct PINDialog {
  toolkit::DialogPtr dialog;
  std::shared_ptr<toolkit::Entry> entry;  // masked
  std::shared_ptr<toolkit::Label> info;
};

// Opens the PIN dialog on window. Confirming (the Sign button, or Return or the keypad's Enter
// in the entry) with a PIN calls callback with it, exactly as typed; confirming an empty entry
// shows pin.empty_error instead. The dialog ends once: a second confirmation does nothing.
// However the dialog ends, the entry's text is wiped; the PIN is never logged.
PINDialog ShowPINDialog(toolkit::Window& window, PINDialogCallback callback);

}  // namespace orvane::gui::dialogs
