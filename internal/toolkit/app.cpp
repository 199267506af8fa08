// The application and its windows over GLFW: one GLFW window, GL context and ImGui context per
// toolkit window; the event loop on the main thread sleeps in glfwWaitEvents until input, a
// refresh, a queued function or a dialog change wakes it.
#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl2.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/toolkit/app.h"
#include "internal/toolkit/display_internal.h"
#include "internal/toolkit/image.h"
#include "internal/toolkit/tray.h"

namespace orvane::toolkit {
namespace {

using display::Fonts;
using display::Renderer;

// Frames drawn after each wake-up: ImGui settles hover, clicks (press, then release) and
// popups that appear (hidden during their first frame) over a few frames.
constexpr int kFramesAfterWake = 3;

std::mutex gErrorMu;
std::string gLastError;

void OnGlfwError(int code, const char* description) {
  std::lock_guard lock(gErrorMu);
  gLastError = description ? description : base::Sprintf("GLFW error %d", code);
}

std::string LastGlfwError() {
  std::lock_guard lock(gErrorMu);
  return gLastError;
}

class GlfwApp;

class GlfwWindow : public Window {
 public:
  GlfwWindow(GlfwApp& app, GLFWwindow* handle, std::string title);
  ~GlfwWindow() override { Destroy(); }

  void SetTitle(const std::string& title) override;
  std::string Title() const override { return title_; }
  void SetIcon(const Image& icon) override;
  void Resize(toolkit::Size size) override;
  void CenterOnScreen() override;
  void SetContent(ObjectPtr content) override;
  ObjectPtr Content() const override { return content_; }
  void SetCloseIntercept(std::function<void()> onClose) override { onClose_ = std::move(onClose); }
  void Show() override;
  void Hide() override;
  bool Visible() const override { return visible_; }
  void RequestFocus() override;
  void AddShortcut(Shortcut shortcut, std::function<void()> action) override {
    shortcuts_.emplace_back(shortcut, std::move(action));
  }

  // Draws one frame; returns whether something is in motion (an item held, say).
  bool DrawFrame(std::vector<std::function<void()>>& after);
  void ApplyTheme();
  // Frees the GL and ImGui state; the object stays, inert, for holders of the pointer.
  void Destroy();

 protected:
  void DialogsChanged() override;

 private:
  static GlfwWindow* From(GLFWwindow* w) {
    return static_cast<GlfwWindow*>(glfwGetWindowUserPointer(w));
  }
  // Runs f with this window's ImGui context current (callbacks come for any window).
  template <class F>
  void InContext(F&& f) {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(context_);
    f();
    ImGui::SetCurrentContext(previous);
  }
  void InstallCallbacks();
  void OnKey(int key, int action, int mods);
  void OnMouseButton(int button, int action);
  void ReplayMouseButton();
  void OnClose();

  GlfwApp& app_;
  GLFWwindow* handle_;
  ImGuiContext* context_ = nullptr;
  std::unique_ptr<Renderer> renderer_;
  std::string title_;
  ObjectPtr content_;
  // Presses and releases with the pointer's position as each came. ImGui's GLFW backend reads
  // the pointer where it is when a frame starts, so a release that arrives together with a
  // move away (a quick click while a frame is slow to draw) would land beside its button and
  // the click be lost; each one is handed to ImGui in a frame of its own, where it happened.
  struct MouseButtonEvent {
    int button;
    bool down;
    double x, y;
  };
  std::deque<MouseButtonEvent> mouseButtons_;
  // Keys and typed characters likewise, in the order they came (display_internal.h).
  display::InputQueue input_;
  double pointerX_ = 0, pointerY_ = 0;
  bool pointerKnown_ = false;
  std::function<void()> onClose_;
  std::vector<std::pair<Shortcut, std::function<void()>>> shortcuts_;
  bool visible_ = false;
  bool sized_ = false;
  bool centred_ = false;
};

class GlfwApp : public App {
 public:
  explicit GlfwApp(std::string id) : id_(std::move(id)) {}
  ~GlfwApp() override;

  Result<> Start();

