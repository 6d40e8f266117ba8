#include "internal/base/chan.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"

namespace cw {
namespace {

TEST(Concurrency, ChannelBoundsAndClose) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full: dropped
  std::jthread producer([&] { EXPECT_TRUE(ch.Send(4)); });
  EXPECT_EQ(*ch.Recv(), 1);
  producer.join();
  ch.Close();
  EXPECT_FALSE(ch.TrySend(5));
  EXPECT_EQ(*ch.Recv(), 2);
  EXPECT_EQ(*ch.Recv(), 4);
  EXPECT_FALSE(ch.Recv());
  int v;
  Channel<int> empty(1);
  EXPECT_EQ(empty.RecvFor(std::chrono::milliseconds(5), v), Channel<int>::RecvStatus::Timeout);
}

TEST(Concurrency, ContextDeadlineAndCancel) {
  using namespace std::chrono_literals;
  auto [root, cancelRoot] = Context::WithCancel(Context::Background());
  auto [timed, cancelTimed] = Context::WithTimeout(root, 30ms);
  EXPECT_FALSE(timed.Done());
  EXPECT_TRUE(timed.WaitFor(5s));
  ASSERT_TRUE(timed.Err());
  EXPECT_TRUE(Is(*timed.Err(), Context::DeadlineExceeded()));
  EXPECT_TRUE(timed.Token().stop_requested());
  EXPECT_FALSE(root.Done());

  auto [child, cancelChild] = Context::WithCancel(root);
  cancelRoot();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err()->Text(), "context canceled");
  cancelChild();
  cancelTimed();

  Signal s;
  EXPECT_FALSE(s.WaitFor(1ms));
  std::jthread raiser([&] { s.Raise(); });
  EXPECT_TRUE(s.WaitFor(5s));
}

