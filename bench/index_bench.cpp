// Index search speed against the template count, per dot-product kernel,
// beside the time to merely read the same template bytes once (the memory
// bound of a search).
#include <benchmark/benchmark.h>
#include <emmintrin.h>

#include <map>
#include <random>

#include "internal/dsp/analyzer.h"
#include "internal/index/index.h"
#include "internal/index/index_internal.h"
#include "internal/index/index_testing.h"

namespace {

using namespace cw::index;

constexpr int kDim = 2048;  // the default parameters' window
constexpr int kPerItem = 4;

struct Fixture {
  IndexPtr ix;
  std::vector<int8_t> bytes;  // the same values as one block
  std::vector<float> window;
};

const Fixture& fixture(int templates) {
  static std::map<int, Fixture> cache;
  auto it = cache.find(templates);
  if (it != cache.end()) return it->second;
  std::mt19937 rng{static_cast<uint32_t>(templates)};
  std::normal_distribution<float> nd(0, 1);
  std::vector<testing::RawItem> items;
  Fixture f;
  for (int t = 0; t < templates; ++t) {
    if (t % kPerItem == 0) items.push_back({"id" + std::to_string(t), "item", 0.75, 0, {}});
    std::vector<float> v(kDim);
    for (auto& x : v) x = nd(rng);
    auto q = Quantize(v);
    f.bytes.insert(f.bytes.end(), q.Q.begin(), q.Q.end());
    items.back().templates.push_back({q.Q, q.Scale, "samples/0001.wav"});
  }
  f.ix = testing::FromRaw(kDim, items);
  f.window.resize(kDim);
  for (auto& x : f.window) x = nd(rng) / 45;
  return cache.emplace(templates, std::move(f)).first->second;
}

void BM_Search(benchmark::State& st) {
  const auto& f = fixture(int(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(f.ix->Search(f.window, 5));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(f.bytes.size()));
  st.SetLabel(internal::BestKernel().name);
}

void BM_SearchKernel(benchmark::State& st) {
  const auto& f = fixture(int(st.range(0)));
  auto ks = internal::AvailableKernels();
  const int k = int(st.range(1));
  if (k >= int(ks.size()) + 1) {
    st.SkipWithError("kernel not available on this CPU");
    return;
  }
  const internal::Kernel* kern = k == 0 ? nullptr : &ks[size_t(k - 1)];
  for (auto _ : st) benchmark::DoNotOptimize(internal::SearchWith(*f.ix, f.window, 5, kern));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(f.bytes.size()));
  st.SetLabel(kern ? kern->name : "reference");
}

// Reads every template byte once and sums them: no search is faster than this.
void BM_ReadBytesOnce(benchmark::State& st) {
  const auto& f = fixture(int(st.range(0)));
  const auto* p = reinterpret_cast<const __m128i*>(f.bytes.data());
  const size_t n = f.bytes.size() / 16;
  for (auto _ : st) {
    __m128i a0 = _mm_setzero_si128(), a1 = a0, zero = a0;
    for (size_t i = 0; i + 1 < n; i += 2) {
      a0 = _mm_add_epi64(a0, _mm_sad_epu8(_mm_loadu_si128(p + i), zero));
      a1 = _mm_add_epi64(a1, _mm_sad_epu8(_mm_loadu_si128(p + i + 1), zero));
    }
    benchmark::DoNotOptimize(_mm_add_epi64(a0, a1));
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(f.bytes.size()));
}

// What the match command does with a 10 s recording: analyse it whole, then
// search every window position (1,844 windows) against the templates.
void BM_Match10s(benchmark::State& st) {
  const auto& f = fixture(int(st.range(0)));
  std::mt19937 rng{5};
  std::normal_distribution<float> nd(0, 0.1f);
  std::vector<float> rec(480000);
  for (auto& x : rec) x = nd(rng);
  for (auto _ : st) {
    auto an = cw::dsp::NewAnalyzer(cw::dsp::DefaultParams());
    an->Push(rec);
    double best = -2;
    for (int64_t k = 31; k < an->FrameCount(); ++k) {
      auto w = an->WindowAt(k);
      for (const auto& s : f.ix->Search(*w, 0)) best = std::max(best, s.Score.Float());
    }
    benchmark::DoNotOptimize(best);
  }
}

BENCHMARK(BM_Search)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadBytesOnce)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchKernel)
    ->ArgsProduct({{1000, 10000}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Match10s)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
