// Every item's best score over a run of windows: the search behind offline
// identification and the match command, which want each item's best score
// anywhere in a recording and where it lies.
//
// The results are those of searching every window for every item and
// keeping, per item id, the first window that reached its best score. The
// state is kept by item position, so a window costs no strings or map
// look-ups, and on a large index the int8 prefilter passes over every
// template that cannot beat its item's best so far.
//
// One object per scan, used by one thread; it shares the index.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "internal/index/index.h"

namespace cw::index {

namespace internal {
struct Window8;
}

class ItemBests {
 public:
  explicit ItemBests(IndexPtr ix);
  ~ItemBests();
  ItemBests(ItemBests&&) noexcept;
  ItemBests& operator=(ItemBests&&) noexcept;

  // Scores one window; at is the caller's label for it (a frame number).
  // A window of the wrong length scores nothing.
  void Add(std::span<const float> window, int64_t at);

  struct Best {
    std::string_view ID;  // the index's own texts, valid while it lives
    std::string_view Name;
    double Score = 0;
    int Template = -1;  // position of the template that gave Score
    int64_t At = 0;     // label of the first window that reached Score
  };
  // One record per item id that scored in any window, best first; equal
  // scores by name, then id, in byte order. Items that share an id count as
  // one: the higher score, then the earlier window, then the earlier item.
  // Scores the windows still held back first.
  std::vector<Best> Ranked();

 private:
  void addDirect(std::span<const float> window, int64_t at, bool finite);
  void flush();
  void addTwoStage(const internal::Window8& w8, std::span<const int32_t> sums, int64_t at);
  void offer(size_t item, double score, int t, int64_t at);

  IndexPtr ix_;
  std::vector<double> score_;
  std::vector<int> template_;
  std::vector<int64_t> at_;
  struct scratch;
  std::unique_ptr<scratch> s_;  // one window's working values, kept between windows
};

}  // namespace cw::index
