// The overlay on a real X server: the test Xvfb of scripts/test.sh
// (DISPLAY), looked at by a second client, with keys and clicks from
// xdotool, monitors made with xrandr, the DPI set with xrdb, the window
// read back with xwd and the screen with GetImage of the root.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/scope.h"
#include "internal/base/strings.h"
#include "internal/base/testing.h"
#include "internal/overlay/frame_dump.h"
#include "internal/overlay/monitors.h"
#include "internal/overlay/window.h"
#include "internal/overlay/window_internal.h"
#include "internal/x11/key_poll.h"
#include "internal/x11/testing.h"
#include "internal/x11/xlib.h"

namespace cw::overlay {
namespace {

using namespace std::chrono_literals;
using x11::testing::openConnection;
using x11::testing::xdotool;

void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

template <class F>
bool waitFor(F f, std::chrono::milliseconds d = 5s) {
  return ::cw::testing::WaitFor(f, d);
}

// A root property as it stood, put back when the test ends.
class savedRootProperty {
 public:
  savedRootProperty(Display* d, const char* name) : d_(d), atom_(XInternAtom(d, name, False)) {
    unsigned char* data = nullptr;
    unsigned long after = 0;
    if (XGetWindowProperty(d_, DefaultRootWindow(d_), atom_, 0, 1 << 20, False, AnyPropertyType, &type_, &format_,
                           &items_, &after, &data) == Success &&
        type_ != None) {
      const size_t unit = format_ == 32 ? sizeof(long) : size_t(format_ / 8);
      bytes_.assign(reinterpret_cast<char*>(data), items_ * unit);
    }
    if (data) XFree(data);
  }
  ~savedRootProperty() {
    if (type_ == None) {
      XDeleteProperty(d_, DefaultRootWindow(d_), atom_);
    } else {
      XChangeProperty(d_, DefaultRootWindow(d_), atom_, type_, format_, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(bytes_.data()), int(items_));
    }
    XSync(d_, False);
  }

 private:
  Display* d_;
  Atom atom_;
  Atom type_ = None;
  int format_ = 0;
  unsigned long items_ = 0;
  std::string bytes_;
};

// The display as a user might have set it up: two monitors (the right one
// primary), 144 DPI and a 40-pixel panel. Everything is put back afterwards.
class twoMonitorDesktop {
 public:
  explicit twoMonitorDesktop(Display* d) : resources_(d, "RESOURCE_MANAGER"), workArea_(d, "_NET_WORKAREA") {
    sh("xrandr --setmonitor cw-left 960/254x1080/286+0+0 screen >/dev/null");
    sh("xrandr --setmonitor '*cw-right' 960/254x1080/286+960+0 none >/dev/null");
    sh("echo 'Xft.dpi: 144' | xrdb -merge");
    sh("xprop -root -f _NET_WORKAREA 32c -set _NET_WORKAREA '0, 0, 1920, 1040'");
  }
  ~twoMonitorDesktop() {
    (void)std::system("xrandr --delmonitor cw-right >/dev/null 2>&1");
    (void)std::system("xrandr --delmonitor cw-left >/dev/null 2>&1");
  }

 private:
  savedRootProperty resources_, workArea_;
};

class OverlayDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CW_REQUIRE_DISPLAY();
    other = openConnection();
    ASSERT_TRUE(other);
  }
  void TearDown() override {
    if (ov) {
      EXPECT_TRUE(ov.Close());
    }
  }

  void start(const config::OverlayConfig& cfg, std::string_view toggle = "F9") {
    auto o = New(toggle, nullptr, cfg);
    ASSERT_TRUE(o) << o.error().Text();
    ov = *o;
  }

  Display* dpy() { return other->Get(); }

