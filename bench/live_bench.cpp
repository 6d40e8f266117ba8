// The live engine end to end: an unpaced file replay of 60 s (and of ten
// minutes, for memory) through a file source, with 100 and 1,000
// templates, reporting the real-time factor, the processing time per 20 ms
// of audio and the peak resident size; and the time from an effect's onset
// to its event in audio time (deterministic with a file source).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "internal/base/files.h"
#include "internal/index/index.h"
#include "internal/index/index_internal.h"
#include "internal/library/library.h"
#include "internal/live/engine.h"
#include "internal/live/source.h"
#include "internal/wav/wav.h"

namespace {

using namespace cw;

constexpr int kRate = 48000;
constexpr double kOnsetS = 1.0;  // the effect starts here in every recording's 2 s period

std::vector<float> chirp(size_t n) {
  std::vector<float> x(n);
  double ph = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / kRate;
    ph += 2 * M_PI * (400 + 6000 * t) / kRate;
    x[i] = float(0.6 * std::exp(-4 * t) * std::sin(ph));
  }
  return x;
}

std::string tmpDir() {
  static std::string d = [] {
    char t[] = "/tmp/cw-live-bench-XXXXXX";
    return std::string(mkdtemp(t));
  }();
  return d;
}

std::string writeWav(const std::string& name, const std::vector<float>& x) {
  std::vector<int16_t> s(x.size());
  for (size_t i = 0; i < x.size(); ++i) s[i] = wav::ClampInt16(x[i]);
  const std::string p = tmpDir() + "/" + name;
  if (!wav::WriteInt16File(p, kRate, 1, s)) std::abort();
  return p;
}

// seconds of a quiet noise bed with the chirp at 1 s of every 2 s period.
std::string recording(int seconds) {
  static std::map<int, std::string> cache;
  if (auto it = cache.find(seconds); it != cache.end()) return it->second;
  std::mt19937 rng{1};
  std::normal_distribution<float> nd(0, 0.001f);
  std::vector<float> x(size_t(seconds) * kRate);
  for (auto& v : x) v = nd(rng);
  const auto c = chirp(kRate / 2);
  for (int p = 0; p + 2 <= seconds; p += 2) {
    const size_t at = size_t((p + kOnsetS) * kRate);
    for (size_t i = 0; i < c.size(); ++i) x[at + i] += c[i];
  }
  return cache[seconds] = writeWav(Sprintf("rec%d.wav", seconds), x);
}

// The real chirp template plus random ones up to `templates`.
index::IndexPtr indexWith(int templates) {
  static std::map<int, index::IndexPtr> cache;
  if (auto it = cache.find(templates); it != cache.end()) return it->second;
  static index::IndexPtr real = [] {
    const std::string lib = tmpDir() + "/library.cwz";
    auto st = library::New(lib, "bench");
    const std::string w = writeWav("chirp.wav", chirp(kRate / 2));
    library::Item it;
    it.ID = "c0000001";
    it.Name = "chirp";
    it.Samples.resize(1);
    if (!st || !st->AddItem(&it, "", {*cw::ReadFile(w)}) || !st->Save()) std::abort();
    auto ix = index::BuildWithParams(lib, dsp::DefaultParams());
    if (!ix) std::abort();
    return *ix;
  }();
  using A = index::IndexAccess;
  auto ix = A::Make();
  A::params(*ix) = real->Params();
  A::fp(*ix) = real->Fingerprint();
  A::dim(*ix) = real->Dim();
  A::items(*ix) = A::items(*real);
  A::vecs(*ix) = A::vecs(*real);
  A::q(*ix) = A::q(*real);
  std::mt19937 rng{uint32_t(templates)};
  std::normal_distribution<float> nd(0, 1);
  while (int(A::vecs(*ix).size()) < templates) {
    std::vector<float> v(size_t(real->Dim()));
    double norm = 0;
    for (auto& x : v) {
      x = nd(rng);
      norm += double(x) * x;
    }
    for (auto& x : v) x = float(x / std::sqrt(norm));  // templates are unit vectors
    auto q = index::Quantize(v);
    const int pos = int(A::items(*ix).size());
    A::items(*ix).push_back({Sprintf("r%07d", pos), "random", 1, int(A::vecs(*ix).size()), 0, 0, 0});
    A::vecs(*ix).push_back({q.Scale, pos, "samples/0001.wav", 0});
    A::q(*ix).insert(A::q(*ix).end(), q.Q.begin(), q.Q.end());
  }
  return cache[templates] = ix;
}

double peakRSSMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_maxrss) / 1024.0;
}

double rssMiB() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// Unpaced replay of a recording of `seconds` through the engine.
void replay(benchmark::State& state, int seconds) {
  const int templates = int(state.range(0));
  auto ix = indexWith(templates);
  const std::string path = recording(seconds);
  live::Stats last;
  double rtf = 0, rssAt60 = 0, rssMax = 0;
  int64_t events = 0;
  double onsetToEventMs = 0;
  for (auto _ : state) {
    auto src = live::NewFileSource(path, false);
    if (!src) std::abort();
    std::vector<double> latencies;
    live::Engine* eng = nullptr;
    auto e = live::New(
        *src, ix,
        [&](const live::Tick& t) {
          const double rss = rssMiB();
          if (t.AudioTime.Seconds() >= 60 && rssAt60 == 0) rssAt60 = rss;
          rssMax = std::max(rssMax, rss);
        },
        [&](const match::Event& ev) {
          const double at = std::chrono::duration<double>(ev.Time - eng->Stats().StartedAt).count();
          latencies.push_back((at - (std::floor(at / 2) * 2 + kOnsetS)) * 1000);
        },
        live::Options{});
    if (!e) std::abort();
    eng = e->get();
    const auto t0 = std::chrono::steady_clock::now();
    if (!(*e)->Run(Context::Background())) std::abort();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    last = (*e)->Stats();
    rtf = last.AudioSeconds / wall;
    events = last.Events;
    double mx = 0;
    for (double l : latencies) mx = std::max(mx, l);
    onsetToEventMs = mx;
  }
  state.counters["realtimeFactor"] = rtf;
  state.counters["msPer20msAudio"] = last.MsPer20msAudio;
  state.counters["maxBlockMs"] = last.MaxBlockMs;
  state.counters["events"] = double(events);
  state.counters["expectedEvents"] = double(seconds / 2);
  state.counters["maxOnsetToEventMs"] = onsetToEventMs;
  state.counters["peakRSSMiB"] = peakRSSMiB();
  if (seconds > 60) {
    state.counters["rssAt60sMiB"] = rssAt60;
    state.counters["rssMaxMiB"] = rssMax;
  }
}

void BM_LiveReplay60s(benchmark::State& state) { replay(state, 60); }
void BM_LiveReplay10min(benchmark::State& state) { replay(state, 600); }

// Onset to event in audio time for one effect; one window + peak hold + one
// hop is 186.7 + 48 + 5.3 = 240 ms.
void BM_OnsetToEvent(benchmark::State& state) {
  auto ix = indexWith(100);
  std::vector<float> x(size_t(3 * kRate), 0.0f);
  const auto c = chirp(kRate / 2);
  std::copy(c.begin(), c.end(), x.begin() + kRate);
  const std::string path = writeWav("onset.wav", x);
  double ms = -1;
  for (auto _ : state) {
    auto src = live::NewFileSource(path, false);
    live::Engine* eng = nullptr;
    auto e = live::New(*src, ix, nullptr,
                       [&](const match::Event& ev) {
                         ms = std::chrono::duration<double>(ev.Time - eng->Stats().StartedAt).count() * 1000 - 1000;
                       },
                       live::Options{});
    eng = e->get();
    (void)(*e)->Run(Context::Background());
  }
  state.counters["onsetToEventMs"] = ms;
  state.counters["boundMs"] = 186.67 + 48 + 5.33;
}

}  // namespace

BENCHMARK(BM_LiveReplay60s)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LiveReplay10min)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OnsetToEvent)->Unit(benchmark::kMillisecond)->Iterations(1);
