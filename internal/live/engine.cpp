/*
 * Takes audio blocks through feature analysis and matching, and reports ticks and events by
 * callback. A forwarder thread moves blocks from the source into a bounded queue, and the thread
 * that called Run processes them hop by hop; preset frames skip both thread and queue. New settles
 * options, parameters and gate, and Run works once for each engine. The analyzer and tick state
 * belong to the processing thread, while mu guards the counters that Stats copies for callers.
 */
#include "internal/live/engine.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "internal/base/canonical_audio.h"
#include "internal/base/scope.h"
#include "internal/base/strings.h"

namespace cw::live {

namespace {

constexpr int64_t kRate = kCanonicalRate;  // audio positions are counted at this rate
constexpr size_t kPresetBlock = kCanonicalBlock;
constexpr auto kHeapEvery = std::chrono::milliseconds(500);

}  // namespace

// Zero means unset here, so a silence gate of exactly 0 dBFS can't be asked for. MatchOptions is
// filled on return, which is why the engine dereferences it without a check; its TopN is
// overwritten by the live one.
live::Options withDefaults(live::Options o) {
  if (o.TopN < 1) o.TopN = 8;
  if (o.TickEvery.ns <= 0) o.TickEvery = std::chrono::milliseconds(50);
  if (o.SilenceDBFS == 0) o.SilenceDBFS = match::DefaultOptions().SilenceDBFS;
  if (o.QueueBlocks < 1) o.QueueBlocks = 16;
  if (o.KeepFrames < 1) o.KeepFrames = 2 * dsp::DefaultParams().WindowFrames;
  match::Options m = o.MatchOptions.value_or(match::DefaultOptions());
  if (m.SilenceDBFS == 0) m.SilenceDBFS = o.SilenceDBFS;
  m.TopN = o.TopN;
  o.MatchOptions = m;
  return o;
}

cw::Duration audioTime(int64_t position) {
  // position x 1e9 / 48000 without overflow for any realistic run.
  const int64_t whole = position / kRate;
  // At 48000, position 72000 gives whole 1 and rest 24000, so 1.5 s. Multiplying the position
  // directly would overflow int64 after about 53 hours of audio.
  const int64_t rest = position % kRate;
  return cw::Duration(whole * 1000000000 + rest * 1000000000 / kRate);
}

std::string shortFP(const std::string& fp) {
  if (fp.size() <= 16) return fp;
  return fp.substr(0, 16) + "…";
}

std::string Stats::Summary() const {
  return Sprintf("块 %d / 采样 %.1f s / 窗口 %d / tick %d / 事件 %d / 丢帧 %d / 单块 %.2f ms(峰值 %.2f) / 每20ms %.2f ms",
                 Blocks, AudioSeconds, Windows, Ticks, Events, Dropped, AvgBlockMs, MaxBlockMs, MsPer20msAudio);
}

Engine::Engine(dsp::Analyzer a) : an(std::move(a)) {}

Engine::~Engine() = default;

Result<std::unique_ptr<Engine>> New(FrameSourcePtr src, index::IndexPtr ix, TickFunc onTick, EventFunc onEvent,
                                    live::Options opts) {
  opts = withDefaults(std::move(opts));
  dsp::Params p = ix ? ix->Params() : dsp::DefaultParams();
  if (!ix) p.Noise = dsp::DefaultNoiseParams();
  if (auto ok = p.Validate(); !ok) return Fail(Errorf("特征参数无效: %w", ok.error()));
  if (ix) {
    auto fp = p.Fingerprint();
    if (!fp) return Fail(Errorf("特征参数无效: %w", fp.error()));
    // Windows analysed with other parameters than the index was built with could not be compared
    // with it, so a mismatch is refused before an engine exists.
    if (*fp != ix->Fingerprint())
      return Fail(Sprintf("索引指纹 %s 与当前特征参数 %s 不一致，请重建索引", shortFP(ix->Fingerprint()), shortFP(*fp)));
  }
  auto an = dsp::NewAnalyzer(p);
  if (!an) return Fail(Errorf("初始化分析器失败: %w", an.error()));
  if (!src && opts.Frames.empty()) return Fail("live: 需要音频源或预置帧");

  std::unique_ptr<Engine> e(new Engine(std::move(*an)));
  e->src = std::move(src);
  e->ix = ix;
  e->params = p;
  e->matcher = std::make_shared<match::Engine>(ix, match::normalize(*opts.MatchOptions));
  e->opts = std::move(opts);
  e->onTick = std::move(onTick);
  e->onEvent = std::move(onEvent);
  e->queue = std::make_unique<BlockQueue>(size_t(e->opts.QueueBlocks));
  // 50 ms gives 2400 samples at 48000. An interval shorter than one sample becomes 1, which makes
  // each ready window tick.
  const int64_t ts = int64_t(e->opts.TickEvery.Seconds() * double(kRate));
  e->tickSamples = ts > 0 ? ts : 1;
  e->adaptive = e->opts.AdaptiveGate;
  e->gateDBFS = e->opts.MatchOptions->SilenceDBFS;
  e->gateShown = e->adaptive ? e->an.GateDBFS(e->opts.MatchOptions->SilenceDBFS) : e->gateDBFS;
  return e;
}

// A failed source start also uses up the single call. Cancellation returns success; a source's own
// error is returned only when its stream ends by itself.
Status Engine::Run(const Context& ctx) {
  {
    std::lock_guard lk(mu);
    if (started) return Fail("live: Engine.Run 只能调用一次");
    started = true;
    startWall = Now();
    startMono = std::chrono::steady_clock::now();
    stats.StartedAt = startWall;
  }
  auto [run, cancel] = Context::WithCancel(ctx);

  // Preset frames win over a source, which is then never started.
  if (!opts.Frames.empty()) {
    ScopeExit cancelRun(cancel);
    processAll();
    finish();
    return {};
  }

  if (auto st = src->Start(); !st) {
    cancel();
    return st;
  }

  // On every way out, also when a callback throws: the source is stopped,
  // the run cancelled (which frees a forwarder waiting on a full queue) and
  // the forwarder joined.
  std::thread forwarder;
  // Declared after the forwarder so that it runs before that thread's destructor, which would
  // terminate the program if the thread were still joinable.
  ScopeExit stopAll([&] {
    (void)src->Stop();
    cancel();
    if (forwarder.joinable()) forwarder.join();
  });

  forwarder = std::thread([this, tok = run.Token()] {
    BlockQueue& in = src->Frames();
    while (!tok.stop_requested()) {
      auto b = in.Recv(tok);
      if (!b) break;
      if (b->empty()) continue;
      if (!queue->Send(std::move(*b), tok)) break;
    }
    // Without the close, the loop below would wait forever once the source ends.
    queue->Close();
  });

  const auto tok = run.Token();
  for (;;) {
    if (run.Done()) break;
    auto b = queue->Recv(tok);
    if (b) {
      process(*b);
      continue;
    }
    // Recv comes back empty for a cancelled run as well as for a drained queue; this check tells
    // them apart.
    if (run.Done()) break;
    // The forwarder has ended and every queued block was processed.
    finish();
    if (auto* er = dynamic_cast<ErrorReporter*>(src.get())) {
      if (auto err = er->Err()) return Fail(*err);
    }
    return {};
  }
  finish();
  return {};
}

void Engine::processAll() {
  auto buf = std::make_shared<const std::vector<float>>(opts.Frames);
  for (size_t off = 0; off < buf->size(); off += kPresetBlock)
    process(Block(buf, off, std::min(kPresetBlock, buf->size() - off)));
}

// Callbacks run without mu held, so they may call Stats. An exception from onEvent or onTick
// leaves through Run.
void Engine::process(const Block& block) {
  const auto t0 = std::chrono::steady_clock::now();
  // Waits for the first block because a source may not know its first audio time earlier.
  if (!originSet) takeOrigin();
  const auto x = block.Samples();
  if (opts.OnBlock && !x.empty()) tapBlock(x);
  {
    std::lock_guard lk(mu);
    stats.Blocks++;
    stats.Samples += int64_t(x.size());
  }
  int64_t silentTicks = 0;
  const size_t hop = size_t(params.HopSize);
  for (size_t off = 0; off < x.size(); off += hop) {
    // With a hop of 480, a block of 1000 samples is pushed as 480, 480 and 40.
    const auto piece = x.subspan(off, std::min(hop, x.size() - off));
    an.Push(piece);
    pushed += int64_t(piece.size());
    if (an.Ready()) {
      {
        std::lock_guard lk(mu);
        stats.Windows++;
      }
      const int64_t pos = pushed;
      const double L = an.LevelDBFS();
      double gate = opts.MatchOptions->SilenceDBFS;
      // The gate is updated before the search, so the level choice and the matcher use the same
      // value.
      if (adaptive) {
        adaptGate();
        gate = gateDBFS;
      }
      const double W = an.WindowLevelDBFS();
      // With a gate of -60 and L at -70, W at -50 is used, but W at -56 misses the -54 bound and L
      // stays. A NaN gate also leaves L.
      const double level = (W > L && W >= gate + 6.0) ? W : L;
      // The window is made only when it is searched: silence needs none.
      auto r = matcher->TickWith([this] { return an.Window().value_or(std::vector<float>{}); }, stamp(pos), level);
      if (r.Ranking) {
        lastTop = std::move(*r.Ranking);
        lastSilent = false;
      } else {
        // lastTop is kept, so a silent tick still carries the latest ranking.
        lastSilent = true;
      }
      if (r.Event) {
        {
          std::lock_guard lk(mu);
          stats.Events++;
          stats.LastEventAt = r.Event->Time;
        }
        if (onEvent) onEvent(*r.Event);
      }
      // The first ready window ticks at once. An event between ticks reaches onEvent only, since a
      // tick carries just its own window's event.
      if (!lastTickSet || pos - lastTickPos >= tickSamples) {
        lastTickPos = pos;
        lastTickSet = true;
        if (lastSilent) silentTicks++;
        emitTick(pos, r.Event, L);
      }
    }
    an.Trim(opts.KeepFrames);
  }
  // The measured time includes the callbacks.
  const auto d = std::chrono::steady_clock::now() - t0;
  std::lock_guard lk(mu);
  stats.SilentTicks += silentTicks;
  procTime += d;
  stats.MaxBlockMs = std::max(stats.MaxBlockMs, std::chrono::duration<double, std::milli>(d).count());
}

// A throwing OnBlock is switched off for the rest of the run, and recognition goes on.
void Engine::tapBlock(std::span<const float> block) {
  {
    std::lock_guard lk(mu);
    if (tapBroken) return;
  }
  try {
    opts.OnBlock(block);
  } catch (...) {
    std::lock_guard lk(mu);
    tapBroken = true;
  }
}

void Engine::adaptGate() {
  const double g = an.GateDBFS(opts.MatchOptions->SilenceDBFS);
  // NaN never equals itself, so an undefined gate always counts as changed.
  if (!(g == gateDBFS)) {
    gateDBFS = g;
    // Relaxed order is enough, as readers take this one value and nothing else depends on it.
    gateShown.store(g, std::memory_order_relaxed);
    matcher->SetSilenceDBFS(g);
  }
}

double Engine::GateDBFS() const {
  if (!adaptive) return opts.MatchOptions->SilenceDBFS;
  // The analyzer belongs to the recognition task; other threads see the
  // gate that task computed last.
  return gateShown.load(std::memory_order_relaxed);
}

void Engine::emitTick(int64_t position, const std::optional<match::Event>& event, double level) {
  {
    std::lock_guard lk(mu);
    stats.Ticks++;
  }
  if (!onTick) return;
  live::Tick t;
  t.Time = stamp(position);
  t.LevelDBFS = level;
  t.DenoisedDBFS = an.DenoisedLevelDBFS();
  t.Top = lastTop;
  t.Event = event;
  t.Silent = lastSilent;
  t.AudioTime = audioTime(position);
  // Stats locks mu itself, so the lock above must be released first; the copy already counts this
  // tick.
  t.Stats = Stats();
  onTick(t);
}

void Engine::finish() { (void)Stats(); }

void Engine::takeOrigin() {
  originSet = true;
  {
    std::lock_guard lk(mu);
    origin = startWall;
  }
  if (auto* cr = dynamic_cast<ClockReporter*>(src.get())) {
    if (auto at = cr->FirstAudioAt()) origin = *at;
  }
}

// Position 72000 at 48000 lies 1.5 s after origin.
SysTime Engine::stamp(int64_t position) const { return origin + std::chrono::nanoseconds(audioTime(position).ns); }

std::pair<uint64_t, SysTime> Engine::heapInuse() {
  const SysTime now = Now();
  {
    std::lock_guard lk(mu);
    if (heapAt != SysTime{} && now - heapAt < kHeapEvery) return {heapVal, heapAt};
  }
  // Measured outside mu so that processing isn't held up; of two callers measuring at once, the
  // later store wins. The sum adds mmapped blocks to those in use in the arenas.
  const struct mallinfo2 mi = mallinfo2();
  const uint64_t v = uint64_t(mi.uordblks) + uint64_t(mi.hblkhd);
  std::lock_guard lk(mu);
  heapVal = v;
  heapAt = now;
  return {heapVal, heapAt};
}

live::Stats Engine::Stats() {
  live::Stats s;
  std::chrono::nanoseconds proc;
  bool running;
  std::chrono::steady_clock::time_point mono;
  {
    std::lock_guard lk(mu);
    s = stats;
    proc = procTime;
    running = started;
    mono = startMono;
  }
  s.Elapsed = running ? cw::Duration(std::chrono::steady_clock::now() - mono) : cw::Duration();
  s.AudioSeconds = double(s.Samples) / double(kRate);
  const double P = std::chrono::duration<double, std::milli>(proc).count();
  s.AvgBlockMs = s.Blocks > 0 ? P / double(s.Blocks) : 0;
  // 500 ms of work over 10 s of audio gives 1 ms for each 20 ms.
  s.MsPer20msAudio = s.AudioSeconds > 0 ? P / s.AudioSeconds * 0.02 : 0;
  auto [heap, at] = heapInuse();
  s.HeapInuseBytes = heap;
  s.HeapSampleAt = at;
  s.Dropped = 0;
  if (auto* dr = dynamic_cast<DropReporter*>(src.get())) s.Dropped = dr->Dropped();
  const int64_t silent = matcher->Stats().SkippedSilent;
  s.SilentWindows = silent > 0 ? silent : 0;
  return s;
}

// A source's own report comes first, even when preset frames are used.
live::SourceInfo Engine::SourceInfo() const {
  if (auto* ir = dynamic_cast<InfoReporter*>(src.get())) return ir->Info();
  live::SourceInfo si;
  if (!opts.Frames.empty()) {
    si.Kind = "buffer";
    si.Detail = "内存中的预置音频帧";
    si.Rate = kRate;
    si.Channels = 1;
    si.Seconds = double(opts.Frames.size()) / double(kRate);
    return si;
  }
  si.Kind = "custom";
  si.Detail = "自定义音频源";
  return si;
}

}  // namespace cw::live
