#include "internal/index/index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "internal/index/index_internal.h"
#include "internal/index/index_testing.h"

namespace cw::index {
namespace {

using testing::FromRaw;
using testing::RawItem;

TEST(Quantize, ScalesToTheLargestMagnitude) {
  std::vector<float> v{0.5f, -1.0f, 0.25f};
  auto q = Quantize(v);
  EXPECT_EQ(q.Q, (std::vector<int8_t>{64, -127, 32}));  // 63.5 rounds away from zero
  EXPECT_EQ(q.Scale, float(1.0 / 127));

  auto z = Quantize(std::vector<float>(4, 0.0f));
  EXPECT_EQ(z.Q, std::vector<int8_t>(4, 0));
  EXPECT_EQ(z.Scale, 0.0f);

  // NaN never becomes the maximum; an infinite maximum gives zeros.
  auto n = Quantize(std::vector<float>{NAN, 0.5f, -0.25f});
  EXPECT_EQ(n.Q, (std::vector<int8_t>{0, 127, -64}));
  auto inf = Quantize(std::vector<float>{INFINITY, 0.5f});
  EXPECT_EQ(inf.Q, (std::vector<int8_t>{0, 0}));
  EXPECT_EQ(inf.Scale, 0.0f);
}

std::vector<int8_t> row(std::initializer_list<int> v) { return std::vector<int8_t>(v.begin(), v.end()); }

TEST(Search, RanksItemsByTheirBestTemplate) {
  auto ix = FromRaw(3, {
                           RawItem{"a", "A", 0.8, 100, {{row({1, 0, 0}), 0.5f, "s1"}, {row({0, 2, 0}), 0.5f, "s2"}}},
                           RawItem{"e", "Empty", 0.7, 0, {}},
                           RawItem{"b", "B", 0.6, 0, {{row({0, 1, 0}), 1.0f, "t1"}}},
                           RawItem{"c", "C", 0, 0, {{row({0, 0, -127}), 1.0f, "u1"}}},
                       });
  std::vector<float> w{0.5f, 0.25f, 0.5f};
  auto all = ix->Search(w, 0);
  ASSERT_EQ(all.size(), 3u);  // the item without templates takes no place
  // a: max(0.25, 0.25) -> first template wins the tie; b: 0.25 -> after a
  // (library order); c: -63.5 clamped to -1.
  EXPECT_EQ(all[0].ID, "a");
  EXPECT_EQ(all[0].Score.Float(), 0.25);
  EXPECT_EQ(all[0].Score.TemplateIndex(), 0);
  EXPECT_EQ(all[1].ID, "b");
  EXPECT_EQ(all[1].Score.TemplateIndex(), 2);
  EXPECT_EQ(all[2].ID, "c");
  EXPECT_EQ(all[2].Score.Float(), -1);
  EXPECT_EQ(ix->Search(w, 2).size(), 2u);
  EXPECT_EQ(ix->Search(w, -1).size(), 3u);
  EXPECT_TRUE(ix->Search(std::vector<float>{0.5f, 0.25f}, 0).empty());

  EXPECT_EQ(ix->Threshold("e"), 0.7);
  EXPECT_EQ(ix->Threshold("zz"), 0);
  EXPECT_EQ(ix->CooldownMs("a"), 100);
  EXPECT_EQ(ix->ItemAt(1).SampleFile, "s2");
  EXPECT_EQ(ix->ItemAt(1).SampleIndex, 1);
  EXPECT_EQ(ix->ItemAt(-1).SampleFile, "");
  EXPECT_EQ(ix->ItemAt(4).SampleIndex, 0);
  EXPECT_EQ(ix->Items(), (std::vector<std::string>{"a", "e", "b", "c"}));
  EXPECT_EQ(ix->Stats().Templates, 4);
  EXPECT_EQ(ix->Stats().Items, 4);
  EXPECT_EQ(ix->LibraryPath(), "");
  EXPECT_FALSE(ix->BuildReport());

  auto empty = FromRaw(3, {RawItem{"e", "E", 0, 0, {}}});
  EXPECT_TRUE(empty->Empty());
  EXPECT_TRUE(empty->Search(w, 0).empty());
}

// A NaN in the window must behave as in the reference form, which passes
// over zero template values: a template that is 0 where the window is NaN
// still scores.
TEST(Search, NonFiniteWindowValuesMeetOnlyNonZeroTemplateValues) {
  std::vector<int8_t> q(20, 0);
  q[0] = 1;
  auto ix2 = FromRaw(20, {RawItem{"a", "A", 0, 0, {{q, 1.0f, ""}}}, RawItem{"b", "B", 0, 0, {{std::vector<int8_t>(20, 0), 1.0f, ""}}}});
  std::vector<float> w(20, 0.0f);
  w[0] = 0.5f;
  w[7] = NAN;
  auto r = ix2->Search(w, 0);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].ID, "a");
  EXPECT_EQ(r[0].Score.Float(), 0.5);
  EXPECT_EQ(r[1].Score.Float(), 0);
}

