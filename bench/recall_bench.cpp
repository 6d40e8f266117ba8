// The recall ring sits on the recognition path: every 20 ms block is
// converted and pushed, and a save copies the whole ring.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "internal/recall/recaller.h"

namespace {

void BM_PushBlock960(benchmark::State& state) {
  cw::recall::Recaller r(30, nullptr);
  std::vector<float> block(960);
  for (size_t i = 0; i < block.size(); ++i) block[i] = float(0.5 * std::sin(double(i) * 0.05));
  for (auto _ : state) r.PushBlock(block);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(block.size()));
}
BENCHMARK(BM_PushBlock960);

void BM_Snapshot30s(benchmark::State& state) {
  cw::recall::Ring ring(30);
  std::vector<int16_t> fill(size_t(ring.Cap()) + 12345, 7);
  ring.Push(fill);
  ring.Push(std::vector<int16_t>(1000, 3));  // the held samples wrap
  for (auto _ : state) benchmark::DoNotOptimize(ring.Snapshot());
  state.SetBytesProcessed(int64_t(state.iterations()) * ring.Cap() * 2);
}
BENCHMARK(BM_Snapshot30s);

}  // namespace
