// The tray's backend on X11: an XEmbed system-tray icon (the dock request
// to the owner of _NET_SYSTEM_TRAY_S<screen>, again on each MANAGER
// announcement), our own tooltip and popup menu as override-redirect
// windows, and balloons as desktop notifications.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/draw/font.h"
#include "internal/draw/icons.h"
#include "internal/tray/notifier.h"
#include "internal/tray/popups.h"
#include "internal/tray/tray_internal.h"
#include "internal/x11/connection.h"
#include "internal/x11/event_loop.h"
#include "internal/x11/grab.h"
#include "internal/x11/monitors.h"
#include "internal/x11/protocol.h"
#include "internal/x11/window.h"
#include "internal/x11/xlib.h"

#include <X11/Xatom.h>

namespace cw::tray {

namespace {

using namespace std::chrono_literals;
using x11::Connection;
using x11::EventLoop;

constexpr int kTipTimer = 1;
constexpr auto kTipDelay = 600ms;
constexpr Time kDoubleClickMs = 500;  // the desktop's usual double-click time
constexpr int kDoubleClickSlop = 4;   // pixels the pointer may move between the two presses
constexpr auto kGrabPatience = 300ms;
constexpr auto kBalloonTimeout = 3s;  // inside the 5 s a caller waits for the reply

constexpr int kMinIconSide = 16;     // the smallest picture; what the size hints ask for
constexpr double kPanelIconPx = 22;  // the usual icon size of panels at 96 dpi

constexpr long kDockRequest = 0;    // SYSTEM_TRAY_REQUEST_DOCK
constexpr long kXEmbedMapped = 1;   // XEMBED_MAPPED in _XEMBED_INFO
constexpr long kXEmbedVersion = 0;

constexpr long kIconEvents = ExposureMask | StructureNotifyMask | ButtonPressMask | ButtonReleaseMask |
                             EnterWindowMask | LeaveWindowMask | PointerMotionMask;
constexpr unsigned kMenuPointer = ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
constexpr long kMenuEvents = ExposureMask | KeyPressMask | FocusChangeMask;
constexpr long kRootEvents = StructureNotifyMask;  // MANAGER announcements

// How a window's visual packs a colour into a pixel.
struct pixelFormat {
  int rShift = 16, gShift = 8, bShift = 0;
  int rBits = 8, gBits = 8, bBits = 8;
  unsigned long alpha = 0;  // the alpha bits of a 32-bit visual, else 0

  static pixelFormat of(const Visual* v, int depth) {
    pixelFormat f;
    auto shift = [](unsigned long m, int& s, int& bits) {
      s = 0, bits = 0;
      if (m == 0) return;
      while (!(m & 1)) m >>= 1, s++;
      while (m & 1) m >>= 1, bits++;
    };
    shift(v->red_mask, f.rShift, f.rBits);
    shift(v->green_mask, f.gShift, f.gBits);
    shift(v->blue_mask, f.bShift, f.bBits);
    if (depth == 32) f.alpha = 0xFFFFFFFFul & ~(v->red_mask | v->green_mask | v->blue_mask);
    return f;
  }
  unsigned long pack(const uint8_t* p) const {
    auto ch = [](uint8_t v, int s, int bits) { return (unsigned long)(v >> (8 - bits)) << s; };
    unsigned long px = ch(p[0], rShift, rBits) | ch(p[1], gShift, gBits) | ch(p[2], bShift, bBits);
    if (alpha) px |= (unsigned long)(p[3]) << __builtin_ctzl(alpha);
    return px;
  }
  void unpack(unsigned long px, uint8_t* p) const {
    auto ch = [](unsigned long v, int s, int bits) {
      unsigned long c = (v >> s) & ((1ul << bits) - 1);
      return uint8_t(bits >= 8 ? c >> (bits - 8) : c * 255 / ((1ul << bits) - 1));
    };
    p[0] = ch(px, rShift, rBits), p[1] = ch(px, gShift, gBits), p[2] = ch(px, bShift, bBits), p[3] = 255;
  }
};

class x11Backend : public Backend, private EventLoop::Handler {
 public:
  Status Open(const std::string& className, const std::string& title) override {
    CW_TRY(loop_.Usable());
    auto c = Connection::Open();
    if (!c) return Fail(c.error());
    conn_ = std::move(*c);
    className_ = className;
    Display* d = conn_->Get();
    screen_ = DefaultScreen(d);
    trayName_ = Sprintf("_NET_SYSTEM_TRAY_S%d", screen_);
    trayAtom_ = x11::InternAtom(*conn_, trayName_);
    opcodeAtom_ = x11::InternAtom(*conn_, "_NET_SYSTEM_TRAY_OPCODE");
    managerAtom_ = x11::InternAtom(*conn_, "MANAGER");
    visualAtom_ = x11::InternAtom(*conn_, "_NET_SYSTEM_TRAY_VISUAL");
    embedInfoAtom_ = x11::InternAtom(*conn_, "_XEMBED_INFO");
    activeAtom_ = x11::InternAtom(*conn_, "_NET_ACTIVE_WINDOW");
    int op = 0, ev = 0, err = 0;
    xwayland_ = XQueryExtension(d, "XWAYLAND", &op, &ev, &err) != False;

    unsigned long mark = conn_->Mark();
    // Never mapped: it names the tray's connection, as a hidden window does.
    hidden_ = XCreateWindow(d, conn_->Root(), 0, 0, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, nullptr);
    if (auto e = conn_->Check(mark)) {
      hidden_ = 0;
      return Fail(Sprintf("XCreateWindow 失败: %s", e->Text));
    }
    CW_TRY(x11::NameWindow(*conn_, hidden_, className, title));
    XSelectInput(d, conn_->Root(), kRootEvents);
    scale_ = displayScale();
    CW_TRY(makeIconWindow(DefaultVisual(d, screen_), DefaultDepth(d, screen_)));
    return {};
  }