// Identical templates must score exactly alike wherever they stand, so that
// equal scores keep library order (an odd template count leaves one template
// outside the kernels' pairs).
TEST(Search, IdenticalTemplatesTieExactlyInLibraryOrder) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> qd(-127, 127);
  std::normal_distribution<float> wd(0, 0.03f);
  const int dim = 2048;
  std::vector<int8_t> q(dim);
  for (auto& x : q) x = int8_t(qd(rng));
  // A wide spread of magnitudes, as near-zero values of a normalised window
  // have, makes the sums order-dependent in their last bits.
  std::uniform_real_distribution<float> ed(-12, 0);
  for (int trial = 0; trial < 8; ++trial) {
    std::vector<float> w(dim);
    for (auto& x : w) x = wd(rng) * std::pow(10.0f, ed(rng));
    auto ix = FromRaw(dim, {RawItem{"a", "A", 0, 0, {{q, 0.001f, ""}}}, RawItem{"b", "B", 0, 0, {{q, 0.001f, ""}}},
                            RawItem{"c", "C", 0, 0, {{q, 0.001f, ""}}}});
    auto r = ix->Search(w, 0);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].ID, "a");
    EXPECT_EQ(r[1].ID, "b");
    EXPECT_EQ(r[2].ID, "c");
    EXPECT_EQ(r[0].Score.Float(), r[2].Score.Float());
    EXPECT_EQ(r[1].Score.Float(), r[2].Score.Float());
  }
}

TEST(Kernels, AgreeWithTheReferenceUpToTheLastBits) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> qd(-127, 127);
  std::normal_distribution<float> wd(0, 0.03f);
  for (int n : {0, 1, 7, 31, 33, 100, 2048, 2051}) {
    std::vector<int8_t> q(static_cast<size_t>(n));
    std::vector<float> w(static_cast<size_t>(n));
    for (auto& x : q) x = int8_t(qd(rng));
    for (auto& x : w) x = wd(rng);
    std::vector<double> wide(w.begin(), w.end());
    double ref = internal::DotReference(q.data(), w.data(), n);
    double mag = 0;
    for (int j = 0; j < n; ++j) mag += std::fabs(double(q[j]) * w[j]);
    // The pair form, with the same template twice and a reversed copy.
    std::vector<int8_t> rev(q.rbegin(), q.rend());
    double refRev = internal::DotReference(rev.data(), w.data(), n);
    double magRev = 0;
    for (int j = 0; j < n; ++j) magRev += std::fabs(double(rev[j]) * w[j]);
    for (const auto& k : internal::AvailableKernels()) {
      EXPECT_NEAR(k.dot(q.data(), wide.data(), n), ref, mag * 1e-15 + 1e-300) << k.name << " n=" << n;
      double pair[2];
      k.dot2(q.data(), rev.data(), wide.data(), n, pair);
      EXPECT_NEAR(pair[0], ref, mag * 1e-15 + 1e-300) << k.name << " n=" << n;
      EXPECT_NEAR(pair[1], refRev, magRev * 1e-15 + 1e-300) << k.name << " n=" << n;
    }
  }
  EXPECT_FALSE(internal::AvailableKernels().empty());
}

TEST(Kernels, SearchRankingsMatchTheReference) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> qd(-127, 127);
  std::normal_distribution<float> wd(0, 1);
  const int dim = 2048;
  std::vector<RawItem> items;
  for (int i = 0; i < 40; ++i) {
    RawItem it{std::string(1, char('a' + i % 26)) + std::to_string(i), "n", 0, 0, {}};
    for (int t = 0; t < 3; ++t) {
      std::vector<int8_t> q(dim);
      for (auto& x : q) x = int8_t(qd(rng));
      it.templates.push_back({q, 1.0f / (127.0f * 40), ""});
    }
    items.push_back(it);
  }
  auto ix = FromRaw(dim, items);
  std::vector<float> w(dim);
  for (auto& x : w) x = wd(rng) / 45;
  auto ref = internal::SearchWith(*ix, w, 0, nullptr);
  for (const auto& k : internal::AvailableKernels()) {
    auto got = internal::SearchWith(*ix, w, 0, &k);
    ASSERT_EQ(got.size(), ref.size()) << k.name;
    for (size_t i = 0; i < ref.size(); ++i) {
      EXPECT_EQ(got[i].ID, ref[i].ID) << k.name;
      EXPECT_EQ(got[i].Score.TemplateIndex(), ref[i].Score.TemplateIndex()) << k.name;
      EXPECT_NEAR(got[i].Score.Float(), ref[i].Score.Float(), 1e-12) << k.name;
    }
  }
  auto best = ix->Search(w, 5);
  ASSERT_EQ(best.size(), 5u);
  EXPECT_EQ(best[0].ID, ref[0].ID);
}

}  // namespace
}  // namespace cw::index
