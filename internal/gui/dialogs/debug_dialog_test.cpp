/*
 * Tests the debug dialog's time texts, the growing wait between wrong unlock codes in
 * UnlockAttempts, and the dialog flow on a headless window. The fixture starts debug on a manual
 * clock and builds valid and wrong codes from the same secret and clock. Tests press Confirm or
 * Dismiss, then read the newest dialog the window shows. Every session is ended in TearDown, so
 * each test starts with debug mode off.
 */
#include "internal/gui/dialogs/debug_dialog.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "internal/base/log.h"
#include "internal/debug/debug.h"
#include "internal/toolkit/headless.h"
#include "testing/temp_dir.h"

namespace orvane::gui::dialogs {
namespace {

using namespace std::chrono;
using Outcome = UnlockAttempts::Outcome;

TEST(DebugDialogText, RemainingTimeInMinutesAndSeconds) {
  // Time is rounded to the nearest second, with a half rounding up: 42.499s gives 42s, 59.5s gives
  // 1m0s, and 9m41.6s gives 9m42s. Zero and negative times show 0s.
  const std::pair<base::Duration, std::string> cases[] = {
      {minutes(9) + milliseconds(41600), "9m42s"},
      {seconds(42), "42s"},
      {seconds(42) + milliseconds(499), "42s"},
      {milliseconds(59500), "1m0s"},
      {minutes(10), "10m0s"},
      {milliseconds(400), "0s"},
      {base::Duration(0), "0s"},
      {-seconds(3), "0s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatRemaining(d), want) << d.count();
}

TEST(DebugDialogText, LockedOutTextRoundsTheWaitUp) {
  // Here the wait is rounded up instead: 1.2s gives 2 seconds, and 0.3s gives the singular "1
  // second".
  EXPECT_EQ(LockedOutText(milliseconds(1200)), "Too many wrong codes. Try again in 2 seconds.");
  EXPECT_EQ(LockedOutText(seconds(60)), "Too many wrong codes. Try again in 60 seconds.");
  EXPECT_EQ(LockedOutText(milliseconds(300)), "Too many wrong codes. Try again in 1 second.");
}

TEST(UnlockAttemptsTest, EachWrongCodeDoublesTheWaitUpToAMinute) {
  base::ManualClock clock(sys_days(year(2026) / 1 / 1));
  int checks = 0;
  UnlockAttempts attempts(&clock, [&](std::string_view code) {
    ++checks;
    return code == "123456";
  });
  // The wait doubles with each failure (1, 2, 4 … 32 seconds). The seventh would be 64 seconds, so
  // it is capped at 60 and stays there.
  const int waits[] = {1, 2, 4, 8, 16, 32, 60, 60, 60};
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    // Each wrong code reaches the checker once, so checks follows i + 1.
    EXPECT_EQ(attempts.Verify("000000"), Outcome::kInvalid);
    EXPECT_EQ(checks, i + 1);
    EXPECT_EQ(attempts.Wait(), seconds(waits[i]));
    // During the wait even the right code is not checked.
    EXPECT_EQ(attempts.Verify("123456"), Outcome::kLockedOut);
    // One millisecond before the wait ends, the right code is still refused, and the checker is
    // not called.
    clock.Advance(seconds(waits[i]) - milliseconds(1));
    EXPECT_EQ(attempts.Verify("123456"), Outcome::kLockedOut);
    EXPECT_EQ(checks, i + 1);
    clock.Advance(milliseconds(1));
    // Once the full wait has passed, Wait reports zero.
    EXPECT_EQ(attempts.Wait(), base::Duration(0));
  }
  // A valid code clears the failure count, so the next wrong code waits 1 second again.
  EXPECT_EQ(attempts.Verify("123456"), Outcome::kValid);
  EXPECT_EQ(attempts.Failures(), 0);
  // After a valid code the count starts again.
  EXPECT_EQ(attempts.Verify("999999"), Outcome::kInvalid);
  EXPECT_EQ(attempts.Wait(), seconds(1));
}

class DebugDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data home points to the temporary folder, and debug::Init takes the manual clock, so the
    // tests control the session's time.
    env_.Set("XDG_DATA_HOME", dir_.path().string());
    debug::Init(clock_);
  }
  void TearDown() override {
    // Ends any session and gives debug the system clock back, so the manual clock and session
    // state do not carry into other tests.
    debug::Disable();
    debug::Init(base::SystemClock());
    base::UninstallStructuredLogger();
  }
  std::string ValidCode() const {
    std::string key = debug::detail::AssembleSecret();
    // The code is the TOTP of the manual clock's current second. The key is cleansed right after,
    // so the secret does not stay in memory.
    std::string code = debug::detail::GenerateTOTP(
        key, duration_cast<seconds>(clock_.Now().time_since_epoch()).count());
    OPENSSL_cleanse(key.data(), key.size());
    return code;
  }
  std::string WrongCode() const {
    std::string valid = ValidCode();
    // A code outside the window of accepted steps is certainly not valid now.
    std::string key = debug::detail::AssembleSecret();
    std::string far = debug::detail::GenerateTOTP(
        key, duration_cast<seconds>(clock_.Now().time_since_epoch()).count() + 3600);
    OPENSSL_cleanse(key.data(), key.size());
    // A code an hour ahead is used only if it differs from the current one and does not validate;
    // otherwise "abcdef" serves.
    return far != valid && !debug::ValidateTOTP(far) ? far : "abcdef";
  }
  toolkit::DialogPtr Last() const {
    return window_.Dialogs().empty() ? nullptr : window_.Dialogs().back();
  }
  // Every text shown on the window's dialogs.
  std::string ShownTexts() const {
    // Collects titles, messages and the text of every label and entry on all open dialogs, so a
    // test can search everything shown.
    std::string all;
    for (const auto& d : window_.Dialogs()) {
      all += d->title + "\n" + d->message + "\n";
      toolkit::Walk(d->content, [&](const toolkit::ObjectPtr& o) {
        if (auto l = std::dynamic_pointer_cast<toolkit::Label>(o)) all += l->Text + "\n";
        if (auto e = std::dynamic_pointer_cast<toolkit::Entry>(o)) all += e->Text + "\n";
      });
    }
    return all;
  }

