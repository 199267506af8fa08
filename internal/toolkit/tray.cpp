#include "internal/toolkit/tray.h"

// The freedesktop System Tray Protocol (version 0.3) over plain Xlib, with XEmbed (0.5) for the
// embedding itself: the tray host owns the selection _NET_SYSTEM_TRAY_S<screen>, we ask it to
// dock our icon window with a SYSTEM_TRAY_REQUEST_DOCK client message, and a host that starts
// later announces itself with a MANAGER client message on the root window.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <stb_truetype.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/log.h"

namespace orvane::toolkit {
namespace {

// Xlib's window id; toolkit::Window is the toolkit's own window class.
using XWindow = ::Window;

constexpr long kSystemTrayRequestDock = 0;
// Dock requests to one host that has not embedded us yet: one a second, a few in all.
constexpr int kDockRetryMs = 1000;
constexpr int kMaxDockRequests = 5;
constexpr long kXEmbedEmbeddedNotify = 0;
constexpr unsigned long kXEmbedMapped = 1 << 0;
constexpr const char* kMenuFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr int kDefaultIconSize = 22;

// Xlib reports protocol errors through one handler for the whole process. Ours are expected
// now and then (a tray host that went away between finding it and writing to it gives
// BadWindow) and must not end the process, so errors on our connections are dropped and every
// other one goes to the handler that was there before (GLFW's, say).
std::mutex gErrorMutex;
std::vector<Display*> gOurDisplays;
XErrorHandler gPreviousHandler = nullptr;
bool gHandlerInstalled = false;

int OnXError(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(gErrorMutex);
    if (std::find(gOurDisplays.begin(), gOurDisplays.end(), display) != gOurDisplays.end())
      return 0;
  }
  if (gPreviousHandler) return gPreviousHandler(display, event);
  return 0;
}

void RegisterDisplay(Display* display) {
  std::lock_guard lock(gErrorMutex);
  gOurDisplays.push_back(display);
  if (!gHandlerInstalled) {
    gPreviousHandler = XSetErrorHandler(OnXError);
    gHandlerInstalled = true;
  }
}

void UnregisterDisplay(Display* display) {
  std::lock_guard lock(gErrorMutex);
  std::erase(gOurDisplays, display);
}

// Straight 8-bit RGB, as the menu and the icon are composed before they go to the server.
struct Rgb {
  float r = 0, g = 0, b = 0;
};

// Theme colours are premultiplied: over a background bg the result is c + (1 - a) * bg.
Rgb Over(Color c, Rgb bg) {
  float k = 1.0f - c.a / 255.0f;
  return {c.r + k * bg.r, c.g + k * bg.g, c.b + k * bg.b};
}

// Decodes UTF-8; a broken or cut sequence gives U+FFFD for its first byte and goes on.
std::vector<uint32_t> DecodeUtf8(std::string_view s) {
  std::vector<uint32_t> out;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// A canvas of straight RGB pixels that becomes an XImage.
struct Canvas {
  int width = 0, height = 0;
  std::vector<Rgb> pixels;

  Canvas(int w, int h, Rgb fill) : width(w), height(h), pixels(size_t(w) * h, fill) {}
  Rgb& At(int x, int y) { return pixels[size_t(y) * width + x]; }
  void FillRect(int x0, int y0, int w, int h, Rgb c) {
    for (int y = std::max(0, y0); y < std::min(height, y0 + h); ++y)
      for (int x = std::max(0, x0); x < std::min(width, x0 + w); ++x) At(x, y) = c;
  }
};

// The menu's text: DejaVu Sans through stb_truetype, which covers the Turkish letters.
class Font {
 public:
  bool Load(const char* path) {
    auto data = base::ReadFile(path);
    if (!data) return false;
    data_ = std::move(*data);
    auto* bytes = reinterpret_cast<const unsigned char*>(data_.data());
    if (!stbtt_InitFont(&info_, bytes, stbtt_GetFontOffsetForIndex(bytes, 0))) return false;
    loaded_ = true;
    return true;
  }
  bool Loaded() const { return loaded_; }

  void SetPixelHeight(float px) {
    if (!loaded_) {
      ascent_ = int(std::lround(px * 0.8f));
      descent_ = int(std::lround(px * 0.2f));
      return;
    }
    scale_ = stbtt_ScaleForPixelHeight(&info_, px);
    int ascent = 0, descent = 0, gap = 0;
    stbtt_GetFontVMetrics(&info_, &ascent, &descent, &gap);
    ascent_ = int(std::lround(ascent * scale_));
    descent_ = int(std::lround(-descent * scale_));
  }
  int Ascent() const { return ascent_; }
  int LineHeight() const { return ascent_ + descent_; }

  int TextWidth(std::string_view text) const {
    if (!loaded_) return 0;
    float x = 0;
    int prev = 0;
    for (uint32_t cp : DecodeUtf8(text)) {
      int glyph = stbtt_FindGlyphIndex(&info_, int(cp));
      if (prev) x += scale_ * stbtt_GetGlyphKernAdvance(&info_, prev, glyph);
      int advance = 0, bearing = 0;
      stbtt_GetGlyphHMetrics(&info_, glyph, &advance, &bearing);
      x += scale_ * advance;
      prev = glyph;
    }
    return int(std::ceil(x));
  }

  // Draws text with its baseline at y, blending the glyph coverage of colour over the canvas.
  void Draw(Canvas& canvas, int x0, int baseline, std::string_view text, Color colour) const {
    if (!loaded_) return;
    float x = float(x0);
    int prev = 0;
    std::vector<unsigned char> bitmap;
    for (uint32_t cp : DecodeUtf8(text)) {
      int glyph = stbtt_FindGlyphIndex(&info_, int(cp));
      if (prev) x += scale_ * stbtt_GetGlyphKernAdvance(&info_, prev, glyph);
      int advance = 0, bearing = 0;
      stbtt_GetGlyphHMetrics(&info_, glyph, &advance, &bearing);
      float shift = x - std::floor(x);
      int ix0 = 0, iy0 = 0, ix1 = 0, iy1 = 0;
      stbtt_GetGlyphBitmapBoxSubpixel(&info_, glyph, scale_, scale_, shift, 0, &ix0, &iy0, &ix1,
                                      &iy1);
      int w = ix1 - ix0, h = iy1 - iy0;
      if (w > 0 && h > 0) {
        bitmap.assign(size_t(w) * h, 0);
        stbtt_MakeGlyphBitmapSubpixel(&info_, bitmap.data(), w, h, w, scale_, scale_, shift, 0,
                                      glyph);
        int gx = int(std::floor(x)) + ix0, gy = baseline + iy0;
        for (int yy = 0; yy < h; ++yy) {
          for (int xx = 0; xx < w; ++xx) {
            int px = gx + xx, py = gy + yy;
            if (px < 0 || py < 0 || px >= canvas.width || py >= canvas.height) continue;
            float cov = bitmap[size_t(yy) * w + xx] / 255.0f;
            if (cov <= 0) continue;
            Rgb& dst = canvas.At(px, py);
            float k = 1.0f - cov * colour.a / 255.0f;
            dst = {colour.r * cov + k * dst.r, colour.g * cov + k * dst.g,
                   colour.b * cov + k * dst.b};
          }
        }
      }
      x += scale_ * advance;
      prev = glyph;
    }
  }

 private:
  std::string data_;
  stbtt_fontinfo info_{};
  bool loaded_ = false;
  float scale_ = 1;
  int ascent_ = 0, descent_ = 0;
};

// How a visual packs red, green and blue into a pixel.
struct PixelFormat {
  unsigned long redMask = 0, greenMask = 0, blueMask = 0;
  unsigned long Pack(Rgb c) const {
    auto channel = [](float v, unsigned long mask) -> unsigned long {
      if (!mask) return 0;
      int shift = __builtin_ctzl(mask);
      unsigned long max = mask >> shift;
      auto value =
          static_cast<unsigned long>(std::lround(std::clamp(v, 0.0f, 255.0f) / 255.0f * max));
      return (value << shift) & mask;
    };
    return channel(c.r, redMask) | channel(c.g, greenMask) | channel(c.b, blueMask);
  }
};

class X11TrayIcon final : public TrayIcon {
 public:
  X11TrayIcon(Poster post, Display* display, int wakeRead, int wakeWrite)
      : post_(std::move(post)), display_(display), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {}

  ~X11TrayIcon() override {
    if (thread_.joinable()) {
      thread_.request_stop();
      Wake();
      thread_.join();
    }
    if (display_) {
      if (menuWindow_) XDestroyWindow(display_, menuWindow_);
      if (iconWindow_) XDestroyWindow(display_, iconWindow_);
      if (gc_) XFreeGC(display_, gc_);
      XSync(display_, False);
      UnregisterDisplay(display_);
      XCloseDisplay(display_);
    }
    close(wakeRead_);
    close(wakeWrite_);
  }

  // Makes the icon window and starts the event thread.
  Result<void> Init() {
    screen_ = DefaultScreen(display_);
    root_ = RootWindow(display_, screen_);
    visual_ = DefaultVisual(display_, screen_);
    depth_ = DefaultDepth(display_, screen_);
    if (visual_->c_class != TrueColor || (depth_ != 24 && depth_ != 32))
      return Fail("system tray: the display has no 24 or 32-bit TrueColor visual");
    format_ = {visual_->red_mask, visual_->green_mask, visual_->blue_mask};

    std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen_);
    trayAtom_ = XInternAtom(display_, selection.c_str(), False);
    opcodeAtom_ = XInternAtom(display_, "_NET_SYSTEM_TRAY_OPCODE", False);
    managerAtom_ = XInternAtom(display_, "MANAGER", False);
    xembedAtom_ = XInternAtom(display_, "_XEMBED", False);
    xembedInfoAtom_ = XInternAtom(display_, "_XEMBED_INFO", False);

    XSetWindowAttributes attrs{};
    attrs.background_pixmap = ParentRelative;
    attrs.event_mask = ExposureMask | StructureNotifyMask | ButtonPressMask;
    iconWindow_ = XCreateWindow(display_, root_, 0, 0, kDefaultIconSize, kDefaultIconSize, 0,
                                depth_, InputOutput, visual_, CWBackPixmap | CWEventMask, &attrs);
    iconWidth_ = iconHeight_ = kDefaultIconSize;
    gc_ = XCreateGC(display_, iconWindow_, 0, nullptr);

    XClassHint hint{};
    std::string name = "orvane-tray-icon", cls = "Orvane";
    hint.res_name = name.data();
    hint.res_class = cls.data();
    XSetClassHint(display_, iconWindow_, &hint);
    XStoreName(display_, iconWindow_, "tray icon");
    XSizeHints sizeHints{};
    sizeHints.flags = PMinSize | PBaseSize;
    sizeHints.min_width = sizeHints.min_height = 16;
    sizeHints.base_width = sizeHints.base_height = kDefaultIconSize;
    XSetWMNormalHints(display_, iconWindow_, &sizeHints);

    // XEmbed: protocol version 0, mapped once embedded.
    unsigned long info[2] = {0, kXEmbedMapped};
    XChangeProperty(display_, iconWindow_, xembedInfoAtom_, xembedInfoAtom_, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(info), 2);

    // MANAGER is sent to the root window with StructureNotifyMask.
    XSelectInput(display_, root_, StructureNotifyMask);
    XFlush(display_);

    thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
    return {};
  }

  void SetIcon(const Image& icon) override {
    {
      std::lock_guard lock(mutex_);
      pendingIcon_ = icon;
    }
    Wake();
  }

  void SetMenu(Menu menu) override {
    {
      std::lock_guard lock(mutex_);
      pendingMenu_ = std::move(menu);
    }
    Wake();
  }

  bool Docked() const override { return docked_.load(); }

 private:
  void Wake() {
    char byte = 1;
    // A full pipe already holds a wake-up; nothing more is needed.
    [[maybe_unused]] auto n = write(wakeWrite_, &byte, 1);
  }

  void Loop(std::stop_token stop) {
    TryDock();
    int xfd = ConnectionNumber(display_);
    while (!stop.stop_requested()) {
      TakePending();
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        Handle(event);
      }
      XFlush(display_);
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      // A host that took its selection moments ago may not handle a dock request yet: while
      // a host is known and has not embedded us, ask again now and then.
      const bool awaitingHost = manager_ != None && !docked_ && dockRequests_ < kMaxDockRequests;
      int n = poll(fds, 2, awaitingHost ? kDockRetryMs : -1);
      if (n < 0 && errno != EINTR) break;
      if (n == 0 && awaitingHost) {
        if (Embedded()) {
          docked_ = true;  // the host reparented us without our noticing
        } else {
          TryDock();
        }
        continue;
      }
      if (fds[1].revents & POLLIN) {
        char buf[64];
        while (read(wakeRead_, buf, sizeof buf) > 0) {
        }
      }
      if (fds[0].revents & (POLLHUP | POLLERR)) break;
    }
    docked_ = false;
  }

