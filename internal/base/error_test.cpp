#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace cw {
namespace {

TEST(Error, WrapChainsContextAndCause) {
  Error notFound = Error::Sentinel("条目不存在");
  Error other = Error::Sentinel("条目不存在");  // same text, different value
  Error wrapped = Error::Wrap("api", Error::Wrap("store", notFound));
  EXPECT_EQ(wrapped.Text(), "api: store: 条目不存在");
  EXPECT_TRUE(Is(wrapped, notFound));
  EXPECT_FALSE(Is(wrapped, other));
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Text(), "store: 条目不存在");
  Error leading = Error::WithCause(notFound.Text() + ": abc", notFound);
  EXPECT_TRUE(Is(leading, notFound));
  EXPECT_FALSE(Is(Error("条目不存在"), notFound));
}

Status failsWith(const Error& e) { return Fail(e); }
Result<int> passOn(const Error& e) {
  CW_TRY(failsWith(e));
  return 1;
}

TEST(Error, TryPropagates) {
  Error e("boom");
  auto r = passOn(e);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameValue(e));
}

TEST(ErrorDeathTest, FatalStopsTheProcess) {
  EXPECT_EXIT(Fatal("dsp: bad state"), testing::ExitedWithCode(2), "dsp: bad state");
}

}  // namespace
}  // namespace cw
