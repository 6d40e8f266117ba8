// A bounded pool of threads for work split by position: the library's
// reading and writing of entries and the index build's analysis of samples.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/cpus.h"

namespace cw::library {

// One thread per core this process may run on (at least one).
inline int DefaultThreads() { return UsableCores(); }

// The number of workers RunParallel uses for n positions.
inline size_t WorkersFor(size_t n, int threads) {
  return std::max<size_t>(1, std::min(n, size_t(threads > 0 ? threads : DefaultThreads())));
}

// Runs work(i, w) for every i in [0, n) on WorkersFor(n, threads) threads
// (threads 0: one per core), the calling thread among them; w is the
// worker's number, for state of its own. Each worker takes the next
// position when it is free. Returns once every call has returned. work
// must not throw.
inline void RunParallel(size_t n, int threads, const std::function<void(size_t i, size_t w)>& work) {
  const size_t k = WorkersFor(n, threads);
  std::atomic<size_t> next{0};
  auto run = [&](size_t w) {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) work(i, w);
  };
  std::vector<std::jthread> pool;
  for (size_t w = 1; w < k; w++) pool.emplace_back(run, w);
  run(0);
}

// A limit on the bytes that the work in flight holds at once, for work
// whose memory follows the size of what it is given rather than the number
// of threads. Take waits until n more bytes fit, or until nothing is held:
// a piece larger than the whole limit runs alone rather than never.
class ByteBudget {
 public:
  explicit ByteBudget(int64_t limit) : limit_(limit) {}
  void Take(int64_t n) {
    std::unique_lock lock(mu_);
    fits_.wait(lock, [&] { return held_ == 0 || held_ + n <= limit_; });
    held_ += n;
  }
  void Give(int64_t n) {
    {
      std::lock_guard lock(mu_);
      held_ -= n;
    }
    fits_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable fits_;
  const int64_t limit_;
  int64_t held_ = 0;
};

}  // namespace cw::library