  std::string ID() const override { return id_; }
  void SetTheme(std::shared_ptr<const Theme> theme) override;
  void SetIcon(const Image& icon) override;
  WindowPtr NewWindow(const std::string& title) override;
  void Run() override;
  void Quit() override {
    running_ = false;
    glfwPostEmptyEvent();
  }
  void RunOnUI(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
    }
    glfwPostEmptyEvent();
  }
  bool SupportsTray() const override { return tray_ != nullptr; }
  void SetTrayMenu(Menu menu) override {
    if (tray_) tray_->SetMenu(std::move(menu));
  }
  void SetTrayIcon(const Image& icon) override {
    if (tray_) tray_->SetIcon(icon);
  }

  // Asks the loop for new frames; any thread.
  void Wake() {
    framesLeft_ = kFramesAfterWake;
    glfwPostEmptyEvent();
  }
  Fonts& GetFonts() { return fonts_; }
  GLFWwindow* ShareContext() const { return shareContext_; }
  const Image& AppIcon() const { return icon_; }
  // Makes the atlas texture in the current (shared) GL context when the fonts changed, and
  // points the current ImGui context at it.
  void BindFontTexture();
  // A window the user closed (without an intercept) is hidden; the last one quits.
  void WindowClosed();

 private:
  void RunQueued();

  std::string id_;
  Fonts fonts_;
  std::vector<std::shared_ptr<GlfwWindow>> windows_;
  GLFWwindow* shareContext_ = nullptr;
  GLuint fontTexture_ = 0;
  int fontGeneration_ = -1;
  Image icon_;
  std::unique_ptr<TrayIcon> tray_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::atomic<bool> running_{false};
  std::atomic<int> framesLeft_{kFramesAfterWake};
};

// GLFW takes the pixels as RGBA rows top to bottom, as Image keeps them.
GLFWimage ToGlfwImage(const Image& icon) {
  GLFWimage image;
  image.width = icon.width;
  image.height = icon.height;
  image.pixels = const_cast<unsigned char*>(icon.rgba.data());
  return image;
}

bool ValidIcon(const Image& icon) {
  return icon.width > 0 && icon.height > 0 &&
         icon.rgba.size() >= static_cast<size_t>(icon.width) * icon.height * 4;
}

GlfwWindow::GlfwWindow(GlfwApp& app, GLFWwindow* handle, std::string title)
    : app_(app), handle_(handle), title_(std::move(title)) {
  if (handle_ == nullptr) return;
  glfwSetWindowUserPointer(handle_, this);
  glfwMakeContextCurrent(handle_);
  glfwSwapInterval(0);  // several windows may draw in one pass; none waits for a retrace
  ImGuiContext* previous = ImGui::GetCurrentContext();
  context_ = ImGui::CreateContext(app_.GetFonts().Atlas());
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  // A blinking caret would keep the loop drawing while an entry has the focus.
  io.ConfigInputTextCursorBlink = false;
  display::ApplyTheme(ImGui::GetStyle());
  // The callbacks are ours, so each event reaches the context of its own window.
  ImGui_ImplGlfw_InitForOpenGL(handle_, false);
  ImGui_ImplOpenGL2_Init();
  ImGui::SetCurrentContext(previous);
  renderer_ = std::make_unique<Renderer>(app_.GetFonts());
  InstallCallbacks();
  if (ValidIcon(app_.AppIcon())) SetIcon(app_.AppIcon());
}

void GlfwWindow::Destroy() {
  if (handle_ == nullptr) return;
  glfwMakeContextCurrent(handle_);
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(context_);
  ImGui_ImplOpenGL2_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext(context_);
  ImGui::SetCurrentContext(previous == context_ ? nullptr : previous);
  context_ = nullptr;
  renderer_.reset();
  glfwDestroyWindow(handle_);
  handle_ = nullptr;
  visible_ = false;
}

void GlfwWindow::InstallCallbacks() {
  glfwSetWindowFocusCallback(handle_, [](GLFWwindow* w, int focused) {
    From(w)->InContext([&] { ImGui_ImplGlfw_WindowFocusCallback(w, focused); });
  });
  glfwSetCursorEnterCallback(handle_, [](GLFWwindow* w, int entered) {
    From(w)->InContext([&] { ImGui_ImplGlfw_CursorEnterCallback(w, entered); });
  });
  glfwSetCursorPosCallback(handle_, [](GLFWwindow* w, double x, double y) {
    GlfwWindow* self = From(w);
    self->pointerX_ = x;
    self->pointerY_ = y;
    self->pointerKnown_ = true;
  });
  glfwSetMouseButtonCallback(handle_, [](GLFWwindow* w, int button, int action, int mods) {
    GlfwWindow* self = From(w);
    self->InContext([&] { ImGui_ImplGlfw_MouseButtonCallback(w, button, action, mods); });
    self->OnMouseButton(button, action);
  });
  glfwSetScrollCallback(handle_, [](GLFWwindow* w, double x, double y) {
    From(w)->InContext([&] { ImGui_ImplGlfw_ScrollCallback(w, x, y); });
  });
  glfwSetKeyCallback(handle_, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
    GlfwWindow* self = From(w);
    self->input_.PushKey({key, scancode, action, mods});
    self->app_.Wake();
    self->OnKey(key, action, mods);
  });
  glfwSetCharCallback(handle_, [](GLFWwindow* w, unsigned int c) {
    GlfwWindow* self = From(w);
    self->input_.PushChar(c);
    self->app_.Wake();
  });
  glfwSetWindowCloseCallback(handle_, [](GLFWwindow* w) { From(w)->OnClose(); });
}