  orvane::testing::TempDir dir_;
  orvane::testing::ScopedEnv env_;
  base::ManualClock clock_{sys_days(year(2026) / 3 / 14) + hours(9)};
  toolkit::HeadlessWindow window_{"main"};
};

TEST_F(DebugDialogTest, AskForTheCodeWhenNoSessionRuns) {
  UnlockAttempts attempts(&clock_);
  DebugDialog d = ShowDebugDialog(window_, attempts);
  ASSERT_NE(d.entry, nullptr);
  EXPECT_TRUE(d.dialog->Showing());
  EXPECT_EQ(d.dialog->kind, toolkit::Dialog::Kind::kConfirm);
  EXPECT_EQ(d.dialog->title, "Debug Mode");
  EXPECT_EQ(d.dialog->confirmText, "Verify");
  EXPECT_EQ(d.dialog->dismissText, "Cancel");
  EXPECT_EQ(d.dialog->size, (toolkit::Size{300, 160}));
  EXPECT_EQ(d.entry->PlaceHolder, "000000");
  auto box = std::dynamic_pointer_cast<toolkit::Container>(d.dialog->content);
  ASSERT_NE(box, nullptr);
  ASSERT_EQ(box->Objects().size(), 2u);
  auto label = std::dynamic_pointer_cast<toolkit::Label>(box->Objects()[0]);
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->Text, "Enter verification code:");
  EXPECT_EQ(box->Objects()[1], d.entry);

  d.entry->SetText(ValidCode());
  // Dismissing, even with a valid code typed, starts nothing and closes the dialog.
  d.dialog->Dismiss();
  EXPECT_FALSE(debug::IsEnabled());
  EXPECT_EQ(window_.Dialogs().size(), 0u);
}

