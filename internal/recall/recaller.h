// The recaller holds the recall ring and the candidate store together: it
// converts incoming float blocks into the ring, keeps the save-time guess
// (the item the recognition core ranks first for the newest audio) and, on
// Save, turns the ring's content and the guess into a candidate.
//
// Threading: one block producer at a time calls PushBlock; Tick and Save may
// come from any thread. The recaller's lock guards only the guess; the ring
// and the store lock for themselves, and no two of the three locks are ever
// held at once. Ownership: shared; the ring and the store are shared with
// their other users.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/index/index.h"
#include "internal/recall/ring.h"
#include "internal/recall/store.h"

namespace cw::recall {

class Recaller {
 public:
  // A ring of seconds (clamped to 1..30) over the given store; no guess.
  Recaller(int seconds, std::shared_ptr<Store> store);

  // Scales float samples by 32768, rounds half away from zero, clamps to
  // 16 bits (NaN gives 0) and pushes them. The caller keeps its block.
  void PushBlock(std::span<const float> block);
  // The first entry of a ranking (best first) becomes the guess, for the
  // audio pushed so far; an empty ranking clears it.
  void Tick(std::span<const index::ItemScore> ranking);
  // Saves the ring's content with the current guess and the source label,
  // then prunes the store (a pruning failure is not reported). The guess
  // goes with the clip only when it describes audio the clip holds: not for
  // a silent clip, nor when the audio it was made for has left the ring.
  Result<Candidate> Save(std::string_view source);
  // Empties the ring and clears the guess: the audio held ended with a
  // stream that is gone, and is not the last seconds of what plays now.
  void Reset();

  const std::shared_ptr<cw::recall::Ring>& Ring() const { return ring; }
  double Seconds() const { return ring->Seconds(); }

 private:
  std::shared_ptr<cw::recall::Ring> ring;
  std::shared_ptr<cw::recall::Store> store;
  std::mutex mu;
  std::string guessID;
  std::string guessName;
  double guessScore = 0;
  int64_t guessAt = 0;  // the ring's Pushed() when the guess was made
};

std::shared_ptr<Recaller> NewRecaller(int seconds, std::shared_ptr<Store> store);

// "%s（%.1f 秒，峰值 %s dBFS，猜测：...）": the one-line report of a saved
// candidate; the peak reads "-inf" for a silent one.
std::string Describe(const Candidate& c);

}  // namespace cw::recall
