// Open and Save of a library of about 50 MB (100 items, 5 one-second
// samples each, with an icon and two hint pictures per item).
#include <benchmark/benchmark.h>

#include "bench/library_fixture.h"

namespace {

using namespace cw::bench;

void BM_Open(benchmark::State& state) {
  LibraryFixture& f = libraryFixture();
  for (auto _ : state) {
    auto st = Open(f.file);
    if (!st) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(st);
  }
  state.counters["MB"] = double(fs::file_size(f.file)) / 1e6;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(f.file)));
}
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond);

void BM_Save(benchmark::State& state) {
  LibraryFixture& f = libraryFixture();
  auto st = Open(f.file);
  if (!st) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    if (!(*st)->Save()) state.SkipWithError("save failed");
  }
  state.counters["MB"] = double(fs::file_size(f.file)) / 1e6;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(f.file)));
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);

}  // namespace
