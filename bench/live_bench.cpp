// The live engine end to end: an unpaced file replay of 60 s (and of ten
// minutes, for memory) through a file source, with 20, 1,000 and 10,000
// templates and every window searched (the silence gate far below the
// recording's noise bed), reporting the real-time factor, the processing
// time per 20 ms of audio and the peak resident size; the time from an
// effect's onset to its event in audio time (deterministic with a file
// source); and opening a replay file alone: decode and conversion time per
// minute of 48 kHz stereo 16-bit audio and, in a child process of its own,
// the peak memory it takes beside the decoded mono samples, for the file
// source's conversion and for the general conversion narrowed afterwards.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "internal/base/allocator.h"
#include "internal/audio/audio.h"
#include "internal/base/files.h"
#include "internal/index/index.h"
#include "internal/index/index_internal.h"
#include "internal/library/library.h"
#include "internal/live/engine.h"
#include "internal/live/source.h"
#include "internal/wav/wav.h"

namespace {

// The program's allocator setting, so that the figures are the program's.
const bool kAllocatorSet = (cw::KeepFreedMemory(), true);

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

// Mono, or with channels > 1 the same samples in every channel.
std::string writeWav(const std::string& name, const std::vector<float>& x, int channels = 1) {
  std::vector<int16_t> s(x.size() * size_t(channels));
  for (size_t i = 0; i < s.size(); ++i) s[i] = wav::ClampInt16(x[i / size_t(channels)]);
  const std::string p = tmpDir() + "/" + name;
  if (!wav::WriteInt16File(p, kRate, channels, s)) std::abort();
  return p;
}

// seconds of a quiet noise bed with the chirp at 1 s of every 2 s period.
std::string recording(int seconds, int channels = 1) {
  static std::map<std::pair<int, int>, std::string> cache;
  if (auto it = cache.find({seconds, channels}); it != cache.end()) return it->second;
  std::mt19937 rng{1};
  std::normal_distribution<float> nd(0, 0.001f);
  std::vector<float> x(size_t(seconds) * kRate);
  for (auto& v : x) v = nd(rng);
  const auto c = chirp(kRate / 2);
  for (int p = 0; p + 2 <= seconds; p += 2) {
    const size_t at = size_t((p + kOnsetS) * kRate);
    for (size_t i = 0; i < c.size(); ++i) x[at + i] += c[i];
  }
  return cache[{seconds, channels}] = writeWav(Sprintf("rec%d-%d.wav", seconds, channels), x, channels);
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
  const auto realQ = A::q(*real);
  A::q(*ix).assign(realQ.begin(), realQ.end());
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
    live::Options opts;
    opts.MatchOptions = match::DefaultOptions();
    opts.MatchOptions->SilenceDBFS = -200;  // every window is searched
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
        opts);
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
  state.counters["windows"] = double(last.Windows);
  state.counters["silentWindows"] = double(last.SilentWindows);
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

// Opening a file source: reading and converting a 48 kHz stereo 16-bit file.
void BM_FileSourceOpen(benchmark::State& state) {
  const int seconds = int(state.range(0));
  const std::string path = recording(seconds, 2);
  double ms = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto src = live::NewFileSource(path, false);
    ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!src) std::abort();
  }
  state.counters["msPerMinute"] = ms / double(state.iterations()) * 60 / seconds;
}

// What an opening costs in a fresh process (a child, so that no earlier
// allocation hides it): the growth of the peak resident size over the
// resident size before the call, against the decoded mono floats, and the
// time per minute of audio.
// range(1): 0 the file source, 1 what it did before: the general conversion
// narrowed to float afterwards.
void BM_FileOpenPeakMemory(benchmark::State& state) {
  const int seconds = int(state.range(0));
  const bool general = state.range(1) == 1;
  const std::string path = recording(seconds, 2);
  double peak = 0, ms = 0;
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
      const double before = rssMiB();
      const auto t0 = std::chrono::steady_clock::now();
      bool ok;
      if (general) {
        auto bytes = cw::ReadFile(path);
        auto c = audio::Convert(*bytes, "rec.wav");
        std::vector<float> mono(c->Mono48k.begin(), c->Mono48k.end());
        ok = !mono.empty();
      } else {
        ok = bool(live::NewFileSource(path, false));
      }
      const double figures[2] = {peakRSSMiB() - before,
                                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count()};
      (void)!write(fds[1], figures, sizeof figures);
      _exit(ok ? 0 : 1);
    }
    double figures[2] = {0, 0};
    (void)!read(fds[0], figures, sizeof figures);
    peak = figures[0];
    ms = figures[1];
    close(fds[0]);
    close(fds[1]);
    waitpid(pid, nullptr, 0);
  }
  const double monoMiB = double(seconds) * kRate * sizeof(float) / (1 << 20);
  state.counters["peakGrowthMiB"] = peak;
  state.counters["monoMiB"] = monoMiB;
  state.counters["ratio"] = peak / monoMiB;
  state.counters["msPerMinute"] = ms * 60 / seconds;
  state.SetLabel(general ? "Convert, then narrowed" : "NewFileSource");
}

}  // namespace

BENCHMARK(BM_FileSourceOpen)->Arg(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileOpenPeakMemory)->ArgsProduct({{600}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LiveReplay60s)->Arg(20)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LiveReplay10min)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OnsetToEvent)->Unit(benchmark::kMillisecond)->Iterations(1);
