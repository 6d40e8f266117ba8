// The card queue: merging repeated ids, dropping when full, preview sets,
// expiry at the lifetime and the fade timeline.
#include "internal/overlay/queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace cw::overlay {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A clock the test moves by hand.
struct ManualClock {
  // The function from fn reads this member through the object's address, so a ManualClock has to
  // outlive its queue; the tests declare it first.
  MonoTime now{};
  Queue::Clock fn() {
    return [this] { return now; };
  }
};

// The default lengths add up to a lifetime of 1460 ms, on which the expiry cases rely.
config::OverlayConfig settings(int64_t max, int64_t in = 60, int64_t hold = 1150, int64_t out = 250) {
  config::OverlayConfig c;
  c.MaxSimultaneous = max;
  c.FadeInMs = in;
  c.DurationMs = hold;
  c.FadeOutMs = out;
  return c;
}

DisplayItem card(std::string id, std::string name = "", double score = 0.9) {
  DisplayItem d;
  d.ID = std::move(id);
  // Reads d.ID because id has already been moved from.
  d.Name = name.empty() ? d.ID : std::move(name);
  d.Score = score;
  return d;
}

std::vector<std::string> ids(const std::vector<DisplayItem>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(it.ID);
  return out;
}

std::vector<int64_t> ages(const std::vector<DisplayItem>& items) {
  std::vector<int64_t> out;
  for (const auto& it : items) out.push_back(it.AgeMs);
  return out;
}

TEST(Queue, FullQueueDropsTheOldestAndCountsThem) {
  struct Case {
    int64_t max;
    std::vector<std::string> shown;
    std::vector<std::string> kept;
    uint64_t dropped;
  };
  const Case cases[] = {
      {3, {"a", "b", "c", "d"}, {"b", "c", "d"}, 1},
      {1, {"a", "b", "c"}, {"c"}, 2},
      {0, {"a", "b"}, {"b"}, 1},  // a maximum of 0 keeps one card
      {-4, {"a", "b"}, {"b"}, 1},
      {12, {"a", "b"}, {"a", "b"}, 0},
  };
  for (const Case& c : cases) {
    ManualClock clk;
    Queue q(settings(c.max), clk.fn());
    // The clock stands still here, so the order of the cards comes from insertion alone.
    for (const auto& id : c.shown) q.Show(card(id));
    EXPECT_EQ(ids(q.Snapshot(clk.now)), c.kept) << "max " << c.max;
    // A maximum of 3 with four cards shown drops one; 0 and -4 both count as 1, so two cards shown
    // also drop one.
    EXPECT_EQ(q.Dropped(), c.dropped) << "max " << c.max;
    EXPECT_EQ(q.Len(), c.kept.size());
  }
}

TEST(Queue, RepeatedIdRestartsItsCardAsTheNewest) {
  ManualClock clk;
  Queue q(settings(3), clk.fn());
  q.Show(card("a", "Boom", 0.5));
  clk.now += 10ms;
  q.Show(card("b"));
  clk.now += 10ms;
  q.Show(card("c"));
  clk.now += 80ms;

  auto icon = std::make_shared<const draw::Image>(2, 2);
  DisplayItem again = card("a", "Boom 2", 0.97);
  again.Icon = icon;
  again.Grid = "2x2";
  q.Show(again);
  EXPECT_EQ(q.Len(), 3u);
  EXPECT_EQ(q.Dropped(), 0u);

  clk.now += 5ms;
  auto snap = q.Snapshot(clk.now);
  EXPECT_THAT(ids(snap), ElementsAre("b", "c", "a"));
  // The cards started at 0, 10 and 20 ms, a restarted at 100, and the snapshot is taken at 105, so
  // b is 95, c is 85 and a is 5.
  EXPECT_THAT(ages(snap), ElementsAre(95, 85, 5));
  const DisplayItem& a = snap.back();
  EXPECT_EQ(a.Name, "Boom 2");
  EXPECT_DOUBLE_EQ(a.Score, 0.97);
  EXPECT_EQ(a.Icon, icon);  // shared, not copied
  EXPECT_EQ(a.Grid, "2x2");

  // A repeated id on a full queue drops nothing.
  q.Show(card("b"));
  EXPECT_EQ(q.Dropped(), 0u);
  // b moves from the front to the end, and the other two keep their order.
  EXPECT_THAT(ids(q.Snapshot(clk.now)), ElementsAre("c", "a", "b"));
}

TEST(Queue, EmptyIdsAreNeverMerged) {
  ManualClock clk;
  Queue q(settings(3), clk.fn());
  q.Show(card("", "one"));
  // If empty ids were matched like others, this card would replace the first and only one would
  // remain.
  q.Show(card("", "two"));
  auto snap = q.Snapshot(clk.now);
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].Name, "one");
  EXPECT_EQ(snap[1].Name, "two");
}