// Pins the calling thread, and the threads it starts meanwhile, to the CPU
// it runs on, and restores its CPUs after. There a thread that an end
// wakes may run at once, before the end's next step, as a loaded machine
// may have it.
class OneCPU {
 public:
  OneCPU() {
    pthread_getaffinity_np(pthread_self(), sizeof old_, &old_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  }
  ~OneCPU() { pthread_setaffinity_np(pthread_self(), sizeof old_, &old_); }
  OneCPU(const OneCPU&) = delete;
  OneCPU& operator=(const OneCPU&) = delete;

 private:
  cpu_set_t old_;
};

// Whoever sees a context's end (Done, Err, a wait that returns, a cancel
// function that returns) finds its token's stop requested, so that code
// which sees Done() and then waits on the token does not wait. Waiters of
// every kind are asleep on the context before its ends start, all on one
// CPU, so that a waiter an end wakes may look before the end goes on; and
// several ends race: cancels, the deadline, the parent's cancel.
TEST(Concurrency, ContextEndIsSeenWithTheStopRequested) {
  using namespace std::chrono_literals;
  struct endCase {
    const char* name;
    bool deadline;       // the context has a deadline (its watcher ends it)
    int cancels;         // threads calling its cancel function at once
    bool parentCancels;  // and one cancelling its parent
  };
  const endCase cases[] = {
      {"one cancel", false, 1, false},
      {"racing cancels", false, 3, false},
      {"deadline", true, 0, false},
      {"deadline and a cancel", true, 1, false},
      {"parent and a cancel", false, 1, true},
  };
  constexpr int kRounds = 20;
  constexpr int kPollers = 2, kWaiters = 2;
  OneCPU pinned;
  for (const auto& c : cases) {
    std::atomic<int> early{0}, checked{0};
    for (int round = 0; round < kRounds; ++round) {
      auto [parent, cancelParent] = Context::WithCancel(Context::Background());
      const auto [ctx, cancel] = c.deadline ? Context::WithTimeout(parent, 2ms) : Context::WithCancel(parent);
      auto seen = [&](bool ended) {
        if (!ended) return;
        checked++;
        if (!ctx.Token().stop_requested() || !ctx.Err()) early++;
      };
      const int enders = c.cancels + (c.parentCancels ? 1 : 0);
      std::latch waiting(kPollers + kWaiters);
      std::vector<std::jthread> ts;
      for (int i = 0; i < kPollers; ++i)
        ts.emplace_back([&] {
          waiting.count_down();
          while (!ctx.Done()) std::this_thread::sleep_for(20us);
          seen(true);
        });
      for (int i = 0; i < kWaiters; ++i)
        ts.emplace_back([&, i] {
          waiting.count_down();
          if (i % 2 == 0) {
            ctx.Wait();
            seen(true);
          } else {
            seen(ctx.WaitFor(10min));
          }
        });
      waiting.wait();
      for (int i = 0; i < enders; ++i)
        ts.emplace_back([&, i] {
          if (i < c.cancels) {
            cancel();
          } else {
            cancelParent();
          }
          seen(ctx.Done());
        });
      ts.clear();
      cancel();
      cancelParent();
    }
    EXPECT_EQ(early.load(), 0) << c.name << ": of " << checked.load() << " that looked at the ended context";
    EXPECT_GE(checked.load(), kRounds * (kPollers + kWaiters)) << c.name;
  }
}

// Stop callbacks run outside the context's lock, once, and may look at the
// context they belong to: it is done for them too.
TEST(Concurrency, ContextStopCallbacksMayLookAtTheirContext) {
  using namespace std::chrono_literals;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> calls{0};
  std::atomic<bool> doneInside{false}, waitedInside{false};
  std::stop_callback cb(ctx.Token(), [&, c = ctx] {
    calls++;
    doneInside = c.Done() && c.Err().has_value();
    waitedInside = c.WaitFor(1s);
    c.Wait();
  });
  std::jthread other([c = cancel] { c(); });
  cancel();
  other.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(doneInside.load());
  EXPECT_TRUE(waitedInside.load());
}

// A stop request ends a blocked Recv or Send, and one made before the call
// ends it at once; a value already queued is still handed out.
TEST(Concurrency, ChannelWaitsEndAtAStopRequest) {
  using namespace std::chrono_literals;
  for (bool early : {false, true}) {
    Channel<int> empty(1), full(1);
    ASSERT_TRUE(full.TrySend(7));
    std::stop_source stop;
    if (early) stop.request_stop();
    std::optional<int> got = 0;
    bool sent = true;
    std::jthread r([&] { got = empty.Recv(stop.get_token()); });
    std::jthread w([&] { sent = full.Send(8, stop.get_token()); });
    if (!early) {
      std::this_thread::sleep_for(20ms);
      stop.request_stop();
    }
    r.join();
    w.join();
    EXPECT_FALSE(got) << "early " << early;
    EXPECT_FALSE(sent) << "early " << early;
    EXPECT_EQ(full.Recv(stop.get_token()), 7) << "early " << early;
    EXPECT_EQ(full.Size(), 0u);
  }
}

// A long-lived parent (the server makes one child per request) holds on to
// its children only while they run: ended and dropped ones go, and a long
// deadline does not keep a dropped child alive.
TEST(Concurrency, ContextForgetsChildrenThatEndedOrWentAway) {
  using namespace std::chrono_literals;
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  for (int i = 0; i < 1000; ++i) {
    auto [c, cancel] = Context::WithCancel(parent);
    cancel();
  }
  EXPECT_EQ(parent.Children(), 0u);
  for (int i = 0; i < 100; ++i) {
    auto [c, cancel] = Context::WithTimeout(parent, 1h);
    auto [grandchild, cancelGrandchild] = Context::WithCancel(c);
  }  // dropped without cancelling
  EXPECT_EQ(parent.Children(), 0u);

  auto [kept, cancelKept] = Context::WithTimeout(parent, 1h);
  auto [other, cancelOther] = Context::WithCancel(parent);
  EXPECT_EQ(parent.Children(), 2u);
  cancelOther();
  EXPECT_EQ(parent.Children(), 1u);
  // What stays attached still ends with its parent.
  cancelParent();
  EXPECT_TRUE(kept.Done());
  EXPECT_TRUE(Is(*kept.Err(), Context::Canceled()));
  EXPECT_EQ(parent.Children(), 0u);
  cancelKept();
}

}  // namespace
}  // namespace cw
