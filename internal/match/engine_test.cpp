#include "internal/match/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "internal/index/index_testing.h"

namespace cw::match {
namespace {

using index::testing::RawItem;
using std::chrono::milliseconds;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Three items with one-hot templates of scale 1: the score of item k is
// exactly window[k], so every tick's ranking is chosen by the test.
index::IndexPtr oneHot(int cooldownA = 0, int cooldownB = 0) {
  return index::testing::FromRaw(3, {
                                        RawItem{"a", "Alpha", 0, cooldownA, {{{1, 0, 0}, 1.0f, "a.wav"}}},
                                        RawItem{"b", "Beta", 0, cooldownB, {{{0, 1, 0}, 1.0f, "b.wav"}}},
                                        RawItem{"c", "Gamma", 0, 0, {{{0, 0, 1}, 1.0f, "c.wav"}}},
                                    });
}

const SysTime t0 = SysTime(std::chrono::seconds(1'700'000'000));
SysTime at(double ms) { return t0 + std::chrono::nanoseconds(int64_t(std::llround(ms * 1e6))); }

std::vector<float> win(float a, float b = 0, float c = 0) { return {a, b, c}; }

TEST(Options, ZeroValuesNormalise) {
  Options o = normalize(Options{0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(o.DefaultThreshold, 0.75);
  EXPECT_EQ(o.SilenceDBFS, -60);
  EXPECT_EQ(o.CooldownMs, 400);
  EXPECT_EQ(o.RefractoryMs, 50);
  EXPECT_EQ(o.PeakHoldMs, 48);
  EXPECT_EQ(o.MinMargin, 0);
  EXPECT_EQ(o.TopN, 0);
  Options neg = normalize(Options{-1, -1, -30, -5, -5, -1, -2});
  EXPECT_EQ(neg.DefaultThreshold, 0.75);
  EXPECT_EQ(neg.SilenceDBFS, -30);
  EXPECT_EQ(neg.PeakHoldMs, -1);  // no hold
  EXPECT_EQ(neg.TopN, -2);
  EXPECT_TRUE(std::isnan(normalize(Options{NAN, 0, NAN, 1, 1, 1, 1}).DefaultThreshold));
  EXPECT_EQ(DefaultOptions().TopN, 5);
}

TEST(Engine, BoundariesLetTheCandidateThrough) {
  Options o = DefaultOptions();
  o.PeakHoldMs = -1;
  Engine e(oneHot(), o);
  // Score exactly the threshold (0.75 is exact in float), level exactly the
  // silence threshold, margin exactly MinMargin is not reachable in floats,
  // so check a margin just above and one below.
  auto r = e.Tick(win(0.75f), at(0), -60);
  ASSERT_TRUE(r.Event);
  EXPECT_EQ(r.Event->ID, "a");
  EXPECT_EQ(r.Event->Score, 0.75);
  EXPECT_EQ(r.Event->Margin, 0.75);  // the others score 0
  ASSERT_TRUE(r.Ranking);
  EXPECT_EQ(r.Ranking->size(), 3u);

  Engine m(oneHot(), o);
  auto refused = m.Tick(win(0.80f, 0.76f), at(0), -10);
  EXPECT_FALSE(refused.Event);
  EXPECT_TRUE(refused.Ranking);
  EXPECT_EQ(m.Stats().Rejected, 1);
  auto below = m.Tick(win(0.7499f), at(1000), -10);
  EXPECT_FALSE(below.Event);
  EXPECT_EQ(m.Stats().Rejected, 2);
}

// The same boundaries on an index large enough to be searched in two
// stages, with a crowd of items whose scores the int8 prefilter cannot tell
// apart from the best: one-hot templates again, so every score is exactly
// the window value and every decision is known.
TEST(Engine, BoundariesHoldOnALargeIndex) {
  constexpr int kItems = 240;
  std::vector<RawItem> items;
  for (int k = 0; k < kItems; ++k) {
    std::vector<int8_t> q(kItems, 0);
    q[size_t(k)] = 1;
    items.push_back({"i" + std::to_string(k), "n" + std::to_string(k), 0, 0, {{q, 1.0f, ""}}});
  }
  auto ix = index::testing::FromRaw(kItems, items);
  Options o = DefaultOptions();
  o.PeakHoldMs = -1;
  o.TopN = 8;
  Engine e(ix, o);
  auto crowd = [](std::initializer_list<std::pair<int, float>> top) {
    std::vector<float> w(kItems);
    for (int k = 0; k < kItems; ++k) w[size_t(k)] = 0.695f + 0.005f * float(k % 7) / 7;
    for (auto [k, v] : top) w[size_t(k)] = v;
    return w;
  };
  struct Step {
    std::vector<float> window;
    std::string event;  // empty: refused
    std::string best;
    double second;      // the runner-up's score
  };
  const std::vector<Step> steps{
      // Exactly the threshold, margin 0.75 - 0.70f just above 0.05: taken.
      {crowd({{17, 0.75f}, {3, 0.70f}}), "i17", "i17", double(0.70f)},
      // Just below the threshold.
      {crowd({{40, 0.7499f}}), "", "i40", double(0.695f + 0.005f * 6.0f / 7)},
      // A tie: the earlier item is best, the margin is 0.
      {crowd({{200, 0.8f}, {41, 0.8f}}), "", "i41", double(0.8f)},
      // 0.9f - 0.85f lies just below 0.05.
      {crowd({{230, 0.9f}, {5, 0.85f}}), "", "i230", double(0.85f)},
      // 0.9f - 0.8f lies above it.
      {crowd({{231, 0.9f}, {6, 0.8f}}), "i231", "i231", double(0.8f)},
  };
  int64_t rejected = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    auto r = e.Tick(s.window, at(1000.0 * double(i)), -10);
    ASSERT_TRUE(r.Ranking) << i;
    ASSERT_EQ(r.Ranking->size(), 8u) << i;
    EXPECT_EQ(r.Ranking->front().ID, s.best) << i;
    EXPECT_EQ((*r.Ranking)[1].Score.Float(), s.second) << i;
    for (size_t k = 1; k < r.Ranking->size(); ++k)
      EXPECT_GE((*r.Ranking)[k - 1].Score.Float(), (*r.Ranking)[k].Score.Float()) << i;
    if (s.event.empty()) {
      EXPECT_FALSE(r.Event) << i;
      EXPECT_EQ(e.Stats().Rejected, ++rejected) << i;
    } else {
      ASSERT_TRUE(r.Event) << i;
      EXPECT_EQ(r.Event->ID, s.event);
      EXPECT_EQ(r.Event->Score, double(s.window[size_t(std::stoi(s.event.substr(1)))]));
    }
  }
}

TEST(Engine, SingleItemRankingHasInfiniteMargin) {
  Options o = DefaultOptions();
  o.PeakHoldMs = -1;
  o.TopN = 1;
  o.MinMargin = 0.5;
  Engine e(oneHot(), o);
  auto r = e.Tick(win(0.9f, 0.89f), at(0), -10);  // runner-up cut by TopN 1
  ASSERT_TRUE(r.Event);
  EXPECT_EQ(r.Event->Margin, kInf);
  ASSERT_TRUE(r.Ranking);
  EXPECT_EQ(r.Ranking->size(), 1u);
}

TEST(Engine, HoldReportsThePeakWhenTheScoreDrops) {
  Engine e(oneHot(), DefaultOptions());
  EXPECT_FALSE(e.Tick(win(0.80f, 0.1f), at(0), -20).Event);
  EXPECT_FALSE(e.Tick(win(0.90f, 0.2f), at(5), -15).Event);  // peak rises
  auto r = e.Tick(win(0.87f, 0.1f), at(10), -12);             // 0.87 < 0.90 - 0.02
  ASSERT_TRUE(r.Event);
  EXPECT_EQ(r.Event->ID, "a");
  EXPECT_EQ(r.Event->Name, "Alpha");
  EXPECT_EQ(r.Event->Score, double(0.90f));
  EXPECT_EQ(r.Event->Margin, double(0.90f) - double(0.2f));
  EXPECT_EQ(r.Event->LevelDBFS, -15);
  EXPECT_EQ(r.Event->Time, at(10));
  EXPECT_TRUE(r.Ranking);
  EXPECT_EQ(e.Stats().Fired, 1);
}

TEST(Engine, HoldEndsOnTheNinthHopAt48ms) {
  Engine e(oneHot(), DefaultOptions());
  auto hop = [](int k) { return t0 + std::chrono::nanoseconds(int64_t(k) * 256 * 1'000'000'000 / 48000); };
  EXPECT_FALSE(e.Tick(win(0.9f), hop(0), -20).Event);
  for (int k = 1; k <= 8; ++k) EXPECT_FALSE(e.Tick(win(0.9f), hop(k), -20).Event) << k;
  auto r = e.Tick(win(0.9f), hop(9), -20);  // 2304 samples = 48 ms exactly
  ASSERT_TRUE(r.Event);
  EXPECT_EQ(r.Event->Time, hop(9));
}

TEST(Engine, NegativeHoldReportsAtOnce) {
  Options o = DefaultOptions();
  o.PeakHoldMs = -1;
  Engine e(oneHot(), o);
  auto r = e.Tick(win(0.8f, 0.3f), at(0), -33);
  ASSERT_TRUE(r.Event);
  EXPECT_EQ(r.Event->Score, double(0.8f));
  EXPECT_EQ(r.Event->Margin, double(0.8f) - double(0.3f));
  EXPECT_EQ(r.Event->LevelDBFS, -33);
  EXPECT_EQ(r.Event->Time, at(0));
}

TEST(Engine, CooldownFromTheIndexOrTheOptions) {
  Options o = DefaultOptions();
  o.PeakHoldMs = -1;
  Engine e(oneHot(/*cooldownA=*/1000, /*cooldownB=*/0), o);
  ASSERT_TRUE(e.Tick(win(0.9f), at(0), -10).Event);
  EXPECT_FALSE(e.Tick(win(0.9f), at(600), -10).Event);  // index says 1000 ms
  EXPECT_EQ(e.Stats().Rejected, 1);
  EXPECT_TRUE(e.Tick(win(0.9f), at(1000), -10).Event);  // elapsed == cooldown passes

  ASSERT_TRUE(e.Tick(win(0, 0.9f), at(2000), -10).Event);
  EXPECT_FALSE(e.Tick(win(0, 0.9f), at(2399), -10).Event);  // options' 400 ms
  EXPECT_TRUE(e.Tick(win(0, 0.9f), at(2400), -10).Event);
}

TEST(Engine, RefractoryTimeAfterAnyEvent) {
  Options o = DefaultOptions();
  o.PeakHoldMs = -1;
  Engine e(oneHot(), o);
  ASSERT_TRUE(e.Tick(win(0.9f), at(0), -10).Event);
  EXPECT_FALSE(e.Tick(win(0, 0.9f), at(30), -10).Event);
  EXPECT_EQ(e.Stats().Rejected, 1);
  EXPECT_TRUE(e.Tick(win(0, 0.9f), at(50), -10).Event);  // elapsed == refractory passes
}

TEST(Engine, AnotherBestItemEndsTheHoldAndIsNotTakenOnThatTick) {
  Engine e(oneHot(), DefaultOptions());
  EXPECT_FALSE(e.Tick(win(0.9f), at(0), -10).Event);
  auto r = e.Tick(win(0.1f, 0.95f), at(5), -10);
  ASSERT_TRUE(r.Event);
  EXPECT_EQ(r.Event->ID, "a");
  // b was not examined on that tick; the refractory time counts from 5 ms.
  EXPECT_FALSE(e.Tick(win(0.1f, 0.95f), at(40), -10).Event);
  EXPECT_EQ(e.Stats().Rejected, 1);
  EXPECT_FALSE(e.Tick(win(0.1f, 0.95f), at(55), -10).Event);  // hold starts
  auto b = e.Tick(win(0.1f, 0.5f), at(60), -10);              // below threshold: ends the hold
  ASSERT_TRUE(b.Event);
  EXPECT_EQ(b.Event->ID, "b");
  EXPECT_EQ(b.Event->Score, double(0.95f));
}

TEST(Engine, SilentTicksReleaseAHoldOnce) {
  Engine e(oneHot(), DefaultOptions());
  EXPECT_FALSE(e.Tick(win(0.9f), at(0), -10).Event);
  auto r = e.Tick(win(0.9f), at(5), -60.5);
  ASSERT_TRUE(r.Event);
  EXPECT_FALSE(r.Ranking);
  EXPECT_FALSE(e.Tick(win(0.9f), at(10), -kInf).Event);
  EXPECT_FALSE(e.Tick(win(0.9f), at(15), -70).Event);
  auto s = e.Stats();
  EXPECT_EQ(s.Ticks, 4);
  EXPECT_EQ(s.SkippedSilent, 3);
  EXPECT_EQ(s.Fired, 1);
  // A NaN level is not silent.
  auto n = e.Tick(win(0.9f), at(1000), NAN);
  EXPECT_TRUE(n.Ranking);
}

// A window made on demand gives the same results as one handed in, and is
// made only for the ticks that search: never for a silent level.
TEST(Engine, WindowMadeOnDemandOnlyWhenSearched) {
  struct step {
    std::vector<float> window;
    double ms, level;
  };
  const std::vector<step> steps = {
      {win(0.9f), 0, -10},   {win(0.95f), 5, -kInf}, {win(0.9f), 10, -20},  {win(0.1f, 0.92f), 15, -20},
      {win(0.9f), 20, -61},  {win(0.0f, 0.9f), 30, NAN}, {win(0.9f), 500, -60}, {win(0.9f), 510, -60.01},
      {win(0.2f, 0.2f, 0.99f), 900, -30}, {win(0.2f), 960, -30},
  };
  Engine given(oneHot(), DefaultOptions()), made(oneHot(), DefaultOptions());
  int calls = 0, searched = 0;
  for (const auto& s : steps) {
    const auto a = given.Tick(s.window, at(s.ms), s.level);
    const auto b = made.TickWith(
        [&] {
          calls++;
          return s.window;
        },
        at(s.ms), s.level);
    if (!(s.level < -60 || s.level == -kInf)) searched++;
    ASSERT_EQ(a.Event.has_value(), b.Event.has_value()) << s.ms;
    if (a.Event) {
      EXPECT_EQ(a.Event->ID, b.Event->ID) << s.ms;
      EXPECT_EQ(a.Event->Score, b.Event->Score) << s.ms;
      EXPECT_EQ(a.Event->Time, b.Event->Time) << s.ms;
      EXPECT_EQ(a.Event->LevelDBFS, b.Event->LevelDBFS) << s.ms;
    }
    ASSERT_EQ(a.Ranking.has_value(), b.Ranking.has_value()) << s.ms;
    if (a.Ranking) {
      ASSERT_EQ(a.Ranking->size(), b.Ranking->size()) << s.ms;
      for (size_t i = 0; i < a.Ranking->size(); i++) EXPECT_EQ((*a.Ranking)[i].ID, (*b.Ranking)[i].ID) << s.ms;
    }
  }
  EXPECT_EQ(calls, searched);
  const auto sa = given.Stats(), sb = made.Stats();
  EXPECT_GT(sa.Fired, 1);
  EXPECT_GT(sa.SkippedSilent, 1);
  EXPECT_EQ(sa.Ticks, sb.Ticks);
  EXPECT_EQ(sa.Fired, sb.Fired);
  EXPECT_EQ(sa.SkippedSilent, sb.SkippedSilent);
  EXPECT_EQ(sa.Rejected, sb.Rejected);
  // An empty window made on demand searches nothing.
  EXPECT_FALSE(made.TickWith([] { return std::vector<float>{}; }, at(2000), -10).Ranking);
  // Without an index nothing is made.
  Engine none(nullptr, DefaultOptions());
  none.TickWith(
      [&] {
        calls++;
        return win(0.9f);
      },
      at(0), -10);
  EXPECT_EQ(calls, searched);
}

TEST(Engine, WrongWindowLengthSearchesToNothing) {
  Engine e(oneHot(), DefaultOptions());
  std::vector<float> shortWin{0.9f, 0.0f};
  auto idle = e.Tick(shortWin, at(0), -10);
  EXPECT_FALSE(idle.Event);
  EXPECT_FALSE(idle.Ranking);
  EXPECT_FALSE(e.Tick(win(0.9f), at(5), -10).Event);  // hold
  auto r = e.Tick(shortWin, at(10), -10);
  ASSERT_TRUE(r.Event);
  EXPECT_FALSE(r.Ranking);
  EXPECT_EQ(e.Stats().Ticks, 3);
  EXPECT_EQ(e.Stats().SkippedSilent, 0);

  // Without an index or a window, nothing happens and a hold stays.
  Engine none(nullptr, DefaultOptions());
  EXPECT_FALSE(none.Tick(win(0.9f), at(0), -10).Ranking);
  EXPECT_EQ(none.Stats().Ticks, 1);
  Engine held(oneHot(), DefaultOptions());
  held.Tick(win(0.9f), at(0), -10);
  EXPECT_FALSE(held.Tick({}, at(5), -10).Event);
  EXPECT_TRUE(held.Tick(win(0.1f), at(6), -10).Event);
}

TEST(Engine, ThresholdsAndSilenceLevel) {
  Options o = DefaultOptions();
  o.PeakHoldMs = -1;
  Engine e(oneHot(), o);
  e.SetThreshold("a", 0.95);
  EXPECT_EQ(e.Threshold("a"), 0.95);
  EXPECT_EQ(e.Threshold("b"), 0.75);
  EXPECT_FALSE(e.Tick(win(0.9f), at(0), -10).Event);
  e.SetThreshold("a", 0);
  EXPECT_EQ(e.Threshold("a"), 0.75);
  EXPECT_TRUE(e.Tick(win(0.9f), at(1), -10).Event);

  e.SetSilenceDBFS(-40);
  e.SetSilenceDBFS(NAN);
  e.SetSilenceDBFS(kInf);
  e.SetSilenceDBFS(-kInf);
  EXPECT_EQ(e.Options().SilenceDBFS, -40);
  EXPECT_FALSE(e.Tick(win(0.9f), at(2000), -45).Ranking);
  EXPECT_EQ(e.Stats().SkippedSilent, 1);
}

}  // namespace
}  // namespace cw::match
