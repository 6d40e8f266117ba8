// One live recognition run: blocks from a frame source (or preset samples)
// go hop by hop into a streaming analyzer; every piece after the first full
// window asks the match engine once; hits go to the event callback at once
// and a periodic Tick report to the tick callback; counters and timings are
// kept in Stats. An optional block tap sees every block before analysis.
//
// Threading: Run runs on the caller's thread, together with the analyzer,
// the callbacks and the tap; a forwarder thread moves blocks from the source
// into the engine queue. Stats, SourceInfo, GateDBFS, Matcher and
// SetThreshold may be called from any thread at any time. The engine runs
// once. Ownership: the engine shares the source and the index; the caller
// keeps its own reference to the source (it stops it when New fails).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/time.h"
#include "internal/dsp/analyzer.h"
#include "internal/dsp/params.h"
#include "internal/index/index.h"
#include "internal/live/source.h"
#include "internal/match/engine.h"

namespace cw::live {

// Settings of one engine. A value outside its range takes the default noted.
struct Options {
  int TopN = 0;                   // ranking length per window; below 1: 8
  cw::Duration TickEvery{};       // tick spacing in audio time; 0 or less: 50 ms
  double SilenceDBFS = 0;         // silence threshold; exactly 0: the match default (-60)
  bool AdaptiveGate = false;      // the matcher's threshold follows the analyzer's adaptive gate
  std::vector<float> Frames;      // preset 48 kHz mono samples, processed instead of the source
  int QueueBlocks = 0;            // engine queue capacity; below 1: 16
  int KeepFrames = 0;             // frames kept after every hop; below 1: 64
  // Empty: the match defaults. Then a SilenceDBFS of 0 takes SilenceDBFS
  // above, and TopN always becomes TopN above (New fills it in).
  std::optional<match::Options> MatchOptions;
  // The block tap; an exception thrown out of it turns it off for the run.
  std::function<void(std::span<const float>)> OnBlock;
};

// Counters and timings of a run.
struct Stats {
  int64_t Blocks = 0;
  int64_t Windows = 0;
  int64_t Ticks = 0;
  int64_t Events = 0;
  int64_t Samples = 0;
  int64_t Dropped = 0;
  int64_t SilentWindows = 0;
  int64_t SilentTicks = 0;
  double AudioSeconds = 0;
  cw::Duration Elapsed{};
  double AvgBlockMs = 0;
  double MaxBlockMs = 0;
  double MsPer20msAudio = 0;  // below 20: the engine keeps up with real time
  uint64_t HeapInuseBytes = 0;
  SysTime HeapSampleAt{};
  SysTime StartedAt{};
  SysTime LastEventAt{};

  // "块 %d / 采样 %.1f s / 窗口 %d / tick %d / 事件 %d / 丢帧 %d / 单块 %.2f ms(峰值 %.2f) / 每20ms %.2f ms"
  std::string Summary() const;
};

// The periodic report, handed to the tick callback by value.
struct Tick {
  SysTime Time{};              // when its audio played: the audio origin plus the audio position
  double LevelDBFS = 0;
  double DenoisedDBFS = 0;
  std::vector<index::ItemScore> Top;  // of the last searched window
  std::optional<match::Event> Event;  // the hit of this same hop
  bool Silent = false;                // no ranking for the current window
  cw::Duration AudioTime{};
  live::Stats Stats;
};

using TickFunc = std::function<void(const Tick&)>;
using EventFunc = std::function<void(const match::Event&)>;

class Engine {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Processes audio until the source ends, ctx is cancelled or the preset
  // samples are done. Cancellation is no error; a source that ends with an
  // error has its queued blocks processed and its error returned.
  Status Run(const Context& ctx);

  live::Stats Stats();
  live::SourceInfo SourceInfo() const;
  double GateDBFS() const;
  const live::Options& Options() const { return opts; }
  std::shared_ptr<match::Engine> Matcher() const { return matcher; }
  void SetThreshold(const std::string& id, double value) { matcher->SetThreshold(id, value); }

 private:
  friend Result<std::unique_ptr<Engine>> New(FrameSourcePtr src, index::IndexPtr ix, TickFunc onTick,
                                             EventFunc onEvent, live::Options opts);
  Engine(dsp::Analyzer an);

  void processAll();
  void process(const Block& block);
  void tapBlock(std::span<const float> block);
  void adaptGate();
  void emitTick(int64_t position, const std::optional<match::Event>& event, double level);
  void finish();
  std::pair<uint64_t, SysTime> heapInuse();
  void takeOrigin();
  SysTime stamp(int64_t position) const;

  FrameSourcePtr src;
  index::IndexPtr ix;
  dsp::Params params;
  dsp::Analyzer an;
  std::shared_ptr<match::Engine> matcher;
  live::Options opts;
  TickFunc onTick;
  EventFunc onEvent;
  std::unique_ptr<BlockQueue> queue;

  mutable std::mutex mu;  // guards the fields up to tapBroken
  live::Stats stats;
  std::chrono::nanoseconds procTime{0};
  bool started = false;
  SysTime heapAt{};
  uint64_t heapVal = 0;
  bool tapBroken = false;
  SysTime startWall{};
  std::chrono::steady_clock::time_point startMono{};

  // Recognition task only.
  // The wall time of audio position 0: when the source's first sample
  // played (ClockReporter), else the start of the run. Taken at the first
  // block; a capture's first audio may come seconds after its start.
  SysTime origin{};
  bool originSet = false;
  int64_t pushed = 0;
  int64_t lastTickPos = 0;
  bool lastTickSet = false;
  int64_t tickSamples = 1;
  std::vector<index::ItemScore> lastTop;
  bool lastSilent = false;
  bool adaptive = false;
  double gateDBFS = 0;
  std::atomic<double> gateShown{0};  // gateDBFS as other threads may read it
};

// Builds an engine. src may be null when opts.Frames is not empty; ix may
// be null (the default parameters, nothing searched); either callback may
// be empty.
Result<std::unique_ptr<Engine>> New(FrameSourcePtr src, index::IndexPtr ix, TickFunc onTick, EventFunc onEvent,
                                    live::Options opts);

// Audio position (samples at 48 kHz) to a duration, truncated toward zero.
cw::Duration audioTime(int64_t position);
// Longer than 16 bytes: the first 16 bytes and "…".
std::string shortFP(const std::string& fp);
// The options after their defaults (module-internal, exposed for tests).
live::Options withDefaults(live::Options o);

}  // namespace cw::live
