// Offline identification: which library items a whole recording contains,
// how well each matches and where its best window lies. Every window
// position is searched; there is no threshold, gate or cooldown.
//
// Identify reads the shared index only and keeps no state between calls;
// any number of calls may run at once. Results belong to the caller.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/index/index.h"

namespace cw::live {

// One ranked item.
struct Hit {
  std::string ID;
  std::string Name;
  double Score = 0;
  int TemplateIndex = 0;  // always written, also when 0 or negative
  double AtMs = 0;        // start of the newest frame of the best window; left out when 0
  std::string Sample;     // sample file of the best template; left out when empty
  int SampleIndex = 0;    // its position in the item's sample list; left out when 0
};

struct IdentifyResult {
  int64_t Frames = 0;
  int64_t Windows = 0;
  double ElapsedMs = 0;
  std::vector<Hit> Top;  // written as [] when empty
  int64_t Ranked = 0;    // items ranked before the top cut; not written
};

// Ranks every item of the index over a recording of mono samples at the
// index's sample rate; top > 0 keeps only the first top hits. A recording
// shorter than one window fails with an error that ErrRecordingTooShort
// finds (its frames: the index's Params().FrameCount of the sample count).
Result<IdentifyResult> Identify(const index::IndexPtr& ix, std::span<const float> samples, int top);

// The fixed value behind Identify's "录音太短" error, for callers with a
// message of their own.
const Error& ErrRecordingTooShort();

// A live ranking as hits (template position kept, the rest zero).
std::vector<Hit> HitsFrom(const std::vector<index::ItemScore>& scores);

// JSON forms with the keys "id", "name", "score", "templateIndex", "atMs",
// "sample", "sampleIndex" and "frames", "windows", "elapsedMs", "top".
void WriteHit(json::Writer& w, const Hit& h);
void WriteIdentifyResult(json::Writer& w, const IdentifyResult& r);

}  // namespace cw::live
