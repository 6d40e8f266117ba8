// The desktop component scaffold with a backend that runs its loop on
// messages alone, without a window system.
#include "internal/x11/component.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cw::x11 {
namespace {

using namespace std::chrono_literals;

constexpr int kMsgCommands = 1, kMsgQuit = 2;

struct sink {
  virtual ~sink() = default;
  virtual bool Message(int msg) = 0;
};

// Records every step of the thread, in order.
struct steps {
  std::mutex mu;
  std::vector<std::string> log;
  void add(std::string s) {
    std::lock_guard lk(mu);
    log.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return log;
  }
};

class fakeBackend : public ComponentBackend<sink> {
 public:
  // Keeps a reference, so the steps object must outlive the backend.
  explicit fakeBackend(steps& s) : s_(s) {}
  Status Open(const std::string& className, const std::string& title) override {
    s_.add("open " + className + " " + title);
    return openErr;
  }
  // A fixed nonzero id lets the tests tell an id that was kept (7) from one that was cleared (0).
  unsigned long Window() const override { return 7; }
  // Has two ways out: Message returning false gives success, which comp logs as "loop ended",
  // while Recv yielding nothing gives an error, logged as "loop lost".
  Status Run(sink& k) override {
    s_.add("run");
    while (auto m = msgs_.Recv()) {
      if (!k.Message(*m)) return {};
    }
    return Fail("连接断开");
  }
  // Turns a refused TrySend into an error instead of waiting. The destructor of comp posts a quit
  // even to a thread that has already ended, and ignores that error.
  Status Post(int msg, long) override {
    if (!msgs_.TrySend(msg)) return Fail("X 消息循环已结束");
    return {};
  }
  void Release() override {
    s_.add("release");
    msgs_.Close();
  }
  // Must be set before start(), since the component's thread reads it without a lock.
  Status openErr;

 private:
  steps& s_;
  Channel<int> msgs_{64};
};

struct cmd {
  int n = 0;
};
struct rep {
  int n = 0;
};

// A component that answers each command with its number plus one, unless
// told before its start to leave commands alone.
struct comp : sink, ComponentHooks {
  using component = Component<sink, cmd, rep>;
  // The order of these three members matters: backend refers to log and c is built from backend,
  // so each is constructed after what it uses and destroyed before it.
  steps log;
  fakeBackend backend{log};
  component c;
  Status startErr;
  // Atomic because the test's thread writes it while Message reads it on the component's thread.
  std::atomic<bool> answer{true};

  // The tests below rely on the first value, a queue that holds a single command, and on the last,
  // which has the window id cleared at the end.
  explicit comp(component::Options o = {1, kMsgCommands, false}) : c(backend, o) {}
  // The thread uses this object: it must have ended before the object goes.
  ~comp() {
    (void)backend.Post(kMsgQuit, 0);
    // The wait is bounded so that a stuck thread shows up as a failed expectation rather than a
    // test that hangs.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (started && !c.Ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(!started || c.Ended()) << "the thread did not end";
  }

  bool Message(int msg) override {
    if (msg == kMsgQuit) return false;
    // Takes until nothing is left, so one message can serve several commands. With answer off the
    // message is swallowed and the loop goes on, leaving the commands in the queue.
    if (msg == kMsgCommands && answer) {
      while (auto it = c.Take()) it->Reply(rep{it->cmd.n + 1});
    }
    return true;
  }
  Status Started() override {
    log.add("started");
    return startErr;
  }
  void Running() override { log.add("running"); }
  void LoopEnded(const Status& res) override { log.add(res ? "loop ended" : "loop lost"); }
  void Stopping(bool up) override { log.add(up ? "stopping up" : "stopping"); }

