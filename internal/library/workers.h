// A bounded pool of threads for work split by position: the library's
// reading and writing of entries and the index build's analysis of samples.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace cw::library {

// One thread per core (at least one).
inline int DefaultThreads() { return int(std::max(1u, std::thread::hardware_concurrency())); }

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

}  // namespace cw::library