  // The window's place as another client sees it.
  std::optional<config::Rect> geometry() {
    ::Window root;
    int x, y;
    unsigned int w, h, bw, depth;
    unsigned long mark = other->Mark();
    bool ok = XGetGeometry(dpy(), ::Window(ov.HWND()), &root, &x, &y, &w, &h, &bw, &depth);
    if (other->Check(mark) || !ok) return std::nullopt;
    return config::Rect{x, y, w, h};
  }
  bool placedAt(const config::Rect& want) {
    return waitFor([&] { return geometry() == want; });
  }
  int mapState() {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy(), ::Window(ov.HWND()), &a)) return -1;
    return a.map_state;
  }
  // The top-most child of the root window.
  ::Window topMost() {
    ::Window root, parent, *kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy(), DefaultRootWindow(dpy()), &root, &parent, &kids, &n)) return 0;
    const ::Window top = n > 0 ? kids[n - 1] : 0;
    if (kids) XFree(kids);
    return top;
  }
  bool onTop() { return topMost() == ::Window(ov.HWND()); }
  // A card that stays up for a minute, on the screen once this returns.
  void showHeldCard() {
    DisplayItem card;
    card.ID = "a";
    card.Name = "Boom";
    card.Score = 0.9;
    ASSERT_TRUE(ov.Show(card));
    ASSERT_TRUE(waitFor([&] { return mapState() == IsViewable; })) << "the card's window is not on the screen";
  }

  std::unique_ptr<x11::Connection> other;
  Overlay ov;
};

TEST_F(OverlayDisplayTest, TheWindowIsAClickThroughARGBWindowAtItsAnchor) {
  config::OverlayConfig held;
  held.DurationMs = 60000;
  start(held);
  XWindowAttributes a{};
  ASSERT_TRUE(XGetWindowAttributes(dpy(), ::Window(ov.HWND()), &a));
  EXPECT_EQ(a.depth, 32);
  EXPECT_TRUE(a.override_redirect);
  EXPECT_EQ(a.map_state, IsUnmapped) << "on the screen without a card";
  showHeldCard();
  XClassHint hint{};
  ASSERT_TRUE(XGetClassHint(dpy(), ::Window(ov.HWND()), &hint));
  EXPECT_STREQ(hint.res_name, "cobblewisp");
  EXPECT_EQ(std::string(hint.res_class), Sprintf("CobbleWispOverlay_%d", int(getpid())));
  XFree(hint.res_name);
  XFree(hint.res_class);

  // The test display: one 1920 x 1080 monitor, no panel, 96 DPI.
  struct tc {
    std::string anchor;
    config::Rect want;
  };
  const tc cases[] = {
      {"bottom-right", {1920 - 24 - 300, 1080 - 24 - 108, 300, 108}},
      {"top-left", {24, 24, 300, 108}},
      {"center", {(1920 - 300) / 2, (1080 - 108) / 2, 300, 108}},
      {"middle-right", {1920 - 24 - 300, (1080 - 108) / 2, 300, 108}},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.anchor);
    config::OverlayConfig cfg = held;
    cfg.Anchor = c.anchor;
    ASSERT_TRUE(ov.ApplyConfig(cfg));
    EXPECT_TRUE(placedAt(c.want)) << "at " << geometry().value_or(config::Rect{}).X;
    auto r = ov.Rect();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.want);
  }
}

