/*
 * Checks the analyzer against independent computations and against itself. directFrame recomputes
 * frames with a plain DFT, and the level tests compare with values worked out by hand or through
 * LevelDBFSOf. Several tests push the same signal in different ways, whole, in uneven blocks, with
 * trims or across a move, and expect bit-identical frames or windows. Random signals come from
 * fixed seeds, so a run can be repeated, and the numbers in the checks rest on the default
 * 1024-sample frame, 256-sample hop and 32-frame window.
 */
#include "internal/dsp/analyzer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

namespace cw::dsp {
namespace {

Params withMethod(const char* m) {
  Params p = DefaultParams();
  p.Noise.Method = m;
  return p;
}

Analyzer make(const Params& p) {
  auto a = NewAnalyzer(p);
  EXPECT_TRUE(a) << a.error().Text();
  return std::move(*a);
}

// Noise with tones and a loud burst: exercises learning, subtraction and
// the transient guard.
std::vector<float> testSignal(size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0, 0.02f);
  std::vector<float> x(n);
  for (size_t i = 0; i < n; i++) {
    double t = double(i) / 48000;
    double v = g(rng) + 0.1 * std::sin(2 * std::numbers::pi * 440 * t);
    // The burst starts just past the middle and lasts about 4800 samples, 0.1 s at 48 kHz; a short
    // signal ends before the burst does.
    if (i > n / 2 && i < n / 2 + 4800) v += 0.5 * std::sin(2 * std::numbers::pi * 2500 * t);
    x[i] = float(v);
  }
  return x;
}

// Compares bytes, not values with a tolerance, so a difference in the last bit fails. Sizes are
// compared first because memcmp reads a[i].size() floats from both.
bool sameFrames(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (a[i].size() != b[i].size() || std::memcmp(a[i].data(), b[i].data(), a[i].size() * sizeof(float)) != 0)
      return false;
  return true;
}

// Frames reports no error: the hop of 0 that NewAnalyzer refuses with a message gives an empty
// list there.
TEST(Analyzer, ConstructionErrors) {
  Params p = DefaultParams();
  p.HopSize = 0;
  auto a = NewAnalyzer(p);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "跳步必须为正数，当前 0");
  EXPECT_TRUE(p.Frames(std::vector<float>(4096, 0.1f)).empty());
  p = DefaultParams();
  p.Noise.OverSubtract = 50;
  EXPECT_EQ(NewAnalyzer(p).error().Text(), "噪声过减系数应在 0.1-20 之间，当前 50");
}

TEST(Analyzer, FrameTimingAndReadiness) {
  Analyzer a = make(DefaultParams());
  // 1023 samples are one short of a frame. The 1024th completes the first, and the second needs a
  // full hop more, at 1280.
  a.Push(std::vector<float>(1023, 0.1f));
  EXPECT_EQ(a.FrameCount(), 0);
  a.Push(std::vector<float>(1, 0.1f));
  EXPECT_EQ(a.FrameCount(), 1);
  a.Push(std::vector<float>(255, 0.1f));
  EXPECT_EQ(a.FrameCount(), 1);
  a.Push(std::vector<float>(1, 0.1f));
  EXPECT_EQ(a.FrameCount(), 2);
  a.Push({});
  EXPECT_EQ(a.FrameCount(), 2);
  a.flush();
  EXPECT_EQ(a.FrameCount(), 2);  // nothing left uncovered after a push

  // 1024 + 31 * 256 = 8960 samples. The window then holds 32 frames of 64 bands, the 2048 values
  // checked below.
  const int64_t need = 1024 + 31 * 256;  // the 32nd frame
  Analyzer b = make(DefaultParams());
  b.Push(std::vector<float>(size_t(need - 1), 0.1f));
  EXPECT_EQ(b.FrameCount(), 31);
  EXPECT_FALSE(b.Ready());
  EXPECT_FALSE(b.Window());
  b.Push(std::vector<float>(1, 0.1f));
  EXPECT_TRUE(b.Ready());
  auto w = b.Window();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->size(), 2048u);

  const Params p = DefaultParams();
  EXPECT_TRUE(p.Frames(std::vector<float>(1023, 0.1f)).empty());
  EXPECT_EQ(p.Frames(std::vector<float>(1024, 0.1f)).size(), 1u);
  // 10000 samples leave (10000 - 1024) / 256 = 35 whole hops after the first frame, so 36 frames.
  EXPECT_EQ(p.Frames(std::vector<float>(10000, 0.1f)).size(), size_t(p.FrameCount(10000)));
}

