/*
 * Keeps the newest samples in a fixed circular buffer, where head is the next write position and n
 * the fill. Push writes in at most two runs and Snapshot unrolls them into oldest-first order. The
 * pushed count runs apart from both, so a snapshot's place in the whole stream stays known.
 */
#include "internal/recall/ring.h"

#include <algorithm>

#include "internal/base/canonical_audio.h"

namespace cw::recall {
namespace {

int clampSeconds(int seconds) {
  if (seconds <= 0) return 1;
  if (seconds > 30) return 30;
  return seconds;
}

}  // namespace

Ring::Ring(int seconds) : buf(size_t(clampSeconds(seconds)) * kCanonicalRate, 0) {}

std::shared_ptr<Ring> NewRing(int seconds) { return std::make_shared<Ring>(seconds); }

int64_t Ring::Cap() const {
  std::lock_guard lock(mu);
  return int64_t(buf.size());
}

int64_t Ring::Len() const {
  std::lock_guard lock(mu);
  return n;
}

int64_t Ring::Pushed() const {
  std::lock_guard lock(mu);
  return pushed;
}

void Ring::Reset() {
  std::lock_guard lock(mu);
  // pushed is left alone, since Recaller compares positions across a reset.
  head = 0;
  n = 0;
}

void Ring::Push(std::span<const int16_t> samples) {
  std::lock_guard lock(mu);
  const int64_t c = int64_t(buf.size());
  const int64_t k = int64_t(samples.size());
  if (c == 0 || k == 0) return;
  pushed += k;
  if (k >= c) {
    std::copy(samples.end() - c, samples.end(), buf.begin());
    head = 0;
    n = c;
    return;
  }
  const int64_t start = head < c ? head : 0;
  // With head at 30000 of 48000, a push of 30000 puts 18000 at the end and 12000 at the front, and
  // head becomes 12000.
  const int64_t first = std::min(k, c - start);
  std::copy_n(samples.begin(), first, buf.begin() + start);
  std::copy(samples.begin() + first, samples.end(), buf.begin());
  head = (start + k) % c;
  n = std::min(n + k, c);
}

std::vector<int16_t> Ring::Snapshot(int64_t* end) const {
  std::lock_guard lock(mu);
  if (end) *end = pushed;
  const int64_t c = int64_t(buf.size());
  std::vector<int16_t> out(static_cast<size_t>(n));
  if (n == 0) return out;
  // The result of % can be negative, hence the added c: head 12000 with 48000 held gives -36000,
  // then 12000.
  const int64_t start = ((head - n) % c + c) % c;
  const int64_t first = std::min(n, c - start);
  std::copy_n(buf.begin() + start, first, out.begin());
  std::copy_n(buf.begin(), n - first, out.begin() + first);
  return out;
}

}  // namespace cw::recall
