/*
 * Rate-limits one-time-code tries and builds the debug dialog that either ends a running session
 * or unlocks a new one. UnlockAttempts keeps a failure count and a lock-out deadline under one
 * mutex. Verify refuses to consult the validator before the deadline, and Wait reports what is
 * left of it. The unlock dialog's Verify button sends the typed code through the shared limiter,
 * then shows success, "invalid code" or the locked-out text built from Wait.
 */
#include "internal/gui/dialogs/debug_dialog.h"

#include <algorithm>

#include "internal/base/format.h"
#include "internal/debug/debug.h"
#include "internal/toolkit/layout.h"

namespace orvane::gui::dialogs {

using namespace std::chrono;

UnlockAttempts::UnlockAttempts(const base::Clock* clock, Validator validate)
    : clock_(clock != nullptr ? *clock : base::SystemClock()),
      validate_(validate ? std::move(validate) : Validator([](std::string_view code) {
        return debug::ValidateTOTP(code);
      })) {}

UnlockAttempts::Outcome UnlockAttempts::Verify(std::string_view code) {
  std::lock_guard lock(mu_);
  const base::TimePoint now = clock_.Now();
  // During a wait the code is not checked and the failure count does not grow, so tries made while
  // locked out do not lengthen the wait.
  if (now < lockedUntil_) return Outcome::kLockedOut;
  if (validate_(code)) {
    failures_ = 0;
    lockedUntil_ = {};
    return Outcome::kValid;
  }
  ++failures_;
  base::Duration wait = kMaxWait;
  // The 1st failure waits 1s, the 3rd 4s and the 6th 32s. From the 7th on the shift is skipped and
  // the wait is kMaxWait (60s), which also keeps the shift from growing without bound.
  if (failures_ <= 6) wait = std::min(kMaxWait, kFirstWait * (int64_t{1} << (failures_ - 1)));
  // The deadline counts from this failed try, not from any earlier deadline.
  lockedUntil_ = now + duration_cast<system_clock::duration>(wait);
  return Outcome::kInvalid;
}

base::Duration UnlockAttempts::Wait() const {
  std::lock_guard lock(mu_);
  const base::TimePoint now = clock_.Now();
  return now < lockedUntil_ ? base::Duration(lockedUntil_ - now) : base::Duration(0);
}

int UnlockAttempts::Failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

UnlockAttempts& DefaultUnlockAttempts() {
  static UnlockAttempts attempts;
  return attempts;
}

std::string FormatRemaining(base::Duration d) {
  if (d <= base::Duration(0)) return "0s";
  // Half a second and more rounds up.
  int64_t secs = duration_cast<seconds>(d + milliseconds(500)).count();
  int64_t mins = secs / 60;
  secs %= 60;
  if (mins == 0) return base::Sprintf("%ds", secs);
  return base::Sprintf("%dm%ds", mins, secs);
}

std::string LockedOutText(base::Duration wait) {
  // Adding one second less a nanosecond rounds any fraction up: 1.2s shows as 2 seconds and
  // exactly 3s as 3. The floor of 1 covers a wait that has just ended.
  int64_t secs = duration_cast<seconds>(wait + seconds(1) - nanoseconds(1)).count();
  if (secs < 1) secs = 1;
  return base::Sprintf("Too many wrong codes. Try again in %d %s.", secs,
                       secs == 1 ? "second" : "seconds");
}

namespace {

DebugDialog ShowActiveSession(toolkit::Window& window) {
  DebugDialog out;
  toolkit::Window* win = &window;
  out.dialog = toolkit::ShowConfirm(
      "Debug Mode", "Debug mode is active.\nRemaining: " + FormatRemaining(debug::RemainingTime()),
      [win](bool confirmed) {
        // Keep Active leaves the session running; only Disable ends it.
        if (!confirmed) return;
        debug::Disable();
        toolkit::ShowInformation("Debug Mode", "Debug mode deactivated.", *win);
      },
      window);
  out.dialog->confirmText = "Disable";
  out.dialog->dismissText = "Keep Active";
  return out;
}

DebugDialog ShowUnlock(toolkit::Window& window, UnlockAttempts& attempts) {
  DebugDialog out;
  out.entry = toolkit::NewEntry();
  out.entry->PlaceHolder = "000000";
  auto content = toolkit::NewVBox({toolkit::NewLabel("Enter verification code:"), out.entry});
  std::weak_ptr<toolkit::Entry> weakEntry = out.entry;
  toolkit::Window* win = &window;
  UnlockAttempts* limiter = &attempts;
  out.dialog = toolkit::NewCustomConfirm(
      "Debug Mode", "Verify", "Cancel", content,
      [weakEntry, win, limiter](bool confirmed) {
        auto entry = weakEntry.lock();
        // The callback holds the entry only weakly, so once the entry is gone the answer is
        // dropped.
        if (!entry) return;
        if (!confirmed) {
          entry->Wipe();
          return;
        }
        std::string code = entry->Text;
        // The code is copied out before the wipe, so Verify still gets it while the field is
        // cleared on either button.
        entry->Wipe();
        switch (limiter->Verify(code)) {
          case UnlockAttempts::Outcome::kValid:
            debug::Enable(minutes(10));
            toolkit::ShowInformation("Debug Mode",
                                     "Debug mode activated for 10 minutes.\n\nAll output is "
                                     "being captured to logs/debug.log",
                                     *win);
            break;
          case UnlockAttempts::Outcome::kInvalid:
            toolkit::ShowError("invalid code", *win);
            break;
          case UnlockAttempts::Outcome::kLockedOut:
            // On kLockedOut the remaining time is read back from the limiter, so the message names
            // the wait still to go.
            toolkit::ShowError(LockedOutText(limiter->Wait()), *win);
            break;
        }
      },
      window);
  out.dialog->Resize({300, 160});
  out.dialog->Show();
  return out;
}

}  // namespace

DebugDialog ShowDebugDialog(toolkit::Window& window, UnlockAttempts& attempts) {
  if (debug::IsEnabled()) return ShowActiveSession(window);
  return ShowUnlock(window, attempts);
}

}  // namespace orvane::gui::dialogs
