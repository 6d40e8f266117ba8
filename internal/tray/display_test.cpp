// The tray on the test runner's Xvfb, docked in the test-only notification
// area (tray_testhost) and in trayer: docking, the picture, clicks, the
// menu, the tooltip, a host that dies and comes back, and the way out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "internal/draw/font.h"
#include "internal/tray/ico.h"
#include "internal/tray/popups.h"
#include "internal/tray/program_icon.h"
#include "internal/tray/tray.h"
#include "internal/x11/connection.h"
#include "internal/x11/protocol.h"
#include "internal/x11/testing.h"
#include "internal/x11/xlib.h"

#include <X11/Xatom.h>

extern char** environ;

namespace cw::tray {
namespace {

using namespace std::chrono_literals;
using x11::testing::xdotool;

// Polls cond every 10 ms for at most timeout.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 5s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The test-only notification area, its report lines read from a pipe.
class testHost {
 public:
  // keepSize: the area leaves the icon window at its own size.
  explicit testHost(int size = 24, bool argb = false, bool keepSize = false) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::string exe = CW_TRAY_TESTHOST, flag = "--size", n = std::to_string(size), visual = "--argb",
                keep = "--keep-size";
    std::vector<char*> argv{exe.data(), flag.data(), n.data()};
    if (argb) argv.push_back(visual.data());
    if (keepSize) argv.push_back(keep.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    out_ = fds[0];
  }
  ~testHost() {
    kill();
    if (out_ >= 0) close(out_);
  }
  testHost(const testHost&) = delete;
  testHost& operator=(const testHost&) = delete;

  // The rest of the next line starting with prefix + " ", within timeout.
  std::optional<std::string> next(const std::string& prefix, std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (size_t nl; (nl = buf_.find('\n')) != std::string::npos;) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line.starts_with(prefix + " ")) return line.substr(prefix.size() + 1);
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (out_ < 0 || left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
      char chunk[256];
      const ssize_t got = read(out_, chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      buf_.append(chunk, size_t(got));
    }
  }
  // The window id of the next "docked" line.
  unsigned long docked(std::chrono::milliseconds timeout = 5s) {
    auto l = next("docked", timeout);
    return l ? std::stoul(l->substr(0, l->find(' ')), nullptr, 16) : 0;
  }
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

// Callback runs, waited for with a bounded wait.
struct record {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> got;  // actions; 0 for an activation
  void add(int v) {
    std::lock_guard lk(mu);
    got.push_back(v);
    cv.notify_all();
  }
  // Waits up to 3 s for n entries, then a moment (beyond the double-click
  // time) so that an extra one shows.
  std::vector<int> settle(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 3s, [&] { return got.size() >= n; });
    cv.wait_for(lk, 700ms, [&] { return got.size() > n; });
    auto r = got;
    got.clear();
    return r;
  }
};

class TrayDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CW_REQUIRE_DISPLAY();
    conn = x11::testing::openConnection();
    ASSERT_TRUE(conn);
    // The pointer away from everything, so no tooltip or hover is left over.
    xdotool("mousemove 10 10");
  }

  Result<Tray> newTray() {
    Options o;
    o.Tooltip = "CobbleWisp 声音识别（双击打开管理界面）";
    o.ICO = std::string(ProgramIcon());
    o.OnAction = [r = calls](Action a) { r->add(a); };
    o.OnActivate = [r = calls] { r->add(0); };
    return New(std::move(o));
  }

  XWindowAttributes attrs(unsigned long w) {
    XWindowAttributes a{};
    XSync(conn->Get(), False);
    if (!XGetWindowAttributes(conn->Get(), w, &a)) a.map_state = -1;
    return a;
  }
  bool viewable(unsigned long w) { return attrs(w).map_state == IsViewable; }

  // A viewable top-level window with the given name, or 0.
  unsigned long topLevel(const char* name) {
    Display* d = conn->Get();
    ::Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    unsigned long found = 0;
    XSync(d, False);
    if (!XQueryTree(d, conn->Root(), &root, &parent, &kids, &n)) return 0;
    for (unsigned i = 0; i < n && !found; i++) {
      char* title = nullptr;
      if (XFetchName(d, kids[i], &title) && title) {
        if (std::string(title) == name && viewable(kids[i])) found = kids[i];
        XFree(title);
      }
    }
    if (kids) XFree(kids);
    return found;
  }

