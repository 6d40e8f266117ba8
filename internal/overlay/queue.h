// The cards the overlay shows, and their fade timeline.
//
// A Queue holds the live cards, oldest first, each with the moment it
// (re)started. Any thread adds cards: one hit (Show) or a whole preview set
// (Replace). The window thread takes a Snapshot every frame, which drops
// the expired cards and tells each remaining card its age; FadeAlpha turns
// an age into an opacity (linear fade-in, hold, linear fade-out).
//
// Threading: every operation holds the queue's lock from start to end and
// calls nothing outside. Ownership: the overlay owns its queue; icons are
// shared with the snapshots, never copied or changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/draw/canvas.h"

namespace cw::overlay {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

// Milliseconds; a negative value counts as 0 wherever a timing is used.
struct Timing {
  int64_t FadeInMs = 0;    // length of the fade-in
  int64_t DurationMs = 0;  // hold at full opacity after the fade-in
  int64_t FadeOutMs = 0;   // length of the fade-out after the hold
};

// max(0, FadeInMs) + max(0, DurationMs) + max(0, FadeOutMs); 0 or less:
// cards never expire.
int64_t TotalLifetimeMs(const Timing& t);

// One card as handed to the queue, returned by a snapshot and drawn.
struct DisplayItem {
  draw::ImagePtr Icon;       // none: the renderer draws a placeholder
  std::string Name;
  double Score = 0;    // cosine similarity, normally 0 to 1
  int64_t AgeMs = 0;   // filled by Snapshot only; ignored on input
  std::string ID;      // item id, or "id#n" for a preview card; may be empty
  std::string Grid;    // grid label of a preview card ("2x3"); empty for a hit
};

class Queue {
 public:
  using Clock = std::function<MonoTime()>;

  // max = MaxSimultaneous (1 when 0 or less), timing from the settings;
  // clock defaults to the steady clock.
  explicit Queue(const config::OverlayConfig& cfg, Clock clock = {});

  void SetTiming(Timing t);
  // n of 0 or less becomes 1; the oldest cards beyond n are dropped.
  void SetMax(int64_t n);
  // Adds a card, or restarts the queued card of the same non-empty ID and
  // moves it to the newest place. A full queue drops its oldest cards.
  // Returns the count of cards accepted so far.
  uint64_t Show(const DisplayItem& item);
  // All cards become the given set, started now; max grows to hold it.
  void Replace(const std::vector<DisplayItem>& items);

  size_t Len() const;
  uint64_t Dropped() const;  // pushed out by a full queue or a lower max
  // The live cards at now, oldest first, with AgeMs; expired cards leave.
  std::vector<DisplayItem> Snapshot(MonoTime now);

 private:
  struct entry {
    std::string ID, Name, Grid;
    double Score = 0;
    draw::ImagePtr Icon;
    MonoTime Start;
  };

  void dropOldestLocked(size_t keep);

  mutable std::mutex mu;
  std::vector<entry> items;  // oldest first
  int64_t max = 1;           // at least 1
  Timing cfg;
  uint64_t dropped = 0;
  uint64_t seq = 0;
  Clock clock;
};

std::unique_ptr<Queue> NewQueue(const config::OverlayConfig& cfg, Queue::Clock clock = {});

// Opacity in [0, 1] of a card of the given age.
double FadeAlpha(int64_t ageMs, int64_t fadeInMs, int64_t holdMs, int64_t fadeOutMs);
// The highest FadeAlpha of the cards' ages; 0 for none, never negative.
double OverallAlpha(const std::vector<DisplayItem>& items, int64_t fadeInMs, int64_t holdMs, int64_t fadeOutMs);

}  // namespace cw::overlay