void GlfwWindow::OnMouseButton(int button, int action) {
  if (button < 0 || button >= ImGuiMouseButton_COUNT) return;
  if (action != GLFW_PRESS && action != GLFW_RELEASE) return;
  if (!pointerKnown_) {
    glfwGetCursorPos(handle_, &pointerX_, &pointerY_);
    pointerKnown_ = true;
  }
  mouseButtons_.push_back({button, action == GLFW_PRESS, pointerX_, pointerY_});
  app_.Wake();
}

// After the backend's frame start: the oldest press or release not yet seen by ImGui, with
// the position it came at; the next ones wait for later frames.
void GlfwWindow::ReplayMouseButton() {
  if (mouseButtons_.empty()) return;
  MouseButtonEvent e = mouseButtons_.front();
  mouseButtons_.pop_front();
  ImGuiIO& io = ImGui::GetIO();
  io.MouseDown[e.button] = e.down;
  io.MousePos = ImVec2(static_cast<float>(e.x), static_cast<float>(e.y));
  if (!mouseButtons_.empty()) app_.Wake();
}

void GlfwWindow::OnKey(int key, int action, int mods) {
  if (action != GLFW_PRESS) return;
  // A dialog is modal: the window's own shortcuts wait until it closes.
  for (const auto& d : Dialogs()) {
    if (d && d->Showing()) return;
  }
  char k = 0;
  if (key >= GLFW_KEY_A && key <= GLFW_KEY_Z) k = static_cast<char>('A' + (key - GLFW_KEY_A));
  if (key >= GLFW_KEY_0 && key <= GLFW_KEY_9) k = static_cast<char>('0' + (key - GLFW_KEY_0));
  if (k == 0) return;
  // The exact modifiers: Ctrl+D is not Ctrl+Shift+D. Caps and Num Lock do not count.
  unsigned held = 0;
  if (mods & GLFW_MOD_SHIFT) held |= kModShift;
  if (mods & GLFW_MOD_CONTROL) held |= kModControl;
  if (mods & GLFW_MOD_ALT) held |= kModAlt;
  if (mods & GLFW_MOD_SUPER) held |= kModSuper;
  for (const auto& [shortcut, action] : shortcuts_) {
    if (shortcut.key == k && shortcut.modifiers == held && action) {
      auto run = action;  // the action may add shortcuts
      run();
      app_.Wake();
      return;
    }
  }
}

void GlfwWindow::OnClose() {
  glfwSetWindowShouldClose(handle_, GLFW_FALSE);
  if (onClose_) {
    auto run = onClose_;
    run();
  } else {
    Hide();
    app_.WindowClosed();
  }
  app_.Wake();
}

void GlfwWindow::SetTitle(const std::string& title) {
  title_ = title;
  // A title cut inside a UTF-8 sequence would be refused by the window manager's decoder.
  if (handle_) glfwSetWindowTitle(handle_, SanitizeUtf8(title).c_str());
}

void GlfwWindow::SetIcon(const Image& icon) {
  if (!handle_ || !ValidIcon(icon)) return;
  GLFWimage image = ToGlfwImage(icon);
  glfwSetWindowIcon(handle_, 1, &image);
}

void GlfwWindow::Resize(toolkit::Size size) {
  sized_ = true;
  if (!handle_) return;
  glfwSetWindowSize(handle_, std::max(1, static_cast<int>(size.width)),
                    std::max(1, static_cast<int>(size.height)));
  // Centring asked for before the size was known happens again as the window shows.
  app_.Wake();
}