  // The colour of a pixel of a window, 0xRRGGBB (0xAARRGGBB for a 32-bit window).
  unsigned long pixel(unsigned long w, int x, int y) {
    XImage* img = XGetImage(conn->Get(), w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return ~0ul;
    const unsigned long p = XGetPixel(img, 0, 0) & (img->depth == 32 ? 0xFFFFFFFF : 0xFFFFFF);
    XDestroyImage(img);
    return p;
  }

  // A window's rectangle on the root window.
  screenBox onRoot(unsigned long w) {
    const auto a = attrs(w);
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(conn->Get(), w, conn->Root(), 0, 0, &x, &y, &child);
    return {x, y, a.width, a.height};
  }

  // A click as hosts pass it on without moving the pointer: press and
  // release sent to the icon window, at its top left corner.
  void sendClick(unsigned long w, unsigned button) {
    Display* d = conn->Get();
    for (int type : {ButtonPress, ButtonRelease}) {
      XEvent ev{};
      XButtonEvent& b = ev.xbutton;
      b.type = type;
      b.display = d;
      b.window = w;
      b.root = conn->Root();
      b.time = CurrentTime;
      b.x = b.y = b.x_root = b.y_root = 1;
      b.button = button;
      b.same_screen = True;
      XSendEvent(d, w, False, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &ev);
    }
    XSync(d, False);
  }

  // Opens the menu with a right click on the icon and returns its window.
  unsigned long openMenu(unsigned long icon) {
    xdotool(Sprintf("mousemove --window %d 12 12 click 3", icon));
    unsigned long menu = 0;
    waitFor([&] { return (menu = topLevel("CobbleWisp Menu")) != 0; });
    return menu;
  }

  // What the root window names as the desktop's active window.
  void setActive(unsigned long w) {
    Display* d = conn->Get();
    const long v = long(w);
    XChangeProperty(d, conn->Root(), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&v), 1);
    XSync(d, False);
  }
  unsigned long active() {
    Display* d = conn->Get();
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0, w = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, conn->Root(), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), 0, 1, False, XA_WINDOW,
                           &type, &format, &n, &after, &data) == Success &&
        data) {
      if (n == 1) w = *reinterpret_cast<unsigned long*>(data);
      XFree(data);
    }
    return w;
  }
  void clearActive() {
    XDeleteProperty(conn->Get(), conn->Root(), XInternAtom(conn->Get(), "_NET_ACTIVE_WINDOW", False));
    XSync(conn->Get(), False);
  }

  // A new test host and a tray docked and shown in it.
  void dockInNewHost(int size = 24, bool argb = false, bool keepSize = false) {
    host = std::make_unique<testHost>(size, argb, keepSize);
    auto ready = host->next("ready");
    ASSERT_TRUE(ready);
    panel = std::stoul(*ready, nullptr, 16);
    auto t = newTray();
    ASSERT_TRUE(t) << t.error().Text();
    tray = *t;
    icon = host->docked();
    ASSERT_NE(icon, 0u);
    ASSERT_TRUE(waitFor([&] { return viewable(icon); }));
  }

  std::unique_ptr<x11::Connection> conn;
  std::shared_ptr<record> calls = std::make_shared<record>();
  std::unique_ptr<testHost> host;
  unsigned long panel = 0;  // the host's window, which holds the icon
  Tray tray;
  unsigned long icon = 0;
};

