// The live engine over preset samples and over a scripted frame source,
// with an index built from a small synthetic library.
#include "internal/live/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "internal/base/canonical_audio.h"
#include "internal/base/testing.h"
#include "internal/index/index_internal.h"
#include "internal/index/test_library.h"

namespace cw::live {
namespace {

using namespace std::chrono_literals;
using namespace index::testlib;

// A decaying chirp and a decaying noise burst: two effects the index tells apart.
std::vector<float> chirp(size_t n) {
  std::vector<float> x(n);
  double ph = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / 48000;
    ph += 2 * M_PI * (400 + 6000 * t) / 48000;
    x[i] = float(0.6 * std::exp(-4 * t) * std::sin(ph));
  }
  return x;
}
std::vector<float> burst(size_t n) {
  auto x = noise(n, 7, 0.4);
  for (size_t i = 0; i < n; ++i) x[i] *= float(std::exp(-8.0 * double(i) / 48000));
  return x;
}

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<float> zeros(size_t n) { return std::vector<float>(n, 0.0f); }

class LiveIndex : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string lib = *dir_ / "library.cwz";
    makeLibrary(lib, {{"aaaaaaaa", "鸣叫", {wavBytes(chirp(24000), 48000, 1)}},
                      {"bbbbbbbb", "爆裂", {wavBytes(burst(24000), 48000, 1)}}});
    auto ix = index::BuildWithParams(lib, dsp::DefaultParams());
    ASSERT_TRUE(ix) << ix.error().Text();
    ix_ = new index::IndexPtr(*ix);
  }
  static void TearDownTestSuite() {
    delete ix_;
    delete dir_;
  }
  static index::IndexPtr ix() { return *ix_; }

  static TempDir* dir_;
  static index::IndexPtr* ix_;
};
TempDir* LiveIndex::dir_ = nullptr;
index::IndexPtr* LiveIndex::ix_ = nullptr;

// A frame source scripted by the test.
class scriptSource : public FrameSource, public ErrorReporter, public DropReporter, public InfoReporter {
 public:
  explicit scriptSource(size_t cap = 256) : ch(cap) {}
  BlockQueue& Frames() override { return ch; }
  Status Start() override {
    starts++;
    if (startErr) return Fail(*startErr);
    return {};
  }
  Status Stop() override {
    stops++;
    ch.Close();
    return {};
  }
  std::optional<Error> Err() const override { return err; }
  int64_t Dropped() const override { return 5; }
  SourceInfo Info() const override { return SourceInfo{"custom", "脚本", "", "", 48000, 1, "", 0, false, ""}; }

  void feed(const std::vector<float>& x, size_t block = 960) {
    for (size_t off = 0; off < x.size(); off += block)
      ASSERT_TRUE(ch.TrySend(Block(std::vector<float>(x.begin() + off, x.begin() + std::min(x.size(), off + block)))));
  }

  BlockQueue ch;
  std::atomic<int> starts{0}, stops{0};
  std::optional<Error> startErr, err;
};

