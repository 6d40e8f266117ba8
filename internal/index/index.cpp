#include "internal/index/index.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "internal/index/index_internal.h"

namespace cw::index {

std::vector<std::string> Index::Items() const {
  std::vector<std::string> ids;
  ids.reserve(items_.size());
  for (const auto& it : items_) ids.push_back(it.id);
  return ids;
}

TemplateSource Index::ItemAt(int t) const {
  if (t < 0 || size_t(t) >= vecs_.size()) return {};
  return {vecs_[size_t(t)].sampleFile, vecs_[size_t(t)].sampleIndex};
}

double Index::Threshold(std::string_view id) const {
  for (const auto& it : items_)
    if (it.id == id) return it.threshold;
  return 0;
}

int Index::CooldownMs(std::string_view id) const {
  for (const auto& it : items_)
    if (it.id == id) return it.cooldownMs;
  return 0;
}

IndexStats Index::Stats() const { return {int(items_.size()), int(vecs_.size()), dim_}; }

std::string Index::LibraryPath() const { return build_ ? build_->LibraryPath : std::string(); }

std::vector<ItemScore> Index::Search(std::span<const float> window, int topN) const {
  if (window.size() != size_t(dim_) || vecs_.empty()) return {};
  // A non-finite window value would turn the vector kernels' 0 x inf terms
  // into NaN where the reference passes over zero template values.
  for (float v : window)
    if (!std::isfinite(v)) return internal::SearchWith(*this, window, topN, nullptr);
  if (vecs_.size() >= internal::kPrefilterMinTemplates && topN > 0) {
    const auto& plan = IndexAccess::plan(*this);
    if (plan.usable && topN < plan.scoredItems)
      return internal::SearchTwoStage(*this, window, topN, internal::BestKernel(), internal::BestApproxKernel());
  }
  return internal::SearchWith(*this, window, topN, &internal::BestKernel());
}

namespace internal {

void ScoreItems(const Index& ix, std::span<const float> window, const Kernel* kernel, std::vector<double>& best,
                std::vector<int>& bestT) {
  const int dim = ix.Dim();
  const auto& vecs = IndexAccess::vecs(ix);
  const int8_t* q = IndexAccess::q(ix).data();
  best.assign(IndexAccess::items(ix).size(), -std::numeric_limits<double>::infinity());
  bestT.assign(best.size(), -1);
  std::vector<double> wide;
  if (kernel) wide.assign(window.begin(), window.end());

  auto take = [&](size_t t, double d) {
    double score = d * double(vecs[t].scale);
    if (score > 1) score = 1;
    if (score < -1) score = -1;
    size_t it = size_t(vecs[t].item);
    if (score > best[it]) {
      best[it] = score;
      bestT[it] = int(t);
    }
  };
  size_t t = 0;
  if (kernel) {
    double d[2];
    for (; t + 1 < vecs.size(); t += 2) {
      kernel->dot2(q + t * size_t(dim), q + (t + 1) * size_t(dim), wide.data(), dim, d);
      take(t, d[0]);
      take(t + 1, d[1]);
    }
  }
  for (; t < vecs.size(); ++t) {
    const int8_t* row = q + t * size_t(dim);
    if (kernel) {
      // The pair form again, so that a template left over from the pairs sums
      // in the same order as its equals inside a pair and ties stay exact.
      double d[2];
      kernel->dot2(row, row, wide.data(), dim, d);
      take(t, d[0]);
    } else {
      take(t, DotReference(row, window.data(), dim));
    }
  }
}

std::vector<ItemScore> Rank(const Index& ix, const std::vector<double>& best, const std::vector<int>& bestT,
                            int topN) {
  const auto& items = IndexAccess::items(ix);
  std::vector<size_t> cand;
  cand.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i)
    if (bestT[i] != -1) cand.push_back(i);
  // Higher scores first, equal ones in item order: what a stable sort by
  // score gives, so only the first topN need to be put in order.
  auto before = [&](size_t a, size_t b) { return best[a] > best[b] || (best[a] == best[b] && a < b); };
  if (topN > 0 && size_t(topN) < cand.size()) {
    std::partial_sort(cand.begin(), cand.begin() + topN, cand.end(), before);
    cand.resize(size_t(topN));
  } else {
    std::sort(cand.begin(), cand.end(), before);
  }

  std::vector<ItemScore> out;
  out.reserve(cand.size());
  for (size_t i : cand) out.push_back({items[i].id, items[i].name, {best[i], bestT[i]}});
  return out;
}

std::vector<ItemScore> SearchWith(const Index& ix, std::span<const float> window, int topN,
                                  const Kernel* kernel) {
  if (window.size() != size_t(ix.Dim()) || IndexAccess::vecs(ix).empty()) return {};
  std::vector<double> best;
  std::vector<int> bestT;
  ScoreItems(ix, window, kernel, best, bestT);
  return Rank(ix, best, bestT, topN);
}

}  // namespace internal
}  // namespace cw::index
