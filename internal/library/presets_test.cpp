// Seeding the preset same-sound classes: what a seeded class item holds,
// idempotence, names compared trimmed, and the items surviving a save.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/library/library.h"
#include "internal/library/pictures.h"
#include "internal/library/presets.h"
#include "internal/library/test_util.h"

namespace cw::library {
namespace {

using namespace cw::library::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The order counts: it is compared with the table, the added and skipped lists, and the store's
// own order.
const std::vector<std::string> kClassNames = {"同音·泥板/理想国", "同音·雕塑组", "同音·定位组", "同音·右侧C类",
                                              "同音·大框杂项"};

// Dereferences each lookup unchecked, which relies on every id in Order() having an item and on
// nobody changing the store meanwhile.
std::vector<std::string> itemNames(const Store& st) {
  std::vector<std::string> out;
  for (const auto& id : st.Order()) out.push_back(st.Get(id)->Name);
  return out;
}

// Reduces hints to grid and name, so comparisons ignore the remaining field.
std::vector<std::pair<std::string, std::string>> hintPairs(const std::vector<DisplayHint>& hs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : hs) out.emplace_back(h.Grid, h.Name);
  return out;
}

TEST(RuvadidarSoundClasses, FiveRowsWithTheirMembers) {
  auto rows = RuvadidarSoundClasses();
  ASSERT_EQ(rows.size(), 5u);
  std::vector<std::string> names;
  std::vector<size_t> hintCounts;
  for (const auto& r : rows) {
    names.push_back(r.Name);
    hintCounts.push_back(r.Hints.size());
  }
  EXPECT_EQ(names, kClassNames);
  // Counts stand in table order. The single-member checks below look at the last entry of the
  // longest group and at one inside the fourth.
  EXPECT_THAT(hintCounts, ElementsAre(2, 3, 2, 8, 10));
  EXPECT_EQ(rows[0].Note, "听声鉴宝同音组：3×2 天命泥板 vs 2×2 理想国。元数据预置，请用 F8/录入补真实同音样本。");
  EXPECT_THAT(hintPairs(rows[2].Hints), ElementsAre(std::pair<std::string, std::string>{"2x2", "目标定位模块"},
                                                    std::pair<std::string, std::string>{"2x1", "热成像模块"}));
  EXPECT_EQ(hintPairs(rows[3].Hints)[6], (std::pair<std::string, std::string>{"1x2", "赫美拉彩蛋"}));
  EXPECT_EQ(hintPairs(rows[4].Hints)[9], (std::pair<std::string, std::string>{"1x3", "机械手臂"}));
  // Each call hands out its own lists.
  rows[0].Hints.clear();
  // The first list was just emptied, so a count of 2 shows that the table was built anew.
  EXPECT_EQ(RuvadidarSoundClasses()[0].Hints.size(), 2u);
}

class Seeding : public TempDirTest {};

TEST_F(Seeding, EmptyLibraryGetsFiveMetadataOnlyClassesThenNothing) {
  auto st = New(path("lib.cwz"), "t");
  auto first = SeedRuvadidarClasses(*st);
  // Err is a status that is true on success, so this asserts that nothing failed.
  ASSERT_TRUE(first.Err) << first.Err.error().Text();
  EXPECT_EQ(first.Added, kClassNames);
  EXPECT_THAT(first.Skipped, IsEmpty());
  // Items stand in table order, which the loop below needs to match order[i] with rows[i].
  EXPECT_EQ(itemNames(*st), kClassNames);

  const std::string placeholder = PlaceholderIcon();
  auto rows = RuvadidarSoundClasses();
  auto order = st->Order();
  for (size_t i = 0; i < order.size(); i++) {
    auto it = st->Get(order[i]);
    ASSERT_TRUE(it);
    SCOPED_TRACE(it->Name);
    // Seeding sets no ID, so the store must have assigned one while adding.
    EXPECT_EQ(it->ID.size(), 8u);
    EXPECT_EQ(it->Threshold, 0.72);
    EXPECT_EQ(it->CooldownMs, 400);
    EXPECT_EQ(it->Profile, "default");
    EXPECT_THAT(it->Tags, ElementsAre("同音类", "听声鉴宝"));
    EXPECT_EQ(it->Note, rows[i].Note);
    EXPECT_EQ(hintPairs(it->DisplayHints), hintPairs(rows[i].Hints));
    EXPECT_THAT(it->Samples, IsEmpty());
    // Seeding passed empty icon bytes, yet the item must answer with the placeholder.
    EXPECT_EQ(it->IconPNG(), placeholder);
  }

  auto second = SeedRuvadidarClasses(*st);
  ASSERT_TRUE(second.Err);
  EXPECT_THAT(second.Added, IsEmpty());
  // Every name is now taken, so the second run reports all five as skipped, and skipping is no
  // error.
  EXPECT_EQ(second.Skipped, kClassNames);
  EXPECT_EQ(st->Len(), 5);
}

TEST_F(Seeding, ExistingNameWithBlanksIsSkippedAndSeededItemsSurviveASave) {
  auto opened = Open(path("lib.cwz"));
  ASSERT_TRUE(opened);
  auto st = *opened;
  Item own;
  // The blanks around the name make it differ from the preset's unless it is trimmed before
  // comparing.
  own.Name = "  同音·雕塑组\t";
  own.Note = "mine";
  ASSERT_TRUE(st->AddItem(&own, "", {}));

  auto out = SeedRuvadidarClasses(*st);
  ASSERT_TRUE(out.Err);
  EXPECT_THAT(out.Skipped, ElementsAre("同音·雕塑组"));
  EXPECT_THAT(out.Added, ElementsAre("同音·泥板/理想国", "同音·定位组", "同音·右侧C类", "同音·大框杂项"));
  // own.ID was filled in by AddItem. The note shows that the existing item was left alone rather
  // than overwritten by the preset.
  EXPECT_EQ(st->Get(own.ID)->Note, "mine");
  ASSERT_TRUE(st->Save());

  auto reopened = Open(path("lib.cwz"));
  ASSERT_TRUE(reopened);
  // The user's item comes first because it was added before seeding, and its name keeps its
  // blanks: trimming serves the comparison only.
  EXPECT_THAT(itemNames(**reopened), ElementsAre("  同音·雕塑组\t", "同音·泥板/理想国", "同音·定位组",
                                                 "同音·右侧C类", "同音·大框杂项"));
  // Index 4 is the last item, after the user's own and three presets. It is the group with ten
  // members, so its hints must have survived the save.
  auto cls = (*reopened)->Get((*reopened)->Order()[4]);
  EXPECT_EQ(cls->DisplayHints.size(), 10u);
  EXPECT_THAT(cls->Samples, IsEmpty());
}

}  // namespace
}  // namespace cw::library