// Frame k computed straight from the stated steps, with a plain DFT.
std::vector<float> directFrame(const Params& p, const std::vector<float>& x, size_t k) {
  const size_t n = size_t(p.FrameSize), s = k * size_t(p.HopSize);
  std::vector<float> win(n);
  hannPeriodic(win);
  float total = 0;
  for (size_t j = 0; j < n; j++) total += x[s + j];
  const float mean = total / float(n);
  std::vector<double> w(n);
  // The mean and the product stay in float, as in emitFrameAt, so that the rounding is the same up
  // to the DFT.
  for (size_t j = 0; j < n; j++) w[j] = double(float(x[s + j] - mean) * win[j]);
  std::vector<double> power(n / 2 + 1);
  for (size_t b = 0; b <= n / 2; b++) {
    double re = 0, im = 0;
    for (size_t j = 0; j < n; j++) {
      re += w[j] * std::cos(2 * std::numbers::pi * double(b * j % n) / double(n));
      im -= w[j] * std::sin(2 * std::numbers::pi * double(b * j % n) / double(n));
    }
    // Bins between 0 and n / 2 stand for a positive and a negative frequency of a real signal and
    // count twice; the two end bins have no mirror.
    power[b] = (b == 0 || b == n / 2) ? re * re + im * im : 2 * (re * re + im * im);
  }
  auto bank = NewMelBank(p);
  std::vector<double> mel(size_t(p.MelBands), 0.0);
  for (int b = 0; b < p.MelBands; b++)
    for (int j = 0; j < bank->Bins; j++) mel[size_t(b)] += bank->Weights[size_t(b) * size_t(bank->Bins) + size_t(j)] * power[size_t(j)];
  return logMel(mel);
}

TEST(Analyzer, FramesFollowTheStatedSteps) {
  const Params p = withMethod("off");
  const std::vector<float> x = testSignal(4000);
  auto frames = p.Frames(x);
  ASSERT_EQ(frames.size(), 12u);
  // Frames 0 and 3 end before the burst, which starts after sample 2000, and frame 11 (samples
  // 2816 to 3839) lies inside it.
  for (size_t k : {size_t(0), size_t(3), size_t(11)}) {
    auto want = directFrame(p, x, k);
    for (size_t b = 0; b < want.size(); b++) EXPECT_NEAR(frames[k][b], want[b], 1e-3) << k << " " << b;
  }
  // A 1 kHz tone peaks in the band centred nearest to it.
  std::vector<float> tone(2048);
  for (size_t i = 0; i < tone.size(); i++) tone[i] = float(0.5 * std::sin(2 * std::numbers::pi * 1000 * double(i) / 48000));
  auto tf = p.Frames(tone);
  auto bank = NewMelBank(p);
  size_t best = size_t(std::max_element(tf[0].begin(), tf[0].end()) - tf[0].begin());
  EXPECT_LT(std::fabs(bank->CentersHz[best] - 1000), 60);
  // Silence gives -120 dB everywhere.
  const auto silent = p.Frames(std::vector<float>(1024, 0.0f));
  for (float v : silent[0]) EXPECT_EQ(v, -120.0f);
}

TEST(Analyzer, BlockSizesDoNotChangeFrames) {
  const std::vector<float> x = testSignal(48000 * 2);
  // The sizes sit around the hop and the frame, and 3001 completes several frames in one push. One
  // round adds up to 5760 samples, 22.5 hops, so the next round cuts the frames elsewhere.
  const size_t sizes[] = {1, 7, 255, 256, 257, 960, 1023, 3001};
  for (const char* m : {"off", "highpass", "subtract"}) {
    SCOPED_TRACE(m);
    const Params p = withMethod(m);
    auto whole = p.Frames(x);
    ASSERT_EQ(whole.size(), size_t(p.FrameCount(int64_t(x.size()))));
    Analyzer a = make(p);
    Analyzer trimmed = make(p);
    size_t i = 0, k = 0;
    int64_t windowsChecked = 0;
    while (i < x.size()) {
      size_t n = std::min(sizes[k++ % std::size(sizes)], x.size() - i);
      auto block = std::span<const float>(x).subspan(i, n);
      a.Push(block);
      trimmed.Push(block);
      i += n;
      // A trimmed analyzer, as a live owner keeps it, hands out the same
      // newest window as one that keeps everything.
      if (trimmed.Ready()) {
        auto tw = trimmed.Window();
        auto aw = a.WindowAt(a.FrameCount() - 1);
        ASSERT_TRUE(tw && aw);
        ASSERT_EQ(std::memcmp(tw->data(), aw->data(), tw->size() * sizeof(float)), 0) << trimmed.FrameCount();
        ASSERT_EQ(trimmed.WindowLevelDBFS(), a.WindowLevelDBFS());
        windowsChecked++;
      }
      trimmed.Trim(64);
      ASSERT_LE(trimmed.retainedSamples(), size_t(1024 + 256));
      ASSERT_LE(trimmed.retainedFrames().size(), 64u);
    }
    // Guards against a loop that compares nothing. There are 136 pushes, and the 16th brings the
    // total to 11520, past the 8960 needed, so 121 windows are compared per method.
    EXPECT_GT(windowsChecked, 100);
    EXPECT_TRUE(sameFrames(a.retainedFrames(), whole));
    EXPECT_EQ(trimmed.FrameCount(), a.FrameCount());
    EXPECT_EQ(trimmed.LevelDBFS(), a.LevelDBFS());
  }
}