TEST_F(OverlayDisplayTest, MonitorsFollowTheDisplaysPrimaryFirstWithTheirDPI) {
  {
    auto plain = Monitors();
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].FullRect(), (config::Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(plain[0].WorkRect(), plain[0].FullRect());
    EXPECT_EQ(plain[0].DPI, 96);
    EXPECT_TRUE(plain[0].Primary) << "the test display names no primary output: the first display is";
  }
  twoMonitorDesktop desk(dpy());
  auto ms = Monitors();
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0].Device, "cw-right");
  EXPECT_TRUE(ms[0].Primary);
  EXPECT_EQ(ms[0].Index, 0);
  EXPECT_EQ(ms[0].FullRect(), (config::Rect{960, 0, 960, 1080}));
  EXPECT_EQ(ms[0].WorkRect(), (config::Rect{960, 0, 960, 1040}));
  EXPECT_EQ(ms[1].Device, "cw-left");
  EXPECT_EQ(ms[1].Index, 1);
  EXPECT_EQ(ms[1].DPI, 144);
  EXPECT_DOUBLE_EQ(ms[1].Scale, 1.5);

  // The margin of 24 grows to 36 at 144 DPI.
  config::OverlayConfig cfg;
  start(cfg);
  EXPECT_TRUE(placedAt({1920 - 36 - 300, 1040 - 36 - 108, 300, 108}));
  cfg.Monitor = 1;
  cfg.Anchor = "top-left";
  ASSERT_TRUE(ov.ApplyConfig(cfg));
  EXPECT_TRUE(placedAt({36, 36, 300, 108}));
  auto st = ov.State();
  ASSERT_EQ(st.Monitors.size(), 2u);
  json::Writer w;
  st.WriteJSON(w);
  EXPECT_NE(w.Text().find(R"("label":"#1 cw-left 960x1040 @ (0,0) DPI 144")"), std::string::npos) << w.Text();
}

TEST_F(OverlayDisplayTest, WithoutAPrimaryMonitorTheFirstIsPrimary) {
  sh("xrandr --setmonitor cw-a 960/254x1080/286+0+0 screen >/dev/null");
  sh("xrandr --setmonitor cw-b 960/254x1080/286+960+0 none >/dev/null");
  ScopeExit undo([] {
    (void)std::system("xrandr --delmonitor cw-b >/dev/null 2>&1");
    (void)std::system("xrandr --delmonitor cw-a >/dev/null 2>&1");
  });
  auto ms = Monitors();
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_TRUE(ms[0].Primary);
  EXPECT_FALSE(ms[1].Primary);
  EXPECT_NE(ms[0].String().find("（主显示器）"), std::string::npos) << ms[0].String();
}

TEST_F(OverlayDisplayTest, MonitorsMayBeAskedFromManyThreadsAtOnce) {
  // The window thread and the state reports ask at the same time.
  std::vector<std::thread> ts;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < 100; i++) {
        if (Monitors().size() != 1) wrong++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong, 0);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

uint32_t be32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint32_t(uint8_t(b[at + 3]));
}

// A compositing manager as the overlay sees one: the owner of the screen's
// manager selection, for as long as this lives.
class announcedCompositor {
 public:
  explicit announcedCompositor(Display* d)
      : d_(d),
        selection_(XInternAtom(d, Sprintf("_NET_WM_CM_S%d", DefaultScreen(d)).c_str(), False)),
        owner_(XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0)) {
    XSetSelectionOwner(d_, selection_, owner_, CurrentTime);
    XSync(d_, False);
  }
  ~announcedCompositor() {
    XDestroyWindow(d_, owner_);  // the manager ends
    XSync(d_, False);
  }
  announcedCompositor(const announcedCompositor&) = delete;
  announcedCompositor& operator=(const announcedCompositor&) = delete;
  bool Owns() const { return XGetSelectionOwner(d_, selection_) == owner_; }

 private:
  Display* d_;
  Atom selection_;
  ::Window owner_;
};

TEST_F(OverlayDisplayTest, XwdReadsBackExactlyTheDumpedFrame) {
  // Read as a compositing manager reads the window; without one, the shape
  // leaves the faint pixels out and the window never holds them.
  announcedCompositor manager(dpy());
  ASSERT_TRUE(manager.Owns());
  const cw::testing::TempDir tmp("cw-xwd");
  const std::filesystem::path dir = tmp.Path();
  const std::string prefix = (dir / "frame").string();
  // Changed only while no overlay thread runs: a setenv beside a getenv of
  // another thread (Xlib's) is a data race.
  cw::testing::ScopedEnv env(kDumpVariable, prefix);
  config::OverlayConfig cfg;
  cfg.DurationMs = 60000;  // a long hold: every frame the same
  start(cfg);
  DisplayItem card;
  card.ID = "a";
  card.Name = "Boom";
  card.Score = 0.93;
  ASSERT_TRUE(ov.Show(card));
  // Into the hold. Its first frame is the peak dump, which no later frame
  // of the hold rewrites (the frame dump itself is rewritten every frame).
  ASSERT_TRUE(waitFor([&] { return ov.State().Alpha == 0.85; }));

  const std::string xwd = (dir / "w.xwd").string();
  sh(Sprintf("xwd -silent -id %d -out %s", ov.HWND(), xwd));
  const std::string img = slurp(xwd), dump = slurp(prefix + ".peak.bgra");
  ASSERT_GT(img.size(), 100u);
  const uint32_t headerSize = be32(img, 0), depth = be32(img, 12), w = be32(img, 16), h = be32(img, 20),
                 byteOrder = be32(img, 28), bpp = be32(img, 44), bpl = be32(img, 48), ncolors = be32(img, 76);
  EXPECT_EQ(depth, 32u);
  EXPECT_EQ(w, 300u);
  EXPECT_EQ(h, 108u);
  ASSERT_EQ(bpp, 32u);
  ASSERT_EQ(bpl, w * 4);
  const size_t at = headerSize + size_t(ncolors) * 12;
  ASSERT_EQ(img.size(), at + size_t(bpl) * h);
  std::string pixels = img.substr(at);
  if (byteOrder == 1) {  // MSBFirst: each pixel as A, R, G, B
    for (size_t i = 0; i + 3 < pixels.size(); i += 4) {
      std::swap(pixels[i], pixels[i + 3]);
      std::swap(pixels[i + 1], pixels[i + 2]);
    }
  }
  const std::string peak = slurp(prefix + ".peak.txt");
  EXPECT_TRUE(HasPrefix(peak, "size=300x108 maxAlpha=") && HasSuffix(peak, " windowAlpha=0.8500\n")) << peak;
  ASSERT_EQ(dump.size(), pixels.size());
  EXPECT_TRUE(pixels == dump) << "the window does not hold the frame's bytes";
  ASSERT_TRUE(ov.Close());  // it writes dump files until then
  ov = Overlay();
  std::filesystem::remove_all(dir);
}

