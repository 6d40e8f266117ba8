/*
 * Checks the placement arithmetic against hand-computed pixels, using made-up displays, so no real
 * screen is needed. The display helper builds the records, and each test starts from a default
 * OverlayConfig and changes only the fields it is about. Many expected numbers therefore rest on
 * the defaults: cards of 96, three in a row, a margin of 24 and the bottom-right anchor. Changing
 * one of those defaults moves the results here even when the geometry code is untouched.
 */
#include "internal/config/geometry.h"

#include <gtest/gtest.h>

#include <functional>

namespace cw::config {
namespace {

// A display with its work area; the whole display is 40 pixels taller.
MonitorInfo display(int64_t index, int64_t x, int64_t y, int64_t w, int64_t h, int64_t dpi, double scale,
                    bool primary) {
  // Only the bottom edges differ between the two rectangles, as with a taskbar along the bottom,
  // so a mix-up of full and work area shows in the height and in bottom anchors.
  MonitorInfo m;
  m.Index = index;
  m.Device = "\\\\.\\DISPLAY" + std::to_string(index + 1);
  m.X0 = x;
  m.Y0 = y;
  m.X1 = x + w;
  m.Y1 = y + h + 40;
  m.WX0 = x;
  m.WY0 = y;
  m.WX1 = x + w;
  m.WY1 = y + h;
  m.DPI = dpi;
  m.Scale = scale;
  m.Primary = primary;
  return m;
}

TEST(Geometry, RectsStringAndJSON) {
  MonitorInfo m = display(0, 0, 0, 2560, 1392, 144, 1.5, true);
  m.Device = "DP-1";
  EXPECT_EQ(m.FullRect(), (Rect{0, 0, 2560, 1432}));
  EXPECT_EQ(m.WorkRect(), (Rect{0, 0, 2560, 1392}));
  EXPECT_EQ(m.String(), "#0 DP-1 2560x1392 @ (0,0) DPI 144 (150%)（主显示器）");

  // A display to the left of the origin has a negative X, which must come through in the text with
  // its sign.
  MonitorInfo side = display(1, -1920, 100, 1920, 1040, 120, 1.25, false);
  side.Device = "HDMI-1";
  EXPECT_EQ(side.String(), "#1 HDMI-1 1920x1040 @ (-1920,100) DPI 120 (125%)");

  json::Writer w;
  side.WriteJSON(w);
  EXPECT_EQ(w.Finish().value(), R"({"index":1,"device":"HDMI-1","dpi":120,"scale":1.25,"primary":false})");
  side.Overlay = true;
  json::Writer w2;
  side.WriteJSON(w2);
  EXPECT_EQ(w2.Finish().value(),
            R"({"index":1,"device":"HDMI-1","dpi":120,"scale":1.25,"primary":false,"overlay":true})");
}

// The sums are count * size + 12 by size + 12: 3 * 96 + 12 = 300 for the defaults, one card of 96
// when both settings are 0, and 5 * 64 + 12 = 332 for the last.
TEST(Geometry, CanvasSize) {
  OverlayConfig c;
  EXPECT_EQ(CanvasSize(c), (Extent{300, 108}));
  c.Size = 0;
  c.MaxSimultaneous = 0;
  EXPECT_EQ(CanvasSize(c), (Extent{108, 108}));
  c.Size = 64;
  c.MaxSimultaneous = 5;
  EXPECT_EQ(CanvasSize(c), (Extent{332, 76}));
}

TEST(Geometry, MonitorByIndex) {
  std::vector<MonitorInfo> two = {display(0, 0, 0, 1920, 1040, 96, 1, false),
                                  display(1, 1920, 0, 1920, 1040, 96, 1, true)};
  EXPECT_EQ(MonitorByIndex(two, 1).Index, 1);
  // 7 is neither an Index nor a position in a list of two, so the search goes on to the primary
  // display, here deliberately not the first entry.
  EXPECT_EQ(MonitorByIndex(two, 7).Index, 1);  // first primary
  two[1].Primary = false;
  EXPECT_EQ(MonitorByIndex(two, 7).Index, 0);  // no primary: first
  // Index values that are not positions: by Index first, then by position.
  std::vector<MonitorInfo> odd = {display(5, 0, 0, 100, 100, 96, 1, false), display(3, 100, 0, 100, 100, 96, 1, false)};
  // 3 matches the second entry's Index. 0 and 1 match no Index and are read as positions, and -1
  // is neither, so with no primary display the first entry is taken.
  EXPECT_EQ(MonitorByIndex(odd, 3).Index, 3);
  EXPECT_EQ(MonitorByIndex(odd, 0).Index, 5);
  EXPECT_EQ(MonitorByIndex(odd, 1).Index, 3);
  EXPECT_EQ(MonitorByIndex(odd, -1).Index, 5);
  EXPECT_EQ(MonitorByIndex({}, 0), MonitorInfo{});
}

// One row of the table below: set edits a default configuration, and want is the whole window, so
// the size is checked along with the position.
struct PlaceCase {
  const char* name;
  std::vector<MonitorInfo> displays;
  std::function<void(OverlayConfig&)> set;
  Rect want;
};

TEST(Geometry, ResolvePosition) {
  // On this display the defaults give 1920 - 300 - 24 = 1596 and 1040 - 108 - 24 = 908, the
  // figures that recur below. Scale 1.5 makes the margin 36, hence 1584 and 896.
  const auto fhd = display(0, 0, 0, 1920, 1040, 96, 1, true);
  const PlaceCase cases[] = {
      {"defaults at 96 DPI", {fhd}, [](OverlayConfig&) {}, {1596, 908, 300, 108}},
      {"scale 1.5", {display(0, 0, 0, 1920, 1040, 144, 1.5, true)}, [](OverlayConfig&) {}, {1584, 896, 300, 108}},
      {"no scale, DPI 120", {display(0, 0, 0, 1920, 1040, 120, 0, true)}, [](OverlayConfig&) {},
       {1920 - 300 - 30, 1040 - 108 - 30, 300, 108}},
      {"no scale, no DPI", {display(0, 0, 0, 1920, 1040, 0, -1, true)}, [](OverlayConfig&) {},
       {1596, 908, 300, 108}},
      {"margin rounds half up", {display(0, 0, 0, 1920, 1040, 96, 1.25, true)},
       [](OverlayConfig& c) { c.Margin = 10; },  // 12.5 -> 13
       {1920 - 300 - 13, 1040 - 108 - 13, 300, 108}},
      {"center on a left display", {display(0, -1920, 0, 1920, 1040, 96, 1, true)},
       [](OverlayConfig& c) { c.Anchor = "center"; }, {-1110, 466, 300, 108}},
      {"top-left", {fhd}, [](OverlayConfig& c) { c.Anchor = "Left Top"; }, {24, 24, 300, 108}},
      {"top-center", {fhd}, [](OverlayConfig& c) { c.Anchor = "top-centre"; }, {810, 24, 300, 108}},
      {"middle-left", {fhd}, [](OverlayConfig& c) { c.Anchor = "left"; }, {24, 466, 300, 108}},
      {"bottom-center", {fhd}, [](OverlayConfig& c) { c.Anchor = "bottomcenter"; }, {810, 908, 300, 108}},
      {"top-right, work area offset", {display(0, 100, 50, 1920, 1040, 96, 1, true)},
       [](OverlayConfig& c) { c.Anchor = "top-right"; }, {100 + 1596, 50 + 24, 300, 108}},
      {"second display by index", {fhd, display(1, 1920, 0, 1280, 720, 96, 1, false)},
       [](OverlayConfig& c) { c.Monitor = 1; }, {1920 + 1280 - 324, 720 - 132, 300, 108}},
      {"unknown index falls back to primary", {display(0, 1920, 0, 1280, 720, 96, 1, false), fhd},
       [](OverlayConfig& c) { c.Monitor = 7; }, {1596, 908, 300, 108}},
      {"manual position wins", {}, [](OverlayConfig& c) {
         // Only Y is set, yet that is enough for the manual branch: X stays 0, and neither the
         // empty display list nor the unknown anchor is an error.
         c.Y = 5;
         c.Anchor = "nowhere";
       },
       {0, 5, 300, 108}},
      {"manual x only", {fhd}, [](OverlayConfig& c) { c.X = -300; }, {-300, 0, 300, 108}},
      {"size 0 and no cards", {fhd}, [](OverlayConfig& c) {
         // The fallback is one card of 96, so the window is 108 square and still keeps its margin
         // of 24.
         c.Size = 0;
         c.MaxSimultaneous = 0;
       },
       {1920 - 108 - 24, 1040 - 108 - 24, 108, 108}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    OverlayConfig c;
    tc.set(c);
    auto got = ResolvePosition(tc.displays, c);
    // A failed ASSERT leaves the whole test, so later rows do not run; a wrong rectangle is only
    // an EXPECT and lets them go on.
    ASSERT_FALSE(got.Err) << got.Err->Text();
    EXPECT_EQ(got.Window, tc.want);
  }
}

// A window that cannot be placed still has its size, at 0, 0.
TEST(Geometry, ResolvePositionFailures) {
  OverlayConfig c;
  auto none = ResolvePosition({}, c);
  ASSERT_TRUE(none.Err);
  EXPECT_EQ(none.Err->Text(), "没有可用的显示器信息，无法按锚点定位");
  EXPECT_EQ(none.Window, (Rect{0, 0, 300, 108}));
  // The quotes inside the anchor check that the message escapes the user's text. The size settings
  // differ from the defaults to show that the failed placement reports 2 * 64 + 12 = 140 by 76.
  c.Anchor = "upper \"left\"";
  c.Size = 64;
  c.MaxSimultaneous = 2;
  auto bad = ResolvePosition({display(0, 0, 0, 1920, 1040, 96, 1, true)}, c);
  ASSERT_TRUE(bad.Err);
  EXPECT_EQ(bad.Err->Text(), "overlay.anchor 取值非法: \"upper \\\"left\\\"\"");
  EXPECT_EQ(bad.Window, (Rect{0, 0, 140, 76}));
}

TEST(Geometry, ResolvePositionSized) {
  std::vector<MonitorInfo> one = {display(0, 0, 0, 1920, 1040, 96, 1, true)};
  OverlayConfig c;
  EXPECT_EQ(ResolvePositionSized(one, 0, 200, c).value(), (Point{1596, 908}));   // default size
  EXPECT_EQ(ResolvePositionSized(one, 500, -1, c).value(), (Point{1596, 908}));
  // Both dimensions are positive, so the given size is used: 1920 - 500 - 24 = 1396 and 1040 - 200
  // - 24 = 816.
  EXPECT_EQ(ResolvePositionSized(one, 500, 200, c).value(), (Point{1396, 816}));
  c.Anchor = "center";
  EXPECT_EQ(ResolvePositionSized(one, 2000, 200, c).value(), (Point{-40, 420}));  // wider than the area
  c.X = 7;
  // Manual coordinates need no display; once X is back to 0, the same empty list is a failure.
  EXPECT_EQ(ResolvePositionSized({}, 500, 200, c).value(), (Point{7, 0}));
  c.X = 0;
  EXPECT_FALSE(ResolvePositionSized({}, 500, 200, c));
}

// The margin of 50 in the centred case must have no effect, as both axes are centred. The corner
// case subtracts window and margin: 100 - 10 - 5 = 85 and 80 - 10 - 5 = 65.
TEST(Geometry, AnchorPositionHalvesTowardZero) {
  // (W - w) = -5: the offset is -2, not -3.
  EXPECT_EQ(AnchorPosition("center", 10, 20, 100, 100, 105, 105, 50).value(), (Point{8, 18}));
  EXPECT_EQ(AnchorPosition("bottom-right", 0, 0, 100, 80, 10, 10, 5).value(), (Point{85, 65}));
  auto bad = AnchorPosition("", 0, 0, 1, 1, 1, 1, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "overlay.anchor 取值非法: \"\"");
}

TEST(Geometry, DescribeAnchor) {
  OverlayConfig c;
  EXPECT_EQ(DescribeAnchor(c), "锚点 bottom-right，边距 24 像素（随显示器 DPI 缩放）");
  c.X = 100;
  EXPECT_EQ(DescribeAnchor(c), "手动坐标 (100, 0)，锚点 bottom-right 不生效");
  c.X = 0;
  c.Anchor = "Centre_Left";
  // The margin is printed as configured, before any display scaling, since no display is known
  // here.
  c.Margin = 8;
  EXPECT_EQ(DescribeAnchor(c), "锚点 middle-left，边距 8 像素（随显示器 DPI 缩放）");
  c.Anchor = "upper";
  EXPECT_EQ(DescribeAnchor(c), "锚点 upper，边距 8 像素（随显示器 DPI 缩放）");
}

}  // namespace
}  // namespace cw::config
