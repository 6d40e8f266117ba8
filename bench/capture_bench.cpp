// Packet conversion to 16 bits: the capture thread's only per-sample work.
// A 10 ms stereo packet at 48 kHz is 960 samples.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "internal/capture/capture_internal.h"

namespace {

using cw::capture::SampleFormat;

void convert(benchmark::State& state, const SampleFormat& f, std::vector<uint8_t> data) {
  const int64_t frames = int64_t(data.size()) / (f.Channels * ((f.BitsPerSample + 7) / 8));
  const int64_t bytesPer = f.Channels * ((f.BitsPerSample + 7) / 8);
  std::vector<int16_t> out;
  for (auto _ : state) {
    out.clear();
    cw::capture::appendPacket(out, data.data(), data.size(), frames * f.Channels, frames, bytesPer, f);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * frames * f.Channels);
}

void BM_Float32Stereo(benchmark::State& state) {
  std::vector<float> v(size_t(state.range(0)) * 2);
  for (size_t i = 0; i < v.size(); ++i) v[i] = float(std::sin(double(i) * 0.01) * 0.8);
  std::vector<uint8_t> b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  convert(state, SampleFormat{0xFFFE, 48000, 2, 32, true, true}, std::move(b));
}
BENCHMARK(BM_Float32Stereo)->Arg(480)->Arg(48000);

void BM_Int24Stereo(benchmark::State& state) {
  std::vector<uint8_t> b(size_t(state.range(0)) * 2 * 3);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 37);
  convert(state, SampleFormat{0xFFFE, 48000, 2, 24, false, true}, std::move(b));
}
BENCHMARK(BM_Int24Stereo)->Arg(480);

}  // namespace