  bool started = false;
  // The optional and the Status inside it can fail separately: ASSERT_TRUE(k.start()) proves only
  // that a Status came back, so a test that needs a successful start must also look at *st.
  std::optional<Status> start() {
    // Set before the thread exists, so the destructor waits for it even when the start fails.
    started = true;
    return component::Start(
        [this](std::function<void(Status)> ready) {
          // This object is passed twice, once as the sink for messages and once as the hooks. The
          // class name callable ignores its argument, so the log reads "open Cls Title".
          c.Run(*this, *this, [](int) { return std::string("Cls"); }, "Title", ready);
        },
        5s);
  }
};

TEST(ComponentTest, TheThreadsStepsInOrder) {
  comp k;
  auto st = k.start();
  ASSERT_TRUE(st && *st);
  EXPECT_EQ(k.c.Window(), 7u);
  EXPECT_NE(k.c.ThreadID(), 0);
  auto closed = k.c.Close(
      [&]() -> comp::component::HandOver { return {k.backend.Post(kMsgQuit, 0)}; }, 5s, "没有结束");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(k.c.Ended());
  EXPECT_EQ(k.c.Window(), 0u);
  EXPECT_EQ(k.log.get(), (std::vector<std::string>{"open Cls Title", "started", "running", "run", "loop ended",
                                                    "stopping up", "release"}));
  // Commands after the end are refused at once.
  EXPECT_EQ(k.c.Send(cmd{1}, 1s, 1s).Result, comp::component::Outcome::Ended);
  // The hand-over here would return an error, so a successful Close proves that it is not called
  // once the thread has ended.
  EXPECT_TRUE(k.c.Close([] { return comp::component::HandOver{Fail("不该再调用"), true}; }, 1s, "x"));
}

TEST(ComponentTest, AFailedStartUpIsReleasedBeforeItIsReported) {
  // One round fails in the backend's Open, the other in the Started hook; each uses a fresh
  // component.
  for (bool failOpen : {true, false}) {
    SCOPED_TRACE(failOpen);
    comp k;
    (failOpen ? k.backend.openErr : k.startErr) = Fail("窗口创建失败");
    auto st = k.start();
    ASSERT_TRUE(st);
    ASSERT_FALSE(*st);
    EXPECT_EQ(st->error().Text(), "窗口创建失败");
    EXPECT_TRUE(k.c.Ended());
    auto log = k.log.get();
    // Guards the end() - 2 below, which needs two entries.
    ASSERT_GE(log.size(), 2u);
    // Only the last two entries are compared, so one expectation fits both failures whatever was
    // logged before. "stopping" without "up" marks a start-up that did not succeed.
    EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()), (std::vector<std::string>{"stopping", "release"}));
    EXPECT_EQ(k.c.Window(), 0u);
  }
}

TEST(ComponentTest, KeepWindowLeavesTheIdOnceTheWindowIsGone) {
  comp k(comp::component::Options{1, kMsgCommands, true});
  ASSERT_TRUE(k.start());
  ASSERT_TRUE(k.c.Close([&] { return comp::component::HandOver{k.backend.Post(kMsgQuit, 0)}; }, 5s, "没有结束"));
  EXPECT_EQ(k.c.Window(), 7u);
}

TEST(ComponentTest, SendWaitsBoundedTimesToBeQueuedAndAnswered) {
  comp k;
  ASSERT_TRUE(k.start());
  // The first duration bounds the wait for a place in the queue, the second the wait for the
  // answer. Message replies 41 + 1 = 42.
  auto s = k.c.Send(cmd{41}, 1s, 1s);
  EXPECT_EQ(s.Result, comp::component::Outcome::Done);
  EXPECT_TRUE(s.Queued);
  EXPECT_EQ(s.Reply.n, 42);

  ASSERT_TRUE(k.c.Close([&] { return comp::component::HandOver{k.backend.Post(kMsgQuit, 0)}; }, 5s, "没有结束"));

  comp mute;  // takes no commands
  mute.answer = false;
  ASSERT_TRUE(mute.start());
  s = mute.c.Send(cmd{1}, 1s, 50ms);  // queued, never answered
  EXPECT_EQ(s.Result, comp::component::Outcome::Timeout);
  EXPECT_TRUE(s.Queued);
  // The unanswered cmd{1} still holds the only place. Both time-outs give the same Result, and
  // Queued tells which of the two waits ran out.
  s = mute.c.Send(cmd{2}, 50ms, 1s);  // the queue of one is full
  EXPECT_EQ(s.Result, comp::component::Outcome::Timeout);
  EXPECT_FALSE(s.Queued);
}

TEST(ComponentTest, CloseGivesTheHandOversErrorOrTheExitTimeout) {
  comp k;
  ASSERT_TRUE(k.start());
  // A final hand-over is returned without waiting for the end.
  auto r = k.c.Close([] { return comp::component::HandOver{Fail("交接超时"), true}; }, 5s, "没有结束");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "交接超时");
  EXPECT_FALSE(k.c.Ended());
  // Closed and Ended differ here: Close has been called, but nothing has posted a quit yet, so the
  // thread still runs.
  EXPECT_TRUE(k.c.Closed());
  ASSERT_TRUE(k.backend.Post(kMsgQuit, 0));

  comp late;
  ASSERT_TRUE(late.start());
  // This hand-over succeeds without posting a quit, so the 50 ms run out. The text is returned
  // just as passed in, whatever duration it mentions.
  r = late.c.Close([] { return comp::component::HandOver{}; }, 50ms, "线程未在 5 秒内退出");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "线程未在 5 秒内退出");
  // A hand-over's error wins over the time-out.
  comp both;
  ASSERT_TRUE(both.start());
  r = both.c.Close([] { return comp::component::HandOver{Fail("命令超时")}; }, 50ms, "线程未在 5 秒内退出");
  EXPECT_EQ(r.error().Text(), "命令超时");
  // These posts succeed only because both loops still run after their Close timed out; Release
  // would have closed the channel.
  ASSERT_TRUE(late.backend.Post(kMsgQuit, 0));
  ASSERT_TRUE(both.backend.Post(kMsgQuit, 0));
}

}  // namespace
}  // namespace cw::x11
