#include "internal/library/store_layout.h"

#include <algorithm>

namespace cw::library {

SaveLayout LayoutSave(const std::vector<KeptSpan>& spans, const std::vector<KeptRef>& records, uint64_t prefix,
                      uint64_t end, size_t items) {
  // The span holding an offset, if one does.
  auto spanOf = [&](uint64_t at) -> std::optional<size_t> {
    auto next = std::upper_bound(spans.begin(), spans.end(), at, [](uint64_t a, const KeptSpan& s) { return a < s.at; });
    if (next == spans.begin()) return std::nullopt;
    const size_t k = size_t(std::prev(next) - spans.begin());
    if (at - spans[k].at < spans[k].length) return k;
    return std::nullopt;
  };
  auto before = [&](size_t k) { return spans[k].at < prefix; };
  std::vector<bool> staysHere(spans.size()), droppedHere(spans.size());
  for (const auto& r : records)
    if (auto k = spanOf(r.at)) (r.dropped ? droppedHere : staysHere)[*k] = true;
  std::vector<bool> written(spans.size());
  for (size_t k = 0; k < spans.size(); k++) written[k] = before(k) || staysHere[k] || !droppedHere[k];

  SaveLayout out;
  // Runs of written spans after the prefix that lie next to each other:
  // [start, end) in the old file, and how far a record in each declares
  // bytes (to the old directory at most, which a save writes anew after them).
  struct run {
    uint64_t start = 0, end = 0, reach = 0;
  };
  std::vector<run> runs;
  std::vector<size_t> runOf(spans.size());
  for (size_t k = 0; k < spans.size(); k++) {
    if (!written[k]) continue;
    if (before(k)) {
      out.prefix.push_back(k);
      continue;
    }
    const bool joins = !runs.empty() && written[k - 1] && !before(k - 1) && spans[k - 1].at + spans[k - 1].length == spans[k].at;
    if (!joins) runs.push_back({spans[k].at, 0, 0});
    runOf[k] = runs.size() - 1;
    runs.back().end = runs.back().reach = spans[k].at + spans[k].length;
  }
  for (size_t i = 0; i < records.size(); i++) {
    const KeptRef& r = records[i];
    if (r.dropped) continue;
    SaveLayout::Placed p;
    p.record = i;
    if (auto k = spanOf(r.at)) {
      p.span = *k;
      p.offset = r.at - spans[*k].at;
      if (!before(*k)) {
        run& n = runs[runOf[*k]];
        n.reach = std::max(n.reach, std::min(r.declaredEnd, std::max(end, n.end)));
      }
    }
    out.records.push_back(p);
  }

  // Each run, from its start to as far as it reaches and to the end of a run
  // it reaches into; ranges that meet are one. Within a range, what is no
  // written span is zeros.
  std::vector<KeptSpan> ranges;
  for (size_t n = 0; n < runs.size(); n++) {
    uint64_t to = runs[n].reach;
    for (size_t m = n + 1; m < runs.size() && runs[m].start < to; m++) to = std::max(to, runs[m].reach);
    if (!ranges.empty() && ranges.back().at + ranges.back().length >= runs[n].start) {
      ranges.back().length = std::max(ranges.back().at + ranges.back().length, to) - ranges.back().at;
    } else {
      ranges.push_back({runs[n].start, to - runs[n].start});
    }
  }
  size_t k = 0;
  for (const auto& r : ranges) {
    while (k < spans.size() && spans[k].at < r.at) k++;
    for (uint64_t at = r.at, to = r.at + r.length; at < to;) {
      const bool here = k < spans.size() && spans[k].at == at;
      if (here && written[k]) {
        out.late.push_back({k, at, spans[k].length});
        at += spans[k++].length;
        continue;
      }
      const uint64_t next = std::min(to, here ? at + spans[k].length : k < spans.size() ? spans[k].at : to);
      if (here) k++;
      if (!out.late.empty() && !out.late.back().span && out.late.back().at + out.late.back().length == at) {
        out.late.back().length += next - at;
      } else {
        out.late.push_back({std::nullopt, at, next - at});
      }
      at = next;
    }
  }

  out.directory.push_back(0);
  std::vector<size_t> later;
  for (size_t i = 0; i < out.records.size(); i++)
    (records[out.records[i].record].itemName ? out.directory : later).push_back(items + i);
  for (size_t e = 1; e < items; e++) out.directory.push_back(e);
  out.directory.insert(out.directory.end(), later.begin(), later.end());
  return out;
}

}  // namespace cw::library