TEST_F(TrayDisplayTest, TheIconDocksWithItsPictureOverTheAreasBackground) {
  ASSERT_NO_FATAL_FAILURE(dockInNewHost(24));
  const auto a = attrs(icon);
  EXPECT_EQ(a.width, 24);
  EXPECT_EQ(a.height, 24);
  EXPECT_EQ(a.depth, 24);

  // The hidden window carries the tray's class name.
  XClassHint hint{};
  ASSERT_TRUE(XGetClassHint(conn->Get(), tray.HWND(), &hint));
  EXPECT_EQ(std::string(hint.res_name), "cobblewisp");
  EXPECT_TRUE(std::string(hint.res_class).starts_with("CobbleWispTray_")) << hint.res_class;
  XFree(hint.res_name);
  XFree(hint.res_class);

  // Drawn once the area has shown it: the tile's blue low in the middle,
  // the white dot on the left, the area's grey in the transparent corner.
  unsigned long tile = 0;
  ASSERT_TRUE(waitFor([&] { return (tile = pixel(icon, 12, 22)) != 0xD8D8D8; })) << std::hex << tile;
  const int r = int(tile >> 16), g = int(tile >> 8 & 0xFF), b = int(tile & 0xFF);
  EXPECT_GT(b, r + 60) << std::hex << tile;
  EXPECT_GT(g, r) << std::hex << tile;
  const unsigned long dot = pixel(icon, 7, 12);
  EXPECT_GT(dot & 0xFF, 0xE0u) << std::hex << dot;
  EXPECT_GT(dot >> 16, 0xE0u) << std::hex << dot;
  EXPECT_EQ(pixel(icon, 0, 0), 0xD8D8D8u);
  EXPECT_TRUE(tray.Close());
}

TEST_F(TrayDisplayTest, AnAreaThatAsksForA32BitVisualGetsTheIconWithItsAlpha) {
  ASSERT_NO_FATAL_FAILURE(dockInNewHost(32, true));
  EXPECT_EQ(attrs(icon).depth, 32);
  unsigned long tile = 0;
  ASSERT_TRUE(waitFor([&] { return ((tile = pixel(icon, 16, 29)) >> 24) == 0xFF; })) << std::hex << tile;
  EXPECT_GT(tile & 0xFF, (tile >> 16 & 0xFF) + 60) << std::hex << tile;
  EXPECT_EQ(pixel(icon, 0, 0), 0u) << "the corner is clear, for the area to draw::blend";
  EXPECT_TRUE(tray.Close());
}

TEST_F(TrayDisplayTest, MenuEntriesReachOnActionAndEscapeAnOutsideClickOrAnotherActiveWindowChooseNothing) {
  ASSERT_NO_FATAL_FAILURE(dockInNewHost());
  // As under a desktop, which names the window it activates.
  setActive(panel);

  // Where the third entry ("打开候选项目录", id 3) lies.
  const popupStyle st = styleFor(1);
  auto face = draw::loadUIFace(st.FontPx);
  const auto items = DefaultMenu();
  const menuLayout lay = layoutMenu(*face, st, items, DisplayWidth(conn->Get(), 0) / 2);

  struct tc {
    const char* name;
    std::function<void(unsigned long menu)> act;
    std::vector<int> want;
  };
  for (const tc& c : std::vector<tc>{
           {"click on an entry",
            [&](unsigned long menu) {
              const auto a = attrs(menu);
              EXPECT_EQ(a.width, lay.Width);
              EXPECT_EQ(a.height, lay.Height);
              const rowBox row = lay.Rows[4];
              xdotool(Sprintf("mousemove %d %d click 1", a.x + lay.Width / 2, a.y + row.Y + row.H / 2));
            },
            {3}},
           {"keys", [&](unsigned long) { xdotool("key Down Down Return"); }, {4}},
           {"escape", [&](unsigned long) { xdotool("key Escape"); }, {}},
           {"outside click", [&](unsigned long) { xdotool("mousemove 300 300 click 1"); }, {}},
           {"a click on a separator keeps it open for the keys",
            [&](unsigned long menu) {
              const auto a = attrs(menu);
              xdotool(Sprintf("mousemove %d %d click 1 key Down Return", a.x + lay.Width / 2,
                              a.y + lay.Rows[3].Y + lay.Rows[3].H / 2));
            },
            {1}},
           // The desktop gave the keyboard to another window, which would
           // leave the menu without its keys.
           {"another window activated",
            [&](unsigned long) { setActive(active() == panel ? icon : panel); },
            {}},
           {"the same window named active again keeps it open",
            [&](unsigned long) {
              setActive(active());
              xdotool("key Down Return");
            },
            {1}},
       }) {
    SCOPED_TRACE(c.name);
    const unsigned long menu = openMenu(icon);
    ASSERT_NE(menu, 0u) << "the right click opened no menu";
    c.act(menu);
    EXPECT_TRUE(waitFor([&] { return topLevel("CobbleWisp Menu") == 0; })) << "the menu closes";
    EXPECT_EQ(calls->settle(c.want.size()), c.want);
  }
  clearActive();
  EXPECT_TRUE(tray.Close());
}

