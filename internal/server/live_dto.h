// The JSON records of live recognition: one tick, one ranked item, one hit,
// the decision settings of the running match engine and the hub's whole
// state. Times are RFC 3339 in the local zone ("0001-01-01T00:00:00Z" for
// the zero time); a nullable number is null when it is NaN or infinite.
// Each record writes its keys in the order shown. Plain values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/dsp/params.h"
#include "internal/live/engine.h"
#include "internal/match/engine.h"
#include "internal/server/dto.h"

namespace cw::server {

// One ranked item of a tick.
struct HitDTO {
  std::string ID;
  std::string Name;  // the item's hit label
  double Score = 0;
  int TemplateIndex = 0;
  void WriteJSON(json::Writer& w) const;
};

// One hit.
struct EventDTO {
  SysTime T{};
  double AudioMs = 0;  // from the session's start to the hit
  std::string ID;
  std::string Name;       // the hit label
  std::string ClassName;  // the name the index gives; left out when empty
  std::string Hint;       // the label again for an item with hints; left out when empty
  std::vector<DisplayHintDTO> DisplayHints;  // left out when empty
  std::string IconURL;
  double Score = 0;
  double Margin = 0;  // nullable
  double Level = 0;   // nullable
  void WriteJSON(json::Writer& w) const;
};

// One tick.
struct TickDTO {
  SysTime T{};
  double AudioMs = 0;
  double Level = 0;     // nullable
  double Denoised = 0;  // nullable
  bool Silent = false;
  std::vector<HitDTO> Top;  // [] when empty
  std::shared_ptr<const EventDTO> Event;  // null when none
  StatsDTO Stats;
  void WriteJSON(json::Writer& w) const;
};

// The first five decision settings of the running match engine.
struct MatchOptionsDTO {
  double DefaultThreshold = 0;
  double MinMargin = 0;
  double SilenceDBFS = 0;
  int64_t CooldownMs = 0;
  int64_t RefractoryMs = 0;
  void WriteJSON(json::Writer& w) const;
};

// The hub's state.
struct LiveStateDTO {
  bool Running = false;
  std::string Device, Source, SourceKind;
  bool RealtimeSource = false;
  std::string Library, Index;
  int64_t IndexItems = 0, IndexTemplates = 0, IndexBytes = 0, IndexDim = 0;
  std::string Fingerprint;
  std::string Algorithm = std::string(dsp::kAlgorithm);
  int64_t TickMs = 0, TopN = 0;
  SysTime StartedAt{};  // null while zero
  StatsDTO Stats;
  std::shared_ptr<const TickDTO> Tick;  // null when none
  std::vector<std::shared_ptr<const EventDTO>> Events;  // newest first, [] when empty
  int64_t EventCount = 0;
  int64_t Subscribers = 0;
  int64_t DroppedByBackpressure = 0;
  std::string Error;  // left out when empty
  std::map<std::string, double> Thresholds;  // keys ascending; {} without index and engine
  MatchOptionsDTO Match;
  void WriteJSON(json::Writer& w) const;
};

// The engine's counters as the interface shows them.
StatsDTO statsToDTO(const live::Stats& s, bool running);
// A time as the live records write it.
std::string liveTimeText(SysTime t);
// A number, or null when it is not finite.
void writeFinite(json::Writer& w, double v);

}  // namespace cw::server
