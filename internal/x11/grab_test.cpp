// Popup grabs on the test runner's Xvfb: a grab another client holds is
// waited for within the patience and refused after it, and a held grab
// brings clicks and keys to the popup's window.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/x11/connection.h"
#include "internal/x11/grab.h"
#include "internal/x11/testing.h"
#include "internal/x11/xlib.h"

namespace cw::x11 {
namespace {

using namespace std::chrono_literals;
using testing::openConnection;
using testing::xdotool;

struct popup {
  std::unique_ptr<Connection> conn = openConnection();
  XWindowID win = 0;
  popup() {
    if (!conn) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = KeyPressMask | ButtonPressMask;
    win = XCreateWindow(conn->Get(), conn->Root(), 10, 10, 50, 50, 0, CopyFromParent, InputOutput, CopyFromParent,
                        CWOverrideRedirect | CWEventMask, &a);
    XMapWindow(conn->Get(), win);
    XSync(conn->Get(), False);
  }
  // The next event of type for the window, waiting at most 2 s.
  bool next(int type, XEvent& ev) {
    for (int i = 0; i < 200; i++) {
      if (XCheckTypedWindowEvent(conn->Get(), win, type, &ev)) return true;
      std::this_thread::sleep_for(10ms);
      XSync(conn->Get(), False);
    }
    return false;
  }
};

TEST(GrabTest, AGrabHeldElsewhereIsWaitedForThenRefused) {
  CW_REQUIRE_DISPLAY();
  popup p;
  auto other = openConnection();
  ASSERT_TRUE(p.conn && other && p.win);
  ASSERT_EQ(XGrabPointer(other->Get(), other->Root(), False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None,
                         None, CurrentTime),
            GrabSuccess);
  XSync(other->Get(), False);

  auto refused = PopupGrab::Take(*p.conn, p.win, ButtonPressMask, 50ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "XGrabPointer 失败: AlreadyGrabbed（另一个程序正占用）");

  // Let go while the popup is still trying.
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    XUngrabPointer(other->Get(), CurrentTime);
    XSync(other->Get(), False);
  });
  auto g = PopupGrab::Take(*p.conn, p.win, ButtonPressMask, 2s);
  release.join();
  ASSERT_TRUE(g) << g.error().Text();

  // While held, nobody else gets the pointer.
  EXPECT_EQ(XGrabPointer(other->Get(), other->Root(), False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None,
                         None, CurrentTime),
            AlreadyGrabbed);
  g->reset();
  XSync(p.conn->Get(), False);
  EXPECT_EQ(XGrabPointer(other->Get(), other->Root(), False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None,
                         None, CurrentTime),
            GrabSuccess);
  XUngrabPointer(other->Get(), CurrentTime);
  XSync(other->Get(), False);
}

TEST(GrabTest, ClicksElsewhereAndKeysGoToThePopup) {
  CW_REQUIRE_DISPLAY();
  popup p;
  ASSERT_TRUE(p.conn && p.win);
  auto g = PopupGrab::Take(*p.conn, p.win, ButtonPressMask, 1s);
  ASSERT_TRUE(g) << g.error().Text();

  xdotool("mousemove 300 200 click 1 key Escape");
  XEvent ev{};
  ASSERT_TRUE(p.next(ButtonPress, ev));
  EXPECT_EQ(ev.xbutton.x, 300 - 10) << "in the popup's coordinates, outside it";
  EXPECT_EQ(ev.xbutton.y, 200 - 10);
  ASSERT_TRUE(p.next(KeyPress, ev));
  EXPECT_EQ(XLookupKeysym(&ev.xkey, 0), unsigned(XK_Escape));

  // A window that is not viewable cannot take a grab.
  XUnmapWindow(p.conn->Get(), p.win);
  g->reset();
  auto refused = PopupGrab::Take(*p.conn, p.win, ButtonPressMask, 20ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "XGrabPointer 失败: GrabNotViewable（窗口不可见）");
}

}  // namespace
}  // namespace cw::x11