  unsigned long Window() const override { return hidden_; }

  Status Run(Sink& sink) override {
    sink_ = &sink;
    return loop_.Run(*conn_, *this);
  }

  Status Post(int msg, long param) override { return loop_.Post(msg, param); }

  void Release() override {
    loop_.KillTimer(kTipTimer);
    if (conn_) {
      closeMenu();
      hideTip();
      const bool live = !conn_->Lost();
      Display* d = conn_->Get();
      for (::Window* w : {&menuWin_, &tipWin_, &iconWin_, &hidden_}) {
        if (*w != 0 && live) XDestroyWindow(d, *w);
        *w = 0;
      }
      if (iconColormap_ != 0 && live) XFreeColormap(d, iconColormap_);
      iconColormap_ = 0;
      if (live) XSync(d, False);
      conn_.reset();
      setManager(0);
    }
    face_.reset();
    notifier_.reset();
    loop_.Close();
  }

  // Until an area sizes the window: the panels' usual icon size at the
  // screen's dpi, for which the core picks the picture.
  int IconSize() override { return iconSide_ > 0 ? iconSide_ : int(std::lround(kPanelIconPx * scale_)); }
  bool AreaPresent() const override { return areaPresent_.load(); }

  Status AddIcon(const std::string& tooltip, draw::ImagePtr icon) override {
    tip_ = tooltip;
    icon_ = std::move(icon);
    // Some hosts keep the window's own size and copy its picture (a proxy
    // that shows the icon elsewhere): a window no area has sized yet takes
    // the picture's, so that they get all of it; hosts that size their icons
    // resize the window, whatever its own size.
    if (iconSide_ == 0 && icon_) ownSide_ = std::max(kMinIconSide, std::min(icon_->width, icon_->height));
    if (iconWin_ != 0 && iconSide_ == 0 && (iconW_ != ownSide_ || iconH_ != ownSide_)) {
      XResizeWindow(conn_->Get(), iconWin_, unsigned(ownSide_), unsigned(ownSide_));
      iconW_ = iconH_ = ownSide_;
    }
    nameIcon();
    return dock();
  }

  Status ModifyTip(const std::string& tooltip) override {
    tip_ = tooltip;
    nameIcon();
    if (tipWin_ != 0) showTip();
    return {};
  }

  Status ModifyIcon(draw::ImagePtr icon) override {
    icon_ = std::move(icon);
    return drawIcon();
  }

  Status ShowBalloon(const std::string& title, const std::string& text) override {
    if (!notifier_) notifier_ = std::make_unique<Notifier>();
    return notifier_->Show(title, text, kBalloonTimeout);
  }

  // The area sees the icon window go and drops its place.
  void RemoveIcon() override {
    closeMenu();
    hideTip();
    if (iconWin_ != 0 && conn_ && !conn_->Lost()) {
      XDestroyWindow(conn_->Get(), iconWin_);
      XFlush(conn_->Get());
    }
    iconWin_ = 0;
    docked_ = false;
  }

