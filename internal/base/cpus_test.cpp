#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

#include "internal/base/cpus.h"

namespace cw {
namespace {

TEST(UsableCores, FollowsTheAffinity) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> allowed;
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &all)) allowed.push_back(c);
  EXPECT_EQ(UsableCores(), int(allowed.size()));
  // A thread of its own, so that the test's affinity stays as it was.
  for (size_t keep : {size_t(1), size_t(2)}) {
    if (keep > allowed.size()) continue;
    int seen = 0;
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (size_t i = 0; i < keep; i++) CPU_SET(allowed[allowed.size() - 1 - i], &some);
      if (::sched_setaffinity(0, sizeof some, &some) == 0) seen = UsableCores();
    }).join();
    EXPECT_EQ(seen, int(keep));
  }
}

}  // namespace
}  // namespace cw
