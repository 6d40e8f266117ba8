// The hit decision: window by window, a silence gate, a search of the index,
// a per-item threshold, a margin over the runner-up, a per-item cooldown, a
// global refractory time and a short peak hold that waits for the highest
// score of a sound before reporting it as an Event.
//
// One Engine serves one live run. It never reads a clock: every time it
// compares is one passed to Tick. All methods may be called from any thread;
// one lock guards the state (Tick holds it for its whole step, the search
// included). The index is shared read-only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/index/index.h"

namespace cw::match {

struct Options {
  double DefaultThreshold = 0.75;  // score an item must reach without a threshold of its own
  double MinMargin = 0.05;         // lead of the best item over any other item
  double SilenceDBFS = -60;        // windows below this level are not searched
  int CooldownMs = 400;            // between two events of one item, unless the index sets one
  int RefractoryMs = 50;           // after any event before a new candidate is taken
  int PeakHoldMs = 48;             // longest hold of a candidate; negative: report at once
  int TopN = 5;                    // ranking length (0 or less: every item)
};

Options DefaultOptions();

// A recognised sound.
struct Event {
  std::string ID;
  std::string Name;
  double Score = 0;   // highest score while held
  double Margin = 0;  // at that score; +inf when no other item ranked
  SysTime Time{};     // time of the tick that reported it
  double LevelDBFS = 0;  // level of the tick that gave Score
};

struct EngineStats {
  int64_t Ticks = 0;
  int64_t Fired = 0;
  int64_t SkippedSilent = 0;
  int64_t Rejected = 0;
};

// What one Tick returns. Ranking is set exactly when the index was searched
// and ranked at least one item.
struct TickResult {
  std::optional<match::Event> Event;
  std::optional<std::vector<index::ItemScore>> Ranking;
};

class Engine {
 public:
  // ix may be null.
  Engine(index::IndexPtr ix, Options opts);

  TickResult Tick(std::span<const float> window, SysTime at, double level);
  // Tick with the window made only when it is searched: a window whose level
  // is silence (or an empty index) needs none. `window` runs at most once,
  // under the lock; an empty window it gives is not searched.
  TickResult TickWith(const std::function<std::vector<float>()>& window, SysTime at, double level);
  // A value above 0 becomes the item's threshold; 0 or less removes it.
  void SetThreshold(const std::string& id, double value);
  double Threshold(const std::string& id) const;
  // NaN and infinities are ignored.
  void SetSilenceDBFS(double x);
  EngineStats Stats() const;
  match::Options Options() const;

 private:
  struct peakHold {
    std::string id;
    std::string name;
    double score = 0;
    double margin = 0;
    double level = 0;
    SysTime armedAt{};
  };

  bool silentLocked(double level) const;
  TickResult silentTickLocked(SysTime at);
  TickResult searchLocked(std::span<const float> window, SysTime at, double level);
  double thresholdLocked(const std::string& id) const;
  int64_t cooldownMs(const std::string& id) const;
  match::Event fireHoldLocked(SysTime at);
  void commitLocked(const std::string& id, SysTime at);

  const index::IndexPtr ix_;
  match::Options opts_;
  mutable std::mutex mu_;
  std::map<std::string, double> thresholds_;
  std::map<std::string, SysTime> lastFire_;
  std::optional<SysTime> lastAny_;  // none until the first event
  std::optional<peakHold> hold_;
  EngineStats stats_;
};

// The options with zero (or negative, where the field says so) values
// replaced by the defaults; module-internal, exposed for tests.
Options normalize(Options o);

}  // namespace cw::match
