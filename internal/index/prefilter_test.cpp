// The two-stage search against the direct one: the same rankings, scores
// bit for bit and template positions, on random and analysed windows, on
// ties, zero windows, extremes and scores exactly at a boundary.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <unordered_map>

#include "internal/dsp/analyzer.h"
#include "internal/index/index.h"
#include "internal/index/index_internal.h"
#include "internal/index/index_testing.h"
#include "internal/index/item_bests.h"

namespace cw::index {
namespace {

using testing::FromRaw;
using testing::RawItem;
using testing::RawTemplate;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Results equal when every entry has the same item, template and score bits.
void expectSame(const std::vector<ItemScore>& got, const std::vector<ItemScore>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].ID, want[i].ID) << what << " rank " << i;
    EXPECT_EQ(got[i].Name, want[i].Name) << what << " rank " << i;
    EXPECT_EQ(got[i].Score.TemplateIndex(), want[i].Score.TemplateIndex()) << what << " rank " << i;
    EXPECT_EQ(std::bit_cast<uint64_t>(got[i].Score.Float()), std::bit_cast<uint64_t>(want[i].Score.Float()))
        << what << " rank " << i << ": " << got[i].Score.Float() << " vs " << want[i].Score.Float();
  }
}

// Every approximate kernel, and each top length, against the direct search.
void expectTwoStageExact(const Index& ix, std::span<const float> w, const std::string& what,
                         std::vector<int> tops = {1, 2, 5, 8}) {
  const auto& exact = internal::BestKernel();
  for (int top : tops) {
    const auto want = internal::SearchWith(ix, w, top, &exact);
    for (const auto& k : internal::AvailableApproxKernels())
      expectSame(internal::SearchTwoStage(ix, w, top, exact, k), want,
                 what + " top " + std::to_string(top) + " " + k.name);
    expectSame(ix.Search(w, top), want, what + " top " + std::to_string(top) + " Search");
  }
}

std::vector<float> unitRandom(std::mt19937& rng, int dim, float spread = 1) {
  std::normal_distribution<float> nd(0, 1);
  std::vector<float> v(static_cast<size_t>(dim));
  double norm = 0;
  for (auto& x : v) {
    x = nd(rng) * spread;
    norm += double(x) * x;
  }
  for (auto& x : v) x = float(x / std::sqrt(norm));
  return v;
}

RawTemplate templateOf(std::span<const float> v, std::string file = "") {
  auto q = Quantize(v);
  return {q.Q, q.Scale, std::move(file)};
}

std::string idOf(size_t i) { return "i" + std::to_string(i); }

// ---------------------------------------------------------------- kernels

TEST(ApproxKernels, EqualTheExactIntegerSum) {
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> qd(-128, 127), wd(-127, 127);
  for (int dim : {1, 63, 64, 65, 130, 2048, 2048 + 17}) {
    for (size_t count : {1u, 3u, 4u, 5u, 9u}) {
      std::vector<int8_t> q(count * size_t(dim));
      for (auto& x : q) x = int8_t(qd(rng));
      // Extremes: the largest products of either sign in whole rows.
      for (int j = 0; j < dim; ++j) q[size_t(j)] = -128;
      if (count > 1)
        for (int j = 0; j < dim; ++j) q[size_t(dim + j)] = 127;
      internal::Window8 w;
      w.w.resize(static_cast<size_t>(dim));
      for (auto& x : w.w) x = int8_t(wd(rng));
      w.w[0] = -127;
      if (dim > 1) w.w[1] = 127;
      for (size_t j = 0; j < w.w.size(); ++j) w.biased.push_back(uint8_t(w.w[j] + 128));
      std::vector<int32_t> qsum(count), want(count);
      for (size_t t = 0; t < count; ++t) {
        int64_t d = 0;
        for (int j = 0; j < dim; ++j) {
          d += int64_t(q[t * size_t(dim) + size_t(j)]) * w.w[size_t(j)];
          if (j < (dim & ~63)) qsum[t] += q[t * size_t(dim) + size_t(j)];
        }
        want[t] = int32_t(d);
      }
      // A batch of windows: this one in every slot but one, where the
      // window is negated (w8 -> -w8 gives the negated sums).
      internal::Window8 neg = w;
      for (size_t j = 0; j < neg.w.size(); ++j) {
        neg.w[j] = int8_t(-neg.w[j]);
        neg.biased[j] = uint8_t(neg.w[j] + 128);
      }
      for (const auto& k : internal::AvailableApproxKernels()) {
        std::vector<int32_t> got(count, 12345);
        k.dots(q.data(), count, dim, w, qsum.data(), got.data());
        EXPECT_EQ(got, want) << k.name << " dim " << dim << " count " << count;
        for (int windows : {1, 3, internal::kBatch}) {
          std::vector<const internal::Window8*> ws(size_t(windows), &w);
          ws[size_t(windows) / 2] = &neg;
          std::vector<int32_t> batch(size_t(windows) * count, 12345);
          k.dotsBatch(q.data(), count, dim, ws.data(), windows, qsum.data(), batch.data());
          for (int b = 0; b < windows; ++b)
            for (size_t t = 0; t < count; ++t)
              EXPECT_EQ(batch[size_t(b) * count + t], b == windows / 2 ? -want[t] : want[t])
                  << k.name << " dim " << dim << " batch of " << windows << " window " << b;
        }
      }
    }
  }
  EXPECT_STREQ(internal::AvailableApproxKernels().front().name, "scalar");
}

