// The manager on a real X server: the test Xvfb of scripts/test.sh (DISPLAY),
// keys typed with xdotool, and a second X client that competes for grabs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "internal/hotkey/manager.h"
#include "internal/x11/connection.h"
#include "internal/x11/testing.h"
#include "internal/x11/xlib.h"

namespace cw::hotkey {
namespace {

using namespace std::chrono_literals;
using x11::testing::xdotool;

// Holds the keys of a chord ("ctrl+shift+F9") down in order, 100 ms apart
// so that the 20 ms poll sees each step, and lets go in reverse order.
// (xdotool's own "key ctrl+F9" lets go of the modifiers first.)
void chord(const std::string& keys) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t plus; (plus = keys.find('+', start)) != std::string::npos; start = plus + 1)
    parts.push_back(keys.substr(start, plus - start));
  parts.push_back(keys.substr(start));
  std::string args;
  for (auto& k : parts) args += "keydown " + k + " sleep 0.1 ";
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) args += "keyup " + *it + " sleep 0.1 ";
  xdotool(args);
}

struct counter {
  std::shared_ptr<std::atomic<int>> n = std::make_shared<std::atomic<int>>(0);
  std::function<void()> fn() const {
    return [n = n] { ++*n; };
  }
  // Waits up to 2 s for want firings, then 400 ms more so that an extra one shows.
  int settle(int want) const {
    for (int i = 0; i < 200 && *n < want; i++) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(400ms);
    return *n;
  }
};

// Another program on the same display.
struct otherClient {
  std::unique_ptr<x11::Connection> conn;
  int f8 = 0;
  otherClient() : conn(x11::testing::openConnection()) {
    if (conn) f8 = XKeysymToKeycode(conn->Get(), XK_F8);
  }
  ~otherClient() {
    if (!conn) return;
    XUngrabKey(conn->Get(), AnyKey, AnyModifier, conn->Root());
    XSync(conn->Get(), False);
  }
  // XGrabKey of F8 with an X modifier mask: 0 or the X error code.
  int grabF8(unsigned int mods) {
    unsigned long mark = conn->Mark();
    XGrabKey(conn->Get(), f8, mods, conn->Root(), False, GrabModeAsync, GrabModeAsync);
    auto err = conn->Check(mark);
    return err ? err->Code : 0;
  }
};

class X11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    CW_REQUIRE_DISPLAY();
    auto m = NewManager();
    ASSERT_TRUE(m) << m.error().Text();
    mgr = *m;
  }
  void TearDown() override {
    if (mgr) {
      EXPECT_TRUE(mgr.Close());
    }
  }
  Manager mgr;
};

TEST_F(X11Test, APressFiresOnceAndAHeldKeyFiresOnce) {
  counter hits;
  ASSERT_TRUE(mgr.Register("recall", "F8", hits.fn()));
  EXPECT_TRUE(mgr.OK("recall"));

  // The thread's window carries the manager's class name.
  otherClient other;
  XClassHint hint{};
  ASSERT_NE(mgr.Window(), 0u);
  ASSERT_TRUE(XGetClassHint(other.conn->Get(), mgr.Window(), &hint));
  EXPECT_EQ(std::string(hint.res_class), Sprintf("CobbleWispHotkey_%d", mgr.ThreadID()));
  XFree(hint.res_name);
  XFree(hint.res_class);

  xdotool("key F8");
  EXPECT_EQ(hits.settle(1), 1);

  xdotool("keydown F8");
  std::this_thread::sleep_for(2s);
  xdotool("keyup F8");
  EXPECT_EQ(hits.settle(2), 2);
}

