#include "internal/index/index_testing.h"

#include "internal/base/error.h"
#include "internal/index/index_internal.h"

namespace cw::index::testing {

IndexPtr FromRaw(int dim, const std::vector<RawItem>& items) {
  auto ix = IndexAccess::Make();
  IndexAccess::params(*ix) = dsp::DefaultParams();
  IndexAccess::fp(*ix) = dsp::DefaultParams().Fingerprint().value_or("");
  IndexAccess::dim(*ix) = dim;
  for (const auto& it : items) {
    Index::Item rec{it.id, it.name, int(it.templates.size()), int(IndexAccess::vecs(*ix).size()), 0,
                    it.threshold, it.cooldownMs};
    const int pos = int(IndexAccess::items(*ix).size());
    for (size_t s = 0; s < it.templates.size(); ++s) {
      const auto& t = it.templates[s];
      if (t.q.size() != size_t(dim)) Fatal("index testing: template length differs from dim");
      auto& q = IndexAccess::q(*ix);
      q.insert(q.end(), t.q.begin(), t.q.end());
      IndexAccess::vecs(*ix).push_back({t.scale, pos, t.sampleFile, int(s)});
    }
    IndexAccess::items(*ix).push_back(rec);
  }
  return ix;
}

}  // namespace cw::index::testing