internal::Window8 quantized(std::span<const float> v) {
  internal::Window8 w;
  internal::QuantizeWindow(v, w);
  return w;
}

TEST(QuantizeWindow, RoundsToTheNearestStepAsTheScalarForm) {
  std::mt19937 rng(2);
  // Exact halves of a step (a largest value of 127/128 makes the step 1/128)
  // round to even in both forms; lengths off the vector width leave a tail.
  std::vector<float> halves(37);
  for (size_t j = 0; j < halves.size(); ++j) halves[j] = float(int(j) - 18 + 0.5) / 128;
  halves[0] = 127.0f / 128;
  for (auto v :
       {unitRandom(rng, 300), unitRandom(rng, 2048), halves, std::vector<float>{3e38f, -1e-40f, 0.0f, -3e38f, 1.5f},
        std::vector<float>{1e-44f, -1e-45f, 0.0f}, std::vector<float>{-0.25f, 0.25f, 0.125f}}) {
    const auto w = quantized(v);
    internal::Window8 s;
    internal::QuantizeWindowScalar(v, s);
    EXPECT_EQ(w.w, s.w);
    EXPECT_EQ(w.biased, s.biased);
    EXPECT_EQ(w.wide, s.wide);
    EXPECT_EQ(w.step, s.step);
    double m = 0;
    for (float x : v) m = std::max(m, std::fabs(double(x)));
    EXPECT_EQ(w.maxAbs, m);
    EXPECT_GT(w.step, 0);
    for (size_t j = 0; j < v.size(); ++j) {
      EXPECT_LE(std::abs(int(w.w[j])), 127);
      EXPECT_LE(std::fabs(double(v[j]) / w.step - w.w[j]), 0.5 + 1e-9) << j;
      EXPECT_EQ(int(w.biased[j]), int(w.w[j]) + 128);
      EXPECT_EQ(w.wide[j], double(v[j]));
    }
  }
  const auto h = quantized(halves);
  EXPECT_EQ(int(h.w[1]), -16);  // -16.5 steps
  EXPECT_EQ(int(h.w[2]), -16);  // -15.5 steps
  EXPECT_EQ(int(h.w[18]), 0);   // 0.5 steps
  EXPECT_EQ(int(h.w[19]), 2);   // 1.5 steps
  EXPECT_EQ(int(h.w[21]), 4);   // 3.5 steps

  const auto z = quantized(std::vector<float>(19, -0.0f));
  EXPECT_EQ(z.step, 0);
  EXPECT_EQ(z.maxAbs, 0);
  EXPECT_EQ(z.w, std::vector<int8_t>(19, 0));
}

// ----------------------------------------------------------------- bounds