void GlfwWindow::CenterOnScreen() {
  centred_ = true;
  if (!handle_) return;
  GLFWmonitor* monitor = glfwGetPrimaryMonitor();
  if (monitor == nullptr) return;
  const GLFWvidmode* mode = glfwGetVideoMode(monitor);
  if (mode == nullptr) return;
  int mx = 0, my = 0, w = 0, h = 0;
  glfwGetMonitorPos(monitor, &mx, &my);
  glfwGetWindowSize(handle_, &w, &h);
  glfwSetWindowPos(handle_, mx + (mode->width - w) / 2, my + (mode->height - h) / 2);
}

void GlfwWindow::SetContent(ObjectPtr content) {
  content_ = std::move(content);
  app_.Wake();
}

void GlfwWindow::Show() {
  if (!handle_) return;
  if (!sized_ && content_) {
    toolkit::Size min = content_->MinSize();
    glfwSetWindowSize(handle_, std::max(1, static_cast<int>(min.width)),
                      std::max(1, static_cast<int>(min.height)));
    sized_ = true;
  }
  bool centre = !visible_ && centred_;
  if (centre) CenterOnScreen();
  glfwShowWindow(handle_);
  // Once mapped, again: a window manager that places new windows itself may have moved it.
  if (centre) CenterOnScreen();
  visible_ = true;
  app_.Wake();
}

void GlfwWindow::Hide() {
  if (!handle_) return;
  glfwHideWindow(handle_);
  visible_ = false;
}

void GlfwWindow::RequestFocus() {
  if (!handle_) return;
  if (!visible_) Show();
  glfwFocusWindow(handle_);
}

void GlfwWindow::DialogsChanged() { app_.Wake(); }

void GlfwWindow::ApplyTheme() {
  if (!context_) return;
  InContext([] { display::ApplyTheme(ImGui::GetStyle()); });
}

bool GlfwWindow::DrawFrame(std::vector<std::function<void()>>& after) {
  if (!handle_ || !visible_) return false;
  glfwMakeContextCurrent(handle_);
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(context_);
  ImGui_ImplOpenGL2_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ReplayMouseButton();
  // While a dialog opens, what is typed waits for its entry to take the keyboard.
  const bool hold = renderer_->HoldsInput(Dialogs());
  if (input_.Replay(
          ImGui::GetIO(),
          [this](const display::InputQueue::Key& k) {
            ImGui_ImplGlfw_KeyCallback(handle_, k.key, k.scancode, k.action, k.mods);
          },
          hold)) {
    app_.Wake();
  }
  // ImGui refuses a frame that takes no time; two frames within the timer's resolution would.
  if (ImGui::GetIO().DeltaTime <= 0) ImGui::GetIO().DeltaTime = 1e-4f;
  app_.BindFontTexture();
  ImGui::NewFrame();
  int w = 0, h = 0;
  glfwGetWindowSize(handle_, &w, &h);
  renderer_->Frame(content_, Dialogs(), {static_cast<float>(w), static_cast<float>(h)}, after);
  bool moving = ImGui::IsAnyItemActive() && ImGui::IsAnyMouseDown();
  ImGui::Render();
  // A PIN's digits among the typed characters do not stay behind in ImGui's queue.
  display::InputQueue::WipeTaken(ImGui::GetIO());
  int fw = 0, fh = 0;
  glfwGetFramebufferSize(handle_, &fw, &fh);
  glViewport(0, 0, fw, fh);
  ImVec4 bg = display::ToVec4(display::ThemeColor("background"));
  glClearColor(bg.x, bg.y, bg.z, bg.w);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(handle_);
  ImGui::SetCurrentContext(previous);
  return moving;
}

GlfwApp::~GlfwApp() {
  tray_.reset();  // its thread posts to this object
  SetRefreshHook(nullptr);
  SetTextMeasurer(nullptr);
  if (fontTexture_ != 0 && shareContext_ != nullptr) {
    glfwMakeContextCurrent(shareContext_);
    glDeleteTextures(1, &fontTexture_);
  }
  for (auto& w : windows_) w->Destroy();
  windows_.clear();
  glfwTerminate();
}

