// The overlay window on X11: its own connection, an override-redirect
// window with a 32-bit ARGB visual and its own colormap, an empty input
// region, frames put into a pixmap that is the window's background (so the
// server repaints exposed parts by itself) with the window shaped to the
// frame's visible pixels (without a compositing manager only those of at
// least half a card's opacity), a watch on the root window while it is
// mapped to stay above newly mapped or raised windows (but menus and
// tooltips), and the toggle hotkey as a key grab, with the keyboard's
// modifier changes and the process's key poll for what the grab does not
// report.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/overlay/monitors.h"
#include "internal/overlay/window_internal.h"
#include "internal/x11/connection.h"
#include "internal/x11/event_loop.h"
#include "internal/x11/key_poll.h"
#include "internal/x11/keyboard.h"
#include "internal/x11/window.h"

// Xlib's extensions use its Status macro, which xlib.h removes: they come first.
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>
#include "internal/x11/xlib.h"

namespace cw::overlay {

namespace {

using namespace std::chrono_literals;
using x11::Connection;

constexpr int kTickTimer = 1;
// Posted by the key poll's reports; the overlay's own messages are small numbers.
constexpr int kMsgPolled = 0x7001;
constexpr unsigned long kAttributes = CWBackPixel | CWBorderPixel | CWOverrideRedirect | CWColormap;
constexpr long kRootEvents = SubstructureNotifyMask;

// The rectangle of a top-level window, read on a connection of the caller's
// own: the window thread's connection belongs to that thread.
Result<windowRect> readWindowRect(const std::string& display, uint64_t window) {
  auto c = Connection::Open(display);
  if (!c) return Fail(c.error());
  Connection& conn = **c;
  ::Window root = 0;
  int x = 0, y = 0;
  unsigned int w = 0, h = 0, border = 0, depth = 0;
  const unsigned long mark = conn.Mark();
  const bool ok = XGetGeometry(conn.Get(), ::Window(window), &root, &x, &y, &w, &h, &border, &depth) != 0;
  if (auto e = conn.Check(mark)) return Fail(e->Text);
  if (!ok) return Fail("窗口不存在");
  return windowRect{x, y, int64_t(x) + w, int64_t(y) + h};
}

class x11Window : public Backend {
 public:
  explicit x11Window(std::string display) : display_(std::move(display)) {}

  Status Post(int msg, long param) override { return loop_.Post(msg, param); }
  std::vector<config::MonitorInfo> Monitors() override { return overlay::Monitors(displayName()); }
  Result<windowRect> ReadRect(uint64_t window) override { return readWindowRect(displayName(), window); }

