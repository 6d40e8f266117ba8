// The menu's and the tooltip's pictures: every default entry fits uncut, a
// label wider than the screen allows is cut, rows are where clicks find
// them, and the keyboard skips what cannot be chosen.
#include <gtest/gtest.h>

#include "internal/draw/font.h"
#include "internal/draw/test_util.h"
#include "internal/tray/popups.h"

namespace cw::tray {
namespace {

using draw::testing::px;

class PopupsTest : public ::testing::Test {
 protected:
  // The labels under test are Chinese, so a face limited to ASCII would make the measurements
  // meaningless. The face is loaded at the style's own FontPx because layoutMenu takes the two
  // separately and does not check that they match.
  void SetUp() override {
    REQUIRE_CJK_FONT();
    face = draw::loadUIFace(st.FontPx);
    ASSERT_FALSE(face->ASCIIOnly());
  }
  popupStyle st = styleFor(1);
  std::unique_ptr<draw::Face> face;
};

TEST_F(PopupsTest, TheDefaultMenuFitsUncutAndRowsFindTheirItems) {
  const auto items = DefaultMenu();
  // 960 pixels is a cap meant not to matter here; the label checks below fail if any default entry
  // reaches it.
  const menuLayout lay = layoutMenu(*face, st, items, 960);
  ASSERT_EQ(lay.Rows.size(), items.size());
  int widest = 0;
  for (size_t i = 0; i < items.size(); i++) {
    EXPECT_EQ(lay.Labels[i], items[i].Label) << "nothing is cut";
    widest = std::max(widest, int(draw::RoundPx(face->Measure(items[i].Label))));
    EXPECT_EQ(lay.Rows[i].H, items[i].Separator ? st.SeparatorH : st.RowH);
    if (i > 0) {
      // Rows must touch, or a click between two of them would hit nothing.
      EXPECT_EQ(lay.Rows[i].Y, lay.Rows[i - 1].Y + lay.Rows[i - 1].H);
    }
    // The middle of every row is probed, separators included, since itemAt reports those as well.
    EXPECT_EQ(itemAt(lay, lay.Width / 2, lay.Rows[i].Y + lay.Rows[i].H / 2), int(i));
  }
  // Not an equality: MinWidth may be wider than the labels need, and the two border pixels come on
  // top.
  EXPECT_GE(lay.Width, st.Gutter + widest + st.PadRight);
  EXPECT_EQ(lay.Height, lay.Rows.back().Y + lay.Rows.back().H + st.PadY + 1);
  EXPECT_EQ(itemAt(lay, -1, lay.Rows[0].Y), -1);
  // Width itself is already outside, as x runs from 0 to Width - 1.
  EXPECT_EQ(itemAt(lay, lay.Width, lay.Rows[0].Y), -1);
  EXPECT_EQ(itemAt(lay, 5, 0), -1) << "the border belongs to no row";

  // Larger on a display of 144 dpi.
  const popupStyle big = styleFor(1.5);
  // 26 * 1.5 = 39 and 14 * 1.5 = 21, with no rounding involved.
  EXPECT_EQ(big.RowH, 39);
  EXPECT_EQ(big.FontPx, 21);
}

TEST_F(PopupsTest, ALabelWiderThanAllowedIsCutAndTheRestStays) {
  const std::vector<Item> items = {{1, std::string(60, 'W') + "尾"}, {2, "短"}};
  const menuLayout lay = layoutMenu(*face, st, items, 200);
  // The long label wants far more than 200, so the cap sets the width exactly. Labels then get 200
  // - 54 = 146 pixels, the bound checked below, and the short one is left alone.
  EXPECT_EQ(lay.Width, 200);
  EXPECT_TRUE(lay.Labels[0].ends_with("…")) << lay.Labels[0];
  EXPECT_LE(draw::RoundPx(face->Measure(lay.Labels[0])), 200 - st.Gutter - st.PadRight - 2);
  EXPECT_EQ(lay.Labels[1], "短");
}

TEST_F(PopupsTest, TheHighlightAndTheDisabledLookShow) {
  // After ID and label the flags are separator, checked and disabled, so the rows are a plain
  // entry, a separator, a disabled entry and a checked one.
  const std::vector<Item> items = {{1, "可选"}, {0, "", true}, {2, "不可用", false, false, true}, {3, "已选", false, true}};
  const menuLayout lay = layoutMenu(*face, st, items, 960);
  draw::Image plain, hot, disabledHot;
  // The three pictures share one layout and differ only in the hot index, so any differing pixel
  // comes from the highlight.
  drawMenu(plain, *face, st, lay, items, -1);
  drawMenu(hot, *face, st, lay, items, 0);
  drawMenu(disabledHot, *face, st, lay, items, 2);
  ASSERT_EQ(plain.width, lay.Width);
  ASSERT_EQ(plain.height, lay.Height);
  const int y0 = lay.Rows[0].Y + 1;
  // The sample sits at Width - 8, inside the highlight, which ends 3 pixels from the edge, and
  // right of the labels, which stop at least 26 pixels from it. Text therefore cannot disturb the
  // comparison.
  EXPECT_NE(px(hot, lay.Width - 8, y0), px(plain, lay.Width - 8, y0)) << "the hot row is highlighted";
  EXPECT_EQ(px(disabledHot, lay.Width - 8, lay.Rows[2].Y + 1), px(plain, lay.Width - 8, lay.Rows[2].Y + 1))
      << "a disabled row is never highlighted";
  EXPECT_EQ(plain.at(0, 0)[3], 255) << "opaque";

  // Ink: the darkest pixel of each row's label area.
  auto darkest = [&](int row, int x0, int x1) {
    // The first channel is enough, as the text colours are greys: 26 for normal, 150 for disabled.
    // Smoothed edges blend towards the light background and only get lighter, so limits of 80 and
    // 110 tell the two apart.
    int m = 255;
    for (int y = lay.Rows[row].Y; y < lay.Rows[row].Y + lay.Rows[row].H; y++)
      for (int x = x0; x < x1; x++) m = std::min(m, int(plain.at(x, y)[0]));
    return m;
  };
  EXPECT_LT(darkest(0, st.Gutter, lay.Width - 4), 80);
  EXPECT_GT(darkest(2, st.Gutter, lay.Width - 4), 110) << "disabled text is grey";
  EXPECT_LT(darkest(3, 2, st.Gutter), 80) << "the check mark";
  // Starting at x = 2 leaves out the border, whose 160 would fail this check on an empty gutter.
  EXPECT_GT(darkest(0, 2, st.Gutter), 200) << "no check mark";
}

// Only indexes 0 and 3 can be chosen; every step between them has to pass the separator and the
// disabled entry, or wrap.
TEST(PopupsKeysTest, TheKeyboardSkipsWhatCannotBeChosen) {
  const std::vector<Item> items = {{1, "a"}, {0, "", true}, {2, "b", false, false, true}, {3, "c"}};
  EXPECT_EQ(nextChoosable(items, -1, 1), 0);
  EXPECT_EQ(nextChoosable(items, -1, -1), 3);
  EXPECT_EQ(nextChoosable(items, 0, 1), 3);
  EXPECT_EQ(nextChoosable(items, 3, 1), 0) << "wraps around";
  EXPECT_EQ(nextChoosable(items, 0, -1), 3);
  EXPECT_EQ(nextChoosable({{0, "", true}}, -1, 1), -1);
  // The empty list must return before the index is taken modulo its size.
  EXPECT_EQ(nextChoosable({}, -1, 1), -1);
}

TEST_F(PopupsTest, TooltipLinesFit) {
  const std::string tip = "CobbleWisp 声音识别（双击打开管理界面）";
  tipLayout lay = layoutTip(*face, st, tip, 1912);
  ASSERT_EQ(lay.Lines.size(), 1u);
  EXPECT_EQ(lay.Lines[0], tip);
  EXPECT_EQ(lay.Width, draw::RoundPx(face->Measure(tip)) + 2 * st.TipPadX + 2);
  // One line at scale 1 gives 20 + 8 + 2 = 30.
  EXPECT_EQ(lay.Height, st.TipLineH + 2 * st.TipPadY + 2);

  // Two things at once: the CR before the LF must not stay in the first line, and only the
  // overlong second line is cut.
  lay = layoutTip(*face, st, "第一行\r\n" + std::string(300, 'm'), 400);
  ASSERT_EQ(lay.Lines.size(), 2u);
  EXPECT_EQ(lay.Lines[0], "第一行");
  EXPECT_TRUE(lay.Lines[1].ends_with("…"));
  EXPECT_LE(lay.Width, 400);
  draw::Image img;
  drawTip(img, *face, st, lay);
  EXPECT_EQ(img.width, lay.Width);
  EXPECT_EQ(img.height, lay.Height);
}

}  // namespace
}  // namespace cw::tray