TEST(Analyzer, WindowAndTrimBookkeeping) {
  Analyzer a = make(withMethod("off"));
  const std::vector<float> x = testSignal(1024 + 99 * 256);
  a.Push(x);
  ASSERT_EQ(a.FrameCount(), 100);
  EXPECT_FALSE(a.WindowAt(30));
  EXPECT_TRUE(a.WindowAt(31));
  EXPECT_TRUE(a.WindowAt(99));
  EXPECT_FALSE(a.WindowAt(100));
  const auto w60 = a.WindowAt(60);
  // The window is frames t-31..t concatenated and normalised.
  std::vector<float> cat;
  for (int f = 29; f <= 60; f++) cat.insert(cat.end(), a.retainedFrames()[size_t(f)].begin(), a.retainedFrames()[size_t(f)].end());
  EXPECT_EQ(*w60, Normalize(cat));

  const auto w67 = a.WindowAt(67);
  a.Trim(64);
  // 100 - 64 = 36 frames are dropped, so the earliest full window ends at 36 + 31 = 67.
  EXPECT_EQ(a.frameBase(), 36);
  EXPECT_EQ(a.retainedFrames().size(), 64u);
  EXPECT_EQ(a.FrameCount(), 100);
  EXPECT_FALSE(a.WindowAt(66));  // would reach before frame 36
  EXPECT_TRUE(a.WindowAt(67));
  EXPECT_EQ(*a.WindowAt(67), *w67);
  EXPECT_EQ(*a.Window(), *a.WindowAt(99));
  EXPECT_EQ(a.retainedSamples(), 1280u);
  EXPECT_EQ(a.sampleBase(), int64_t(x.size()) - 1280);

  a.Trim(0);  // keeps WindowFrames
  // fbase becomes 100 - 32 = 68, which leaves one full window, the one ending at 99.
  EXPECT_EQ(a.frameBase(), 68);
  EXPECT_EQ(a.retainedFrames().size(), 32u);
  EXPECT_TRUE(a.Ready());
  EXPECT_TRUE(a.WindowAt(99));
  EXPECT_FALSE(a.WindowAt(98));

  // The next frame still comes out right after the trims.
  Analyzer ref = make(withMethod("off"));
  // 256 samples are one hop, so exactly one frame follows. It starts at sample 100 * 256 = 25600,
  // and the trimmed analyzer holds samples from 25088 on.
  std::vector<float> more = testSignal(256, 9);
  a.Push(more);
  std::vector<float> all = x;
  all.insert(all.end(), more.begin(), more.end());
  ref.Push(all);
  EXPECT_EQ(a.FrameCount(), 101);
  EXPECT_EQ(a.retainedFrames().back(), ref.retainedFrames().back());
}