TEST_F(OverlayDisplayTest, AClickReachesTheWindowBeneathAndTheOverlayStaysOnTop) {
  config::OverlayConfig cfg;
  cfg.Anchor = "top-left";
  cfg.DurationMs = 60000;
  start(cfg);
  ASSERT_TRUE(placedAt({24, 24, 300, 108}));
  showHeldCard();

  // A window mapped later would cover the overlay.
  XSetWindowAttributes a{};
  a.event_mask = ButtonPressMask;
  a.background_pixel = 0xffffff;
  ::Window below = XCreateWindow(dpy(), DefaultRootWindow(dpy()), 0, 0, 400, 300, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWEventMask | CWBackPixel, &a);
  XMapWindow(dpy(), below);
  XSync(dpy(), False);
  EXPECT_TRUE(waitFor([&] { return onTop(); })) << "the overlay was not raised again";

  // On the card itself: the row's one card is its middle cell.
  const int x = 24 + 150, y = 24 + 54;
  xdotool(Sprintf("mousemove %d %d click 1", x, y));
  XEvent ev;
  bool clicked = waitFor([&] { return XCheckWindowEvent(dpy(), below, ButtonPressMask, &ev); });
  EXPECT_TRUE(clicked) << "the click did not go through the card";
  if (clicked) {
    EXPECT_EQ(ev.xbutton.x, x);
    EXPECT_EQ(ev.xbutton.y, y);
  }
  XDestroyWindow(dpy(), below);
  XSync(dpy(), False);
}