TEST_F(X11Test, AKeyAnotherClientHoldsIsReportedAndStillFiresByPolling) {
  otherClient other;
  ASSERT_EQ(other.grabF8(0), 0);
  counter hits;
  auto r = mgr.Register("recall", "f8", hits.fn());
  ASSERT_FALSE(r);
  const std::string taken = "F8 已被其它程序占用（XGrabKey 返回 BadAccess=10）";
  EXPECT_EQ(r.error().Text(), taken);
  EXPECT_FALSE(mgr.OK("recall"));
  EXPECT_EQ(mgr.Error("recall"), taken);
  // The variants the manager did get were given back.
  EXPECT_EQ(other.grabF8(LockMask), 0);

  xdotool("keydown F8");
  std::this_thread::sleep_for(300ms);
  xdotool("keyup F8");
  EXPECT_EQ(hits.settle(1), 1);
}

TEST_F(X11Test, GrabsCoverNumLockAndCapsLockUntilUnregistered) {
  counter hits;
  ASSERT_TRUE(mgr.Register("recall", "F8", hits.fn()));
  otherClient other;
  const unsigned int variants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
  for (unsigned int v : variants) EXPECT_EQ(other.grabF8(v), BadAccess) << "modifiers " << v;
  ASSERT_TRUE(mgr.Unregister("recall"));
  for (unsigned int v : variants) EXPECT_EQ(other.grabF8(v), 0) << "modifiers " << v;
}

TEST_F(X11Test, OnlyTheExactModifierSetFires) {
  struct tc {
    std::string spec, keys;
    int fires;
  };
  const tc cases[] = {
      {"F8", "shift+F8", 0},
      {"Ctrl+F9", "ctrl+shift+F9", 0},
      {"Ctrl+F9", "F9", 0},
      {"Ctrl+F9", "ctrl+F9", 1},
      {"Alt+Shift+A", "alt+shift+a", 1},
      {"Win+F10", "super+F10", 1},
      {"ctrl+numpad5", "ctrl+KP_5", 1},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.spec + " / " + c.keys);
    counter hits;
    ASSERT_TRUE(mgr.Register("k", c.spec, hits.fn()));
    chord(c.keys);
    EXPECT_EQ(hits.settle(c.fires), c.fires);
    ASSERT_TRUE(mgr.Unregister("k"));
  }
}

TEST_F(X11Test, AKeyMissingFromTheKeyboardMapIsRefused) {
  // Xvfb's default map has no F13..F24.
  counter hits;
  auto r = mgr.Register("recall", "F13", hits.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "F13 注册失败：按键不被系统接受（键盘映射里没有这个键）");
  EXPECT_FALSE(mgr.OK("recall"));
  EXPECT_TRUE(mgr.Trigger("recall"));
  EXPECT_EQ(hits.settle(1), 1);
}

using envVar = cw::testing::ScopedEnv;

TEST(X11DisplayTest, WithoutADisplayNewManagerFails) {
  envVar keep("DISPLAY");
  struct tc {
    const char* display;  // nullptr: unset
    std::string want;
  };
  for (const tc& c : {tc{nullptr, "XOpenDisplay() 失败: 没有设置 DISPLAY，找不到 X 显示"},
                      tc{":4093", "XOpenDisplay(:4093) 失败: 无法连接到 X 显示 :4093"}}) {
    if (c.display) {
      setenv("DISPLAY", c.display, 1);
    } else {
      unsetenv("DISPLAY");
    }
    auto m = NewManager();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Text(), c.want);
  }
}

TEST(X11DisplayTest, ALostDisplayEndsTheManagerNotTheProcess) {
  CW_REQUIRE_XVFB();
  x11::testing::privateXvfb x;
  ASSERT_FALSE(x.display.empty()) << "private Xvfb did not start";
  envVar keep("DISPLAY");
  setenv("DISPLAY", x.display.c_str(), 1);
  auto m = NewManager();
  ASSERT_TRUE(m) << m.error().Text();
  counter hits;
  ASSERT_TRUE(m->Register("recall", "F8", hits.fn()));

  x.kill();
  for (int i = 0; i < 300 && m->LastError().empty(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(m->LastError(), Sprintf("X 显示 %s 的连接已断开", x.display));
  auto r = m->Register("recall", "F9", hits.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "热键管理器已关闭");
  EXPECT_TRUE(m->Close());
}

}  // namespace
}  // namespace cw::hotkey