  void ShowMenu(const std::vector<Item>& items) override { openMenu(items); }

 private:
  // ---- the icon

  // The window the notification area embeds: our visual, or the 32-bit one
  // the area asks for; it shows the area's background behind the icon.
  Status makeIconWindow(Visual* visual, int depth) {
    Display* d = conn_->Get();
    XSetWindowAttributes a{};
    unsigned long mask = CWEventMask | CWBorderPixel;
    a.event_mask = kIconEvents;
    a.border_pixel = 0;
    Colormap cmap = 0;
    if (depth == DefaultDepth(d, screen_) && visual == DefaultVisual(d, screen_)) {
      a.background_pixmap = ParentRelative;
      mask |= CWBackPixmap;
    } else {
      cmap = XCreateColormap(d, conn_->Root(), visual, AllocNone);
      a.colormap = cmap;
      a.background_pixel = 0;
      mask |= CWColormap | CWBackPixel;
    }
    const int side = iconSide_ > 0 ? iconSide_ : ownSide_;
    unsigned long mark = conn_->Mark();
    ::Window w = XCreateWindow(d, conn_->Root(), 0, 0, unsigned(side), unsigned(side), 0, depth, InputOutput, visual,
                               mask, &a);
    if (auto e = conn_->Check(mark)) {
      if (cmap) XFreeColormap(d, cmap);
      return Fail(Sprintf("XCreateWindow 失败: %s", e->Text));
    }
    if (auto st = x11::NameWindow(*conn_, w, className_, "CobbleWisp"); !st) {
      XDestroyWindow(d, w);
      if (cmap) XFreeColormap(d, cmap);
      return st;
    }
    // Hosts that size icons by their hints (trayer) would give a window
    // without them one pixel of width.
    XSizeHints hints{};
    hints.flags = PMinSize | PBaseSize;
    hints.min_width = hints.min_height = hints.base_width = hints.base_height = kMinIconSide;
    XSetWMNormalHints(d, w, &hints);
    long info[2] = {kXEmbedVersion, kXEmbedMapped};
    XChangeProperty(d, w, embedInfoAtom_, embedInfoAtom_, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(info), 2);
    if (iconWin_ != 0) XDestroyWindow(d, iconWin_);
    if (iconColormap_ != 0) XFreeColormap(d, iconColormap_);
    iconWin_ = w;
    iconColormap_ = cmap;
    iconVisual_ = visual;
    iconDepth_ = depth;
    iconW_ = iconH_ = side;
    viewable_ = false;
    nameIcon();
    return {};
  }

  // The icon window's name is the tooltip: hosts that show the icon
  // elsewhere take their title (and tooltip) from it.
  void nameIcon() {
    if (!conn_ || iconWin_ == 0 || conn_->Lost() || tip_.empty()) return;
    Display* d = conn_->Get();
    const Atom utf8 = x11::InternAtom(*conn_, "UTF8_STRING");
    const auto* text = reinterpret_cast<const unsigned char*>(tip_.data());
    for (Atom name : {Atom(XA_WM_NAME), x11::InternAtom(*conn_, "_NET_WM_NAME")})
      XChangeProperty(d, iconWin_, name, utf8, 8, PropModeReplace, text, int(tip_.size()));
    XFlush(d);
  }

  // The visual the area asks icons to use, when it is a 32-bit one we have.
  std::pair<Visual*, int> wantedVisual(::Window owner) {
    Display* d = conn_->Get();
    std::pair<Visual*, int> def{DefaultVisual(d, screen_), DefaultDepth(d, screen_)};
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, owner, visualAtom_, 0, 1, False, XA_VISUALID, &type, &format, &n, &after, &data) !=
            Success ||
        !data) {
      return def;
    }
    const VisualID id = n == 1 && format == 32 ? VisualID(*reinterpret_cast<unsigned long*>(data)) : 0;
    XFree(data);
    XVisualInfo tmpl{};
    tmpl.visualid = id;
    tmpl.screen = screen_;
    int count = 0;
    XVisualInfo* vi = XGetVisualInfo(d, VisualIDMask | VisualScreenMask, &tmpl, &count);
    if (!vi) return def;
    std::pair<Visual*, int> got = vi[0].depth == 32 && vi[0].c_class == TrueColor
                                      ? std::pair<Visual*, int>{vi[0].visual, 32}
                                      : def;
    XFree(vi);
    return got;
  }