  Status Open(const std::string& className, const std::string& title) override {
    className_ = className, title_ = title;
    CW_TRY(loop_.Usable());
    auto c = Connection::Open(display_);
    if (!c) return Fail(c.error());
    conn_ = std::move(*c);
    Display* d = conn_->Get();
    {
      std::lock_guard lk(nameMu_);
      shownName_ = DisplayString(d);
    }
    if (!XMatchVisualInfo(d, DefaultScreen(d), 32, TrueColor, &visual_))
      return Fail("XMatchVisualInfo(32 位 TrueColor) 失败: 显示没有带透明通道的视觉");
    int ev = 0, err = 0;
    if (!XFixesQueryExtension(d, &ev, &err)) return Fail("XFixesQueryExtension 失败: 显示没有 XFixes 扩展");
    fixesEvent_ = ev;
    hasShape_ = XShapeQueryExtension(d, &ev, &err);
    // A compositing manager owns this selection while it runs.
    cmSelection_ = XInternAtom(d, Sprintf("_NET_WM_CM_S%d", DefaultScreen(d)).c_str(), False);
    XFixesSelectSelectionInput(d, conn_->Root(), cmSelection_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    composited_ = XGetSelectionOwner(d, cmSelection_) != None;
    kb_ = std::make_unique<x11::Keyboard>(*conn_);
    kb_->SelectModifierChanges();
    return {};
  }

  unsigned long Window() const override { return win_; }

  Status Create(const config::Rect& r) override {
    Display* d = conn_->Get();
    unsigned long mark = conn_->Mark();
    colormap_ = XCreateColormap(d, conn_->Root(), visual_.visual, AllocNone);
    XSetWindowAttributes a{};
    a.background_pixel = 0;
    a.border_pixel = 0;
    a.override_redirect = True;
    a.colormap = colormap_;
    ::Window w = XCreateWindow(d, conn_->Root(), int(r.X), int(r.Y), unsigned(r.Width), unsigned(r.Height), 0,
                               32, InputOutput, visual_.visual, kAttributes, &a);
    if (auto e = conn_->Check(mark)) return Fail(Sprintf("XCreateWindow 失败: %s", e->Text));
    win_ = w;
    width_ = int(r.Width), height_ = int(r.Height);
    CW_TRY(x11::NameWindow(*conn_, w, className_, title_));

    // Clicks go through to whatever lies beneath.
    mark = conn_->Mark();
    XserverRegion empty = XFixesCreateRegion(d, nullptr, 0);
    XFixesSetWindowShapeRegion(d, w, ShapeInput, 0, 0, empty);
    XFixesDestroyRegion(d, empty);
    if (auto e = conn_->Check(mark)) return Fail(Sprintf("XFixesSetWindowShapeRegion 失败: %s", e->Text));

    mark = conn_->Mark();
    gc_ = XCreateGC(d, w, 0, nullptr);
    if (auto e = conn_->Check(mark)) return Fail(Sprintf("XCreateWindow 失败: %s", e->Text));
    return {};
  }

  Styles WindowStyles() const override { return Styles{uint32_t(kAttributes), uint32_t(kRootEvents)}; }

  Status Run(Sink& sink) override {
    struct handler : x11::EventLoop::Handler {
      x11Window& b;
      Sink& s;
      handler(x11Window& b_, Sink& s_) : b(b_), s(s_) {}
      void Event(XEvent& ev) override { b.onEvent(ev, s); }
      void Timer(int) override { s.Tick(); }
      bool Message(int msg, long param) override {
        if (msg != kMsgPolled) return s.Message(msg, param);
        b.polled_.Drain([&](int id, bool down, uint32_t mods) { s.Polled(id, down, mods); });
        return true;
      }
    } h(*this, sink);
    return loop_.Run(*conn_, h);
  }

  void Release() override {
    loop_.KillTimer(kTickTimer);
    polled_.Close();
    if (conn_) {
      Display* d = conn_->Get();
      if (!conn_->Lost()) {
        if (grab_) kb_->Ungrab(*grab_);
        if (pixmap_) XFreePixmap(d, pixmap_);
        if (win_) XDestroyWindow(d, win_);
        if (colormap_) XFreeColormap(d, colormap_);
        XSync(d, False);
      }
      if (gc_) XFreeGC(d, gc_);
      grab_.reset();
      kb_.reset();
      conn_.reset();
    }
    gc_ = nullptr;
    pixmap_ = win_ = colormap_ = 0;
    loop_.Close();
  }

  Status Place(const config::Rect& r) override {
    const unsigned long mark = conn_->Mark();
    XMoveResizeWindow(conn_->Get(), win_, int(r.X), int(r.Y), unsigned(r.Width), unsigned(r.Height));
    if (auto e = conn_->Check(mark)) return Fail(e->Text);
    width_ = int(r.Width), height_ = int(r.Height);
    return {};
  }

  // While the window is on the screen the root's children tell when another
  // window covers it; off the screen nothing needs to.
  void Show(bool shown) override {
    if (conn_->Lost()) return;
    Display* d = conn_->Get();
    if (shown) {
      XSelectInput(d, conn_->Root(), kRootEvents);
      XMapRaised(d, win_);
    } else {
      XUnmapWindow(d, win_);
      XSelectInput(d, conn_->Root(), NoEventMask);
    }
    mapped_ = shown;
    XFlush(d);
  }

  void SetTimer(std::optional<std::chrono::milliseconds> period) override {
    if (period) loop_.SetTimer(kTickTimer, *period);
    else loop_.KillTimer(kTickTimer);
  }

  Status Present(std::span<const uint8_t> bgra, int w, int h, double opacity) override {
    Display* d = conn_->Get();
    unsigned long mark = conn_->Mark();
    if (!pixmap_ || pixW_ != w || pixH_ != h) {
      if (pixmap_) XFreePixmap(d, pixmap_);
      pixmap_ = XCreatePixmap(d, win_, unsigned(w), unsigned(h), 32);
      pixW_ = w, pixH_ = h;
      if (auto e = conn_->Check(mark)) {
        pixmap_ = 0;
        return Fail(Sprintf("XCreatePixmap 失败: %s", e->Text));
      }
      XSetWindowBackgroundPixmap(d, win_, pixmap_);
    }
    // The window takes the frame's size where it stands.
    if (width_ != w || height_ != h) {
      XResizeWindow(d, win_, unsigned(w), unsigned(h));
      width_ = w, height_ = h;
    }
    XImage img{};
    img.width = w;
    img.height = h;
    img.format = ZPixmap;
    img.data = reinterpret_cast<char*>(const_cast<uint8_t*>(bgra.data()));
    img.byte_order = LSBFirst;  // B, G, R, A in memory is 0xAARRGGBB little-endian
    img.bitmap_unit = 32;
    img.bitmap_bit_order = LSBFirst;
    img.bitmap_pad = 32;
    img.depth = 32;
    img.bytes_per_line = w * 4;
    img.bits_per_pixel = 32;
    img.red_mask = visual_.red_mask;
    img.green_mask = visual_.green_mask;
    img.blue_mask = visual_.blue_mask;
    if (!XInitImage(&img)) return Fail("XPutImage 失败: XInitImage 不接受这个图像格式");
    mark = conn_->Mark();
    XPutImage(d, pixmap_, gc_, &img, 0, 0, 0, 0, unsigned(w), unsigned(h));
    XClearWindow(d, win_);
    if (hasShape_) {
      // Kept for a shape made again when a compositing manager comes or goes.
      alpha_.resize(size_t(w) * size_t(h));
      for (size_t i = 0; i < alpha_.size(); i++) alpha_[i] = bgra[i * 4 + 3];
      frameOpacity_ = opacity;
      shapeTo(w, h);
    }
    if (auto e = conn_->Check(mark)) return Fail(Sprintf("XPutImage 失败: %s", e->Text));
    return {};
  }

  Status Grab(const keys::Hotkey& hk) override {
    if (!kb_) return Fail("没有键盘");
    auto g = kb_->Grab(hk.VK, hk.Modifiers);
    if (!g) {
      // The keyboard names the call itself; the note names it once.
      std::string text = g.error().Cause.Text();
      if (HasPrefix(text, "XGrabKey: ")) text = text.substr(10);
      return Fail(text);
    }
    grab_ = *g;
    noRepeat_ = (hk.Modifiers & keys::kModNoRepeat) != 0;
    held_ = false;
    return {};
  }

  void Ungrab() override {
    if (grab_ && kb_) kb_->Ungrab(*grab_);
    grab_.reset();
  }

  Status Watch(int id, uint32_t vk) override { return polled_.Watch(displayName(), id, vk); }
  void Unwatch(int id) override { polled_.Unwatch(id); }
  bool KeyHeld(uint32_t vk) override { return kb_ && kb_->HeldWithoutPress(vk); }

 private:
  std::string displayName() {
    std::lock_guard lk(nameMu_);
    return shownName_.empty() ? display_ : shownName_;
  }

  // The window's bounding shape becomes the frame's pixels with alpha. A
  // server without a compositing manager draws the window unblended: clear
  // pixels would show as a black box over the desktop and faint ones (an
  // anti-aliased edge, the top of a translucent band) as a dark fringe, so
  // it keeps only the pixels of at least half the alpha of a fully covered
  // one (the settings' opacity, so that every setting shows its cards); a
  // fade takes a card away once it is half gone.
  void shapeTo(int w, int h) {
    const int solid = int(std::lround(std::clamp(frameOpacity_, 0.0, 1.0) * 255));
    const int keepFrom = composited_ ? 1 : std::max(1, (solid + 1) / 2);  // 2 x alpha >= solid
    const size_t stride = (size_t(w) + 7) / 8;
    mask_.assign(stride * size_t(h), 0);
    for (int y = 0; y < h; y++) {
      const uint8_t* p = alpha_.data() + size_t(y) * size_t(w);
      uint8_t* row = mask_.data() + size_t(y) * stride;
      for (int x = 0; x < w; x++) {
        if (p[x] >= keepFrom) row[x >> 3] |= uint8_t(1u << (x & 7));
      }
    }
    if (mask_ == shaped_ && shapedW_ == w && shapedH_ == h) return;
    Display* d = conn_->Get();
    Pixmap bm = XCreateBitmapFromData(d, win_, reinterpret_cast<const char*>(mask_.data()), unsigned(w),
                                      unsigned(h));
    XShapeCombineMask(d, win_, ShapeBounding, 0, 0, bm, ShapeSet);
    XFreePixmap(d, bm);
    shaped_.swap(mask_);
    shapedW_ = w, shapedH_ = h;
  }

  void raise() {
    if (mapped_ && win_) XRaiseWindow(conn_->Get(), win_);
  }

  void onEvent(XEvent& ev, Sink& sink) {
    switch (ev.type) {
      // Another window mapped or raised over ours. Override-redirect windows
      // (menus, tooltips, another overlay) are left alone: they belong above
      // everything while they are open, and two overlays would take turns
      // for ever.
      case MapNotify:
        if (ev.xmap.window != win_ && !ev.xmap.override_redirect) raise();
        break;
      case ConfigureNotify:
        if (ev.xconfigure.window != win_ && !ev.xconfigure.override_redirect) raise();
        break;
      case KeyPress:
        if (grab_ && int(ev.xkey.keycode) == grab_->Keycode && kb_->Relevant(ev.xkey.state) == grab_->Mods) {
          const bool repeat = held_;
          held_ = true;
          if (!(repeat && noRepeat_)) sink.HotkeyPressed();
        }
        break;
      case KeyRelease:
        if (grab_ && int(ev.xkey.keycode) == grab_->Keycode) {
          held_ = false;
          sink.HotkeyReleased();
        }
        break;
      case MappingNotify:
        if (kb_) kb_->MappingChanged(ev);
        break;
      default:
        if (kb_ && kb_->ModifiersChanged(ev)) {
          sink.ModifiersChanged();
          break;
        }
        // A compositing manager came or went.
        if (ev.type == fixesEvent_ + XFixesSelectionNotify) {
          const auto& sel = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
          if (sel.selection == cmSelection_)
            composited_ = sel.subtype == XFixesSetSelectionOwnerNotify && sel.owner != None;
          // The frame on the screen takes the new shape now: it may hold still for long.
          if (hasShape_ && !alpha_.empty()) {
            shapeTo(pixW_, pixH_);
            XFlush(conn_->Get());
          }
        }
        break;
    }
  }

  const std::string display_;
  std::string className_, title_;
  std::mutex nameMu_;
  std::string shownName_;  // the display's name once connected

  x11::EventLoop loop_;  // lives as long as the backend, so Post is always safe
  x11::PolledKeys polled_{loop_, kMsgPolled};
  std::unique_ptr<Connection> conn_;
  std::unique_ptr<x11::Keyboard> kb_;
  XVisualInfo visual_{};
  Colormap colormap_ = 0;
  ::Window win_ = 0;
  GC gc_ = nullptr;
  Pixmap pixmap_ = 0;
  int pixW_ = 0, pixH_ = 0;
  int width_ = 0, height_ = 0;
  bool mapped_ = false;
  bool hasShape_ = false;
  int fixesEvent_ = 0;    // the XFixes event base
  Atom cmSelection_ = 0;  // owned by a compositing manager while one runs
  bool composited_ = false;
  std::vector<uint8_t> alpha_;  // the last frame's alpha channel, row by row
  double frameOpacity_ = 1;     // and the settings' opacity it came with
  std::vector<uint8_t> mask_, shaped_;  // bounding masks: this frame's, the one set
  int shapedW_ = 0, shapedH_ = 0;
  std::optional<x11::KeyGrab> grab_;
  bool noRepeat_ = false;
  bool held_ = false;  // the grabbed key is down (auto-repeat sends presses only)
};

}  // namespace

std::unique_ptr<Backend> newPlatformBackend(std::string_view display) {
  return std::make_unique<x11Window>(std::string(display));
}

Result<Overlay> New(std::string_view toggle, std::shared_ptr<IconProvider> icons, const config::OverlayConfig& cfg) {
  return newOverlayWith(newPlatformBackend(), toggle, std::move(icons), cfg, overlayOptions{});
}

}  // namespace cw::overlay
