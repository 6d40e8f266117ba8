#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "internal/base/cpus.h"

namespace cw {

int UsableCores() {
  // The kernel refuses a set smaller than its own: grow it until it fits.
  for (int n = CPU_SETSIZE; n <= (1 << 22); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (!set) break;
    const size_t size = CPU_ALLOC_SIZE(n);
    const int got = ::sched_getaffinity(0, size, set);
    const int err = errno;
    const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (got == 0) return std::max(1, count);
    if (err != EINVAL) break;
  }
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace cw