// Another client unmaps the menu, which ends its grab: no key or click
// reaches it any more, and it must not stand in the way of the tooltip.
TEST_F(TrayDisplayTest, AMenuThatLosesItsGrabCloses) {
  ASSERT_NO_FATAL_FAILURE(dockInNewHost());
  const unsigned long menu = openMenu(icon);
  ASSERT_NE(menu, 0u);
  XUnmapWindow(conn->Get(), menu);
  XSync(conn->Get(), False);
  xdotool(Sprintf("mousemove --window %d 12 12", icon));
  EXPECT_TRUE(waitFor([&] { return topLevel("CobbleWisp Tooltip") != 0; })) << "the tooltip shows on hover";
  xdotool("mousemove 10 10");
  EXPECT_TRUE(waitFor([&] { return topLevel("CobbleWisp Tooltip") == 0; }));
  EXPECT_TRUE(calls->settle(0).empty()) << "nothing chosen";
  EXPECT_TRUE(tray.Close());
}

TEST_F(TrayDisplayTest, ALeftClickAndADoubleClickEachActivateOnce) {
  ASSERT_NO_FATAL_FAILURE(dockInNewHost());
  for (const char* click : {"click 1", "click --repeat 2 --delay 80 1"}) {
    SCOPED_TRACE(click);
    xdotool(Sprintf("mousemove --window %d 12 12 %s", icon, click));
    EXPECT_EQ(calls->settle(1), std::vector<int>{0});
  }
  EXPECT_TRUE(tray.Close());
}

TEST_F(TrayDisplayTest, TheTooltipShowsOnHoverAndGoesOnLeave) {
  ASSERT_NO_FATAL_FAILURE(dockInNewHost());
  xdotool(Sprintf("mousemove --window %d 12 12", icon));
  unsigned long tip = 0;
  ASSERT_TRUE(waitFor([&] { return (tip = topLevel("CobbleWisp Tooltip")) != 0; }));
  const popupStyle st = styleFor(1);
  auto face = draw::loadUIFace(st.FontPx);
  const tipLayout lay = layoutTip(*face, st, "CobbleWisp 声音识别（双击打开管理界面）", 1912);
  EXPECT_EQ(lay.Lines.at(0), "CobbleWisp 声音识别（双击打开管理界面）") << "shown whole";
  const auto a = attrs(tip);
  EXPECT_EQ(a.width, lay.Width);
  EXPECT_LE(a.x + a.width, DisplayWidth(conn->Get(), 0)) << "on the screen";
  EXPECT_LE(a.y + a.height, DisplayHeight(conn->Get(), 0));

  ASSERT_TRUE(tray.SetTooltip("新的提示"));
  ASSERT_TRUE(waitFor([&] {
    unsigned long w = topLevel("CobbleWisp Tooltip");
    return w != 0 && attrs(w).width == layoutTip(*face, st, "新的提示", 1912).Width;
  })) << "a changed tooltip shows at once";

  xdotool("mousemove 10 10");
  EXPECT_TRUE(waitFor([&] { return topLevel("CobbleWisp Tooltip") == 0; }));
  EXPECT_TRUE(tray.Close());
}

