// Grouping preview cards by grid label and the sizes of the card grid.
#include "internal/overlay/card_grid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cw::overlay {
namespace {

using ::testing::ElementsAre;

// Sets only the label, the one field that grouping reads.
std::vector<DisplayItem> labelled(std::initializer_list<const char*> labels) {
  std::vector<DisplayItem> out;
  for (const char* l : labels) {
    DisplayItem d;
    d.Grid = l;
    out.push_back(d);
  }
  return out;
}

TEST(CardGrid, GroupKey) {
  struct Case {
    std::string in, want;
  };
  // U+3000 is the ideographic space. It has to go in the trimming, as the later erase removes
  // ASCII spaces only.
  const Case cases[] = {
      {"2x3", "2x3"}, {" 2 × 3 ", "2x3"}, {"2X3", "2x3"}, {"2 x 3", "2x3"}, {"\u30002×3\t", "2x3"}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(gridGroupKey(c.in), c.want) << c.in;
}

TEST(CardGrid, GroupsKeepFirstSeenOrder) {
  CardGroups g;
  groupCardsByGrid(labelled({"1x1", "2 × 2", "2x2", "1X1", ""}), g);
  ASSERT_EQ(g.Groups(), 3u);
  // "1x1" holds positions 0 and 3, "2x2" holds 1 and 2, and the empty label forms a group of its
  // own. Ends are running totals: 2, 2 + 2, 4 + 1.
  EXPECT_THAT(g.Cards, ElementsAre(0, 3, 1, 2, 4));
  EXPECT_THAT(g.Ends, ElementsAre(2, 4, 5));
  EXPECT_THAT(g.Keys, ElementsAre("1x1", "2x2", ""));
  // The same buffers serve a smaller set.
  groupCardsByGrid(labelled({"a"}), g);
  EXPECT_THAT(g.Cards, ElementsAre(0));
  EXPECT_THAT(g.Ends, ElementsAre(1));
}

TEST(CardGrid, LayoutSize) {
  EXPECT_EQ(cardLayoutSize({}), (GridShape{1, 1}));
  // Two groups of two cards, each 2 columns by 1 row, stacked. Four cards under one label would
  // give 4 by 1.
  EXPECT_EQ(cardLayoutSize(labelled({"1x1", "2 × 2", "2x2", "1X1"})), (GridShape{2, 2}));
  // Cards without a label share the empty key, so all twenty form one group.
  std::vector<DisplayItem> twenty(20);
  EXPECT_EQ(cardLayoutSize(twenty), (GridShape{8, 3}));  // rows of 8, 8 and 4
  std::vector<DisplayItem> mixed(9);
  for (size_t i = 0; i < 3; i++) mixed[i].Grid = "3x1";
  EXPECT_EQ(cardLayoutSize(mixed), (GridShape{6, 2}));  // 3 in one row, then 6
}

TEST(CardGrid, CanvasSize) {
  struct Case {
    int size, cols, rows;
    config::Extent want;
  };
  // For 96 the gap is 96 / 10 = 9 and the panel is raised from 19 to 34. For 192 the gap is cut
  // from 19 to 12, and the panel, 192 / 5 = 38, lies within its limits.
  const Case cases[] = {
      {96, 3, 2, {3 * 96 + 4 * 9 + 12, 2 * (96 + 34) + 3 * 9 + 12}},  // (336, 299)
      {20, 0, 0, {48 + 2 * 4 + 12, 48 + 34 + 2 * 4 + 12}},             // size 48, counts 1
      {192, 1, 1, {192 + 2 * 12 + 12, 192 + 38 + 2 * 12 + 12}},
      {400, 8, 1, {8 * 400 + 9 * 12 + 12, 400 + 56 + 2 * 12 + 12}},   // gap and panel at their caps
  };
  for (const Case& c : cases) EXPECT_EQ(cardCanvasSize(c.size, c.cols, c.rows), c.want) << c.size;
  EXPECT_EQ(cardCanvasSize(96, 3, 2), (config::Extent{336, 299}));
}

}  // namespace
}  // namespace cw::overlay