  Status dock() {
    Display* d = conn_->Get();
    if (iconWin_ == 0) CW_TRY(makeIconWindow(DefaultVisual(d, screen_), DefaultDepth(d, screen_)));
    // The owner could go between the lookup and the event selection.
    XGrabServer(d);
    setManager(x11::SelectionOwner(*conn_, trayAtom_));
    if (manager_ != 0) XSelectInput(d, manager_, StructureNotifyMask);
    XUngrabServer(d);
    XFlush(d);
    if (manager_ == 0) {
      noHost();
      return {};
    }
    if (auto [v, depth] = wantedVisual(manager_); v != iconVisual_) CW_TRY(makeIconWindow(v, depth));
    auto err = x11::SendClientMessage(*conn_, manager_, manager_, opcodeAtom_,
                                      {long(CurrentTime), kDockRequest, long(iconWin_), 0, 0});
    if (!err) return {};
    if (err->Code == BadWindow) {
      // Gone meanwhile; its successor announces itself.
      setManager(0);
      noHost();
      return {};
    }
    return Fail(Sprintf("XSendEvent(SYSTEM_TRAY_REQUEST_DOCK) 失败: %s", err->Text));
  }

  void setManager(::Window w) {
    manager_ = w;
    areaPresent_ = w != 0;
  }

  void noHost() {
    if (std::exchange(toldNoHost_, true)) return;
    std::fprintf(stderr, "[tray] 没有系统托盘（%s 没有所有者），托盘出现后图标自动加入\n", trayName_.c_str());
  }

