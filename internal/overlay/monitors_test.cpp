/*
 * Checks the ordering, work area and DPI rules on made-up displays, without a display server. Most
 * cases feed orderMonitors directly; one goes through Monitors with a display that cannot be
 * opened, to cover the path from a failed connection to the fallback entry. The JSON case takes
 * its monitor from orderMonitors, so it depends on the cut and the scale being right as well.
 */
#include "internal/overlay/monitors.h"

#include <gtest/gtest.h>

namespace cw::overlay {
namespace {

rawMonitor raw(std::string dev, config::Rect r, bool primary) { return rawMonitor{std::move(dev), r, primary}; }

TEST(MonitorsTest, PrimaryComesFirstAndIndexesFollowTheOrder) {
  const std::vector<rawMonitor> in = {
      raw("left", {0, 0, 960, 1080}, false),
      raw("middle", {960, 0, 960, 1080}, false),
      raw("right", {1920, 0, 1280, 1024}, true),
  };
  // The dpi of 0 stands for a missing resource and must come out as 96 with scale 1.
  auto out = orderMonitors(in, std::nullopt, 0, {3200, 1080});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Device, "right");
  EXPECT_TRUE(out[0].Primary);
  EXPECT_EQ(out[1].Device, "left");
  EXPECT_EQ(out[2].Device, "middle");
  // Indexes are given in output order: right was reported third but gets 0.
  for (size_t i = 0; i < out.size(); i++) EXPECT_EQ(out[i].Index, int64_t(i));
  EXPECT_EQ(out[0].FullRect(), (config::Rect{1920, 0, 1280, 1024}));
  EXPECT_EQ(out[0].WorkRect(), out[0].FullRect()) << "no work area: the whole display";
  EXPECT_EQ(out[0].DPI, 96);
  EXPECT_DOUBLE_EQ(out[0].Scale, 1.0);
  EXPECT_FALSE(out[0].Overlay);
}

TEST(MonitorsTest, WithoutAPrimaryDisplayTheFirstIsPrimary) {
  const std::vector<rawMonitor> in = {
      raw("left", {0, 0, 960, 1080}, false),
      raw("right", {960, 0, 960, 1080}, false),
  };
  auto out = orderMonitors(in, std::nullopt, 0, {1920, 1080});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Device, "left");
  EXPECT_TRUE(out[0].Primary);
  EXPECT_EQ(out[1].Device, "right");
  EXPECT_FALSE(out[1].Primary);
}

TEST(MonitorsTest, TheWorkAreaIsCutToEachDisplay) {
  const std::vector<rawMonitor> in = {
      raw("a", {0, 0, 960, 1080}, true),
      raw("b", {960, 0, 960, 1080}, false),
      raw("c", {0, 2000, 100, 100}, false),  // outside the work area
  };
  // The area covers y 30 to 1040 and x 0 to 1920, so a and b each lose the top 30 and bottom 40
  // rows. Display c starts at y 2000, below the area, and falls back to its full rectangle.
  auto out = orderMonitors(in, config::Rect{0, 30, 1920, 1010}, 144, {1920, 1080});
  EXPECT_EQ(out[0].WorkRect(), (config::Rect{0, 30, 960, 1010}));
  EXPECT_EQ(out[1].WorkRect(), (config::Rect{960, 30, 960, 1010}));
  EXPECT_EQ(out[2].WorkRect(), out[2].FullRect());
  EXPECT_EQ(out[1].DPI, 144);
  EXPECT_DOUBLE_EQ(out[1].Scale, 1.5);
}

TEST(MonitorsTest, NoDisplaysGiveTheVirtualScreen) {
  // A work area and a DPI are passed on purpose, to show that neither reaches the fallback entry.
  auto out = orderMonitors({}, config::Rect{0, 0, 10, 10}, 144, {1024, 768});
  ASSERT_EQ(out.size(), 1u);
  const auto& m = out[0];
  EXPECT_EQ(m.Index, 0);
  EXPECT_EQ(m.Device, "virtual-screen");
  EXPECT_EQ(m.FullRect(), (config::Rect{0, 0, 1024, 768}));
  EXPECT_EQ(m.WorkRect(), m.FullRect());
  EXPECT_EQ(m.DPI, 96);
  EXPECT_DOUBLE_EQ(m.Scale, 1.0);
  EXPECT_TRUE(m.Primary);
}

TEST(MonitorsTest, ADisplayThatDoesNotAnswerGivesTheVirtualScreen) {
  auto out = Monitors(":64999");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Device, "virtual-screen");
  // With no connection there is no screen size to report, so the rectangle is empty, unlike the
  // 1024x768 of the case above.
  EXPECT_EQ(out[0].FullRect(), (config::Rect{0, 0, 0, 0}));
}

TEST(MonitorsTest, XftDPIIsReadFromTheResources) {
  struct tc {
    std::string text;
    int64_t dpi;
  };
  // The name must match exactly, so "*dpi" is ignored. A value has to be a number to its last
  // character after trimming, which rules out "lots" and the lone tab, and -1 falls under the
  // lower limit of 0.5.
  const tc cases[] = {
      {"Xft.dpi:\t144\n", 144},
      {"Xft.antialias:\t1\nXft.dpi:\t120.4\nXft.hinting:\t1\n", 120},
      {"Xft.dpi: 96\nXft.dpi: 192\n", 192},
      {"*dpi:\t144\n", 0},
      {"Xft.dpi:\tlots\n", 0},
      {"Xft.dpi:\t-1\n", 0},
      {"Xft.dpi:\t\n", 0},
      {"", 0},
  };
  for (const tc& c : cases) EXPECT_EQ(xftDPI(c.text), c.dpi) << c.text;
}

TEST(MonitorsTest, TheStateObjectOfADisplay) {
  // The display spans x 1920 to 4480 and y 0 to 1440; the area ends at x 4480 and y 1400, so only
  // the height shrinks. 144 / 96 gives the scale of 1.5.
  auto out = orderMonitors({raw("DP-1", {1920, 0, 2560, 1440}, true)}, config::Rect{0, 0, 4480, 1400}, 144, {});
  json::Writer w;
  writeMonitorJSON(w, out[0]);
  EXPECT_EQ(w.Text(),
            R"({"device":"DP-1","dpi":144,"full":[1920,0,2560,1440],"index":0,)"
            R"("label":"#0 DP-1 2560x1400 @ (1920,0) DPI 144","primary":true,"scale":1.5,)"
            R"("work":[1920,0,2560,1400]})");
}

}  // namespace
}  // namespace cw::overlay