TEST(Queue, SetMaxKeepsTheNewestAndCountsTheRest) {
  ManualClock clk;
  Queue q(settings(5), clk.fn());
  for (auto id : {"a", "b", "c", "d"}) q.Show(card(id));
  q.SetMax(10);  // above the count: nothing changes
  EXPECT_EQ(q.Len(), 4u);
  EXPECT_EQ(q.Dropped(), 0u);
  // The maximum becomes 1, so a, b and c go and three drops are counted.
  q.SetMax(0);
  EXPECT_THAT(ids(q.Snapshot(clk.now)), ElementsAre("d"));
  EXPECT_EQ(q.Dropped(), 3u);
  q.Show(card("e"));
  q.SetMax(-5);
  EXPECT_THAT(ids(q.Snapshot(clk.now)), ElementsAre("e"));
  // The fourth drop is d, pushed out when e was shown; with one card left, SetMax(-5) has nothing
  // to remove.
  EXPECT_EQ(q.Dropped(), 4u);
}

TEST(Queue, ReplaceHoldsTheWholeSetAndRaisesTheMaximum) {
  ManualClock clk;
  Queue q(settings(3), clk.fn());
  q.Show(card("hit"));
  clk.now += 40ms;
  std::vector<DisplayItem> set;
  for (int i = 0; i < 5; i++) set.push_back(card("x#" + std::to_string(i)));
  // The set is larger than the maximum of 3, and the hit still queued is cleared without counting
  // as a drop.
  q.Replace(set);
  auto snap = q.Snapshot(clk.now);
  EXPECT_THAT(ids(snap), ElementsAre("x#0", "x#1", "x#2", "x#3", "x#4"));
  EXPECT_THAT(ages(snap), ElementsAre(0, 0, 0, 0, 0));
  EXPECT_EQ(q.Dropped(), 0u);

  // The raised maximum stays after the set is gone, until SetMax.
  q.Replace({});
  EXPECT_EQ(q.Len(), 0u);
  for (int i = 0; i < 5; i++) q.Show(card("h" + std::to_string(i)));
  EXPECT_EQ(q.Dropped(), 0u);
  // The maximum rose from 3 to 5, so the five cards above fit and this sixth is the first to push
  // one out.
  q.Show(card("h5"));
  EXPECT_EQ(q.Dropped(), 1u);
  EXPECT_EQ(q.Len(), 5u);
}

TEST(Queue, ShowAndReplaceCountAcceptedCards) {
  ManualClock clk;
  Queue q(settings(3), clk.fn());
  EXPECT_EQ(q.Show(card("a")), 1u);
  EXPECT_EQ(q.Show(card("a")), 2u);  // a restart counts too
  q.Replace({card("p"), card("q"), card("r")});
  // Two calls of Show and the three cards of the set make 5, so this card is number 6, although
  // just three cards are queued.
  EXPECT_EQ(q.Show(card("s")), 6u);
}

TEST(Queue, CardsExpireAtTheirLifetime) {
  ManualClock clk;
  Queue q(settings(3), clk.fn());  // 60 + 1150 + 250 = 1460 ms
  q.Show(card("a"));
  clk.now += 1ms;
  q.Show(card("b"));
  clk.now += 1458ms;  // a is 1459 ms old, b 1458 ms
  EXPECT_THAT(ages(q.Snapshot(clk.now)), ElementsAre(1459, 1458));
  clk.now += 1ms;
  // b started 1 ms after a, so at this moment a is 1460 ms old and leaves while b is 1459 and has
  // 1 ms left.
  EXPECT_THAT(ids(q.Snapshot(clk.now)), ElementsAre("b"));
  EXPECT_EQ(q.Len(), 1u);
  EXPECT_EQ(q.Dropped(), 0u);  // expiry is not a drop
  clk.now += 1ms;
  EXPECT_TRUE(q.Snapshot(clk.now).empty());
  EXPECT_EQ(q.Len(), 0u);
}

TEST(Queue, AgesAreWholeMillisecondsTruncated) {
  ManualClock clk;
  Queue q(settings(3), clk.fn());
  q.Show(card("a"));
  // Snapshot takes its moment as an argument, so the clock itself need not move; 1999 microseconds
  // still count as 1 ms.
  EXPECT_THAT(ages(q.Snapshot(clk.now + 999us)), ElementsAre(0));
  EXPECT_THAT(ages(q.Snapshot(clk.now + 1999us)), ElementsAre(1));
}

