// The start-up and the command queue of a desktop component's thread,
// without a window system.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/chan.h"
#include "internal/x11/loop_thread.h"

namespace cw::x11 {
namespace {

using namespace std::chrono_literals;

// Two layers are checked: the optional says whether a report came in time, and the Status inside
// it whether that report was a success. The default Status from ready({}) tests true.
TEST(StartLoopThreadTest, ReturnsWhatTheBodyReports) {
  auto ok = StartLoopThread([](std::function<void(Status)> ready) { ready({}); }, 5s);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok);

  auto failed = StartLoopThread([](std::function<void(Status)> ready) { ready(Fail("窗口创建失败")); }, 5s);
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().Text(), "窗口创建失败");
}

TEST(StartLoopThreadTest, ABodyThatDoesNotReportInTimeIsLeftRunning) {
  // Both signals are shared, since the detached body may still use them after this function has
  // returned.
  auto release = std::make_shared<Signal>();
  auto ended = std::make_shared<Signal>();
  auto st = StartLoopThread(
      [release, ended](std::function<void(Status)> ready) {
        // Holds the report back past the 10 ms limit, so the start-up gives up first. The late
        // report then goes into a channel that the body's own callback keeps alive.
        release->Wait();
        ready({});  // too late: nobody waits any more
        ended->Raise();
      },
      10ms);
  EXPECT_FALSE(st.has_value());
  release->Raise();
  EXPECT_TRUE(ended->WaitFor(5s));
}

using queue = CommandQueue<std::string, int>;

TEST(CommandQueueTest, CommandsAreTakenInOrderAndAnswered) {
  queue q(8);
  auto r1 = queue::NewReplySlot();
  ASSERT_EQ(q.Send("one", r1, 1s), queue::Outcome::Done);
  ASSERT_EQ(q.Send("two", nullptr, 1s), queue::Outcome::Done);

  auto a = q.TryTake();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->cmd, "one");
  a->Reply(1);
  auto b = q.TryTake();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->cmd, "two");
  b->Reply(2);  // no slot: dropped
  EXPECT_FALSE(q.TryTake());

  int got = 0;
  EXPECT_EQ(queue::AwaitReply(*r1, 1s, got), queue::Outcome::Done);
  EXPECT_EQ(got, 1);
  // The slot's one reply is already taken but the slot is still open, so this wait runs out as
  // Timeout, not Ended.
  EXPECT_EQ(queue::AwaitReply(*r1, 10ms, got), queue::Outcome::Timeout);
}

TEST(CommandQueueTest, AFullQueueTimesOutTheSender) {
  queue q(1);
  ASSERT_EQ(q.Send("first", nullptr, 1s), queue::Outcome::Done);
  // "first" fills the only place and nothing takes it. The queue is not closed, so the failed send
  // counts as Timeout.
  EXPECT_EQ(q.Send("second", nullptr, 10ms), queue::Outcome::Timeout);
  EXPECT_EQ(q.TryTake()->cmd, "first");
  // The command that timed out was not left behind in the queue.
  EXPECT_FALSE(q.TryTake());
}

TEST(CommandQueueTest, ShutdownReleasesEveryWaitingCaller) {
  queue q(1);
  auto untaken = queue::NewReplySlot();
  ASSERT_EQ(q.Send("queued", untaken, 1s), queue::Outcome::Done);

  // One caller waits without limit for room, one for the reply of the
  // command that is never taken; either may still be on its way in.
  std::atomic<int> sendOutcome{-1}, replyOutcome{-1};
  // Raised just before each blocking call, so Shutdown may run before or after the callers block.
  // Both orders must give Ended: a closed queue refuses the sender, and draining "queued" closes
  // the slot the waiter uses.
  Signal sending, awaiting;
  std::thread sender([&] {
    sending.Raise();
    sendOutcome = int(q.Send("blocked", nullptr, std::chrono::nanoseconds::max()));
  });
  std::thread waiter([&] {
    int r;
    awaiting.Raise();
    replyOutcome = int(queue::AwaitReply(*untaken, 30s, r));
  });
  ASSERT_TRUE(sending.WaitFor(5s));
  ASSERT_TRUE(awaiting.WaitFor(5s));
  q.Shutdown();
  // Both threads store their outcome last, so the values are final only after the joins.
  sender.join();
  waiter.join();
  EXPECT_EQ(sendOutcome, int(queue::Outcome::Ended));
  EXPECT_EQ(replyOutcome, int(queue::Outcome::Ended));
  EXPECT_EQ(q.Send("late", nullptr, 1s), queue::Outcome::Ended);
}

}  // namespace
}  // namespace cw::x11