// The exact score of every template lies within its bounds, also for a
// window built so that every rounding error has the largest size and the
// sign of the template value, where the true error nearly meets the bound.
TEST(Bounds, HoldAndAreNearlyMetByAlignedRoundingErrors) {
  std::mt19937 rng(3);
  const int dim = 512;
  std::uniform_int_distribution<int> md(-120, 120);
  std::vector<RawItem> items;
  std::vector<std::vector<float>> windows;
  for (int c = 0; c < 6; ++c) {
    // A window of values (m + 0.5 - tiny) x step: each rounds down by almost
    // half a step. The template's values all have the error's sign.
    const double step = 0.01 / 127 * (c + 1);
    std::vector<float> w(static_cast<size_t>(dim));
    std::vector<int8_t> q(static_cast<size_t>(dim));
    for (int j = 0; j < dim; ++j) {
      const int m = md(rng);
      w[size_t(j)] = float((m + 0.4999) * step);
      q[size_t(j)] = c % 2 ? 127 : int8_t(1 + j % 127);
    }
    w[0] = float(127 * step);  // fixes the step at this value
    windows.push_back(w);
    items.push_back({idOf(items.size()), "aligned", 0, 0, {{q, 0.001f, ""}}});
    for (auto& x : q) x = int8_t(-x);
    items.push_back({idOf(items.size()), "opposed", 0, 0, {{q, 0.002f, ""}}});
  }
  for (int i = 0; i < 40; ++i) {
    items.push_back({idOf(items.size()), "random", 0, 0, {templateOf(unitRandom(rng, dim))}});
    windows.push_back(unitRandom(rng, dim));
  }
  auto ix = FromRaw(dim, items);
  const auto& plan = IndexAccess::plan(*ix);
  ASSERT_TRUE(plan.usable);
  const auto& vecs = IndexAccess::vecs(*ix);
  double tightest = 0;
  for (const auto& w : windows) {
    const auto w8 = quantized(w);
    std::vector<int32_t> a(vecs.size());
    internal::AvailableApproxKernels().front().dots(IndexAccess::q(*ix).data(), vecs.size(), dim, w8, plan.qsum.data(),
                                                    a.data());
    std::vector<uint32_t> all(vecs.size());
    for (size_t t = 0; t < all.size(); ++t) all[t] = uint32_t(t);
    std::vector<double> exact;
    internal::Rescore(*ix, all, w8, internal::BestKernel(), exact);
    const double perUnit = internal::ErrorPerUnit(w8);
    for (size_t t = 0; t < vecs.size(); ++t) {
      const auto b = internal::BoundsOf(a[t], t, plan, w8, perUnit);
      EXPECT_LE(b.lo, exact[t]) << t;
      EXPECT_GE(b.hi, exact[t]) << t;
      if (b.hi > b.lo) tightest = std::max(tightest, std::max(exact[t] - b.lo, b.hi - exact[t]) / (b.hi - b.lo));
    }
  }
  // The aligned windows come within 0.1 % of one side of the bound.
  EXPECT_GT(tightest, 0.999);
}

// ----------------------------------------------------- two-stage == direct

// Templates and windows from analysed sound: chirps, tones and noise bursts
// cut into windows at every hop, so that many windows resemble each other
// and several templates of one item score close together.
struct Analysed {
  std::vector<std::vector<float>> windows;
};

Analysed analyse(uint32_t seed, double seconds) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd(0, 1);
  std::uniform_real_distribution<double> ud(0, 1);
  const int rate = 48000;
  std::vector<float> x(size_t(seconds * rate));
  for (auto& v : x) v = 0.002f * nd(rng);
  for (size_t at = 0; at + rate / 4 < x.size(); at += rate / 5) {
    const double f0 = 200 + 4000 * ud(rng), sweep = 8000 * (ud(rng) - 0.3);
    const int kind = int(ud(rng) * 3);
    double ph = 0;
    for (size_t i = 0; i < size_t(rate / 5); ++i) {
      const double t = double(i) / rate;
      ph += 2 * M_PI * (f0 + sweep * t) / rate;
      const double env = std::exp(-8 * t);
      x[at + i] +=
          float(env * (kind == 2 ? 0.3 * nd(rng) : 0.5 * std::sin(ph) + (kind == 1 ? 0.2 * std::sin(3 * ph) : 0)));
    }
  }
  Analysed a;
  auto an = dsp::NewAnalyzer(dsp::DefaultParams());
  an->Push(x);
  for (int64_t k = dsp::DefaultParams().WindowFrames - 1; k < an->FrameCount(); ++k)
    if (auto w = an->WindowAt(k)) a.windows.push_back(std::move(*w));
  return a;
}

