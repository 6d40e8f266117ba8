#include "internal/library/store_layout.h"

#include <algorithm>

namespace cw::library {

SaveLayout LayoutSave(const std::vector<KeptSpan>& spans, const std::vector<KeptRef>& records, uint64_t end) {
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

  // Runs of written spans that lie next to each other: [start, end) in the
  // old file, and how far a record in each declares bytes.
  struct run {
    uint64_t start = 0, end = 0, reach = 0;
    bool late = false;  // a record declares bytes past its end
  };
  std::vector<run> runs;
  std::vector<size_t> runOf(spans.size());
  for (size_t k = 0; k < spans.size(); k++) {
    if (!written[k]) continue;
    const bool joins = !runs.empty() && k > 0 && written[k - 1] && spans[k - 1].at + spans[k - 1].length == spans[k].at;
    if (!joins) runs.push_back({spans[k].at, 0, 0});
    runOf[k] = runs.size() - 1;
    runs.back().end = runs.back().reach = spans[k].at + spans[k].length;
  }
  SaveLayout out;
  for (size_t i = 0; i < records.size(); i++) {
    const KeptRef& r = records[i];
    if (r.dropped) continue;
    SaveLayout::Placed p;
    p.record = i;
    if (auto k = spanOf(r.at)) {
      p.span = *k;
      p.offset = r.at - spans[*k].at;
      run& n = runs[runOf[*k]];
      if (r.declaredEnd > n.end) n.late = true;
      n.reach = std::max(n.reach, std::min(r.declaredEnd, std::max(end, n.end)));
    }
    out.records.push_back(p);
  }

  // The ranges that go after the items' entries: from each run that
  // reaches past itself to as far as it reaches, to the end of a run it
  // reaches into; ranges that meet are one.
  std::vector<KeptSpan> after;
  for (size_t n = 0; n < runs.size(); n++) {
    if (!runs[n].late) continue;
    uint64_t to = runs[n].reach;
    for (size_t m = n; m < runs.size(); m++) {
      if (runs[m].start >= to) break;
      to = std::max(to, runs[m].reach);  // a run it takes along may reach further
    }
    if (!after.empty() && after.back().at + after.back().length >= runs[n].start) {
      after.back().length = std::max(after.back().at + after.back().length, to) - after.back().at;
    } else {
      after.push_back({runs[n].start, to - runs[n].start});
    }
  }
  auto inAfter = [&](uint64_t at) {
    auto next = std::upper_bound(after.begin(), after.end(), at, [](uint64_t a, const KeptSpan& s) { return a < s.at; });
    return next != after.begin() && at - std::prev(next)->at < std::prev(next)->length;
  };
  for (size_t k = 0; k < spans.size(); k++)
    if (written[k] && !inAfter(spans[k].at)) out.before.push_back(k);
  out.after = std::move(after);
  return out;
}

}  // namespace cw::library
