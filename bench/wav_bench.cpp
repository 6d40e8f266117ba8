// Reading and writing one minute of 48 kHz mono audio in memory.
#include <benchmark/benchmark.h>

#include "internal/wav/wav.h"

namespace {

// One minute is 48000 × 60 = 2,880,000 samples, or 5,760,000 bytes at two bytes each.
constexpr size_t kSamples = 48000 * 60;

std::vector<int16_t> samples() {
  std::vector<int16_t> s(kSamples);
  // The mask keeps the low 15 bits, so values stay within 0 to 32767 and fit int16_t: i = 5 gives
  // 39595, stored as 6827. The pattern is the same on each run.
  for (size_t i = 0; i < s.size(); i++) s[i] = int16_t((i * 7919) & 0x7FFF);
  return s;
}

void BM_WriteInt16(benchmark::State& state) {
  const auto s = samples();
  std::string out;
  for (auto _ : state) {
    out.clear();
    cw::wav::StringWriter w(out);
    if (!cw::wav::WriteInt16(w, 48000, 1, s)) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(out.data());
  }
  // Counts sample bytes only, without the header; BM_Read counts the whole file.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSamples * 2));
}
BENCHMARK(BM_WriteInt16)->Unit(benchmark::kMillisecond);

void BM_Read(benchmark::State& state) {
  std::string file;
  cw::wav::StringWriter w(file);
  (void)cw::wav::WriteInt16(w, 48000, 1, samples());
  for (auto _ : state) {
    cw::wav::BytesReader r(file);
    auto a = cw::wav::Read(r);
    if (!a) state.SkipWithError(a.error().c_str());
    benchmark::DoNotOptimize(a->Samples.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond);

}  // namespace