TEST_F(TrayDisplayTest, ARestartedAreaGetsTheIconBackAndADeadOneShowsNoStrayWindow) {
  std::optional<unsigned long> icon;
  auto t = newTray();  // no area yet: still a tray
  ASSERT_TRUE(t) << t.error().Text();
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    testHost host;
    ASSERT_TRUE(host.next("ready"));
    const unsigned long w = host.docked();
    ASSERT_NE(w, 0u) << "docked after the area announced itself";
    if (icon) {
      EXPECT_EQ(w, *icon) << "the same icon window";
    }
    icon = w;
    ASSERT_TRUE(waitFor([&] { return viewable(w); }));
    host.kill();
    // The dead area's save-set hands the icon back to the root, mapped.
    ASSERT_TRUE(waitFor([&] {
      XWindowAttributes a = attrs(w);
      ::Window root = 0, parent = 0, *kids = nullptr;
      unsigned n = 0;
      XQueryTree(conn->Get(), w, &root, &parent, &kids, &n);
      if (kids) XFree(kids);
      return parent == conn->Root() && a.map_state != IsViewable;
    })) << "the icon stays hidden until the next area takes it";
  }
  EXPECT_TRUE(t->Close());
}

TEST_F(TrayDisplayTest, CloseTakesTheIconOutOfTheArea) {
  ASSERT_NO_FATAL_FAILURE(dockInNewHost());
  const unsigned long hidden = tray.HWND();
  EXPECT_TRUE(tray.Close());
  auto gone = host->next("gone");
  ASSERT_TRUE(gone);
  EXPECT_EQ(std::stoul(*gone, nullptr, 16), icon);
  EXPECT_EQ(attrs(hidden).map_state, -1) << "the hidden window is gone too";
  EXPECT_EQ(tray.HWND(), 0u);
  EXPECT_EQ(tray.Notify("标题", "正文").error().Text(), "托盘已关闭");
}

TEST_F(TrayDisplayTest, TheIconDocksInTrayer) {
  CW_REQUIRE_TOOL("trayer");
  cw::testing::Background trayer({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width",
                                  "120", "--height", "32", "--SetDockType", "true", "--transparent", "false"});
  ASSERT_TRUE(trayer.ok());
  const auto sel = x11::InternAtom(*conn, "_NET_SYSTEM_TRAY_S0");
  ASSERT_TRUE(waitFor([&] { return x11::SelectionOwner(*conn, sel) != 0; }, 10s)) << "trayer owns the tray";
  auto t = newTray();
  ASSERT_TRUE(t) << t.error().Text();

  // The icon window: a child of trayer's windows, named after the tray.
  const std::string cls = "CobbleWispTray_";
  unsigned long icon = 0;
  std::function<void(::Window, int)> find = [&](::Window w, int depth) {
    ::Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(conn->Get(), w, &root, &parent, &kids, &n)) return;
    for (unsigned i = 0; i < n && !icon; i++) {
      XClassHint h{};
      if (depth > 0 && XGetClassHint(conn->Get(), kids[i], &h)) {
        if (std::string(h.res_class).starts_with(cls) && viewable(kids[i])) icon = kids[i];
        XFree(h.res_name);
        XFree(h.res_class);
      }
      if (!icon) find(kids[i], depth + 1);
    }
    if (kids) XFree(kids);
  };
  ASSERT_TRUE(waitFor([&] {
    find(conn->Root(), 0);
    return icon != 0;
  }, 10s)) << "docked and shown inside trayer";
  const auto a = attrs(icon);
  // trayer gives icons the width they ask for and its own height.
  EXPECT_GE(a.width, 16);
  EXPECT_GE(a.height, 16);
  EXPECT_TRUE(t->Close());
}

std::string describe(const screenBox& b) { return Sprintf("%dx%d+%d+%d", b.W, b.H, b.X, b.Y); }

bool inside(const screenBox& b, const screenBox& area) {
  return b.X >= area.X && b.Y >= area.Y && b.Right() <= area.Right() && b.Bottom() <= area.Bottom();
}

// The test display as two monitors of different sizes, tops aligned: a
// short one on the left, and a tall one on the right that holds the test
// area's panel (at the screen's bottom right). Put back afterwards.
class twoMonitors {
 public:
  static constexpr screenBox kShort{0, 0, 1280, 720}, kTall{1280, 0, 640, 1080};
  twoMonitors() {
    ok_ = cw::testing::Shell("xrandr --setmonitor cw-short 1280/338x720/190+0+0 screen") == 0 &&
          cw::testing::Shell("xrandr --setmonitor '*cw-tall' 640/169x1080/286+1280+0 none") == 0;
  }
  ~twoMonitors() {
    cw::testing::Shell("xrandr --delmonitor cw-tall");
    cw::testing::Shell("xrandr --delmonitor cw-short");
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

class TrayMonitorsTest : public TrayDisplayTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TrayDisplayTest::SetUp());
    CW_REQUIRE_TOOL("xrandr");
    ASSERT_EQ(DisplayWidth(conn->Get(), 0), 1920) << "the test runner's Xvfb is 1920x1080";
    ASSERT_EQ(DisplayHeight(conn->Get(), 0), 1080);
    monitors = std::make_unique<twoMonitors>();
    ASSERT_TRUE(monitors->ok()) << "xrandr --setmonitor";
  }
  void TearDown() override { monitors.reset(); }
  std::unique_ptr<twoMonitors> monitors;
};

