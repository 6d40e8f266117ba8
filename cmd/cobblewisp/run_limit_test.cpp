// The one rule for --seconds, and the limit a run gets from it.
#include "cmd/cobblewisp/run_limit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace cw::cmd {
namespace {

TEST(SecondsRule, NaNIsNeverInRange) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  struct tc {
    double s;
    bool noLimitRule, positiveRule;
  };
  for (const auto& c : {tc{nan, false, false}, tc{-nan, false, false}, tc{-1, false, false}, tc{-inf, false, false},
                        tc{0, true, false}, tc{0.001, true, true}, tc{30, true, true}, tc{inf, true, true}}) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(secondsInRange(c.s, secondsRule::zeroMeansNoLimit), c.noLimitRule);
    EXPECT_EQ(secondsInRange(c.s, secondsRule::positive), c.positiveRule);
  }
}

TEST(SecondsRule, TheRunLimitFollowsTheSeconds) {
  runLimit none = newRunLimit(0);
  EXPECT_EQ(none.Reason, "eof");
  EXPECT_FALSE(none.Ctx.Done());
  none.Cancel();
  EXPECT_TRUE(none.Ctx.Done());

  // A limit the clock cannot hold does not end the run at once.
  runLimit huge = newRunLimit(std::numeric_limits<double>::infinity());
  EXPECT_EQ(huge.Reason, "seconds");
  EXPECT_FALSE(huge.Ctx.Done());
  huge.StopTimeout();
  huge.Cancel();
}

}  // namespace
}  // namespace cw::cmd