TEST(TwoStage, SameResultsOnAnalysedWindows) {
  // 100 items of 3 templates each from one recording; the windows of
  // another recording and of the same one (exact template matches).
  const Analysed lib = analyse(10, 2.0), rec = analyse(11, 0.8);
  ASSERT_GE(lib.windows.size(), 300u);
  std::vector<RawItem> items;
  for (size_t i = 0; i < 100; ++i) {
    RawItem it{idOf(i), "item " + std::to_string(i), 0, 0, {}};
    for (size_t s = 0; s < 3; ++s) it.templates.push_back(templateOf(lib.windows[i + 100 * s]));
    items.push_back(it);
  }
  auto ix = FromRaw(dsp::DefaultParams().WindowFrames * dsp::DefaultParams().MelBands, items);
  ASSERT_GE(ix->Stats().Templates, int(internal::kPrefilterMinTemplates));
  for (size_t k = 0; k < rec.windows.size(); k += 3)
    expectTwoStageExact(*ix, rec.windows[k], "recording window " + std::to_string(k), {1, 8});
  for (size_t k = 0; k < lib.windows.size(); k += 29)
    expectTwoStageExact(*ix, lib.windows[k], "library window " + std::to_string(k), {1, 5});
}

TEST(TwoStage, SameResultsOnRandomIndexes) {
  std::mt19937 rng(12);
  const int dim = 192;
  std::uniform_int_distribution<int> perItem(0, 4);
  for (int trial = 0; trial < 4; ++trial) {
    std::vector<RawItem> items;
    size_t templates = 0;
    // Clusters around a few centres give close competitors; some items have
    // no template at all.
    std::vector<std::vector<float>> centres;
    for (int c = 0; c < 5; ++c) centres.push_back(unitRandom(rng, dim));
    std::normal_distribution<float> jitter(0, 0.02f + 0.03f * float(trial));
    while (templates < 260) {
      RawItem it{idOf(items.size()), "n" + std::to_string(items.size() % 7), 0, 0, {}};
      const auto& c = centres[items.size() % centres.size()];
      for (int s = perItem(rng); s > 0; --s) {
        std::vector<float> v(c);
        for (auto& x : v) x += jitter(rng);
        it.templates.push_back(templateOf(v));
        ++templates;
      }
      items.push_back(it);
    }
    auto ix = FromRaw(dim, items);
    for (int k = 0; k < 12; ++k) {
      std::vector<float> w = k < 6 ? unitRandom(rng, dim) : centres[size_t(k) % centres.size()];
      if (k >= 6)
        for (auto& x : w) x += jitter(rng);
      expectTwoStageExact(*ix, w, "trial " + std::to_string(trial) + " window " + std::to_string(k),
                          {1, 3, 8, int(items.size()) - 1});
    }
  }
}