TEST_F(TrayMonitorsTest, TheMenuAndTheTooltipStayOnThePointersMonitorAtItsCorners) {
  ASSERT_NO_FATAL_FAILURE(dockInNewHost());
  const int side = attrs(icon).width;
  struct corner {
    const char* name;
    bool right, bottom;
  };
  for (const screenBox& m : {twoMonitors::kShort, twoMonitors::kTall}) {
    for (const corner& c : {corner{"top left", false, false}, corner{"top right", true, false},
                            corner{"bottom left", false, true}, corner{"bottom right", true, true}}) {
      SCOPED_TRACE(describe(m) + " " + c.name);
      // The area's panel moved so that the icon sits in the corner.
      const int ix = c.right ? m.Right() - side : m.X, iy = c.bottom ? m.Bottom() - side : m.Y;
      XMoveWindow(conn->Get(), panel, ix - (onRoot(icon).X - onRoot(panel).X), iy - (onRoot(icon).Y - onRoot(panel).Y));
      XSync(conn->Get(), False);
      ASSERT_EQ(onRoot(icon).X, ix);
      const unsigned long menu = openMenu(icon);
      ASSERT_NE(menu, 0u) << "the right click opened no menu";
      EXPECT_TRUE(inside(onRoot(menu), m)) << "the menu at " << describe(onRoot(menu));
      xdotool("key Escape");
      ASSERT_TRUE(waitFor([&] { return topLevel("CobbleWisp Menu") == 0; }));
      if (!c.right || !c.bottom) continue;
      // Where it is closest to the other monitor and to the screen's edge.
      xdotool("mousemove 1 1");
      xdotool(Sprintf("mousemove --window %d %d %d", icon, side / 2, side / 2));
      unsigned long tip = 0;
      ASSERT_TRUE(waitFor([&] { return (tip = topLevel("CobbleWisp Tooltip")) != 0; }));
      EXPECT_TRUE(inside(onRoot(tip), m)) << "the tooltip at " << describe(onRoot(tip));
      xdotool("mousemove 1 1");
      ASSERT_TRUE(waitFor([&] { return topLevel("CobbleWisp Tooltip") == 0; }));
    }
  }
  EXPECT_TRUE(calls->settle(0).empty());
  EXPECT_TRUE(tray.Close());
}

TEST_F(TrayMonitorsTest, AClickPassedOnWithThePointerElsewhereOpensTheMenuAtTheIcon) {
  ASSERT_NO_FATAL_FAILURE(dockInNewHost());
  const screenBox at = onRoot(icon);  // the screen's bottom right: the tall monitor's
  struct tc {
    const char* name;
    const char* keys;  // what closes the menu
  };
  for (const tc& c : {tc{"escape", "key Escape"}, tc{"a click elsewhere", "mousemove 300 300 click 1"}}) {
    SCOPED_TRACE(c.name);
    xdotool("mousemove 100 100");  // on the other monitor
    sendClick(icon, Button3);
    unsigned long menu = 0;
    ASSERT_TRUE(waitFor([&] { return (menu = topLevel("CobbleWisp Menu")) != 0; })) << "no menu";
    const screenBox b = onRoot(menu);
    EXPECT_TRUE(inside(b, twoMonitors::kTall)) << describe(b);
    EXPECT_TRUE(b.X == at.X || b.Right() == at.Right()) << "beside the icon: " << describe(b) << ", the icon "
                                                        << describe(at);
    EXPECT_EQ(b.Bottom(), at.Y) << "above the icon, at the monitor's bottom: " << describe(b);
    xdotool(c.keys);
    EXPECT_TRUE(waitFor([&] { return topLevel("CobbleWisp Menu") == 0; })) << "the menu closes";
    EXPECT_TRUE(calls->settle(0).empty()) << "nothing chosen";
  }
  EXPECT_TRUE(tray.Close());
}

