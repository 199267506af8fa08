// The renderer over a Dear ImGui context without a display: no window, no GL, the frames
// drawn into ImGui's lists and the user's typing handed to ImGui's input as the window does.
// So it runs everywhere the tests run, the sanitizer build included.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/toolkit/display_internal.h"
#include "internal/toolkit/headless.h"
#include "internal/toolkit/layout.h"
#include "internal/toolkit/theme.h"
#include "testing/memory_scan.h"

namespace orvane::toolkit::display {
namespace {

const ImVec2 kWindow{850, 450};

class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fonts_.Build(CurrentTheme()).has_value());
    context_ = ImGui::CreateContext(fonts_.Atlas());
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.ConfigInputTextCursorBlink = false;
    io.DisplaySize = kWindow;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    fonts_.Atlas()->GetTexDataAsRGBA32(&pixels, &w, &h);
    ApplyTheme(ImGui::GetStyle());
    io.KeyMap[ImGuiKey_Enter] = GLFW_KEY_ENTER;
    io.KeyMap[ImGuiKey_KeyPadEnter] = GLFW_KEY_KP_ENTER;
    io.KeyMap[ImGuiKey_Backspace] = GLFW_KEY_BACKSPACE;
    renderer_ = std::make_unique<Renderer>(fonts_);
  }
  void TearDown() override {
    renderer_.reset();
    ImGui::DestroyContext(context_);
  }

  // One frame of the window's content and dialogs, then the actions the frame queued.
  void Frame() {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 1.f / 60;
    ImGui::NewFrame();
    std::vector<std::function<void()>> after;
    renderer_->Frame(content_, window_.Dialogs(), kWindow, after);
    ImGui::Render();
    for (auto& fn : after) fn();
  }
  void Frames(int n) {
    for (int i = 0; i < n; ++i) Frame();
  }
  static void Type(const std::string& text) {
    for (unsigned char c : text) ImGui::GetIO().AddInputCharacter(c);
  }

  // A frame as the display's window draws one: what was typed since the last frame handed to
  // ImGui unless the renderer holds it, the frame, the typed characters wiped.
  void WindowFrame() {
    ImGuiIO& io = ImGui::GetIO();
    input_.Replay(
        io, [&io](const InputQueue::Key& k) { io.KeysDown[k.key] = k.action != GLFW_RELEASE; },
        renderer_->HoldsInput(window_.Dialogs()));
    Frame();
    InputQueue::WipeTaken(io);
  }
  void WindowFrames(int n) {
    for (int i = 0; i < n; ++i) WindowFrame();
  }
  // Frames until what was typed has all been handed over, then two more.
  void WindowFramesUntilTaken() {
    for (int i = 0; i < 200 && input_.Pending(); ++i) WindowFrame();
    EXPECT_FALSE(input_.Pending());
    WindowFrames(2);
  }
  // Typing as GLFW reports it: each key's press, its character, its release.
  void Keys(const std::string& text) {
    for (unsigned char c : text) {
      const int key = c >= '0' && c <= '9' ? GLFW_KEY_0 + (c - '0') : GLFW_KEY_A;
      input_.PushKey({key, 0, GLFW_PRESS, 0});
      input_.PushChar(c);
      input_.PushKey({key, 0, GLFW_RELEASE, 0});
    }
  }
  void Press(int key) {
    input_.PushKey({key, 0, GLFW_PRESS, 0});
    input_.PushKey({key, 0, GLFW_RELEASE, 0});
  }

  // A dialog as the PIN dialog is: a label and a masked entry, a confirm and a dismiss button.
  struct Opened {
    DialogPtr dialog;
    std::shared_ptr<Entry> entry;
  };
  Opened OpenPinDialog() {
    Opened o;
    o.entry = NewPasswordEntry();
    o.entry->Password = true;
    auto content = NewVBox({NewLabel("PIN"), o.entry});
    o.dialog = NewCustomConfirm("PIN", "Sign", "Cancel", content, nullptr, window_);
    o.dialog->Resize({400, 180});
    o.dialog->Show();
    return o;
  }

  Fonts fonts_;
  InputQueue input_;
  ImGuiContext* context_ = nullptr;
  std::unique_ptr<Renderer> renderer_;
  HeadlessWindow window_{"main"};
  ObjectPtr content_ = NewLabel("window");
};