  // The icon scaled to the window's square, over the area's background.
  Status drawIcon() {
    if (!conn_ || iconWin_ == 0 || !viewable_ || conn_->Lost()) return {};
    Display* d = conn_->Get();
    const int w = iconW_, h = iconH_, side = std::min(w, h);
    if (side <= 0) return {};
    draw::scaleIcon(icon_.get(), side, square_);
    const pixelFormat fmt = pixelFormat::of(iconVisual_, iconDepth_);
    unsigned long mark = conn_->Mark();
    XImage* img = nullptr;
    if (iconDepth_ == 32) {
      img = newImage(w, h);
    } else {
      // The parent's background shows through the cleared window.
      XClearWindow(d, iconWin_);
      img = XGetImage(d, iconWin_, 0, 0, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
    }
    if (!img) {
      (void)conn_->Check(mark);
      return Fail(Sprintf("XPutImage(托盘图标) 失败: %s", "无法取得窗口图像"));
    }
    const int ox = (w - side) / 2, oy = (h - side) / 2;
    for (int y = 0; y < h; y++) {
      for (int x = 0; x < w; x++) {
        uint8_t out[4] = {0, 0, 0, 0};
        if (iconDepth_ != 32) fmt.unpack(XGetPixel(img, x, y), out);
        const int sx = x - ox, sy = y - oy;
        if (sx >= 0 && sy >= 0 && sx < side && sy < side) {
          const uint8_t* s = square_.at(sx, sy);  // premultiplied
          const unsigned inv = 255u - s[3];
          for (int c = 0; c < 4; c++) out[c] = uint8_t(s[c] + (out[c] * inv + 127) / 255);
        }
        XPutPixel(img, x, y, fmt.pack(out));
      }
    }
    GC gc = XCreateGC(d, iconWin_, 0, nullptr);
    XPutImage(d, iconWin_, gc, img, 0, 0, 0, 0, unsigned(w), unsigned(h));
    XFreeGC(d, gc);
    XDestroyImage(img);
    if (auto e = conn_->Check(mark)) return Fail(Sprintf("XPutImage(托盘图标) 失败: %s", e->Text));
    return {};
  }

  XImage* newImage(int w, int h) {
    Display* d = conn_->Get();
    auto* data = static_cast<char*>(std::calloc(size_t(w) * size_t(h), 4));
    if (!data) return nullptr;
    XImage* img = XCreateImage(d, iconDepth_ == 32 ? iconVisual_ : DefaultVisual(d, screen_),
                               unsigned(iconDepth_ == 32 ? 32 : DefaultDepth(d, screen_)), ZPixmap, 0, data,
                               unsigned(w), unsigned(h), 32, 0);
    if (!img) std::free(data);
    return img;
  }

  // ---- popups

  draw::Face& face() {
    if (!face_) {
      style_ = styleFor(scale_);
      face_ = draw::loadUIFace(style_.FontPx);
    }
    return *face_;
  }

  // Xft.dpi of the desktop's settings, as a factor of 96 dpi.
  double displayScale() {
    const char* v = XGetDefault(conn_->Get(), "Xft", "dpi");
    const double dpi = v ? std::atof(v) : 0;
    return dpi > 0 ? dpi / 96.0 : 1.0;
  }

  ::Window makePopup(int x, int y, int w, int h, long events, const char* title, const char* type) {
    Display* d = conn_->Get();
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.save_under = True;
    a.event_mask = events;
    a.border_pixel = 0;
    ::Window win = XCreateWindow(d, conn_->Root(), x, y, unsigned(w), unsigned(h), 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWSaveUnder | CWEventMask | CWBorderPixel, &a);
    (void)x11::NameWindow(*conn_, win, className_, title);
    Atom kind = x11::InternAtom(*conn_, type);
    XChangeProperty(d, win, x11::InternAtom(*conn_, "_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&kind), 1);
    return win;
  }

  // An opaque picture onto a popup of the default visual.
  void putPicture(::Window win, const draw::Image& pic) {
    Display* d = conn_->Get();
    auto* data = static_cast<char*>(std::calloc(size_t(pic.width) * size_t(pic.height), 4));
    if (!data) return;
    XImage* img = XCreateImage(d, DefaultVisual(d, screen_), unsigned(DefaultDepth(d, screen_)), ZPixmap, 0, data,
                               unsigned(pic.width), unsigned(pic.height), 32, 0);
    if (!img) {
      std::free(data);
      return;
    }
    const pixelFormat fmt = pixelFormat::of(DefaultVisual(d, screen_), DefaultDepth(d, screen_));
    for (int y = 0; y < pic.height; y++)
      for (int x = 0; x < pic.width; x++) XPutPixel(img, x, y, fmt.pack(pic.at(x, y)));
    GC gc = XCreateGC(d, win, 0, nullptr);
    XPutImage(d, win, gc, img, 0, 0, 0, 0, unsigned(pic.width), unsigned(pic.height));
    XFreeGC(d, gc);
    XDestroyImage(img);
  }

  // Where a popup goes: beside the pointer while it is on the icon (a
  // click there), else beside the icon's window, which hosts keep where
  // they show the icon; some pass clicks on while the pointer is elsewhere,
  // or where X cannot see it (a Wayland desktop's own panel). Inside the
  // monitor that holds that place.
  struct popupPlace {
    screenBox anchor;
    screenBox icon;   // the icon's window, or the anchor where it has none
    int centreX = 0;  // across, for the tooltip
    screenBox area;
  };
  popupPlace placeFor() {
    Display* d = conn_->Get();
    popupPlace p;
    std::optional<screenBox> icon;
    int ix = 0, iy = 0;
    ::Window child = 0;
    if (iconWin_ != 0 && XTranslateCoordinates(d, iconWin_, conn_->Root(), 0, 0, &ix, &iy, &child))
      icon = screenBox{ix, iy, iconW_, iconH_};
    ::Window root = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    const bool onScreen = XQueryPointer(d, iconWin_ != 0 ? iconWin_ : conn_->Root(), &root, &child, &rx, &ry, &wx,
                                        &wy, &mask) != False;
    const bool onIcon = icon && onScreen && wx >= 0 && wy >= 0 && wx < icon->W && wy < icon->H;
    if (onIcon || !icon) {
      p.anchor = screenBox{rx, ry, 0, 0};
      p.centreX = rx;
    } else {
      p.anchor = *icon;
      p.centreX = icon->X + icon->W / 2;
    }
    p.icon = icon.value_or(p.anchor);
    const x11::ScreenMonitors screen = x11::ListMonitors(DisplayString(d));
    std::vector<screenBox> monitors;
    for (const x11::Monitor& m : screen.Monitors) {
      monitors.push_back(screenBox{int(m.X), int(m.Y), int(m.Width), int(m.Height)});
      // Older XWayland servers have no extension of their own to say so.
      xwayland_ = xwayland_ || m.Name.starts_with("XWAYLAND");
    }
    const screenBox whole{0, 0, DisplayWidth(d, screen_), DisplayHeight(d, screen_)};
    p.area = monitorAt(monitors, p.anchor.X + p.anchor.W / 2, p.anchor.Y + p.anchor.H / 2, whole);
    return p;
  }

  // The menu opens beside the pointer or the icon, turned left or up where
  // the monitor ends.
  void openMenu(const std::vector<Item>& items) {
    closeMenu();
    hideTip();
    if (!conn_ || conn_->Lost() || items.empty()) return;
    draw::Face& f = face();
    menuItems_ = items;
    const popupPlace at = placeFor();
    menuLay_ = layoutMenu(f, style_, menuItems_, std::max(1, at.area.W / 2));
    menuHot_ = -1;
    const screenBox box = placeMenu(at.anchor, menuLay_.Width, menuLay_.Height, at.area);
    Display* d = conn_->Get();
    if (xwayland_) coverScreen();
    menuWin_ = makePopup(box.X, box.Y, box.W, box.H, kMenuEvents, "CobbleWisp Menu",
                         "_NET_WM_WINDOW_TYPE_POPUP_MENU");
    XMapRaised(d, menuWin_);
    paintMenu();
    XSync(d, False);
    auto g = x11::PopupGrab::Take(*conn_, menuWin_, kMenuPointer, kGrabPatience);
    if (!g) {
      // Without the grab an outside click could not close it.
      std::fprintf(stderr, "[tray] 托盘菜单未能打开: %s\n", g.error().c_str());
      closeMenu();
      return;
    }
    grab_ = std::move(*g);
    // A window the desktop activates meanwhile takes the keyboard's focus.
    XSelectInput(d, conn_->Root(), kRootEvents | PropertyChangeMask);
    activeAtOpen_ = activeWindow();
  }

  // The window the desktop names active, 0 when none or when it names none.
  ::Window activeWindow() {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(conn_->Get(), conn_->Root(), activeAtom_, 0, 1, False, XA_WINDOW, &type, &format, &n,
                           &after, &data) != Success ||
        !data) {
      return 0;
    }
    const ::Window w = n == 1 && format == 32 ? ::Window(*reinterpret_cast<unsigned long*>(data)) : 0;
    XFree(data);
    return w;
  }

  // Under XWayland, X sees neither the pointer nor its clicks where it lies
  // over Wayland windows or the desktop's own surfaces, so the grab cannot
  // see a click beside the menu there: while the menu is open, a clear
  // window over the whole screen, below the menu, takes those clicks for it.
  void coverScreen() {
    Display* d = conn_->Get();
    XVisualInfo vi{};
    if (!XMatchVisualInfo(d, screen_, 32, TrueColor, &vi)) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.colormap = XCreateColormap(d, conn_->Root(), vi.visual, AllocNone);
    a.background_pixel = 0;
    a.border_pixel = 0;
    coverColormap_ = a.colormap;
    cover_ = XCreateWindow(d, conn_->Root(), 0, 0, unsigned(DisplayWidth(d, screen_)), unsigned(DisplayHeight(d, screen_)),
                           0, 32, InputOutput, vi.visual, CWOverrideRedirect | CWColormap | CWBackPixel | CWBorderPixel,
                           &a);
    (void)x11::NameWindow(*conn_, cover_, className_, "CobbleWisp Menu Cover");
    XMapRaised(d, cover_);
  }

  void paintMenu() {
    if (menuWin_ == 0) return;
    drawMenu(picture_, face(), style_, menuLay_, menuItems_, menuHot_);
    putPicture(menuWin_, picture_);
  }

  void closeMenu() {
    grab_.reset();
    if (conn_ && !conn_->Lost()) {
      Display* d = conn_->Get();
      if (menuWin_ != 0) {
        XDestroyWindow(d, menuWin_);
        XSelectInput(d, conn_->Root(), kRootEvents);
      }
      if (cover_ != 0) XDestroyWindow(d, cover_);
      if (coverColormap_ != 0) XFreeColormap(d, coverColormap_);
      XFlush(d);
    }
    menuWin_ = cover_ = 0;
    coverColormap_ = 0;
    menuItems_.clear();
  }

  void chooseMenu(int index, Sink& sink) {
    if (index < 0 || index >= int(menuItems_.size()) || !choosable(menuItems_[size_t(index)])) return;
    const Action id = menuItems_[size_t(index)].ID;
    closeMenu();
    sink.Command(id);
  }

  void onMenuEvent(XEvent& ev, Sink& sink) {
    switch (ev.type) {
      case Expose:
        if (ev.xexpose.count == 0) paintMenu();
        break;
      case MotionNotify: {
        int hot = itemAt(menuLay_, ev.xmotion.x, ev.xmotion.y);
        if (hot >= 0 && !choosable(menuItems_[size_t(hot)])) hot = -1;
        if (hot != menuHot_) {
          menuHot_ = hot;
          paintMenu();
        }
        break;
      }
      case ButtonPress: {
        const auto& b = ev.xbutton;
        if (b.x < 0 || b.y < 0 || b.x >= menuLay_.Width || b.y >= menuLay_.Height) closeMenu();
        break;
      }
      // The grab ended without us (the window was unmapped, say): no key
      // or click would reach the menu any more.
      case FocusOut:
        if (ev.xfocus.mode == NotifyUngrab) closeMenu();
        break;
      case ButtonRelease:
        // Either button chooses, as the menu was opened by the right one.
        if (ev.xbutton.button == Button1 || ev.xbutton.button == Button3)
          chooseMenu(itemAt(menuLay_, ev.xbutton.x, ev.xbutton.y), sink);
        break;
      case KeyPress: {
        const KeySym k = XLookupKeysym(&ev.xkey, 0);
        if (k == XK_Escape) {
          closeMenu();
        } else if (k == XK_Up || k == XK_Down) {
          menuHot_ = nextChoosable(menuItems_, menuHot_, k == XK_Up ? -1 : 1);
          paintMenu();
        } else if (k == XK_Return || k == XK_KP_Enter || k == XK_space) {
          chooseMenu(menuHot_, sink);
        }
        break;
      }
      default:
        break;
    }
  }

  // The tooltip sits below the icon, or above it at the monitor's bottom;
  // across, it follows the pointer on the icon.
  void showTip() {
    if (!conn_ || conn_->Lost() || menuWin_ != 0) return;
    hideTip();
    if (tip_.empty()) return;
    draw::Face& f = face();
    const popupPlace at = placeFor();
    const tipLayout lay = layoutTip(f, style_, tip_, std::max(1, at.area.W - 8));
    drawTip(tipPicture_, f, style_, lay);
    const int gap = std::max(4, style_.FontPx / 3);
    const screenBox box = placeTip(at.icon, at.centreX, lay.Width, lay.Height, gap, at.area);
    tipWin_ = makePopup(box.X, box.Y, box.W, box.H, ExposureMask, "CobbleWisp Tooltip", "_NET_WM_WINDOW_TYPE_TOOLTIP");
    XMapRaised(conn_->Get(), tipWin_);
    putPicture(tipWin_, tipPicture_);
    XFlush(conn_->Get());
  }

  void hideTip() {
    if (tipWin_ != 0 && conn_ && !conn_->Lost()) {
      XDestroyWindow(conn_->Get(), tipWin_);
      XFlush(conn_->Get());
    }
    tipWin_ = 0;
  }

  // ---- the loop's handler

  void Event(XEvent& ev) override { onEvent(ev, *sink_); }
  bool Message(int msg, long) override { return sink_->Message(msg); }
  void Timer(int id) override {
    if (id != kTipTimer) return;
    loop_.KillTimer(kTipTimer);
    if (hovering_) showTip();
  }

  // ---- events

  void onEvent(XEvent& ev, Sink& sink) {
    const ::Window w = ev.xany.window;
    if (menuWin_ != 0 && w == menuWin_) return onMenuEvent(ev, sink);
    if (tipWin_ != 0 && w == tipWin_) {
      if (ev.type == Expose && ev.xexpose.count == 0) putPicture(tipWin_, tipPicture_);
      return;
    }
    switch (ev.type) {
      case PropertyNotify:
        // Desktops write the property again with the same window too.
        if (menuWin_ != 0 && ev.xproperty.window == conn_->Root() && ev.xproperty.atom == activeAtom_ &&
            activeWindow() != activeAtOpen_) {
          closeMenu();
        }
        return;
      case ClientMessage:
        if (ev.xclient.message_type == managerAtom_ && Atom(ev.xclient.data.l[1]) == trayAtom_) {
          sink.TaskbarCreated();
        }
        return;
      case DestroyNotify:
        if (manager_ != 0 && ev.xdestroywindow.window == manager_) {
          setManager(0);
          docked_ = false;
        }
        return;
      default:
        break;
    }
    if (iconWin_ == 0 || w != iconWin_) return;
    switch (ev.type) {
      case ReparentNotify:
        docked_ = ev.xreparent.parent != conn_->Root();
        // A host that died hands the icon back to the root, mapped: hide it
        // until the next host takes it.
        if (!docked_) XUnmapWindow(conn_->Get(), iconWin_);
        break;
      case MapNotify:
        viewable_ = docked_;
        break;
      case UnmapNotify:
        viewable_ = false;
        hideTip();
        break;
      case ConfigureNotify: {
        iconW_ = ev.xconfigure.width;
        iconH_ = ev.xconfigure.height;
        const int side = std::min(iconW_, iconH_);
        if (side > 0 && side != iconSide_) {
          iconSide_ = side;
          sink.IconSizeChanged();  // a better image of the ICO for the new size
        }
        break;
      }
      case Expose:
        if (ev.xexpose.count == 0) {
          viewable_ = docked_;
          (void)drawIcon();
        }
        break;
      case EnterNotify:
        hovering_ = true;
        loop_.SetTimer(kTipTimer, kTipDelay);
        break;
      case LeaveNotify:
        hovering_ = false;
        loop_.KillTimer(kTipTimer);
        hideTip();
        break;
      case ButtonPress: {
        hideTip();
        loop_.KillTimer(kTipTimer);
        if (ev.xbutton.button != Button1) break;
        const auto& b = ev.xbutton;
        const bool twice = lastPress_ != 0 && b.time - lastPress_ <= kDoubleClickMs &&
                           std::abs(b.x_root - lastX_) <= kDoubleClickSlop &&
                           std::abs(b.y_root - lastY_) <= kDoubleClickSlop;
        if (twice) {
          lastPress_ = 0;  // a third press starts a new click
          sink.TrayEvent(kEventLeftDoubleClick);
        } else {
          lastPress_ = b.time, lastX_ = b.x_root, lastY_ = b.y_root;
        }
        break;
      }
      case ButtonRelease:
        if (ev.xbutton.button == Button1) sink.TrayEvent(kEventLeftUp);
        if (ev.xbutton.button == Button3) sink.TrayEvent(kEventRightUp);
        break;
      default:
        break;
    }
  }

  EventLoop loop_;  // lives as long as the backend, so Post is always safe
  Sink* sink_ = nullptr;  // while Run runs
  std::unique_ptr<Connection> conn_;
  std::string className_;
  int screen_ = 0;
  double scale_ = 1;
  std::string trayName_;
  Atom trayAtom_ = 0, opcodeAtom_ = 0, managerAtom_ = 0, visualAtom_ = 0, embedInfoAtom_ = 0, activeAtom_ = 0;
  bool xwayland_ = false;  // the server is XWayland
  ::Window hidden_ = 0;

  ::Window manager_ = 0;  // the notification area's window, 0 when none
  std::atomic<bool> areaPresent_{false};  // manager_ != 0, for other threads
  bool toldNoHost_ = false;
  ::Window iconWin_ = 0;
  Colormap iconColormap_ = 0;
  Visual* iconVisual_ = nullptr;
  int iconDepth_ = 0;
  int iconW_ = 0, iconH_ = 0;
  int iconSide_ = 0;  // the window's size once it was configured (by an area, or by us), 0 before
  int ownSide_ = kMinIconSide;  // the size the window has of its own: its picture's
  bool docked_ = false, viewable_ = false, hovering_ = false;
  Time lastPress_ = 0;
  int lastX_ = 0, lastY_ = 0;
  std::string tip_;
  draw::ImagePtr icon_;
  draw::Image square_;

  std::unique_ptr<draw::Face> face_;
  popupStyle style_;
  draw::Image picture_, tipPicture_;
  ::Window menuWin_ = 0, tipWin_ = 0;
  ::Window cover_ = 0;  // under XWayland, while the menu is open: see coverScreen
  Colormap coverColormap_ = 0;
  std::vector<Item> menuItems_;
  menuLayout menuLay_;
  int menuHot_ = -1;
  ::Window activeAtOpen_ = 0;  // the desktop's active window when the menu opened
  std::unique_ptr<x11::PopupGrab> grab_;

  std::unique_ptr<Notifier> notifier_;
};

}  // namespace

std::unique_ptr<Backend> newPlatformBackend() { return std::make_unique<x11Backend>(); }

}  // namespace cw::tray