// Boundary cases, each a small table row: an index and the windows to try.
TEST(TwoStage, SameResultsOnTiesZerosAndExtremes) {
  const int dim = 128;
  std::mt19937 rng(13);
  struct Case {
    std::string name;
    IndexPtr ix;
    std::vector<std::vector<float>> windows;
  };
  std::vector<Case> cases;
  auto many = [&](auto templateAt) {
    std::vector<RawItem> items;
    for (size_t i = 0; i < 230; ++i) items.push_back({idOf(i), "x", 0, 0, {templateAt(i)}});
    return FromRaw(dim, items);
  };
  const auto same = templateOf(unitRandom(rng, dim));
  const std::vector<std::vector<float>> anyWindows{unitRandom(rng, dim),
                                                   std::vector<float>(static_cast<size_t>(dim), 0.0f),
                                                   std::vector<float>(static_cast<size_t>(dim), -0.0f)};
  // Every template equal: every item ties, so the first items win.
  cases.push_back({"all equal", many([&](size_t) { return same; }), anyWindows});
  // Pairs of equal templates in neighbouring items, near ties around them.
  cases.push_back({"equal pairs",
                   many([&](size_t i) {
                     static std::vector<RawTemplate> base;
                     if (i % 2 == 0) base = {templateOf(unitRandom(rng, dim))};
                     return base.front();
                   }),
                   {unitRandom(rng, dim), unitRandom(rng, dim)}});
  // Full-scale values of both signs, -128 included, with extreme windows.
  {
    std::uniform_int_distribution<int> bit(0, 1);
    std::vector<std::vector<float>> ws{std::vector<float>(static_cast<size_t>(dim), 3e38f),
                                       std::vector<float>(static_cast<size_t>(dim), -1e-45f)};
    std::vector<float> alt(static_cast<size_t>(dim));
    for (auto& x : alt) x = bit(rng) ? 3e38f : -3e38f;
    ws.push_back(alt);
    ws.push_back(unitRandom(rng, dim));
    cases.push_back({"extremes", many([&](size_t i) {
                       std::vector<int8_t> q(static_cast<size_t>(dim));
                       for (auto& x : q) x = bit(rng) ? 127 : (i % 3 ? -127 : -128);
                       return RawTemplate{q, i % 5 ? 1.0f / 127 : 3e38f, ""};
                     }),
                     ws});
  }
  // Scales that have no bound (inf, NaN), zero and negative ones.
  cases.push_back({"odd scales",
                   many([&](size_t i) {
                     auto t = templateOf(unitRandom(rng, dim));
                     const float odd[] = {INFINITY, NAN, 0.0f, -t.scale, -INFINITY};
                     if (i % 7 == 0) t.scale = odd[(i / 7) % 5];
                     return t;
                   }),
                   {unitRandom(rng, dim), std::vector<float>(static_cast<size_t>(dim), 0.0f)}});
  // A zero template and a zero window.
  cases.push_back({"zero templates", many([&](size_t i) {
                     return i % 2 ? RawTemplate{std::vector<int8_t>(static_cast<size_t>(dim), 0), 0.5f, ""}
                                  : templateOf(unitRandom(rng, dim));
                   }),
                   anyWindows});
  for (const auto& c : cases)
    for (size_t k = 0; k < c.windows.size(); ++k)
      expectTwoStageExact(*c.ix, c.windows[k], c.name + " window " + std::to_string(k), {1, 2, 8, 229});
}

// Scores exactly at a threshold and a margin, among many templates that
// score just below: exactly representable values, so the direct search's
// scores are known, and both searches must give them.
TEST(TwoStage, ScoresExactlyAtTheBoundaryStayExact) {
  const int dim = 256;
  std::vector<RawItem> items;
  // q = 96 on the first 64 values, window 1/16 there: d = 384, scale chosen
  // for a score of 0.75 (as a float scale allows); two runners-up at 0.70,
  // and a crowd one float step below each, which the bound cannot tell from
  // them.
  auto flat = [&](int value, int count) {
    std::vector<int8_t> q(static_cast<size_t>(dim), 0);
    for (int j = 0; j < count; ++j) q[size_t(j)] = int8_t(value);
    return q;
  };
  std::vector<float> w(static_cast<size_t>(dim), 0.0f);
  for (int j = 0; j < 64; ++j) w[size_t(j)] = 1.0f / 16;
  for (size_t i = 0; i < 240; ++i) {
    RawItem it{idOf(i), "crowd", 0, 0, {}};
    if (i == 100)
      it.templates.push_back({flat(96, 64), 0.75f / 384, "best"});
    else if (i == 150 || i == 151)
      it.templates.push_back({flat(96, 64), 0.70f / 384, "second"});
    else if (i == 1 || i == 3 || i == 5)
      it.templates.push_back({flat(96, 64), std::nextafter(0.75f / 384, 0.0f), "crowd"});
    else
      it.templates.push_back({flat(96, 64), std::nextafter(0.70f / 384, 0.0f), "crowd"});
    items.push_back(it);
  }
  auto ix = FromRaw(dim, items);
  const auto want = internal::SearchWith(*ix, w, 1, &internal::BestKernel());
  ASSERT_EQ(want[0].ID, idOf(100));
  EXPECT_EQ(want[0].Score.Float(), double(0.75f / 384) * 384);
  EXPECT_GT(want[0].Score.Float(), double(std::nextafter(0.75f / 384, 0.0f)) * 384);
  const auto all = internal::SearchWith(*ix, w, 8, &internal::BestKernel());
  std::vector<std::string> order;
  for (const auto& r : all) order.push_back(r.ID);
  // Just below 0.75, then the tie at 0.70 in item order, then just below.
  EXPECT_EQ(order, (std::vector<std::string>{"i100", "i1", "i3", "i5", "i150", "i151", "i0", "i2"}));
  expectTwoStageExact(*ix, w, "boundary", {1, 2, 3, 4, 5, 6, 7, 8});
}

