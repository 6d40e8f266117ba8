/*
 * Drives a ServerBridge over an overlay on the fake window system and checks what arrives in the
 * card queue. Pictures come from PNG bytes made here or from an in-memory icon provider that logs
 * its lookups, so a test can tell which source a card used. The last test covers the calls passed
 * straight through, and a bridge around an empty overlay handle.
 */
#include "internal/overlay/bridge.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/draw/codec.h"
#include "internal/overlay/fake_backend_test.h"

namespace cw::overlay {
namespace {

using testing::fakeOverlay;

draw::ImagePtr solidIcon(uint8_t r) {
  auto img = std::make_shared<draw::Image>(4, 4);
  // Four bytes per pixel: only red and alpha are written, and alpha 255 makes the square opaque.
  for (size_t i = 0; i < img->pix.size(); i += 4) img->pix[i] = r, img->pix[i + 3] = 255;
  return img;
}

struct mapIcons : IconProvider {
  std::map<std::string, draw::ImagePtr> icons;
  std::vector<std::string> asked;
  Result<draw::ImagePtr> Icon(const std::string& id) override {
    // Logged before the search, so that failed lookups show up in asked as well.
    asked.push_back(id);
    auto it = icons.find(id);
    if (it == icons.end()) return Fail("条目不存在: " + id);
    return it->second;
  }
};

std::string pngOf(const draw::Image& img) {
  auto png = draw::EncodePNG(img);
  EXPECT_TRUE(png);
  return *png;
}

TEST(ServerBridgeTest, APreviewSetIsOneCardPerEntryWithThePictureItCanGet) {
  fakeOverlay f;
  auto icons = std::make_shared<mapIcons>();
  const draw::ImagePtr own = solidIcon(200);
  icons->icons["X"] = own;
  config::OverlayConfig cfg;
  cfg.ShowAll = true;
  ASSERT_TRUE(f.start(cfg, "F9", icons));
  ServerBridge b = NewServerBridge(f.ov);

  // Red 50 against the provider's 200, so comparing pixels shows which of the two pictures the
  // card got.
  const draw::Image hint = *solidIcon(50);
  b.ShowCards("X", 0.75,
              {{"3×2", "前", pngOf(hint)}, {"3×2", "后", "not a png"}, {"1×1", "侧", ""}});
  auto cards = queuedCards(f.ov);
  ASSERT_EQ(cards.size(), 3u);
  const char* ids[] = {"X#0", "X#1", "X#2"};
  const char* names[] = {"前", "后", "侧"};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(cards[i].ID, ids[i]);
    EXPECT_EQ(cards[i].Name, names[i]);
    EXPECT_DOUBLE_EQ(cards[i].Score, 0.75);
    ASSERT_TRUE(cards[i].Icon) << i;
  }
  EXPECT_EQ(cards[0].Grid, "3×2");
  EXPECT_EQ(cards[2].Grid, "1×1");
  EXPECT_EQ(cards[0].Icon->pix, hint.pix) << "the card's own picture";
  // Compares pointers: the card shares the provider's image. The first card needs a pixel
  // comparison instead, because decoding its PNG made a new image.
  EXPECT_EQ(cards[1].Icon, own) << "an undecodable picture gives the item's icon";
  EXPECT_EQ(cards[2].Icon, own);
}

TEST(ServerBridgeTest, WithoutAnyPictureTheCardHasNone) {
  fakeOverlay f;
  auto icons = std::make_shared<mapIcons>();
  config::OverlayConfig cfg;
  cfg.ShowAll = true;
  ASSERT_TRUE(f.start(cfg, "F9", icons));
  ServerBridge b = NewServerBridge(f.ov);
  b.ShowCards("Y", 0.5, {{"2×2", "a", "garbage"}});
  auto cards = queuedCards(f.ov);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_FALSE(cards[0].Icon) << "the renderer draws the placeholder";

  b.ShowHit("Z", "无图标", 0.9);
  cards = queuedCards(f.ov);
  ASSERT_EQ(cards.size(), 2u);
  const DisplayItem& hit = cards.back();
  EXPECT_EQ(hit.ID, "Z");
  EXPECT_EQ(hit.Name, "无图标");
  EXPECT_DOUBLE_EQ(hit.Score, 0.9);
  EXPECT_TRUE(hit.Grid.empty());
  EXPECT_FALSE(hit.Icon);
  // One lookup by the bridge after "garbage" failed to decode, one for the hit. A further lookup
  // for the preview card, whose id is "Y#0", would appear here.
  EXPECT_EQ(icons->asked, (std::vector<std::string>{"Y", "Z"}));
}

TEST(ServerBridgeTest, ErrorsPassThroughAndAMissingOverlayIsAnswered) {
  fakeOverlay f;
  ASSERT_TRUE(f.start(config::OverlayConfig{}));
  ServerBridge b = NewServerBridge(f.ov);
  config::OverlayConfig bad;
  bad.Opacity = 0;
  EXPECT_EQ(b.ApplyConfig(bad).error().Text(), f.ov.ApplyConfig(bad).error().Text());
  ASSERT_TRUE(b.SetVisible(false));
  EXPECT_FALSE(b.Visible());
  EXPECT_FALSE(b.State().Visible);
  ASSERT_TRUE(b.ApplyHotkey("Ctrl+F9"));
  EXPECT_EQ(b.State().Hotkey, "Ctrl+F9");

  // A default handle: settings calls return an error, and the two show calls at the end need only
  // return.
  ServerBridge none = NewServerBridge(Overlay{});
  EXPECT_EQ(none.ApplyConfig(config::OverlayConfig{}).error().Text(), "悬浮窗未创建");
  EXPECT_EQ(none.SetVisible(true).error().Text(), "悬浮窗未创建");
  EXPECT_FALSE(none.Visible());
  none.ShowHit("a", "b", 1);
  none.ShowCards("a", 1, {{"1×1", "n", ""}});
}

}  // namespace
}  // namespace cw::overlay
