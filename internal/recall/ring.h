// Ring of the most recent audio for recall saves: 16-bit mono samples at
// 48000 Hz, allocated once at its full size and never grown. When full,
// every push overwrites the oldest samples.
//
// Threading: every operation takes the ring's lock, so a snapshot never sees
// half a push. Ownership: shared (the recaller and its producers hold it by
// shared_ptr); Snapshot hands the caller a fresh copy.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "internal/base/canonical_audio.h"

namespace cw::recall {

class Ring {
 public:
  // A ring of seconds x 48000 samples, holding nothing; seconds of 0 and
  // below count as 1, above 30 as 30.
  explicit Ring(int seconds);

  int64_t Cap() const;  // capacity in samples
  int64_t Len() const;  // samples held
  double Seconds() const { return double(Len()) / kCanonicalRate; }

  // Samples pushed since the ring was made, also those overwritten or
  // dropped by Reset: the position just after the newest sample.
  int64_t Pushed() const;

  // Appends samples, overwriting the oldest.
  void Push(std::span<const int16_t> samples);
  // The held samples, oldest first; end (when given) gets Pushed() of the
  // same moment.
  std::vector<int16_t> Snapshot(int64_t* end = nullptr) const;
  // Drops every held sample: what comes next does not follow on from them.
  void Reset();

 private:
  mutable std::mutex mu;
  std::vector<int16_t> buf;  // its size is the capacity
  int64_t head = 0;          // where the next sample goes
  int64_t n = 0;             // samples held
  int64_t pushed = 0;        // samples ever pushed
};

std::shared_ptr<Ring> NewRing(int seconds);

}  // namespace cw::recall