// An item whose approximate score lies almost a whole bound below its exact
// one, against an item whose approximate score lies almost a whole bound
// above: the first wins, though its approximate score is the lower by
// nearly the sum of both bounds. A bound that were only a few per cent too
// narrow would drop the winner.
TEST(TwoStage, AWinnerHiddenNearlyAtTheBoundIsFound) {
  const int dim = 256;
  const double step = 0x1p-10;
  std::vector<float> w(static_cast<size_t>(dim), 0.0f);
  std::vector<int8_t> a(static_cast<size_t>(dim), 0), b(static_cast<size_t>(dim), 0);
  // Values 0.49 of a step above the grid, of both signs; a rounds every one
  // of them in its favour, b against.
  for (int j = 0; j < 128; ++j) {
    w[size_t(j)] = float(((j % 2 ? 60 : -60) + 0.49) * step);
    a[size_t(j)] = 127;
    b[size_t(j)] = -127;
  }
  w[128] = float(124 * step);  // on the grid: b's approximate lead
  b[128] = 127;
  w[129] = float(127 * step);  // sets the step
  const float scale = 0.0643f;
  std::mt19937 rng(15);
  std::vector<RawItem> items{{"a", "A", 0, 0, {{a, scale, ""}}}, {"b", "B", 0, 0, {{b, scale, ""}}}};
  for (size_t i = 0; i < 250; ++i) {
    auto t = templateOf(unitRandom(rng, dim));
    t.scale *= 0.01f;
    items.push_back({idOf(i), "filler", 0, 0, {t}});
  }
  auto ix = FromRaw(dim, items);
  const auto want = internal::SearchWith(*ix, w, 2, &internal::BestKernel());
  ASSERT_EQ(want[0].ID, "a");
  ASSERT_EQ(want[1].ID, "b");
  // The approximate scores put b first by almost both bounds.
  const auto w8 = quantized(w);
  const auto& plan = IndexAccess::plan(*ix);
  std::vector<int32_t> approx(2);
  internal::AvailableApproxKernels().front().dots(IndexAccess::q(*ix).data(), 2, dim, w8, plan.qsum.data(),
                                                  approx.data());
  const double perUnit = internal::ErrorPerUnit(w8);
  const auto ba = internal::BoundsOf(approx[0], 0, plan, w8, perUnit);
  const auto bb = internal::BoundsOf(approx[1], 1, plan, w8, perUnit);
  EXPECT_GT(bb.lo, ba.lo + 0.95 * (ba.hi - ba.lo));
  expectTwoStageExact(*ix, w, "hidden winner", {1, 2, 3});
}

// Templates of one item that are not stored together (an index file does
// not promise it) and items without templates between the others.
TEST(TwoStage, ItemsWhoseTemplatesAreScattered) {
  std::mt19937 rng(14);
  const int dim = 96;
  auto ix = FromRaw(dim, {});
  auto mut = std::const_pointer_cast<Index>(ix);
  for (size_t i = 0; i < 60; ++i) IndexAccess::items(*mut).push_back({idOf(i), "s", 0, 0, 0, 0, 0});
  std::uniform_int_distribution<int> owner(0, 39);  // items 40-59 own nothing
  for (int t = 0; t < 250; ++t) {
    auto v = templateOf(unitRandom(rng, dim));
    IndexAccess::vecs(*mut).push_back({v.scale, owner(rng), "", 0});
    IndexAccess::q(*mut).insert(IndexAccess::q(*mut).end(), v.q.begin(), v.q.end());
  }
  for (int k = 0; k < 6; ++k) expectTwoStageExact(*ix, unitRandom(rng, dim), "scattered", {1, 5, 39});
}

// ------------------------------------------------------------ item bests

// What offline identification did before: every window searched for every
// item, bests kept in a map by id.
struct MapBest {
  double score = -kInf;
  int templ = -1;
  int64_t at = 0;
  std::string name;
};
std::unordered_map<std::string, MapBest> bestsByMap(const Index& ix, const std::vector<std::vector<float>>& ws) {
  std::unordered_map<std::string, MapBest> m;
  for (size_t k = 0; k < ws.size(); ++k)
    for (const auto& s : internal::SearchWith(ix, ws[k], 0, &internal::BestKernel())) {
      auto& b = m[s.ID];
      if (s.Score.Float() > b.score) b = {s.Score.Float(), s.Score.TemplateIndex(), int64_t(k), s.Name};
    }
  return m;
}