// The series a person tried: the dialog opened, the PIN typed, the dialog cancelled; three,
// then two, then six times, each series followed by one more opening whose PIN is confirmed.
// Every opening's entry holds exactly what was typed in it, however often it was opened.
TEST_F(RenderTest, AMaskedEntryTakesWhatIsTypedEveryTimeItsDialogOpens) {
  Frames(2);
  for (int series : {3, 2, 6}) {
    for (int round = 0; round <= series; ++round) {
      SCOPED_TRACE(::testing::Message() << "series " << series << ", opening " << round);
      Opened o = OpenPinDialog();
      Frames(3);  // the dialog opens and its entry takes the keyboard
      Type("1234");
      Frame();
      EXPECT_EQ(o.entry->Text, "1234");
      Type("5");
      Frame();
      EXPECT_EQ(o.entry->Text, "12345");
      o.dialog->Dismiss();
      Frames(2);
      EXPECT_TRUE(window_.Dialogs().empty());
    }
  }
}

// Keys typed at once after the click that opens the dialog, before the dialog has been drawn
// and its entry has taken the keyboard, are not lost: the window holds them until then.
TEST_F(RenderTest, KeysTypedAsTheDialogOpensReachItsEntry) {
  WindowFrames(2);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Opened o = OpenPinDialog();
    EXPECT_TRUE(renderer_->HoldsInput(window_.Dialogs()));
    Keys("1234");
    WindowFramesUntilTaken();
    EXPECT_EQ(o.entry->Text, "1234");
    EXPECT_FALSE(renderer_->HoldsInput(window_.Dialogs()));
    o.dialog->Dismiss();
    WindowFrames(2);
  }
  // A dialog without an entry holds nothing beyond its first frame.
  auto info = ShowInformation("Info", "text", window_);
  EXPECT_TRUE(renderer_->HoldsInput(window_.Dialogs()));
  WindowFrame();
  EXPECT_FALSE(renderer_->HoldsInput(window_.Dialogs()));
}

// Return and the keypad's Enter submit the entry that has the keyboard, with its text as typed.
TEST_F(RenderTest, ReturnAndKeypadEnterSubmitTheEntry) {
  for (int key : {GLFW_KEY_ENTER, GLFW_KEY_KP_ENTER}) {
    SCOPED_TRACE(key);
    Opened o = OpenPinDialog();
    std::vector<std::string> submitted;
    o.entry->OnSubmitted = [&](const std::string& text) { submitted.push_back(text); };
    Keys(" 12 34");
    Press(key);
    WindowFramesUntilTaken();
    EXPECT_EQ(submitted, std::vector<std::string>{" 12 34"});
    o.dialog->Dismiss();
    WindowFrames(2);
  }
}

// Once its dialog has closed, by either button, no copy of a masked entry's text is left in the
// process: not in the entry, its edit buffer, ImGui's edit state and undo history, nor the
// queue of typed characters.
TEST_F(RenderTest, AClosedDialogLeavesNoCopyOfTheMaskedText) {
  if (orvane::testing::kUnderAddressSanitizer) {
    GTEST_SKIP() << "the memory scan does not run under AddressSanitizer";
  }
  const std::string masked = orvane::testing::MaskSecret("Qz8Kw3Vt");
  for (bool confirm : {false, true}) {
    SCOPED_TRACE(confirm ? "confirmed" : "dismissed");
    Opened o = OpenPinDialog();
    for (char m : masked) Keys(std::string(1, static_cast<char>(m ^ orvane::testing::kSecretMask)));
    WindowFramesUntilTaken();
    ASSERT_EQ(o.entry->Text.size(), masked.size());
    EXPECT_GT(orvane::testing::CountInProcessMemory(masked), 0);  // the scan sees it
    o.entry->Wipe();  // as the PIN dialog does, either way
    if (confirm) {
      o.dialog->Confirm();
    } else {
      o.dialog->Dismiss();
    }
    o = {};
    WindowFrames(2);
    EXPECT_EQ(orvane::testing::CountInProcessMemory(masked), 0);
  }
}

}  // namespace
}  // namespace orvane::toolkit::display