TEST_F(DebugDialogTest, AValidCodeStartsTenMinutesThenTheDialogOffersDisable) {
  UnlockAttempts attempts(&clock_);
  DebugDialog d = ShowDebugDialog(window_, attempts);
  d.entry->SetText(ValidCode());
  d.dialog->Confirm();
  EXPECT_TRUE(debug::IsEnabled());
  // Confirming a valid code starts a ten-minute session.
  EXPECT_EQ(debug::RemainingTime(), minutes(10));
  ASSERT_NE(Last(), nullptr);
  EXPECT_EQ(Last()->kind, toolkit::Dialog::Kind::kInformation);
  EXPECT_EQ(Last()->title, "Debug Mode");
  EXPECT_EQ(Last()->message,
            "Debug mode activated for 10 minutes.\n\nAll output is being captured to "
            "logs/debug.log");
  Last()->Dismiss();

  // After 18.4s, 9m41.6s remain, which rounds to 9m42s.
  clock_.Advance(seconds(18) + milliseconds(400));  // 9m41.6s left
  DebugDialog active = ShowDebugDialog(window_, attempts);
  // While a session runs, the dialog has no code entry and offers Disable instead.
  EXPECT_EQ(active.entry, nullptr);
  EXPECT_EQ(active.dialog->kind, toolkit::Dialog::Kind::kConfirm);
  EXPECT_EQ(active.dialog->title, "Debug Mode");
  EXPECT_EQ(active.dialog->message, "Debug mode is active.\nRemaining: 9m42s");
  EXPECT_EQ(active.dialog->confirmText, "Disable");
  EXPECT_EQ(active.dialog->dismissText, "Keep Active");
  active.dialog->Dismiss();  // Keep Active
  EXPECT_TRUE(debug::IsEnabled());
  EXPECT_TRUE(window_.Dialogs().empty());

  // Nine more minutes leave 41.6s, which shows as 42s.
  clock_.Advance(minutes(9));  // 41.6s left
  DebugDialog again = ShowDebugDialog(window_, attempts);
  EXPECT_EQ(again.dialog->message, "Debug mode is active.\nRemaining: 42s");
  again.dialog->Confirm();  // Disable
  EXPECT_FALSE(debug::IsEnabled());
  ASSERT_NE(Last(), nullptr);
  EXPECT_EQ(Last()->kind, toolkit::Dialog::Kind::kInformation);
  EXPECT_EQ(Last()->message, "Debug mode deactivated.");
}

TEST_F(DebugDialogTest, WrongCodesAreRefusedAndRetriesWait) {
  int checks = 0;
  UnlockAttempts attempts(&clock_, [&](std::string_view code) {
    ++checks;
    return debug::ValidateTOTP(code);
  });
  // Three wrong codes fail one after another: the empty text, five digits, and the far code. Their
  // waits are 1s, 2s and 4s, and each step moves the clock forward by the wait before it. Asking
  // at once after the third failure shows 4 seconds left; 3s later, 1 second is left.
  struct Step {
    std::string code;
    seconds advanceBefore;
    std::string error;  // empty: valid
  } steps[] = {
      {"", seconds(0), "invalid code"},
      {"12345", seconds(1), "invalid code"},
      {WrongCode(), seconds(2), "invalid code"},
      // At once after a failure: not checked, even with the right code.
      {ValidCode(), seconds(0), "Too many wrong codes. Try again in 4 seconds."},
      {ValidCode(), seconds(3), "Too many wrong codes. Try again in 1 second."},
  };
  int wantChecks = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.code);
    clock_.Advance(s.advanceBefore);
    DebugDialog d = ShowDebugDialog(window_, attempts);
    d.entry->SetText(s.code);
    d.dialog->Confirm();
    // Only steps that get past the wait reach the checker.
    if (s.error.starts_with("invalid")) ++wantChecks;
    EXPECT_EQ(checks, wantChecks);
    EXPECT_FALSE(debug::IsEnabled());
    ASSERT_NE(Last(), nullptr);
    EXPECT_EQ(Last()->kind, toolkit::Dialog::Kind::kError);
    EXPECT_EQ(Last()->message, s.error);
    // The entry is cleared after every confirmation, whatever the result.
    EXPECT_EQ(d.entry->Text, "");
    Last()->Dismiss();
  }
  // The last 1s ends the 4s wait, so the valid code now starts the session.
  clock_.Advance(seconds(1));
  DebugDialog d = ShowDebugDialog(window_, attempts);
  d.entry->SetText(ValidCode());
  d.dialog->Confirm();
  EXPECT_TRUE(debug::IsEnabled());
}

TEST_F(DebugDialogTest, TheUnlockKeyIsNeverShown) {
  UnlockAttempts attempts(&clock_);
  // Walks through a refused code, the wait, a valid code and the active-session dialog. It then
  // checks that the secret appears in none of the texts shown.
  DebugDialog d = ShowDebugDialog(window_, attempts);
  d.entry->SetText("000000");
  d.dialog->Confirm();
  clock_.Advance(seconds(1));
  DebugDialog ok = ShowDebugDialog(window_, attempts);
  ok.entry->SetText(ValidCode());
  ok.dialog->Confirm();
  ShowDebugDialog(window_, attempts);
  std::string key = debug::detail::AssembleSecret();
  std::string shown = ShownTexts();
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(shown.find(key), std::string::npos);
  OPENSSL_cleanse(key.data(), key.size());
}

}  // namespace
}  // namespace orvane::gui::dialogs