  void TakePending() {
    std::optional<Image> icon;
    std::optional<Menu> menu;
    {
      std::lock_guard lock(mutex_);
      icon.swap(pendingIcon_);
      menu.swap(pendingMenu_);
    }
    if (icon) {
      icon_ = std::move(*icon);
      DrawIcon();
    }
    if (menu) {
      menu_ = std::move(*menu);
      XStoreName(display_, iconWindow_, menu_.label.empty() ? "tray icon" : menu_.label.c_str());
      if (menuWindow_) CloseMenu();
    }
  }

  // The icon window sits in some other window than the root: a host has embedded it.
  bool Embedded() {
    XWindow rootReturn = None, parent = None;
    XWindow* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, iconWindow_, &rootReturn, &parent, &children, &count)) return false;
    if (children) XFree(children);
    return parent != None && parent != root_;
  }

  // Finds the tray host and asks it to dock us. The server is grabbed so that the owner cannot
  // go away between reading it and selecting its DestroyNotify.
  void TryDock() {
    XGrabServer(display_);
    XWindow owner = XGetSelectionOwner(display_, trayAtom_);
    if (owner != None) XSelectInput(display_, owner, StructureNotifyMask);
    XUngrabServer(display_);
    XFlush(display_);
    if (owner != manager_) dockRequests_ = 0;
    manager_ = owner;
    if (owner == None) {
      docked_ = false;
      return;
    }
    ++dockRequests_;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = owner;
    ev.xclient.message_type = opcodeAtom_;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = CurrentTime;
    ev.xclient.data.l[1] = kSystemTrayRequestDock;
    ev.xclient.data.l[2] = long(iconWindow_);
    XSendEvent(display_, owner, False, NoEventMask, &ev);
    XFlush(display_);
  }

  void Handle(XEvent& event) {
    switch (event.type) {
      case ClientMessage:
        if (event.xclient.window == root_ && event.xclient.message_type == managerAtom_ &&
            Atom(event.xclient.data.l[1]) == trayAtom_) {
          // A tray host started (or took over): dock into it.
          TryDock();
        } else if (event.xclient.window == iconWindow_ &&
                   event.xclient.message_type == xembedAtom_ &&
                   event.xclient.data.l[1] == kXEmbedEmbeddedNotify) {
          docked_ = manager_ != None;
        }
        break;
      case DestroyNotify:
        if (manager_ != None && event.xdestroywindow.window == manager_) {
          manager_ = None;
          docked_ = false;
          if (menuWindow_) CloseMenu();
        }
        break;
      case ReparentNotify:
        if (event.xreparent.window == iconWindow_) {
          if (event.xreparent.parent == root_) {
            // Back on the root window when the host went away (it was in the host's save-set):
            // hidden until a new host docks us.
            docked_ = false;
            XUnmapWindow(display_, iconWindow_);
          } else {
            docked_ = manager_ != None;
          }
        }
        break;
      case ConfigureNotify:
        if (event.xconfigure.window == iconWindow_ &&
            (event.xconfigure.width != iconWidth_ || event.xconfigure.height != iconHeight_)) {
          iconWidth_ = event.xconfigure.width;
          iconHeight_ = event.xconfigure.height;
          if (docked_) RequestSquare();
          DrawIcon();
        }
        break;
      case Expose:
        if (event.xexpose.count != 0) break;
        if (event.xexpose.window == iconWindow_) DrawIcon();
        if (menuWindow_ && event.xexpose.window == menuWindow_) DrawMenu();
        break;
      case ButtonPress:
        if (event.xbutton.window == iconWindow_ && !menuWindow_) {
          OpenMenu(event.xbutton.x_root, event.xbutton.y_root);
        } else if (menuWindow_ && event.xbutton.window == menuWindow_) {
          int x = event.xbutton.x, y = event.xbutton.y;
          if (x < 0 || y < 0 || x >= menuWidth_ || y >= menuHeight_) CloseMenu();
        }
        break;
      case ButtonRelease:
        if (menuWindow_ && event.xbutton.window == menuWindow_) {
          // The release of the click that opened the menu, pointer unmoved, picks nothing;
          // pressing on the icon and releasing over an item does.
          bool opening = !releasedSinceOpen_ && !movedSinceOpen_;
          releasedSinceOpen_ = true;
          if (opening) break;
          int row = RowAt(event.xbutton.x, event.xbutton.y);
          if (row >= 0) Activate(row);
        }
        break;
      case MotionNotify:
        if (menuWindow_ && event.xmotion.window == menuWindow_) {
          movedSinceOpen_ = true;
          SetHover(RowAt(event.xmotion.x, event.xmotion.y));
        }
        break;
      case LeaveNotify:
        if (menuWindow_ && event.xcrossing.window == menuWindow_) SetHover(-1);
        break;
      case KeyPress:
        if (menuWindow_) HandleKey(event.xkey);
        break;
      default:
        break;
    }
  }

  // The icon, scaled by area averaging to fit the window (its aspect kept, centred) and drawn
  // where it is at least half opaque; the rest shows the tray's own background
  // (ParentRelative).
  void DrawIcon() {
    if (!iconWindow_) return;
    XClearWindow(display_, iconWindow_);
    if (icon_.width <= 0 || icon_.height <= 0 ||
        icon_.rgba.size() < size_t(icon_.width) * icon_.height * 4 || iconWidth_ <= 0 ||
        iconHeight_ <= 0)
      return;
    double scale = std::min(double(iconWidth_) / icon_.width, double(iconHeight_) / icon_.height);
    int w = std::max(1, int(std::lround(icon_.width * scale)));
    int h = std::max(1, int(std::lround(icon_.height * scale)));
    int ox = (iconWidth_ - w) / 2, oy = (iconHeight_ - h) / 2;
    XImage* image = NewImage(w, h);
    if (!image) return;
    Pixmap mask = XCreatePixmap(display_, iconWindow_, w, h, 1);
    GC maskGc = XCreateGC(display_, mask, 0, nullptr);
    XSetForeground(display_, maskGc, 0);
    XFillRectangle(display_, mask, maskGc, 0, 0, w, h);
    XSetForeground(display_, maskGc, 1);
    std::vector<XPoint> opaque;
    double sx = double(icon_.width) / w, sy = double(icon_.height) / h;
    for (int y = 0; y < h; ++y) {
      int y0 = int(y * sy), y1 = std::max(y0 + 1, int((y + 1) * sy));
      for (int x = 0; x < w; ++x) {
        int x0 = int(x * sx), x1 = std::max(x0 + 1, int((x + 1) * sx));
        double r = 0, g = 0, b = 0, a = 0;
        int n = 0;
        for (int yy = y0; yy < std::min(y1, icon_.height); ++yy) {
          for (int xx = x0; xx < std::min(x1, icon_.width); ++xx) {
            const uint8_t* p = &icon_.rgba[(size_t(yy) * icon_.width + xx) * 4];
            double pa = p[3] / 255.0;
            r += p[0] * pa;
            g += p[1] * pa;
            b += p[2] * pa;
            a += pa;
            ++n;
          }
        }
        if (n == 0) continue;
        Rgb c{};
        if (a > 0) c = {float(r / a), float(g / a), float(b / a)};
        XPutPixel(image, x, y, format_.Pack(c));
        if (a / n >= 0.5) opaque.push_back({short(x), short(y)});
      }
    }
    if (!opaque.empty())
      XDrawPoints(display_, mask, maskGc, opaque.data(), int(opaque.size()), CoordModeOrigin);
    XSetClipOrigin(display_, gc_, ox, oy);
    XSetClipMask(display_, gc_, mask);
    XPutImage(display_, iconWindow_, gc_, image, 0, 0, ox, oy, w, h);
    XSetClipMask(display_, gc_, None);
    XSetClipOrigin(display_, gc_, 0, 0);
    XFreeGC(display_, maskGc);
    XFreePixmap(display_, mask);
    XDestroyImage(image);
    XFlush(display_);
  }

  // Tray hosts size an icon by its minimum size hint: asking for a width equal to the height
  // the host gave keeps the icon square in a horizontal tray.
  void RequestSquare() {
    int want = std::clamp(iconHeight_, 16, 256);
    if (want == requestedWidth_ || iconWidth_ == iconHeight_) return;
    requestedWidth_ = want;
    XSizeHints hints{};
    hints.flags = PMinSize | PBaseSize;
    hints.min_width = hints.base_width = want;
    hints.min_height = 16;
    hints.base_height = kDefaultIconSize;
    XSetWMNormalHints(display_, iconWindow_, &hints);
  }

  XImage* NewImage(int w, int h) {
    XImage* image = XCreateImage(display_, visual_, depth_, ZPixmap, 0, nullptr, w, h, 32, 0);
    if (!image) return nullptr;
    image->data = static_cast<char*>(calloc(size_t(image->bytes_per_line), size_t(h)));
    if (!image->data) {
      XDestroyImage(image);
      return nullptr;
    }
    return image;
  }

  // The menu's geometry, in pixels.
  struct Row {
    int y = 0, height = 0;
    bool separator = false;
  };

  void LayoutMenu() {
    rows_.clear();
    if (!fontTried_) {
      fontTried_ = true;
      // Without the font the menu still opens and works, its rows empty.
      if (!font_.Load(kMenuFont)) base::LogWarn("system tray: cannot load the menu font", {});
    }
    float text = CurrentTheme().Size("text");
    if (!(text > 0)) text = 14;
    font_.SetPixelHeight(text);
    padding_ = std::max(4, int(std::lround(CurrentTheme().Size("padding"))));
    int rowHeight = font_.LineHeight() + 2 * padding_;
    int y = kMenuBorder;
    int width = 120;
    for (const MenuItem& item : menu_.items) {
      Row row;
      row.y = y;
      row.separator = item.separator;
      row.height = item.separator ? 2 * padding_ + 1 : rowHeight;
      if (!item.separator) width = std::max(width, font_.TextWidth(item.label) + 6 * padding_);
      rows_.push_back(row);
      y += row.height;
    }
    menuWidth_ = width + 2 * kMenuBorder;
    menuHeight_ = y + kMenuBorder;
  }

  void OpenMenu(int rootX, int rootY) {
    if (menu_.items.empty()) return;
    LayoutMenu();
    int sw = DisplayWidth(display_, screen_), sh = DisplayHeight(display_, screen_);
    // Below and right of the pointer where there is room, else above or to the left.
    int x = rootX + menuWidth_ <= sw ? rootX : std::max(0, rootX - menuWidth_);
    int y = rootY + menuHeight_ <= sh ? rootY : std::max(0, rootY - menuHeight_);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.save_under = True;
    attrs.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                       LeaveWindowMask | KeyPressMask;
    attrs.background_pixel = format_.Pack(MenuColor("menuBackground"));
    menuWindow_ = XCreateWindow(
        display_, root_, x, y, menuWidth_, menuHeight_, 0, depth_, InputOutput, visual_,
        CWOverrideRedirect | CWSaveUnder | CWEventMask | CWBackPixel, &attrs);
    XClassHint hint{};
    std::string name = "orvane-tray-menu", cls = "Orvane";
    hint.res_name = name.data();
    hint.res_class = cls.data();
    XSetClassHint(display_, menuWindow_, &hint);
    hover_ = -1;
    releasedSinceOpen_ = movedSinceOpen_ = false;
    XMapRaised(display_, menuWindow_);
    // Grabs need a viewable window; an override-redirect window is mapped at once.
    XSync(display_, False);
    constexpr unsigned kMask =
        ButtonPressMask | ButtonReleaseMask | PointerMotionMask | LeaveWindowMask | EnterWindowMask;
    XGrabPointer(display_, menuWindow_, False, kMask, GrabModeAsync, GrabModeAsync, None, None,
                 CurrentTime);
    XGrabKeyboard(display_, menuWindow_, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    DrawMenu();
  }

  void CloseMenu() {
    if (!menuWindow_) return;
    XUngrabPointer(display_, CurrentTime);
    XUngrabKeyboard(display_, CurrentTime);
    XDestroyWindow(display_, menuWindow_);
    menuWindow_ = 0;
    hover_ = -1;
    XFlush(display_);
  }

  int RowAt(int x, int y) const {
    if (x < 0 || x >= menuWidth_) return -1;
    for (size_t i = 0; i < rows_.size(); ++i) {
      if (y >= rows_[i].y && y < rows_[i].y + rows_[i].height)
        return rows_[i].separator ? -1 : int(i);
    }
    return -1;
  }

  void SetHover(int row) {
    if (row == hover_) return;
    hover_ = row;
    DrawMenu();
  }

  void HandleKey(XKeyEvent& key) {
    KeySym sym = XLookupKeysym(&key, 0);
    if (sym == XK_Escape) {
      CloseMenu();
    } else if (sym == XK_Down || sym == XK_Up) {
      int n = int(rows_.size()), step = sym == XK_Down ? 1 : -1;
      int row = hover_;
      for (int i = 0; i < n; ++i) {
        row = row < 0 ? (step > 0 ? 0 : n - 1) : (row + step + n) % n;
        if (!rows_[row].separator) break;
      }
      if (row >= 0 && !rows_[row].separator) SetHover(row);
    } else if ((sym == XK_Return || sym == XK_KP_Enter) && hover_ >= 0) {
      Activate(hover_);
    }
  }

  // Closes the menu, then hands the item's action to the UI thread.
  void Activate(int row) {
    if (row < 0 || size_t(row) >= menu_.items.size()) return;
    std::function<void()> action = menu_.items[row].action;
    CloseMenu();
    if (action && post_) post_(std::move(action));
  }

  Rgb MenuColor(std::string_view name) const {
    return Over(CurrentTheme().Color(name, CurrentVariant()), Rgb{});
  }

  void DrawMenu() {
    if (!menuWindow_) return;
    const Theme& theme = CurrentTheme();
    ThemeVariant variant = CurrentVariant();
    Rgb background = MenuColor("menuBackground");
    Canvas canvas(menuWidth_, menuHeight_, background);
    Rgb border = Over(theme.Color("separator", variant), background);
    canvas.FillRect(0, 0, menuWidth_, kMenuBorder, border);
    canvas.FillRect(0, menuHeight_ - kMenuBorder, menuWidth_, kMenuBorder, border);
    canvas.FillRect(0, 0, kMenuBorder, menuHeight_, border);
    canvas.FillRect(menuWidth_ - kMenuBorder, 0, kMenuBorder, menuHeight_, border);
    Color hoverColour = theme.Color("hover", variant);
    if (hoverColour.a == 0) hoverColour = theme.Color("selection", variant);
    Color foreground = theme.Color("foreground", variant);
    for (size_t i = 0; i < rows_.size(); ++i) {
      const Row& row = rows_[i];
      if (row.separator) {
        canvas.FillRect(kMenuBorder + padding_, row.y + padding_,
                        menuWidth_ - 2 * (kMenuBorder + padding_), 1, border);
        continue;
      }
      if (int(i) == hover_) {
        canvas.FillRect(kMenuBorder, row.y, menuWidth_ - 2 * kMenuBorder, row.height,
                        Over(hoverColour, background));
      }
      font_.Draw(canvas, kMenuBorder + 3 * padding_, row.y + padding_ + font_.Ascent(),
                 menu_.items[i].label, foreground);
    }
    XImage* image = NewImage(menuWidth_, menuHeight_);
    if (!image) return;
    for (int y = 0; y < menuHeight_; ++y)
      for (int x = 0; x < menuWidth_; ++x) XPutPixel(image, x, y, format_.Pack(canvas.At(x, y)));
    XPutImage(display_, menuWindow_, gc_, image, 0, 0, 0, 0, menuWidth_, menuHeight_);
    XDestroyImage(image);
    XFlush(display_);
  }

  static constexpr int kMenuBorder = 1;

  Poster post_;
  Display* display_ = nullptr;
  int wakeRead_ = -1, wakeWrite_ = -1;
  std::jthread thread_;

  std::mutex mutex_;
  std::optional<Image> pendingIcon_;
  std::optional<Menu> pendingMenu_;
  std::atomic<bool> docked_{false};

  // Owned by the event thread from Init on.
  int screen_ = 0;
  XWindow root_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  PixelFormat format_;
  Atom trayAtom_ = 0, opcodeAtom_ = 0, managerAtom_ = 0, xembedAtom_ = 0, xembedInfoAtom_ = 0;
  XWindow iconWindow_ = 0;
  GC gc_ = nullptr;
  int iconWidth_ = 0, iconHeight_ = 0, requestedWidth_ = 0;
  XWindow manager_ = None;
  int dockRequests_ = 0;  // sent to the current host
  Image icon_;
  Menu menu_;

  XWindow menuWindow_ = 0;
  int menuWidth_ = 0, menuHeight_ = 0, padding_ = 4, hover_ = -1;
  bool releasedSinceOpen_ = false, movedSinceOpen_ = false;
  std::vector<Row> rows_;
  Font font_;
  bool fontTried_ = false;
};

}  // namespace

Result<std::unique_ptr<TrayIcon>> TrayIcon::Start(Poster post) {
  // The connection is used by our thread only, but the error handler and the list of open
  // displays are global to Xlib: make it thread-safe (a no-op where libX11 already did).
  XInitThreads();
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    auto name = base::Getenv("DISPLAY");
    return Fail("system tray: cannot open the display " + (name ? *name : std::string("(unset)")));
  }
  RegisterDisplay(display);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    UnregisterDisplay(display);
    XCloseDisplay(display);
    return Fail(std::string("system tray: pipe: ") + std::strerror(errno));
  }
  auto icon = std::make_unique<X11TrayIcon>(std::move(post), display, fds[0], fds[1]);
  if (auto r = icon->Init(); !r) return std::unexpected(r.error());
  return std::unique_ptr<TrayIcon>(std::move(icon));
}

}  // namespace orvane::toolkit
