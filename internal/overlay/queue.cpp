/*
 * Keeps the cards in one vector, where new and restarted cards go to the end and drops come off
 * the front. The public methods lock mu before touching that state, and dropOldestLocked relies on
 * its caller holding it. Cards pushed out for lack of room count in dropped, while those that
 * expire in Snapshot or are cleared by Replace do not. The fade functions use no queue state and
 * work from the ages a snapshot carries.
 */
#include "internal/overlay/queue.h"

#include <algorithm>

namespace cw::overlay {

int64_t TotalLifetimeMs(const Timing& t) {
  // Each part is clamped on its own, so a negative one cannot shorten the others: -5, 400, 0 gives
  // 400.
  return std::max<int64_t>(0, t.FadeInMs) + std::max<int64_t>(0, t.DurationMs) + std::max<int64_t>(0, t.FadeOutMs);
}

Queue::Queue(const config::OverlayConfig& c, Clock clk)
    : max(c.MaxSimultaneous > 0 ? c.MaxSimultaneous : 1),
      cfg{c.FadeInMs, c.DurationMs, c.FadeOutMs},
      clock(clk ? std::move(clk) : Clock([] { return MonoClock::now(); })) {}

std::unique_ptr<Queue> NewQueue(const config::OverlayConfig& cfg, Queue::Clock clock) {
  return std::make_unique<Queue>(cfg, std::move(clock));
}

void Queue::dropOldestLocked(size_t keep) {
  if (items.size() <= keep) return;
  size_t n = items.size() - keep;
  items.erase(items.begin(), items.begin() + ptrdiff_t(n));
  dropped += n;
}

void Queue::SetTiming(Timing t) {
  std::lock_guard lock(mu);
  cfg = t;
}

void Queue::SetMax(int64_t n) {
  std::lock_guard lock(mu);
  max = n > 0 ? n : 1;
  dropOldestLocked(size_t(max));
}

uint64_t Queue::Show(const DisplayItem& item) {
  std::lock_guard lock(mu);
  seq++;
  // Read under the lock, so the order of start times matches the order in items. The clock must
  // not call back into the queue, as mu is not recursive.
  MonoTime now = clock();
  if (!item.ID.empty()) {
    auto it = std::find_if(items.begin(), items.end(), [&](const entry& e) { return e.ID == item.ID; });
    if (it != items.end()) {
      // Moved out first because erase invalidates it. The count is the same after the push, so a
      // restart on a full queue drops nothing.
      entry e = std::move(*it);
      items.erase(it);
      e.Name = item.Name;
      e.Score = item.Score;
      e.Icon = item.Icon;
      e.Grid = item.Grid;
      e.Start = now;
      items.push_back(std::move(e));
      return seq;
    }
  }
  // Leaves one free place: with max 3 and three cards, two stay and the push makes three. max is
  // at least 1, so the argument cannot go below 0.
  if (int64_t(items.size()) >= max) dropOldestLocked(size_t(max - 1));
  items.push_back(entry{item.ID, item.Name, item.Grid, item.Score, item.Icon, now});
  return seq;
}

void Queue::Replace(const std::vector<DisplayItem>& set) {
  std::lock_guard lock(mu);
  MonoTime now = clock();
  items.clear();
  if (set.empty()) return;
  max = std::max(max, int64_t(set.size()));
  for (const DisplayItem& it : set) {
    items.push_back(entry{it.ID, it.Name, it.Grid, it.Score, it.Icon, now});
    seq++;
  }
}

size_t Queue::Len() const {
  std::lock_guard lock(mu);
  return items.size();
}

uint64_t Queue::Dropped() const {
  std::lock_guard lock(mu);
  return dropped;
}

std::vector<DisplayItem> Queue::Snapshot(MonoTime now) {
  std::lock_guard lock(mu);
  int64_t life = TotalLifetimeMs(cfg);
  std::vector<DisplayItem> out;
  out.reserve(items.size());
  size_t kept = 0;
  for (size_t i = 0; i < items.size(); i++) {
    // duration_cast truncates toward zero.
    int64_t age = std::chrono::duration_cast<std::chrono::milliseconds>(now - items[i].Start).count();
    // A card leaves exactly at its lifetime: with 1460 ms, age 1459 stays and 1460 goes.
    if (life > 0 && age >= life) continue;
    const entry& e = items[i];
    // The copy has to come before the move below, since e refers to the same element.
    out.push_back(DisplayItem{e.Icon, e.Name, e.Score, age, e.ID, e.Grid});
    if (kept != i) items[kept] = std::move(items[i]);
    kept++;
  }
  items.resize(kept);
  return out;
}

double FadeAlpha(int64_t age, int64_t in, int64_t hold, int64_t out) {
  age = std::max<int64_t>(age, 0);
  in = std::max<int64_t>(in, 0);
  hold = std::max<int64_t>(hold, 0);
  out = std::max<int64_t>(out, 0);
  if (in > 0 && age < in) return double(age) / double(in);
  int64_t t = age - in;
  if (t < hold) return 1;
  if (out == 0) return 0;
  // For 60, 1150, 250 and age 1335, t is 1275 and u is 125, which gives 0.5.
  int64_t u = t - hold;
  if (u < out) return 1 - double(u) / double(out);
  return 0;
}

double OverallAlpha(const std::vector<DisplayItem>& items, int64_t in, int64_t hold, int64_t out) {
  if (items.empty()) return 0;
  double best = -1;
  for (const DisplayItem& it : items) best = std::max(best, FadeAlpha(it.AgeMs, in, hold, out));
  return std::max(best, 0.0);
}

}  // namespace cw::overlay