// A display whose monitor bears XWayland's names for its outputs. The
// tray cannot tell it from the real thing, whose clicks beside the menu
// on Wayland's own windows no X grab sees.
TEST_F(TrayDisplayTest, UnderXWaylandTheMenuOpensOverAClearCoverThatTakesTheClicksBesideIt) {
  CW_REQUIRE_TOOL("xrandr");
  ASSERT_NO_FATAL_FAILURE(dockInNewHost());
  Display* d = conn->Get();
  const int w = DisplayWidth(d, 0), h = DisplayHeight(d, 0);

  // A window of another program under the place clicked.
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.event_mask = ButtonPressMask;
  const ::Window other = XCreateWindow(d, conn->Root(), 200, 200, 300, 300, 0, CopyFromParent, InputOutput,
                                       CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
  XMapRaised(d, other);
  XSync(d, False);

  // The cover's place among the top-level windows, bottom first, or -1.
  auto stackIndex = [&](unsigned long win) {
    ::Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    int at = -1;
    if (XQueryTree(d, conn->Root(), &root, &parent, &kids, &n)) {
      for (unsigned i = 0; i < n; i++)
        if (kids[i] == win) at = int(i);
      XFree(kids);
    }
    return at;
  };

  {
    SCOPED_TRACE("a plain X server");
    ASSERT_NE(openMenu(icon), 0u);
    EXPECT_EQ(topLevel("CobbleWisp Menu Cover"), 0u) << "no cover: the grab sees every click";
    xdotool("key Escape");
    ASSERT_TRUE(waitFor([&] { return topLevel("CobbleWisp Menu") == 0; }));
  }

  ASSERT_EQ(cw::testing::Shell(Sprintf("xrandr --setmonitor XWAYLAND0 %d/508x%d/286+0+0 none", w, h)), 0);
  struct unset {
    ~unset() { cw::testing::Shell("xrandr --delmonitor XWAYLAND0"); }
  } unsetAfter;
  struct tc {
    const char* name;
    const char* keys;
  };
  for (const tc& c : {tc{"escape", "key Escape"}, tc{"a click on another window", "mousemove 300 300 click 1"}}) {
    SCOPED_TRACE(c.name);
    const unsigned long menu = openMenu(icon);
    ASSERT_NE(menu, 0u);
    const unsigned long cover = topLevel("CobbleWisp Menu Cover");
    ASSERT_NE(cover, 0u) << "no cover under the menu";
    const auto ca = attrs(cover);
    EXPECT_EQ(onRoot(cover), (screenBox{0, 0, w, h}));
    EXPECT_EQ(ca.depth, 32);
    EXPECT_TRUE(ca.override_redirect);
    EXPECT_EQ(pixel(cover, 250, 250), 0u) << "see-through";
    EXPECT_GT(stackIndex(cover), stackIndex(other)) << "above the other windows";
    EXPECT_LT(stackIndex(cover), stackIndex(menu)) << "below the menu";
    xdotool(c.keys);
    EXPECT_TRUE(waitFor([&] { return topLevel("CobbleWisp Menu") == 0; })) << "the menu closes";
    EXPECT_TRUE(waitFor([&] { return stackIndex(cover) == -1; })) << "and its cover goes";
    EXPECT_TRUE(calls->settle(0).empty()) << "nothing chosen";
  }

  // The click that closed the menu went to no other window.
  XSync(d, False);
  XEvent ev;
  EXPECT_FALSE(XCheckWindowEvent(d, other, ButtonPressMask, &ev));
  XDestroyWindow(d, other);
  EXPECT_TRUE(tray.Close());
}

// The screen's dpi (Xft.dpi) for the scope; the resources come back after.
class scopedDPI {
 public:
  scopedDPI(const std::string& dir, int dpi) : saved_(dir + "/resources") {
    cw::testing::Shell("xrdb -query >'" + saved_ + "'");
    cw::testing::Shell(Sprintf("echo 'Xft.dpi: %d' | xrdb -merge", dpi));
  }
  ~scopedDPI() { cw::testing::Shell("xrdb -load '" + saved_ + "'"); }

 private:
  std::string saved_;
};

// The window's name as a property of type UTF8_STRING.
std::string utf8Property(Display* d, unsigned long w, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1024, False, XInternAtom(d, "UTF8_STRING", False),
                         &type, &format, &n, &after, &data) == Success &&
      data) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  return out;
}

