// Connections on the test runner's Xvfb: protocol errors stay with the
// connection that caused them, and a lost server is reported, not fatal.
#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/x11/connection.h"
#include "internal/x11/testing.h"
#include "internal/x11/xlib.h"

#include <X11/Xproto.h>

namespace cw::x11 {
namespace {

using testing::openConnection;

// A window id no client owns.
constexpr XWindowID kNoWindow = 0x1fffffff;

TEST(ConnectionTest, ErrorsStayWithTheirConnectionAndTheirMark) {
  CW_REQUIRE_DISPLAY();
  auto a = openConnection(), b = openConnection();
  ASSERT_TRUE(a && b);

  const unsigned long before = a->Mark();
  XMapWindow(a->Get(), kNoWindow);
  EXPECT_FALSE(b->Check(b->Mark())) << "another connection's error";

  auto err = a->Check(before);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, BadWindow);
  EXPECT_EQ(err->Request, X_MapWindow);
  EXPECT_TRUE(err->Text.starts_with("BadWindow")) << err->Text;
  EXPECT_FALSE(a->Check(before)) << "a checked error is forgotten";

  // An error of a request before the mark is not reported.
  XMapWindow(a->Get(), kNoWindow);
  const unsigned long later = a->Mark();
  EXPECT_FALSE(a->Check(later));
  EXPECT_FALSE(a->Lost());
}

TEST(ConnectionTest, ALostServerIsReportedAndTheProcessGoesOn) {
  CW_REQUIRE_XVFB();
  testing::privateXvfb x;
  ASSERT_FALSE(x.display.empty()) << "private Xvfb did not start";
  auto c = openConnection(x.display);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->LostError().Text(), Sprintf("X 显示 %s 的连接已断开", x.display));

  x.kill();
  auto err = c->Check(c->Mark());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, -1);
  EXPECT_EQ(err->Text, Sprintf("X 显示 %s 的连接已断开", x.display));
  EXPECT_TRUE(c->Lost());
}

}  // namespace
}  // namespace cw::x11
