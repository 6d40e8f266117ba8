// Analyzer throughput per noise method, as a multiple of real time, and the
// cost of one feature window.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>

#include "internal/dsp/analyzer.h"

namespace {

using cw::dsp::Analyzer;
using cw::dsp::DefaultParams;
using cw::dsp::Params;

constexpr int kRate = 48000;
constexpr int kSeconds = 60;
constexpr size_t kBlock = 960;

// Background noise with a tone and a loud event every few seconds.
const std::vector<float>& audio() {
  static const std::vector<float> x = [] {
    std::vector<float> v(size_t(kRate) * kSeconds);
    std::mt19937 rng(1);
    std::normal_distribution<float> g(0, 0.02f);
    for (size_t i = 0; i < v.size(); i++) {
      const double t = double(i) / kRate;
      double s = g(rng) + 0.05 * std::sin(2 * std::numbers::pi * 220 * t);
      if (std::fmod(t, 3.0) < 0.3) s += 0.4 * std::sin(2 * std::numbers::pi * 1800 * t);
      v[i] = float(s);
    }
    return v;
  }();
  return x;
}

Params withMethod(const char* m) {
  Params p = DefaultParams();
  p.Noise.Method = m;
  return p;
}

// 60 s pushed in 960-sample blocks, trimmed as a live owner does.
void pushAll(benchmark::State& state, const char* method) {
  const auto& x = audio();
  const Params p = withMethod(method);
  for (auto _ : state) {
    auto a = cw::dsp::NewAnalyzer(p);
    if (!a) {
      state.SkipWithError(a.error().c_str());
      return;
    }
    for (size_t i = 0; i < x.size(); i += kBlock) {
      a->Push(std::span<const float>(x).subspan(i, std::min(kBlock, x.size() - i)));
      a->Trim(64);
    }
    benchmark::DoNotOptimize(a->FrameCount());
  }
  state.counters["xRealTime"] = benchmark::Counter(double(kSeconds) * double(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}

void BM_AnalyzerOff(benchmark::State& s) { pushAll(s, "off"); }
void BM_AnalyzerHighpass(benchmark::State& s) { pushAll(s, "highpass"); }
void BM_AnalyzerSubtract(benchmark::State& s) { pushAll(s, "subtract"); }
BENCHMARK(BM_AnalyzerOff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzerHighpass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzerSubtract)->Unit(benchmark::kMillisecond);

// One normalised window over the newest 32 frames.
void BM_Window(benchmark::State& state) {
  auto a = cw::dsp::NewAnalyzer(DefaultParams());
  const auto& x = audio();
  a->Push(std::span<const float>(x).subspan(0, size_t(kRate)));
  for (auto _ : state) {
    auto w = a->Window();
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_Window)->Unit(benchmark::kMicrosecond);

// One power spectrum of a frame.
void BM_Spectrum(benchmark::State& state) {
  cw::dsp::fft plan(1024);
  std::vector<float> frame(audio().begin(), audio().begin() + 1024);
  std::vector<double> power(513);
  for (auto _ : state) {
    plan.spectrum(power, frame);
    benchmark::DoNotOptimize(power.data());
  }
}
BENCHMARK(BM_Spectrum)->Unit(benchmark::kMicrosecond);

}  // namespace
