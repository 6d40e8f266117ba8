// The two-stage search: approximate scores of every template from int8
// arithmetic, each with a bound on its distance from the exact score, and
// the exact kernel only for the templates whose bound lets them reach the
// result.
//
// Why the bound holds. With step = max|w| / 127 and w8[j] the nearest
// integer to w[j] / step, each window value is off by at most step / 2 (plus
// rounding of the division), so sum q[j] w[j] lies within S x step / 2 of
// step x sum q[j] w8[j], where S = sum |q[j]|. The exact kernel's own double
// sum is within n x 2^-53 x S x max|w| of the true sum. The score is that sum
// times the template's scale, then clamped to [-1, 1], which is monotone and
// never widens a gap. The slack terms below cover these and the rounding of
// the bound's own arithmetic many times over.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "internal/index/index_internal.h"

namespace cw::index {

const internal::SearchPlan& IndexAccess::plan(const Index& ix) {
  std::call_once(ix.planOnce_,
                 [&] { ix.plan_ = std::make_shared<const internal::SearchPlan>(internal::MakePlan(ix)); });
  return *ix.plan_;
}

namespace internal {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// 32-bit integer sums of 127 x 128 products stay exact up to here.
constexpr int kMaxPrefilterDim = 65536;

}  // namespace

double ErrorPerUnit(const Window8& w) { return w.step * (0.5 + 0x1p-30) + w.maxAbs * 0x1p-30; }

void FirstStage(const Index& ix, const SearchPlan& plan, const Window8& w, std::vector<int32_t>& a,
                std::vector<double>& hi, std::vector<double>& itemLo, const ApproxKernel& k) {
  const size_t nt = IndexAccess::vecs(ix).size();
  a.resize(nt);
  k.dots(IndexAccess::q(ix).data(), nt, ix.Dim(), w, plan.qsum.data(), a.data());
  BoundsFrom(ix, plan, w, a, hi, itemLo);
}

void BoundsFrom(const Index& ix, const SearchPlan& plan, const Window8& w, std::span<const int32_t> a,
                std::vector<double>& hi, std::vector<double>& itemLo) {
  const auto& vecs = IndexAccess::vecs(ix);
  const size_t nt = vecs.size();
  hi.resize(nt);
  itemLo.assign(IndexAccess::items(ix).size(), -kInf);
  const double perUnit = ErrorPerUnit(w);
  double* h = hi.data();
  double* lo = itemLo.data();
  const int32_t* item = plan.item.data();
  for (size_t t = 0; t < nt; ++t) {
    const ScoreBounds b = BoundsOf(a[t], t, plan, w, perUnit);
    h[t] = b.hi;
    double& l = lo[item[t]];
    l = std::max(l, b.lo);
  }
}

void Rescore(const Index& ix, std::span<const uint32_t> list, const Window8& w, const Kernel& k,
             std::vector<double>& scores) {
  const std::vector<double>& wide = w.wide;
  const auto& vecs = IndexAccess::vecs(ix);
  const int8_t* q = IndexAccess::q(ix).data();
  const int dim = ix.Dim();
  scores.resize(list.size());
  // The same product and clamp as ScoreItems.
  auto score = [&](size_t t, double d) { return ClampScore(d * double(vecs[t].scale)); };
  double d[2];
  size_t i = 0;
  for (; i + 1 < list.size(); i += 2) {
    const size_t a = list[i], b = list[i + 1];
    k.dot2(q + a * size_t(dim), q + b * size_t(dim), wide.data(), dim, d);
    scores[i] = score(a, d[0]);
    scores[i + 1] = score(b, d[1]);
  }
  if (i < list.size()) {
    const size_t a = list[i];
    const int8_t* row = q + a * size_t(dim);
    k.dot2(row, row, wide.data(), dim, d);
    scores[i] = score(a, d[0]);
  }
}

namespace {

// The n-th largest value (1-based), or -inf when there are fewer.
double nthLargest(const std::vector<double>& v, size_t n) {
  if (n == 0 || n > v.size()) return -kInf;
  if (n <= 32) {
    double top[32];
    size_t have = 0;
    for (double x : v) {
      if (have == n && !(x > top[n - 1])) continue;
      size_t k = have < n ? have++ : n - 1;
      while (k > 0 && top[k - 1] < x) {
        top[k] = top[k - 1];
        --k;
      }
      top[k] = x;
    }
    return top[n - 1];
  }
  std::vector<double> c(v);
  std::nth_element(c.begin(), c.begin() + ptrdiff_t(n - 1), c.end(), std::greater<>());
  return c[n - 1];
}

}  // namespace

SearchPlan MakePlan(const Index& ix) {
  SearchPlan p;
  const int dim = ix.Dim();
  const auto& vecs = IndexAccess::vecs(ix);
  const int8_t* q = IndexAccess::q(ix).data();
  p.usable = dim >= 1 && dim <= kMaxPrefilterDim;
  if (!p.usable) return p;
  const int body = dim & ~63;
  std::vector<uint8_t> owns(IndexAccess::items(ix).size(), 0);
  p.item.resize(vecs.size());
  p.scale.resize(vecs.size());
  p.errUnit.resize(vecs.size());
  p.qsum.resize(vecs.size());
  p.exactOnly.resize(vecs.size());
  for (size_t t = 0; t < vecs.size(); ++t) {
    const int8_t* row = q + t * size_t(dim);
    int64_t abs = 0;
    int32_t sum = 0;
    for (int j = 0; j < dim; ++j) {
      abs += std::abs(int(row[j]));
      if (j < body) sum += row[j];
    }
    const double scale = double(vecs[t].scale);
    p.item[t] = vecs[t].item;
    p.scale[t] = scale;
    p.errUnit[t] = double(abs) * std::fabs(scale);
    p.qsum[t] = sum;
    p.exactOnly[t] = !std::isfinite(scale);
    owns[size_t(p.item[t])] = 1;
  }
  p.scoredItems = int(std::count(owns.begin(), owns.end(), 1));
  return p;
}

void QuantizeWindowScalar(std::span<const float> window, Window8& w) {
  const size_t n = window.size();
  w.w.resize(n);
  w.biased.resize(n);
  w.wide.resize(n);
  double m = 0;
  for (float v : window) m = std::max(m, std::fabs(double(v)));
  w.maxAbs = m;
  w.step = m > 0 ? m / 127 : 0;
  const double inv = m > 0 ? 127 / m : 0;
  for (size_t j = 0; j < n; ++j) {
    const double x = double(window[j]);
    const int8_t r = int8_t(std::clamp(std::nearbyint(x * inv), -127.0, 127.0));
    w.wide[j] = x;
    w.w[j] = r;
    w.biased[j] = uint8_t(int(r) + 128);
  }
}

std::vector<ItemScore> SearchTwoStage(const Index& ix, std::span<const float> window, int topN, const Kernel& exact,
                                      const ApproxKernel& approx, size_t* rescored) {
  const SearchPlan& plan = IndexAccess::plan(ix);
  const auto& vecs = IndexAccess::vecs(ix);
  const size_t nt = vecs.size(), ni = IndexAccess::items(ix).size();
  Window8 w8;
  QuantizeWindow(window, w8);
  // Each item's exact best is at least the highest lower bound of its
  // templates; the topN-th highest of those bounds is a floor that every
  // item of the result reaches.
  std::vector<int32_t> a;
  std::vector<double> hi, itemLo;
  FirstStage(ix, plan, w8, a, hi, itemLo, approx);
  const double floor = nthLargest(itemLo, size_t(topN));

  // A template matters when it can reach the floor and its item's own best
  // (an equal score may still be the earlier template).
  std::vector<uint32_t> list;
  for (size_t t = 0; t < nt; ++t)
    if (hi[t] >= floor && hi[t] >= itemLo[size_t(plan.item[t])]) list.push_back(uint32_t(t));

  if (rescored) *rescored = list.size();
  std::vector<double> scores;
  Rescore(ix, list, w8, exact, scores);
  std::vector<double> best(ni, -kInf);
  std::vector<int> bestT(ni, -1);
  for (size_t i = 0; i < list.size(); ++i) {
    const size_t it = size_t(plan.item[list[i]]);
    if (scores[i] > best[it]) {
      best[it] = scores[i];
      bestT[it] = int(list[i]);
    }
  }
  return Rank(ix, best, bestT, topN);
}

}  // namespace internal
}  // namespace cw::index
