// The overlay's icon provider over the library store: one decode per item,
// failures decoded again, unknown ids, and first calls racing each other.
#include "internal/deskapp/store_icons.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/library/library.h"
#include "internal/library/test_util.h"

namespace cw::deskapp {
namespace {

using library::testing::solidPNG;

class StoreIcons : public library::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    store = library::New(path("library.cwz"), "图标");
    addItem("red", solidPNG(4, 4, 255, 0, 0));
    addItem("broken", "not a png at all");
  }
  void addItem(const std::string& id, const std::string& icon) {
    library::Item it;
    it.ID = id;
    it.Name = id;
    ASSERT_TRUE(store->AddItem(&it, icon, {}));
  }
  static uint8_t redOf(const draw::ImagePtr& img) { return img->pix[0]; }

  std::shared_ptr<library::Store> store;
};

TEST_F(StoreIcons, DecodesOnceAndKeepsTheFirstPicture) {
  storeIcons icons(store);
  auto first = icons.Icon("red");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(redOf(*first), 255);
  // A new picture in the library does not reach a cached item.
  ASSERT_TRUE(store->SetIcon("red", solidPNG(4, 4, 0, 0, 255)));
  auto again = icons.Icon("red");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get());
  EXPECT_EQ(redOf(*again), 255);
  EXPECT_EQ(icons.Decoded(), 1);
}

TEST_F(StoreIcons, FailuresAreNotCached) {
  storeIcons icons(store);
  for (int i = 0; i < 2; i++) {
    auto bad = icons.Icon("broken");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Text().starts_with("解码图标 PNG 失败")) << bad.error().Text();
  }
  EXPECT_EQ(icons.Decoded(), 0);
  // Mended in the library: the next call decodes it.
  ASSERT_TRUE(store->SetIcon("broken", solidPNG(4, 4, 0, 255, 0)));
  auto good = icons.Icon("broken");
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_EQ(good->get()->pix[1], 255);
  EXPECT_EQ(icons.Decoded(), 1);
}

TEST_F(StoreIcons, UnknownIDIsItemNotFound) {
  storeIcons icons(store);
  auto none = icons.Icon("nope");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "条目不存在: nope");
  EXPECT_TRUE(Is(none.error(), library::ErrItemNotFound()));
  EXPECT_EQ(icons.Decoded(), 0);
  // Without a store every id is unknown.
  EXPECT_EQ(storeIcons(nullptr).Icon("red").error().Text(), "条目不存在: red");
}

TEST_F(StoreIcons, ConcurrentFirstCallsAllGetThePicture) {
  storeIcons icons(store);
  std::atomic<int> good{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; i++)
    callers.emplace_back([&] {
      auto img = icons.Icon("red");
      if (img && redOf(*img) == 255) good++;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(good.load(), 8);
  EXPECT_GE(icons.Decoded(), 1);
  // Whichever decode stored last is what every later call gets.
  EXPECT_EQ(icons.Icon("red")->get(), icons.Icon("red")->get());
}

}  // namespace
}  // namespace cw::deskapp