void expectBestsAsMap(const IndexPtr& ix, const std::vector<std::vector<float>>& ws, const std::string& what) {
  ItemBests bests(ix);
  for (size_t k = 0; k < ws.size(); ++k) bests.Add(ws[k], int64_t(k));
  const auto want = bestsByMap(*ix, ws);
  const auto got = bests.Ranked();
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 1; i < got.size(); ++i) {
    const auto &a = got[i - 1], &b = got[i];
    EXPECT_TRUE(a.Score > b.Score || (a.Score == b.Score && (a.Name < b.Name || (a.Name == b.Name && a.ID < b.ID))))
        << what << " order at " << i;
  }
  for (const auto& b : got) {
    auto it = want.find(std::string(b.ID));
    ASSERT_NE(it, want.end()) << what << " " << b.ID;
    EXPECT_EQ(std::bit_cast<uint64_t>(b.Score), std::bit_cast<uint64_t>(it->second.score)) << what << " " << b.ID;
    EXPECT_EQ(b.Template, it->second.templ) << what << " " << b.ID;
    EXPECT_EQ(b.At, it->second.at) << what << " " << b.ID;
    EXPECT_EQ(b.Name, it->second.name) << what << " " << b.ID;
  }
}

TEST(ItemBests, AsEveryWindowSearchedForEveryItem) {
  const Analysed lib = analyse(20, 1.8), rec = analyse(21, 0.5);
  std::vector<RawItem> items;
  for (size_t i = 0; i < 110; ++i) {
    // Some ids repeat: they count as one item, as a map by id counted them.
    RawItem it{idOf(i % 97), "item " + std::to_string(i), 0, 0, {}};
    for (size_t s = 0; s < 1 + i % 3; ++s)
      it.templates.push_back(templateOf(lib.windows[(i * 7 + s * 101) % lib.windows.size()]));
    items.push_back(it);
  }
  auto big = FromRaw(2048, items);
  ASSERT_GE(big->Stats().Templates, int(internal::kPrefilterMinTemplates));
  // Repeats (equal scores in later windows keep the earlier one), silence
  // and a window with a NaN among the recording's windows.
  std::vector<std::vector<float>> ws(rec.windows.begin(), rec.windows.begin() + 40);
  ws.push_back(rec.windows[3]);
  ws.push_back(std::vector<float>(2048, 0.0f));
  ws.push_back(lib.windows[7]);
  auto nan = rec.windows[5];
  nan[17] = NAN;
  ws.push_back(nan);
  ws.push_back(std::vector<float>(7, 0.0f));  // wrong length: nothing
  expectBestsAsMap(big, ws, "two-stage");

  items.resize(10);
  auto small = FromRaw(2048, items);
  ASSERT_LT(small->Stats().Templates, int(internal::kPrefilterMinTemplates));
  expectBestsAsMap(small, ws, "direct");
}

TEST(ItemBests, TiesKeepTheEarlierWindowAndTheEarlierItem) {
  const int dim = 64;
  std::mt19937 rng(22);
  const auto t = templateOf(unitRandom(rng, dim));
  std::vector<RawItem> items;
  for (size_t i = 0; i < 220; ++i) items.push_back({i < 2 ? "dup" : idOf(i), "n" + std::to_string(i), 0, 0, {t}});
  auto ix = FromRaw(dim, items);
  const auto w = unitRandom(rng, dim);
  ItemBests b(ix);
  b.Add(w, 5);
  b.Add(w, 6);
  auto r = b.Ranked();
  ASSERT_EQ(r.size(), 219u);
  EXPECT_EQ(r[0].ID, "dup");
  EXPECT_EQ(r[0].Name, "n0");  // the earlier item of the shared id
  EXPECT_EQ(r[0].Template, 0);
  EXPECT_EQ(r[0].At, 5);
  for (const auto& x : r) EXPECT_EQ(x.Score, r[0].Score);
  EXPECT_TRUE(ItemBests(FromRaw(dim, {RawItem{"e", "E", 0, 0, {}}})).Ranked().empty());
}

}  // namespace
}  // namespace cw::index