Result<> GlfwApp::Start() {
  glfwSetErrorCallback(OnGlfwError);
  if (glfwInit() != GLFW_TRUE) {
    // GLFW's reason names the display ("X11: Failed to open display :1") or its absence.
    std::string why = LastGlfwError();
    if (why.empty()) {
      const char* display = std::getenv("DISPLAY");
      why = display ? display : "DISPLAY is not set";
    }
    return Fail("cannot open display: " + why);
  }
  if (auto built = fonts_.Build(CurrentTheme()); !built) return Wrap("fonts", built.error());
  SetTextMeasurer([this](const std::string& text, float size, TextStyle style) {
    return fonts_.Measure(text, size, style);
  });
  SetRefreshHook([this] { Wake(); });
  // The registered metadata's icon stands in until the application sets its own.
  if (AppMetadata meta = Metadata(); !meta.IconPNG.empty()) {
    if (auto icon = DecodePNG(meta.IconPNG)) icon_ = std::move(*icon);
  }
  auto tray = TrayIcon::Start([this](std::function<void()> fn) { RunOnUI(std::move(fn)); });
  if (tray) {
    tray_ = std::move(*tray);
  } else {
    base::LogWarn("system tray unavailable", {{"error", tray.error().Message()}});
  }
  return {};
}

void GlfwApp::SetTheme(std::shared_ptr<const Theme> theme) {
  SetCurrentTheme(std::move(theme));
  if (auto built = fonts_.Build(CurrentTheme()); !built) {
    base::LogError("cannot load the theme's fonts", {{"error", built.error().Message()}});
  }
  for (auto& w : windows_) w->ApplyTheme();
  Wake();
}

void GlfwApp::SetIcon(const Image& icon) {
  icon_ = icon;
  for (auto& w : windows_) w->SetIcon(icon);
}

WindowPtr GlfwApp::NewWindow(const std::string& title) {
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 1);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  // Every window's context shares the first one's objects: the one font texture serves all.
  GLFWwindow* handle =
      glfwCreateWindow(640, 480, SanitizeUtf8(title).c_str(), nullptr, shareContext_);
  if (handle == nullptr) {
    base::LogError("cannot create a window", {{"error", LastGlfwError()}});
  } else if (shareContext_ == nullptr) {
    shareContext_ = handle;
  }
  auto window = std::make_shared<GlfwWindow>(*this, handle, title);
  windows_.push_back(window);
  return window;
}

void GlfwApp::BindFontTexture() {
  ImFontAtlas* atlas = fonts_.Atlas();
  if (fontGeneration_ != fonts_.Generation()) {
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    atlas->GetTexDataAsRGBA32(&pixels, &width, &height);
    if (fontTexture_ == 0) glGenTextures(1, &fontTexture_);
    GLint last = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &last);
    glBindTexture(GL_TEXTURE_2D, fontTexture_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(last));
    fontGeneration_ = fonts_.Generation();
  }
  // The OpenGL2 backend makes a texture of its own per context; ours is the one drawn.
  atlas->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(fontTexture_)));
}

void GlfwApp::WindowClosed() {
  // Without a docked tray icon to bring one back, closing the last window ends the application.
  if (tray_ && tray_->Docked()) return;
  for (auto& w : windows_) {
    if (w->Visible()) return;
  }
  Quit();
}

void GlfwApp::RunQueued() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(queue_);
  }
  for (auto& fn : batch) {
    if (fn) fn();
  }
  if (!batch.empty()) framesLeft_ = kFramesAfterWake;
}

void GlfwApp::Run() {
  running_ = true;
  while (running_) {
    RunQueued();
    if (!running_) break;
    std::vector<std::function<void()>> after;
    bool moving = false;
    // A copy: an action may open a window.
    auto windows = windows_;
    for (auto& w : windows) moving |= w->DrawFrame(after);
    for (auto& fn : after) fn();
    if (!after.empty()) framesLeft_ = kFramesAfterWake;
    if (!running_) break;
    if (framesLeft_ > 0) {
      --framesLeft_;
      glfwPollEvents();
    } else if (moving) {
      glfwWaitEventsTimeout(1.0 / 60);
    } else {
      glfwWaitEvents();
      framesLeft_ = kFramesAfterWake;
    }
  }
}

}  // namespace

Result<std::unique_ptr<App>> NewApp(const std::string& id) {
  auto app = std::make_unique<GlfwApp>(id);
  if (auto started = app->Start(); !started) return std::unexpected(started.error());
  return std::unique_ptr<App>(std::move(app));
}

}  // namespace orvane::toolkit