TEST_F(OverlayDisplayTest, AMenuMappedLaterStaysAboveTheOverlayAWindowDoesNot) {
  config::OverlayConfig cfg;
  cfg.Anchor = "top-left";
  cfg.DurationMs = 60000;
  start(cfg);
  ASSERT_TRUE(placedAt({24, 24, 300, 108}));
  showHeldCard();
  const ::Window root = DefaultRootWindow(dpy());

  ::Window plain = XCreateSimpleWindow(dpy(), root, 0, 0, 400, 300, 0, 0, 0xffffff);
  XMapWindow(dpy(), plain);
  XSync(dpy(), False);
  EXPECT_TRUE(waitFor([&] { return onTop(); })) << "a window mapped later covers the overlay";

  // A popup menu over the overlay, as the tray's: override-redirect.
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = 0x202020;
  ::Window menu = XCreateWindow(dpy(), root, 40, 40, 200, 160, 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(dpy(), menu);
  XSync(dpy(), False);
  ASSERT_EQ(topMost(), menu);
  // The overlay answers a map within a frame or two; give it ten.
  bool covered = false;
  for (int i = 0; i < 10 && !covered; i++) {
    std::this_thread::sleep_for(20ms);
    covered = topMost() != menu;
  }
  EXPECT_FALSE(covered) << "the overlay raised itself over the menu";
  XDestroyWindow(dpy(), menu);
  XDestroyWindow(dpy(), plain);
  XSync(dpy(), False);
}

TEST_F(OverlayDisplayTest, ClearPixelsShowWhatLiesBeneathWithoutACompositor) {
  // The test display has no compositing manager.
  XSetWindowAttributes a{};
  a.background_pixel = 0xff0000;
  ::Window red = XCreateWindow(dpy(), DefaultRootWindow(dpy()), 0, 0, 400, 200, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWBackPixel, &a);
  XMapWindow(dpy(), red);
  XSync(dpy(), False);
  config::OverlayConfig cfg;
  cfg.Anchor = "top-left";
  cfg.DurationMs = 60000;
  start(cfg);
  ASSERT_TRUE(placedAt({24, 24, 300, 108}));
  auto screenAt = [&](int x, int y) {
    XImage* im = XGetImage(dpy(), DefaultRootWindow(dpy()), x, y, 1, 1, AllPlanes, ZPixmap);
    unsigned long p = im ? XGetPixel(im, 0, 0) & 0xffffff : 0;
    if (im) XDestroyImage(im);
    return p;
  };
  // Inside the one card (its row is centred) and a corner outside it.
  const int cx = 24 + 150, cy = 24 + 50;
  EXPECT_TRUE(waitFor([&] { return screenAt(cx, cy) == 0xff0000; })) << "an empty overlay hides the desktop";
  DisplayItem card;
  card.ID = "a";
  card.Name = "Boom";
  card.Score = 0.9;
  ASSERT_TRUE(ov.Show(card));
  ASSERT_TRUE(waitFor([&] { return onTop(); }));
  EXPECT_TRUE(waitFor([&] { return screenAt(cx, cy) != 0xff0000; })) << "the card is not drawn";
  EXPECT_EQ(screenAt(25, 25), 0xff0000u) << "the corner outside the card";
  XDestroyWindow(dpy(), red);
  XSync(dpy(), False);
}

// What the screen shows around a card against its frame's pixels: every
// pixel of alpha at least keepFrom shows the frame's colour, every other
// pixel the desktop. One GetImage of the root: a screenshot that reads the
// 32-bit window by itself would paste its rectangle and ignore its shape.
struct screenCheck {
  int wrong = 0;   // pixels showing other than they should
  int fringe = 0;  // faint pixels (alpha below half) showing near black
};

TEST_F(OverlayDisplayTest, WithoutACompositorFaintPixelsShowTheDesktopNotAFringe) {
  constexpr unsigned long kDesktop = 0xc8c8c8;
  constexpr int kX = 24, kY = 24, kW = 300, kH = 108, kMargin = 8;
  XSetWindowAttributes a{};
  a.background_pixel = kDesktop;
  ::Window desktop = XCreateWindow(dpy(), DefaultRootWindow(dpy()), 0, 0, 400, 200, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWBackPixel, &a);
  XMapWindow(dpy(), desktop);
  XSync(dpy(), False);
  ScopeExit undesk([&] {
    XDestroyWindow(dpy(), desktop);
    XSync(dpy(), False);
  });

  const cw::testing::TempDir tmp("cw-fringe");
  const std::string prefix = (std::filesystem::path(tmp.Path()) / "frame").string();
  cw::testing::ScopedEnv env(kDumpVariable, prefix);
  config::OverlayConfig cfg;
  cfg.Anchor = "top-left";
  cfg.DurationMs = 60000;  // a long hold: every frame the same
  start(cfg);
  ASSERT_TRUE(placedAt({kX, kY, kW, kH}));

  // A fully covered pixel has the alpha of the settings' opacity.
  const int half = (int(std::lround(cfg.Opacity * 255)) + 1) / 2;
  std::string frame;  // B, G, R, A
  auto check = [&](int keepFrom) {
    screenCheck c;
    XImage* im = XGetImage(dpy(), DefaultRootWindow(dpy()), kX - kMargin, kY - kMargin, kW + 2 * kMargin,
                           kH + 2 * kMargin, AllPlanes, ZPixmap);
    if (!im) return screenCheck{-1, -1};
    for (int y = 0; y < kH + 2 * kMargin; y++) {
      for (int x = 0; x < kW + 2 * kMargin; x++) {
        const unsigned long shown = XGetPixel(im, x, y) & 0xffffff;
        const int fx = x - kMargin, fy = y - kMargin;
        unsigned long want = kDesktop;
        if (!frame.empty() && fx >= 0 && fx < kW && fy >= 0 && fy < kH) {
          const auto* p = reinterpret_cast<const uint8_t*>(frame.data()) + (size_t(fy) * kW + size_t(fx)) * 4;
          if (p[3] >= keepFrom) want = uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
          const bool faint = p[3] > 0 && p[3] < half;
          const bool dark = (shown >> 16 & 0xff) < 32 && (shown >> 8 & 0xff) < 32 && (shown & 0xff) < 32;
          if (faint && dark) c.fringe++;
        }
        if (shown != want) c.wrong++;
      }
    }
    XDestroyImage(im);
    return c;
  };
  auto showsAsItShould = [&](int keepFrom) {
    screenCheck c;
    waitFor([&] { return (c = check(keepFrom)).wrong == 0; });
    return c;
  };

  // The idle window shows nothing at all.
  EXPECT_EQ(showsAsItShould(0).wrong, 0) << "the empty overlay shows on the desktop";

  DisplayItem card;
  card.ID = "a";
  card.Name = "Boom";
  card.Score = 0.9;
  ASSERT_TRUE(ov.Show(card));
  ASSERT_TRUE(waitFor([&] { return ov.State().Alpha == 0.85 && onTop(); }));
  // The hold's first frame, the only one painted: its picture is written
  // whole before its line says so.
  ASSERT_TRUE(waitFor([&] { return slurp(prefix + ".peak.txt").find(" windowAlpha=0.8500\n") != std::string::npos; }));
  frame = slurp(prefix + ".peak.bgra");
  ASSERT_EQ(frame.size(), size_t(kW) * kH * 4);

  // The test display has no compositing manager: the pixels of at least
  // half the alpha of a covered pixel show, the rest show the desktop.
  auto plain = showsAsItShould(half);
  EXPECT_EQ(plain.wrong, 0);
  EXPECT_EQ(plain.fringe, 0) << "faint pixels show as a dark fringe";

  // A compositing manager blends every pixel: the shape then keeps the
  // faint pixels too (which this display, really not blending, shows
  // unblended), and leaves them out again once the manager has ended.
  {
    announcedCompositor manager(dpy());
    ASSERT_TRUE(manager.Owns());
    EXPECT_EQ(showsAsItShould(1).wrong, 0) << "a compositing manager is not given the faint pixels";
  }
  EXPECT_EQ(showsAsItShould(half).wrong, 0) << "the shape does not follow the manager's end";

  ASSERT_TRUE(ov.Close());  // it writes dump files until then
  ov = Overlay();
}

TEST_F(OverlayDisplayTest, F9TogglesTheWindowAlsoWhenAnotherClientHoldsTheKey) {
  for (bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "F9 grabbed by another client" : "F9 free");
    const int f9 = XKeysymToKeycode(dpy(), XK_F9);
    if (taken) {
      XGrabKey(dpy(), f9, 0, DefaultRootWindow(dpy()), False, GrabModeAsync, GrabModeAsync);
      XSync(dpy(), False);
    }
    config::OverlayConfig cfg;
    cfg.DurationMs = 60000;
    start(cfg);
    auto [text, ok] = ov.HotkeyRegistered();
    EXPECT_EQ(text, "F9");
    EXPECT_TRUE(ok);
    if (taken) {
      EXPECT_EQ(ov.HotkeyError(),
                "XGrabKey(F9) 失败: BadAccess (attempt to access private resource denied)；已改用游戏内键盘轮询");
    } else {
      EXPECT_EQ(ov.HotkeyError(), "");
    }
    // Only the key another client holds is polled (its poll starts on the
    // poll's own thread, a moment after the watch).
    if (taken) EXPECT_TRUE(waitFor([] { return x11::ActiveKeyPolls() == 1; }));
    showHeldCard();
    EXPECT_EQ(x11::ActiveKeyPolls(), taken ? 1 : 0);
    // Held long enough for the 20 ms poll to see it.
    xdotool("keydown F9 sleep 0.1 keyup F9");
    EXPECT_TRUE(waitFor([&] { return mapState() == IsUnmapped; }));
    EXPECT_FALSE(ov.Visible());
    std::this_thread::sleep_for(400ms);  // past the debounce
    xdotool("keydown F9 sleep 0.1 keyup F9");
    EXPECT_TRUE(waitFor([&] { return mapState() == IsViewable; }));
    EXPECT_TRUE(ov.Visible());
    ASSERT_TRUE(ov.Close());
    ov = Overlay();
    EXPECT_EQ(x11::ActiveKeyPolls(), 0) << "the poll outlives the overlay";
    if (taken) {
      XUngrabKey(dpy(), f9, 0, DefaultRootWindow(dpy()));
      XSync(dpy(), False);
    }
  }
}

