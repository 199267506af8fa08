#pragma once
// The debug dialog behind Ctrl+Shift+D: unlocks a debug session with a one-time code, or ends
// the running one. Its texts are fixed English: it is for support engineers.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/toolkit/widget.h"
#include "internal/toolkit/window.h"

namespace orvane::gui::dialogs {

// Limits how fast one-time codes can be tried, so the million six-digit codes cannot be gone
// through by hand or by a program driving the window: after the n-th wrong code in a row a
// wait of 2^(n-1) seconds (1, 2, 4, … capped at 60) during which no code is checked at all. A
// valid code clears the count.
//
// Thread-safety: all members may be called from any thread.
class UnlockAttempts {
 public:
  using Validator = std::function<bool(std::string_view code)>;

  // clock and validate default to the system clock and debug::ValidateTOTP.
  explicit UnlockAttempts(const base::Clock* clock = nullptr, Validator validate = nullptr);

  enum class Outcome { kValid, kInvalid, kLockedOut };
  // Checks code unless a wait is running (kLockedOut, the validator not called).
  Outcome Verify(std::string_view code);
  // What is left of the running wait (0 when none).
  base::Duration Wait() const;
  int Failures() const;

  static constexpr base::Duration kFirstWait = std::chrono::seconds(1);
  static constexpr base::Duration kMaxWait = std::chrono::seconds(60);

 private:
  const base::Clock& clock_;
  Validator validate_;
  mutable std::mutex mu_;
  int failures_ = 0;
  base::TimePoint lockedUntil_{};
};

// The process's limiter, shared by every debug dialog, so closing and reopening the dialog
// does not reset the wait.
UnlockAttempts& DefaultUnlockAttempts();

// The remaining time of a session as the dialog shows it, rounded to the nearest second:
// 9m42s, 42s, 0s.
std::string FormatRemaining(base::Duration d);

// "Too many wrong codes. Try again in N seconds." (N the wait rounded up, at least 1; "1
// second").
std::string LockedOutText(base::Duration wait);

// The dialog and the widgets a test (or the renderer) works with; entry is null for the
// dialog of a running session.
struct DebugDialog {
  toolkit::DialogPtr dialog;
  std::shared_ptr<toolkit::Entry> entry;
};

// Opens the debug dialog on window: the running session's remaining time and a Disable
// button, or the code entry with Verify (through attempts). The unlock key is never shown.
DebugDialog ShowDebugDialog(toolkit::Window& window,
                            UnlockAttempts& attempts = DefaultUnlockAttempts());

}  // namespace orvane::gui::dialogs