TEST_F(TrayDisplayTest, AnAreaThatLeavesTheIconItsOwnSizeGetsAPictureAsLargeAsItsPanelsIcons) {
  CW_REQUIRE_TOOL("xrdb");
  cw::testing::TempDir tmp;
  struct tc {
    int dpi, side;  // the picture of the program icon for a panel icon of 22 px at the dpi
  };
  for (const tc& c : {tc{96, 32}, tc{192, 48}}) {
    SCOPED_TRACE(c.dpi);
    scopedDPI dpi(tmp.Path(), c.dpi);
    ASSERT_NO_FATAL_FAILURE(dockInNewHost(56, false, true));
    const auto a = attrs(icon);
    EXPECT_EQ(a.width, c.side);
    EXPECT_EQ(a.height, c.side);
    // The picture itself, unscaled, over the panel's grey.
    auto want = iconFromICO(ProgramIcon(), c.side);
    ASSERT_TRUE(want);
    ASSERT_EQ((*want)->width, c.side);
    ASSERT_TRUE(waitFor([&] { return pixel(icon, c.side / 2, c.side / 2) != 0xD8D8D8; }));
    int off = 0;
    for (int y = 0; y < c.side; y++) {
      for (int x = 0; x < c.side; x++) {
        const uint8_t* p = (*want)->at(x, y);
        const unsigned long got = pixel(icon, x, y);
        for (int ch = 0; ch < 3; ch++) {
          const int expect = (p[ch] * p[3] + 0xD8 * (255 - p[3]) + 127) / 255;
          const int have = int(got >> (16 - 8 * ch) & 0xFF);
          off += std::abs(have - expect) > 3;
        }
      }
    }
    EXPECT_EQ(off, 0) << "channels that differ from the " << c.side << " px image";

    // Its name is the tooltip, which a host showing it elsewhere shows.
    const std::string tip = "CobbleWisp 声音识别（双击打开管理界面）";
    EXPECT_EQ(utf8Property(conn->Get(), icon, "_NET_WM_NAME"), tip);
    EXPECT_EQ(utf8Property(conn->Get(), icon, "WM_NAME"), tip);
    ASSERT_TRUE(tray.SetTooltip("新的提示"));
    EXPECT_TRUE(waitFor([&] { return utf8Property(conn->Get(), icon, "_NET_WM_NAME") == "新的提示"; }));
    EXPECT_TRUE(tray.Close());
  }
}

TEST(TrayLostDisplay, ADisplayThatGoesAwayEndsTheTrayAndIsTold) {
  CW_REQUIRE_XVFB();
  x11::testing::privateXvfb x;
  ASSERT_FALSE(x.display.empty());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> told;
  Options o;
  o.OnLost = [&](const Error& why) {
    std::lock_guard lk(mu);
    told.push_back(why.Text());
    cv.notify_all();
  };
  Result<Tray> t = Fail("not made");
  {
    cw::testing::ScopedEnv display("DISPLAY", x.display);
    t = New(std::move(o));
  }
  ASSERT_TRUE(t) << t.error().Text();
  x.kill();
  std::unique_lock lk(mu);
  EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return !told.empty(); })) << "the loss was not told";
  EXPECT_EQ(told, std::vector<std::string>{Sprintf("X 显示 %s 的连接已断开", x.display)});
  lk.unlock();
  EXPECT_EQ(t->Notify("a", "b").error().Text(), "托盘已关闭");
  EXPECT_FALSE(t->AreaPresent());
}

}  // namespace
}  // namespace cw::tray
