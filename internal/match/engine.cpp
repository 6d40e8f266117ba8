/*
 * Turns a stream of scored windows into at most one event per tick. Tick and TickWith take the
 * lock, count the tick and apply the silence gate, then pass to silentTickLocked or searchLocked.
 * The helpers ending in Locked expect the mutex to be held already; it is not recursive, so they
 * must not call the public methods. A candidate that passes the checks normally waits in hold_
 * until a later tick reports it through fireHoldLocked.
 */
#include "internal/match/engine.h"

#include <chrono>
#include <cmath>
#include <limits>

namespace cw::match {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPeakDrop = 0.02;  // a fall below the held peak that ends the hold

std::chrono::nanoseconds ms(int64_t v) { return std::chrono::milliseconds(v); }
}  // namespace

Options DefaultOptions() { return Options{}; }

Options normalize(Options o) {
  if (o.DefaultThreshold <= 0) o.DefaultThreshold = 0.75;
  // Only an exact 0 counts as unset, since useful limits are negative.
  if (o.SilenceDBFS == 0) o.SilenceDBFS = -60;
  if (o.CooldownMs <= 0) o.CooldownMs = 400;
  if (o.RefractoryMs <= 0) o.RefractoryMs = 50;
  // A negative value must survive, because searchLocked reads it as no hold.
  if (o.PeakHoldMs == 0) o.PeakHoldMs = 48;
  return o;
}

Engine::Engine(index::IndexPtr ix, match::Options opts) : ix_(std::move(ix)), opts_(normalize(opts)) {}

double Engine::thresholdLocked(const std::string& id) const {
  auto it = thresholds_.find(id);
  return it != thresholds_.end() ? it->second : opts_.DefaultThreshold;
}

int64_t Engine::cooldownMs(const std::string& id) const {
  if (ix_) {
    int c = ix_->CooldownMs(id);
    if (c > 0) return c;
  }
  return opts_.CooldownMs;
}

// Cooldown and refractory time both run from the reporting tick, not from when the candidate was
// first held.
void Engine::commitLocked(const std::string& id, SysTime at) {
  lastFire_[id] = at;
  lastAny_ = at;
  stats_.Fired++;
}

Event Engine::fireHoldLocked(SysTime at) {
  peakHold h = std::move(*hold_);
  hold_.reset();
  commitLocked(h.id, at);
  return Event{h.id, h.name, h.score, h.margin, at, h.level};
}

TickResult Engine::Tick(std::span<const float> window, SysTime at, double level) {
  std::lock_guard lock(mu_);
  stats_.Ticks++;
  // Returning here leaves a pending hold in place, whereas a search that ranks nothing fires it.
  if (!ix_ || window.empty() || ix_->Empty()) return {};
  if (silentLocked(level)) return silentTickLocked(at);
  return searchLocked(window, at, level);
}

TickResult Engine::TickWith(const std::function<std::vector<float>()>& window, SysTime at, double level) {
  std::lock_guard lock(mu_);
  stats_.Ticks++;
  if (!ix_ || ix_->Empty()) return {};
  if (silentLocked(level)) return silentTickLocked(at);
  const std::vector<float> w = window();
  if (w.empty()) return {};
  return searchLocked(w, at, level);
}

// The second test matters when the limit itself is -inf, as no level compares below that. A NaN
// level fails both tests and is searched.
bool Engine::silentLocked(double level) const { return level < opts_.SilenceDBFS || level == -kInf; }

TickResult Engine::silentTickLocked(SysTime at) {
  stats_.SkippedSilent++;
  TickResult out;
  if (hold_) out.Event = fireHoldLocked(at);
  return out;
}

TickResult Engine::searchLocked(std::span<const float> window, SysTime at, double level) {
  TickResult out;
  auto ranking = ix_->Search(window, opts_.TopN);
  if (ranking.empty()) {
    if (hold_) out.Event = fireHoldLocked(at);
    return out;
  }

  const index::ItemScore& best = ranking.front();
  const double value = best.Score.Float();
  double other = -kInf;
  for (size_t i = 1; i < ranking.size(); ++i)
    if (ranking[i].ID != best.ID && ranking[i].Score.Float() > other) other = ranking[i].Score.Float();
  // With no other item the lead is infinite, so any finite MinMargin is met.
  const double margin = other == -kInf ? kInf : value - other;

  if (hold_) {
    const bool same = best.ID == hold_->id;
    // Raising the peak first means a new high cannot count as a drop below. armedAt stays put, so
    // a rising score does not prolong the hold.
    if (same && value > hold_->score) {
      hold_->score = value;
      hold_->margin = margin;
      hold_->level = level;
      hold_->name = best.Name;
    }
    // With a peak of 0.90, a score of 0.89 keeps holding and 0.87 ends it, being under 0.88. A
    // different best item also ends it, but is not itself considered until a later tick.
    const bool ends = !same || value < hold_->score - kPeakDrop ||
                      (opts_.PeakHoldMs > 0 && at - hold_->armedAt >= ms(opts_.PeakHoldMs)) ||
                      value < thresholdLocked(best.ID) || margin < opts_.MinMargin;
    if (ends) out.Event = fireHoldLocked(at);
    out.Ranking = std::move(ranking);
    return out;
  }

  // Elapsed time equal to a limit passes: with a 400 ms cooldown, 399 ms is rejected and 400 ms is
  // not.
  if (value < thresholdLocked(best.ID) || margin < opts_.MinMargin) {
    stats_.Rejected++;
  } else if (auto last = lastFire_.find(best.ID); last != lastFire_.end() && at - last->second < ms(cooldownMs(best.ID))) {
    stats_.Rejected++;
  } else if (lastAny_ && at - *lastAny_ < ms(opts_.RefractoryMs)) {
    stats_.Rejected++;
  } else if (opts_.PeakHoldMs < 0) {
    commitLocked(best.ID, at);
    out.Event = Event{best.ID, best.Name, value, margin, at, level};
  } else {
    hold_ = peakHold{best.ID, best.Name, value, margin, level, at};
  }
  out.Ranking = std::move(ranking);
  return out;
}

// A pending hold is affected too, since the threshold is looked up on every tick that ranks
// something.
void Engine::SetThreshold(const std::string& id, double value) {
  std::lock_guard lock(mu_);
  if (value > 0)
    thresholds_[id] = value;
  else
    thresholds_.erase(id);
}

double Engine::Threshold(const std::string& id) const {
  std::lock_guard lock(mu_);
  return thresholdLocked(id);
}

void Engine::SetSilenceDBFS(double x) {
  // A NaN limit would make every level comparison false and so leave the gate open.
  if (!std::isfinite(x)) return;
  std::lock_guard lock(mu_);
  opts_.SilenceDBFS = x;
}

EngineStats Engine::Stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

Options Engine::Options() const {
  std::lock_guard lock(mu_);
  return opts_;
}

}  // namespace cw::match