namespace cw::tray {
namespace {

// A short monitor beside a tall one, tops aligned, as a laptop beside a
// taller screen.
const std::vector<screenBox> kMonitors{{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}};
// The box around both monitors. It includes the strip below the short one, from y = 1080 to 1440,
// which no monitor shows.
const screenBox kWhole{0, 0, 4480, 1440};

// The corner points check that right and bottom edges are exclusive: x = 1919 is on the first
// monitor, 1920 on the second. In the strip, (100, 1300) is 221 pixels below the first but 1821
// left of the second or less, while (1800, 1400) is 321 below the first and only 120 from the
// second.
TEST(PopupPlaceTest, APointIsOnTheMonitorThatHoldsItOrTheNearest) {
  struct tc {
    int x, y;
    screenBox want;
  };
  for (const tc& c : {tc{10, 10, kMonitors[0]}, tc{1919, 1079, kMonitors[0]}, tc{1920, 0, kMonitors[1]},
                      tc{4479, 1439, kMonitors[1]},
                      tc{100, 1300, kMonitors[0]},    // below the short one, nearer to it
                      tc{1800, 1400, kMonitors[1]}}) {  // below the short one, nearer to the tall one
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(monitorAt(kMonitors, c.x, c.y, kWhole), c.want);
  }
  EXPECT_EQ(monitorAt({}, 5, 5, kWhole), kWhole);
}

TEST(PopupPlaceTest, TheMenuOpensBesideItsAnchorInsideTheMonitor) {
  const int w = 185, h = 184;
  struct tc {
    const char* name;
    screenBox anchor, area, want;
  };
  const screenBox shortM = kMonitors[0], tall = kMonitors[1];
  // For the icon at the top, 4450 + 185 passes 4480, so the menu ends at the icon's right edge:
  // 4474 - 185 = 4289. In the 100 x 100 area both flips give negative positions, and fitInside
  // returns the area's top left corner, letting the menu overhang right and below.
  for (const tc& c : {
           tc{"at the pointer", {500, 500, 0, 0}, shortM, {500, 500, w, h}},
           tc{"up at the short monitor's bottom, though the tall one goes on", {1800, 1070, 0, 0}, shortM,
              {1615, 886, w, h}},
           tc{"left at the monitor's right edge", {4470, 300, 0, 0}, tall, {4285, 300, w, h}},
           tc{"below an icon in a panel at the top, ending at its right edge", {4450, 4, 24, 24}, tall,
              {4289, 28, w, h}},
           tc{"above an icon in a panel at the bottom", {100, 1056, 24, 24}, shortM, {100, 872, w, h}},
           tc{"inside a monitor too small for it", {10, 10, 0, 0}, {0, 0, 100, 100}, {0, 0, w, h}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(placeMenu(c.anchor, w, h, c.area), c.want);
  }
}

TEST(PopupPlaceTest, TheTooltipIsCentredBelowOrAboveTheIcon) {
  const screenBox shortM = kMonitors[0];
  // Below an icon at the top, centred on the pointer.
  EXPECT_EQ(placeTip({400, 0, 24, 24}, 410, 200, 30, 4, shortM), (screenBox{310, 28, 200, 30}));
  // Above an icon at the bottom, kept inside the monitor on the right.
  EXPECT_EQ(placeTip({1900, 1056, 20, 24}, 1910, 200, 30, 4, shortM), (screenBox{1720, 1022, 200, 30}));
}

}  // namespace
}  // namespace cw::tray