TEST(Queue, NewTimingJudgesQueuedCards) {
  ManualClock clk;
  Queue q(settings(3), clk.fn());
  q.Show(card("a"));
  clk.now += 500ms;
  // The lifetime is worked out at each snapshot from the current timing, so a card of 500 ms goes
  // under the new 400 although it had 960 ms left under the old.
  q.SetTiming(Timing{0, 400, 0});
  EXPECT_TRUE(q.Snapshot(clk.now).empty());
}

TEST(Queue, ZeroOrNegativeTimingsNeverExpire) {
  for (Timing t : {Timing{0, 0, 0}, Timing{-5, -1, -100}}) {
    ManualClock clk;
    Queue q(settings(3, t.FadeInMs, t.DurationMs, t.FadeOutMs), clk.fn());
    q.Show(card("a"));
    clk.now += 24h;
    auto snap = q.Snapshot(clk.now);
    ASSERT_EQ(snap.size(), 1u);
    // Staying in the queue does not mean being visible: with no hold and no fade-out the opacity
    // is 0, even though the card never expires.
    EXPECT_EQ(FadeAlpha(snap[0].AgeMs, t.FadeInMs, t.DurationMs, t.FadeOutMs), 0);
    EXPECT_EQ(OverallAlpha(snap, t.FadeInMs, t.DurationMs, t.FadeOutMs), 0);
  }
}

TEST(Queue, ConcurrentProducersLoseNoCount) {
  ManualClock clk;
  // Timings of 0 rule out expiry, so the snapshots below cannot remove a card and each one that
  // leaves must show up in Dropped.
  Queue q(settings(12, 0, 0, 0), clk.fn());
  constexpr int kThreads = 4, kCards = 500;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; t++)
    producers.emplace_back([&q, t] {
      // Thread number and index make each id unique; a repeated id would restart a card and break
      // the sum checked at the end.
      for (int i = 0; i < kCards; i++) q.Show(card(std::to_string(t) + "/" + std::to_string(i)));
    });
  // Snapshots run here while the producers add cards. clk.now is not changed during the test, so
  // the threads share it by reading only.
  for (int i = 0; i < 200; i++) q.Snapshot(clk.now);
  for (auto& p : producers) p.join();
  EXPECT_EQ(q.Len(), 12u);
  // Of the 2000 cards shown, 12 remain and 1988 were dropped; both are read after the joins, when
  // the queue is at rest.
  EXPECT_EQ(q.Dropped() + q.Len(), uint64_t(kThreads * kCards));
}

TEST(Fade, Timeline) {
  struct Case {
    int64_t age, in, hold, out;
    double want;
  };
  // The lengths 60, 1150 and 250 put the ends of the phases at 60, 1210 and 1460. Age 1210 is the
  // first moment of the fade-out and still gives 1, while 1459 is 249 ms into it and gives 1 -
  // 249/250 = 0.004.
  const Case cases[] = {
      {0, 60, 1150, 250, 0},       {30, 60, 1150, 250, 0.5},  {60, 60, 1150, 250, 1},
      {1209, 60, 1150, 250, 1},    {1210, 60, 1150, 250, 1},  {1335, 60, 1150, 250, 0.5},
      {1459, 60, 1150, 250, 0.004}, {1460, 60, 1150, 250, 0}, {5000, 60, 1150, 250, 0},
      {-20, 60, 1150, 250, 0},     // a negative age counts as 0
      {-20, 0, 1150, 250, 1},      // no fade-in: full while the hold lasts
      {100, 0, 100, 0, 0},         // no fade-out: gone right after the hold
      {50, -10, 100, -1, 1},       // negative lengths count as 0
  };
  // Values such as 0.004 have no exact binary form, hence the tolerance.
  for (const Case& c : cases)
    EXPECT_NEAR(FadeAlpha(c.age, c.in, c.hold, c.out), c.want, 1e-12) << "age " << c.age << " in " << c.in;
}

TEST(Fade, OverallAlphaIsTheBrightestCard) {
  auto at = [](std::initializer_list<int64_t> list) {
    std::vector<DisplayItem> v;
    for (int64_t a : list) {
      DisplayItem d;
      d.AgeMs = a;
      v.push_back(d);
    }
    return v;
  };
  EXPECT_EQ(OverallAlpha({}, 60, 1150, 250), 0);
  EXPECT_EQ(OverallAlpha(at({1460, 9000}), 60, 1150, 250), 0);
  // 1335 is halfway through the fade-out and 30 halfway through the fade-in, so both give 0.5;
  // adding a card of age 500, inside the hold, raises the result to 1.
  EXPECT_DOUBLE_EQ(OverallAlpha(at({1335, 30}), 60, 1150, 250), 0.5);
  EXPECT_DOUBLE_EQ(OverallAlpha(at({1335, 30, 500}), 60, 1150, 250), 1);
}

}  // namespace
}  // namespace cw::overlay
