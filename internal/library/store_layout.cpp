#include "internal/library/store_layout.h"

#include <algorithm>

namespace cw::library {

SaveLayout LayoutSave(const std::vector<KeptSpan>& spans, const std::vector<KeptRef>& records) {
  // The span holding an offset, if one does.
  auto spanOf = [&](uint64_t at) -> std::optional<size_t> {
    auto next = std::upper_bound(spans.begin(), spans.end(), at, [](uint64_t a, const KeptSpan& s) { return a < s.at; });
    if (next == spans.begin()) return std::nullopt;
    const size_t k = size_t(std::prev(next) - spans.begin());
    if (at - spans[k].at < spans[k].length) return k;
    return std::nullopt;
  };
  std::vector<bool> staysHere(spans.size()), droppedHere(spans.size());
  for (const auto& r : records)
    if (auto k = spanOf(r.at)) (r.dropped ? droppedHere : staysHere)[*k] = true;
  std::vector<bool> written(spans.size());
  for (size_t k = 0; k < spans.size(); k++) written[k] = staysHere[k] || !droppedHere[k];

  // Runs of written spans that lie next to each other, and whether a record
  // of a run declares bytes past its end.
  std::vector<size_t> runOf(spans.size());
  std::vector<uint64_t> runEnd;
  size_t runs = 0;
  for (size_t k = 0; k < spans.size(); k++) {
    if (!written[k]) continue;
    const bool joins = runs > 0 && k > 0 && written[k - 1] && spans[k - 1].at + spans[k - 1].length == spans[k].at;
    if (!joins) {
      runs++;
      runEnd.push_back(0);
    }
    runOf[k] = runs - 1;
    runEnd[runs - 1] = spans[k].at + spans[k].length;
  }
  std::vector<bool> late(runs);
  SaveLayout out;
  for (size_t i = 0; i < records.size(); i++) {
    const KeptRef& r = records[i];
    if (r.dropped) continue;
    SaveLayout::Placed p;
    p.record = i;
    if (auto k = spanOf(r.at)) {
      p.span = *k;
      p.offset = r.at - spans[*k].at;
      if (r.declaredEnd > runEnd[runOf[*k]]) late[runOf[*k]] = true;
    }
    out.records.push_back(p);
  }
  for (size_t k = 0; k < spans.size(); k++)
    if (written[k]) (late[runOf[k]] ? out.after : out.before).push_back(k);
  return out;
}

}  // namespace cw::library