TEST(Analyzer, Levels) {
  const double ninf = -std::numeric_limits<double>::infinity();
  Analyzer a = make(withMethod("off"));
  EXPECT_EQ(a.LevelDBFS(), ninf);
  EXPECT_EQ(a.WindowLevelDBFS(), ninf);
  EXPECT_EQ(a.DenoisedLevelDBFS(), ninf);
  a.Push(std::vector<float>(9000, 0.0f));
  EXPECT_EQ(a.LevelDBFS(), ninf);
  EXPECT_EQ(a.WindowLevelDBFS(), ninf);
  EXPECT_EQ(a.GateDBFS(-60), -60);  // a silent floor leaves the threshold alone

  // Alternating signs fill the whole ring with squares of 1, so the RMS is 1 and the level exactly
  // 0 dB; the earlier zeros are overwritten.
  std::vector<float> pm(2400);
  for (size_t i = 0; i < pm.size(); i++) pm[i] = i % 2 ? 1.0f : -1.0f;
  a.Push(pm);
  EXPECT_EQ(a.LevelDBFS(), 0);
  EXPECT_EQ(a.DenoisedLevelDBFS(), a.LevelDBFS());

  // The ring holds the last 2400 samples: 1200 of 1 and 1200 of 0.5.
  a.Push(std::vector<float>(1200, 0.5f));
  // (1200 * 1 + 1200 * 0.25) / 2400 = 0.625, about -2 dB.
  EXPECT_NEAR(a.LevelDBFS(), 10 * std::log10(0.625), 1e-12);

  Analyzer b = make(withMethod("off"));
  // With fewer samples than the ring holds, the mean is taken over the 100 pushed, not over 2400.
  b.Push(std::vector<float>(100, 0.5f));
  EXPECT_NEAR(b.LevelDBFS(), 20 * std::log10(0.5), 1e-12);

  // The loudest raw frame of the newest 32 frames.
  Analyzer c = make(withMethod("off"));
  std::vector<float> x(1024 + 63 * 256, 0.01f);
  for (size_t i = 5 * 256; i < 5 * 256 + 1024; i++) x[i] = 0.5f;  // frame 5 is all 0.5
  c.Push(x);
  ASSERT_EQ(c.FrameCount(), 64);
  // The window covers frames 32 to 63, from sample 8192 on, while the loud part ends at sample
  // 2304. The analyzer d below stops at frame 31, so its window still includes frame 5.
  EXPECT_NEAR(c.WindowLevelDBFS(), 10 * std::log10(double(0.01f) * double(0.01f)), 1e-9);
  c.Trim(64);
  Analyzer d = make(withMethod("off"));
  d.Push(std::span<const float>(x).subspan(0, 1024 + 31 * 256));
  EXPECT_NEAR(d.WindowLevelDBFS(), 10 * std::log10(0.25), 1e-9);

  EXPECT_EQ(frameLevelDBFS({}), ninf);
  EXPECT_EQ(LevelDBFSOf({}), ninf);
  const std::vector<float> h(10, 0.5f);
  EXPECT_NEAR(frameLevelDBFS(h), 10 * std::log10(0.25), 1e-12);
  EXPECT_NEAR(LevelDBFSOf(h), 20 * std::log10(0.5), 1e-12);
  EXPECT_EQ(LevelDBFSOf(std::vector<float>(4, 0.0f)), ninf);
}

// The level of the newest 2400 samples across runs of exact zeros: the
// same as computed over those samples directly, -inf only when all are 0.
TEST(Analyzer, LevelAcrossRunsOfZeros) {
  struct tc {
    const char* name;
    std::vector<std::pair<size_t, float>> runs;  // (samples, value) pushed in order
  };
  // The first two cases sit on either side of the limit: after 2399 zeros a single 0.25 sample
  // remains, about -45.8 dB, and after 2400 none does. In the zeros, tone, zeros case the ten loud
  // samples are the oldest still in the ring, since 10 + 2390 = 2400.
  const tc cases[] = {
      {"tone then 2399 zeros", {{3000, 0.25f}, {2399, 0.0f}}},
      {"tone then 2400 zeros", {{3000, 0.25f}, {2400, 0.0f}}},
      {"zeros then one sample", {{5000, 0.0f}, {1, 0.5f}}},
      {"zeros, tone, zeros", {{4000, 0.0f}, {10, -0.5f}, {2390, 0.0f}}},
      {"negative zeros", {{100, 0.5f}, {2400, -0.0f}}},
      {"short run of zeros first", {{10, 0.0f}}},
      {"zeros after a short tone", {{10, 0.5f}, {20, 0.0f}}},
  };
  for (const auto& c : cases) {
    // Off: the ring holds the reducer's output, which is then the input.
    Analyzer a = make(withMethod("off"));
    std::vector<float> all;
    for (const auto& [n, v] : c.runs) {
      const std::vector<float> x(n, v);
      // In pieces that do not line up with the runs or the hop.
      for (size_t off = 0; off < x.size(); off += 333)
        a.Push(std::span<const float>(x).subspan(off, std::min<size_t>(333, x.size() - off)));
      all.insert(all.end(), x.begin(), x.end());
    }
    const size_t k = std::min<size_t>(2400, all.size());
    // Equality is exact because LevelDBFS adds the ring from oldest to newest, as LevelDBFSOf does
    // with the span; another order could round differently.
    EXPECT_EQ(a.LevelDBFS(), LevelDBFSOf(std::span<const float>(all).subspan(all.size() - k))) << c.name;
  }
}