// F9 held, then a modifier pressed and let go while it stays down: its
// auto-repeat then matches the grab, which is no press of F9.
TEST_F(OverlayDisplayTest, F9HeldAcrossAModifierChangeDoesNotToggle) {
  start(config::OverlayConfig{});
  xdotool("keydown ctrl sleep 0.1 keydown F9 sleep 0.1 keyup ctrl sleep 1 keyup F9");
  // A press after it toggles, and its toggle comes after anything the held key did.
  xdotool("sleep 0.4 key F9");
  EXPECT_TRUE(waitFor([&] { return !ov.Visible(); }));
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(ov.Visible()) << "the held key toggled";
}

// The overlay's thread sleeps while nothing shows, and while a card holds
// still it paints nothing and wakes once, for the hold's end.
TEST_F(OverlayDisplayTest, AnIdleOverlayAndAHeldCardAreLeftAlone) {
  config::OverlayConfig cfg;
  cfg.DurationMs = 60000;
  start(cfg);
  auto wakeups = [&] {
    std::ifstream in(Sprintf("/proc/self/task/%d/status", ov.ThreadID()));
    std::string line;
    while (std::getline(in, line)) {
      if (HasPrefix(line, "voluntary_ctxt_switches:")) return std::stol(line.substr(24));
    }
    return -1L;
  };
  // A quiet spell of 400 ms: a 20 ms timer would wake the thread 20 times.
  // It begins once the thread has settled (its start-up is done).
  auto quiet = [&](const char* what) {
    long settled = -1;
    ASSERT_TRUE(waitFor([&] {
      const long a = wakeups();
      std::this_thread::sleep_for(100ms);
      return (settled = wakeups()) == a;
    }));
    const long before = settled;
    const uint64_t frames = ov.Frames();
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(400ms);
    EXPECT_LE(wakeups() - before, 3) << what;
    EXPECT_EQ(ov.Frames(), frames) << what;
  };
  quiet("no card");
  EXPECT_EQ(mapState(), IsUnmapped);
  showHeldCard();
  ASSERT_TRUE(waitFor([&] { return ov.State().Alpha == 0.85; }));
  quiet("a card held");
}

