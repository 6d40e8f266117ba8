#include "internal/index/item_bests.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "internal/index/index_internal.h"

namespace cw::index {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
}

struct ItemBests::scratch {
  // Windows held back for one batched first stage, quantised, with labels.
  std::array<internal::Window8, internal::kBatch> w8;
  std::array<int64_t, internal::kBatch> at{};
  int held = 0;
  std::vector<int32_t> sums;  // kBatch x templates
  std::vector<double> hi, lo, scores;
  std::vector<uint32_t> list;
  std::vector<double> best;
  std::vector<int> bestT;
};

ItemBests::ItemBests(IndexPtr ix) : ix_(std::move(ix)), s_(std::make_unique<scratch>()) {
  const size_t n = ix_ ? IndexAccess::items(*ix_).size() : 0;
  score_.assign(n, -kInf);
  template_.assign(n, -1);
  at_.assign(n, 0);
  s_->bestT.assign(n, -1);
}

ItemBests::~ItemBests() = default;
ItemBests::ItemBests(ItemBests&&) noexcept = default;
ItemBests& ItemBests::operator=(ItemBests&&) noexcept = default;

void ItemBests::offer(size_t item, double score, int t, int64_t at) {
  if (score > score_[item]) {
    score_[item] = score;
    template_[item] = t;
    at_[item] = at;
  }
}

void ItemBests::Add(std::span<const float> window, int64_t at) {
  if (!ix_ || window.size() != size_t(ix_->Dim()) || ix_->Empty()) return;
  bool finite = true;
  for (float v : window)
    if (!std::isfinite(v)) {
      finite = false;
      break;
    }
  if (finite && IndexAccess::vecs(*ix_).size() >= internal::kPrefilterMinTemplates && IndexAccess::plan(*ix_).usable) {
    // Held back, so that the first stage reads every template once for a
    // batch of windows; they are scored in their order all the same.
    scratch& s = *s_;
    internal::QuantizeWindow(window, s.w8[size_t(s.held)]);
    s.at[size_t(s.held)] = at;
    if (++s.held == internal::kBatch) flush();
    return;
  }
  flush();
  addDirect(window, at, finite);
}

void ItemBests::flush() {
  scratch& s = *s_;
  if (s.held == 0) return;
  const Index& ix = *ix_;
  const internal::SearchPlan& plan = IndexAccess::plan(ix);
  const size_t nt = IndexAccess::vecs(ix).size();
  const internal::Window8* ws[internal::kBatch];
  for (int k = 0; k < s.held; ++k) ws[k] = &s.w8[size_t(k)];
  s.sums.resize(size_t(internal::kBatch) * nt);
  internal::BestApproxKernel().dotsBatch(IndexAccess::q(ix).data(), nt, ix.Dim(), ws, s.held, plan.qsum.data(),
                                         s.sums.data());
  for (int k = 0; k < s.held; ++k)
    addTwoStage(s.w8[size_t(k)], std::span<const int32_t>(s.sums).subspan(size_t(k) * nt, nt), s.at[size_t(k)]);
  s.held = 0;
}

void ItemBests::addDirect(std::span<const float> window, int64_t at, bool finite) {
  auto& best = s_->best;
  auto& bestT = s_->bestT;
  internal::ScoreItems(*ix_, window, finite ? &internal::BestKernel() : nullptr, best, bestT);
  for (size_t i = 0; i < best.size(); ++i)
    if (bestT[i] != -1) offer(i, best[i], bestT[i], at);
  bestT.assign(bestT.size(), -1);
}

// A template can change its item's record only when its bound lies above
// the item's best so far (an equal score keeps the earlier window) and it
// can be its item's best in this window.
void ItemBests::addTwoStage(const internal::Window8& w8, std::span<const int32_t> sums, int64_t at) {
  const Index& ix = *ix_;
  const internal::SearchPlan& plan = IndexAccess::plan(ix);
  const auto& vecs = IndexAccess::vecs(ix);
  const size_t nt = vecs.size();
  scratch& s = *s_;
  internal::BoundsFrom(ix, plan, w8, sums, s.hi, s.lo);
  s.list.clear();
  for (size_t t = 0; t < nt; ++t) {
    const size_t it = size_t(plan.item[t]);
    if (s.hi[t] > score_[it] && s.hi[t] >= s.lo[it]) s.list.push_back(uint32_t(t));
  }
  if (s.list.empty()) return;
  internal::Rescore(ix, s.list, w8, internal::BestKernel(), s.scores);

  // The window's best per item (the earliest template of equal scores), then
  // the item's record. The item bounds are done with: their storage serves.
  std::vector<double>& best = s.lo;
  for (uint32_t t : s.list) best[size_t(plan.item[t])] = -kInf;
  for (size_t i = 0; i < s.list.size(); ++i) {
    const size_t it = size_t(plan.item[s.list[i]]);
    if (s.scores[i] > best[it]) {
      best[it] = s.scores[i];
      s.bestT[it] = int(s.list[i]);
    }
  }
  for (uint32_t t : s.list) {
    const size_t it = size_t(plan.item[t]);
    if (s.bestT[it] != -1) offer(it, best[it], s.bestT[it], at);
    s.bestT[it] = -1;
  }
}

std::vector<ItemBests::Best> ItemBests::Ranked() {
  std::vector<Best> out;
  if (!ix_) return out;
  flush();
  const auto& items = IndexAccess::items(*ix_);
  std::unordered_map<std::string_view, size_t> byID;  // id -> position in out
  for (size_t i = 0; i < items.size(); ++i) {
    if (template_[i] == -1) continue;
    Best b{items[i].id, items[i].name, score_[i], template_[i], at_[i]};
    auto [it, fresh] = byID.try_emplace(b.ID, out.size());
    if (fresh) {
      out.push_back(b);
      continue;
    }
    Best& kept = out[it->second];
    if (b.Score > kept.Score || (b.Score == kept.Score && b.At < kept.At)) kept = b;
  }
  std::sort(out.begin(), out.end(), [](const Best& a, const Best& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.ID < b.ID;
  });
  return out;
}

}  // namespace cw::index