TEST(Analyzer, DenoisedLevelAndGateFollowTheReducer) {
  Analyzer a = make(DefaultParams());
  std::mt19937 rng(21);
  std::normal_distribution<float> g(0, 0.003f);
  std::vector<float> x(48000);
  for (auto& v : x) v = g(rng);
  a.Push(x);
  ASSERT_GT(a.reducer().ReductionDB(), 0);
  EXPECT_DOUBLE_EQ(a.DenoisedLevelDBFS(), a.LevelDBFS() - a.reducer().ReductionDB());
  EXPECT_EQ(a.GateDBFS(-60), a.reducer().gateDBFS(-60));
}

TEST(Analyzer, FrameGateBlanksQuietFrames) {
  Params p = DefaultParams();
  p.Noise.FrameGateDB = 20;
  std::vector<float> x(48000);
  std::mt19937 rng(4);
  std::normal_distribution<float> g(0, 0.01f);
  for (auto& v : x) v = g(rng);
  auto frames = p.Frames(x);
  // A gated frame is blanked, not dropped, so the count stays at 184. Zeros identify it, since
  // silence itself would give -120 in the bands.
  ASSERT_EQ(frames.size(), size_t(p.FrameCount(48000)));
  size_t blank = 0;
  for (auto& f : frames)
    if (std::all_of(f.begin(), f.end(), [](float v) { return v == 0; })) blank++;
  EXPECT_GT(blank, 0u);
  // With the gate off (the default) no frame is blanked.
  const auto open = DefaultParams().Frames(x);
  for (auto& f : open) EXPECT_FALSE(std::all_of(f.begin(), f.end(), [](float v) { return v == 0; }));
}

// A signal pushed in pieces after its whole floor was fixed is gated as the
// whole buffer pushed at once, whose frames all see the floor of all of it;
// without the fixed floor, a loud start followed by quiet gates otherwise.
TEST(Analyzer, PiecesGatedAgainstTheWholeFloorAsTheWhole) {
  Params p = DefaultParams();
  p.Noise.FrameGateDB = 6;
  std::vector<float> x = testSignal(48000 * 2, 5);
  // The last two thirds become 50 times quieter, about 34 dB, so the floor tracked so far and the
  // floor of the whole signal differ.
  for (size_t i = x.size() / 3; i < x.size(); i++) x[i] *= 0.02f;
  const auto whole = p.Frames(x);
  auto piece = [&](size_t i, size_t n) { return std::span<const float>(x).subspan(i, std::min(n, x.size() - i)); };
  auto inPieces = [&](bool fixed) {
    Analyzer a = make(p);
    if (fixed) {
      GateFloor floor(p);
      // The floor is fed in pieces of 3001 and the analyzer in pieces of 4096, so the match must
      // not depend on equal cuts. The floor is fixed before the first Push because frames are
      // gated as soon as they complete.
      for (size_t i = 0; i < x.size(); i += 3001) floor.Push(piece(i, 3001));
      a.FixGateFloor(floor.Floor());
    }
    for (size_t i = 0; i < x.size(); i += 4096) a.Push(piece(i, 4096));
    a.flush();
    return a.retainedFrames();
  };
  EXPECT_TRUE(sameFrames(inPieces(true), whole));
  EXPECT_FALSE(sameFrames(inPieces(false), whole));
}

TEST(Analyzer, MovedAnalyzerKeepsWorking) {
  Analyzer a = make(DefaultParams());
  const std::vector<float> x = testSignal(20000);
  // 10000 samples end 16 past the last complete frame at 9984, so the move has to carry a partly
  // filled hop, the reducer's state and the frames so far.
  a.Push(std::span<const float>(x).subspan(0, 10000));
  Analyzer b = std::move(a);
  b.Push(std::span<const float>(x).subspan(10000));
  EXPECT_TRUE(sameFrames(b.retainedFrames(), DefaultParams().Frames(x)));
}

}  // namespace
}  // namespace cw::dsp