TEST(LiveOptions, Defaults) {
  auto o = withDefaults(Options{});
  EXPECT_EQ(o.TopN, 8);
  EXPECT_EQ(o.TickEvery.ns, 50'000'000);
  EXPECT_EQ(o.SilenceDBFS, -60);
  EXPECT_EQ(o.QueueBlocks, 16);
  EXPECT_EQ(o.KeepFrames, 64);
  auto m = match::DefaultOptions();
  m.TopN = 8;
  EXPECT_EQ(o.MatchOptions->DefaultThreshold, m.DefaultThreshold);
  EXPECT_EQ(o.MatchOptions->CooldownMs, m.CooldownMs);
  EXPECT_EQ(o.MatchOptions->PeakHoldMs, m.PeakHoldMs);
  EXPECT_EQ(o.MatchOptions->TopN, 8);

  // Set match options keep their values; a zero silence takes the engine's;
  // TopN always follows the engine's.
  Options set;
  set.TopN = 3;
  set.SilenceDBFS = -50;
  set.MatchOptions = match::Options{0.9, 0, 0, 100, 0, 0, 20};
  auto s = withDefaults(set);
  EXPECT_EQ(s.MatchOptions->DefaultThreshold, 0.9);
  EXPECT_EQ(s.MatchOptions->CooldownMs, 100);
  EXPECT_EQ(s.MatchOptions->SilenceDBFS, -50);
  EXPECT_EQ(s.MatchOptions->TopN, 3);

  // All-zero options are taken as given (normalised by the matcher), not
  // as "none".
  Options zero;
  zero.MatchOptions = match::Options{0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(withDefaults(zero).MatchOptions->CooldownMs, 0);

  EXPECT_EQ(audioTime(48000).ns, 1'000'000'000);
  EXPECT_EQ(audioTime(1).ns, 20833);  // truncated
  EXPECT_EQ(shortFP("0123456789abcdef"), "0123456789abcdef");
  EXPECT_EQ(shortFP("0123456789abcdefX"), "0123456789abcdef…");
}

TEST_F(LiveIndex, NewRefusals) {
  auto none = New(nullptr, ix(), nullptr, nullptr, Options{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "live: 需要音频源或预置帧");

  // An index whose stored fingerprint is not that of its own parameters.
  auto bad = index::IndexAccess::Make();
  index::IndexAccess::params(*bad) = dsp::DefaultParams();
  const std::string fp = dsp::DefaultParams().Fingerprint().value();
  const std::string other = std::string(64, 'f');
  index::IndexAccess::fp(*bad) = other;
  Options o;
  o.Frames = zeros(100);
  auto e = New(nullptr, bad, nullptr, nullptr, o);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "索引指纹 " + other.substr(0, 16) + "… 与当前特征参数 " + fp.substr(0, 16) +
                                  "… 不一致，请重建索引");
}

// Preset samples: blocks of 960, a tick at the first window, the hit at
// once, silent windows keeping the last ranking, and the source ignored.
TEST_F(LiveIndex, PresetSamplesFindTheEffect) {
  auto src = std::make_shared<scriptSource>();
  std::vector<Tick> ticks;
  std::vector<match::Event> events;
  std::vector<int64_t> eventTickCount;  // ticks already seen when each event came
  Options o;
  o.Frames = concat({zeros(24000), chirp(24000), zeros(24000)});
  auto e = New(src, ix(), [&](const Tick& t) { ticks.push_back(t); },
               [&](const match::Event& ev) {
                 events.push_back(ev);
                 eventTickCount.push_back(int64_t(ticks.size()));
               },
               o);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ((*e)->SourceInfo().Kind, "custom");  // the source describes itself
  ASSERT_TRUE((*e)->Run(Context::Background()));
  EXPECT_EQ(src->starts, 0);
  EXPECT_EQ(src->stops, 0);

  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ID, "aaaaaaaa");
  EXPECT_GT(events[0].Score, 0.9);
  const auto s = (*e)->Stats();
  EXPECT_EQ(s.Blocks, 75);
  EXPECT_EQ(s.Samples, 72000);
  EXPECT_EQ(s.Events, 1);
  EXPECT_EQ(s.LastEventAt, events[0].Time);
  EXPECT_DOUBLE_EQ(s.AudioSeconds, 1.5);
  EXPECT_EQ(s.Dropped, 5);  // the source still reports its drops
  EXPECT_GT(s.SilentWindows, 0);

  // Windows: one per piece of 256 once 32 frames exist (a 960 block gives
  // pieces of 256, 256, 256, 192).
  ASSERT_FALSE(ticks.empty());
  EXPECT_EQ(ticks[0].AudioTime.ns, audioTime(9152).ns);  // the piece 8896..9152 completes the first window
  EXPECT_TRUE(ticks[0].Silent);
  EXPECT_TRUE(ticks[0].Top.empty());
  for (size_t i = 1; i < ticks.size(); ++i) {
    EXPECT_GE(ticks[i].AudioTime.ns - ticks[i - 1].AudioTime.ns, 50'000'000 - 20834) << i;
    EXPECT_EQ(ticks[i].Stats.Ticks, int64_t(i) + 1);
  }
  EXPECT_EQ(s.Ticks, int64_t(ticks.size()));
  // The first ticks after the effect are silent but keep its ranking.
  const Tick* afterEffect = nullptr;
  for (const auto& t : ticks)
    if (t.AudioTime.ns > 1'200'000'000 && t.Silent) {
      afterEffect = &t;
      break;
    }
  ASSERT_NE(afterEffect, nullptr);
  ASSERT_FALSE(afterEffect->Top.empty());
  EXPECT_LT(afterEffect->LevelDBFS, -100);
  EXPECT_GT(s.SilentTicks, 0);
  // The hit's time follows the audio clock: inside the effect.
  const auto at = events[0].Time - s.StartedAt;
  EXPECT_GT(at, 500ms);
  EXPECT_LT(at, 1000ms);
}

// Effects between long runs of digital silence: the hits, the ticks' levels,
// rankings and silence are those of analysing and searching every window,
// with and without the adaptive gate.
TEST_F(LiveIndex, LongDigitalSilenceGivesTheResultsOfFullAnalysis) {
  const auto audio = concat({zeros(48000), chirp(24000), zeros(4 * 48000), burst(24000), zeros(3 * 48000),
                             chirp(24000), zeros(30000)});
  for (const bool adaptive : {false, true}) {
    SCOPED_TRACE(adaptive ? "adaptive gate" : "fixed gate");
    Options o;
    o.Frames = audio;
    o.AdaptiveGate = adaptive;
    std::vector<Tick> ticks;
    std::vector<match::Event> events;
    auto e = New(nullptr, ix(), [&](const Tick& t) { ticks.push_back(t); },
                 [&](const match::Event& ev) { events.push_back(ev); }, o);
    ASSERT_TRUE(e) << e.error().Text();
    ASSERT_TRUE((*e)->Run(Context::Background()));
    const auto stats = (*e)->Stats();

    // The reference: every window made and searched, in the same blocks and pieces.
    const Options d = withDefaults(o);
    auto an = dsp::NewAnalyzer(ix()->Params());
    ASSERT_TRUE(an);
    match::Engine m(ix(), match::normalize(*d.MatchOptions));
    double gate = d.MatchOptions->SilenceDBFS;
    struct refTick {
      int64_t pos;
      double level, denoised;
      bool silent;
      std::vector<index::ItemScore> top;
    };
    std::vector<refTick> want;
    std::vector<std::pair<int64_t, match::Event>> hits;
    std::vector<index::ItemScore> top;
    bool silent = false;
    int64_t pushed = 0, lastTick = -1;
    const size_t hop = size_t(ix()->Params().HopSize);
    for (size_t b = 0; b < audio.size(); b += size_t(kCanonicalBlock)) {
      const auto block = std::span<const float>(audio).subspan(b, std::min(size_t(kCanonicalBlock), audio.size() - b));
      for (size_t off = 0; off < block.size(); off += hop) {
        const auto piece = block.subspan(off, std::min(hop, block.size() - off));
        an->Push(piece);
        pushed += int64_t(piece.size());
        if (auto w = an->Window()) {
          const double L = an->LevelDBFS();
          if (adaptive) {
            const double g = an->GateDBFS(d.MatchOptions->SilenceDBFS);
            if (!(g == gate)) {
              gate = g;
              m.SetSilenceDBFS(g);
            }
          }
          const double W = an->WindowLevelDBFS();
          const double level = (W > L && W >= gate + 6.0) ? W : L;
          auto r = m.Tick(*w, SysTime{} + std::chrono::nanoseconds(audioTime(pushed).ns), level);
          silent = !r.Ranking;
          if (r.Ranking) top = *r.Ranking;
          if (r.Event) hits.emplace_back(pushed, *r.Event);
          if (lastTick < 0 || pushed - lastTick >= 2400) {
            lastTick = pushed;
            want.push_back({pushed, L, an->DenoisedLevelDBFS(), silent, top});
          }
        }
        an->Trim(d.KeepFrames);
      }
    }

    ASSERT_GE(hits.size(), 3u);
    ASSERT_EQ(events.size(), hits.size());
    for (size_t i = 0; i < hits.size(); i++) {
      EXPECT_EQ(events[i].ID, hits[i].second.ID) << i;
      EXPECT_EQ(events[i].Score, hits[i].second.Score) << i;
      EXPECT_EQ(events[i].Margin, hits[i].second.Margin) << i;
      EXPECT_EQ(events[i].LevelDBFS, hits[i].second.LevelDBFS) << i;
      EXPECT_EQ((events[i].Time - stats.StartedAt).count(), audioTime(hits[i].first).ns) << i;
    }
    ASSERT_EQ(ticks.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
      EXPECT_EQ(ticks[i].AudioTime.ns, audioTime(want[i].pos).ns) << i;
      EXPECT_EQ(ticks[i].LevelDBFS, want[i].level) << i;
      EXPECT_EQ(ticks[i].DenoisedDBFS, want[i].denoised) << i;
      EXPECT_EQ(ticks[i].Silent, want[i].silent) << i;
      ASSERT_EQ(ticks[i].Top.size(), want[i].top.size()) << i;
      for (size_t k = 0; k < want[i].top.size(); k++) {
        EXPECT_EQ(ticks[i].Top[k].ID, want[i].top[k].ID) << i;
        EXPECT_EQ(ticks[i].Top[k].Score.Float(), want[i].top[k].Score.Float()) << i;
      }
    }
    EXPECT_EQ(stats.SilentWindows, m.Stats().SkippedSilent);
    EXPECT_GT(stats.SilentWindows, 0);
    EXPECT_EQ((*e)->GateDBFS(), adaptive ? gate : d.MatchOptions->SilenceDBFS);
  }
}

// Where windows and ticks fall for preset samples cut into blocks of 960
// and pieces of at most 256: a window once 8960 samples are in, after every
// piece; a tick at the first window and then once the spacing has passed.
struct expectedRun {
  int64_t windows = 0, ticks = 0;
};
expectedRun expectFor(size_t samples, int64_t spacing) {
  expectedRun r;
  int64_t pos = 0, last = -1;
  for (size_t off = 0; off < samples; off += 960) {
    const size_t blk = std::min<size_t>(960, samples - off);
    for (size_t p = 0; p < blk; p += 256) {
      pos += int64_t(std::min<size_t>(256, blk - p));
      if (pos < 8960) continue;
      r.windows++;
      if (last < 0 || pos - last >= spacing) {
        r.ticks++;
        last = pos;
      }
    }
  }
  return r;
}

TEST_F(LiveIndex, TickSpacingAndPieces) {
  struct tcase {
    cw::Duration every;
    int64_t spacing;  // in samples
    size_t samples;
  };
  const tcase cases[] = {
      {cw::Duration(10'000), 1, 2000},  // 10 us = 0.48 samples: a tick at every window; no window yet
      {cw::Duration(10'000), 1, 9000},  // the last piece (80 samples) completes the first window
      {cw::Duration(10'000), 1, 30000},
      {cw::Duration(0), 2400, 30000},   // default: 50 ms
      {cw::Duration(20'000'000), 960, 30000},
  };
  for (const auto& c : cases) {
    Options o;
    o.TickEvery = c.every;
    o.Frames = noise(c.samples, 3, 0.2);
    int64_t ticks = 0;
    auto e = New(nullptr, ix(), [&](const Tick&) { ticks++; }, nullptr, o);
    ASSERT_TRUE(e);
    ASSERT_TRUE((*e)->Run(Context::Background()));
    const auto s = (*e)->Stats();
    const auto want = expectFor(c.samples, c.spacing);
    EXPECT_EQ(s.Blocks, int64_t((c.samples + 959) / 960)) << c.samples;
    EXPECT_EQ(s.Windows, want.windows) << c.samples << " / " << c.spacing;
    EXPECT_EQ(s.Ticks, want.ticks) << c.samples << " / " << c.spacing;
    EXPECT_EQ(ticks, s.Ticks);
  }
}

// A block whose last piece completes no new frame still scores the newest
// window again: a run of 8960 samples followed by blocks of 10 samples gives
// one window per block.
TEST_F(LiveIndex, EveryPieceScoresTheNewestWindow) {
  auto src = std::make_shared<scriptSource>();
  src->feed(noise(8960, 2, 0.3), 8960);
  src->feed(noise(100, 4, 0.3), 10);
  src->ch.Close();
  auto e = New(src, ix(), nullptr, nullptr, Options{});
  ASSERT_TRUE(e);
  ASSERT_TRUE((*e)->Run(Context::Background()));
  const auto s = (*e)->Stats();
  EXPECT_EQ(s.Blocks, 11);
  // 8960 in pieces of 256: the 35th piece completes sample 8960 -> 1 window; then 10 more.
  EXPECT_EQ(s.Windows, 11);
}

TEST_F(LiveIndex, BlockTapSeesEveryBlockAndATapThatThrowsIsTurnedOff) {
  for (bool throws : {false, true}) {
    int calls = 0;
    size_t seen = 0;
    Options o;
    o.Frames = noise(20000, 9, 0.2);
    o.OnBlock = [&](std::span<const float> b) {
      calls++;
      seen += b.size();
      if (throws) throw std::runtime_error("ring full");
    };
    auto e = New(nullptr, ix(), nullptr, nullptr, o);
    ASSERT_TRUE(e);
    ASSERT_TRUE((*e)->Run(Context::Background()));
    EXPECT_EQ(calls, throws ? 1 : 21);
    EXPECT_EQ(seen, throws ? 960u : 20000u);
    EXPECT_EQ((*e)->Stats().Samples, 20000);  // every block is still analysed
  }
}

TEST_F(LiveIndex, SourceEndsByItselfAfterEveryQueuedBlock) {
  auto src = std::make_shared<scriptSource>();
  src->feed(concat({zeros(9600), chirp(24000), zeros(9600)}));
  src->err = Error("capture: device lost");
  src->ch.Close();
  int events = 0;
  auto e = New(src, ix(), nullptr, [&](const match::Event&) { events++; }, Options{});
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->Stats().Elapsed.ns, 0);
  auto st = (*e)->Run(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "capture: device lost");
  EXPECT_EQ((*e)->Stats().Samples, 43200);
  EXPECT_EQ(events, 1);
  EXPECT_EQ(src->starts, 1);
  EXPECT_EQ(src->stops, 1);

  auto again = (*e)->Run(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "live: Engine.Run 只能调用一次");
  EXPECT_EQ(src->starts, 1);
}

TEST_F(LiveIndex, StartFailureAndCancellation) {
  {
    auto src = std::make_shared<scriptSource>();
    src->startErr = Error("no device");
    auto e = New(src, ix(), nullptr, nullptr, Options{});
    ASSERT_TRUE(e);
    auto st = (*e)->Run(Context::Background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "no device");
    EXPECT_EQ(src->stops, 0);
  }
  {
    // Cancelled from a tick while blocks remain queued: no error, the rest dropped.
    auto src = std::make_shared<scriptSource>();
    src->feed(noise(96000, 5, 0.2));
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    Options o;
    o.QueueBlocks = 4;
    auto e = New(src, ix(), [&, c = cancel](const Tick&) { c(); }, nullptr, o);
    ASSERT_TRUE(e);
    ASSERT_TRUE((*e)->Run(ctx));
    EXPECT_LT((*e)->Stats().Samples, 96000);
    EXPECT_EQ(src->stops, 1);
  }
  {
    // A source that never delivers: cancellation ends the run.
    auto src = std::make_shared<scriptSource>();
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto e = New(src, ix(), nullptr, nullptr, Options{});
    ASSERT_TRUE(e);
    // Cancelled once the run waits for its source.
    const pid_t runner = cw::testing::ThreadID();
    std::thread t([c = cancel, runner] {
      EXPECT_TRUE(cw::testing::WaitFor([&] { return cw::testing::ThreadAsleep(runner); }));
      c();
    });
    ASSERT_TRUE((*e)->Run(ctx));
    t.join();
    EXPECT_EQ(src->stops, 1);
  }
}

// A callback that throws leaves neither the source running nor the
// forwarder behind, also while the forwarder waits on a full engine queue.
TEST_F(LiveIndex, ThrowingCallbackStopsTheSourceAndJoinsTheForwarder) {
  auto src = std::make_shared<scriptSource>();
  src->feed(noise(96000, 5, 0.2));
  Options o;
  o.QueueBlocks = 1;
  auto e = New(src, ix(), [](const Tick&) { throw std::runtime_error("renderer broke"); }, nullptr, o);
  ASSERT_TRUE(e);
  EXPECT_THROW((void)(*e)->Run(Context::Background()), std::runtime_error);
  EXPECT_EQ(src->stops, 1);
  // The engine can be destroyed at once: nothing of the run is left.
  e->reset();
}

TEST(LiveEngine, WithoutIndexNothingIsSearched) {
  Options o;
  o.Frames = noise(20000, 1, 0.3);
  std::vector<Tick> ticks;
  auto e = New(nullptr, nullptr, [&](const Tick& t) { ticks.push_back(t); }, nullptr, o);
  ASSERT_TRUE(e) << e.error().Text();
  const auto info = (*e)->SourceInfo();
  EXPECT_EQ(info.Kind, "buffer");
  EXPECT_EQ(info.Detail, "内存中的预置音频帧");
  EXPECT_EQ(info.Rate, 48000);
  EXPECT_DOUBLE_EQ(info.Seconds, 20000.0 / 48000);
  ASSERT_TRUE((*e)->Run(Context::Background()));
  ASSERT_FALSE(ticks.empty());
  for (const auto& t : ticks) {
    EXPECT_TRUE(t.Top.empty());
    EXPECT_TRUE(t.Silent);
    EXPECT_TRUE(std::isfinite(t.LevelDBFS));
  }
  EXPECT_EQ((*e)->GateDBFS(), -60);
}

TEST(LiveEngine, StatsBeforeRun) {
  auto src = std::make_shared<scriptSource>();
  auto e = New(src, nullptr, nullptr, nullptr, Options{});
  ASSERT_TRUE(e);
  const auto s = (*e)->Stats();
  EXPECT_EQ(s.Blocks, 0);
  EXPECT_EQ(s.Ticks, 0);
  EXPECT_EQ(s.Elapsed.ns, 0);
  EXPECT_EQ(s.Dropped, 5);
  EXPECT_NE(s.HeapSampleAt, SysTime{});
  EXPECT_EQ(s.Summary(), "块 0 / 采样 0.0 s / 窗口 0 / tick 0 / 事件 0 / 丢帧 5 / 单块 0.00 ms(峰值 0.00) / 每20ms 0.00 ms");
}

}  // namespace
}  // namespace cw::live
