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
  // A non-finite window value would turn the vector kernels' 0 x inf terms
  // into NaN where the reference passes over zero template values.
  bool finite = true;
  for (float v : window)
    if (!std::isfinite(v)) {
      finite = false;
      break;
    }
  return internal::SearchWith(*this, window, topN, finite ? &internal::BestKernel() : nullptr);
}

namespace internal {

std::vector<ItemScore> SearchWith(const Index& ix, std::span<const float> window, int topN,
                                  const Kernel* kernel) {
  const int dim = ix.Dim();
  const auto& items = IndexAccess::items(ix);
  const auto& vecs = IndexAccess::vecs(ix);
  const int8_t* q = IndexAccess::q(ix).data();
  if (window.size() != size_t(dim) || vecs.empty()) return {};

  std::vector<double> best(items.size(), -std::numeric_limits<double>::infinity());
  std::vector<int> bestT(items.size(), -1);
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

  std::vector<size_t> cand;
  cand.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i)
    if (bestT[i] != -1) cand.push_back(i);
  std::stable_sort(cand.begin(), cand.end(), [&](size_t a, size_t b) { return best[a] > best[b]; });
  if (topN > 0 && size_t(topN) < cand.size()) cand.resize(size_t(topN));

  std::vector<ItemScore> out;
  out.reserve(cand.size());
  for (size_t i : cand) out.push_back({items[i].id, items[i].name, {best[i], bestT[i]}});
  return out;
}

}  // namespace internal
}  // namespace cw::index
