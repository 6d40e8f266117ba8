// The event loop over a connection to the test runner's Xvfb: posted
// messages, timers, X events and the end of the server.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/format.h"
#include "internal/x11/connection.h"
#include "internal/x11/event_loop.h"
#include "internal/x11/testing.h"
#include "internal/x11/xlib.h"

namespace cw::x11 {
namespace {

using namespace std::chrono_literals;
using testing::openConnection;

constexpr int kQuit = 99;
constexpr int kGuardTimer = 100;  // ends a test whose event never comes

struct handler : EventLoop::Handler {
  EventLoop& loop;
  std::vector<std::pair<int, long>> msgs;
  std::function<void(XEvent&)> onEvent = [](XEvent&) {};
  std::function<void(int)> onTimer = [](int) {};
  bool guardFired = false;
  // Arms the guard at construction, so each test that makes a handler gets a limit of 5 seconds on
  // its loop.
  explicit handler(EventLoop& l) : loop(l) { loop.SetTimer(kGuardTimer, 5000ms); }

  void Event(XEvent& ev) override { onEvent(ev); }
  void Timer(int id) override {
    if (id == kGuardTimer) {
      // Run returns success after this quit just as after a wanted one, so a test must look at
      // this flag or at its own results to tell them apart.
      guardFired = true;
      (void)loop.Post(kQuit);
      return;
    }
    onTimer(id);
  }
  bool Message(int msg, long param) override {
    // The quit is not recorded, so it does not count among the messages a test expects.
    if (msg == kQuit) return false;
    msgs.emplace_back(msg, param);
    return true;
  }
};

TEST(EventLoopTest, MessagesFromAnyThreadArriveInOrderWithTheirParameters) {
  CW_REQUIRE_DISPLAY();
  auto conn = openConnection();
  ASSERT_TRUE(conn);
  EventLoop loop;
  ASSERT_TRUE(loop.Usable());
  handler h(loop);
  // Posted before Run starts, so it has to wait in the queue and still come first.
  ASSERT_TRUE(loop.Post(1, 10));
  std::thread poster([&] {
    // Each parameter is derived from its number, so a mixed-up pair would show: message 2 carries
    // -20 and message 50 carries -500.
    for (int i = 2; i <= 50; i++) ASSERT_TRUE(loop.Post(i, -10L * i));
    ASSERT_TRUE(loop.Post(kQuit));
  });
  auto st = loop.Run(*conn, h);
  // Joined before the assertions, because leaving the test with a joinable thread would terminate
  // the process.
  poster.join();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(h.guardFired);
  ASSERT_EQ(h.msgs.size(), 50u);
  EXPECT_EQ(h.msgs[0], (std::pair<int, long>{1, 10}));
  for (int i = 2; i <= 50; i++) EXPECT_EQ(h.msgs[i - 1], (std::pair<int, long>{i, -10L * i}));
}

TEST(EventLoopTest, ATimerRepeatsUntilKilled) {
  CW_REQUIRE_DISPLAY();
  auto conn = openConnection();
  ASSERT_TRUE(conn);
  EventLoop loop;
  handler h(loop);
  int ticks = 0, never = 0;
  h.onTimer = [&](int id) {
    if (id == 2) never++;
    if (id != 1) return;
    // The third tick kills the timer from inside its own callback. Run handles the posted quit
    // before it looks at timers again, so the count stays at 3.
    if (++ticks == 3) {
      loop.KillTimer(1);
      ASSERT_TRUE(loop.Post(kQuit));
    }
  };
  loop.SetTimer(1, 5ms);
  // A timer far from due must neither fire nor lengthen the loop's wait for the 5 ms one.
  loop.SetTimer(2, 1h);
  ASSERT_TRUE(loop.Run(*conn, h));
  EXPECT_FALSE(h.guardFired);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(never, 0);
}

TEST(EventLoopTest, EventsOfTheRootWindowReachTheHandler) {
  CW_REQUIRE_DISPLAY();
  // The way a window learns that another client mapped a window over it.
  auto watcher = openConnection(), other = openConnection();
  ASSERT_TRUE(watcher && other);
  XSelectInput(watcher->Get(), watcher->Root(), SubstructureNotifyMask);
  // Makes sure the server has handled the selection before the other client maps its window;
  // otherwise the event could be missed.
  XSync(watcher->Get(), False);
  Window w = XCreateSimpleWindow(other->Get(), other->Root(), 0, 0, 10, 10, 0, 0, 0);
  XMapWindow(other->Get(), w);
  // The window is mapped before Run begins, so the event is already on its way to the watcher's
  // connection.
  XSync(other->Get(), False);

  EventLoop loop;
  handler h(loop);
  bool mapped = false;
  h.onEvent = [&](XEvent& ev) {
    // The root window reports other clients' windows too, so the id is compared as well as the
    // type.
    if (ev.type == MapNotify && ev.xmap.window == w) {
      mapped = true;
      ASSERT_TRUE(loop.Post(kQuit));
    }
  };
  // The guard needs no check of its own here: had it ended the loop, mapped would still be false.
  ASSERT_TRUE(loop.Run(*watcher, h));
  EXPECT_TRUE(mapped);
  XDestroyWindow(other->Get(), w);
  XSync(other->Get(), False);
}

TEST(EventLoopTest, AClosedLoopRefusesMessages) {
  EventLoop loop;
  // Accepted without a running loop; Close then drops it unhandled.
  ASSERT_TRUE(loop.Post(1));
  loop.Close();
  auto st = loop.Post(2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "X 消息循环已结束");
}

TEST(EventLoopTest, ALostServerEndsRunNotTheProcess) {
  CW_REQUIRE_XVFB();
  testing::privateXvfb x;
  ASSERT_FALSE(x.display.empty()) << "private Xvfb did not start";
  // Shared with the loop's thread, which a failing test leaves behind. The
  // server may go before or while Run waits: both must end it.
  struct state {
    std::unique_ptr<Connection> conn;
    EventLoop loop;
    std::unique_ptr<handler> h;
    Status result;
    bool lost = false;
    Signal ended;
  };
  // The thread's lambda copies this pointer, so the state lives until both the test and the
  // detached thread have let go of it.
  auto s = std::make_shared<state>();
  s->conn = openConnection(x.display);
  ASSERT_TRUE(s->conn);
  s->h = std::make_unique<handler>(s->loop);
  ASSERT_TRUE(s->loop.Post(1));
  std::thread([s] {
    s->result = s->loop.Run(*s->conn, *s->h);
    // Read before the reset, which leaves conn null.
    s->lost = s->conn->Lost();
    s->conn.reset();  // on the thread that saw the loss
    // Raised last, so result and lost are complete when the test reads them.
    s->ended.Raise();
  }).detach();
  x.kill();
  // Longer than the guard's 5 seconds: if the loss went unseen, the guard would make Run return
  // success, and the check of the result would fail.
  ASSERT_TRUE(s->ended.WaitFor(10s)) << "the loop did not notice the lost server";
  ASSERT_FALSE(s->result);
  EXPECT_EQ(s->result.error().Text(), Sprintf("X 显示 %s 的连接已断开", x.display));
  EXPECT_TRUE(s->lost);
}

}  // namespace
}  // namespace cw::x11