TEST_F(OverlayDisplayTest, CloseTakesTheWindowAwayAndALostDisplayEndsTheThread) {
  start(config::OverlayConfig{});
  const uint64_t w = ov.HWND();
  ASSERT_TRUE(ov.Close());
  unsigned long mark = other->Mark();
  XWindowAttributes a{};
  XGetWindowAttributes(dpy(), ::Window(w), &a);
  auto err = other->Check(mark);
  ASSERT_TRUE(err) << "the window is still there";
  EXPECT_EQ(err->Code, BadWindow);
  EXPECT_TRUE(HasPrefix(ov.Rect().error().Text(), "XGetGeometry 失败: BadDrawable"));
  ov = Overlay();

  CW_REQUIRE_XVFB();
  x11::testing::privateXvfb x;
  ASSERT_FALSE(x.display.empty());
  auto o = newOverlayWith(newPlatformBackend(x.display), "F9", nullptr, config::OverlayConfig{}, overlayOptions{});
  ASSERT_TRUE(o) << o.error().Text();
  Overlay lost = *o;
  // Settled first: a connection being opened (the first placement asks for
  // the monitors) while the server dies meets Xlib's exiting IO handler.
  DisplayItem card;
  card.ID = "a";
  ASSERT_TRUE(lost.Show(card));
  ASSERT_TRUE(waitFor([&] { return lost.Frames() >= 1; }));
  x.kill();
  const std::string gone = Sprintf("X 显示 %s 的连接已断开", x.display);
  EXPECT_TRUE(waitFor([&] { return lost.State().LastError == gone; })) << lost.State().LastError;
  EXPECT_TRUE(lost.Close());
}

}  // namespace
}  // namespace cw::overlay
