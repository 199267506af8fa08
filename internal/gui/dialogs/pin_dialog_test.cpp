#include "internal/gui/dialogs/pin_dialog.h"

#include <gtest/gtest.h>

#include <optional>

#include "internal/i18n/i18n.h"
#include "internal/toolkit/headless.h"
#include "testing/log_capture.h"

namespace orvane::gui::dialogs {
namespace {

using i18n::T;

TEST(PINDialog, OpensAMaskedEntryOverTheWindow) {
  toolkit::HeadlessWindow window("main");
  PINDialog d = ShowPINDialog(window, [](const std::string&) {});
  ASSERT_EQ(window.Dialogs().size(), 1u);
  EXPECT_EQ(window.Dialogs()[0], d.dialog);
  EXPECT_TRUE(d.dialog->Showing());
  EXPECT_EQ(d.dialog->title, T("pin.title"));
  EXPECT_EQ(d.dialog->confirmText, T("pin.sign"));
  EXPECT_EQ(d.dialog->dismissText, T("app.cancel"));
  EXPECT_EQ(d.dialog->size, (toolkit::Size{400, 180}));
  EXPECT_TRUE(d.entry->Password);
  EXPECT_EQ(d.entry->PlaceHolder, T("pin.placeholder"));
  EXPECT_EQ(d.info->Text, T("pin.info"));
  EXPECT_EQ(d.info->Wrap, toolkit::Wrapping::kWord);
  // The label above the entry.
  auto box = std::dynamic_pointer_cast<toolkit::Container>(d.dialog->content);
  ASSERT_NE(box, nullptr);
  ASSERT_EQ(box->Objects().size(), 2u);
  EXPECT_EQ(box->Objects()[0], d.info);
  EXPECT_EQ(box->Objects()[1], d.entry);
}

TEST(PINDialog, ConfirmHandsThePINOverAsTypedAndWipesTheEntry) {
  struct Case {
    std::string typed;
    bool confirm;
    std::optional<std::string> handed;  // nullopt: the callback is not called
    bool emptyError;
  } cases[] = {
      {"73519246", true, "73519246", false},
      {"   ", true, "   ", false},  // blanks only: as typed
      {" 12 34 ", true, " 12 34 ", false},
      {"", true, std::nullopt, true},
      {"73519246", false, std::nullopt, false},  // Cancel
  };
  for (const Case& c : cases) {
    orvane::testing::LogCapture log;
    toolkit::HeadlessWindow window("main");
    std::optional<std::string> handed;
    std::string entryDuringCallback = "unset";
    PINDialog d = ShowPINDialog(window, [&](const std::string& pin) { handed = pin; });
    d.entry->SetText(c.typed);
    if (c.confirm) {
      d.dialog->Confirm();
    } else {
      d.dialog->Dismiss();
    }
    EXPECT_EQ(handed, c.handed) << "typed '" << c.typed << "'";
    EXPECT_FALSE(d.dialog->Showing());
    EXPECT_EQ(d.entry->Text, "") << "the entry keeps the PIN: '" << c.typed << "'";
    if (c.emptyError) {
      ASSERT_EQ(window.Dialogs().size(), 1u);
      EXPECT_EQ(window.Dialogs()[0]->kind, toolkit::Dialog::Kind::kError);
      EXPECT_EQ(window.Dialogs()[0]->message, T("pin.empty_error"));
    } else {
      EXPECT_TRUE(window.Dialogs().empty());
    }
    if (!c.typed.empty() && c.typed.find_first_not_of(' ') != std::string::npos) {
      EXPECT_EQ(log.Text().find(c.typed), std::string::npos) << "the PIN reached the log";
    }
  }
}

// Return (and the keypad's Enter, which the entry reports the same way) confirms the dialog as
// its Sign button does, with the PIN as typed.
TEST(PINDialog, ReturnInTheEntryConfirms) {
  toolkit::HeadlessWindow window("main");
  std::vector<std::string> handed;
  PINDialog d = ShowPINDialog(window, [&](const std::string& pin) { handed.push_back(pin); });
  d.entry->SetText(" 73 51 ");
  ASSERT_TRUE(d.entry->OnSubmitted) << "Return does nothing in the PIN entry";
  d.entry->OnSubmitted(d.entry->Text);
  EXPECT_EQ(handed, std::vector<std::string>{" 73 51 "});
  EXPECT_FALSE(d.dialog->Showing());
  EXPECT_EQ(d.entry->Text, "");
  EXPECT_TRUE(window.Dialogs().empty());
}

// The series a person tried: opened, typed, cancelled three, two and six times, each series
// ended by an opening whose PIN is confirmed. Each confirmation hands over that opening's PIN
// once; a second confirmation of a closed dialog (Return and a click on Sign in one frame, a
// double click) hands nothing more and shows no error.
TEST(PINDialog, CancelSeriesThenConfirmHandsTheTypedPINOnce) {
  toolkit::HeadlessWindow window("main");
  std::vector<std::string> handed;
  int pins = 0;
  for (int series : {3, 2, 6}) {
    for (int i = 0; i < series; ++i) {
      PINDialog d = ShowPINDialog(window, [&](const std::string& pin) { handed.push_back(pin); });
      d.entry->SetText("1234");
      d.dialog->Dismiss();
      d.dialog->Dismiss();
      EXPECT_EQ(d.entry->Text, "");
    }
    PINDialog d = ShowPINDialog(window, [&](const std::string& pin) { handed.push_back(pin); });
    const std::string pin = "12" + std::to_string(34 + pins++);
    d.entry->SetText(pin);
    d.entry->OnSubmitted(d.entry->Text);
    d.dialog->Confirm();
    d.entry->OnSubmitted(d.entry->Text);
    ASSERT_EQ(handed.size(), static_cast<size_t>(pins));
    EXPECT_EQ(handed.back(), pin);
    EXPECT_TRUE(window.Dialogs().empty())
        << "a second confirmation showed " << window.Dialogs().back()->message;
  }
}

}  // namespace
}  // namespace orvane::gui::dialogs
