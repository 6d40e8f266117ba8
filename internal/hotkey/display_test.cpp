// The manager on a real X server: the test Xvfb of scripts/test.sh (DISPLAY),
// keys typed with xdotool, and a second X client that competes for grabs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "internal/hotkey/manager.h"
#include "internal/hotkey/manager_internal.h"
#include "internal/hotkey/testing.h"
#include "internal/x11/connection.h"
#include "internal/x11/testing.h"
#include "internal/x11/xlib.h"

namespace cw::hotkey {
namespace {

using namespace std::chrono_literals;
using testing::counter;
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

// The platform's manager, whose firings tasks counts.
class X11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    CW_REQUIRE_DISPLAY();
    auto m = newManagerWith(newPlatformBackend(), tasks.options());
    ASSERT_TRUE(m) << m.error().Text();
    mgr = *m;
  }
  void TearDown() override {
    if (mgr) {
      EXPECT_TRUE(mgr.Close());
    }
    EXPECT_TRUE(tasks.idle()) << "a callback outlives the test";
  }
  // The callback's firings once the manager's thread has handled what the
  // keys typed so far sent it (a command after them is answered after them)
  // and every callback started so far has run.
  int fired(const counter& c) {
    EXPECT_TRUE(mgr.Register("barrier", "Ctrl+Alt+Shift+F12", [] {}));
    EXPECT_TRUE(tasks.idle()) << "a callback did not return";
    return c.n->Get();
  }
  testing::tasks tasks;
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
  EXPECT_EQ(fired(hits), 1);

  // After the debounce, held past the auto-repeat delay.
  xdotool("sleep 0.4 keydown F8 sleep 2 keyup F8");
  EXPECT_EQ(fired(hits), 2);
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

  // Held until the poll has seen it.
  xdotool("keydown F8");
  hits.n->WaitAtLeast(1, 5s);
  xdotool("keyup F8");
  EXPECT_EQ(fired(hits), 1);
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
    EXPECT_EQ(fired(hits), c.fires);
    ASSERT_TRUE(mgr.Unregister("k"));
  }
}

// Typed with pauses that the 20 ms poll sees; F8 stays down past the
// auto-repeat delay, so that the grab sees the repeated press too.
TEST_F(X11Test, OnlyThePressOfTheKeyItselfFires) {
  struct tc {
    std::string spec, typed;
    int fires;
  };
  const tc cases[] = {
      {"F8", "keydown ctrl sleep 0.1 keydown F8 sleep 0.1 keyup ctrl sleep 1 keyup F8", 0},
      {"Ctrl+F9", "keydown F9 sleep 0.1 keydown ctrl sleep 1 keyup ctrl keyup F9", 0},
      {"F8", "keydown F8 sleep 0.1 keyup F8", 1},
      {"Ctrl+F8", "keydown ctrl sleep 0.1 keydown F8 sleep 0.1 keyup ctrl sleep 0.1 keyup F8", 1},
      {"F8",
       "keydown ctrl sleep 0.1 keydown F8 sleep 0.1 keyup ctrl keyup F8 sleep 0.4 keydown F8 keyup F8", 1},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.spec + " / " + c.typed);
    counter hits;
    ASSERT_TRUE(mgr.Register("k", c.spec, hits.fn()));
    xdotool(c.typed + " sleep 0.1");
    EXPECT_EQ(fired(hits), c.fires);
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
  EXPECT_EQ(fired(hits), 1);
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
  EXPECT_TRUE(cw::testing::WaitFor([&] { return !m->LastError().empty(); }));
  EXPECT_EQ(m->LastError(), Sprintf("X 显示 %s 的连接已断开", x.display));
  auto r = m->Register("recall", "F9", hits.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "热键管理器已关闭");
  EXPECT_TRUE(m->Close());
}

}  // namespace
}  // namespace cw::hotkey
